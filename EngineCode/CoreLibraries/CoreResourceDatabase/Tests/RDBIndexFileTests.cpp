// The index file on its own, over an index held by the test: the inputs the
// readers accept and refuse, the bytes a save writes, and the in-place rewrite.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "CoreResourceDatabase/RDBIndexFile.h"
#include "TestSupport/LeIdxFixture.h"
#include "TestSupport/RecordingPrintBackend.h"
#include "TestSupport/TempDir.h"

using testsupport::FilledDigest;
using testsupport::LeIdxBundle_s;
using testsupport::LeIdxEntry_s;
using testsupport::LeIdxFixture_s;
using testsupport::ReadFile;
using testsupport::SeededLeIdxEntry;
using testsupport::WriteFile;
namespace fs = std::filesystem;

namespace {

// The index a source would hold, and the host calls the file makes of it.
class TestIndex_c : public RDBIndexFileHost_i {
 public:
  explicit TestIndex_c(const std::string& folder) : m_sFolder(folder.c_str()) {}

  RDBIndexFileMode_t GetIndexFileMode() const override { return m_Mode; }
  void SetIndicesChanged(bool changed) override { m_Mode.m_bChanged = changed; }
  bool ResetIndexForFile(uint32_t count) override {
    ++m_nResets;
    m_cBundles.Clear(false);
    m_nNumRDBFiles = 0;
    m_cIndices.Clear(false);
    m_cLocations.Clear(false);
    m_LocalHashes.Clear(false);
    bool ok = m_cIndices.Resize(count, RDBIndex_s()) && m_cLocations.Resize(count, RDBLocation());
    if (m_Mode.m_bResizing) ok = m_LocalHashes.Resize(count, RDBLocalHash()) && ok;
    m_Mode.m_bChanged = false;
    m_Header.m_ResourceCount = count;
    return ok;
  }
  bool PrepareIndexSave() override {
    ++m_nPreparedSaves;
    return true;
  }
  bool HasRoomForIndexFile() override { return m_bRoom; }
  bool MarkOutOfSpaceForIndex() override { return !m_bOutOfSpace && (m_bOutOfSpace = true); }
  void SetDataFileCount(uint8_t count) override { m_nNumRDBFiles = count; }

  RDBIndexView_t View() {
    return {m_cIndices, m_cLocations, m_LocalHashes, m_cBundles, m_RootHash, m_Header, m_sFolder};
  }

  RDBIndexFileMode_t m_Mode;
  bool m_bRoom = true;
  bool m_bOutOfSpace = false;
  uint32_t m_nResets = 0;
  uint32_t m_nPreparedSaves = 0;
  vkPODVector_x<RDBIndex_s> m_cIndices;
  vkPODVector_x<RDBLocation> m_cLocations;
  vkPODVector_x<RDBLocalHash> m_LocalHashes;
  vkVector_x<RDBBundle_t> m_cBundles;
  MD5Digest_t m_RootHash;
  RDBIndexFileHeader m_Header;
  uint8_t m_nNumRDBFiles = 0;
  String m_sFolder;
};

// Two entries without transient flags and one bundle (versions 5-7).
LeIdxFixture_s Good(uint32_t version = 7) {
  LeIdxFixture_s f;
  f.m_nVersion = version;
  f.m_RootHash = FilledDigest(0x5A);
  f.m_Entries = {SeededLeIdxEntry(5, 1, 0, 0x09, 1), SeededLeIdxEntry(9, 7, 2, 0x00, 2)};
  if (version >= 5) f.m_Bundles.push_back({"Base", 1, {{5, 1}, {9, 7}}, {}, {}});
  return f;
}

class RDBIndexFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(Folder());
    RDBIndexFile_c::ResetSaveThrottle();
  }
  void TearDown() override { RDBIndexFile_c::ResetSaveThrottle(); }
  std::string Folder() const { return m_Dir.Str() + "/db/"; }
  std::string Index() const { return Folder() + "le.idx"; }

  testsupport::TempDir_c m_Dir;
  testsupport::RecordingPrintBackend_c m_Log;
  testsupport::AssertRecorder_c m_Asserts;
};

// What each input makes of the load: its result, the entries left, whether the
// index came out changed (cleaned or converted), and the line that says why.
TEST_F(RDBIndexFileTest, InputsTheReaderAcceptsAndRefuses) {
  const std::string index = Index();
  auto with = [](auto change) {
    LeIdxFixture_s f = Good();
    change(f);
    return f.Bytes();
  };
  const std::string good = Good().Bytes();
  const struct {
    const char* name;
    std::optional<std::string> bytes;  // none: no file
    bool resizing;
    bool loads;
    uint32_t count;
    bool changed;
    std::string message;
  } cases[] = {
      {"version 7", good, false, true, 2, false, "RDB files in use: 3"},
      {"version 7, resizing", good, true, true, 2, false, "RDB files in use: 3"},
      {"version 3, converted", Good(3).Bytes(), true, true, 2, true, "is old version 3"},
      {"version 4, converted", Good(4).Bytes(), true, true, 2, true, ""},
      {"version 6, converted", Good(6).Bytes(), true, true, 2, true, ""},
      {"no entries", LeIdxFixture_s().Bytes(), true, true, 0, false, "RDB files in use: 0"},
      {"transient flags cleaned", with([](LeIdxFixture_s& f) { f.m_Entries[1].m_nFlags = 0xC2; }), false, true, 2, true,
       ""},
      {"no file", std::nullopt, true, false, 0, false, "LocalRDBSource: the index file " + index + " does not exist."},
      {"empty file", std::string(), true, false, 0, false, "had unknown magic 00000000"},
      {"wrong magic", "RDBI" + good.substr(4), true, false, 0, false,
       "index file \"" + index + "\" had unknown magic 49424452"},
      {"cut in the version", good.substr(0, 6), true, false, 0, false,
       "failed to load index file " + index + ", unknown version 0\n"},
      {"version 2", with([](LeIdxFixture_s& f) { f.m_nVersion = 2; }), true, false, 0, false, "unknown version 2\n"},
      {"version 8", with([](LeIdxFixture_s& f) { f.m_nVersion = 8; }), true, false, 0, false, "unknown version 8\n"},
      {"cut in the root hash", good.substr(0, 20), true, false, 0, false, "failed to load index file " + index},
      {"count 0x1000000", with([](LeIdxFixture_s& f) { f.m_nDeclaredCount = 0x1000000; }), true, false, 0, false,
       "too high record count 16777216\n"},
      {"count beyond the records", with([](LeIdxFixture_s& f) { f.m_nDeclaredCount = 3; }), true, false, 0, false,
       "index file read operations failed"},
      {"cut in the locations", good.substr(0, 28 + 16 + 30), true, false, 0, false,
       "failed to load index file " + index},
      {"version 5 without resizing", Good(5).Bytes(), false, false, 0, false,
       "Index file is version 5, expecting version 7, please run Patcher first to convert."},
      {"version 3 one byte long", Good(3).Bytes() + "x", true, false, 0, false,
       "has invalid length (expected 92, found 93)\n"},
      {"bundle count 1000", with([](LeIdxFixture_s& f) { f.m_nDeclaredBundleCount = 1000; }), true, false, 0, false,
       "index file has too high bundle count 1000\n"},
      {"member count 1000000", with([](LeIdxFixture_s& f) { f.m_Bundles[0].m_nDeclaredMembers = 1000000; }), true,
       false, 0, false, "too high resource count (1000000) for bundle 0\n"},
      {"members beyond the file", with([](LeIdxFixture_s& f) { f.m_Bundles[0].m_nDeclaredMembers = 999; }), true, false,
       0, false, "failed to load index file " + index},
      {"name over 64 KiB", with([](LeIdxFixture_s& f) { f.m_Bundles[0].m_nDeclaredNameLength = 0x10001; }), true, false,
       0, false, "too long a bundle name (65537 bytes) for bundle 0\n"},
      {"cut in the local hashes", good.substr(0, good.size() - 1), true, false, 0, false,
       "index file read operations failed"},
      {"one trailing byte", good + "x", true, false, 0, false,
       "index file is larger than expected (" + std::to_string(good.size()) + " != " + std::to_string(good.size() + 1) +
           ")\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    m_Log.Clear();
    fs::remove(index);
    if (c.bytes) {
      ASSERT_TRUE(WriteFile(index, *c.bytes));
    }
    TestIndex_c host(Folder());
    host.m_Mode.m_bResizing = c.resizing;
    RDBIndexFile_c file(host, host.View());
    EXPECT_EQ(file.Load(String(index.c_str()), false), c.loads);
    EXPECT_EQ(host.m_cIndices.Size(), c.count);
    EXPECT_EQ(host.m_cLocations.Size(), c.count);
    EXPECT_EQ(host.m_Mode.m_bChanged, c.changed);
    if (!c.message.empty()) {
      EXPECT_EQ(m_Log.Count(c.message), 1u);
    }
    if (c.loads) {
      EXPECT_EQ(host.m_Header.m_ResourceCount, c.count);
      EXPECT_EQ(host.m_LocalHashes.Size(), c.resizing ? c.count : 0u);
    }
    EXPECT_EQ(fs::exists(index), c.bytes.has_value());
    if (c.bytes) {
      EXPECT_EQ(ReadFile(index), *c.bytes);  // a load that saves nothing writes nothing
    }
  }
}

// A save writes back what a load read, byte for byte, and a converted index
// as version 7; the local hashes come from memory in resizing mode and from
// the file otherwise.
TEST_F(RDBIndexFileTest, SaveWritesVersion7ByteForByte) {
  for (const bool resizing : {false, true}) {
    for (const uint32_t version : {6u, 7u}) {
      if (version != 7 && !resizing) continue;
      SCOPED_TRACE(testing::Message() << (resizing ? "resizing" : "in place") << ", version " << version);
      ASSERT_TRUE(WriteFile(Index(), Good(version).Bytes()));
      TestIndex_c host(Folder());
      host.m_Mode.m_bResizing = resizing;
      host.m_Mode.m_bWriteable = true;
      RDBIndexFile_c file(host, host.View());
      ASSERT_TRUE(file.Load(String(Index().c_str()), true));  // a converted index is saved at once
      EXPECT_EQ(file.GetLoadedVersion(), 7u);
      EXPECT_TRUE(file.Save(true));
      LeIdxFixture_s expected = Good();
      if (version != 7)
        for (LeIdxEntry_s& e : expected.m_Entries) {
          e.m_nLanguage &= 0xFF;
          e.m_StoredHash = {};
          e.m_SourceHash = {};
        }
      EXPECT_EQ(ReadFile(Index()), expected.Bytes());
      EXPECT_EQ(file.GetLocalHashesOffset(), expected.LocalHashOffset(0));
      EXPECT_EQ(host.m_nPreparedSaves, version == 7 ? 1u : 2u);
      EXPECT_FALSE(host.m_Mode.m_bChanged);
    }
  }
}

// An unforced save waits for a change and for its turn; a read-only index and
// an empty one write nothing; a save without room is recorded and marks the
// source out of space.
TEST_F(RDBIndexFileTest, SaveRulesAndFailures) {
  const std::string good = Good().Bytes();
  ASSERT_TRUE(WriteFile(Index(), good));
  TestIndex_c host(Folder());
  host.m_Mode.m_bResizing = true;
  RDBIndexFile_c file(host, host.View());
  ASSERT_TRUE(file.Load(String(Index().c_str()), true));
  EXPECT_TRUE(file.Save(true));  // read-only, nothing changed: nothing needed writing
  host.m_Mode.m_bChanged = true;
  EXPECT_FALSE(file.Save(true));  // read-only and changed
  EXPECT_EQ(host.m_nPreparedSaves, 0u);

  host.m_Mode.m_bWriteable = true;
  host.m_cLocations[0].m_nOffset = 500;
  host.m_bRoom = false;
  EXPECT_FALSE(file.Save(true));
  EXPECT_EQ(file.GetSaveFailure(), RDBIndexFile_c::e_IndexSaveNoRoom);
  EXPECT_TRUE(host.m_bOutOfSpace);
  EXPECT_EQ(m_Log.Count("SaveIndices(): no room on the disk for a new " + Index()), 1u);
  EXPECT_EQ(m_Log.Count("Out of disk space: le.idx could not be saved"), 1u);
  EXPECT_EQ(ReadFile(Index()), good);
  EXPECT_TRUE(host.m_Mode.m_bChanged);

  host.m_bRoom = true;
  EXPECT_TRUE(file.Save(false));  // the first save of the process is due
  EXPECT_EQ(file.GetSaveFailure(), RDBIndexFile_c::e_IndexSaveOk);
  EXPECT_NE(ReadFile(Index()), good);
  host.m_Mode.m_bChanged = true;
  EXPECT_FALSE(file.Save(false));  // within 60 s and no new bytes
  host.m_Mode.m_bChanged = false;
  EXPECT_FALSE(file.Save(false));  // nothing changed

  TestIndex_c empty(Folder());
  empty.m_Mode.m_bWriteable = true;
  empty.m_Mode.m_bChanged = true;
  RDBIndexFile_c emptyFile(empty, empty.View());
  EXPECT_FALSE(emptyFile.Save(true));  // an empty index is never written
  EXPECT_EQ(empty.m_nPreparedSaves, 0u);
}

// The in-place rewrite touches one entry's location and the stored half of its
// local hash, directly and through the journal.
TEST_F(RDBIndexFileTest, RewriteEntryTouchesOnlyItsRecords) {
  const LeIdxFixture_s fixture = Good();
  for (const bool atomic : {false, true}) {
    SCOPED_TRACE(atomic ? "journaled" : "direct");
    ASSERT_TRUE(WriteFile(Index(), fixture.Bytes()));
    TestIndex_c host(Folder());
    host.m_Mode.m_bAtomicWrites = atomic;
    RDBIndexFile_c file(host, host.View());
    RDBLocation location;
    location.m_nRDBFile = 7;
    location.m_nFlags = RDBLOCATIONFLAG_OutOfDate;
    location.m_nOffset = 0x01020304;
    location.m_nSize = 0x0A0B0C0D;
    MD5Digest_t stored;
    memset(stored.m_Digest, 0x99, 16);
    ASSERT_TRUE(file.RewriteEntry(fixture.LocationOffset(1), fixture.LocalHashOffset(1), location, stored));
    LeIdxFixture_s expected = fixture;
    LeIdxEntry_s& e = expected.m_Entries[1];
    e.m_nFile = 7;
    e.m_nFlags = RDBLOCATIONFLAG_OutOfDate;
    e.m_nLanguage = 0;
    e.m_nOffset = 0x01020304;
    e.m_nSize = 0x0A0B0C0D;
    e.m_Hash = {};
    e.m_StoredHash = FilledDigest(0x99);  // the source hash stays the file's
    EXPECT_EQ(ReadFile(Index()), expected.Bytes());
  }
  // Past the end of the file nothing is written.
  const std::string before = ReadFile(Index());
  TestIndex_c host(Folder());
  RDBIndexFile_c file(host, host.View());
  EXPECT_FALSE(file.RewriteEntry(fixture.LocationOffset(1), before.size(), RDBLocation(), MD5Digest_t()));
  EXPECT_EQ(m_Log.Count("Could not read index file for updates " + Index()), 1u);
  EXPECT_EQ(ReadFile(Index()), before);
}

}  // namespace
