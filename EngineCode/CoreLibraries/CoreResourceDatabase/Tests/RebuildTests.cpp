// The rebuild over a folder of data files and a fake index: what it recovers,
// in which order it asks the index to merge, sync and save, what each save
// may name, and the space fields it rewrites.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "CoreIO/Codec/MD5Digest.h"
#include "CoreResourceDatabase/RDBRebuild.h"
#include "CoreUtils/ByteOrder.h"
#include "RebuildFixture.h"
#include "TestSupport/HashIndexFixture.h"
#include "TestSupport/LeIdxFixture.h"
#include "TestSupport/PayloadFixtures.h"
#include "TestSupport/RecordingPrintBackend.h"
#include "TestSupport/TempDir.h"

using testsupport::HashEntry_s;
using testsupport::HashIndexFixture_s;
using testsupport::Md5Bytes;
using testsupport::RDBDataFileBytes;
using testsupport::RDBDataSlot_s;
using testsupport::ReadFile;
using testsupport::SeededBytes;
using testsupport::TempDir_c;
using testsupport::WriteFile;
namespace fs = std::filesystem;
using rebuildtest::k_nFileSize;
using rebuildtest::Resource_s;

namespace {
MD5Digest_t Digest(const std::string& bytes) {
  MD5Digest_t d;
  MD5Digest_t::FromBuffer(bytes.data(), bytes.size(), d);
  return d;
}

// An index in memory, kept in key order, beside the folder's data files. Every
// call of the rebuild is recorded; each save checks that every location it
// would name holds that resource's slot and bytes in a file on disk.
class FakeIndex_c final : public RDBRebuildTarget_i {
 public:
  explicit FakeIndex_c(std::string folder) : m_sFolder(std::move(folder)) {}

  std::string DataFile(uint32_t n) const { return rebuildtest::DataFileName(m_sFolder, n); }
  void Set(const RecoveredMap_t& entries) {
    m_Keys.clear();
    m_Locations.clear();
    for (const auto& [key, item] : entries) {
      m_Keys.push_back(key);
      m_Locations.push_back(item.m_Location);
    }
  }
  RecoveredMap_t Get() const {
    RecoveredMap_t entries;
    for (size_t i = 0; i < m_Keys.size(); ++i) entries[m_Keys[i]] = {m_Keys[i], m_Locations[i], {}};
    return entries;
  }
  // The bytes the location of `instance` names, "<missing>" when it has none.
  std::string Stored(uint32_t instance) const {
    for (size_t i = 0; i < m_Keys.size(); ++i) {
      const RDBLocation& l = m_Locations[i];
      if (m_Keys[i].m_nInstance != instance) continue;
      if (!l.IsStored()) return "<missing>";
      const std::string file = ReadFile(DataFile(l.m_nRDBFile));
      return l.m_nOffset + l.m_nSize <= file.size() ? file.substr(l.m_nOffset, l.m_nSize) : "<outside>";
    }
    return "<absent>";
  }

  void CloseDataFiles() override { m_Events.push_back("close"); }
  void ReopenDataFiles() override {
    m_Events.push_back("reopen");
    for (uint32_t n = 0; n < k_nRDBMaxDataFiles; ++n) m_bOpen[n] = fs::exists(DataFile(n));
  }
  bool SyncDataFile(uint32_t n, IOFile&, int* pError) override {
    m_Events.push_back("sync " + std::to_string(n));
    if (n != m_nFailingSync) return true;
    *pError = EIO;
    return false;
  }
  const RDBLocation* FindLocationAndHash(uint32_t, uint32_t, const RDBLocalHash*&) override { return nullptr; }
  uint32_t InvalidateDataFile(uint8_t file) override {
    m_Events.push_back("invalidate " + std::to_string(file));
    uint32_t marked = 0;
    for (RDBLocation& l : m_Locations)
      if (l.m_nRDBFile == file) {
        l.m_nRDBFile = RDBLOCATIONFILEINDEX_Invalid;
        ++marked;
      }
    return marked;
  }
  bool MergeRecovered(const RecoveredMap_t& map, bool prune) override {
    m_Events.push_back(prune ? "merge prune" : "merge keep");
    RecoveredMap_t entries = prune ? RecoveredMap_t() : Get();
    for (const auto& [key, item] : map) entries[key] = item;
    Set(entries);
    return true;
  }
  bool IsIndexEmpty() override { return m_Keys.empty(); }
  bool SaveIndex(bool force) override {
    m_Events.push_back(force ? "save forced" : "save");
    for (size_t i = 0; i < m_Keys.size(); ++i) {
      const RDBLocation& l = m_Locations[i];
      if (!l.IsStored()) continue;
      const std::string file = fs::exists(DataFile(l.m_nRDBFile)) ? ReadFile(DataFile(l.m_nRDBFile)) : "";
      RDBDataResourceHeader header;
      const bool inPlace = l.m_nOffset >= 20 && l.m_nOffset + l.m_nSize <= file.size() &&
                           ReadResourceHeader(l.m_nRDBFile, l.m_nOffset - 16, header) &&
                           header.m_nType == m_Keys[i].m_nType && header.m_nInstance == m_Keys[i].m_nInstance &&
                           Digest(file.substr(l.m_nOffset, l.m_nSize)) == l.m_Hash;
      EXPECT_TRUE(inPlace) << "a save names " << m_Keys[i].m_nInstance << " at " << int(l.m_nRDBFile) << ":"
                           << l.m_nOffset;
    }
    return true;
  }
  void SetDataFileCount(uint8_t count) override { m_Events.push_back("count " + std::to_string(count)); }
  std::span<const RDBLocation> GetLocations() override { return m_Locations; }
  bool IsDataFileOpen(uint8_t file) override { return m_bOpen[file]; }
  uint64_t GetDataFileSize(uint8_t file) override { return fs::file_size(DataFile(file)); }
  bool ReadResourceHeader(uint8_t file, uint32_t at, RDBDataResourceHeader& out) override {
    const std::string bytes = ReadFile(DataFile(file));
    if (uint64_t(at) + 16 > bytes.size()) return false;
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.data() + at);
    out = {ByteOrder_n::ReadLE32(p), ByteOrder_n::ReadLE32(p + 4), ByteOrder_n::ReadLE32(p + 8),
           ByteOrder_n::ReadLE32(p + 12)};
    return true;
  }
  bool WriteResourceHeader(uint8_t file, uint32_t at, const RDBDataResourceHeader& header) override {
    uint8_t bytes[16];
    const uint32_t v[4] = {header.m_nType, header.m_nInstance, header.m_nSize, header.m_nSpace};
    for (int i = 0; i < 4; ++i) ByteOrder_n::WriteLE32(bytes + 4 * i, v[i]);
    std::fstream out(DataFile(file), std::ios::in | std::ios::out | std::ios::binary);
    out.seekp(at);
    out.write(reinterpret_cast<const char*>(bytes), sizeof bytes);
    return bool(out);
  }
  bool MarkLocationOutOfDate(const RDBLocation* location) override {
    const size_t i = size_t(location - m_Locations.data());
    m_Events.push_back("out of date " + std::to_string(m_Keys.at(i).m_nInstance));
    m_Locations[i].m_nFlags |= RDBLOCATIONFLAG_OutOfDate;
    return true;
  }
  void UpdateUnusedSpace() override { m_Events.push_back("unused space"); }
  uint32_t ReadDataFile(uint8_t file, void* bytes, uint64_t offset, uint32_t size) override {
    const std::string data = ReadFile(DataFile(file));
    if (offset >= data.size()) return 0;
    const size_t n = std::min<size_t>(size, data.size() - offset);
    memcpy(bytes, data.data() + offset, n);
    return uint32_t(n);
  }
  const RDBLocation* FindLocation(uint32_t type, uint32_t instance) override {
    for (size_t i = 0; i < m_Keys.size(); ++i)
      if (m_Keys[i].m_nType == type && m_Keys[i].m_nInstance == instance) return &m_Locations[i];
    return nullptr;
  }
  bool NameRecoveredSlot(const RDBIndex_s& key, uint8_t file, uint32_t offset, uint32_t size,
                         const MD5Digest_t& hash) override {
    m_Events.push_back("named " + std::to_string(key.m_nInstance) + " at " + std::to_string(file) + ":" +
                       std::to_string(offset) + " size " + std::to_string(size));
    RDBLocation* location = const_cast<RDBLocation*>(FindLocation(key.m_nType, key.m_nInstance));
    location->m_nRDBFile = file;
    location->m_nOffset = offset;
    location->m_nSize = size;
    location->m_Hash = hash;
    location->m_nFlags = 0;
    return true;
  }

  std::vector<std::string> m_Events;
  uint32_t m_nFailingSync = UINT32_MAX;

 private:
  std::string m_sFolder;
  std::vector<RDBIndex_s> m_Keys;
  std::vector<RDBLocation> m_Locations;
  bool m_bOpen[k_nRDBMaxDataFiles] = {};
};

class RebuildTest : public ::testing::Test {
 protected:
  void SetUp() override { RDBRebuild_c::ResetProgressForTests(); }

  std::string Folder() const { return m_Dir.Str() + "/"; }
  void WriteDataFiles(const std::vector<Resource_s>& resources, uint32_t files) {
    rebuildtest::WriteDataFiles(Folder(), resources, files);
  }
  void WriteHashIndex(const std::vector<Resource_s>& listed) { rebuildtest::WriteHashIndex(Folder(), listed); }
  // The index names each resource where it lies.
  void IndexWhereTheyLie(const std::vector<Resource_s>& resources) {
    RDBRebuild_c::RecoveredMap_t entries;
    for (const Resource_s& r : resources) {
      GeneratedResource_t& item = entries[{1, r.m_nInstance}];
      item.m_Index = {1, r.m_nInstance};
      item.m_Location.m_nRDBFile = r.m_nFile;
      item.m_Location.m_nOffset = r.m_nHeaderOffset + 16;
      item.m_Location.m_nSize = uint32_t(r.m_Data.size());
      item.m_Location.m_Hash = Digest(r.m_Data);
    }
    m_Index.Set(entries);
  }

  TempDir_c m_Dir;
  FakeIndex_c m_Index{Folder()};
  RDBRebuild_c m_Rebuild{m_Index, String(Folder().c_str()), k_nFileSize};
};

// Without a hash index every readable copy is kept, the first of a resource in
// file and offset order; a file with another magic is deleted; the copies are
// synced before the index names them, and the index then holds exactly them.
TEST_F(RebuildTest, RecoversTheFirstCopyOfEachResourceInPlace) {
  const std::string a = SeededBytes(100, 1), b = SeededBytes(60, 2), a2 = SeededBytes(90, 3), c = SeededBytes(30, 4);
  WriteDataFiles({{1, a, 0, 4}, {2, b, 0, 120}, {1, a2, 1, 4}, {3, c, 1, 112}}, 2);
  ASSERT_TRUE(WriteFile(m_Index.DataFile(2), RDBDataFileBytes({}, 0x31424452, 64)));
  IndexWhereTheyLie({{9, SeededBytes(10, 9), 0, 4000}});  // an entry no data file holds

  ASSERT_TRUE(m_Rebuild.RebuildIndex(false, nullptr, nullptr));
  const std::vector<std::string> events = {"close", "sync 0", "sync 1",      "merge prune",
                                           "save",  "reopen", "unused space"};
  EXPECT_EQ(m_Index.m_Events, events);
  EXPECT_EQ(m_Index.Stored(1), a);
  EXPECT_EQ(m_Index.Stored(2), b);
  EXPECT_EQ(m_Index.Stored(3), c);
  EXPECT_EQ(m_Index.Stored(9), "<absent>");
  EXPECT_FALSE(fs::exists(m_Index.DataFile(2)));
}

// A file whose sync fails gives up its copies: the index never names bytes
// that may not be on the disk.
TEST_F(RebuildTest, CopiesOfAFileThatFailsToSyncAreNotRecovered) {
  const std::string a = SeededBytes(100, 1), c = SeededBytes(30, 4);
  WriteDataFiles({{1, a, 0, 4}, {3, c, 1, 4}}, 2);
  m_Index.m_nFailingSync = 0;
  ASSERT_TRUE(m_Rebuild.RebuildIndex(false, nullptr, nullptr));
  EXPECT_EQ(m_Index.Stored(1), "<absent>");
  EXPECT_EQ(m_Index.Stored(3), c);
}

// Four files of three 2000-byte resources compact into three files; every save
// on the way names only slots that are in place (checked by the fake), also
// for an entry whose copy is not listed and so not moved, and the replaced
// files go only once the index no longer names them.
TEST_F(RebuildTest, CompactionSavesOnlyIndicesNamingBytesInPlace) {
  std::vector<Resource_s> resources;
  uint32_t instance = 1;
  for (uint8_t file = 0; file < 4; ++file)
    for (uint32_t k = 0; k < 3; ++k, ++instance)
      resources.push_back({instance, SeededBytes(2000, instance), file, 4 + k * 2016});
  const Resource_s unlisted = {100, SeededBytes(100, 100), 0, 4 + 3 * 2016};
  std::vector<Resource_s> stored = resources;
  stored.push_back(unlisted);
  WriteDataFiles(stored, 4);
  WriteHashIndex(resources);
  IndexWhereTheyLie(stored);

  ASSERT_TRUE(m_Rebuild.RebuildIndex(true, nullptr, nullptr));
  for (const Resource_s& r : resources) EXPECT_EQ(m_Index.Stored(r.m_nInstance), r.m_Data) << r.m_nInstance;
  EXPECT_EQ(m_Index.Stored(unlisted.m_nInstance), "<missing>");
  EXPECT_TRUE(fs::exists(m_Index.DataFile(2)));
  EXPECT_FALSE(fs::exists(m_Index.DataFile(3)));
  EXPECT_FALSE(fs::exists(Folder() + "tmp.rdbdata"));
  const std::vector<std::string> firstFlush = {"close",      "invalidate 0", "save forced",
                                               "merge keep", "save forced",  "count 1"};
  ASSERT_GE(m_Index.m_Events.size(), firstFlush.size());
  EXPECT_EQ(std::vector<std::string>(m_Index.m_Events.begin(), m_Index.m_Events.begin() + 6), firstFlush);
  EXPECT_EQ(m_Index.m_Events.back(), "unused space");
}

// Each indexed slot is given the space up to the next one: a gap holding one
// unindexed slot is merged into it, the last slot of a file keeps its space
// (only logged), and overlapping slots are both marked out of date.
TEST_F(RebuildTest, SpaceValuesReachTheNextIndexedSlot) {
  const std::string a = SeededBytes(100, 1), b = SeededBytes(40, 2), c = SeededBytes(20, 3);
  WriteDataFiles({{1, a, 0, 4}, {2, b, 0, 120}, {3, c, 0, 176}}, 1);
  IndexWhereTheyLie({{1, a, 0, 4}, {3, c, 0, 176}});
  m_Index.ReopenDataFiles();
  testsupport::RecordingPrintBackend_c log;
  m_Rebuild.UpdateSpaceValuesInDataFiles(nullptr, nullptr, k_nFileSize);
  RDBDataResourceHeader header;
  ASSERT_TRUE(m_Index.ReadResourceHeader(0, 4, header));
  EXPECT_EQ(header.m_nSpace, 176u - 20u);
  EXPECT_TRUE(log.Contains("UpdateSpaceValuesInDataFiles: removed resource at 0:120 (Id: 1:2)"));
  ASSERT_TRUE(m_Index.ReadResourceHeader(0, 176, header));
  EXPECT_EQ(header.m_nSpace, 20u);
  EXPECT_TRUE(log.Contains("UpdateSpaceValuesInDataFiles: invalid terminating space marker at 0:176."));

  IndexWhereTheyLie({{1, a, 0, 4}, {2, b, 0, 60}});  // 2's header lies inside 1's bytes
  m_Index.m_Events.clear();
  m_Rebuild.UpdateSpaceValuesInDataFiles(nullptr, nullptr, k_nFileSize);
  const std::vector<std::string> events = {"out of date 1", "out of date 2"};
  EXPECT_EQ(m_Index.m_Events, events);
  EXPECT_TRUE(log.Contains("Overlapping resources: 120 > 60!"));
}

// The recovery after a kill takes the slots no location names whose entry has
// no current copy and expects their bytes: not a slot an entry already names,
// not one whose entry is current, not bytes with another digest. A header that
// is no slot sends the walk on to the next named slot.
TEST_F(RebuildTest, RecoveryTakesTheUnnamedSlotsTheirEntriesWant) {
  const std::string a = SeededBytes(100, 1), b = SeededBytes(40, 2), c = SeededBytes(20, 3), d = SeededBytes(28, 4),
                    e = SeededBytes(24, 5), f = SeededBytes(16, 6);
  WriteDataFiles({{1, a, 0, 4}, {2, b, 0, 120}, {3, c, 0, 176}, {4, d, 0, 212}, {5, e, 0, 1000}, {6, f, 0, 1040}}, 1);
  {
    std::fstream out(m_Index.DataFile(0), std::ios::in | std::ios::out | std::ios::binary);
    out.seekp(256);  // behind 4's slot: a header whose space passes the file's end
    const uint8_t bogus[16] = {9, 0, 0, 0, 9, 0, 0, 0, 1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0x7F};
    out.write(reinterpret_cast<const char*>(bogus), sizeof bogus);
  }
  IndexWhereTheyLie({{1, a, 0, 4}, {5, e, 0, 1000}});
  RDBRebuild_c::RecoveredMap_t entries = m_Index.Get();
  auto want = [&](uint32_t instance, const std::string& bytes, uint8_t file) {
    GeneratedResource_t& item = entries[{1, instance}];
    item.m_Index = {1, instance};
    item.m_Location.m_nRDBFile = file;
    item.m_Location.m_nOffset = file == RDBLOCATIONFILEINDEX_Invalid ? 0 : 4000;
    item.m_Location.m_Hash = Digest(bytes);
  };
  want(2, b, RDBLOCATIONFILEINDEX_Invalid);  // missing: taken
  want(3, c, 0);                             // current elsewhere: left
  want(4, "other bytes", RDBLOCATIONFILEINDEX_Invalid);
  want(6, f, RDBLOCATIONFILEINDEX_Invalid);  // behind the next named slot: taken
  m_Index.Set(entries);
  m_Index.ReopenDataFiles();
  m_Index.m_Events.clear();

  EXPECT_EQ(m_Rebuild.RecoverSlotsAfterIndex(), 2u);
  const std::vector<std::string> events = {"named 2 at 0:136 size 40", "named 6 at 0:1056 size 16"};
  EXPECT_EQ(m_Index.m_Events, events);
  EXPECT_EQ(m_Index.Stored(2), b);
  EXPECT_EQ(m_Index.Stored(6), f);
}

}  // namespace
