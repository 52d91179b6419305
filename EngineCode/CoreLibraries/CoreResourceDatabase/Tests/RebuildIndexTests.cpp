// Rebuilding the index from the data files and compacting them, over fixture
// folders written byte by byte; compaction is also killed at each of its steps.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "CoreIO/Codec/IOCompression.h"
#include "CoreIO/Codec/MD5Digest.h"
#include "CoreIO/File/IOBuffer.h"
#include "CoreResourceDatabase/LocalRDBSource.h"
#include "Platform/Kernel/Clock.h"
#include "RebuildFixture.h"
#include "TestSupport/HashIndexFixture.h"
#include "TestSupport/LeIdxFixture.h"
#include "TestSupport/PayloadFixtures.h"
#include "TestSupport/RecordingPrintBackend.h"
#include "TestSupport/TempDir.h"

using testsupport::Digest16_t;
using testsupport::HashEntry_s;
using testsupport::HashIndexFixture_s;
using testsupport::LeIdxEntry_s;
using testsupport::LeIdxFixture_s;
using testsupport::Md5Bytes;
using testsupport::RDBDataFileBytes;
using testsupport::RDBDataSlot_s;
using testsupport::ReadFile;
using testsupport::SeededBytes;
using testsupport::TempDir_c;
using testsupport::WriteFile;
namespace fs = std::filesystem;
using rebuildtest::DataFileName;
using rebuildtest::k_nFileSize;
using rebuildtest::Resource_s;
using rebuildtest::Slot;

namespace {
// Turns the library's digest into the fixtures' array type, so that digests from both sides can be
// compared with ==.
Digest16_t ToArray(const MD5Digest_t& d) {
  Digest16_t a;
  memcpy(a.data(), d.m_Digest, 16);
  return a;
}

// A resource header as a data file stores it.
std::string Header(uint32_t type, uint32_t instance, uint32_t size, uint32_t space) {
  std::string h(16, '\0');
  // Four little-endian words in the order type, instance, size, space. Size is the length of the
  // resource's bytes; space is how far the slot reaches behind the header, so the next header lies
  // at 16 + space. An instance of 6 becomes 06 00 00 00 at bytes 4 to 7.
  const uint32_t v[4] = {type, instance, size, space};
  for (int i = 0; i < 4; ++i)
    for (int k = 0; k < 4; ++k) h[size_t(4 * i + k)] = char(v[i] >> (8 * k));
  return h;
}

// Gives each test an empty folder to fill with data files, a hash index and an le.idx as needed.
// The usual order is to write the files, call Open, rebuild, and then compare the bytes the index
// names with the ones written; reopening shows that the saved index says the same.
class RebuildIndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The save throttle, the progress state and the step hook are static and outlive a source, so
    // what an earlier test left there would change when this one saves or reports.
    RDBIndexFile_c::ResetSaveThrottle();
    RDBRebuild_c::ResetProgressForTests();
    RDBRebuild_c::SetStepHook(nullptr);
  }
  void TearDown() override {
    // Done here and not at the end of a test body, because a failed ASSERT leaves the body early
    // and the hook or the fake clock would stay set for later tests.
    RDBRebuild_c::SetStepHook(nullptr);
    vkKernel_n::SetMonotonicClockForTests(nullptr);
  }

  std::string Folder() const { return m_Dir.Str() + "/"; }
  std::string DataFile(uint32_t n) const { return DataFileName(Folder(), n); }

  // Pass false when the folder has no le.idx; Initialise then returns false, yet the source can be
  // used for a rebuild.
  std::unique_ptr<LocalRDBSource_c> Open(bool expectIndex = true) {
    auto source =
        std::make_unique<LocalRDBSource_c>(LOCALRDBFLAG_IndexPermitResizing, String(Folder().c_str()), 0, nullptr);
    // Set before Initialise, so the small file size already applies when the source first looks at
    // the folder.
    source->GetSpace().SetDataFileLimits(k_nFileSize, 0);
    EXPECT_EQ(source->Initialise(false), expectIndex);
    return source;
  }

  void WriteDataFiles(const std::vector<Resource_s>& resources, uint32_t files) {
    rebuildtest::WriteDataFiles(Folder(), resources, files);
  }
  void WriteHashIndex(const std::vector<Resource_s>& listed) { rebuildtest::WriteHashIndex(Folder(), listed); }
  // An le.idx naming each resource where it lies.
  void WriteIndex(const std::vector<Resource_s>& resources) {
    LeIdxFixture_s index;
    for (const Resource_s& r : resources) {
      LeIdxEntry_s e;
      e.m_nType = 1;
      e.m_nInstance = r.m_nInstance;
      e.m_nFile = r.m_nFile;
      // The index points at the resource's bytes, 16 behind the header: a header at 4 gives offset
      // 20.
      e.m_nOffset = r.m_nHeaderOffset + 16;
      e.m_nSize = uint32_t(r.m_Data.size());
      // Both digests get the same value, that of the bytes on disk; a test where the two differ
      // has to build its entry itself.
      e.m_Hash = e.m_StoredHash = Md5Bytes(r.m_Data);
      index.m_Entries.push_back(e);
    }
    ASSERT_TRUE(WriteFile(m_Dir.File("le.idx"), index.Bytes()));
  }

  // The stored bytes the index names for the resource, or none.
  std::optional<std::string> StoredBytes(LocalRDBSource_c& source, uint32_t instance) {
    RDBLocalHash* localHash = nullptr;
    const RDBLocation* location = source.FindLocationAndHash(ResourceID_t(1, instance), &localHash, nullptr, false);
    // An entry can exist without stored bytes, so finding the key is not enough; both cases count
    // as none.
    if (location == nullptr || !location->IsStored()) return std::nullopt;
    const std::string file = ReadFile(DataFile(location->m_nRDBFile));
    // The sum is taken in 64 bits, since a 32-bit sum could wrap and make a bad location look as
    // if it fitted. The text returned matches no resource, so the comparison in the caller fails
    // instead of substr throwing.
    if (uint64_t(location->m_nOffset) + location->m_nSize > file.size()) return std::string("<outside the file>");
    return file.substr(location->m_nOffset, location->m_nSize);
  }

  // Every resource is stored and reads back with its digest.
  void ExpectAllReadBack(LocalRDBSource_c& source, const std::vector<Resource_s>& resources) {
    for (const Resource_s& r : resources) {
      SCOPED_TRACE(r.m_nInstance);
      const auto bytes = StoredBytes(source, r.m_nInstance);
      // Leaves only this helper on failure, since ASSERT returns from the function it stands in;
      // the calling test goes on.
      ASSERT_TRUE(bytes.has_value());
      EXPECT_TRUE(Md5Bytes(*bytes) == Md5Bytes(r.m_Data));
    }
  }

  TempDir_c m_Dir;
};

TEST_F(RebuildIndexTest, DuplicatedResourceRecoversTheFirstCopyInFileAndOffsetOrder) {
  // Differing seeds and sizes make the three copies of instance 1 distinguishable, so the bytes
  // read back tell which one was kept.
  const std::string a = SeededBytes(100, 1), b = SeededBytes(60, 2), a2 = SeededBytes(100, 3), a3 = SeededBytes(90, 4);
  // No hash index: every readable copy is accepted and the first stays.
  ASSERT_TRUE(WriteFile(DataFile(0), RDBDataFileBytes({Slot(4, 1, 2, b), Slot(80, 1, 1, a), Slot(196, 1, 1, a2)},
                                                      0x30424452, k_nFileSize)));
  ASSERT_TRUE(WriteFile(DataFile(1), RDBDataFileBytes({Slot(4, 1, 1, a3)}, 0x30424452, k_nFileSize)));
  // There is no le.idx yet, so what the rebuild finds comes from the data files alone.
  auto source = Open(false);
  ASSERT_TRUE(source->RebuildIndex(false, nullptr, nullptr));
  EXPECT_EQ(source->GetIndexTable().GetIndexCount(), 2u);
  const RDBLocation* location = source->FindLocation(ResourceID_t(1, 1), nullptr, false);
  ASSERT_NE(location, nullptr);
  EXPECT_EQ(location->m_nRDBFile, 0);
  // The copy in the slot at 80, plus its 16-byte header. The slots touch: 4 + 16 + 60 = 80 and 80
  // + 16 + 100 = 196, where the later copy of the same resource begins.
  EXPECT_EQ(location->m_nOffset, 96u);
  EXPECT_TRUE(StoredBytes(*source, 1) == a);
  EXPECT_TRUE(StoredBytes(*source, 2) == b);
  // The index was saved and loads back the same.
  source.reset();
  // Opens with the index expected this time, which fails unless the rebuild wrote an le.idx.
  auto reopened = Open();
  EXPECT_TRUE(StoredBytes(*reopened, 1) == a);
}

TEST_F(RebuildIndexTest, CopyThatDiffersFromTheHashIndexIsKeptOnlyWhenTheIndexVouchesForIt) {
  // Same length but different bytes, so the copy on disk disagrees with the hash index in its
  // digest and not in its size.
  const std::string stored = SeededBytes(64, 5), published = SeededBytes(64, 6);
  const Digest16_t sourceHash = testsupport::FilledDigest(0x77);
  // The first row meets all conditions for keeping the copy; each further row breaks exactly one
  // of them, which shows that every one is needed.
  const struct {
    const char* m_pName;
    uint32_t m_nIndexOffset;
    uint8_t m_nFlags;
    Digest16_t m_IndexSourceHash;
    bool m_bRecovered;
  } cases[] = {
      {"names this copy, NoHashCheck, same source hash", 20, RDBLOCATIONFLAG_NoHashCheck, sourceHash, true},
      {"without NoHashCheck", 20, 0, sourceHash, false},
      {"another offset", 24, RDBLOCATIONFLAG_NoHashCheck, sourceHash, false},
      {"another source hash", 20, RDBLOCATIONFLAG_NoHashCheck, testsupport::FilledDigest(1), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.m_pName);
    // Each row starts from an empty folder, as the rebuild of the row before saved its own le.idx
    // there.
    fs::remove_all(m_Dir.Path());
    fs::create_directories(m_Dir.Path());
    RDBIndexFile_c::ResetSaveThrottle();
    ASSERT_TRUE(WriteFile(DataFile(0), RDBDataFileBytes({Slot(4, 1, 1, stored)}, 0x30424452, k_nFileSize)));
    HashIndexFixture_s hashIndex;
    HashEntry_s e;
    e.m_nType = 1;
    e.m_nInstance = 1;
    e.m_nSize = 64;
    e.m_Hash = Md5Bytes(published);
    e.m_SourceHash = sourceHash;
    hashIndex.m_Entries.push_back(e);
    ASSERT_TRUE(WriteFile(m_Dir.File("RDBHashIndex.bin"), hashIndex.Bytes()));
    LeIdxFixture_s index;
    LeIdxEntry_s entry;
    entry.m_nType = 1;
    entry.m_nInstance = 1;
    entry.m_nFile = 0;
    entry.m_nFlags = c.m_nFlags;
    // The data file has its only header at 4, so 20 names the copy that is there and 24 does not.
    entry.m_nOffset = c.m_nIndexOffset;
    entry.m_nSize = 64;
    // The location carries the published digest while the stored hash describes the bytes actually
    // on disk. This pair, together with NoHashCheck, is how the index records a known deviation.
    entry.m_Hash = Md5Bytes(published);
    entry.m_StoredHash = Md5Bytes(stored);
    entry.m_SourceHash = c.m_IndexSourceHash;
    index.m_Entries.push_back(entry);
    ASSERT_TRUE(WriteFile(m_Dir.File("le.idx"), index.Bytes()));

    // Created for each row, so a message from an earlier row cannot satisfy the checks below.
    testsupport::RecordingPrintBackend_c log;
    auto source = Open();
    ASSERT_TRUE(source->RebuildIndex(false, nullptr, nullptr));
    RDBLocalHash* localHash = nullptr;
    const RDBLocation* location = source->FindLocationAndHash(ResourceID_t(1, 1), &localHash, nullptr, false);
    if (c.m_bRecovered) {
      ASSERT_NE(location, nullptr);
      EXPECT_TRUE(ToArray(location->m_Hash) == Md5Bytes(published));
      // The stored hash started as the digest of the bytes on disk; after the rebuild it holds the
      // published digest, like the location.
      EXPECT_TRUE(ToArray(localHash->m_StoredHash) == Md5Bytes(published));
      // The flag has to survive, because the bytes still do not match the digest now recorded for
      // them.
      EXPECT_EQ(location->m_nFlags & RDBLOCATIONFLAG_NoHashCheck, RDBLOCATIONFLAG_NoHashCheck);
      EXPECT_TRUE(ToArray(localHash->m_SourceHash) == sourceHash);
    } else {
      EXPECT_TRUE(log.Contains("resource does not match:"));
      // The refused copy is not counted. The lookup result is left unchecked here; the log alone
      // shows that the scan took nothing.
      EXPECT_TRUE(log.Contains("recovered 0 resources from file 0"));
    }
  }
}

// Puts one unusual header at offset 4 and a good resource B at offset 120. Whether B is recovered
// tells if the walk stepped over the first slot or gave up on the file.
TEST_F(RebuildIndexTest, ScanLimitsOfOneFile) {
  const std::string a = SeededBytes(40, 7), b = SeededBytes(40, 8);
  // The sizes 0x0FFFFFFF and 0x10000000 sit on both sides of the limit: the smaller is accepted as
  // a header and fails only when its bytes are read, the larger is refused at once. In the last
  // row the next header would lie at 4 + 16 + 0xFFFFFFEC, exactly 2^32, which is 0 in 32 bits and
  // would send the walk back to the start; its own 40 bytes are still recovered.
  const struct {
    const char* m_pName;
    std::string m_Head;      // written at offset 4, then resource B behind it at offset 4 + 16 + 100
    bool m_bBRecovered;      // the walk reaches B
    const char* m_pMessage;  // logged
  } cases[] = {
      {"free space: size 0, space 100", Header(0, 0, 0, 100), true, "recovered 1 resources from file 0"},
      {"size 0x0FFFFFFF, equal space: read and found short", Header(1, 5, 0x0FFFFFFF, 0x0FFFFFFF), false,
       "failed reading resource ("},
      {"size 0x10000000 stops the file", Header(1, 5, 0x10000000, 0x10000000), false,
       "failed reading resource header (size="},
      {"size beyond space", Header(1, 5, 101, 100), false, "failed reading resource header (size="},
      {"reserved slot never filled (type and instance 0 with a size) is passed", Header(0, 0, 40, 100), true,
       "recovered 1 resources from file 0"},
      {"space that wraps 32-bit offsets", Header(1, 5, 40, 0xFFFFFFEC) + a, false, "recovered 1 resources from file 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.m_pName);
    fs::remove_all(m_Dir.Path());
    fs::create_directories(m_Dir.Path());
    std::string file = "RDB0" + c.m_Head;
    // Fills up to offset 120, so B lies where a space of 100 leads, whatever the length of the
    // row's head.
    file.resize(4 + 16 + 100, '\0');
    file += Header(1, 6, 40, 40) + b;
    file.resize(k_nFileSize, '\0');
    ASSERT_TRUE(WriteFile(DataFile(0), file));
    testsupport::RecordingPrintBackend_c log;
    auto source = Open(false);
    ASSERT_TRUE(source->RebuildIndex(false, nullptr, nullptr));
    // The rebuild itself succeeds in every row; a bad header ends the scan of its file but is no
    // failure of the whole.
    EXPECT_EQ(StoredBytes(*source, 6).has_value(), c.m_bBRecovered);
    if (c.m_bBRecovered) {
      EXPECT_TRUE(StoredBytes(*source, 6) == b);
    }
    EXPECT_TRUE(log.Contains(c.m_pMessage));
  }
}

// Runs of all-zero headers are passed in blocks: what follows a long run (across
// the block size, ending in a free-space header) is still found where the walk puts it.
TEST_F(RebuildIndexTest, LongZeroRunsAreWalkedToTheNextHeader) {
  const std::string a = SeededBytes(40, 7), b = SeededBytes(40, 8);
  std::string file = "RDB0" + Header(1, 5, 40, 40) + a;
  // Begins at offset 60 and is 2^20 + 32 bytes long, 65538 whole headers of 16 bytes, so the
  // header after it stays on the walk's 16-byte steps.
  file.append((1u << 20) + 32, '\0');
  // The first 12 bytes of this header are zero as well. Stopping at the first byte that is not
  // zero would land in the middle of it, so the skip has to go by whole headers; its 64 bytes of
  // space are then stepped over in one go.
  file += Header(0, 0, 0, 64) + std::string(64, '\0');
  file.append(16 * 5, '\0');
  // Reached only if the five zero headers before it are again passed one by one after the free
  // slot.
  file += Header(1, 6, 40, 40) + b;
  file.append(24, '\0');  // one zero header, then too few bytes for another
  ASSERT_TRUE(WriteFile(DataFile(0), file));
  testsupport::RecordingPrintBackend_c log;
  auto source = Open(false);
  ASSERT_TRUE(source->RebuildIndex(false, nullptr, nullptr));
  EXPECT_TRUE(StoredBytes(*source, 5) == a);
  EXPECT_TRUE(StoredBytes(*source, 6) == b);
  EXPECT_TRUE(log.Contains("recovered 2 resources from file 0"));
}

// The copies a rebuild leaves where they lie are synced, file by file, before the
// index names them; a file whose sync fails gives none of its copies.
std::vector<uint32_t> s_cSyncedFiles;
// Set once le.idx exists during any of the syncs and never cleared by the hook, so one index
// written too early is remembered until the end.
bool s_bIndexAtSync = false;
std::string s_sIndexPath;
// Installed as a plain function pointer, which can carry no state, so its findings go into the
// variables above. It returns an errno value, 0 meaning success; file 1 gets an I/O error.
int SyncFailsForFile1(uint32_t file) {
  s_cSyncedFiles.push_back(file);
  s_bIndexAtSync = s_bIndexAtSync || fs::exists(s_sIndexPath);
  return file == 1 ? EIO : 0;
}

TEST_F(RebuildIndexTest, CopiesLeftInPlaceAreSyncedBeforeTheIndexNamesThem) {
  // One resource per file, so the loss of file 1's copies can be told from the survival of file
  // 0's.
  const std::vector<Resource_s> resources = {{1, SeededBytes(300, 1), 0, 4}, {2, SeededBytes(200, 2), 1, 4}};
  WriteDataFiles(resources, 2);
  s_cSyncedFiles.clear();
  s_bIndexAtSync = false;
  s_sIndexPath = m_Dir.File("le.idx");
  testsupport::RecordingPrintBackend_c log;
  RDBDataFileSet_c::SetDataFileSyncFaultForTests(&SyncFailsForFile1);
  auto source = Open(false);
  const bool rebuilt = source->RebuildIndex(false, nullptr, nullptr);
  // Cleared before the first ASSERT, since TearDown does not reset this hook and an early return
  // would leave it on for later tests.
  RDBDataFileSet_c::SetDataFileSyncFaultForTests(nullptr);
  ASSERT_TRUE(rebuilt);
  // Each file is synced once and in ascending order; the failure of file 1 does not stop the
  // rebuild.
  EXPECT_EQ(s_cSyncedFiles, (std::vector<uint32_t>{0, 1}));
  EXPECT_FALSE(s_bIndexAtSync);
  EXPECT_TRUE(StoredBytes(*source, 1) == resources[0].m_Data);
  EXPECT_FALSE(StoredBytes(*source, 2).has_value());
  EXPECT_TRUE(log.Contains("failed to sync rdb file 1"));
  // A failed sync must not be taken for a full disk.
  EXPECT_FALSE(source->GetSpace().IsOutOfDiskSpace());
}

// Three data files, with copies the hash index does not list and stale copies.
struct ThreeFiles_s {
  std::vector<Resource_s> m_Listed;
  std::vector<Resource_s> m_All;
};
// Lays out four resources in each of three files, numbered 1 to 12. The third of each file (3, 7
// and 11) is missing from m_Listed, so a rebuild checked against the hash index must drop those
// three.
ThreeFiles_s ThreeFiles() {
  ThreeFiles_s f;
  uint32_t instance = 1;
  for (uint8_t file = 0; file < 3; ++file) {
    uint32_t offset = 4;
    for (int k = 0; k < 4; ++k) {
      const uint32_t size = 200 + 97 * k + 31 * file;
      Resource_s r{instance, SeededBytes(size, instance), file, offset};
      f.m_All.push_back(r);
      if (k != 2) f.m_Listed.push_back(r);  // every third copy is not listed
      // Header, data rounded up to 4 bytes, then a gap of 64 zero bytes, which the walk passes as
      // four empty headers. For 297 bytes that is 16 + 300 + 64 = 380.
      offset += 16 + ((size + 3) & ~3u) + 64;
      ++instance;
    }
  }
  return f;
}

TEST_F(RebuildIndexTest, CompactionOfThreeFilesIntoOne) {
  const ThreeFiles_s f = ThreeFiles();
  WriteDataFiles(f.m_All, 3);
  WriteHashIndex(f.m_Listed);
  // The index names the unlisted copies too, so their absence afterwards is the work of the
  // rebuild.
  WriteIndex(f.m_All);
  auto source = Open();
  uint64_t lastProgress = 0, calls = 0;
  // Captures nothing, so that it can be passed as a plain function; the two counters reach it
  // through the context pointer.
  auto progress = [](uint64_t done, uint64_t total, void* context) {
    auto* p = static_cast<std::pair<uint64_t*, uint64_t*>*>(context);
    EXPECT_LE(done, total);
    *p->first = done;
    ++*p->second;
    return true;
  };
  std::pair<uint64_t*, uint64_t*> context{&lastProgress, &calls};
  // Static, because the clock function below may not capture a local variable either.
  static uint64_t s_nNow;
  s_nNow = 0;
  // Every reading of the clock a second later, so every report is in a later second.
  vkKernel_n::SetMonotonicClockForTests([]() -> int64_t { return int64_t(++s_nNow) * 1000000; });
  ASSERT_TRUE(source->RebuildIndex(true, progress, &context));
  EXPECT_GT(calls, 4u);
  // Three files of 8192 bytes make 24576, so the last report has to lie above 12288.
  EXPECT_GT(lastProgress, uint64_t(3 * k_nFileSize) / 2);  // the second half reached

  EXPECT_TRUE(fs::exists(DataFile(0)));
  // The nine listed copies need about 3400 bytes with their headers, so one file holds them and
  // the other two must go, along with the temporary file.
  EXPECT_FALSE(fs::exists(DataFile(1)));
  EXPECT_FALSE(fs::exists(DataFile(2)));
  EXPECT_FALSE(fs::exists(m_Dir.File("tmp.rdbdata")));
  // The compacted file is still brought to the full logical size, although less than half of it is
  // used.
  EXPECT_EQ(fs::file_size(DataFile(0)), k_nFileSize);
  ExpectAllReadBack(*source, f.m_Listed);
  // Unlisted copies are gone from the data files' index.
  EXPECT_FALSE(StoredBytes(*source, 3).has_value());
  source.reset();
  auto reopened = Open();
  ExpectAllReadBack(*reopened, f.m_Listed);
}

TEST_F(RebuildIndexTest, CompactionIntoSeveralFilesWhenOneIsFull) {
  // Four files of three 2000-byte resources: 12 copies of 2016 bytes take
  // three compacted files of 8 KiB (four copies each; a fifth would reach the
  // size), each replacing a file already scanned.
  std::vector<Resource_s> resources;
  // Counts on across files, so each resource has its own instance and its own seed.
  uint32_t instance = 1;
  for (uint8_t file = 0; file < 4; ++file)
    for (uint32_t k = 0; k < 3; ++k, ++instance)
      resources.push_back({instance, SeededBytes(2000, instance), file, 4 + k * 2016});
  WriteDataFiles(resources, 4);
  WriteHashIndex(resources);
  WriteIndex(resources);
  auto source = Open();
  ASSERT_TRUE(source->RebuildIndex(true, nullptr, nullptr));
  ExpectAllReadBack(*source, resources);
  // 4 + 4 * 2016 = 8068 still fits into 8192, a fifth copy would not; 12 copies at four a file
  // give three files, and the fourth is removed.
  EXPECT_EQ(source->GetDataFiles().GetFileCount(), 3);
  EXPECT_TRUE(fs::exists(DataFile(2)));
  EXPECT_FALSE(fs::exists(DataFile(3)));
  EXPECT_FALSE(fs::exists(m_Dir.File("tmp.rdbdata")));
  source.reset();
  auto reopened = Open();
  ExpectAllReadBack(*reopened, resources);
}

TEST_F(RebuildIndexTest, CompactionWithNothingRecoveredDeletesNothing) {
  const std::vector<Resource_s> resources = {{1, SeededBytes(100, 1), 0, 4}};
  WriteDataFiles(resources, 1);
  // Lists only instance 2 while the data file holds only instance 1, so no copy passes the check
  // and nothing is written to a temporary file.
  WriteHashIndex({{2, SeededBytes(10, 2), 0, 4}});
  WriteIndex(resources);
  auto source = Open();
  testsupport::RecordingPrintBackend_c log;
  // With no temporary file the final rename fails and the rebuild reports failure. The old data
  // file must outlive this, as it is still the only copy.
  EXPECT_FALSE(source->RebuildIndex(true, nullptr, nullptr));
  EXPECT_TRUE(log.Contains("FlushRDBDataFile: Failed to rename tmp.rdbdata to "));
  EXPECT_TRUE(fs::exists(DataFile(0)));
}

// The child counts the steps that change files and dies at step s_nKillAt.
int s_nStep = 0;
// The step at which the child dies, counted from 0; the parent sets it before the fork and the
// child inherits it.
int s_nKillAt = 0;
void KillAtStep(const char*) {
  // SIGKILL cannot be caught, so no destructor or cleanup runs and the folder stays exactly as the
  // steps so far left it.
  if (s_nStep++ == s_nKillAt) raise(SIGKILL);
}

// Repeats the same compaction, killing it one step later each time, until a run gets through.
// After each kill the folder must open, must name no wrong bytes, and must still give back every
// resource when rebuilt.
TEST_F(RebuildIndexTest, CompactionKilledAtEachStepNeverLosesAResource) {
  std::vector<Resource_s> resources;
  uint32_t instance = 1;
  for (uint8_t file = 0; file < 4; ++file)
    for (uint32_t k = 0; k < 3; ++k, ++instance)
      resources.push_back({instance, SeededBytes(2000, instance), file, 4 + k * 2016});
  bool finished = false;
  // Ends when a child completes; the bound of 200 only keeps a child that never completes from
  // looping forever.
  for (s_nKillAt = 0; !finished && s_nKillAt < 200; ++s_nKillAt) {
    SCOPED_TRACE(s_nKillAt);
    fs::remove_all(m_Dir.Path());
    fs::create_directories(m_Dir.Path());
    // The full set is written anew for each round, since the round before left a compacted folder
    // behind.
    WriteDataFiles(resources, 4);
    WriteHashIndex(resources);
    WriteIndex(resources);

    // A separate process takes the kill, so the test itself lives on to inspect the folder.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      s_nStep = 0;
      // Set in the child only; the parent's own rebuild below runs without the hook and is never
      // interrupted.
      RDBRebuild_c::SetStepHook(KillAtStep);
      RDBIndexFile_c::ResetSaveThrottle();
      LocalRDBSource_c source(LOCALRDBFLAG_IndexPermitResizing, String(Folder().c_str()), 0, nullptr);
      source.GetSpace().SetDataFileLimits(k_nFileSize, 0);
      const bool ok = source.Initialise(false) && source.RebuildIndex(true, nullptr, nullptr);
      // _exit ends the child on the spot. It must not return into the test body, where it would
      // run on as a second copy of the test program, nor flush output buffers copied from the
      // parent.
      _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A normal exit means the chosen step was never reached, so all steps have been covered and
    // this is the last round.
    if (WIFEXITED(status)) {
      EXPECT_EQ(WEXITSTATUS(status), 0);
      finished = true;
    } else {
      ASSERT_TRUE(WIFSIGNALED(status));
    }

    // The next open: whatever the index names is the right copy...
    RDBIndexFile_c::ResetSaveThrottle();
    // Expects a readable le.idx, so no kill may leave the folder with a missing or half-written
    // one.
    auto source = Open();
    for (const Resource_s& r : resources) {
      const auto bytes = StoredBytes(*source, r.m_nInstance);
      // A resource may be missing from the index at this point, but one that is named must have
      // the right bytes.
      if (bytes) {
        EXPECT_TRUE(Md5Bytes(*bytes) == Md5Bytes(r.m_Data)) << r.m_nInstance;
      }
    }
    // ...and a rebuild finds every resource.
    ASSERT_TRUE(source->RebuildIndex(true, nullptr, nullptr));
    // Stricter than the loop above: after this rebuild a missing resource is a failure too, so the
    // kill may not have cost the last copy of anything.
    ExpectAllReadBack(*source, resources);
  }
  EXPECT_TRUE(finished);
  // The counter ends one above the completed round, so more than 10 means at least ten kills
  // happened. A hook that was never called would finish in round 0 and test nothing.
  EXPECT_GT(s_nKillAt, 10);
}
}  // namespace

TEST_F(RebuildIndexTest, ManyCopiesAcrossHashingBatchesKeepTheFirstMatchingCopy) {
  // Copies are hashed a batch at a time: a copy refused early must leave the
  // resource to a later copy, even one that waits in another batch.
  std::vector<Resource_s> good;
  std::vector<RDBDataSlot_s> slots;
  uint32_t at = 4;
  // Appends a slot and returns the offset of its header; the bytes start 16 further on. The next
  // slot follows after the data rounded up to 4 bytes, so 47 bytes move the position on by 16 +
  // 48.
  auto put = [&](uint32_t instance, const std::string& data) {
    slots.push_back(Slot(at, 1, instance, data));
    const uint32_t offset = at;
    at += 16 + ((uint32_t(data.size()) + 3) & ~3u);
    return offset;
  };
  // Every seventh instance first gets a bad copy of the right length, 100 in all, and they lie
  // ahead of all good ones. The scan thus meets the bad copy first and cannot settle on it.
  for (uint32_t i = 7; i <= 700; i += 7) put(i, SeededBytes(40 + i % 50, i + 10000));  // differ from the hash index
  std::map<uint32_t, uint32_t> firstGood;
  for (uint32_t i = 1; i <= 700; ++i) {
    // File and offset stay 0 because the hash index written from this list uses only the instance
    // and the bytes.
    good.push_back({i, SeededBytes(40 + i % 50, i), 0, 0});
    firstGood[i] = put(i, good.back().m_Data);
  }
  // Correct bytes at a later place: the digest cannot tell the two apart, so only the order of the
  // copies decides.
  put(1, good.front().m_Data);  // a later twin of an accepted copy
  ASSERT_TRUE(WriteFile(DataFile(0), RDBDataFileBytes(slots, 0x30424452, k_nFileSize)));
  WriteHashIndex(good);
  auto source = Open(false);
  ASSERT_TRUE(source->RebuildIndex(false, nullptr, nullptr));
  EXPECT_EQ(source->GetIndexTable().GetIndexCount(), 700u);
  // Instance 1 has the later twin; the others are multiples of 7 whose first copy is bad, taken
  // from the start, middle and end of the file.
  for (uint32_t i : {1u, 7u, 350u, 693u, 700u}) {
    SCOPED_TRACE(i);
    const RDBLocation* location = source->FindLocation(ResourceID_t(1, i), nullptr, false);
    ASSERT_NE(location, nullptr);
    // Checks the place and not just the bytes, since the twin of instance 1 would read back
    // equally well.
    EXPECT_EQ(location->m_nOffset, firstGood[i] + 16);
  }
  ExpectAllReadBack(*source, good);
}

TEST_F(RebuildIndexTest, CompressedCopiesAreCheckedOverTheirDecompressedBytes) {
  // Instance 1: zlib copy of `plain`; instance 2: an "IOz1" copy that does not
  // decompress, then a good stored copy; instance 3: stored as is.
  const std::string plain = SeededBytes(3000, 11), other = SeededBytes(500, 12), third = SeededBytes(77, 13);
  IOBuffer source, packed;
  source.Write(plain.data(), uint32_t(plain.size()));
  ASSERT_TRUE(IOCompression::CompressZlib(source, packed));
  const std::string zipped(reinterpret_cast<const char*>(packed.GetData()), size_t(packed.GetSize()));
  // Makes sure the packed bytes carry the tag by which a compressed copy is recognised; without it
  // the test would check a plain copy.
  ASSERT_EQ(zipped.substr(0, 4), "IOz1");
  // The right tag in front of random bytes: it is taken for compressed, fails to decompress, and
  // must be refused without ending the scan.
  const std::string broken = "IOz1" + SeededBytes(200, 14);
  std::vector<RDBDataSlot_s> slots;
  uint32_t at = 4;
  // The broken copy of instance 2 comes before its good one, with instance 3 between them, so the
  // refusal has to leave the resource open for a later slot.
  for (const auto& [instance, data] :
       std::vector<std::pair<uint32_t, std::string>>{{1, zipped}, {2, broken}, {3, third}, {2, other}}) {
    slots.push_back(Slot(at, 1, instance, data));
    at += 16 + ((uint32_t(data.size()) + 3) & ~3u);
  }
  ASSERT_TRUE(WriteFile(DataFile(0), RDBDataFileBytes(slots, 0x30424452, k_nFileSize)));
  // Instance 1 is listed with the digest and size of the plain bytes although the file holds the
  // packed ones, so it can match only after decompression.
  WriteHashIndex({{1, plain, 0, 0}, {2, other, 0, 0}, {3, third, 0, 0}});
  auto rebuilt = Open(false);
  ASSERT_TRUE(rebuilt->RebuildIndex(false, nullptr, nullptr));
  EXPECT_EQ(rebuilt->GetIndexTable().GetIndexCount(), 3u);
  // The copy stays compressed on disk; decompression serves the check and does not change what is
  // stored.
  EXPECT_TRUE(StoredBytes(*rebuilt, 1) == zipped);
  EXPECT_TRUE(StoredBytes(*rebuilt, 2) == other);
  EXPECT_TRUE(StoredBytes(*rebuilt, 3) == third);
}
