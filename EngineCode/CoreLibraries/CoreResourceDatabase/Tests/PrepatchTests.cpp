// Prepatch files (selection, limits, import with progress and expiry) and
// resource packs.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "CoreHTTPManager/HTTPTask.h"
#include "CoreIO/Codec/MD5Digest.h"
#include "CoreIO/File/IOBuffer.h"
#include "CoreIO/File/IOFile.h"
#include "CoreResourceDatabase/LocalRDBSource.h"
#include "Platform/Kernel/Clock.h"
#include "TestSupport/CompressionFixtures.h"
#include "TestSupport/LeIdxFixture.h"
#include "TestSupport/PayloadFixtures.h"
#include "TestSupport/PrepatchFixture.h"
#include "TestSupport/RecordingPrintBackend.h"
#include "TestSupport/TempDir.h"

using testsupport::Digest16_t;
using testsupport::FilledDigest;
using testsupport::LeIdxEntry_s;
using testsupport::LeIdxFixture_s;
using testsupport::Md5Bytes;
using testsupport::PrePatchFixture_s;
using testsupport::PrePatchItem_s;
using testsupport::RDBDataFileBytes;
using testsupport::RDBDataSlot_s;
using testsupport::ResourcePackFixture_s;
using testsupport::TempDir_c;
using testsupport::WriteFile;
namespace fs = std::filesystem;

namespace {

// An entry the index wants with `wanted` as its bytes; stored (file 0, with
// `stored` in its slot) unless `stored` is empty.
LeIdxEntry_s Entry(uint32_t type, uint32_t instance, const std::string& wanted, const std::string& stored = "",
                   uint8_t flags = 0) {
  LeIdxEntry_s e;
  e.m_nType = type;
  e.m_nInstance = instance;
  e.m_nFlags = flags;
  e.m_Hash = Md5Bytes(wanted);
  e.m_nSize = uint32_t(wanted.size());
  if (!stored.empty()) {
    e.m_nFile = 0;
    e.m_nSize = uint32_t(stored.size());
    e.m_StoredHash = Md5Bytes(stored);
  }
  return e;
}

PrePatchItem_s Resource(uint32_t type, uint32_t instance, const std::string& data) {
  PrePatchItem_s r;
  r.m_nType = type;
  r.m_nInstance = instance;
  r.m_Data = data;
  r.m_Hash = Md5Bytes(data);
  return r;
}

PrePatchItem_s Patch(uint32_t type, uint32_t instance, const std::string& from, const std::string& to) {
  PrePatchItem_s p;
  p.m_nType = type;
  p.m_nInstance = instance;
  p.m_Data = "delta";
  p.m_FromHash = Md5Bytes(from);
  p.m_ToHash = Md5Bytes(to);
  return p;
}

class PrepatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(Folder());
    RDBIndexFile_c::ResetSaveThrottle();
    IOFile::ClearSearchPaths();
    IOFile::AddSearchPath((m_Dir.Str() + "/").c_str());
    m_nNow = 1000;
    m_bTicking = false;
    vkKernel_n::SetCalendarClockForTests(&CalendarClock);
  }
  void TearDown() override {
    m_Source.reset();
    vkKernel_n::SetCalendarClockForTests(nullptr);
    IOFile::ClearSearchPaths();
    RDBIndexFile_c::ResetSaveThrottle();
  }

  std::string Folder() const { return m_Dir.Str() + "/db/"; }
  std::string PrepatchFile(const std::string& name) const { return m_Dir.Str() + "/prepatches/" + name; }

  // A source whose le.idx holds `entries`; stored ones get slots one after the other in 00.rdbdata.
  LocalRDBSource_c& Open(std::vector<LeIdxEntry_s> entries, const std::vector<std::string>& storedBytes = {}) {
    m_Source.reset();  // it saves its index on the way out
    fs::remove_all(Folder());
    fs::create_directories(Folder());
    std::vector<RDBDataSlot_s> slots;
    uint32_t header = 4;
    for (size_t i = 0, s = 0; i < entries.size(); ++i) {
      if (entries[i].m_nFile != 0) continue;
      RDBDataSlot_s slot;
      slot.m_nHeaderOffset = header;
      slot.m_nType = entries[i].m_nType;
      slot.m_nInstance = entries[i].m_nInstance;
      slot.m_Data = storedBytes.at(s++);
      entries[i].m_nOffset = header + 16;
      header += 16 + ((uint32_t(slot.m_Data.size()) + 3) & ~3u);
      slots.push_back(slot);
    }
    LeIdxFixture_s f;
    f.m_Entries = entries;
    EXPECT_TRUE(WriteFile(Folder() + "le.idx", f.Bytes()));
    if (!slots.empty()) {
      EXPECT_TRUE(WriteFile(Folder() + "00.rdbdata", RDBDataFileBytes(slots)));
    }
    m_Source =
        std::make_unique<LocalRDBSource_c>(LOCALRDBFLAG_IndexPermitResizing, String(Folder().c_str()), 0, nullptr);
    EXPECT_TRUE(m_Source->Initialise(false));
    return *m_Source;
  }
  RDBLocation Location(uint32_t type, uint32_t instance) {
    RDBLocation* l = m_Source->FindLocation(ResourceID_t(type, instance), nullptr, false);
    return l ? *l : RDBLocation();
  }
  // The bytes the location names, read back from the data file.
  std::string StoredBytes(uint32_t type, uint32_t instance) {
    const RDBLocation l = Location(type, instance);
    if (!l.IsStored()) return "<missing>";
    char name[8];
    snprintf(name, sizeof name, "%02u", unsigned(l.m_nRDBFile));
    return testsupport::ReadFile(Folder() + name + ".rdbdata").substr(l.m_nOffset, l.m_nSize);
  }

  // A line that starts with `head` and ends with `tail`.
  bool Logged(const std::string& head, const std::string& tail) {
    for (const auto& c : m_Log.Calls())
      if (c.text.rfind(head, 0) == 0 && c.text.size() >= tail.size() &&
          c.text.compare(c.text.size() - tail.size(), tail.size(), tail) == 0)
        return true;
    return false;
  }
  TempDir_c m_Dir;
  testsupport::RecordingPrintBackend_c m_Log;
  testsupport::AssertRecorder_c m_Asserts;
  std::unique_ptr<LocalRDBSource_c> m_Source;
  // The calendar clock in seconds; while ticking, each reading is a second later.
  static inline int64_t m_nNow = 1000;
  static inline bool m_bTicking = false;
  static int64_t CalendarClock() { return (m_bTicking ? m_nNow++ : m_nNow) * 1000000; }
};

// The selection table: a resource is taken for a missing or out-of-date entry
// whose wanted digest it carries; a patch for a stored, out-of-date entry whose
// stored copy is its source and whose wanted digest is its result. Version 1
// files carry no patch list at all.
TEST_F(PrepatchTest, ReadPrePatchSelectsWhatTheIndexStillNeeds) {
  for (uint32_t version : {1u, 2u}) {
    SCOPED_TRACE(version);
    LocalRDBSource_c& source = Open(
        {
            Entry(1, 1, "one"),                                        // missing, digest matches: used
            Entry(1, 2, "two", "old2", RDBLOCATIONFLAG_OutOfDate),     // out of date, matches: used
            Entry(1, 3, "three", "three"),                             // current: not used
            Entry(1, 4, "four"),                                       // missing, other digest: not used
            Entry(2, 1, "new21", "old21", RDBLOCATIONFLAG_OutOfDate),  // patch used
            Entry(2, 2, "new22", "old22", RDBLOCATIONFLAG_OutOfDate),  // patch from another copy
            Entry(2, 3, "new23", "old23", RDBLOCATIONFLAG_OutOfDate),  // patch to another result
            Entry(2, 4, "new24", "old24"),                             // current: patch not used
            Entry(2, 5, "new25"),                                      // missing: patch not used
        },
        {"old2", "three", "old21", "old22", "old23", "old24"});
    PrePatchFixture_s f;
    f.m_nVersion = version;
    f.m_Resources = {Resource(1, 1, "one"), Resource(1, 2, "two"), Resource(1, 3, "three"), Resource(1, 4, "not four"),
                     Resource(9, 9, "not in the index")};
    f.m_Patches = {Patch(2, 1, "old21", "new21"), Patch(2, 2, "other", "new22"), Patch(2, 3, "old23", "other"),
                   Patch(2, 4, "old24", "new24"), Patch(2, 5, "", "new25")};
    ASSERT_TRUE(WriteFile(PrepatchFile("a.prepatch"), f.Bytes()));

    RDBPrePatch_t prepatch;
    ASSERT_TRUE(source.ReadPrePatch(&prepatch, String("prepatches/a.prepatch")));
    EXPECT_TRUE(prepatch.m_File.IsOpen());
    ASSERT_EQ(prepatch.m_cResources.Size(), 2u);
    EXPECT_EQ(prepatch.m_cResources[0].first.m_nInstance, 1u);
    EXPECT_EQ(prepatch.m_cResources[0].second, source.FindLocation(ResourceID_t(1, 1), nullptr, false));
    EXPECT_EQ(prepatch.m_cResources[1].first.m_nInstance, 2u);
    EXPECT_EQ(prepatch.m_cResources[1].first.m_nSize, 3u);
    EXPECT_EQ(prepatch.m_nResourceBytes, 6u);
    if (version == 1) {
      EXPECT_EQ(prepatch.m_cPatches.Size(), 0u);
      EXPECT_TRUE(m_Log.Contains("Using 0/0 (0 MB/0 MB) resources patches from prepatch prepatches/a.prepatch"));
    } else {
      ASSERT_EQ(prepatch.m_cPatches.Size(), 1u);
      EXPECT_EQ(prepatch.m_cPatches[0].first.m_nInstance, 1u);
      EXPECT_EQ(prepatch.m_nPatchBytes, 5u);
      EXPECT_TRUE(m_Log.Contains("Using 1/5 (4.76837e-06 MB/2.38419e-05 MB) resources patches from prepatch"));
    }
    EXPECT_TRUE(
        m_Log.Contains("Using 2/5 (5.72205e-06 MB/3.33786e-05 MB) resources from prepatch "
                       "prepatches/a.prepatch"));
    m_Source.reset();
    m_Log.Clear();
  }
}

// Malformed files are refused with their message; the counts may reach
// 500,000 but not pass it, and no record may name bytes past the end of the file.
TEST_F(PrepatchTest, ReadPrePatchRefusesMalformedFiles) {
  Open({Entry(1, 1, "one")});
  auto many = [](uint32_t n) { return std::vector<PrePatchItem_s>(n); };
  struct Case_s {
    const char* m_Name;
    std::string m_File;
    bool m_bAccepted;
    const char* m_Message;
  };
  std::vector<Case_s> cases;
  auto add = [&](const char* name, bool accepted, const char* message, auto edit) {
    PrePatchFixture_s f;
    f.m_Resources = {Resource(1, 1, "one")};
    edit(f);
    cases.push_back({name, f.Bytes(), accepted, message});
  };
  add("500000 resources", true, "resources from prepatch", [&](PrePatchFixture_s& f) { f.m_Resources = many(500000); });
  add("500001 resources", false, "has unreasonable high resource count 500001",
      [](PrePatchFixture_s& f) { f.m_nDeclaredResources = 500001; });
  add("500000 patches", true, "resources patches from prepatch",
      [&](PrePatchFixture_s& f) { f.m_Patches = many(500000); });
  add("500001 patches", false, "has unreasonable high patch count 500001",
      [](PrePatchFixture_s& f) { f.m_nDeclaredPatches = 500001; });
  add("version 1 ignores the patch count", true, "resources from prepatch", [](PrePatchFixture_s& f) {
    f.m_nVersion = 1;
    f.m_nDeclaredPatches = 500001;
  });
  add("bad magic", false, "has unknown magic 41505251", [](PrePatchFixture_s& f) { f.m_nMagic = 0x41505251; });
  add("version 3", false, "has unknown version 3", [](PrePatchFixture_s& f) { f.m_nVersion = 3; });
  add("version 0", false, "has unknown version 0", [](PrePatchFixture_s& f) { f.m_nVersion = 0; });
  add("bad list magic", false, "has unknown resource list magic 4c525051 at 19",
      [](PrePatchFixture_s& f) { f.m_nListMagic = 0x4C525051; });
  add("list past the end", false, "has unknown resource list magic 00000000 at 100000",
      [](PrePatchFixture_s& f) { f.m_nListOffset = 100000; });
  add("short resource list", false, "failed while reading resource index",
      [](PrePatchFixture_s& f) { f.m_nDeclaredResources = 2; });
  add("short patch list", false, "failed while reading patch index",
      [](PrePatchFixture_s& f) { f.m_nDeclaredPatches = 1; });
  add("resource past the end", false, "resource 1:1 at 16 (4096 bytes) lies past the end of the file",
      [](PrePatchFixture_s& f) { f.m_Resources[0].m_nSize = 4096; });
  add("resource offset wraps", false, "resource 1:1 at 4294967295 (3 bytes) lies past the end of the file",
      [](PrePatchFixture_s& f) { f.m_Resources[0].m_nOffset = 0xFFFFFFFF; });
  add("patch past the end", false, "patch 2:1 at 19 (4294967295 bytes) lies past the end of the file",
      [](PrePatchFixture_s& f) {
        f.m_Patches = {Patch(2, 1, "a", "b")};
        f.m_Patches[0].m_nSize = 0xFFFFFFFF;
      });
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case_s& c = cases[i];
    SCOPED_TRACE(c.m_Name);
    const std::string name = "prepatches/" + std::to_string(i) + ".prepatch";
    ASSERT_TRUE(WriteFile(m_Dir.File(name), c.m_File));
    m_Log.Clear();
    RDBPrePatch_t prepatch;
    EXPECT_EQ(m_Source->ReadPrePatch(&prepatch, String(name.c_str())), c.m_bAccepted);
    EXPECT_TRUE(m_Log.Contains(c.m_Message));
  }
  RDBPrePatch_t missing;
  EXPECT_FALSE(m_Source->ReadPrePatch(&missing, String("prepatches/none.prepatch")));
  EXPECT_TRUE(m_Log.Contains("Could not open prepatch prepatches/none.prepatch\n"));
}

// Resources are stored only when their bytes have the digest the index wants:
// a record that claims the right digest for other bytes is refused, and the
// entry stays missing and marked failed. A compressed resource is checked over
// its decompressed bytes. A file that does not parse is passed over.
TEST_F(PrepatchTest, ImportStoresOnlyResourcesWhoseBytesMatchTheirDigest) {
  const std::string packed = testsupport::MakeZlibBuffer(std::string(300, 'z'));
  LocalRDBSource_c& source = Open({Entry(1, 1, "one"), Entry(1, 2, "two"), Entry(1, 3, std::string(300, 'z')),
                                   Entry(1, 4, "four", "old4", RDBLOCATIONFLAG_OutOfDate)},
                                  {"old4"});
  PrePatchFixture_s f;
  PrePatchItem_s forged = Resource(1, 2, "TWO");
  forged.m_Hash = Md5Bytes("two");
  PrePatchItem_s compressed = Resource(1, 3, packed);
  compressed.m_Hash = Md5Bytes(std::string(300, 'z'));
  f.m_Resources = {Resource(1, 1, "one"), forged, compressed, Resource(1, 4, "four")};
  ASSERT_TRUE(WriteFile(PrepatchFile("a.prepatch"), f.Bytes()));
  PrePatchFixture_s broken = f;
  broken.m_nVersion = 7;
  ASSERT_TRUE(WriteFile(PrepatchFile("0-broken.prepatch"), broken.Bytes()));

  source.ImportPrepatches(nullptr, nullptr);
  EXPECT_TRUE(m_Log.Contains("0-broken.prepatch has unknown version 7\n"));
  EXPECT_EQ(StoredBytes(1, 1), "one");
  EXPECT_EQ(StoredBytes(1, 2), "<missing>");
  EXPECT_EQ(Location(1, 2).m_nFlags & (RDBLOCATIONFLAG_DownloadFailed | RDBLOCATIONFLAG_DownloadRequested),
            RDBLOCATIONFLAG_DownloadFailed);
  EXPECT_EQ(StoredBytes(1, 3), packed);
  EXPECT_EQ(StoredBytes(1, 4), "four");
  EXPECT_EQ(Location(1, 4).m_nFlags & RDBLOCATIONFLAG_OutOfDate, 0);
  EXPECT_TRUE(m_Log.Contains("Resource 1:2 (flags:0x40) does not have correct md5"));
  EXPECT_TRUE(m_Log.Contains("prepatches\\a.prepatch, failed to insert resource 1:2 into rdb\n"));
  EXPECT_TRUE(Logged("Starting import of prepatch ", "prepatches\\a.prepatch\n"));
  EXPECT_TRUE(Logged("Done with prepatch ", "prepatches\\a.prepatch\n"));
}

// After a complete import a file whose expiry time has come is deleted; a
// later expiry keeps it, and so does a cancelled import.
TEST_F(PrepatchTest, ExpiredPrepatchesAreDeletedAfterACompleteImport) {
  const struct {
    const char* m_Name;
    uint32_t m_nExpiry;
    bool m_bCancel;
    bool m_bKept;
  } cases[] = {
      {"past", 900, false, false},
      {"now", 1000, false, false},
      {"future", 1001, false, true},
      {"past but cancelled", 900, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.m_Name);
    LocalRDBSource_c& source = Open({Entry(1, 1, "one")});
    PrePatchFixture_s f;
    f.m_nExpiryTime = c.m_nExpiry;
    f.m_Resources = {Resource(1, 1, "one")};
    ASSERT_TRUE(WriteFile(PrepatchFile("a.prepatch"), f.Bytes()));
    m_Log.Clear();
    bool cancel = c.m_bCancel;
    source.ImportPrepatches([](uint32_t, uint32_t, uint64_t, uint64_t, void* cancel) { return !*(bool*)cancel; },
                            &cancel);
    EXPECT_EQ(fs::exists(PrepatchFile("a.prepatch")), c.m_bKept);
    EXPECT_EQ(Logged("Deleteing old (100) prepatch ", "prepatches\\a.prepatch\n"), c.m_nExpiry == 900 && !c.m_bCancel);
    EXPECT_EQ(StoredBytes(1, 1), "one");
  }
}

// Progress counts every record and reports at most once per clock second, the
// first record always; a false answer stops the import after that record and
// skips the prepatches that follow.
TEST_F(PrepatchTest, ProgressIsThrottledToOncePerSecondAndCanCancel) {
  LocalRDBSource_c& source = Open({Entry(1, 1, "a"), Entry(1, 2, "bb"), Entry(1, 3, "ccc"), Entry(1, 4, "dddd"),
                                   Entry(2, 1, "new", "old", RDBLOCATIONFLAG_OutOfDate)},
                                  {"old"});
  PrePatchFixture_s first;
  first.m_nExpiryTime = 0xFFFFFFFF;
  first.m_Resources = {Resource(1, 1, "a"), Resource(1, 2, "bb"), Resource(1, 3, "ccc")};
  first.m_Patches = {Patch(2, 1, "old", "new")};
  PrePatchFixture_s second;
  second.m_nExpiryTime = 0xFFFFFFFF;
  second.m_Resources = {Resource(1, 4, "dddd")};
  ASSERT_TRUE(WriteFile(PrepatchFile("1.prepatch"), first.Bytes()));
  ASSERT_TRUE(WriteFile(PrepatchFile("2.prepatch"), second.Bytes()));

  struct Report_s {
    uint32_t m_nDone, m_nTotal;
    uint64_t m_nBytesDone, m_nBytesTotal;
  };
  struct State_s {
    std::vector<Report_s> m_Reports;
    size_t m_nCancelAt = 99;
  } state;
  auto callback = [](uint32_t done, uint32_t total, uint64_t bytesDone, uint64_t bytesTotal, void* p) {
    State_s& s = *static_cast<State_s*>(p);
    s.m_Reports.push_back({done, total, bytesDone, bytesTotal});
    return s.m_Reports.size() < s.m_nCancelAt;
  };
  m_nNow = 1000;
  // The clock stands still: only the first record reports.
  source.ImportPrepatches(callback, &state);
  ASSERT_EQ(state.m_Reports.size(), 1u);
  EXPECT_EQ(state.m_Reports[0].m_nDone, 1u);
  EXPECT_EQ(state.m_Reports[0].m_nTotal, 5u);
  EXPECT_EQ(state.m_Reports[0].m_nBytesDone, 1u);
  EXPECT_EQ(state.m_Reports[0].m_nBytesTotal, 15u);
  EXPECT_EQ(StoredBytes(1, 4), "dddd");

  // A cancel on the first report stops after the first record.
  m_Source.reset();
  LocalRDBSource_c& again = Open({Entry(1, 1, "a"), Entry(1, 2, "bb"), Entry(1, 4, "dddd")});
  state.m_Reports.clear();
  state.m_nCancelAt = 1;
  m_Log.Clear();
  again.ImportPrepatches(callback, &state);
  EXPECT_EQ(state.m_Reports.size(), 1u);
  EXPECT_EQ(StoredBytes(1, 1), "a");
  EXPECT_EQ(StoredBytes(1, 2), "<missing>");
  EXPECT_EQ(StoredBytes(1, 4), "<missing>");
  EXPECT_TRUE(Logged("Done with prepatch ", "1.prepatch\n"));
  EXPECT_FALSE(Logged("Starting import of prepatch ", "2.prepatch\n"));
}

// A clock that ticks one second per look reports every record.
TEST_F(PrepatchTest, ProgressReportsEachRecordWhenASecondPassesBetweenThem) {
  LocalRDBSource_c& source = Open({Entry(1, 1, "a"), Entry(1, 2, "bb"), Entry(1, 3, "ccc")});
  m_bTicking = true;
  PrePatchFixture_s f;
  f.m_Resources = {Resource(1, 1, "a"), Resource(1, 2, "bb"), Resource(1, 3, "ccc")};
  ASSERT_TRUE(WriteFile(PrepatchFile("a.prepatch"), f.Bytes()));
  std::vector<uint64_t> bytes;
  source.ImportPrepatches(
      [](uint32_t, uint32_t, uint64_t done, uint64_t, void* p) {
        static_cast<std::vector<uint64_t>*>(p)->push_back(done);
        return true;
      },
      &bytes);
  EXPECT_EQ(bytes, (std::vector<uint64_t>{1, 3, 6}));
}

class ResourcePackTest : public PrepatchTest {
 protected:
  int Deliver(const std::string& body, uint32_t flags = 0) {
    HTTPTask_s task;
    task.m_URL = "http://127.0.0.1/rdb/pack/ab/cdef";
    task.m_pUserData = m_Source.get();
    task.SetTaskFlags(flags);
    task.Write(body.data(), uint32_t(body.size()));
    return OnResourcePackDownloaded(&task);
  }
};

// Versions 0 and 1 carry 16-bit lengths, version 2 32-bit ones, also inside a
// compressed buffer. Members the index lacks or holds current are passed over
// and not counted; one with the wrong bytes is refused. The header's peek at a
// compressed pack's first bytes is no decompression failure: nothing is logged for it.
TEST_F(ResourcePackTest, PackMembersTheIndexNeedsAreInserted) {
  const struct {
    const char* m_Name;
    uint32_t m_nVersion;
    const char* m_pCodec;
  } cases[] = {{"v0", 0, ""}, {"v1", 1, ""}, {"v2", 2, ""}, {"v2 in IOz1", 2, "zlib"}, {"v2 in IOz2", 2, "lzma"}};
  const std::string big(70000, 'b');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.m_Name);
    const std::string large = c.m_nVersion == 2 ? big : std::string(60000, 'l');
    Open({Entry(5, 1, "one"), Entry(5, 2, large, "old", RDBLOCATIONFLAG_OutOfDate), Entry(5, 3, "three", "three"),
          Entry(5, 4, "four")},
         {"old", "three"});
    ResourcePackFixture_s pack;
    pack.m_nVersion = c.m_nVersion;
    pack.m_nType = 5;
    pack.m_Members = {{1, "one"}, {2, large}, {3, "three"}, {4, "FOUR"}, {9, "absent"}};
    const std::string codec = c.m_pCodec;
    const std::string body = codec == "zlib"   ? testsupport::MakeZlibBuffer(pack.Bytes())
                             : codec == "lzma" ? testsupport::MakeLzmaAloneBuffer(pack.Bytes())
                                               : pack.Bytes();
    m_Log.Clear();
    EXPECT_EQ(Deliver(body), HTTPTASKRESULT_Done);
    EXPECT_EQ(StoredBytes(5, 1), "one");
    EXPECT_EQ(StoredBytes(5, 2), large);
    EXPECT_EQ(StoredBytes(5, 3), "three");
    EXPECT_EQ(StoredBytes(5, 4), "<missing>");
    EXPECT_TRUE(m_Log.Contains("Downloaded pack http://127.0.0.1/rdb/pack/ab/cdef with 5 resources of type 5.\n"));
    EXPECT_TRUE(m_Log.Contains("Failed to insert resource 5:4 from pack http://127.0.0.1/rdb/pack/ab/cdef\n"));
    EXPECT_TRUE(m_Log.Contains("Inserted 2 of 5 resources from pack http://127.0.0.1/rdb/pack/ab/cdef\n"));
    EXPECT_FALSE(m_Log.Contains("Decompress"));
    m_Source.reset();
  }
}

// Failed transfers give up; a wrong magic, an unknown version, a body that does
// not decompress or one cut short ask for a retry and store nothing. A count
// far beyond the body ends at once instead of walking four billion members.
TEST_F(ResourcePackTest, BadOrShortPacksStoreNothing) {
  Open({Entry(5, 1, "one"), Entry(5, 2, "two")});
  auto pack = [](auto edit) {
    ResourcePackFixture_s p;
    p.m_nType = 5;
    p.m_Members = {{1, "one"}, {2, "two"}};
    edit(p);
    return p.Bytes();
  };
  const std::string good = pack([](ResourcePackFixture_s&) {});
  const struct {
    const char* m_Name;
    std::string m_Body;
    uint32_t m_nFlags;
    int m_nResult;
    const char* m_Message;
  } cases[] = {
      {"failed transfer", good, HTTPTASKSTATUS_NotFound, HTTPTASKRESULT_Fail,
       "Resource pack http://127.0.0.1/rdb/pack/ab/cdef failed to download\n"},
      {"wrong magic", pack([](ResourcePackFixture_s& p) { p.m_nMagic = 0x4B505353; }), 0, HTTPTASKRESULT_Retry,
       "did not have correct magic header (4b505353)\n"},
      {"empty body", "", 0, HTTPTASKRESULT_Retry, "did not have correct magic header (00000000)\n"},
      {"version 3", pack([](ResourcePackFixture_s& p) { p.m_nVersion = 3; }), 0, HTTPTASKRESULT_Retry,
       "has unknown version (3)\n"},
      {"damaged IOz1",
       testsupport::CorruptBuffer(testsupport::MakeZlibBuffer(good), testsupport::Corruption_e::TruncatedStream), 0,
       HTTPTASKRESULT_Retry, "DecompressZlib"},
      {"header cut", good.substr(0, 12), 0, HTTPTASKRESULT_Retry, "is truncated (12 bytes)"},
      {"huge count", pack([](ResourcePackFixture_s& p) { p.m_nDeclaredCount = 0xFFFFFFFF; }), 0, HTTPTASKRESULT_Retry,
       "is truncated (4294967295 resources in 38 bytes)"},
      {"last member cut", good.substr(0, good.size() - 1), 0, HTTPTASKRESULT_Retry,
       "is truncated (2 resources in 37 bytes)"},
      {"v1 length past the end", pack([](ResourcePackFixture_s& p) {
         p.m_nVersion = 1;
         p.m_Members[1].second = std::string(3, 't');
         p.m_nDeclaredCount = 3;
       }),
       0, HTTPTASKRESULT_Retry, "is truncated (3 resources in 34 bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.m_Name);
    m_Log.Clear();
    EXPECT_EQ(Deliver(c.m_Body, c.m_nFlags), c.m_nResult);
    EXPECT_TRUE(m_Log.Contains(c.m_Message));
    EXPECT_EQ(StoredBytes(5, 1), "<missing>");
  }
}

}  // namespace
