// The source lock against concurrent walks, look-ups and flag changes (run under
// ThreadSanitizer by scripts/tsan.sh).

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "CoreIO/File/IOBuffer.h"
#include "CoreResourceDatabase/LocalRDBSource.h"
#include "TestSupport/RecordingPrintBackend.h"
#include "TestSupport/TempDir.h"

namespace {

// Items sorted by (type, instance): instance i has type 1 + i % 3, so walk by type.
class SortedGenerator_c : public LocalRDBSource_c::ResourceGenerator {
 public:
  SortedGenerator_c(uint32_t count, uint8_t hash) {
    for (uint32_t type = 1; type <= 3; ++type)
      for (uint32_t i = 0; i < count; ++i)
        if (1 + i % 3 == type) m_Items.push_back({type, i});
    m_nHash = hash;
  }
  void Next() override { ++m_nAt; }
  void GetCurrent(GeneratedResource_t& out) override {
    out = GeneratedResource_t();
    out.m_Index = m_Items[m_nAt];
    out.m_Location.m_nRDBFile = RDBLOCATIONFILEINDEX_Invalid;
    out.m_Location.m_nSize = m_Items[m_nAt].m_nInstance;
    out.m_Location.m_Hash.m_Digest[0] = m_nHash;
  }
  bool AtEnd() override { return m_nAt >= m_Items.size(); }

 private:
  std::vector<RDBIndex_s> m_Items;
  uint8_t m_nHash = 0;
  size_t m_nAt = 0;
};

TEST(LocalRDBSourceThread, WalksLookupsAndFlagsUnderTheSourceLock) {
  testsupport::TempDir_c dir;
  testsupport::RecordingPrintBackend_c log;
  LocalRDBSource_c source(LOCALRDBFLAG_IndexPermitResizing, String((dir.Str() + "/").c_str()), 0, nullptr);
  std::atomic<bool> done{false};

  std::thread writer([&] {
    for (int round = 0; round < 60; ++round) {
      ThreadMutexLock_c lock(source);  // the walk's caller holds the lock, as the index update does
      SortedGenerator_c gen(60 + round % 7, uint8_t(round));
      IndexUpdateStats_t stats;
      EXPECT_TRUE(source.UpdateIndicesFromGenerator(gen, 60 + round % 7, true, stats));
    }
    done = true;
  });
  auto reader = [&] {
    while (!done) {
      {
        ThreadMutexLock_c lock(source);  // the pointers stay valid while the lock is held
        RDBIndex_s* index = nullptr;
        RDBLocation* loc = nullptr;
        RDBLocalHash* hash = nullptr;
        if (source.FindEntryWithHash(ResourceID_t(2, 1), &index, &loc, &hash, true)) {
          EXPECT_EQ(index->m_nInstance, 1u);
          EXPECT_EQ(loc->m_nSize, 1u);
        }
      }
      IOBuffer out;
      const uint32_t n = source.ListInstancesOfType(3, out);
      // Listed under the lock: always one whole index (60 to 66 entries, a third of type 3).
      EXPECT_TRUE(n == 0 || (n >= 20 && n <= 22)) << n;
      uint32_t position;
      source.FindIndex(ResourceID_t(1, 0), position);
    }
  };
  std::thread r1(reader), r2(reader);
  std::thread flags([&] {
    while (!done) {
      source.ClearFlag1();
      source.SetFlag1();
      (void)source.IsShuttingDown();
    }
  });
  writer.join();
  r1.join();
  r2.join();
  flags.join();
  EXPECT_EQ(source.GetIndexTable().GetIndexCount(), 60u + 59 % 7);
}

TEST(LocalRDBSourceThread, NonForcedSaveNeverWaitsForTheLock) {
  testsupport::TempDir_c dir;
  LocalRDBSource_c source(0, String((dir.Str() + "/").c_str()), 0, nullptr);
  source.ClearFlags(RDBSOURCEFLAG_Writeable);
  EXPECT_TRUE(source.SaveIndices(false));  // read-only, nothing changed
  source.Lock();
  bool busy = true;
  std::thread other([&] { busy = source.SaveIndices(false); });
  other.join();
  source.Unlock();
  EXPECT_FALSE(busy);
  std::thread forced([&] { busy = source.SaveIndices(true); });
  forced.join();
  EXPECT_TRUE(busy);
}

}  // namespace
