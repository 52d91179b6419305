// Data files, free space and insertion of the local source, over fixture
// folders written byte by byte.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CoreDebug/StatusFile.h"
#include "CoreIO/Codec/MD5Digest.h"
#include "CoreIO/File/IOBuffer.h"
#include "CoreResourceDatabase/LocalRDBSource.h"
#include "Platform/Kernel/Clock.h"
#include "TestSupport/HttpTestServer.h"
#include "TestSupport/LeIdxFixture.h"
#include "TestSupport/RecordingPrintBackend.h"
#include "TestSupport/TempDir.h"

using testsupport::Digest16_t;
using testsupport::FilledDigest;
using testsupport::LeIdxEntry_s;
using testsupport::LeIdxFixture_s;
using testsupport::RDBDataFileBytes;
using testsupport::RDBDataSlot_s;
using testsupport::ReadFile;
using testsupport::SeededBytes;
using testsupport::TempDir_c;
using testsupport::WriteFile;
namespace fs = std::filesystem;

namespace {

constexpr uint32_t k_nGiB = 0x40000000;
constexpr uint32_t k_nSmallFile = 65536;

LeIdxEntry_s Entry(uint32_t type, uint32_t instance, uint8_t file, uint32_t offset, uint32_t size, uint8_t flags = 0) {
  LeIdxEntry_s e;
  e.m_nType = type;
  e.m_nInstance = instance;
  e.m_nFile = file;
  e.m_nFlags = flags;
  e.m_nOffset = offset;
  e.m_nSize = size;
  e.m_Hash = FilledDigest(uint8_t(instance));
  return e;
}

RDBDataSlot_s Slot(uint32_t headerOffset, uint32_t type, uint32_t instance, const std::string& data) {
  RDBDataSlot_s s;
  s.m_nHeaderOffset = headerOffset;
  s.m_nType = type;
  s.m_nInstance = instance;
  s.m_Data = data;
  return s;
}

RDBDataSlot_s Slot(uint32_t headerOffset, uint32_t type, uint32_t instance, uint32_t size) {
  RDBDataSlot_s s;
  s.m_nHeaderOffset = headerOffset;
  s.m_nType = type;
  s.m_nInstance = instance;
  s.m_Data.assign(size, char('a' + instance % 26));
  return s;
}

MD5Digest_t Md5(const std::string& bytes) {
  MD5Digest_t d;
  MD5Digest_t::FromBuffer(bytes.data(), bytes.size(), d);
  return d;
}

Digest16_t ToArray(const MD5Digest_t& d) {
  Digest16_t a;
  memcpy(a.data(), d.m_Digest, 16);
  return a;
}

std::map<std::string, std::string> Snapshot(const fs::path& folder) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(folder))
    if (e.is_regular_file()) files[e.path().string()] = ReadFile(e.path().string());
  return files;
}

bool SameRegion(const RDBFreeSpace& r, uint8_t file, uint32_t offset, uint32_t size, uint32_t prec) {
  return r.m_nRDBFile == file && r.m_nOffset == offset && r.m_nSize == size && r.m_nPrecOffset == prec;
}

std::string Describe(const std::vector<RDBFreeSpace>& regions) {
  std::string text;
  for (const RDBFreeSpace& r : regions)
    text += "{" + std::to_string(r.m_nRDBFile) + ", " + std::to_string(r.m_nOffset) + ", " + std::to_string(r.m_nSize) +
            ", " + std::to_string(r.m_nPrecOffset) + "} ";
  return text;
}

struct DiskHeader_s {
  uint32_t m_nType, m_nInstance, m_nSize, m_nSpace;
};

class DataFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(Folder());
    RDBIndexFile_c::ResetSaveThrottle();
  }
  void TearDown() override {
    RDBIndexFile_c::ResetSaveThrottle();
    RDBDataFileSet_c::SetDataFileSyncHook(nullptr);
    RDBDataFileSet_c::SetDataFileSyncFaultForTests(nullptr);
    RDBDataFileSet_c::SetSyncAheadStepForTests(0);
    vkKernel_n::SetMonotonicClockForTests(nullptr);
  }

  std::string Folder() const { return m_Dir.Str() + "/db/"; }
  std::string DataFile(uint32_t n) const {
    char name[16];
    snprintf(name, sizeof name, "%02u.rdbdata", n);
    return Folder() + name;
  }
  void WriteIndex(const std::vector<LeIdxEntry_s>& entries) {
    LeIdxFixture_s f;
    f.m_Entries = entries;
    ASSERT_TRUE(WriteFile(Folder() + "le.idx", f.Bytes()));
  }
  // What le.idx names, read by a read-only source, without the start-up recovery
  // (it would find the bytes a simulated loss kept).
  std::unique_ptr<LocalRDBSource_c> OpenSavedIndex() {
    auto saved =
        std::make_unique<LocalRDBSource_c>(LOCALRDBFLAG_IndexPermitResizing, String(Folder().c_str()), 0, nullptr);
    saved->ClearFlags(RDBSOURCEFLAG_Writeable);
    EXPECT_TRUE(saved->Initialise(false));
    return saved;
  }
  // A source over the folder, initialised; limits as given (0: the product's).
  std::unique_ptr<LocalRDBSource_c> Open(uint32_t flags = LOCALRDBFLAG_IndexPermitResizing, uint32_t fileSize = 0,
                                         bool rewrite = false, uint8_t preallocate = 0,
                                         RDBDataSpace_c::FreeDiskSpaceQuery_t query = {}) {
    auto source = std::make_unique<LocalRDBSource_c>(flags, String(Folder().c_str()), preallocate, nullptr);
    source->GetSpace().SetDataFileLimits(fileSize, 0);
    if (query) source->GetSpace().SetFreeDiskSpaceQuery(std::move(query));
    EXPECT_TRUE(source->Initialise(rewrite));
    return source;
  }
  // The index removed and rebuilt from the data files.
  std::unique_ptr<LocalRDBSource_c> RebuildFromDataFiles() {
    fs::remove(Folder() + "le.idx");
    auto rebuilt =
        std::make_unique<LocalRDBSource_c>(LOCALRDBFLAG_IndexPermitResizing, String(Folder().c_str()), 0, nullptr);
    rebuilt->GetSpace().SetDataFileLimits(k_nSmallFile, 0);
    rebuilt->Initialise(false);
    EXPECT_TRUE(rebuilt->RebuildIndex(false, nullptr, nullptr));
    return rebuilt;
  }
  DiskHeader_s Header(uint32_t file, uint32_t offset) const {
    const std::string bytes = ReadFile(DataFile(file));
    DiskHeader_s h{};
    if (bytes.size() >= offset + 16ull) memcpy(&h, bytes.data() + offset, 16);  // little-endian host
    return h;
  }
  RDBLocation Location(LocalRDBSource_c& source, uint32_t type, uint32_t instance) {
    RDBLocation* location = source.FindLocation(ResourceID_t(type, instance), nullptr, false);
    return location ? *location : RDBLocation();
  }

  TempDir_c m_Dir;
  testsupport::RecordingPrintBackend_c m_Log;
  testsupport::AssertRecorder_c m_Asserts;
};

// A new file without pre-allocation is the magic alone and offers everything
// behind it; 100 bytes then take 116 and leave the rest behind their data.
TEST_F(DataFilesTest, NewFileOffersOneRegionAndTheFirstSlotSplitsIt) {
  WriteIndex({Entry(1, 1, 255, 0, 0)});
  auto source = Open();
  ASSERT_TRUE(source->GetDataFiles().CreateDataFile(0, 0));
  EXPECT_EQ(ReadFile(DataFile(0)), "RDB0");
  EXPECT_EQ(source->GetDataFiles().GetFileCount(), 1);
  auto regions = source->GetSpace().GetFreeSpaceRegions();
  ASSERT_EQ(regions.size(), 1u);
  EXPECT_TRUE(SameRegion(regions[0], 0, 4, k_nGiB - 4, 0)) << Describe(regions);

  const RDBFreeSpace slot = source->GetSpace().FindFreeSpace(100);
  EXPECT_TRUE(SameRegion(slot, 0, 4, 116, 0));
  regions = source->GetSpace().GetFreeSpaceRegions();
  ASSERT_EQ(regions.size(), 1u);
  EXPECT_TRUE(SameRegion(regions[0], 0, 120, k_nGiB - 120, 20)) << Describe(regions);
  const DiskHeader_s h = Header(0, 4);
  EXPECT_EQ(h.m_nType, 0u);
  EXPECT_EQ(h.m_nInstance, 0u);
  EXPECT_EQ(h.m_nSize, 100u);
  EXPECT_EQ(h.m_nSpace, 100u);
}

// A gap of need + 127 bytes is taken whole, one of need + 128 is split; either
// way the slot before it gives up the gap it owned.
TEST_F(DataFilesTest, GapIsTakenWholeBelowTheSplitRemainderAndSplitFromIt) {
  const uint32_t need = 100 + 16;
  const struct {
    uint32_t m_nExtra;
    bool m_bSplit;
  } cases[] = {{127, false}, {128, true}, {12, false}};  // 128: the smallest gap a scan keeps
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "gap = need + " << c.m_nExtra);
    fs::remove_all(Folder());
    fs::create_directories(Folder());
    const uint32_t gap = need + c.m_nExtra;
    const uint32_t gapStart = 4 + 16 + 40;
    const uint32_t bHeader = gapStart + gap;
    RDBDataSlot_s a = Slot(4, 1, 1, 40);
    a.m_nSpace = 40 + gap;  // as a space rewrite leaves it
    ASSERT_TRUE(WriteFile(DataFile(0), RDBDataFileBytes({a, Slot(bHeader, 1, 2, 8)})));
    WriteIndex({Entry(1, 1, 0, 20, 40), Entry(1, 2, 0, bHeader + 16, 8), Entry(1, 3, 255, 0, 0)});
    auto source = Open(LOCALRDBFLAG_IndexPermitResizing, k_nSmallFile);
    const uint32_t tailStart = bHeader + 16 + 8;
    auto regions = source->GetSpace().GetFreeSpaceRegions();
    ASSERT_EQ(regions.size(), 2u);
    EXPECT_TRUE(SameRegion(regions[0], 0, gapStart, gap, 20)) << Describe(regions);
    EXPECT_TRUE(SameRegion(regions[1], 0, tailStart, k_nSmallFile - tailStart, bHeader + 16)) << Describe(regions);

    const RDBFreeSpace slot = source->GetSpace().FindFreeSpace(100);
    EXPECT_TRUE(SameRegion(slot, 0, gapStart, c.m_bSplit ? need : gap, 20));
    EXPECT_EQ(Header(0, gapStart).m_nSpace, (c.m_bSplit ? need : gap) - 16);
    EXPECT_EQ(Header(0, gapStart).m_nSize, 100u);
    EXPECT_EQ(Header(0, 4).m_nSpace, 40u);
    regions = source->GetSpace().GetFreeSpaceRegions();
    ASSERT_EQ(regions.size(), c.m_bSplit ? 2u : 1u);
    if (c.m_bSplit) {
      EXPECT_TRUE(SameRegion(regions[0], 0, gapStart + need, 128, gapStart + 16)) << Describe(regions);
    }
    EXPECT_TRUE(SameRegion(regions.back(), 0, tailStart, k_nSmallFile - tailStart, bHeader + 16));
  }
}

// The smallest region that fits wins; among regions of one size the first added.
TEST_F(DataFilesTest, BestFitTakesTheSmallestRegionAndTheOldestOfEqualSize) {
  WriteIndex({Entry(1, 1, 255, 0, 0)});
  auto source = Open(LOCALRDBFLAG_IndexPermitResizing, k_nSmallFile);
  ASSERT_TRUE(source->GetDataFiles().CreateDataFile(0, 0));  // region {4, 65532}
  source->GetSpace().AddFreeSpace(0, 9000, 0, 300);
  source->GetSpace().AddFreeSpace(0, 5000, 0, 200);
  source->GetSpace().AddFreeSpace(0, 7000, 0, 200);
  source->GetSpace().AddFreeSpace(0, 3000, 0, 100);  // too small for 100 bytes
  const auto none = source->GetSpace().FindFreeSpaceRegion(100, 0, 3001);
  EXPECT_NE(source->GetSpace().FindFreeSpaceRegion(100, 0, 3000), none);
  EXPECT_NE(source->GetSpace().FindFreeSpaceRegion(200, 0, 7000), none);
  EXPECT_EQ(source->GetSpace().FindFreeSpaceRegion(200, 0, 9000), none);
  EXPECT_EQ(source->GetSpace().FindFreeSpace(100).m_nOffset, 5000u);
  EXPECT_EQ(source->GetSpace().FindFreeSpace(100).m_nOffset, 7000u);
  EXPECT_EQ(source->GetSpace().FindFreeSpace(100).m_nOffset, 9000u);
  EXPECT_EQ(source->GetSpace().FindFreeSpace(100).m_nOffset, 9116u);  // the remainder of 300 - 116
  EXPECT_EQ(source->GetSpace().FindFreeSpace(100).m_nOffset, 4u);
}

// A region whose preceding slot does not bear it out is dropped with its
// message, the next region is used, and the next scan brings it back.
TEST_F(DataFilesTest, RegionsInconsistentWithTheFileAreDroppedUntilTheNextScan) {
  RDBDataSlot_s a = Slot(4, 1, 1, 40);
  a.m_nDeclaredSize = 200;  // the header claims more than the index
  ASSERT_TRUE(WriteFile(DataFile(0), RDBDataFileBytes({a})));
  const struct {
    uint32_t m_nOffset, m_nPrec;
    const char* m_pMessage;
  } cases[] = {
      {600, 8, "Free space at 0:600 has invalid precOffset: 8"},
      {600, 50000, "Failed to read preceding header at 49984 when trying to use free space at 0:600"},
      {60, 20,
       "Free space at 0:60 is not consistent with rdbdatafile (precHeader: precoffset=20 type=1 inst=1 "
       "size=200 space=40)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.m_pMessage);
    WriteIndex({Entry(1, 1, 0, 20, 40), Entry(1, 2, 255, 0, 0)});
    auto source = Open(LOCALRDBFLAG_IndexPermitResizing, k_nSmallFile);
    source->GetSpace().AddFreeSpace(0, c.m_nOffset, c.m_nPrec, 200);
    source->GetSpace().AddFreeSpace(0, 2000, 0, 1000);
    m_Log.Clear();
    EXPECT_TRUE(SameRegion(source->GetSpace().FindFreeSpace(100), 0, 2000, 116, 0));
    EXPECT_TRUE(m_Log.Contains(c.m_pMessage));
    EXPECT_EQ(Header(0, 4).m_nSpace, 40u);
    for (const RDBFreeSpace& r : source->GetSpace().GetFreeSpaceRegions()) EXPECT_NE(r.m_nSize, 200u);
  }

  // From a scan: the gap behind the slot fails, the tail serves, and the next
  // scan offers the gap again.
  ASSERT_TRUE(WriteFile(DataFile(0), RDBDataFileBytes({a, Slot(600, 1, 2, 100)})));
  WriteIndex({Entry(1, 1, 0, 20, 40), Entry(1, 2, 0, 616, 100)});
  auto source = Open(LOCALRDBFLAG_IndexPermitResizing, k_nSmallFile);
  EXPECT_TRUE(SameRegion(source->GetSpace().GetFreeSpaceRegions()[0], 0, 60, 540, 20))
      << Describe(source->GetSpace().GetFreeSpaceRegions());
  EXPECT_EQ(source->GetSpace().FindFreeSpace(100).m_nOffset, 716u);
  source->UpdateUnusedSpace(false);
  EXPECT_TRUE(SameRegion(source->GetSpace().GetFreeSpaceRegions()[0], 0, 60, 540, 20))
      << Describe(source->GetSpace().GetFreeSpaceRegions());
}

// With every slot's file open and nothing large enough, no file is made.
TEST_F(DataFilesTest, AllTwoHundredFiftySlotsInUseRefuseTheAllocation) {
  // Each file holds one indexed entry and leaves 500 bytes behind it (sparse files).
  std::vector<LeIdxEntry_s> entries{Entry(1, 1, 255, 0, 0)};
  for (uint32_t n = 0; n < 250; ++n) {
    ASSERT_TRUE(WriteFile(DataFile(n), "RDB0"));
    fs::resize_file(DataFile(n), 20 + 65016);
    entries.push_back(Entry(2, n + 1, uint8_t(n), 20, 65016));
  }
  WriteIndex(entries);
  auto source = Open(LOCALRDBFLAG_IndexPermitResizing, k_nSmallFile);
  IOBuffer bytes;
  bytes.Write(std::string(1000, 'x').data(), 1000);
  EXPECT_FALSE(source->InsertIntoRDB(bytes, source->FindLocation(ResourceID_t(1, 1), nullptr, false)));
  EXPECT_TRUE(m_Log.Contains("Can't create new rdbdatafile, 250 files already used"));
  EXPECT_TRUE(m_Log.Contains("InsertIntoRDB: Allocated space file index is invalid, requested size: 1000."));
  EXPECT_FALSE(Location(*source, 1, 1).IsStored());
}

// A data file that holds no indexed entry (as a run stopped before its first
// index save leaves behind) is free space from offset 4: it is reused, and no
// further data file is made. One of the wrong kind gets the magic back.
TEST_F(DataFilesTest, DataFilesWithoutIndexedEntriesAreReusedFromTheirHeader) {
  const std::string stale = RDBDataFileBytes({Slot(4, 1, 1, 300), Slot(320, 1, 2, 40)});
  const struct {
    const char* m_pName;
    std::vector<LeIdxEntry_s> m_Entries;  // the resource to insert is (1, 1)
    std::map<uint32_t, std::string> m_Files;
    uint32_t m_nInsertSize;
    uint8_t m_nExpectedFile;
    uint8_t m_nExpectedNumFiles;
  } cases[] = {
      {"nothing indexed", {Entry(1, 1, 255, 0, 0)}, {{0, stale}}, 1000, 0, 1},
      // File 0 is in use and too full for the resource; file 1 was left behind.
      {"behind an indexed file",
       {Entry(1, 1, 255, 0, 0), Entry(1, 3, 0, 20, k_nSmallFile - 200)},
       {{0, "RDB0" + std::string(k_nSmallFile - 184, 'u')}, {1, stale}},
       1000,
       1,
       2},
      {"wrong magic", {Entry(1, 1, 255, 0, 0)}, {{0, "XXXX" + stale.substr(4)}}, 100, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.m_pName);
    fs::remove_all(Folder());
    fs::create_directories(Folder());
    for (const auto& [n, bytes] : c.m_Files) ASSERT_TRUE(WriteFile(DataFile(n), bytes));
    WriteIndex(c.m_Entries);
    auto source = Open(LOCALRDBFLAG_IndexPermitResizing, k_nSmallFile);
    IOBuffer bytes;
    const std::string content = SeededBytes(c.m_nInsertSize, 3);
    bytes.Write(content.data(), c.m_nInsertSize);
    ASSERT_TRUE(source->InsertIntoRDB(bytes, source->FindLocation(ResourceID_t(1, 1), nullptr, false)));
    const RDBLocation location = Location(*source, 1, 1);
    EXPECT_EQ(location.m_nRDBFile, c.m_nExpectedFile);
    EXPECT_EQ(location.m_nOffset, 20u);
    EXPECT_EQ(source->GetDataFiles().GetFileCount(), c.m_nExpectedNumFiles);
    EXPECT_FALSE(fs::exists(DataFile(c.m_nExpectedNumFiles)));
    const std::string data = ReadFile(DataFile(c.m_nExpectedFile));
    EXPECT_EQ(data.substr(0, 4), "RDB0");
    EXPECT_EQ(data.substr(20, c.m_nInsertSize), content);
  }
}

// On a full disk a refused insert makes no data file, and the empty ones (their
// magic alone) that earlier runs left are removed at start by a writeable source.
TEST_F(DataFilesTest, AFullDiskLeavesNoEmptyDataFilesAndThoseLeftGoAtStart) {
  ASSERT_TRUE(WriteFile(DataFile(0), RDBDataFileBytes({Slot(4, 1, 1, 100)})));
  for (const uint32_t n : {1u, 3u}) ASSERT_TRUE(WriteFile(DataFile(n), "RDB0"));
  WriteIndex({Entry(1, 1, 0, 20, 100), Entry(1, 2, 255, 0, 0)});
  OpenSavedIndex();
  EXPECT_TRUE(fs::exists(DataFile(1)));  // a read-only source changes nothing
  // Room for a new file and the slot's bytes, not for the index beside them.
  auto source = Open(LOCALRDBFLAG_IndexPermitResizing, k_nSmallFile, false, 0, [](const char*) { return 1100; });
  EXPECT_TRUE(m_Log.Contains("Removed the empty data file"));
  for (int attempt = 0; attempt < 3; ++attempt) {
    IOBuffer bytes;
    const std::string data = SeededBytes(1000, 2);
    bytes.Write(data.data(), uint32_t(data.size()));
    ThreadMutexLock_c lock(*source);
    EXPECT_FALSE(source->InsertIntoRDB(bytes, source->FindLocation(ResourceID_t(1, 2), nullptr, false)));
  }
  EXPECT_TRUE(source->GetSpace().IsOutOfDiskSpace());
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(Folder()))
    if (e.path().extension() == ".rdbdata") files.push_back(e.path().filename().string());
  EXPECT_EQ(files, std::vector<std::string>{"00.rdbdata"});
  EXPECT_TRUE(Location(*source, 1, 1).IsStored());
}

// A stop before the index is saved leaves slots behind the indexed ones: the
// next start gives them back to their entries (a kill is played by putting the
// index of before the insertions back under the data file they wrote).
TEST_F(DataFilesTest, SlotsStoredSinceTheLastSaveAreRecoveredAtTheNextStart) {
  std::vector<LeIdxEntry_s> entries;
  std::vector<std::string> contents;
  for (uint32_t i = 1; i <= 4; ++i) {
    contents.push_back(SeededBytes(300 + 97 * i, i));
    LeIdxEntry_s e = Entry(2, i, 255, 0, 0, RDBLOCATIONFLAG_OutOfDate | RDBLOCATIONFLAG_Unnamed01);
    e.m_Hash = ToArray(Md5(contents.back()));
    entries.push_back(e);
  }
  // Resource 2:1 is indexed before the kill; its slot comes first.
  std::vector<LeIdxEntry_s> saved = entries;
  ASSERT_TRUE(WriteFile(DataFile(0), RDBDataFileBytes({Slot(4, 2, 1, contents[0])})));
  saved[0].m_nFile = 0;
  saved[0].m_nOffset = 20;
  saved[0].m_nSize = uint32_t(contents[0].size());
  saved[0].m_nFlags = RDBLOCATIONFLAG_Unnamed01;
  saved[0].m_StoredHash = saved[0].m_Hash;
  WriteIndex(saved);
  std::string killed;
  {
    auto source = Open(LOCALRDBFLAG_IndexPermitResizing, k_nSmallFile);
    for (uint32_t i = 2; i <= 4; ++i) {
      IOBuffer bytes;
      bytes.Write(contents[i - 1].data(), uint32_t(contents[i - 1].size()));
      ASSERT_TRUE(source->InsertIntoRDB(bytes, source->FindLocation(ResourceID_t(2, i), nullptr, false)));
    }
    killed = ReadFile(DataFile(0));
  }
  ASSERT_TRUE(WriteFile(DataFile(0), killed));
  WriteIndex(saved);
  m_Log.Clear();
  {
    auto source = Open(LOCALRDBFLAG_IndexPermitResizing, k_nSmallFile);
    EXPECT_TRUE(m_Log.Contains("Recovered 3 resources"));
    for (uint32_t i = 1; i <= 4; ++i) {
      SCOPED_TRACE(i);
      RDBLocalHash* localHash = nullptr;
      const RDBLocation* l = source->FindLocationAndHash(ResourceID_t(2, i), &localHash, nullptr, false);
      ASSERT_TRUE(l && localHash);
      ASSERT_TRUE(l->IsStored());
      EXPECT_EQ(l->m_nFlags, RDBLOCATIONFLAG_Unnamed01);
      EXPECT_EQ(localHash->m_StoredHash, l->m_Hash);
      EXPECT_EQ(killed.substr(l->m_nOffset, l->m_nSize), contents[i - 1]);
    }
    EXPECT_TRUE(source->CheckLocations());
    // A new slot lies behind the recovered ones.
    const std::string more = SeededBytes(500, 9);
    IOBuffer bytes;
    bytes.Write(more.data(), uint32_t(more.size()));
    ASSERT_TRUE(source->InsertIntoRDB(bytes, source->FindLocation(ResourceID_t(2, 1), nullptr, false)));
    EXPECT_TRUE(source->CheckLocations());
  }
  auto source = Open(LOCALRDBFLAG_IndexPermitResizing, k_nSmallFile);
  EXPECT_EQ(source->GetDataFiles().GetFileCount(), 1u);
  const std::string data = ReadFile(DataFile(0));
  for (uint32_t i = 2; i <= 4; ++i) {
    const RDBLocation l = Location(*source, 2, i);
    EXPECT_EQ(data.substr(l.m_nOffset, l.m_nSize), contents[i - 1]) << i;
  }
}

// Only a whole copy with the digest its entry expects counts, and only for an
// entry without a current copy; a header that cannot be a slot ends the walk.
TEST_F(DataFilesTest, RecoveryTakesOnlyWholeCopiesWithTheExpectedDigest) {
  const auto slot = [](uint32_t at, uint32_t instance, const std::string& data) { return Slot(at, 3, instance, data); };
  const std::string a = SeededBytes(300, 1), b = SeededBytes(200, 2), c = SeededBytes(100, 3), d = SeededBytes(64, 4),
                    e = SeededBytes(48, 5);
  RDBDataSlot_s garbage = slot(1104, 6, SeededBytes(40, 6));
  garbage.m_nSpace = 8;  // smaller than its size
  const std::string file0 =
      RDBDataFileBytes({slot(4, 1, a), slot(320, 2, b), slot(536, 3, std::string(100, 'x')),  // cut short by the kill
                        slot(652, 4, d), Slot(732, 9, 9, std::string(40, 'n')),               // no entry
                        slot(788, 1, a),                                                      // a second copy of 3:1
                        garbage, slot(1160, 7, e)});
  const std::string file1 = RDBDataFileBytes({slot(4, 8, e)});
  ASSERT_TRUE(WriteFile(DataFile(0), file0));
  ASSERT_TRUE(WriteFile(DataFile(1), file1));
  const std::string wanted[] = {"", a, b, c, d, "", SeededBytes(40, 6), e, e};
  std::vector<LeIdxEntry_s> entries;
  for (uint32_t i = 1; i <= 8; ++i) {
    LeIdxEntry_s entry = i == 1 ? Entry(3, 1, 0, 20, 300) : Entry(3, i, 255, 0, 0);
    entry.m_Hash = ToArray(Md5(wanted[i]));
    entries.push_back(entry);
  }
  WriteIndex(entries);
  auto source = Open(LOCALRDBFLAG_IndexPermitResizing, k_nSmallFile);
  const struct {
    uint32_t m_nInstance;
    uint8_t m_nFile;  // 255: not stored
    uint32_t m_nOffset;
  } expected[] = {{1, 0, 20}, {2, 0, 336}, {3, 255, 0}, {4, 0, 668}, {6, 255, 0}, {7, 255, 0}, {8, 1, 20}};
  for (const auto& x : expected) {
    SCOPED_TRACE(x.m_nInstance);
    const RDBLocation l = Location(*source, 3, x.m_nInstance);
    EXPECT_EQ(l.m_nRDBFile, x.m_nFile);
    if (x.m_nFile != 255) {
      EXPECT_EQ(l.m_nOffset, x.m_nOffset);
    }
  }
  EXPECT_TRUE(m_Log.Contains("Recovered 3 resources"));
  EXPECT_TRUE(source->CheckLocations());
}

// Pre-allocation reserves min(free - headroom, file size), never less than the
// minimum; below it nothing is created. The query gets the folder without its
// final separator.
TEST_F(DataFilesTest, PreallocationFollowsTheFreeDiskSpaceLessTheIndexHeadroom) {
  constexpr uint64_t MiB = 1 << 20;
  constexpr uint64_t headroom = LocalRDBSource_c::k_nRDBIndexHeadroom;
  const struct {
    uint32_t m_nFileSize;
    uint64_t m_nMinimum;
    uint64_t m_nFree;
    uint64_t m_nExpected;  // 0: no file
  } cases[] = {
      {0, 0, 100 * MiB, 0},
      {0, 0, headroom + 128 * MiB - 4, 0},
      {uint32_t(MiB), MiB / 4, headroom + MiB / 4 - 4, 0},
      {uint32_t(MiB), MiB / 4, headroom + MiB / 4, MiB / 4},
      {uint32_t(MiB), MiB / 4, headroom + 700 * 1024, 700 * 1024},
      {uint32_t(MiB), MiB / 4, 10000 * MiB, MiB},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "free " << c.m_nFree << ", file size " << c.m_nFileSize);
    fs::remove_all(Folder());
    fs::create_directories(Folder());
    WriteIndex({Entry(1, 1, 255, 0, 0)});
    std::string asked;
    auto source =
        std::make_unique<LocalRDBSource_c>(LOCALRDBFLAG_IndexPermitResizing, String(Folder().c_str()), 1, nullptr);
    source->GetSpace().SetDataFileLimits(c.m_nFileSize, c.m_nMinimum);
    source->GetSpace().SetFreeDiskSpaceQuery([&](const char* folder) {
      asked = folder;
      return c.m_nFree;
    });
    ASSERT_TRUE(source->Initialise(false));
    IOBuffer bytes;
    bytes.Write("resource", 8);
    const bool inserted = source->InsertIntoRDB(bytes, source->FindLocation(ResourceID_t(1, 1), nullptr, false));
    EXPECT_EQ(asked, m_Dir.Str() + "/db");
    EXPECT_EQ(inserted, c.m_nExpected != 0);
    EXPECT_EQ(fs::exists(DataFile(0)), c.m_nExpected != 0);
    EXPECT_FALSE(source->AnyFlagsSet(LOCALRDBFLAG_DataFileCreateFailed));
    if (c.m_nExpected == 0) continue;
    struct stat st {};
    ASSERT_EQ(stat(DataFile(0).c_str(), &st), 0);
    EXPECT_EQ(uint64_t(st.st_size), c.m_nExpected);
    EXPECT_GE(uint64_t(st.st_blocks) * 512, c.m_nExpected);  // reserved, not sparse
    EXPECT_EQ(ReadFile(DataFile(0)).substr(0, 4), "RDB0");
  }
}

// A pre-allocation the disk refuses is retried at half the size, down to the
// minimum, and the refusal is recorded.
TEST_F(DataFilesTest, RefusedPreallocationHalvesTheSize) {
  WriteIndex({Entry(1, 1, 255, 0, 0)});
  auto source =
      std::make_unique<LocalRDBSource_c>(LOCALRDBFLAG_IndexPermitResizing, String(Folder().c_str()), 1, nullptr);
  source->GetSpace().SetDataFileLimits(1 << 20, 128 << 10);
  source->GetSpace().SetFreeDiskSpaceQuery([](const char*) { return uint64_t(1) << 40; });
  ASSERT_TRUE(source->Initialise(false));
  IOBuffer bytes;
  bytes.Write("resource", 8);
  struct rlimit saved {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  void (*handler)(int) = signal(SIGXFSZ, SIG_IGN);
  struct rlimit limited = saved;
  limited.rlim_cur = 300 << 10;  // 1 MiB and 512 KiB are refused, 256 KiB fits
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
  const bool inserted = source->InsertIntoRDB(bytes, source->FindLocation(ResourceID_t(1, 1), nullptr, false));
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, handler);
  EXPECT_TRUE(inserted);
  EXPECT_EQ(fs::file_size(DataFile(0)), 256u << 10);
  EXPECT_TRUE(source->AnyFlagsSet(LOCALRDBFLAG_DataFileCreateFailed));
  EXPECT_TRUE(m_Log.Contains("Created new rdbdata file (0) of size 262144"));
}

// A pre-allocated data file is made ahead of need once the free space is below
// the margin (an eighth of the file size here) and the other requested downloads
// need more than it has left, so that the insert that overflows the file finds
// the next one made. Never once out of disk space, never without room for it on
// the disk (nothing is marked then: the insert that needs it tries as before),
// never when what is requested fits.
TEST_F(DataFilesTest, TheNextPreallocatedFileIsMadeAheadOfNeedOnlyWhenItWillBeNeeded) {
  constexpr uint32_t MiB = 1 << 20, k_nSize = 100000, k_nCount = 12;
  enum Case_e { e_Requested, e_NotRequested, e_OutOfSpace, e_NoRoomForIt };
  for (const Case_e c : {e_Requested, e_NotRequested, e_OutOfSpace, e_NoRoomForIt}) {
    SCOPED_TRACE(testing::Message() << "case " << int(c));
    fs::remove_all(Folder());
    fs::create_directories(Folder());
    std::vector<LeIdxEntry_s> entries;
    for (uint32_t i = 1; i <= k_nCount; ++i) entries.push_back(Entry(1, i, 255, 0, k_nSize));
    WriteIndex(entries);
    testsupport::RecordingPrintBackend_c log;
    auto source =
        std::make_unique<LocalRDBSource_c>(LOCALRDBFLAG_IndexPermitResizing, String(Folder().c_str()), 1, nullptr);
    source->GetSpace().SetDataFileLimits(MiB, MiB / 16);
    std::atomic<int> queries{0};
    source->GetSpace().SetFreeDiskSpaceQuery([&](const char*) {
      // Room for the first file only, when the case says so.
      return ++queries > 1 && c == e_NoRoomForIt ? LocalRDBSource_c::k_nRDBIndexHeadroom + MiB / 32 : uint64_t(1) << 40;
    });
    ASSERT_TRUE(source->Initialise(false));
    // As the queueing of the downloads marks them (a mark no index file keeps).
    for (uint32_t i = 1; i <= k_nCount && c != e_NotRequested; ++i)
      source->FindLocation(ResourceID_t(1, i), nullptr, false)->m_nFlags |= RDBLOCATIONFLAG_DownloadRequested;
    const auto insert = [&](uint32_t instance) {
      IOBuffer bytes;
      const std::string data = SeededBytes(k_nSize, instance);
      bytes.Write(data.data(), k_nSize);
      return source->InsertIntoRDB(bytes, source->FindLocation(ResourceID_t(1, instance), nullptr, false));
    };
    // Nine slots leave more than the margin; the tenth less.
    for (uint32_t i = 1; i <= 9; ++i) ASSERT_TRUE(insert(i));
    EXPECT_FALSE(fs::exists(DataFile(1)));
    if (c == e_OutOfSpace) source->GetSpace().MarkOutOfDiskSpace();
    ASSERT_TRUE(insert(10));
    const bool ahead = c == e_Requested;
    EXPECT_EQ(fs::exists(DataFile(1)), ahead);
    EXPECT_EQ(log.Contains("Made data file 1 ahead of need"), ahead);
    EXPECT_FALSE(source->AnyFlagsSet(LOCALRDBFLAG_DataFileCreateFailed));
    EXPECT_EQ(source->GetSpace().IsOutOfDiskSpace(), c == e_OutOfSpace);
    if (ahead) {
      EXPECT_EQ(fs::file_size(DataFile(1)), MiB);
      EXPECT_EQ(ReadFile(DataFile(1)).substr(0, 4), "RDB0");
    }
    // The slot that no longer fits: in the file made ahead, or as without it (made, or refused, at need).
    const bool stored = c == e_Requested || c == e_NotRequested;
    EXPECT_EQ(insert(11), stored);
    EXPECT_EQ(Location(*source, 1, 11).m_nRDBFile, stored ? 1 : RDBLOCATIONFILEINDEX_Invalid);
    EXPECT_EQ(log.Contains("File " + Folder() + "01.rdbdata reports size 0"),
              c == e_NotRequested || c == e_NoRoomForIt);
    EXPECT_EQ(source->GetSpace().IsOutOfDiskSpace(), !stored);
    EXPECT_FALSE(fs::exists(DataFile(2)));
    for (uint32_t i = 1; i <= 11 && stored; ++i)
      EXPECT_EQ(source->FindLocation(ResourceID_t(1, i), nullptr, false)->m_nFlags & RDBLOCATIONFLAG_DownloadRequested,
                0);
  }
}

// A read that fails on a slot's file leaves later reads of that file alone.
TEST_F(DataFilesTest, AFailedReadDoesNotFailLaterReadsOfTheFile) {
  ASSERT_TRUE(WriteFile(DataFile(0), RDBDataFileBytes({Slot(4, 1, 1, 40), Slot(300, 1, 2, 8)})));
  WriteIndex({Entry(1, 1, 0, 20, 40), Entry(1, 2, 0, 316, 8)});
  auto source = Open(LOCALRDBFLAG_IndexPermitResizing, k_nSmallFile);
  RDBDataResourceHeader header;
  EXPECT_FALSE(source->ReadResourceHeader(0, 60000, header));  // past the end of the file
  ASSERT_TRUE(source->ReadResourceHeader(0, 4, header));
  EXPECT_EQ(header.m_nInstance, 1u);
  // The gap behind the first slot needs its header read back.
  EXPECT_TRUE(SameRegion(source->GetSpace().FindFreeSpace(100), 0, 60, 240, 20));
}

// The start-up check: a wrong magic deletes the file, a missing file and
// locations past the end of their file become absent, special files stay.
TEST_F(DataFilesTest, StartUpCheckDropsWhatTheDataFilesCannotHold) {
  ASSERT_TRUE(WriteFile(DataFile(0), "XXXX" + std::string(60, 'x')));
  ASSERT_TRUE(WriteFile(DataFile(1), RDBDataFileBytes({Slot(4, 1, 2, 10)}, 0x30424452, 100)));
  LeIdxEntry_s special = Entry(1, 5, 251, 0, 7, RDBLOCATIONFLAG_Fallback);
  WriteIndex(
      {Entry(1, 1, 0, 20, 10), Entry(1, 2, 1, 20, 10), Entry(1, 3, 1, 60, 100), Entry(1, 4, 2, 20, 10), special});
  auto source = Open();
  EXPECT_FALSE(fs::exists(DataFile(0)));
  EXPECT_TRUE(
      m_Log.Contains(DataFile(0) + " has unknown magic (58585858), deleted and invalidated all resources in it"));
  EXPECT_TRUE(m_Log.Contains(DataFile(1) +
                             " had been truncated to 1 files and 0.00 MB (should have been 2 files and 0.00 MB)"));
  EXPECT_TRUE(m_Log.Contains("Unable to open " + DataFile(2) + ", invalidated all resources in it"));
  EXPECT_TRUE(m_Log.Contains("Invalidated 1 (0.00 MB) resources in file 0"));
  const struct {
    uint32_t m_nInstance;
    uint8_t m_nFile;
    uint32_t m_nOffset, m_nSize;
  } expected[] = {{1, 255, 0, 10}, {2, 1, 20, 10}, {3, 255, 0, 100}, {4, 255, 0, 10}, {5, 251, 0, 7}};
  for (const auto& e : expected) {
    const RDBLocation l = Location(*source, 1, e.m_nInstance);
    EXPECT_EQ(l.m_nRDBFile, e.m_nFile) << e.m_nInstance;
    EXPECT_EQ(l.m_nOffset, e.m_nOffset) << e.m_nInstance;
    EXPECT_EQ(l.m_nSize, e.m_nSize) << e.m_nInstance;
  }
  EXPECT_TRUE(source->AnyFlagsSet(LOCALRDBFLAG_IndicesChanged));
  source.reset();

  // A truncation alone changes memory only.
  ASSERT_TRUE(WriteFile(DataFile(1), RDBDataFileBytes({Slot(4, 1, 2, 10)}, 0x30424452, 100)));
  WriteIndex({Entry(1, 2, 1, 20, 10), Entry(1, 3, 1, 60, 100)});
  source = Open();
  EXPECT_FALSE(Location(*source, 1, 3).IsStored());
  EXPECT_FALSE(source->AnyFlagsSet(LOCALRDBFLAG_IndicesChanged));
}

// Two entries on the same bytes are an error of the scan, which marks the
// installation broken and goes on.
TEST_F(DataFilesTest, OverlappingEntriesAreReportedAndMarkTheInstallationBroken) {
  ASSERT_TRUE(SetCrashFileFolder(m_Dir.Str().c_str()));
  ASSERT_TRUE(WriteFile(DataFile(0), RDBDataFileBytes({Slot(4, 1, 1, 40), Slot(60, 1, 3, 8)})));
  WriteIndex({Entry(1, 1, 0, 20, 40), Entry(1, 2, 0, 20, 40), Entry(1, 3, 0, 76, 8), Entry(1, 4, 250, 0, 1)});
  auto source = Open(LOCALRDBFLAG_IndexPermitResizing, k_nSmallFile);
  EXPECT_TRUE(m_Log.Contains("Overlapping resources: 60 > 4! prev (1:1@4, 40), cur (1:1@4, 40)"));
  EXPECT_TRUE(m_Log.Contains("Found 0.1 MB Unused space in all rdbdata files. 1 errors."));
  EXPECT_EQ(ReadFile(m_Dir.File("status.bin")), std::string("Broken", 7));
  // The scan goes on behind the overlap.
  const auto regions = source->GetSpace().GetFreeSpaceRegions();
  ASSERT_EQ(regions.size(), 1u);
  EXPECT_TRUE(SameRegion(regions[0], 0, 84, k_nSmallFile - 84, 76)) << Describe(regions);
  m_Log.Clear();
  EXPECT_FALSE(source->CheckLocations());
  EXPECT_TRUE(m_Log.Contains("Two resources overlap:"));
  EXPECT_TRUE(m_Asserts.Contains("!resourceOverlaps"));
  SetCrashFileFolder("");
}

// A slot lying inside another does not end the outer one early: the space
// behind the inner slot is still the outer slot's.
TEST_F(DataFilesTest, SlotInsideAnotherLeavesTheOuterSlotWhole) {
  ASSERT_TRUE(SetCrashFileFolder(m_Dir.Str().c_str()));
  ASSERT_TRUE(WriteFile(DataFile(0), RDBDataFileBytes({Slot(4, 1, 1, 1000)})));
  WriteIndex({Entry(1, 1, 0, 20, 1000), Entry(1, 2, 0, 100, 8)});
  auto source = Open(LOCALRDBFLAG_IndexPermitResizing, k_nSmallFile);
  const auto regions = source->GetSpace().GetFreeSpaceRegions();
  ASSERT_EQ(regions.size(), 1u);
  EXPECT_TRUE(SameRegion(regions[0], 0, 1020, k_nSmallFile - 1020, 20)) << Describe(regions);
  SetCrashFileFolder("");
}

// In rewrite mode every slot followed by a gap owns it, however small.
TEST_F(DataFilesTest, RewriteModeGivesEachGapToTheSlotBeforeIt) {
  ASSERT_TRUE(WriteFile(DataFile(0), RDBDataFileBytes({Slot(4, 1, 1, 40), Slot(100, 1, 2, 8), Slot(324, 1, 3, 12)})));
  WriteIndex({Entry(1, 1, 0, 20, 40), Entry(1, 2, 0, 116, 8), Entry(1, 3, 0, 340, 12)});
  auto source = Open(LOCALRDBFLAG_IndexPermitResizing, k_nSmallFile, true);
  EXPECT_TRUE(m_Log.Contains("Starting UpdateUnusedSpace in updateDataFiles mode."));
  EXPECT_EQ(Header(0, 4).m_nSpace, 40u + 40u);
  EXPECT_EQ(Header(0, 100).m_nSpace, 8u + 200u);
  EXPECT_EQ(Header(0, 324).m_nSpace, 12u + (k_nSmallFile - 352));
  auto regions = source->GetSpace().GetFreeSpaceRegions();
  ASSERT_EQ(regions.size(), 2u);
  EXPECT_TRUE(SameRegion(regions[0], 0, 124, 200, 116)) << Describe(regions);
  EXPECT_TRUE(SameRegion(regions[1], 0, 352, k_nSmallFile - 352, 340)) << Describe(regions);
  // Using the gap hands it back to its new slot.
  EXPECT_TRUE(SameRegion(source->GetSpace().FindFreeSpace(100), 0, 124, 200, 116));
  EXPECT_EQ(Header(0, 100).m_nSpace, 8u);
}

// Inserted bytes come back after a save and a reopen, byte for byte, with
// their slot header and the entry's new place, flags and stored hash. In
// place mode (no resizing) every insertion rewrites the entry in le.idx.
TEST_F(DataFilesTest, InsertedResourcesReadBackAfterReopening) {
  const uint32_t sizes[] = {0, 1, 4095, 4096, 1 << 20};
  for (const uint32_t flags : {uint32_t(LOCALRDBFLAG_IndexPermitResizing), uint32_t(0)}) {
    SCOPED_TRACE(flags ? "resizing" : "in place");
    fs::remove_all(Folder());
    fs::create_directories(Folder());
    std::vector<LeIdxEntry_s> entries;
    std::vector<std::string> contents;
    for (uint32_t i = 0; i < std::size(sizes); ++i) {
      contents.push_back(SeededBytes(sizes[i], i));
      LeIdxEntry_s e = Entry(7, i + 1, 255, 0, 0, 0x3D);
      e.m_Hash = ToArray(Md5(contents.back()));
      entries.push_back(e);
    }
    WriteIndex(entries);
    {
      auto source = Open(flags);
      for (uint32_t i = 0; i < std::size(sizes); ++i) {
        IOBuffer bytes;
        bytes.Write(contents[i].data(), uint32_t(contents[i].size()));
        ASSERT_TRUE(source->InsertIntoRDB(bytes, source->FindLocation(ResourceID_t(7, i + 1), nullptr, false)))
            << sizes[i];
      }
      EXPECT_TRUE(m_Asserts.Contains("size > 0"));
      if (flags) {
        EXPECT_TRUE(source->SaveIndices(true));
      }
    }
    auto source = Open(LOCALRDBFLAG_IndexPermitResizing);
    const std::string data = ReadFile(DataFile(0));
    for (uint32_t i = 0; i < std::size(sizes); ++i) {
      SCOPED_TRACE(sizes[i]);
      RDBLocalHash* localHash = nullptr;
      const RDBLocation* l = source->FindLocationAndHash(ResourceID_t(7, i + 1), &localHash, nullptr, false);
      ASSERT_TRUE(l && localHash);
      EXPECT_EQ(l->m_nRDBFile, 0);
      EXPECT_EQ(l->m_nSize, sizes[i]);
      EXPECT_EQ(l->m_nFlags, 0x25);  // OutOfDate and Fallback cleared
      EXPECT_EQ(localHash->m_StoredHash, l->m_Hash);
      ASSERT_LE(uint64_t(l->m_nOffset) + l->m_nSize, data.size());
      EXPECT_EQ(Md5(data.substr(l->m_nOffset, l->m_nSize)), l->m_Hash);
      const DiskHeader_s h = Header(0, l->m_nOffset - 16);
      EXPECT_EQ(h.m_nType, 7u);
      EXPECT_EQ(h.m_nInstance, i + 1);
      EXPECT_EQ(h.m_nSize, sizes[i]);
      EXPECT_EQ(h.m_nSpace, (sizes[i] + 3) & ~3u);
    }
    EXPECT_TRUE(source->CheckLocations());
  }
}

// A data file changed under the source between the space's scan and an insert
// (another process, a damaged disk): the header the space left at the slot's
// offset is read back first, and the insert is refused when it is unreadable or
// another; nothing is written there and the resource, fetched again, goes elsewhere.
TEST_F(DataFilesTest, AHeaderChangedUnderTheSourceRefusesTheInsertIntoItsSlot) {
  const std::string other = std::string("\x07\0\0\0\x01\0\0\0\x32\0\0\0\x34\0\0\0", 16) + std::string(52, 'o');
  const struct {
    const char* m_pName;
    bool m_bGap;        // 1:2 goes into a gap between two slots (else into a new file)
    uint32_t m_nAt;     // the header offset 1:3's slot gets
    uint64_t m_nCutTo;  // the file cut to this size (0: another slot's header written at m_nAt)
    const char* m_pMessage;
  } cases[] = {
      {"a free header written over", true, 236, 0,
       "InsertIntoRDB: Invalid resource header found at 0:236: size 50, space 52 (requested size: 100)"},
      {"the untouched tail written", false, 120, 0,
       "InsertIntoRDB: Invalid resource header found at 0:120: size 50, space 52 (requested size: 100)"},
      {"the file cut short", true, 236, 200, "InsertIntoRDB: Failed reading resource header at 0:236."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.m_pName);
    fs::remove_all(Folder());
    fs::create_directories(Folder());
    m_Log.Clear();
    const std::string b = SeededBytes(100, 2), d = SeededBytes(100, 3);
    std::vector<LeIdxEntry_s> entries = {Entry(1, 2, 255, 0, 0), Entry(1, 3, 255, 0, 0)};
    entries[0].m_Hash = ToArray(Md5(b));
    entries[1].m_Hash = ToArray(Md5(d));
    if (c.m_bGap) {
      ASSERT_TRUE(WriteFile(DataFile(0), RDBDataFileBytes({Slot(4, 1, 1, 100), Slot(1000, 1, 9, 100)})));
      entries.insert(entries.begin(), Entry(1, 1, 0, 20, 100));
      entries.push_back(Entry(1, 9, 0, 1016, 100));
    }
    WriteIndex(entries);
    auto source = Open(LOCALRDBFLAG_IndexPermitResizing, k_nSmallFile);
    const auto insert = [&](uint32_t instance, const std::string& bytes) {
      IOBuffer buffer;
      buffer.Write(bytes.data(), uint32_t(bytes.size()));
      return source->InsertIntoRDB(buffer, ResourceID_t(1, instance), Md5(bytes));
    };
    ASSERT_TRUE(insert(2, b));
    if (c.m_nCutTo != 0) {
      fs::resize_file(DataFile(0), c.m_nCutTo);
    } else {
      std::string data = ReadFile(DataFile(0));
      data.resize(std::max<size_t>(data.size(), c.m_nAt + other.size()), '\0');
      data.replace(c.m_nAt, other.size(), other);
      ASSERT_TRUE(WriteFile(DataFile(0), data));
    }
    const std::string before = ReadFile(DataFile(0));
    EXPECT_FALSE(insert(3, d));
    EXPECT_TRUE(m_Log.Contains(c.m_pMessage));
    // Nothing written over what is there (the free space's own header behind the slot may be).
    EXPECT_EQ(ReadFile(DataFile(0)).substr(0, c.m_nAt + other.size()), before.substr(0, c.m_nAt + other.size()));
    EXPECT_FALSE(Location(*source, 1, 3).IsStored());
    EXPECT_TRUE(insert(3, d));  // fetched again: another slot
    const RDBLocation stored = Location(*source, 1, 3);
    EXPECT_GT(stored.m_nOffset, c.m_nAt + k_nRDBDataResourceHeaderSize);
    EXPECT_EQ(ReadFile(DataFile(0)).substr(stored.m_nOffset, d.size()), d);
    if (c.m_nCutTo == 0) {
      EXPECT_EQ(ReadFile(DataFile(0)).substr(c.m_nAt, other.size()), other);
    }
    EXPECT_TRUE(source->CheckLocations());
  }
}

// A second copy takes a new slot; the first becomes free at the next scan.
TEST_F(DataFilesTest, ReinsertedResourceFreesItsOldSlotAtTheNextScan) {
  WriteIndex({Entry(1, 1, 255, 0, 0)});
  auto source = Open(LOCALRDBFLAG_IndexPermitResizing, k_nSmallFile);
  IOBuffer bytes;
  bytes.Write(SeededBytes(1000, 1).data(), 1000);
  RDBLocation* location = source->FindLocation(ResourceID_t(1, 1), nullptr, false);
  ASSERT_TRUE(source->InsertIntoRDB(bytes, location));
  EXPECT_EQ(location->m_nOffset, 20u);
  ASSERT_TRUE(source->InsertIntoRDB(bytes, location));
  EXPECT_EQ(location->m_nOffset, 1036u);
  source->UpdateUnusedSpace(false);
  const auto regions = source->GetSpace().GetFreeSpaceRegions();
  ASSERT_EQ(regions.size(), 2u);
  EXPECT_TRUE(SameRegion(regions[0], 0, 4, 1016, 0)) << Describe(regions);
  EXPECT_TRUE(SameRegion(regions[1], 0, 2036, k_nSmallFile - 2036, 1036)) << Describe(regions);
}

// A read-only source and a location outside the index refuse the insertion
// and leave every file as it was.
TEST_F(DataFilesTest, RefusedInsertionsWriteNothing) {
  ASSERT_TRUE(WriteFile(DataFile(0), RDBDataFileBytes({Slot(4, 1, 1, 40)})));
  WriteIndex({Entry(1, 1, 0, 20, 40), Entry(1, 2, 255, 0, 0)});
  IOBuffer bytes;
  bytes.Write("resource", 8);
  {
    auto source =
        std::make_unique<LocalRDBSource_c>(LOCALRDBFLAG_IndexPermitResizing, String(Folder().c_str()), 0, nullptr);
    source->ClearFlags(RDBSOURCEFLAG_Writeable);
    ASSERT_TRUE(source->Initialise(false));
    const auto before = Snapshot(Folder());
    EXPECT_FALSE(source->InsertIntoRDB(bytes, source->FindLocation(ResourceID_t(1, 2), nullptr, false)));
    EXPECT_TRUE(m_Log.Contains("Attempting to insert a resource into a read-only RDB."));
    EXPECT_EQ(Snapshot(Folder()), before);
    EXPECT_FALSE(Location(*source, 1, 2).IsStored());
  }
  auto source = Open();
  const auto before = Snapshot(Folder());
  RDBLocation outside;
  EXPECT_FALSE(source->InsertIntoRDB(bytes, &outside));
  EXPECT_FALSE(source->InsertIntoRDB(bytes, nullptr));
  EXPECT_TRUE(m_Asserts.Contains("pIndex != NULL"));
  EXPECT_EQ(Snapshot(Folder()), before);
}

// When the bytes cannot be written the entry keeps its old place, in memory,
// in le.idx and after a reopen: no entry names the unwritten slot.
TEST_F(DataFilesTest, FailedDataWriteLeavesTheEntryOnItsOldCopy) {
  for (const uint32_t flags : {uint32_t(LOCALRDBFLAG_IndexPermitResizing), uint32_t(0)}) {
    SCOPED_TRACE(flags ? "resizing" : "in place");
    fs::remove_all(Folder());
    fs::create_directories(Folder());
    ASSERT_TRUE(WriteFile(DataFile(0), RDBDataFileBytes({Slot(4, 1, 1, 100)})));
    WriteIndex({Entry(1, 1, 0, 20, 100, 0x08)});
    const std::string index = ReadFile(Folder() + "le.idx");
    {
      auto source = Open(flags, k_nSmallFile);
      IOBuffer bytes;
      bytes.Write(SeededBytes(8192, 3).data(), 8192);
      struct rlimit saved {};
      ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
      void (*handler)(int) = signal(SIGXFSZ, SIG_IGN);
      struct rlimit limited = saved;
      limited.rlim_cur = 4096;  // the header fits, the bytes do not
      ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
      const bool inserted = source->InsertIntoRDB(bytes, source->FindLocation(ResourceID_t(1, 1), nullptr, false));
      setrlimit(RLIMIT_FSIZE, &saved);
      signal(SIGXFSZ, handler);
      EXPECT_FALSE(inserted);
      EXPECT_TRUE(m_Log.Contains("InsertIntoRDB: Failed writing resource data at 0:136, size 8192."));
      EXPECT_TRUE(m_Log.Contains("RDBDataFileWrite failed: requested 8192 bytes, written 3960."));
      EXPECT_EQ(Header(0, 120).m_nInstance, 1u);  // the header went in before the bytes
      const RDBLocation l = Location(*source, 1, 1);
      EXPECT_EQ(l.m_nOffset, 20u);
      EXPECT_EQ(l.m_nFlags, 0x08);
      if (flags) {
        EXPECT_TRUE(source->SaveIndices(true));
      }
    }
    if (!flags) {
      EXPECT_EQ(ReadFile(Folder() + "le.idx"), index);
    }
    auto source = Open(LOCALRDBFLAG_IndexPermitResizing, k_nSmallFile);
    const RDBLocation l = Location(*source, 1, 1);
    EXPECT_EQ(l.m_nRDBFile, 0);
    EXPECT_EQ(l.m_nOffset, 20u);
    EXPECT_EQ(l.m_nSize, 100u);
  }
}

// ---- Index saves and the room for resources ----

std::vector<uint32_t> s_cSynced;
std::string s_sIndexAtSync;
std::string s_sIndexPath;
void RecordSync(uint32_t file) {
  s_cSynced.push_back(file);
  s_sIndexAtSync = ReadFile(s_sIndexPath);
}
// The monotonic clock (microseconds), read in milliseconds.
uint64_t s_nSaveMs = 0;
int64_t SaveMs() { return int64_t(s_nSaveMs) * 1000; }

// An unforced save comes once the bytes inserted since the last save reach a
// share of what is stored, well within 60 s; before the index names them, each
// data file written since the last save is synced once.
TEST_F(DataFilesTest, UnforcedSaveFollowsTheStoredBytesAndSyncsEachWrittenFileFirst) {
  s_nSaveMs = 5000;
  vkKernel_n::SetMonotonicClockForTests(&SaveMs);
  RDBDataFileSet_c::SetDataFileSyncHook(&RecordSync);
  s_sIndexPath = Folder() + "le.idx";
  s_cSynced.clear();

  // 6400 bytes stored: the share is 6400 / 64 = 100 bytes.
  ASSERT_TRUE(WriteFile(DataFile(0), RDBDataFileBytes({Slot(4, 1, 1, 6400)})));
  WriteIndex({Entry(1, 1, 0, 20, 6400), Entry(1, 2, 255, 0, 0), Entry(1, 3, 255, 0, 0)});
  auto source = Open(LOCALRDBFLAG_IndexPermitResizing, 7296);
  ASSERT_TRUE(source->SaveIndices(true));
  EXPECT_TRUE(s_cSynced.empty());
  const std::string first = ReadFile(s_sIndexPath);
  const auto insert = [&](uint32_t instance, uint32_t size) {
    IOBuffer bytes;
    const std::string data = SeededBytes(size, instance);
    bytes.Write(data.data(), size);
    ThreadMutexLock_c lock(*source);
    return source->InsertIntoRDB(bytes, source->FindLocation(ResourceID_t(1, instance), nullptr, false));
  };

  ASSERT_TRUE(insert(2, 60));  // below the share: no save, nothing synced
  EXPECT_EQ(source->GetIndexFile().GetBytesSinceSave(), 60u);
  EXPECT_TRUE(s_cSynced.empty());
  EXPECT_EQ(ReadFile(s_sIndexPath), first);

  ASSERT_TRUE(insert(3, 1000));  // too big for file 0: file 1 is made; 1060 bytes pass the share
  EXPECT_EQ(s_cSynced, (std::vector<uint32_t>{0, 1}));
  EXPECT_EQ(s_sIndexAtSync, first);  // synced before the index changed
  EXPECT_NE(ReadFile(s_sIndexPath), first);
  EXPECT_EQ(source->GetIndexFile().GetBytesSinceSave(), 0u);
  EXPECT_FALSE(source->AnyFlagsSet(LOCALRDBFLAG_IndicesChanged));
  EXPECT_EQ(Location(*source, 1, 3).m_nRDBFile, 1);

  // Nothing written since: a save syncs nothing.
  s_cSynced.clear();
  EXPECT_TRUE(source->SaveIndices(true));
  EXPECT_TRUE(s_cSynced.empty());

  // A save that took 50 ms waits 4 times that long (a small database) before bytes alone call for the next.
  s_nSaveMs = 10000;
  vkKernel_n::SetMonotonicClockForTests(
      []() -> int64_t { return int64_t(s_nSaveMs += 50) * 1000; });  // each reading 50 ms later
  ASSERT_TRUE(source->SaveIndices(true));                            // measured: 50 ms
  vkKernel_n::SetMonotonicClockForTests(&SaveMs);
  s_nSaveMs += LocalRDBSource_c::k_nSaveCostFactorSmall * 50 - 1;
  ASSERT_TRUE(insert(2, 200));                                    // 200 bytes pass the share of 7460 stored
  EXPECT_TRUE(source->AnyFlagsSet(LOCALRDBFLAG_IndicesChanged));  // the cost guard held the save back
  s_nSaveMs += 1;
  EXPECT_TRUE(source->SaveIndices(false));
}

// No room for a resource marks the source out of disk space: no data file can
// be made (with or without pre-allocation), or a write fails for want of room.
TEST_F(DataFilesTest, NoRoomForAResourceMarksTheSourceOutOfDiskSpace) {
  const auto insert = [](LocalRDBSource_c& source, uint32_t size) {
    IOBuffer bytes;
    const std::string data = SeededBytes(size, 7);
    bytes.Write(data.data(), size);
    ThreadMutexLock_c lock(source);
    return source.InsertIntoRDB(bytes, source.FindLocation(ResourceID_t(1, 1), nullptr, false));
  };
  for (const uint8_t preallocate : {uint8_t(0), uint8_t(1)}) {
    SCOPED_TRACE(preallocate ? "pre-allocating" : "growing");
    fs::remove_all(Folder());
    fs::create_directories(Folder());
    WriteIndex({Entry(1, 1, 255, 0, 0)});
    auto source = Open(LOCALRDBFLAG_IndexPermitResizing, 0, false, preallocate, [](const char*) { return 100; });
    EXPECT_FALSE(source->GetSpace().IsOutOfDiskSpace());
    EXPECT_FALSE(insert(*source, 1000));
    EXPECT_TRUE(source->GetSpace().IsOutOfDiskSpace());
    EXPECT_FALSE(fs::exists(DataFile(0)));
  }

  // Room on the disk, but the file cannot grow (EFBIG).
  fs::remove_all(Folder());
  fs::create_directories(Folder());
  WriteIndex({Entry(1, 1, 255, 0, 0)});
  auto source = Open(LOCALRDBFLAG_IndexPermitResizing);
  struct rlimit saved {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  void (*handler)(int) = signal(SIGXFSZ, SIG_IGN);
  struct rlimit limited = saved;
  limited.rlim_cur = 4096;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
  const bool inserted = insert(*source, 10000);
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, handler);
  EXPECT_FALSE(inserted);
  EXPECT_TRUE(source->GetSpace().IsOutOfDiskSpace());
  EXPECT_FALSE(Location(*source, 1, 1).IsStored());
}

// ---- Insertion outside the source lock ----

constexpr std::chrono::milliseconds k_WriteWait{30000};

// Holds the first insertion that reaches its write until released.
struct WriteGate_s {
  std::atomic<bool> armed{true};
  std::atomic<bool> entered{false};
  std::atomic<bool> open{false};
  std::atomic<uint32_t> file{0};
  std::atomic<uint32_t> offset{0};
};
WriteGate_s* s_pWriteGate = nullptr;
void HoldWrite(uint32_t file, uint32_t offset) {
  WriteGate_s& g = *s_pWriteGate;
  if (!g.armed.exchange(false)) return;
  g.file = file;
  g.offset = offset;
  g.entered = true;
  testsupport::WaitFor([&g] { return g.open.load(); }, k_WriteWait);
}

class InsertWriteTest : public DataFilesTest {
 protected:
  void SetUp() override {
    DataFilesTest::SetUp();
    s_pWriteGate = &m_Gate;
    RDBDataFileSet_c::SetInsertWriteHookForTests(&HoldWrite);
    m_Large = SeededBytes(1 << 20, 5);
    m_Small = SeededBytes(3000, 6);
    LeIdxEntry_s large = Entry(1, 1, 255, 0, 0, 0x88);
    large.m_Hash = ToArray(Md5(m_Large));
    LeIdxEntry_s small = Entry(1, 3, 255, 0, 0, 0x88);
    small.m_Hash = ToArray(Md5(m_Small));
    ASSERT_TRUE(WriteFile(DataFile(0), RDBDataFileBytes({Slot(4, 1, 2, 100)})));
    WriteIndex({large, Entry(1, 2, 0, 20, 100), small});
  }
  void TearDown() override {
    m_Gate.open = true;
    if (m_Writer.joinable()) m_Writer.join();
    RDBDataFileSet_c::SetInsertWriteHookForTests(nullptr);
    s_pWriteGate = nullptr;
    DataFilesTest::TearDown();
  }
  // Inserts the large resource on a thread of its own, held at its write.
  void StartLargeInsert(LocalRDBSource_c& source) {
    m_Writer = std::thread([this, &source] {
      IOBuffer bytes;
      bytes.Write(m_Large.data(), uint32_t(m_Large.size()));
      m_bInserted = source.InsertIntoRDB(bytes, ResourceID_t(1, 1), Md5(m_Large));
    });
    ASSERT_TRUE(testsupport::WaitFor([this] { return m_Gate.entered.load(); }, k_WriteWait));
  }
  bool FinishLargeInsert() {
    m_Gate.open = true;
    m_Writer.join();
    return m_bInserted.load();
  }

  WriteGate_s m_Gate;
  std::string m_Large, m_Small;
  std::thread m_Writer;
  std::atomic<bool> m_bInserted{false};
};

// While the bytes are written the source lock is free: look-ups, another
// insertion, a scan of the free space and a save go on. The slot stays
// reserved meanwhile, and no save names it before its bytes are in.
TEST_F(InsertWriteTest, BytesAreWrittenWithoutTheSourceLock) {
  auto source = Open(LOCALRDBFLAG_IndexPermitResizing);
  RDBDataFileSet_c::SetDataFileSyncHook(&RecordSync);
  s_sIndexPath = Folder() + "le.idx";
  s_cSynced.clear();
  StartLargeInsert(*source);
  const uint32_t slot = m_Gate.offset.load();

  ASSERT_TRUE(source->TryLock());  // nobody holds it
  EXPECT_EQ(Location(*source, 1, 2).m_nOffset, 20u);
  source->UpdateUnusedSpace(false);
  for (const RDBFreeSpace& r : source->GetSpace().GetFreeSpaceRegions())
    if (r.m_nRDBFile == m_Gate.file.load()) {
      EXPECT_TRUE(r.m_nOffset + r.m_nSize <= slot - 16 || r.m_nOffset >= slot + m_Large.size())
          << "free space over the reserved slot: " << Describe(source->GetSpace().GetFreeSpaceRegions());
    }
  IOBuffer small;
  small.Write(m_Small.data(), uint32_t(m_Small.size()));
  EXPECT_TRUE(source->InsertIntoRDB(small, ResourceID_t(1, 3), Md5(m_Small)));
  EXPECT_TRUE(source->SaveIndices(true));
  EXPECT_FALSE(Location(*source, 1, 1).IsStored());
  source->Unlock();

  s_cSynced.clear();
  ASSERT_TRUE(FinishLargeInsert());
  const RDBLocation large = Location(*source, 1, 1);
  EXPECT_EQ(large.m_nRDBFile, m_Gate.file.load());
  EXPECT_EQ(large.m_nOffset, slot);
  EXPECT_TRUE(source->CheckLocations());
  // The file written meanwhile is synced again before the index names the slot.
  EXPECT_TRUE(source->SaveIndices(true));
  EXPECT_EQ(s_cSynced, std::vector<uint32_t>{m_Gate.file.load()});
  source.reset();

  auto reopened = Open(LOCALRDBFLAG_IndexPermitResizing);
  const std::string data = ReadFile(DataFile(m_Gate.file.load()));
  for (const auto& [instance, content] : {std::pair{1u, &m_Large}, std::pair{3u, &m_Small}}) {
    const RDBLocation l = Location(*reopened, 1, instance);
    ASSERT_TRUE(l.IsStored()) << instance;
    const std::string stored = ReadFile(DataFile(l.m_nRDBFile)).substr(l.m_nOffset, l.m_nSize);
    EXPECT_TRUE(stored == *content) << instance;
  }
  EXPECT_TRUE(reopened->CheckLocations());
}

// A slot's header comes with its bytes, so a slot still being written may have none
// yet. A save (which names slots behind it) and a scan of the slots (whose gaps cut
// the slot before back through its header) first write it: the chain then reaches
// the slots behind, and the writer leaves the header as it is.
TEST_F(InsertWriteTest, SavesAndScansWriteTheHeaderOfASlotStillBeingWritten) {
  for (const bool save : {true, false}) {
    SCOPED_TRACE(save ? "save" : "scan");
    fs::remove_all(Folder());
    fs::create_directories(Folder());
    ASSERT_TRUE(WriteFile(DataFile(0), RDBDataFileBytes({Slot(4, 1, 2, 100)})));
    LeIdxEntry_s large = Entry(1, 1, 255, 0, 0, 0x88), small = Entry(1, 3, 255, 0, 0, 0x88);
    large.m_Hash = ToArray(Md5(m_Large));
    small.m_Hash = ToArray(Md5(m_Small));
    WriteIndex({large, Entry(1, 2, 0, 20, 100), small});
    m_Gate.armed = true;
    m_Gate.entered = false;
    m_Gate.open = false;
    // Without resizing an insert makes no save of its own.
    auto source = Open(save ? uint32_t(LOCALRDBFLAG_IndexPermitResizing) : 0u);
    StartLargeInsert(*source);
    const uint32_t slot = m_Gate.offset.load();
    const uint32_t file = m_Gate.file.load();
    IOBuffer bytes;
    bytes.Write(m_Small.data(), uint32_t(m_Small.size()));
    ASSERT_TRUE(source->InsertIntoRDB(bytes, ResourceID_t(1, 3), Md5(m_Small)));
    const RDBLocation behind = Location(*source, 1, 3);
    ASSERT_EQ(behind.m_nRDBFile, file);
    ASSERT_GT(behind.m_nOffset, slot);
    if (save)
      ASSERT_TRUE(source->SaveIndices(true));
    else
      source->UpdateUnusedSpace(false);
    const auto expectHeader = [&] {
      const DiskHeader_s header = Header(file, slot - 16);
      EXPECT_EQ(header.m_nType, 1u);
      EXPECT_EQ(header.m_nInstance, 1u);
      EXPECT_EQ(header.m_nSize, m_Large.size());
      EXPECT_EQ(slot + header.m_nSpace + 16, behind.m_nOffset);
    };
    expectHeader();
    ASSERT_TRUE(FinishLargeInsert());
    expectHeader();
    source.reset();
    auto rebuilt = RebuildFromDataFiles();
    EXPECT_TRUE(Location(*rebuilt, 1, 1).IsStored());
    EXPECT_EQ(Location(*rebuilt, 1, 3).m_nOffset, behind.m_nOffset);
  }
}

// The data files read afresh while the bytes are written: the reload waits for
// the write, the insertion fails, and the reload finds the whole copy behind the
// indexed slots as it finds any slot stored since the last save.
TEST_F(InsertWriteTest, ReloadDuringTheWriteFailsTheInsertion) {
  auto source = Open(LOCALRDBFLAG_IndexPermitResizing);
  StartLargeInsert(*source);
  std::thread reload([&source] { EXPECT_TRUE(source->Initialise(false)); });
  // The reload holds the lock, waiting for the write.
  ASSERT_TRUE(testsupport::WaitFor([&source] { return source->IsLocked(); }, k_WriteWait));
  EXPECT_FALSE(FinishLargeInsert());
  reload.join();
  EXPECT_TRUE(m_Log.Contains("InsertIntoRDB: The data files changed while resource data was written"));
  const RDBLocation l = Location(*source, 1, 1);
  ASSERT_TRUE(l.IsStored());
  EXPECT_TRUE(ReadFile(DataFile(l.m_nRDBFile)).substr(l.m_nOffset, l.m_nSize) == m_Large);
  EXPECT_EQ(Location(*source, 1, 2).m_nOffset, 20u);
  EXPECT_TRUE(source->CheckLocations());
}

// ---- The slot chain after a kill ----

// The slots of a data file as the chain of headers gives them from offset 4: the
// data offset of each filled slot; false (with the offset) at a header that is no slot.
bool WalkChain(const std::string& file, uint64_t logicalSize, std::vector<uint32_t>& dataOffsets, uint64_t& brokenAt) {
  for (uint64_t h = 4; h + 16 <= file.size();) {
    DiskHeader_s header;
    memcpy(&header, file.data() + h, 16);
    if (header.m_nSpace == 0 || header.m_nSize > header.m_nSpace || h + 16 + header.m_nSpace > logicalSize) {
      brokenAt = h;
      return false;
    }
    if (header.m_nType != 0 || header.m_nInstance != 0) dataOffsets.push_back(uint32_t(h + 16));
    h += 16 + header.m_nSpace;
  }
  return true;
}

// Writers in each data file's write turn at once, and the most seen.
std::atomic<int> s_aInTurn[2];
std::atomic<int> s_nMostInTurn{0};
void CountTurn(uint32_t file, uint32_t) {
  const int now = ++s_aInTurn[file % 2];
  for (int most = s_nMostInTurn.load(); now > most && !s_nMostInTurn.compare_exchange_weak(most, now);) {
  }
  std::this_thread::yield();  // a second writer, if it could come in, comes now
  --s_aInTurn[file % 2];
}

// Inserts from many threads at once write into one data file one at a time, each
// into its own slot: every copy reads back whole from the slot its entry names,
// and the chain of headers walks every slot in the order they were reserved.
TEST_F(DataFilesTest, ManyThreadsInsertingWriteOneDataFileOneAtATime) {
  constexpr uint32_t k_nThreads = 8, k_nEach = 40;
  std::vector<LeIdxEntry_s> entries;
  std::vector<std::string> contents;
  for (uint32_t i = 1; i <= k_nThreads * k_nEach; ++i) {
    contents.push_back(SeededBytes(1000 + (i * 7919) % 20000, i));
    LeIdxEntry_s e = Entry(1, i, 255, 0, 0);
    e.m_Hash = ToArray(Md5(contents.back()));
    entries.push_back(e);
  }
  WriteIndex(entries);
  auto source = Open(LOCALRDBFLAG_IndexPermitResizing);
  s_nMostInTurn = 0;
  RDBDataFileSet_c::SetInsertWriteTurnHookForTests(&CountTurn);
  std::atomic<uint32_t> failed{0};
  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < k_nThreads; ++t)
    threads.emplace_back([&, t] {
      for (uint32_t k = 0; k < k_nEach; ++k) {
        const uint32_t i = 1 + t + k * k_nThreads;
        IOBuffer bytes;
        bytes.Write(contents[i - 1].data(), uint32_t(contents[i - 1].size()));
        if (!source->InsertIntoRDB(bytes, ResourceID_t(1, i), Md5(contents[i - 1]))) ++failed;
      }
    });
  for (std::thread& thread : threads) thread.join();
  RDBDataFileSet_c::SetInsertWriteTurnHookForTests(nullptr);
  EXPECT_EQ(failed.load(), 0u);
  EXPECT_EQ(s_nMostInTurn.load(), 1);
  ASSERT_TRUE(source->SaveIndices(true));
  source.reset();

  auto reopened = Open(LOCALRDBFLAG_IndexPermitResizing);
  const std::string data = ReadFile(DataFile(0));
  std::vector<uint32_t> named;
  for (uint32_t i = 1; i <= k_nThreads * k_nEach; ++i) {
    const RDBLocation l = Location(*reopened, 1, i);
    ASSERT_EQ(l.m_nRDBFile, 0) << i;
    EXPECT_TRUE(data.substr(l.m_nOffset, l.m_nSize) == contents[i - 1]) << i;
    named.push_back(l.m_nOffset);
  }
  std::sort(named.begin(), named.end());
  std::vector<uint32_t> chain;
  uint64_t brokenAt = 0;
  EXPECT_TRUE(WalkChain(data, k_nGiB, chain, brokenAt)) << brokenAt;
  EXPECT_EQ(chain, named);
  EXPECT_TRUE(reopened->CheckLocations());
}

// An upgrade's copies go into space freed by old ones: the next start finds them
// there (not only behind the last indexed slot), and the data file is synced
// before an index names them.
TEST_F(DataFilesTest, SlotsInFreedSpaceAreRecoveredAndSyncedBeforeTheIndexNamesThem) {
  const std::string a = SeededBytes(300, 1), b = SeededBytes(200, 2), c = SeededBytes(100, 3), old = SeededBytes(60, 4);
  RDBDataSlot_s inFreedSpace = Slot(320, 4, 2, b);
  inFreedSpace.m_nSpace = 1000 - 336;  // up to the indexed slot behind it
  ASSERT_TRUE(WriteFile(
      DataFile(0), RDBDataFileBytes({Slot(4, 4, 1, a), inFreedSpace, Slot(1000, 4, 3, c), Slot(1116, 4, 2, old)})));
  // 4:2 is out of date: the index still names its old copy, the last slot of the file.
  std::vector<LeIdxEntry_s> entries = {Entry(4, 1, 0, 20, 300), Entry(4, 2, 0, 1132, 60, RDBLOCATIONFLAG_OutOfDate),
                                       Entry(4, 3, 0, 1016, 100)};
  entries[0].m_Hash = entries[0].m_StoredHash = ToArray(Md5(a));
  entries[1].m_Hash = ToArray(Md5(b));
  entries[1].m_StoredHash = ToArray(Md5(old));
  entries[2].m_Hash = entries[2].m_StoredHash = ToArray(Md5(c));
  WriteIndex(entries);
  const std::string saved = ReadFile(Folder() + "le.idx");
  RDBDataFileSet_c::SetDataFileSyncHook(&RecordSync);
  s_sIndexPath = Folder() + "le.idx";
  s_cSynced.clear();
  {
    auto source = Open(LOCALRDBFLAG_IndexPermitResizing, k_nSmallFile);
    EXPECT_TRUE(m_Log.Contains("Recovered 1 resources"));
    const RDBLocation l = Location(*source, 4, 2);
    EXPECT_EQ(l.m_nRDBFile, 0);
    EXPECT_EQ(l.m_nOffset, 336u);
    EXPECT_EQ(l.m_nFlags & RDBLOCATIONFLAG_OutOfDate, 0);
    ASSERT_TRUE(source->SaveIndices(true));
    EXPECT_EQ(s_cSynced, std::vector<uint32_t>{0});
    EXPECT_EQ(s_sIndexAtSync, saved);
  }
  RDBDataFileSet_c::SetDataFileSyncHook(nullptr);
  auto reopened = Open(LOCALRDBFLAG_IndexPermitResizing, k_nSmallFile);
  EXPECT_EQ(Location(*reopened, 4, 2).m_nOffset, 336u);
  EXPECT_TRUE(reopened->CheckLocations());
}

// A recovery that moves an entry frees its old slot: le.idx names the recovered
// place before an insert may take that slot, so a stop before the insert's save
// (played by putting back le.idx as it was before the insert, under the data
// file the insert wrote) leaves no entry naming a slot that now holds another
// resource.
TEST_F(DataFilesTest, RecoveredPlaceIsSavedBeforeItsOldSlotIsReused) {
  const std::string a = SeededBytes(300, 1), old = SeededBytes(200, 2), b = SeededBytes(150, 3),
                    r = SeededBytes(180, 4);
  ASSERT_TRUE(WriteFile(DataFile(0), RDBDataFileBytes({Slot(4, 6, 1, a), Slot(320, 6, 2, old), Slot(536, 6, 2, b)})));
  // 6:2's new copy was delivered behind its old one, which le.idx still names.
  std::vector<LeIdxEntry_s> entries = {Entry(6, 1, 0, 20, 300), Entry(6, 2, 0, 336, 200, RDBLOCATIONFLAG_OutOfDate),
                                       Entry(6, 3, 255, 0, 0)};
  entries[0].m_Hash = entries[0].m_StoredHash = ToArray(Md5(a));
  entries[1].m_Hash = ToArray(Md5(b));
  entries[1].m_StoredHash = ToArray(Md5(old));
  entries[2].m_Hash = ToArray(Md5(r));
  WriteIndex(entries);
  const std::map<uint32_t, const std::string*> contents = {{1, &a}, {2, &b}, {3, &r}};
  const auto expectNamedSlotsMatch = [&](LocalRDBSource_c& source) {
    const std::string data = ReadFile(DataFile(0));
    for (const auto& [instance, bytes] : contents) {
      const RDBLocation l = Location(source, 6, instance);
      if (!l.IsStored()) continue;
      const DiskHeader_s h = Header(0, l.m_nOffset - 16);
      EXPECT_EQ(h.m_nType, 6u) << instance;
      EXPECT_EQ(h.m_nInstance, instance) << instance;
      EXPECT_EQ(h.m_nSize, l.m_nSize) << instance;
      EXPECT_TRUE(data.substr(l.m_nOffset, l.m_nSize) == *bytes) << instance;
    }
  };
  std::string dataAtStop, indexAtStop;
  {
    auto source = Open(LOCALRDBFLAG_IndexPermitResizing, k_nSmallFile);
    EXPECT_TRUE(m_Log.Contains("Recovered 1 resources"));
    EXPECT_EQ(Location(*source, 6, 2).m_nOffset, 552u);
    // Stopped after the insert's write, before its save.
    indexAtStop = ReadFile(Folder() + "le.idx");
    IOBuffer bytes;
    bytes.Write(r.data(), uint32_t(r.size()));
    ASSERT_TRUE(source->InsertIntoRDB(bytes, source->FindLocation(ResourceID_t(6, 3), nullptr, false)));
    ASSERT_EQ(Location(*source, 6, 3).m_nOffset, 336u);  // the slot the recovery freed
    dataAtStop = ReadFile(DataFile(0));
  }
  ASSERT_TRUE(WriteFile(DataFile(0), dataAtStop));
  ASSERT_TRUE(WriteFile(Folder() + "le.idx", indexAtStop));
  {
    auto saved = OpenSavedIndex();
    EXPECT_EQ(Location(*saved, 6, 2).m_nOffset, 552u);
    expectNamedSlotsMatch(*saved);
  }
  // The next start finds the insert's copy in turn; a save and a reopen name all three.
  m_Log.Clear();
  {
    auto source = Open(LOCALRDBFLAG_IndexPermitResizing, k_nSmallFile);
    EXPECT_TRUE(m_Log.Contains("Recovered 1 resources"));
    ASSERT_TRUE(source->SaveIndices(true));
  }
  auto reopened = OpenSavedIndex();
  for (const auto& [instance, bytes] : contents) EXPECT_TRUE(Location(*reopened, 6, instance).IsStored()) << instance;
  expectNamedSlotsMatch(*reopened);
  EXPECT_TRUE(reopened->CheckLocations());
}

// Slots reserved in freed space keep the header chain whole: each split-off
// remainder gets a free header, so the stale bytes of the copy that was there
// are never read as headers, and a rebuild from the data files alone finds
// every resource the index named.
TEST_F(DataFilesTest, SlotsInFreedSpaceKeepTheHeaderChainWhole) {
  const std::string a = SeededBytes(300, 1), c = SeededBytes(100, 3);
  // A dropped resource's slot, its bytes all 0xFF: read as a header they are no slot.
  const RDBDataSlot_s dropped = Slot(320, 5, 9, std::string(1984, '\xFF'));
  ASSERT_TRUE(WriteFile(DataFile(0), RDBDataFileBytes({Slot(4, 5, 1, a), dropped, Slot(2320, 5, 3, c)})));
  std::vector<LeIdxEntry_s> entries = {Entry(5, 1, 0, 20, 300), Entry(5, 2, 255, 0, 0), Entry(5, 3, 0, 2336, 100),
                                       Entry(5, 4, 255, 0, 0)};
  WriteIndex(entries);
  const std::string b = SeededBytes(100, 2), d = SeededBytes(200, 4);
  {
    auto source = Open(LOCALRDBFLAG_IndexPermitResizing, k_nSmallFile);
    for (const auto& [instance, bytes] : {std::pair{2u, &b}, std::pair{4u, &d}}) {
      IOBuffer buffer;
      buffer.Write(bytes->data(), uint32_t(bytes->size()));
      ASSERT_TRUE(source->InsertIntoRDB(buffer, source->FindLocation(ResourceID_t(5, instance), nullptr, false)));
    }
    EXPECT_EQ(Location(*source, 5, 2).m_nOffset, 336u);  // best fit: the freed slot
    EXPECT_EQ(Location(*source, 5, 4).m_nOffset, 452u);  // behind it in the remainder
  }
  std::vector<uint32_t> found;
  uint64_t brokenAt = 0;
  EXPECT_TRUE(WalkChain(ReadFile(DataFile(0)), k_nSmallFile, found, brokenAt)) << "at " << brokenAt;
  EXPECT_EQ(found, (std::vector<uint32_t>{20, 336, 452, 2336}));

  auto rebuilt = RebuildFromDataFiles();
  const std::string data = ReadFile(DataFile(0));
  for (const auto& [instance, bytes] : {std::pair{1u, &a}, std::pair{2u, &b}, std::pair{3u, &c}, std::pair{4u, &d}}) {
    const RDBLocation l = Location(*rebuilt, 5, instance);
    ASSERT_TRUE(l.IsStored()) << instance;
    EXPECT_TRUE(data.substr(l.m_nOffset, l.m_nSize) == *bytes) << instance;
  }
}

// Slots stored in a new file, made at its full size or growing as written, then in
// the same file after a restart: every header the allocations wrote (as few as the
// chain allows) chains the slots without a hole up to the untouched zeros of the tail,
// and a rebuild from the data file finds every resource.
TEST_F(DataFilesTest, InsertsIntoANewFileKeepTheChainWholeUpToItsUntouchedTail) {
  for (const uint8_t preallocate : {uint8_t(1), uint8_t(0)}) {
    SCOPED_TRACE(preallocate ? "pre-allocated" : "growing");
    fs::remove_all(Folder());
    fs::create_directories(Folder());
    std::vector<LeIdxEntry_s> entries;
    std::vector<std::string> contents;
    for (uint32_t i = 1; i <= 12; ++i) {
      entries.push_back(Entry(8, i, 255, 0, 0));
      contents.push_back(SeededBytes(97 * i + (i % 3), i));
      entries.back().m_Hash = ToArray(Md5(contents.back()));
    }
    WriteIndex(entries);
    const auto insert = [&](LocalRDBSource_c& source, uint32_t from, uint32_t to) {
      for (uint32_t i = from; i <= to; ++i) {
        IOBuffer buffer;
        buffer.Write(contents[i - 1].data(), uint32_t(contents[i - 1].size()));
        ASSERT_TRUE(source.InsertIntoRDB(buffer, source.FindLocation(ResourceID_t(8, i), nullptr, false))) << i;
      }
      ASSERT_TRUE(source.SaveIndices(true));
    };
    const auto open = [&] {
      auto source = std::make_unique<LocalRDBSource_c>(LOCALRDBFLAG_IndexPermitResizing, String(Folder().c_str()),
                                                       preallocate, nullptr);
      source->GetSpace().SetDataFileLimits(k_nSmallFile, k_nSmallFile / 4);
      source->GetSpace().SetFreeDiskSpaceQuery([](const char*) { return uint64_t(1) << 40; });
      EXPECT_TRUE(source->Initialise(false));
      return source;
    };
    insert(*open(), 1, 8);
    auto source = open();
    insert(*source, 9, 12);

    const std::string data = ReadFile(DataFile(0));
    if (preallocate) {
      EXPECT_EQ(data.size(), k_nSmallFile);
    }
    std::vector<uint32_t> found;
    uint64_t h = 4;
    for (; h + 16 <= data.size(); h += 16 + Header(0, uint32_t(h)).m_nSpace) {
      const DiskHeader_s header = Header(0, uint32_t(h));
      if (header.m_nType == 0 && header.m_nInstance == 0 && header.m_nSize == 0 && header.m_nSpace == 0) break;
      ASSERT_NE(header.m_nSpace, 0u) << "at " << h;
      if (header.m_nType != 0) {
        found.push_back(uint32_t(h + 16));
        const RDBLocation l = Location(*source, header.m_nType, header.m_nInstance);
        EXPECT_EQ(l.m_nOffset, h + 16);
        EXPECT_EQ(header.m_nSize, l.m_nSize);
      }
    }
    // The untouched tail: zeros up to the end.
    EXPECT_EQ(data.find_first_not_of('\0', std::min<uint64_t>(h, data.size())), std::string::npos) << "at " << h;
    EXPECT_EQ(found.size(), 12u);
    source.reset();

    auto rebuilt = RebuildFromDataFiles();
    for (uint32_t i = 1; i <= 12; ++i) {
      const RDBLocation l = Location(*rebuilt, 8, i);
      ASSERT_TRUE(l.IsStored()) << i;
      EXPECT_TRUE(data.substr(l.m_nOffset, l.m_nSize) == contents[i - 1]) << i;
    }
  }
}

// ---- A failed sync ----

// Inserts `bytes` as resource 6:`instance`, holding the source lock throughout.
bool InsertAs6(LocalRDBSource_c& source, uint32_t instance, const std::string& bytes) {
  IOBuffer buffer;
  buffer.Write(bytes.data(), uint32_t(bytes.size()));
  ThreadMutexLock_c lock(source);
  return source.InsertIntoRDB(buffer, source.FindLocation(ResourceID_t(6, instance), nullptr, false));
}

int s_nSyncError = 0;
int FailSync(uint32_t) { return s_nSyncError; }

// Resources 6:1 (stored, 64000 bytes: a few hundred more make no save due) and
// 6:2-6:4 (absent) over data file 0; the bytes of 6:2-6:4.
std::vector<std::string> WriteSixes(const std::string& folder, const std::string& dataFile) {
  std::vector<std::string> bytes = {SeededBytes(64000, 1), SeededBytes(200, 2), SeededBytes(100, 3),
                                    SeededBytes(300, 4)};
  EXPECT_TRUE(WriteFile(dataFile, RDBDataFileBytes({Slot(4, 6, 1, bytes[0])})));
  std::vector<LeIdxEntry_s> entries = {Entry(6, 1, 0, 20, 64000)};
  for (uint32_t i = 2; i <= 4; ++i) {
    entries.push_back(Entry(6, i, 255, 0, 0));
    entries.back().m_Hash = ToArray(Md5(bytes[i - 1]));
  }
  LeIdxFixture_s f;
  f.m_Entries = entries;
  EXPECT_TRUE(WriteFile(folder + "le.idx", f.Bytes()));
  return bytes;
}

// A write-back error is reported once: after a failed sync the slots written since
// the last good one are no longer named, so they are fetched again, even once a
// later sync succeeds; no room for the sync makes the source out of disk space.
TEST_F(DataFilesTest, SlotsWrittenBeforeAFailedSyncAreNotNamed) {
  const struct {
    const char* m_pName;
    int m_nError;
    bool m_bOutOfSpace;
  } cases[] = {{"write error", EIO, false}, {"no room", ENOSPC, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.m_pName);
    fs::remove_all(Folder());
    fs::create_directories(Folder());
    RDBIndexFile_c::ResetSaveThrottle();
    // 6:1 is large enough that 6:3 alone does not make a save due.
    const std::string a = SeededBytes(64000, 1), b = SeededBytes(200, 2), d = SeededBytes(100, 3);
    ASSERT_TRUE(WriteFile(DataFile(0), RDBDataFileBytes({Slot(4, 6, 1, a)})));
    std::vector<LeIdxEntry_s> entries = {Entry(6, 1, 0, 20, 64000), Entry(6, 2, 255, 0, 0), Entry(6, 3, 255, 0, 0)};
    entries[1].m_Hash = ToArray(Md5(b));
    entries[2].m_Hash = ToArray(Md5(d));
    WriteIndex(entries);
    {
      auto source = Open(LOCALRDBFLAG_IndexPermitResizing, k_nSmallFile);
      const auto insert = [&](uint32_t instance, const std::string& bytes) {
        return InsertAs6(*source, instance, bytes);
      };
      ASSERT_TRUE(insert(2, b));
      ASSERT_TRUE(source->SaveIndices(true));  // synced: 6:2 is named
      ASSERT_TRUE(insert(3, d));
      s_nSyncError = c.m_nError;
      RDBDataFileSet_c::SetDataFileSyncFaultForTests(&FailSync);
      EXPECT_TRUE(source->SaveIndices(true));
      RDBDataFileSet_c::SetDataFileSyncFaultForTests(nullptr);
      EXPECT_TRUE(Location(*source, 6, 2).IsStored());
      EXPECT_FALSE(Location(*source, 6, 3).IsStored());
      EXPECT_EQ(source->GetSpace().IsOutOfDiskSpace(), c.m_bOutOfSpace);
      EXPECT_TRUE(m_Log.Contains("Failed to sync data file 0"));
      EXPECT_TRUE(source->SaveIndices(true));  // a later good sync names nothing more
      EXPECT_FALSE(Location(*source, 6, 3).IsStored());
    }
    auto saved = OpenSavedIndex();
    EXPECT_TRUE(Location(*saved, 6, 2).IsStored());
    EXPECT_FALSE(Location(*saved, 6, 3).IsStored());
  }
}

// A sync of a data file that fails a second time for another reason than a want of
// room is a failing disk: nothing more is inserted, as what is stored next would
// be lost again. Once is a passing fault, and no room is out of disk space instead.
TEST_F(DataFilesTest, ASecondFailedSyncOfADataFileIsAFailingDisk) {
  for (const int error : {EIO, ENOSPC}) {
    SCOPED_TRACE(error);
    fs::remove_all(Folder());
    fs::create_directories(Folder());
    RDBIndexFile_c::ResetSaveThrottle();
    m_Log.Clear();
    const std::vector<std::string> bytes = WriteSixes(Folder(), DataFile(0));
    auto source = Open(LOCALRDBFLAG_IndexPermitResizing, k_nSmallFile);
    ASSERT_TRUE(source->SaveIndices(true));  // no save due for the next few hundred bytes
    s_nSyncError = error;
    RDBDataFileSet_c::SetDataFileSyncFaultForTests(&FailSync);
    ASSERT_TRUE(InsertAs6(*source, 2, bytes[1]));
    EXPECT_TRUE(source->SaveIndices(true));
    EXPECT_FALSE(source->GetDataFiles().IsDiskFailing());  // once: 6:2 is fetched again
    EXPECT_FALSE(Location(*source, 6, 2).IsStored());
    ASSERT_TRUE(InsertAs6(*source, 2, bytes[1]));
    EXPECT_TRUE(source->SaveIndices(true));
    RDBDataFileSet_c::SetDataFileSyncFaultForTests(nullptr);
    EXPECT_EQ(source->GetDataFiles().IsDiskFailing(), error == EIO);
    EXPECT_EQ(source->GetSpace().IsOutOfDiskSpace(), error == ENOSPC);
    EXPECT_EQ(InsertAs6(*source, 3, bytes[2]), error != EIO);
    EXPECT_EQ(m_Log.Contains("its disk is failing"), error == EIO);
  }
}

std::atomic<int> s_nSyncsSeen{0};
std::atomic<int> s_nSyncErrorAhead{0};
int CountSync(uint32_t) {
  ++s_nSyncsSeen;
  return s_nSyncErrorAhead;
}

// The flusher's syncs wait at their turn until the test lets that many go.
std::atomic<int> s_nFlusherTurns{0}, s_nFlusherGo{0};
std::atomic<bool> s_bSaveAtTurn{false};
void HoldFlusherTurn(uint32_t, RDBDataFileSet_c::DataFileSyncer_e by) {
  if (by == RDBDataFileSet_c::e_SyncBySave) s_bSaveAtTurn = true;
  if (by != RDBDataFileSet_c::e_SyncByFlusher) return;
  const int turn = ++s_nFlusherTurns;
  testsupport::WaitFor([turn] { return s_nFlusherGo.load() >= turn; }, k_WriteWait);
}

// The file made ahead of need is written without the source lock: another thread
// takes it (and could insert) while the file's bytes are being reserved.
TEST_F(DataFilesTest, TheFileMadeAheadIsWrittenWithoutTheSourceLock) {
  constexpr uint32_t MiB = 1 << 20, k_nSize = 100000, k_nCount = 12;
  std::vector<LeIdxEntry_s> entries;
  for (uint32_t i = 1; i <= k_nCount; ++i) entries.push_back(Entry(1, i, 255, 0, k_nSize));
  WriteIndex(entries);
  auto source =
      std::make_unique<LocalRDBSource_c>(LOCALRDBFLAG_IndexPermitResizing, String(Folder().c_str()), 1, nullptr);
  source->GetSpace().SetDataFileLimits(MiB, MiB / 16);
  source->GetSpace().SetFreeDiskSpaceQuery([](const char*) { return uint64_t(1) << 40; });
  ASSERT_TRUE(source->Initialise(false));
  for (uint32_t i = 1; i <= k_nCount; ++i)
    source->FindLocation(ResourceID_t(1, i), nullptr, false)->m_nFlags |= RDBLOCATIONFLAG_DownloadRequested;
  static LocalRDBSource_c* s_pSource = nullptr;
  static std::atomic<int> s_nTaken{0}, s_nMade{0};
  s_pSource = source.get();
  s_nTaken = 0;
  s_nMade = 0;
  RDBDataFileSet_c::SetDataFileMakeHookForTests([](uint32_t file) {
    ++s_nMade;
    std::thread other([file] {
      if (!s_pSource->TryLock()) return;
      // The space still counts the file as unmade, and no insert makes its number.
      if (s_pSource->GetDataFiles().GetDataFileSize(uint8_t(file)) == 0) ++s_nTaken;
      s_pSource->Unlock();
    });
    other.join();
  });
  for (uint32_t i = 1; i <= 10; ++i) {
    IOBuffer bytes;
    const std::string data = SeededBytes(k_nSize, i);
    bytes.Write(data.data(), k_nSize);
    ASSERT_TRUE(source->InsertIntoRDB(bytes, source->FindLocation(ResourceID_t(1, i), nullptr, false)));
  }
  RDBDataFileSet_c::SetDataFileMakeHookForTests(nullptr);
  s_pSource = nullptr;
  EXPECT_EQ(s_nMade.load(), 1);
  EXPECT_EQ(s_nTaken.load(), 1);
  EXPECT_EQ(fs::file_size(DataFile(1)), MiB);
  EXPECT_EQ(ReadFile(DataFile(1)).substr(0, 4), "RDB0");
  EXPECT_GT(source->GetDataFiles().GetDataFileSize(1), 0u);
}

// Between saves, every step of stored bytes the data file is synced, on a thread of
// its own; a sync that fails there loses the slots noted before it ended and after
// the last good one began, as a save's would, before the next save names them.
TEST_F(DataFilesTest, InsertsSyncTheirFileAheadOfTheSaveEveryStep) {
  RDBIndexFile_c::ResetSaveThrottle();
  const std::vector<std::string> bytes = WriteSixes(Folder(), DataFile(0));
  auto source = Open(LOCALRDBFLAG_IndexPermitResizing, k_nSmallFile);
  const auto insert = [&](uint32_t instance) { return InsertAs6(*source, instance, bytes[instance - 1]); };
  ASSERT_TRUE(source->SaveIndices(true));  // no save is due for the next few hundred bytes
  RDBDataFileSet_c::SetSyncAheadStepForTests(250);
  s_nSyncsSeen = 0;
  s_nSyncErrorAhead = 0;
  s_nFlusherTurns = 0;
  s_nFlusherGo = 0;
  RDBDataFileSet_c::SetDataFileSyncFaultForTests(&CountSync);
  RDBDataFileSet_c::SetDataFileSyncTurnHookForTests(&HoldFlusherTurn);
  EXPECT_TRUE(insert(2));
  EXPECT_TRUE(insert(3));  // 300 bytes since the last step: both noted before the sync begins
  ASSERT_TRUE(testsupport::WaitFor([] { return s_nFlusherTurns.load() == 1; }, k_WriteWait));
  s_nFlusherGo = 1;
  ASSERT_TRUE(testsupport::WaitFor([] { return s_nSyncsSeen.load() == 1; }, k_WriteWait));
  s_nSyncErrorAhead = EIO;
  EXPECT_TRUE(insert(4));  // named before its file's sync fails
  ASSERT_TRUE(testsupport::WaitFor([] { return s_nFlusherTurns.load() == 2; }, k_WriteWait));
  s_nFlusherGo = 2;
  ASSERT_TRUE(testsupport::WaitFor([] { return s_nSyncsSeen.load() == 2; }, k_WriteWait));
  RDBDataFileSet_c::SetDataFileSyncFaultForTests(nullptr);
  RDBDataFileSet_c::SetSyncAheadStepForTests(0);
  EXPECT_EQ(s_nSyncsSeen, 2);  // one sync per step, none more
  // The save waits for the flusher's sync and applies it first: 6:4 is fetched again.
  ASSERT_TRUE(source->SaveIndices(true));
  RDBDataFileSet_c::SetDataFileSyncTurnHookForTests(nullptr);
  EXPECT_TRUE(m_Log.Contains("Failed to sync data file 0 (error 5): 1 resources"));
  EXPECT_FALSE(Location(*source, 6, 4).IsStored());
  EXPECT_TRUE(Location(*source, 6, 3).IsStored());  // covered by the good sync
  EXPECT_TRUE(Location(*source, 6, 1).IsStored());
  EXPECT_TRUE(insert(4));  // written after the failure: stored
  EXPECT_TRUE(Location(*source, 6, 4).IsStored());
}

// A write-back error is reported to one sync of a data file only, the first to
// check. The first sync to come takes the error and stays in the kernel until the
// test lets it go; later ones find none.
std::atomic<int> s_nPendingError{0};
std::atomic<bool> s_bErrorTaken{false}, s_bErrorReturn{false};
int TakePendingError(uint32_t) {
  const int error = s_nPendingError.exchange(0);
  if (error != 0) {
    s_bErrorTaken = true;
    testsupport::WaitFor([] { return s_bErrorReturn.load(); }, k_WriteWait);
  }
  return error;
}

// Whichever of two overlapping syncs gets the error, the index saved next names
// none of the slots it may have lost: the flusher's sync ahead against a save in
// both orders, and an insert's sync before a save beside another save.
TEST_F(DataFilesTest, AWriteBackErrorReportedToOneOfTwoOverlappingSyncsIsNeverLost) {
  enum Order_e { e_FlusherFirst, e_SaveFirst, e_PresyncFirst };
  for (const Order_e order : {e_FlusherFirst, e_SaveFirst, e_PresyncFirst}) {
    SCOPED_TRACE(int(order));
    fs::remove_all(Folder());
    fs::create_directories(Folder());
    RDBIndexFile_c::ResetSaveThrottle();
    m_Log.Clear();
    s_nSaveMs = 5000;
    vkKernel_n::SetMonotonicClockForTests(&SaveMs);
    const std::vector<std::string> bytes = WriteSixes(Folder(), DataFile(0));
    {
      auto source = Open(LOCALRDBFLAG_IndexPermitResizing, k_nSmallFile);
      ASSERT_TRUE(source->SaveIndices(true));  // no save due for the next few hundred bytes
      s_nFlusherTurns = 0;
      s_nFlusherGo = order == e_FlusherFirst ? 1 : 0;
      s_bSaveAtTurn = false;
      s_nPendingError = 0;
      s_bErrorTaken = false;
      s_bErrorReturn = false;
      RDBDataFileSet_c::SetDataFileSyncTurnHookForTests(&HoldFlusherTurn);
      RDBDataFileSet_c::SetDataFileSyncFaultForTests(&TakePendingError);
      if (order != e_PresyncFirst) RDBDataFileSet_c::SetSyncAheadStepForTests(250);
      ASSERT_TRUE(InsertAs6(*source, 2, bytes[1]));
      std::thread presync;
      bool presyncStored = true;
      s_nPendingError = EIO;  // the write-back of 6:2 (and 6:3) failed
      if (order == e_PresyncFirst) {
        s_nSaveMs += 61000;  // a save is due: 6:3's insert syncs its file first, without the lock
        presync = std::thread([&] {
          IOBuffer buffer;
          buffer.Write(bytes[2].data(), uint32_t(bytes[2].size()));
          presyncStored = source->InsertIntoRDB(buffer, ResourceID_t(6, 3), Md5(bytes[2]));
        });
      } else {
        ASSERT_TRUE(InsertAs6(*source, 3, bytes[2]));  // posts the flusher's sync
        ASSERT_TRUE(testsupport::WaitFor([] { return s_nFlusherTurns.load() == 1; }, k_WriteWait));
      }
      std::thread save;
      if (order == e_SaveFirst) {
        // The save's sync comes first and takes the error; the flusher's comes during it.
        save = std::thread([&] { source->SaveIndices(true); });
        ASSERT_TRUE(testsupport::WaitFor([] { return s_bErrorTaken.load(); }, k_WriteWait));
        s_nFlusherGo = 1;
      } else {
        // The flusher's (or the insert's) sync takes the error; a save comes during it.
        ASSERT_TRUE(testsupport::WaitFor([] { return s_bErrorTaken.load(); }, k_WriteWait));
        save = std::thread([&] { source->SaveIndices(true); });
        ASSERT_TRUE(testsupport::WaitFor([] { return s_bSaveAtTurn.load(); }, k_WriteWait));
      }
      s_bErrorReturn = true;
      save.join();
      if (presync.joinable()) presync.join();
      if (order == e_PresyncFirst) {
        EXPECT_FALSE(presyncStored);  // its bytes were written across the failed sync
      }
      ASSERT_TRUE(source->SaveIndices(true));  // every sync under way is applied by now
      RDBDataFileSet_c::SetDataFileSyncTurnHookForTests(nullptr);
      RDBDataFileSet_c::SetDataFileSyncFaultForTests(nullptr);
      RDBDataFileSet_c::SetSyncAheadStepForTests(0);
      // 6:3's insert under way across the failed sync is lost with 6:2 in every order.
      EXPECT_TRUE(m_Log.Contains("Failed to sync data file 0 (error 5): 2 resources"));
      EXPECT_FALSE(Location(*source, 6, 2).IsStored());
      EXPECT_FALSE(Location(*source, 6, 3).IsStored());
      EXPECT_TRUE(Location(*source, 6, 1).IsStored());
    }
    auto saved = OpenSavedIndex();
    EXPECT_FALSE(Location(*saved, 6, 2).IsStored());
    EXPECT_FALSE(Location(*saved, 6, 3).IsStored());
    EXPECT_TRUE(Location(*saved, 6, 1).IsStored());
  }
}

}  // namespace
