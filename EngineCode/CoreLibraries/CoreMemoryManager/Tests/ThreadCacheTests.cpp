#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "CoreMemoryManager/BucketStats.h"
#include "CoreMemoryManager/MemoryBucket.h"
#include "CoreMemoryManager/MemoryInfo.h"
#include "CoreMemoryManager/MemoryManager.h"
#include "CoreMemoryManager/MemoryTracking.h"
#include "TestSupport/RecordingPrintBackend.h"

using namespace MemoryManager_n;

namespace {

// A block of the size class of `size` bytes (a multiple of 4): with alignment 8
// the request takes 7 bytes of slack.
void* InClass(uint32_t size) { return AllocateAligned(size - 7, 8, 0); }

// The start of the small block holding p.
uint8_t* BlockOf(void* p) {
  MemoryBucket* b = FindBucket(p);
  uint64_t offset = static_cast<uint64_t>(static_cast<uint8_t*>(p) - b->Data());
  return b->Data() + offset / b->GetBlockSpacing() * b->GetBlockSpacing();
}
uint32_t& GuardOf(void* p, uint32_t size) { return *reinterpret_cast<uint32_t*>(BlockOf(p) + size); }

// Waits until `step` reaches `value`, for at most ten seconds.
bool WaitForStep(const std::atomic<int>& step, int value) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (step.load() != value) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

// Used blocks of the size class of `size` as the statistics show them.
uint32_t UsedInClass(uint32_t size) {
  std::vector<BucketStatsRow_s> rows;
  CollectBucketStats(rows);
  const BucketStatsRow_s& row = rows[size / 4 - 1];
  return row.m_nElementCount - row.m_nFreeCount;
}

// Each test starts with an empty cache on the calling thread; the sizes are
// ones no other test of the suite uses, so the class state is the test's own.
class ThreadCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Initialize();
    Free(AllocateAligned(8, 8, 0));  // the first small block of a process also makes the bucket registry
    ReleaseThreadCache();
  }
  void TearDown() override { ReleaseThreadCache(); }
};

TEST_F(ThreadCacheTest, CachedBlocksCountAsUsedUntilTheyGoBack) {
  const uint32_t usedBefore = UsedInClass(172);
  const int64_t liveBefore = GetLiveAllocationCount();
  void* p = InClass(172);
  ASSERT_NE(FindBucket(p), nullptr);
  EXPECT_EQ(FindBucket(p)->m_BlockSize, 172u);
  const uint32_t cached = GetThreadCacheBlockCount();
  EXPECT_GT(cached, 0u);
  EXPECT_EQ(UsedInClass(172), usedBefore + cached + 1);
  // The used mark names the cache that handed the block out.
  const uint32_t owner = MemoryBucket_n::OwnerOfGuard(GuardOf(p, 172));
  EXPECT_NE(owner, 0u);
  EXPECT_LT(owner, MEMORYBUCKET_OwnerLimit);
  EXPECT_EQ(GetLiveAllocationCount(), liveBefore + 1);

  Free(p);
  // Back in the cache: no longer live, still used by its bucket, marked cached.
  EXPECT_EQ(GetLiveAllocationCount(), liveBefore);
  EXPECT_EQ(GetThreadCacheBlockCount(), cached + 1);
  EXPECT_EQ(UsedInClass(172), usedBefore + cached + 1);
  EXPECT_EQ(GuardOf(p, 172), MEMORYBUCKET_CachedBlockMark);
  {
    testsupport::AssertRecorder_c asserts;
    ValidateAll();
    EXPECT_EQ(asserts.Count(), 0u);
  }

  // The newest cached block is handed out first.
  EXPECT_EQ(InClass(172), p);
  Free(p);

  ReleaseThreadCache();
  EXPECT_EQ(GetThreadCacheBlockCount(), 0u);
  EXPECT_EQ(UsedInClass(172), usedBefore);
  // Back in the bucket with the free pattern: every word the next free index.
  EXPECT_EQ(GuardOf(p, 172), MEMORYBUCKET_FreeBlockMark);
  const uint32_t* w = reinterpret_cast<const uint32_t*>(BlockOf(p));
  for (uint32_t k = 1; k < 172 / 4; ++k) ASSERT_EQ(w[k], w[0]) << k;
}

TEST_F(ThreadCacheTest, GuardChecksHoldOnTheCachedPaths) {
  // Double free of a block that sits in the cache.
  {
    testsupport::AssertRecorder_c asserts;
    void* p = InClass(176);
    Free(p);
    const uint32_t cached = GetThreadCacheBlockCount();
    Free(p);
    EXPECT_TRUE(asserts.Contains("Memory block has already been freed."));
    EXPECT_EQ(GetThreadCacheBlockCount(), cached);
  }
  // An overrun into any byte of the guard, or a guard that names a cache
  // that does not exist: reported, and the block is still freed (straight
  // back to its bucket, since its cache is no longer known).
  for (uint32_t overrun : {0u, 1u, 2u, 3u, 4u}) {
    testsupport::AssertRecorder_c asserts;
    void* p = InClass(176);
    const uint32_t cached = GetThreadCacheBlockCount(), used = UsedInClass(176);
    if (overrun < 4)
      BlockOf(p)[176 + overrun] ^= 0x5A;
    else
      GuardOf(p, 176) = MemoryBucket_n::UsedMarkOf(MEMORYBUCKET_OwnerLimit - 1);
    Free(p);
    ASSERT_EQ(asserts.Count(), 1u) << overrun;
    EXPECT_EQ(asserts.Calls()[0].line, 315) << overrun;
    EXPECT_EQ(GetThreadCacheBlockCount(), cached) << overrun;
    EXPECT_EQ(UsedInClass(176), used - 1) << overrun;
    EXPECT_EQ(GuardOf(p, 176), MEMORYBUCKET_FreeBlockMark) << overrun;
  }
  // A guard written while the block is cached: the allocation that reaches it
  // reports it and does not hand the block out.
  {
    testsupport::AssertRecorder_c asserts;
    void* p = InClass(176);
    Free(p);
    GuardOf(p, 176) = 0x12345678;
    void* q = InClass(176);
    EXPECT_NE(q, p);
    EXPECT_TRUE(asserts.Contains("Memory bucket free block overwrite detected."));
    Free(q);
    // The block was kept back as used; mended, it can be freed.
    GuardOf(p, 176) = MEMORYBUCKET_UsedBlockMark;
    Free(p);
  }
  // The same when the cache gives the block back to its bucket.
  {
    testsupport::AssertRecorder_c asserts;
    void* p = InClass(176);
    Free(p);
    GuardOf(p, 176) = 0x12345678;
    ReleaseThreadCache();
    EXPECT_TRUE(asserts.Contains("Memory bucket free block overwrite detected."));
    EXPECT_EQ(GuardOf(p, 176), MEMORYBUCKET_FreeBlockMark);
  }
}

TEST_F(ThreadCacheTest, WriteAfterFreeIsCaughtWhenTheBlockLeavesTheBucket) {
  testsupport::AssertRecorder_c asserts;
  void* p = InClass(184);
  uint8_t* block = BlockOf(p);
  Free(p);
  ReleaseThreadCache();  // p is given back last: it heads the bucket's free list
  const uint8_t kept = block[9];
  block[9] = 0x77;
  void* q = InClass(184);
  EXPECT_TRUE(asserts.Contains("Small memory block was written to after being freed."));
  EXPECT_EQ(FindBucket(q), nullptr);  // served by the heap instead
  Free(q);
  block[9] = kept;  // mended for the tests that follow
  Free(InClass(184));
}

TEST_F(ThreadCacheTest, BlocksFreedElsewhereGoBackToTheirOwnCache) {
  void* p = InClass(188);
  const uint32_t cached = GetThreadCacheBlockCount();
  std::atomic<uint32_t> otherCached{0xFFFFFFFF};
  std::thread other([&] {
    Free(p);
    otherCached = GetThreadCacheBlockCount();
  });
  other.join();
  EXPECT_EQ(otherCached, 0u);  // the freeing thread kept nothing
  EXPECT_EQ(GetThreadCacheBlockCount(), cached + 1);
  EXPECT_EQ(InClass(188), p);  // handed back on top of the owner's cache

  // Freed again on another thread: still a double free once it is cached.
  Free(p);
  testsupport::AssertRecorder_c asserts;
  std::thread again([&] { Free(p); });
  again.join();
  EXPECT_TRUE(asserts.Contains("Memory block has already been freed."));
}

TEST_F(ThreadCacheTest, AnotherThreadsCachedCallsCountAtOnce) {
  // The worker's cache is filled and its own figures reported first; the
  // requests it then serves from its cache show in the figures read here while
  // it still runs, without it reporting anything.
  std::atomic<int> step{0};
  std::vector<void*> blocks;
  blocks.reserve(10);
  std::thread worker([&] {
    Free(InClass(196));
    GetCounters();
    GetLiveAllocationCount();
    step = 1;
    WaitForStep(step, 2);
    for (int i = 0; i < 10; ++i) blocks.push_back(InClass(196));
    step = 3;
    WaitForStep(step, 4);
    for (void* p : blocks) Free(p);
  });
  EXPECT_TRUE(WaitForStep(step, 1));
  const Counters_s before = GetCounters();
  const int64_t live = GetLiveAllocationCount(), bytes = GetLiveAllocationBytes();
  step = 2;
  EXPECT_TRUE(WaitForStep(step, 3));
  const Counters_s after = GetCounters();
  EXPECT_EQ(after.m_nAllocations - before.m_nAllocations, 10u);
  EXPECT_EQ(GetLiveAllocationCount(), live + 10);
  EXPECT_EQ(GetLiveAllocationBytes(), bytes + 10 * 196);
  step = 4;
  worker.join();
  EXPECT_EQ(GetLiveAllocationCount(), live);
  EXPECT_EQ(GetCounters().m_nFrees - before.m_nFrees, 10u);
}

TEST_F(ThreadCacheTest, TrackingCallbacksSeeTheCachedCallsOfThreadsThatHadCachesBefore) {
  // Both threads have their caches (with blocks of the class) before the
  // callbacks are set: from then on every small request of either reaches
  // them, and after they are cleared none does.
  static std::atomic<int> s_nAllocations{0}, s_nFrees{0};
  const TrackingCallbacks_s counting{[](const uint8_t*, uint32_t size) { s_nAllocations += size == 164; },
                                     [](const uint8_t*, uint32_t size) { s_nFrees += size == 164; }};
  std::atomic<int> step{0};
  std::thread worker([&] {
    Free(InClass(164));
    step = 1;
    for (int round = 0; round < 2; ++round) {
      WaitForStep(step, 2 + 2 * round);
      for (int i = 0; i < 5; ++i) Free(InClass(164));
      step = 3 + 2 * round;
    }
  });
  Free(InClass(164));
  ASSERT_TRUE(WaitForStep(step, 1));
  SetTrackingCallbacks(counting);
  for (int i = 0; i < 5; ++i) Free(InClass(164));
  step = 2;
  EXPECT_TRUE(WaitForStep(step, 3));
  EXPECT_EQ(s_nAllocations.load(), 10);
  EXPECT_EQ(s_nFrees.load(), 10);
  SetTrackingCallbacks({nullptr, nullptr});
  for (int i = 0; i < 5; ++i) Free(InClass(164));
  step = 4;
  EXPECT_TRUE(WaitForStep(step, 5));
  worker.join();
  EXPECT_EQ(s_nAllocations.load(), 10);
  EXPECT_EQ(s_nFrees.load(), 10);
}

TEST_F(ThreadCacheTest, AnEndedThreadGivesItsBlocksBack) {
  const uint32_t usedBefore = UsedInClass(192);
  std::atomic<void*> kept{nullptr};
  std::thread worker([&] {
    for (int i = 0; i < 100; ++i) Free(InClass(192));
    kept = InClass(192);
  });
  worker.join();
  // The cache went back at thread end; only the block still held is used.
  EXPECT_EQ(UsedInClass(192), usedBefore + 1);
  // Its owner is gone: the free returns it straight to its bucket.
  Free(kept.load());
  EXPECT_EQ(UsedInClass(192), usedBefore);
  EXPECT_EQ(GuardOf(kept.load(), 192), MEMORYBUCKET_FreeBlockMark);
  testsupport::AssertRecorder_c asserts;
  ValidateAll();
  EXPECT_EQ(asserts.Count(), 0u);
}

}  // namespace
