// The prepatch import over a fake index: what it chooses, what it hands the
// index to store and patch, under which lock, and what it deletes.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "CoreIO/Codec/MD5Digest.h"
#include "CoreIO/File/IOBuffer.h"
#include "CoreIO/File/IOFile.h"
#include "CoreResourceDatabase/RDBPrepatchImport.h"
#include "CoreTech/CoreTask/ThreadMutex.h"
#include "CoreUtils/ResourceID.h"
#include "Platform/Kernel/Clock.h"
#include "TestSupport/LeIdxFixture.h"
#include "TestSupport/PayloadFixtures.h"
#include "TestSupport/PrepatchFixture.h"
#include "TestSupport/TempDir.h"

using testsupport::Md5Bytes;
using testsupport::PrePatchFixture_s;
using testsupport::PrePatchItem_s;
using testsupport::TempDir_c;
using testsupport::WriteFile;
namespace fs = std::filesystem;

namespace {

MD5Digest_t Digest(const std::string& bytes) {
  MD5Digest_t d;
  MD5Digest_t::FromBuffer(bytes.data(), bytes.size(), d);
  return d;
}

std::string Bytes(IOBuffer& buffer) {
  return std::string(reinterpret_cast<const char*>(buffer.GetData()), size_t(buffer.GetSize()));
}

// Entries by (type, instance); the stores and patches asked for are recorded.
class FakeIndex_c final : public RDBPrepatchTarget_i {
 public:
  explicit FakeIndex_c(ThreadMutex_c& lock) : m_Lock(lock) {}

  // An entry wanting `wanted`, stored with `stored` (and out of date when they differ) unless `stored` is empty.
  void Add(uint32_t type, uint32_t instance, const std::string& wanted, const std::string& stored = "") {
    Entry_s& e = m_Entries[{type, instance}];
    e.m_Location.m_Hash = Digest(wanted);
    e.m_Location.m_nRDBFile = RDBLOCATIONFILEINDEX_Invalid;
    if (stored.empty()) return;
    e.m_Location.m_nRDBFile = 0;
    e.m_Location.m_nOffset = 20;
    if (stored != wanted) e.m_Location.m_nFlags = RDBLOCATIONFLAG_OutOfDate;
    e.m_LocalHash.m_StoredHash = Digest(stored);
  }
  RDBLocation& Location(uint32_t type, uint32_t instance) { return m_Entries.at({type, instance}).m_Location; }

  RDBLocation* FindLocation(uint32_t type, uint32_t instance) override {
    EXPECT_TRUE(m_Lock.IsLockedByCurrentThread());
    auto it = m_Entries.find({type, instance});
    return it == m_Entries.end() ? nullptr : &it->second.m_Location;
  }
  RDBLocation* FindLocationAndHash(uint32_t type, uint32_t instance, RDBLocalHash*& localHash) override {
    EXPECT_TRUE(m_Lock.IsLockedByCurrentThread());
    auto it = m_Entries.find({type, instance});
    if (it == m_Entries.end()) return nullptr;
    localHash = &it->second.m_LocalHash;
    return &it->second.m_Location;
  }
  bool InsertCheckedResource(const ResourceID_t& id, IOBuffer& bytes) override {
    // The import holds no lock of the index across a store.
    EXPECT_FALSE(m_Lock.IsLocked());
    m_Stored.push_back({id.m_nInstance, Bytes(bytes)});
    return id.m_nInstance != m_nRefused;
  }
  bool ApplyResourcePatch(const ResourceID_t& id, IOBuffer& patch) override {
    EXPECT_FALSE(m_Lock.IsLocked());
    m_Patched.push_back({id.m_nInstance, Bytes(patch)});
    return true;
  }

  std::vector<std::pair<uint32_t, std::string>> m_Stored, m_Patched;
  uint32_t m_nRefused = 0;  // the instance whose store fails

 private:
  struct Entry_s {
    RDBLocation m_Location;
    RDBLocalHash m_LocalHash;
  };
  ThreadMutex_c& m_Lock;
  std::map<std::pair<uint32_t, uint32_t>, Entry_s> m_Entries;
};

PrePatchItem_s Resource(uint32_t instance, const std::string& data) {
  PrePatchItem_s r;
  r.m_nType = 1;
  r.m_nInstance = instance;
  r.m_Data = data;
  r.m_Hash = Md5Bytes(data);
  return r;
}

PrePatchItem_s Patch(uint32_t instance, const std::string& delta, const std::string& from, const std::string& to) {
  PrePatchItem_s p;
  p.m_nType = 1;
  p.m_nInstance = instance;
  p.m_Data = delta;
  p.m_FromHash = Md5Bytes(from);
  p.m_ToHash = Md5Bytes(to);
  return p;
}

class PrepatchImportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    IOFile::ClearSearchPaths();
    IOFile::AddSearchPath((m_Dir.Str() + "/").c_str());
    fs::create_directories(m_Dir.Str() + "/prepatches");
    vkKernel_n::SetCalendarClockForTests([]() -> int64_t { return int64_t(1000) * 1000000; });
    m_Index.Add(1, 1, "one");                   // missing: its resource is stored
    m_Index.Add(1, 2, "two", "old two");        // out of date: its resource is stored
    m_Index.Add(1, 3, "three", "three");        // current: not stored again
    m_Index.Add(1, 4, "four");                  // missing, the file carries other bytes: not stored
    m_Index.Add(1, 5, "new five", "old five");  // patched
    m_Index.Add(1, 6, "new six", "old six");    // the patch starts from another copy: not used
  }
  void TearDown() override {
    vkKernel_n::SetCalendarClockForTests(nullptr);
    IOFile::ClearSearchPaths();
  }

  // A prepatch of every kind of record above, expiring at `expiry`.
  std::string WritePrepatch(const std::string& name, uint32_t expiry) {
    PrePatchFixture_s f;
    f.m_nExpiryTime = expiry;
    f.m_Resources = {Resource(1, "one"), Resource(2, "two"), Resource(3, "three"), Resource(4, "not four")};
    f.m_Patches = {Patch(5, "delta five", "old five", "new five"), Patch(6, "delta six", "other", "new six")};
    const std::string path = m_Dir.Str() + "/prepatches/" + name;
    EXPECT_TRUE(WriteFile(path, f.Bytes()));
    return path;
  }

  TempDir_c m_Dir;
  ThreadMutex_c m_Lock;
  FakeIndex_c m_Index{m_Lock};
  RDBPrepatchImport_c m_Import{m_Lock, m_Index};
};

TEST_F(PrepatchImportTest, ChoosesWhatTheIndexWantsUnderItsLock) {
  WritePrepatch("a.prepatch", 0);
  RDBPrePatch_t prepatch;
  ASSERT_TRUE(m_Import.ReadPrePatch(&prepatch, String("prepatches/a.prepatch")));
  EXPECT_FALSE(m_Lock.IsLocked());
  EXPECT_TRUE(prepatch.m_File.IsOpen());
  ASSERT_EQ(prepatch.m_cResources.Size(), 2u);
  EXPECT_EQ(prepatch.m_cResources[0].first.m_nInstance, 1u);
  EXPECT_EQ(prepatch.m_cResources[0].second, &m_Index.Location(1, 1));
  EXPECT_EQ(prepatch.m_cResources[1].first.m_nInstance, 2u);
  EXPECT_EQ(prepatch.m_nResourceBytes, 6u);
  ASSERT_EQ(prepatch.m_cPatches.Size(), 1u);
  EXPECT_EQ(prepatch.m_cPatches[0].first.m_nInstance, 5u);
  EXPECT_EQ(prepatch.m_cPatches[0].second, &m_Index.Location(1, 5));
  EXPECT_TRUE(m_Index.m_Stored.empty());
}

// The chosen records reach the index's store and patch; a refused store marks
// its location failed and no longer requested; the expired file goes after a
// complete import and a file not yet expired stays.
TEST_F(PrepatchImportTest, ImportHandsTheChosenRecordsToTheIndex) {
  const std::string expired = WritePrepatch("a.prepatch", 1000);
  const std::string kept = WritePrepatch("b.prepatch", 1001);
  m_Index.m_nRefused = 2;
  m_Index.Location(1, 2).m_nFlags |= RDBLOCATIONFLAG_DownloadRequested;
  m_Import.ImportPrepatches(nullptr, nullptr);

  const std::vector<std::pair<uint32_t, std::string>> stored = {{1, "one"}, {2, "two"}, {1, "one"}, {2, "two"}};
  EXPECT_EQ(m_Index.m_Stored, stored);
  const std::vector<std::pair<uint32_t, std::string>> patched = {{5, "delta five"}, {5, "delta five"}};
  EXPECT_EQ(m_Index.m_Patched, patched);
  EXPECT_EQ(m_Index.Location(1, 2).m_nFlags & (RDBLOCATIONFLAG_DownloadFailed | RDBLOCATIONFLAG_DownloadRequested),
            int(RDBLOCATIONFLAG_DownloadFailed));
  EXPECT_EQ(m_Index.Location(1, 1).m_nFlags & RDBLOCATIONFLAG_DownloadFailed, 0);
  EXPECT_FALSE(fs::exists(expired));
  EXPECT_TRUE(fs::exists(kept));
}

TEST_F(PrepatchImportTest, ACancelStopsAfterTheRecordReportedAndKeepsTheFiles) {
  const std::string expired = WritePrepatch("a.prepatch", 0);
  struct Seen_s {
    uint32_t m_nDone = 0, m_nTotal = 0;
    uint64_t m_nBytesDone = 0, m_nBytesTotal = 0;
  } seen;
  m_Import.ImportPrepatches(
      [](uint32_t done, uint32_t total, uint64_t bytesDone, uint64_t bytesTotal, void* context) {
        *static_cast<Seen_s*>(context) = {done, total, bytesDone, bytesTotal};
        return false;
      },
      &seen);
  const std::vector<std::pair<uint32_t, std::string>> stored = {{1, "one"}};
  EXPECT_EQ(m_Index.m_Stored, stored);
  EXPECT_TRUE(m_Index.m_Patched.empty());
  EXPECT_EQ(seen.m_nDone, 1u);
  EXPECT_EQ(seen.m_nTotal, 3u);
  EXPECT_EQ(seen.m_nBytesDone, 3u);
  EXPECT_EQ(seen.m_nBytesTotal, 16u);  // "one", "two" and "delta five"
  EXPECT_TRUE(fs::exists(expired));
}

TEST_F(PrepatchImportTest, AFileCutShortChoosesNothing) {
  const std::string path = WritePrepatch("a.prepatch", 0);
  const std::string bytes = testsupport::ReadFile(path);
  ASSERT_TRUE(WriteFile(path, bytes.substr(0, bytes.size() - 1)));
  RDBPrePatch_t prepatch;
  EXPECT_FALSE(m_Import.ReadPrePatch(&prepatch, String("prepatches/a.prepatch")));
  EXPECT_EQ(prepatch.m_cResources.Size(), 0u);
  m_Import.ImportPrepatches(nullptr, nullptr);
  EXPECT_TRUE(m_Index.m_Stored.empty());
  EXPECT_TRUE(fs::exists(path));
}

}  // namespace
