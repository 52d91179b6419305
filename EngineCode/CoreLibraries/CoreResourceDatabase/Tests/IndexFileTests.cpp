/*
 * Checks how LocalRDBSource_c reads, converts, restores and writes le.idx, mostly by comparing
 * whole files with the bytes an LeIdxFixture_s builds. A typical test writes fixture bytes into a
 * temporary folder, loads them through a source, changes or saves something, then looks at the raw
 * file or loads it with a second source. With LOCALRDBFLAG_IndexPermitResizing the local hashes
 * are in memory and changes wait for a save; without it the hashes stay on disk and entries are
 * updated in place. Clock, retry sleep, save throttle, commit hook and close failures are
 * process-wide, so the fixture class resets them.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "CoreIO/Codec/MD5Digest.h"
#include "CoreResourceDatabase/LocalRDBSource.h"
#include "CoreResourceDatabase/Utils/IOAtomicFile.h"
#include "Platform/Kernel/Clock.h"
#include "TestSupport/LeIdxFixture.h"
#include "TestSupport/RecordingPrintBackend.h"
#include "TestSupport/TempDir.h"

using testsupport::Digest16_t;
using testsupport::FilledDigest;
using testsupport::LeIdxBundle_s;
using testsupport::LeIdxEntry_s;
using testsupport::LeIdxFixture_s;
using testsupport::ReadFile;
using testsupport::SeededLeIdxEntry;
using testsupport::TempDir_c;
using testsupport::WriteFile;
namespace fs = std::filesystem;

namespace {

// Counts whole seconds and is shared by the fake clock and the fake sleep, so a test that waits
// moves its own time forward. A test that installs the two functions sets its own start value,
// because the count carries over from one test to the next.
uint64_t s_nFakeNow = 0;
int64_t FakeClock() { return int64_t(s_nFakeNow) * 1000000; }  // monotonic microseconds
// Integer division drops anything below a second: 5000 ms adds 5, while 999 ms would add nothing
// and a retry loop waiting on the clock would not advance.
void FakeSleep(uint32_t milliseconds) { s_nFakeNow += milliseconds / 1000; }

Digest16_t ToArray(const MD5Digest_t& d) {
  Digest16_t a;
  memcpy(a.data(), d.m_Digest, 16);
  return a;
}
MD5Digest_t ToDigest(const Digest16_t& a) {
  MD5Digest_t d;
  memcpy(d.m_Digest, a.data(), 16);
  return d;
}

// Three entries (one with every flag bit) and two bundles.
LeIdxFixture_s Fixture(uint32_t version) {
  // The entries are in ascending order of their ids: 5/1, 5/2, 9/7. Tests address them by
  // position, so entry 1 is always the resource {5, 2}. Bundles are added from version 5 on; the
  // second one has no members, which covers a bundle block with nothing in it.
  LeIdxFixture_s f;
  f.m_nVersion = version;
  f.m_RootHash = FilledDigest(0x5A);
  f.m_Entries = {SeededLeIdxEntry(5, 1, 0, 0xFF, 1), SeededLeIdxEntry(5, 2, 3, 0x05, 2),
                 SeededLeIdxEntry(9, 7, 255, 0x00, 3)};
  if (version >= 5) {
    f.m_Bundles.push_back({"Base", 1, {{5, 1}, {9, 7}}, {}, {}});
    f.m_Bundles.push_back({"", 0, {}, {}, {}});
  }
  return f;
}

// A version-7 file without transient flags: it loads without being rewritten.
LeIdxFixture_s CleanFixture() {
  LeIdxFixture_s f = Fixture(7);
  // Entry 0 is the one with all eight bits set, so it carries the transient ones; 0x39 leaves them
  // out. The flags of the other two entries, 0x05 and 0x00, need no change. Tests that compare a
  // file before and after a load depend on this, since a transient bit would make the load itself
  // write.
  f.m_Entries[0].m_nFlags = 0x39;
  return f;
}

// Gives each test an empty database folder and puts the process-wide test settings back
// afterwards. A setting left behind, such as a commit hook pointing at a dead local variable or a
// fake clock, would otherwise leak into the next test. The save throttle is reset on both sides
// because a save made elsewhere in the process counts too.
class IndexFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(Folder());
    RDBIndexFile_c::ResetSaveThrottle();
  }
  void TearDown() override {
    RDBIndexFile_c::SetOpenRetrySleepForTests(nullptr);
    vkKernel_n::SetMonotonicClockForTests(nullptr);
    RDBIndexFile_c::ResetSaveThrottle();
    IOAtomicFile::SetCommitHook(nullptr, nullptr);
    IOAtomicFile::SetSecureCloseFaultsForTests(0);
  }
  std::string Folder() const { return m_Dir.Str() + "/db/"; }
  std::string Index() const { return Folder() + "le.idx"; }
  // Builds a fresh source that has loaded nothing yet, so a second call on the same folder sees
  // only what is on disk. The default flags put the local hashes in memory, where a test can read
  // them; pass 0 to get the in-place mode.
  std::unique_ptr<LocalRDBSource_c> MakeSource(uint32_t flags = LOCALRDBFLAG_IndexPermitResizing,
                                               const std::string& folder = "") {
    return std::make_unique<LocalRDBSource_c>(flags, String((folder.empty() ? Folder() : folder).c_str()), 0, nullptr);
  }

  TempDir_c m_Dir;
  testsupport::RecordingPrintBackend_c m_Log;
  testsupport::AssertRecorder_c m_Asserts;
};

// Every version loads with its conversion, and the index comes back written as
// version 7, byte for byte what the converted entries make.
TEST_F(IndexFileTest, EveryVersionLoadsConvertedAndIsRewrittenAsVersion7) {
  for (uint32_t version = 3; version <= 7; ++version) {
    SCOPED_TRACE(testing::Message() << "version " << version);
    const LeIdxFixture_s fixture = Fixture(version);
    ASSERT_TRUE(WriteFile(Index(), fixture.Bytes()));
    auto source = MakeSource();
    ASSERT_TRUE(source->LoadIndices(String(Index().c_str())));
    EXPECT_FALSE(source->AnyFlagsSet(LOCALRDBFLAG_IndicesChanged));  // saved at once
    // Reports 7 even for a version 3 file, because the rewrite during the load has already
    // replaced the old format.
    EXPECT_EQ(source->GetIndexFile().GetLoadedVersion(), 7u);
    EXPECT_EQ(ToArray(source->GetIndexFile().GetRootHash()), fixture.m_RootHash);
    EXPECT_EQ(source->GetDataFiles().GetFileCount(), 4);

    // Applies the conversion rules by hand to a copy of the input. The result serves twice: field
    // by field against the tables in memory, and as a whole against the rewritten file.
    LeIdxFixture_s expected = fixture;
    expected.m_nVersion = 7;
    if (version < 5) expected.m_Bundles.clear();
    ASSERT_EQ(source->GetIndexTable().GetIndexCount(), 3u);
    for (uint32_t i = 0; i < 3; ++i) {
      LeIdxEntry_s& e = expected.m_Entries[i];
      // Keeps the flags as they stood in the file, since the masks below change m_nFlags before
      // the out-of-date test is made.
      const uint8_t readFlags = e.m_nFlags;
      // Version 3 has no digests of its own for the local hashes: the stored hash is taken from
      // the entry's hash, or zero if the entry was out of date. Flags are cut to 0x3B, so 0xFF
      // becomes 0x3B and 0x05 becomes 0x01, and the language is dropped.
      if (version == 3) {
        e.m_nFlags &= 0x3B;
        e.m_nLanguage = 0;
        e.m_StoredHash = (readFlags & RDBLOCATIONFLAG_OutOfDate) ? Digest16_t{} : e.m_Hash;
        e.m_SourceHash = {};
      } else if (version < 7) {
        // Versions 4 to 6 lose only bit 0x04, so 0xFF becomes 0xFB and 0x05 becomes 0x01. The
        // language keeps its low byte, and both local digests start at zero, unlike in version 3.
        e.m_nFlags &= 0xFB;
        e.m_nLanguage &= 0xFF;
        e.m_StoredHash = {};
        e.m_SourceHash = {};
      }
      // Transient bits go whatever the version. This is why the version 7 file of this loop is
      // rewritten as well: its first entry has them set.
      e.m_nFlags &= uint8_t(~k_nRDBLocationFlagsTransient);
      RDBLocation* location = nullptr;
      RDBLocalHash* localHash = nullptr;
      source->GetIndexTable().GetEntryAt(i, &location, &localHash);
      ASSERT_TRUE(location && localHash);
      EXPECT_EQ(source->GetIndexTable().GetIndexAt(i)->m_nInstance, e.m_nInstance);
      EXPECT_EQ(location->m_nFlags, e.m_nFlags) << i;
      EXPECT_EQ(location->m_Language, e.m_nLanguage) << i;
      EXPECT_EQ(location->m_nOffset, e.m_nOffset);
      EXPECT_EQ(ToArray(location->m_Hash), e.m_Hash) << i;
      EXPECT_EQ(ToArray(localHash->m_StoredHash), e.m_StoredHash) << i;
      EXPECT_EQ(ToArray(localHash->m_SourceHash), e.m_SourceHash) << i;
    }
    ASSERT_EQ(source->GetBundleSet().GetBundleCount(), expected.m_Bundles.size());
    if (version >= 5) {
      EXPECT_EQ(source->GetBundleSet().GetBundles()[0].m_sName.AsStdString(), "Base");
      EXPECT_EQ(source->GetBundleSet().GetBundles()[0].m_bAlwaysSelected, 1);
      EXPECT_EQ(source->GetBundleSet().GetBundles()[0].m_cResources.Size(), 2u);
      EXPECT_EQ(source->GetBundleSet().GetBundles()[0].m_cResources[1].m_nInstance, 7u);
    }
    // Covers what the field checks above leave out, such as sizes, the empty second bundle and the
    // order of the blocks.
    EXPECT_EQ(ReadFile(Index()), expected.Bytes());
    // In-place updates find an entry's digests from this offset, so it has to describe the
    // rewritten file and not the older layout that was read.
    EXPECT_EQ(source->GetIndexFile().GetLocalHashesOffset(), expected.LocalHashOffset(0));
  }

  // A clean version-7 file is left alone by the load, and a forced save writes the same bytes.
  const std::string clean = CleanFixture().Bytes();
  ASSERT_TRUE(WriteFile(Index(), clean));
  const auto before = fs::last_write_time(Index());
  auto source = MakeSource();
  ASSERT_TRUE(source->LoadIndices(String(Index().c_str())));
  // Comparing contents alone would not notice a rewrite with identical bytes; the unchanged
  // modification time shows that the load did not write at all.
  EXPECT_EQ(fs::last_write_time(Index()), before);
  EXPECT_TRUE(source->SaveIndices(true));
  EXPECT_EQ(ReadFile(Index()), clean);
}

TEST_F(IndexFileTest, CountsAtTheirCeilingsAndMalformedFiles) {
  const std::string index = Index();
  auto withBundles = [](std::vector<LeIdxBundle_s> bundles) {
    LeIdxFixture_s f = CleanFixture();
    f.m_Bundles = std::move(bundles);
    return f;
  };
  // Pairs with tooManyMembers below: 999999 members are the most a bundle may have, and one more
  // is refused. Repeating the same resource {5, 1} is enough, as the load does not reject repeated
  // members.
  std::vector<std::pair<uint32_t, uint32_t>> members999999(999999, {5, 1});
  LeIdxBundle_s tooManyMembers{"m", 0, std::vector<std::pair<uint32_t, uint32_t>>(1000000, {5, 1}), {}, {}};
  LeIdxFixture_s tooManyRecords = CleanFixture();
  // Only the declared count is changed; the file still has three entries. 0x1000000 is 16777216
  // and is refused with its own message, whereas the 1000 used for the truncated file is an
  // acceptable count that runs past the end of the data.
  tooManyRecords.m_nDeclaredCount = 0x1000000;
  LeIdxFixture_s truncated = CleanFixture();
  truncated.m_nDeclaredCount = 1000;
  LeIdxFixture_s trailing = CleanFixture();
  trailing.m_sTrailing = "x";
  LeIdxFixture_s v3Long = Fixture(3);
  v3Long.m_sTrailing = "x";
  LeIdxFixture_s v8 = CleanFixture();
  v8.m_nVersion = 8;
  LeIdxFixture_s empty;
  const size_t cleanSize = CleanFixture().Bytes().size();
  // Each ceiling appears as a pair, the highest accepted value and the next one up: 999 and 1000
  // bundles, 999999 and 1000000 members, names of 0x10000 and 0x10001 bytes. Magic numbers are
  // read in little-endian order, so the bytes "RDBI" appear in the log as 49424452.
  const struct {
    const char* name;
    std::string bytes;
    uint32_t flags;
    bool loads;
    // A refused file has to leave the table empty, so the count is 0 there even when the file had
    // three readable entries before the bad part.
    uint32_t count;
    std::string message;
  } cases[] = {
      {"no entries", empty.Bytes(), LOCALRDBFLAG_IndexPermitResizing, true, 0, ""},
      {"999 bundles", withBundles(std::vector<LeIdxBundle_s>(999)).Bytes(), LOCALRDBFLAG_IndexPermitResizing, true, 3,
       ""},
      {"1000 bundles", withBundles(std::vector<LeIdxBundle_s>(1000)).Bytes(), LOCALRDBFLAG_IndexPermitResizing, false,
       0, "index file has too high bundle count 1000\n"},
      {"999999 members", withBundles({{"m", 0, members999999, {}, {}}}).Bytes(), LOCALRDBFLAG_IndexPermitResizing, true,
       3, ""},
      {"1000000 members", withBundles({tooManyMembers}).Bytes(), LOCALRDBFLAG_IndexPermitResizing, false, 0,
       "index file has too high resource count (1000000) for bundle 0\n"},
      {"name of 64 KiB", withBundles({{std::string(0x10000, 'n'), 0, {}, {}, {}}}).Bytes(),
       LOCALRDBFLAG_IndexPermitResizing, true, 3, ""},
      {"name over 64 KiB", withBundles({{std::string(0x10001, 'n'), 0, {}, {}, {}}}).Bytes(),
       LOCALRDBFLAG_IndexPermitResizing, false, 0, "too long a bundle name"},
      {"name longer than the file", withBundles({{"n", 0, {}, 0xFFFFu, {}}}).Bytes(), LOCALRDBFLAG_IndexPermitResizing,
       false, 0, "failed to load index file " + index},
      {"record count 0x1000000", tooManyRecords.Bytes(), LOCALRDBFLAG_IndexPermitResizing, false, 0,
       "failed to load index file " + index + ", index file has too high record count 16777216\n"},
      {"count beyond the records", truncated.Bytes(), LOCALRDBFLAG_IndexPermitResizing, false, 0,
       "failed to load index file " + index},
      {"one trailing byte", trailing.Bytes(), LOCALRDBFLAG_IndexPermitResizing, false, 0,
       "index file is larger than expected (" + std::to_string(cleanSize) + " != " + std::to_string(cleanSize + 1) +
           ")\n"},
      {"version 3 of the wrong length", v3Long.Bytes(), LOCALRDBFLAG_IndexPermitResizing, false, 0,
       "failed to load index file " + index + ", index file has has invalid length (expected 128, found 129)\n"},
      {"version 5 without resizing", Fixture(5).Bytes(), 0, false, 0,
       "Index file is version 5, expecting version 7, please run Patcher first to convert."},
      {"version 8", v8.Bytes(), LOCALRDBFLAG_IndexPermitResizing, false, 0,
       "failed to load index file " + index + ", unknown version 8\n"},
      {"wrong magic", "RDBI" + CleanFixture().Bytes().substr(4), LOCALRDBFLAG_IndexPermitResizing, false, 0,
       "index file \"" + index + "\" had unknown magic 49424452"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The log is shared by all cases, and the check below wants the message exactly once for this
    // case alone.
    m_Log.Clear();
    ASSERT_TRUE(WriteFile(index, c.bytes));
    auto source = MakeSource(c.flags);
    EXPECT_EQ(source->LoadIndices(String(index.c_str())), c.loads);
    EXPECT_EQ(source->GetIndexTable().GetIndexCount(), c.count);
    if (!c.message.empty()) {
      EXPECT_EQ(m_Log.Count(c.message), 1u);
    }
    if (c.loads && c.count == 0) {
      EXPECT_FALSE(source->SaveIndices(true));
    }  // an empty index is never written
  }
}

// A file carrying a journal footer whose chunk lies outside it.
std::string WithBrokenFooter(const std::string& own) {
  // Lays out the footer as padding up to a multiple of 512 bytes, then one block of 512. For the
  // 1200-byte index used here, 1200 % 512 is 176, so the padding is 336, or 0x150: byte 40 gets
  // 0x50 and byte 41 gets 0x01. The whole file is then 2048 bytes long.
  const size_t block = 512;
  const size_t padding = own.size() % block ? block - own.size() % block : 0;
  std::string footer(block, '\0');
  memcpy(&footer[0], "ATMF", 4);
  footer[36] = 1;
  footer[40] = char(padding & 0xFF);
  footer[41] = char(padding >> 8);
  // Far past the end of the file, so the saved bytes cannot be put back. The chunk has to be the
  // only thing wrong: a footer whose digest does not match is ignored and the file opens as usual.
  footer[49] = 0x7F;  // position 0x7F00
  footer[56] = 4;
  MD5Digest_t digest;
  // The digest covers the whole block with its own field, bytes 4 to 19, still zero. It therefore
  // has to be computed after the other fields are filled in and before it is copied into place.
  MD5Digest_t::FromBuffer(footer.data(), footer.size(), digest);
  memcpy(&footer[4], digest.m_Digest, 16);
  return own + std::string(padding, '\0') + footer;
}

TEST_F(IndexFileTest, PreviousCopyStandsInForAnUnreadableIndex) {
  const std::string good = CleanFixture().Bytes();
  std::string padded = good;
  padded.resize(1200, '\0');
  const struct {
    const char* name;
    std::string index;  // empty: no le.idx
    std::string previous;
    bool loads;
    std::string message;
  } cases[] = {
      {"corrupt index", "IBDR\x07" + std::string(40, '\x01'), good, true, ""},
      {"missing index", "", good, true, ""},
      {"journal beyond repair", WithBrokenFooter(padded), good, true,
       "LocalRDBSource: the index file " + Index() + " is corrupted beyond repair (according to footer)."},
      {"both unreadable", "junk", "junk", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    m_Log.Clear();
    // The case before this one restored le.idx from the copy, so it has to go before a missing
    // index can be tested.
    fs::remove(Index());
    if (!c.index.empty()) {
      ASSERT_TRUE(WriteFile(Index(), c.index));
    }
    ASSERT_TRUE(WriteFile(Index() + ".previous", c.previous));
    auto source = MakeSource();
    EXPECT_EQ(source->LoadIndicesWithFallback(String(Index().c_str())), c.loads);
    if (c.loads) {
      EXPECT_EQ(source->GetIndexTable().GetIndexCount(), 3u);
      EXPECT_EQ(ReadFile(Index()), good);  // restored from the copy
    }
    if (!c.message.empty()) {
      EXPECT_EQ(m_Log.Count(c.message), 1u);
    }
  }
  // A good load refreshes the copy.
  fs::remove(Index() + ".previous");
  // The copy was removed first, so the one read below can only come from this load.
  ASSERT_TRUE(WriteFile(Index(), good));
  auto source = MakeSource();
  ASSERT_TRUE(source->LoadIndicesWithFallback(String(Index().c_str())));
  EXPECT_EQ(ReadFile(Index() + ".previous"), good);
}

TEST_F(IndexFileTest, UnforcedSavesAreThrottledProcessWide) {
  vkKernel_n::SetMonotonicClockForTests(FakeClock);
  RDBIndexFile_c::SetOpenRetrySleepForTests(FakeSleep);
  s_nFakeNow = 1000;
  const std::string other = m_Dir.Str() + "/other/";
  for (const std::string& folder : {Folder(), other}) {
    fs::create_directories(folder);
    // Clean files matter here: loading them saves nothing, so the loads do not start the throttle
    // and the first unforced save at 1000 is let through.
    ASSERT_TRUE(WriteFile(folder + "le.idx", CleanFixture().Bytes()));
  }
  auto source = MakeSource();
  auto second = MakeSource(LOCALRDBFLAG_IndexPermitResizing, other);
  ASSERT_TRUE(source->LoadIndices(source->GetIndexFile().GetFileName()));
  ASSERT_TRUE(second->LoadIndices(second->GetIndexFile().GetFileName()));
  // Moves entry {5, 2} to a new offset. In resizing mode this changes memory only and sets
  // LOCALRDBFLAG_IndicesChanged; le.idx waits for a save. ASSERT_TRUE leaves the lambda on
  // failure, not the test.
  auto change = [](LocalRDBSource_c& s, uint32_t offset) {
    LocalRDBSource_c::EntryPlace_t place;
    place.m_nOffset = offset;
    place.m_nSize = 1;
    place.m_nRDBFile = 1;
    ASSERT_TRUE(s.UpdateIndexEntry({5, 2}, place, 0, 0, MD5Digest_t()));
  };
  EXPECT_FALSE(source->SaveIndices(false));  // nothing changed
  change(*source, 500);
  EXPECT_TRUE(source->SaveIndices(false));
  const std::string saved = ReadFile(Index());
  change(*source, 600);
  change(*second, 600);
  // The save at 1000 blocks unforced ones for 60 seconds: 1059 is 59 seconds later and refused,
  // 1060 is exactly 60 and allowed.
  s_nFakeNow = 1059;
  EXPECT_FALSE(source->SaveIndices(false));
  EXPECT_FALSE(second->SaveIndices(false));  // one time stamp for every source
  EXPECT_EQ(ReadFile(Index()), saved);
  EXPECT_TRUE(source->AnyFlagsSet(LOCALRDBFLAG_IndicesChanged));
  s_nFakeNow = 1060;
  EXPECT_TRUE(second->SaveIndices(false));
  // The second source saved in this same second and restarted the wait, so an unforced save would
  // be refused here.
  EXPECT_TRUE(source->SaveIndices(true));  // forced: at once
  EXPECT_NE(ReadFile(Index()), saved);
}

TEST_F(IndexFileTest, FailedReplaceFailsTheSaveAndKeepsTheOldIndex) {
  const std::string clean = CleanFixture().Bytes();
  ASSERT_TRUE(WriteFile(Index(), clean));
  auto source = MakeSource();
  ASSERT_TRUE(source->LoadIndices(String(Index().c_str())));
  // Nothing has changed since the load, and a forced save would run without the flag. It is set so
  // that the test can see a failed save keep it and a good one clear it.
  source->SetFlags(LOCALRDBFLAG_IndicesChanged);
  // A read-only folder stops root from nothing, so root fails the close by the seam only.
  if (geteuid() != 0) {
    ASSERT_EQ(chmod(Folder().c_str(), 0555), 0);
    EXPECT_FALSE(source->SaveIndices(true));
    // Write permission comes back before anything else is checked, because the later saves in this
    // test need to create files in the folder.
    chmod(Folder().c_str(), 0755);
    EXPECT_EQ(ReadFile(Index()), clean);
    EXPECT_TRUE(source->AnyFlagsSet(LOCALRDBFLAG_IndicesChanged));
  } else {
    std::cout << "running as root: the read-only folder case is covered by the close fault only\n";
  }
  // Makes one secure close fail. The first save below uses it up, so the second one succeeds and
  // shows that a failed save can simply be repeated.
  IOAtomicFile::SetSecureCloseFaultsForTests(1);
  EXPECT_FALSE(source->SaveIndices(true));
  EXPECT_EQ(ReadFile(Index()), clean);
  EXPECT_FALSE(fs::exists(Index() + ".tmp"));
  EXPECT_TRUE(source->AnyFlagsSet(LOCALRDBFLAG_IndicesChanged));
  EXPECT_TRUE(source->SaveIndices(true));
  EXPECT_FALSE(source->AnyFlagsSet(LOCALRDBFLAG_IndicesChanged));
}

// A save that cannot write le.idx is recorded until a save succeeds: for want of
// room (too little free space for the new file) it also marks the source out of
// disk space; any other failure does not. The old index stays either way.
TEST_F(IndexFileTest, AFailedSaveIsRecordedAndWantOfRoomMarksTheSourceOutOfSpace) {
  const std::string clean = CleanFixture().Bytes();
  ASSERT_TRUE(WriteFile(Index(), clean));
  auto source = MakeSource();
  uint64_t free = 10;
  // The query reads the variable by reference, so assigning to it later changes what the source is
  // told about the disk. Loading works with 10 bytes free because a clean index writes nothing.
  source->GetSpace().SetFreeDiskSpaceQuery([&](const char*) { return free; });
  ASSERT_TRUE(source->LoadIndices(String(Index().c_str())));
  source->SetFlags(LOCALRDBFLAG_IndicesChanged);
  EXPECT_EQ(source->GetIndexFile().GetSaveFailure(), LocalRDBSource_c::e_IndexSaveOk);

  // Set before both failing saves, but used only by the second: for want of room the first one
  // gives up before it reaches the close. The third save finds neither obstacle left.
  IOAtomicFile::SetSecureCloseFaultsForTests(1);
  EXPECT_FALSE(source->SaveIndices(true));
  EXPECT_EQ(source->GetIndexFile().GetSaveFailure(), LocalRDBSource_c::e_IndexSaveNoRoom);
  EXPECT_TRUE(source->GetSpace().IsOutOfDiskSpace());
  EXPECT_EQ(ReadFile(Index()), clean);

  free = uint64_t(1) << 30;
  EXPECT_FALSE(source->SaveIndices(true));  // the close fault: another failure
  EXPECT_EQ(source->GetIndexFile().GetSaveFailure(), LocalRDBSource_c::e_IndexSaveFailed);
  EXPECT_EQ(ReadFile(Index()), clean);
  EXPECT_TRUE(source->SaveIndices(true));
  EXPECT_EQ(source->GetIndexFile().GetSaveFailure(), LocalRDBSource_c::e_IndexSaveOk);
  // Names of temporary files can have a further ending after .tmp, so the folder is searched for
  // the common part instead of one exact name.
  for (const auto& e : fs::directory_iterator(Folder()))
    EXPECT_EQ(e.path().filename().string().find("le.idx.tmp"), std::string::npos) << e.path();
}

// A save killed before its rename leaves le.idx's twin: the next load removes
// it (a read-only source leaves the folder alone).
TEST_F(IndexFileTest, TwinsOfKilledSavesGoWhenTheIndexIsLoaded) {
  ASSERT_TRUE(WriteFile(Index(), CleanFixture().Bytes()));
  // The twin is written anew in each round. The read-only round leaves it in place and the
  // writable one has to remove it.
  for (const bool bWriteable : {false, true}) {
    SCOPED_TRACE(bWriteable);
    ASSERT_TRUE(WriteFile(Index() + ".tmp.vk~k1LLed", "half a save"));
    auto source = MakeSource();
    if (!bWriteable) source->ClearFlags(RDBSOURCEFLAG_Writeable);
    ASSERT_TRUE(source->LoadIndicesWithFallback(String(Index().c_str())));
    EXPECT_EQ(fs::exists(Index() + ".tmp.vk~k1LLed"), !bWriteable);
  }
}

TEST_F(IndexFileTest, HeldIndexIsRetriedEveryFiveSecondsForTenMinutes) {
  vkKernel_n::SetMonotonicClockForTests(FakeClock);
  RDBIndexFile_c::SetOpenRetrySleepForTests(FakeSleep);
  s_nFakeNow = 0;
  ASSERT_TRUE(WriteFile(Index(), CleanFixture().Bytes()));
  auto source = MakeSource();
  {
    // Lives only in this block, so the exclusive hold ends before the second half of the test
    // opens the file for shared reading.
    IOFile holder;
    ASSERT_TRUE(holder.Open(Index().c_str(), IOFILEFLAG_Read | IOFILEFLAG_Exclusive));
    EXPECT_FALSE(source->LoadIndices(String(Index().c_str())));
  }
  // The waits start at 0, 5, 10 and so on up to 600 seconds, which makes 121. The last one moves
  // the clock to 605, past the ten minutes, and the load gives up.
  EXPECT_EQ(m_Log.Count("exists, but cannot be opened. Retrying after 5000ms..."), 121u);
  EXPECT_EQ(m_Log.Count("LocalRDBSource: giving up to open the index file " + Index() + "."), 1u);
  EXPECT_EQ(s_nFakeNow, 605u);
  // Readers sharing the file, or a file without write permission, do not hold up a load.
  m_Log.Clear();
  IOFile reader;
  ASSERT_TRUE(reader.Open(Index().c_str(), IOFILEFLAG_Read));
  ASSERT_EQ(chmod(Index().c_str(), 0444), 0);
  EXPECT_TRUE(source->LoadIndices(String(Index().c_str())));
  EXPECT_EQ(m_Log.Count("Retrying"), 0u);
}

// Outside resizing mode the local hashes stay on disk; a save keeps them
// whether or not the bundles before them changed length.
TEST_F(IndexFileTest, SaveOutsideResizingKeepsTheLocalHashesOnDisk) {
  const LeIdxFixture_s fixture = CleanFixture();
  for (bool longerName : {false, true}) {
    SCOPED_TRACE(longerName ? "bundle block grows" : "bundle block keeps its length");
    ASSERT_TRUE(WriteFile(Index(), fixture.Bytes()));
    {
      auto source = MakeSource(0);
      ASSERT_TRUE(source->LoadIndices(String(Index().c_str())));
      EXPECT_EQ(source->GetIndexTable().GetLocalHashCount(), 0u);
      LocalRDBSource_c::Bundle& bundle = source->GetBundleSet().GetBundles()[0];
      // The new name has 25 characters in place of 4, so everything behind the bundle block moves
      // and the save has to carry the local hashes to their new place. Changing a member's
      // instance keeps the length, and the hashes stay where they are.
      if (longerName)
        bundle.m_sName = "A much longer bundle name";
      else
        bundle.m_cResources[0].m_nInstance = 2;
      ASSERT_TRUE(source->SaveIndices(true));
    }
    // Uses resizing mode because only that loads the local hashes into memory, where they can be
    // compared.
    auto reader = MakeSource();
    ASSERT_TRUE(reader->LoadIndices(String(Index().c_str())));
    EXPECT_EQ(reader->GetBundleSet().GetBundles()[0].m_sName.AsStdString(),
              longerName ? "A much longer bundle name" : "Base");
    for (uint32_t i = 0; i < 3; ++i) {
      RDBLocalHash* localHash = nullptr;
      reader->GetIndexTable().GetEntryAt(i, nullptr, &localHash);
      EXPECT_EQ(ToArray(localHash->m_StoredHash), fixture.m_Entries[i].m_StoredHash) << i;
      EXPECT_EQ(ToArray(localHash->m_SourceHash), fixture.m_Entries[i].m_SourceHash) << i;
    }
  }
  // The temporary file starts as a copy of le.idx: without it the save cannot start.
  auto source = MakeSource(0);
  ASSERT_TRUE(source->LoadIndices(String(Index().c_str())));
  fs::remove(Index());
  source->SetFlags(LOCALRDBFLAG_IndicesChanged);
  EXPECT_FALSE(source->SaveIndices(true));
  EXPECT_EQ(m_Log.Count("SaveIndices(): unable to open index files " + Index()), 1u);
  source->ClearFlags(LOCALRDBFLAG_IndicesChanged);
}

// After le.idx was restored from its previous copy, the digests that in-place
// updates write into le.idx survive the next save, whether or not the bundle
// block moves the local hashes.
TEST_F(IndexFileTest, SaveAfterTheFallbackKeepsDigestsUpdatedInPlace) {
  const LeIdxFixture_s fixture = CleanFixture();
  for (bool longerName : {false, true}) {
    SCOPED_TRACE(longerName ? "bundle block grows" : "bundle block keeps its length");
    ASSERT_TRUE(WriteFile(Index(), "IBDR\x07" + std::string(40, '\x01')));
    ASSERT_TRUE(WriteFile(Index() + ".previous", fixture.Bytes()));
    {
      auto source = MakeSource(0);
      ASSERT_TRUE(source->LoadIndicesWithFallback(String(Index().c_str())));
      RDBLocation* location = nullptr;
      source->GetIndexTable().GetEntryAt(1, &location, nullptr);
      // Copies the entry's present place and passes no flags to change, so the stored digest is
      // the only thing the update alters.
      LocalRDBSource_c::EntryPlace_t place;
      place.m_nOffset = location->m_nOffset;
      place.m_nSize = location->m_nSize;
      place.m_nRDBFile = location->m_nRDBFile;
      // In this mode the new digest exists only in le.idx. A save that took the local hashes from
      // the previous copy would bring back the old value, which the check on entry 1 below would
      // catch.
      ASSERT_TRUE(source->UpdateIndexEntry({5, 2}, place, 0, 0, ToDigest(FilledDigest(0x99))));
      if (longerName) source->GetBundleSet().GetBundles()[0].m_sName = "A much longer bundle name";
      ASSERT_TRUE(source->SaveIndices(true));
    }
    auto reader = MakeSource();
    ASSERT_TRUE(reader->LoadIndices(String(Index().c_str())));
    for (uint32_t i = 0; i < 3; ++i) {
      RDBLocalHash* localHash = nullptr;
      reader->GetIndexTable().GetEntryAt(i, nullptr, &localHash);
      EXPECT_EQ(ToArray(localHash->m_StoredHash), i == 1 ? FilledDigest(0x99) : fixture.m_Entries[i].m_StoredHash) << i;
      EXPECT_EQ(ToArray(localHash->m_SourceHash), fixture.m_Entries[i].m_SourceHash) << i;
    }
  }
}

// A previous copy that needs cleaning (a transient bit) restores le.idx, missing
// or unreadable, and the cleaned index is saved over the restored file, in both modes.
TEST_F(IndexFileTest, FallbackToAPreviousCopyThatNeedsCleaningRestoresTheIndex) {
  LeIdxFixture_s fixture = CleanFixture();
  // One transient bit is enough to make the load want a save straight after restoring. Without
  // resizing, that save starts from a copy of le.idx, so the restored file has to be in place
  // first, even when le.idx was missing.
  fixture.m_Entries[1].m_nFlags |= RDBLOCATIONFLAG_DownloadFailed;
  for (const uint32_t flags : {0u, uint32_t(LOCALRDBFLAG_IndexPermitResizing)}) {
    for (const bool missing : {true, false}) {
      SCOPED_TRACE(std::string(flags ? "resizing" : "in place") + (missing ? ", le.idx missing" : ", le.idx broken"));
      fs::remove(Index());
      if (!missing) {
        ASSERT_TRUE(WriteFile(Index(), "IBDR\x07" + std::string(40, '\x01')));
      }
      ASSERT_TRUE(WriteFile(Index() + ".previous", fixture.Bytes()));
      {
        auto source = MakeSource(flags);
        ASSERT_TRUE(source->LoadIndicesWithFallback(String(Index().c_str())));
      }
      auto reader = MakeSource();
      m_Log.Clear();
      // Loads without the fallback, so the previous copy cannot hide a le.idx that was left
      // broken.
      ASSERT_TRUE(reader->LoadIndices(String(Index().c_str())));
      EXPECT_EQ(m_Log.Count("failed"), 0u);
      for (uint32_t i = 0; i < 3; ++i) {
        RDBLocation* location = nullptr;
        RDBLocalHash* localHash = nullptr;
        reader->GetIndexTable().GetEntryAt(i, &location, &localHash);
        EXPECT_EQ(location->m_nFlags & RDBLOCATIONFLAG_DownloadFailed, 0) << i;
        EXPECT_EQ(ToArray(localHash->m_StoredHash), fixture.m_Entries[i].m_StoredHash) << i;
      }
    }
  }
}

// The in-place rewrite of one entry touches its 28-byte location and its 32-byte
// local hash and nothing else, directly or through the journal.
TEST_F(IndexFileTest, InPlaceUpdateRewritesExactlyTheEntrysRecords) {
  const LeIdxFixture_s fixture = CleanFixture();
  for (uint32_t flags : {0u, uint32_t(LOCALRDBFLAG_AtomicIndexWrites)}) {
    SCOPED_TRACE(flags ? "journaled" : "direct");
    const std::string before = fixture.Bytes();
    ASSERT_TRUE(WriteFile(Index(), before));
    auto source = MakeSource(flags);
    ASSERT_TRUE(source->LoadIndices(String(Index().c_str())));
    LocalRDBSource_c::EntryPlace_t place;
    // Four different bytes in each number, so a wrong byte order or a shifted field shows up in
    // the comparison.
    place.m_nOffset = 0x01020304;
    place.m_nSize = 0x0A0B0C0D;
    place.m_nRDBFile = 7;
    // The third argument names the flags to clear and the fourth those to set, as the expected
    // entry below spells out.
    EXPECT_TRUE(source->UpdateIndexEntry({5, 2}, place, RDBLOCATIONFLAG_NoHashCheck, RDBLOCATIONFLAG_OutOfDate,
                                         ToDigest(FilledDigest(0x99))));
    LeIdxFixture_s expected = fixture;
    LeIdxEntry_s& e = expected.m_Entries[1];
    e.m_nFile = 7;
    e.m_nOffset = 0x01020304;
    e.m_nSize = 0x0A0B0C0D;
    e.m_nFlags = uint8_t((e.m_nFlags & ~RDBLOCATIONFLAG_NoHashCheck) | RDBLOCATIONFLAG_OutOfDate);
    e.m_StoredHash = FilledDigest(0x99);  // the source hash stays the file's
    const std::string after = ReadFile(Index());
    ASSERT_EQ(after, expected.Bytes());
    size_t changed = 0;
    for (size_t i = 0; i < after.size(); ++i) {
      if (after[i] == before[i]) continue;
      ++changed;
      const bool inLocation = i >= fixture.LocationOffset(1) && i < fixture.LocationOffset(1) + 28;
      const bool inLocalHash = i >= fixture.LocalHashOffset(1) && i < fixture.LocalHashOffset(1) + 32;
      EXPECT_TRUE(inLocation || inLocalHash) << "byte " << i;
    }
    // The stored digest accounts for 16 bytes and offset and size for 8; the file number and flags
    // have to add at least one more. This guards against a loop that passes because hardly
    // anything was written.
    EXPECT_GT(changed, 16u + 8u);
    RDBLocation* location = nullptr;
    source->GetIndexTable().GetEntryAt(1, &location, nullptr);
    EXPECT_EQ(location->m_nOffset, 0x01020304u);

    // Duplicates and absent entries are refused without a write.
    source->GetIndexTable().GetEntryAt(0, &location, nullptr);
    location->m_nFlags |= RDBLOCATIONFLAG_Duplicate;
    EXPECT_FALSE(source->WriteIndexEntry(ResourceID_t(5, 1)));
    EXPECT_FALSE(source->WriteIndexEntry(ResourceID_t(5, 3)));
    // The pointer is at entry 0 here, so this is index 3, one past the last of the three entries.
    EXPECT_FALSE(source->MarkLocationOutOfDate(location + 3));
    EXPECT_EQ(ReadFile(Index()), after);
    source->GetIndexTable().GetEntryAt(2, &location, nullptr);
    EXPECT_TRUE(source->MarkLocationOutOfDate(location));
    // The flags are the second byte of a location record. Entry 2 started with no flags set, so
    // the byte equals the new flag exactly.
    EXPECT_EQ(uint8_t(ReadFile(Index())[fixture.LocationOffset(2) + 1]), RDBLOCATIONFLAG_OutOfDate);
  }
}

// Ends the commit once the first chunk is in the file, with the footer still behind it. That is
// the state of a half-applied journal, which the next open has to undo.
IOAtomicFile::CommitAction_e StopAfterFirstChunk(IOAtomicFile::CommitPoint_e point, uint32_t chunk, void*) {
  return point == IOAtomicFile::e_CommitPoint_ChunkWritten && chunk == 0 ? IOAtomicFile::e_CommitAction_Stop
                                                                         : IOAtomicFile::e_CommitAction_GoOn;
}

TEST_F(IndexFileTest, InterruptedJournaledUpdateLeavesTheOldEntry) {
  const std::string before = CleanFixture().Bytes();
  ASSERT_TRUE(WriteFile(Index(), before));
  auto source = MakeSource(LOCALRDBFLAG_AtomicIndexWrites);
  ASSERT_TRUE(source->LoadIndices(String(Index().c_str())));
  IOAtomicFile::SetCommitHook(StopAfterFirstChunk, nullptr);
  EXPECT_FALSE(source->WriteIndexEntry(ResourceID_t(5, 2)));
  // Cleared before the next load, so that nothing but the interrupted write runs under the hook.
  IOAtomicFile::SetCommitHook(nullptr, nullptr);
  RDBLocation* location = nullptr;
  source->GetIndexTable().GetEntryAt(1, &location, nullptr);
  EXPECT_FALSE(location->m_nFlags & RDBLOCATIONFLAG_OutOfDate);  // memory unchanged
  EXPECT_NE(ReadFile(Index()), before);                          // half written, footer behind
  auto next = MakeSource(LOCALRDBFLAG_AtomicIndexWrites);
  // Opening the index resolves the footer: the saved bytes go back, and padding and footer are cut
  // off, so the file matches in length as well as content.
  ASSERT_TRUE(next->LoadIndices(String(Index().c_str())));
  EXPECT_EQ(ReadFile(Index()), before);
}

}  // namespace
