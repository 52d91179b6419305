/*
 * Exercises the two allocation paths, small requests served from size-class buckets and larger
 * ones from the heap with a service block before the returned pointer, and then HeapArea_c and
 * HeapAllocator on their own. FindBucket tells the paths apart, as it gives null for a heap block.
 * Injected failures, the low memory handler, the tracking callbacks and the assert handler belong
 * to the whole process, so whatever a test sets has to be cleared again. AssertRecorder_c collects
 * reported asserts so that their text, line and flags can be compared.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "CoreMemoryManager/CodeName.h"
#include "CoreMemoryManager/HeapAllocator.h"
#include "CoreMemoryManager/HeapArea.h"
#include "CoreMemoryManager/MemoryBucket.h"
#include "CoreMemoryManager/MemoryInfo.h"
#include "CoreMemoryManager/MemoryManager.h"
#include "CoreMemoryManager/MemoryTracking.h"
#include "TestSupport/RecordingPrintBackend.h"

using namespace MemoryManager_n;

namespace {

// Use it for heap blocks only, whose record ends exactly where the caller's bytes begin. For a
// small block the bytes before p belong to its bucket.
const ServiceBlock* ServiceOf(const void* p) {
  return reinterpret_cast<const ServiceBlock*>(static_cast<const uint8_t*>(p) - sizeof(ServiceBlock));
}

class MemoryManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { Initialize(); }
  // Runs even when a failed ASSERT leaves the test body early, so injected failures don't leak
  // into the next test.
  void TearDown() override {
    SetHeapFailuresForTesting(0);
    SetLowMemoryHandler(nullptr);
  }
};

TEST_F(MemoryManagerTest, SizeClassBoundariesAndAlignments) {
  // The alignment is first raised to at least 8 and to a power of two, so 2 becomes 8 and 24
  // becomes 32. The class is then size plus alignment minus 1, rounded down to a multiple of 4:
  // 100 at 24 gives 100 + 31 = 131, class 128. Results above 256 go to the heap: 252 at 8 gives
  // 259 and so class 256, while 253 gives 260 and leaves the small path.
  struct Case {
    uint32_t size, alignment;
    uint32_t classSize;  // 0: heap path
    uint32_t effectiveAlignment;
  } cases[] = {
      {0, 8, 4, 8},
      {250, 8, 256, 8},
      {251, 8, 256, 8},
      {1, 2, 8, 8},
      {100, 24, 128, 32},
      {230, 24, 0, 32},
      {8, 24, 36, 32},
      {200, 16, 212, 16},
      {4, 64, 64, 64},
      {1000, 16, 0, 16},
      // Past 256 bytes with the slack the request takes the heap path.
      {252, 8, 256, 8},
      {253, 8, 0, 8},
      {256, 8, 0, 8},
      {244, 16, 256, 16},
      {245, 16, 0, 16},
      {257, 8, 0, 8},
      {256, 32, 0, 32},
  };
  for (const Case& c : cases) {
    void* p = AllocateAligned(c.size, c.alignment, 0);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % c.effectiveAlignment, 0u) << c.size << "/" << c.alignment;
    MemoryBucket* b = FindBucket(p);
    if (c.classSize == 0) {
      EXPECT_EQ(b, nullptr) << c.size << "/" << c.alignment;
      EXPECT_TRUE(ServiceOf(p)->m_Trace.IsValid());
    } else {
      ASSERT_NE(b, nullptr) << c.size << "/" << c.alignment;
      EXPECT_EQ(b->m_BlockSize, c.classSize) << c.size << "/" << c.alignment;
    }
    // The size must cover the request even when the pointer was moved forward inside its block for
    // alignment.
    EXPECT_GE(GetAllocationSize(p), c.size);
    memset(p, 0x5A, c.size);
    Free(p);
  }
}

TEST_F(MemoryManagerTest, HugeSizesDoNotWrapIntoTheSmallPath) {
  testsupport::AssertRecorder_c asserts;
  // Adding the slack of 7 in 32 bits would wrap to 6 and look like a small request. The null
  // result and the recorded size show that it was refused at its full size.
  EXPECT_EQ(AllocateAligned(0xFFFFFFFFu, 8, k_nAllocNoFail), nullptr);
  EXPECT_EQ(GetCounters().m_nLastFailedRequest, 0xFFFFFFFFu);
}

TEST_F(MemoryManagerTest, Crc16IsTheArcVariant) {
  EXPECT_EQ(Crc16("123456789", 9), 0xBB3D);
  EXPECT_EQ(Crc16("", 0), 0);
}

TEST_F(MemoryManagerTest, ServiceBlockRecordsOffsetCodeNamesSizeAndCrc) {
  CodeNameScope_c outer(e_CodeName_ResourceManager);
  CodeNameScope_c inner(e_CodeName_LDB);
  auto* p = static_cast<uint8_t*>(AllocateAligned(1000, 16, 0));
  ASSERT_NE(p, nullptr);
  const ServiceBlock* s = ServiceOf(p);
  EXPECT_EQ(s->m_Trace.m_nMagic, 0xE404);
  EXPECT_EQ(s->m_Trace.m_nSize, 1000u);
  // Both open scopes are recorded, one byte each, and the unused slots stay zero.
  const uint8_t codes[8] = {17, 34, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(memcmp(s->m_Trace.m_aCodeNames, codes, 8), 0);
  // CRC over the 12 bytes after magic and CRC: code names then the size, little-endian.
  uint8_t bytes[12] = {17, 34, 0, 0, 0, 0, 0, 0, 0xE8, 0x03, 0, 0};
  // 1000 is 0x3E8, hence the bytes 0xE8 and 0x03 above. A change in the record's field order or
  // byte order breaks this comparison.
  EXPECT_EQ(s->m_Trace.m_nCrc, Crc16(bytes, 12));
  EXPECT_TRUE(s->m_Trace.IsValid());
  // m_nAlignOffset leads from the caller's pointer back to the start of the raw heap block. It has
  // to leave room for the 20 bytes of the service block: when the raw block lies on a multiple of
  // 16, the next such multiple at or past 20 is 32.
  uintptr_t block = reinterpret_cast<uintptr_t>(p) - s->m_nAlignOffset;
  EXPECT_GE(s->m_nAlignOffset, 20u);
  EXPECT_LE(s->m_nAlignOffset, 16u + 20u);
  if (block % 16 == 0) {
    EXPECT_EQ(s->m_nAlignOffset, 32u);
  }
  EXPECT_GE(GetAllocationSize(p), 1000u);

  // A changed byte invalidates the record.
  TraceServiceBlock copy = s->m_Trace;
  // The change is made to a copy, because Free still needs the real record intact.
  copy.m_nSize = 999;
  EXPECT_FALSE(copy.IsValid());
  Free(p);
}

TEST_F(MemoryManagerTest, FreeingAHeapBlockClearsItsMagic) {
  // The on-free callback sees the record; the magic is cleared right after it.
  static const TraceServiceBlock* s_pWatched = nullptr;
  // Static, because the callback captures nothing and can reach only variables with static
  // storage.
  static uint16_t s_nMagicAtFree = 0;
  TrackingCallbacks_s watch{nullptr, [](const uint8_t* codes, uint32_t) {
                              // The address of the code names identifies the watched block, so
                              // other frees are ignored. The magic is sampled in here because the
                              // block must not be read once Free has returned.
                              if (s_pWatched && codes == s_pWatched->m_aCodeNames)
                                s_nMagicAtFree = s_pWatched->m_nMagic;
                            }};
  void* p = AllocateAligned(600, 8, 0);
  s_pWatched = &ServiceOf(p)->m_Trace;
  SetTrackingCallbacks(watch);
  Free(p);
  SetTrackingCallbacks({nullptr, nullptr});
  EXPECT_EQ(s_nMagicAtFree, 0xE404);
  s_pWatched = nullptr;
}

std::atomic<int> g_nHandlerCalls{0};
std::atomic<uint32_t> g_nHandlerBytes{0};
bool CountingHandler(uint32_t bytes) {
  ++g_nHandlerCalls;
  g_nHandlerBytes = bytes;
  return true;
}

TEST_F(MemoryManagerTest, FailedHeapAllocationIsRetriedExactlyOnce) {
  testsupport::AssertRecorder_c asserts;
  SetLowMemoryHandler(&CountingHandler);

  g_nHandlerCalls = 0;
  // The single failure uses up the first attempt; the retry after the handler call succeeds.
  SetHeapFailuresForTesting(1);
  void* p = AllocateAligned(1000, 8, 0);
  EXPECT_NE(p, nullptr);
  EXPECT_EQ(g_nHandlerCalls, 1);
  // The handler is told what was asked of the heap: 1000 plus 8 for alignment plus 20 for the
  // service block, 1028 in all.
  EXPECT_EQ(g_nHandlerBytes, 1000u + 8 + 20);
  Free(p);

  g_nHandlerCalls = 0;
  // Now the retry fails as well. The handler still runs just once, and the counter keeps the
  // caller's 1000, not the 1028 asked of the heap. k_nAllocNoFail turns the outcome into null
  // instead of ending the program.
  SetHeapFailuresForTesting(-1);
  EXPECT_EQ(AllocateAligned(1000, 8, k_nAllocNoFail), nullptr);
  EXPECT_EQ(g_nHandlerCalls, 1);
  EXPECT_EQ(GetCounters().m_nLastFailedRequest, 1000u);
  EXPECT_TRUE(asserts.Contains("mem != 0\nMemoryManager default heap is out of memory.\n"));
  EXPECT_FALSE(asserts.Contains("Out of memory"));
}

TEST_F(MemoryManagerTest, OutOfMemoryWithoutNoFailFlagEndsTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        SetHeapFailuresForTesting(-1);
        AllocateAligned(5000, 8, 0);
      },
      "Out of memory");
}

TEST_F(MemoryManagerTest, ReallocateMovesContentsAndKeepsTheOldBlockOnFailure) {
  testsupport::AssertRecorder_c asserts;
  auto* p = static_cast<uint8_t*>(AllocateAligned(40, 8, 0));
  for (int i = 0; i < 40; ++i) p[i] = uint8_t(i);
  // 40 bytes live in a size class and 4000 on the heap, so the contents have to be copied across
  // the two paths.
  auto* q = static_cast<uint8_t*>(Reallocate(p, 4000, 8, 0));
  ASSERT_NE(q, nullptr);
  for (int i = 0; i < 40; ++i) ASSERT_EQ(q[i], i);

  SetHeapFailuresForTesting(-1);
  // The old block may be released only once the new one exists, or the caller would lose its data
  // here.
  EXPECT_EQ(Reallocate(q, 8000, 8, k_nAllocNoFail), nullptr);
  SetHeapFailuresForTesting(0);
  for (int i = 0; i < 40; ++i) ASSERT_EQ(q[i], i);  // still the caller's

  auto* r = static_cast<uint8_t*>(Reallocate(q, 10, 8, 0));  // shrinks into a small block
  ASSERT_NE(FindBucket(r), nullptr);
  for (int i = 0; i < 10; ++i) ASSERT_EQ(r[i], i);
  EXPECT_EQ(Reallocate(r, 0, 8, 0), nullptr);
}

TEST_F(MemoryManagerTest, SmallBlockDoubleFreeIsCaught) {
  testsupport::AssertRecorder_c asserts;
  void* p = AllocateAligned(60, 8, 0);
  MemoryBucket* b = FindBucket(p);
  ASSERT_NE(b, nullptr);
  Free(p);
  // Taken between the two frees, so an unchanged value shows that the second one gave the bucket
  // nothing.
  uint32_t freeCount = b->m_FreeCount;
  Free(p);
  EXPECT_TRUE(asserts.Contains("Memory block has already been freed."));
  EXPECT_EQ(b->m_FreeCount, freeCount);
}

TEST_F(MemoryManagerTest, CountersAndLiveFiguresAddUp) {
  // The first small block of a process also makes the bucket registry; do that first.
  for (uint32_t size : {10u, 100u}) Free(AllocateAligned(size, 8, 0));
  // The counters run for the whole process and include earlier tests, so only differences from
  // this snapshot mean anything.
  Counters_s before = GetCounters();
  int64_t live = GetLiveAllocationCount();
  int64_t bytes = GetLiveAllocationBytes();
  std::vector<void*> blocks;
  // 10 and 100 land in the classes 16 and 104 (10 + 7 = 17 and 100 + 7 = 107, rounded down to
  // multiples of 4), while 300 and 5000 go to the heap.
  for (uint32_t size : {10u, 100u, 300u, 5000u}) blocks.push_back(AllocateAligned(size, 8, 0));
  EXPECT_EQ(GetLiveAllocationCount(), live + 4);
  // Small blocks count their class size, heap blocks the requested size.
  EXPECT_EQ(GetLiveAllocationBytes(), bytes + 16 + 104 + 300 + 5000);
  for (void* p : blocks) Free(p);
  Counters_s after = GetCounters();
  EXPECT_EQ(after.m_nAllocations - before.m_nAllocations, 4u);
  EXPECT_EQ(after.m_nFrees - before.m_nFrees, 4u);
  EXPECT_EQ(after.m_nLastRequest, 5000u);
  EXPECT_EQ(GetLiveAllocationCount(), live);
  EXPECT_EQ(GetLiveAllocationBytes(), bytes);
  // A request served from the thread's cache is the last request too.
  Free(AllocateAligned(97, 8, 0));
  // 97 + 7 is 104, the class of the 100-byte block freed above, so the thread has a block at hand
  // for it.
  EXPECT_EQ(GetCounters().m_nLastRequest, 97u);
}

TEST_F(MemoryManagerTest, ThreadsShareTheClassesSafely) {
  std::vector<std::thread> threads;
  std::atomic<int> errors{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &errors] {
      // Seeded with the thread's number, so a thread goes through the same sizes and choices on
      // every run.
      std::mt19937 rng(t);
      std::vector<std::pair<uint8_t*, uint32_t>> live;
      for (int i = 0; i < 20000; ++i) {
        if (live.size() < 64 && (rng() & 1)) {
          // Sizes from 0 to 399 mix both paths, since requests above 252 bytes go to the heap at
          // this alignment.
          uint32_t size = rng() % 400;
          auto* p = static_cast<uint8_t*>(AllocateAligned(size, 8, 0));
          // The block is filled with the thread's number. A different byte found before the free
          // means that another thread was given the same memory or wrote into it.
          memset(p, t, size);
          live.push_back({p, size});
        } else if (!live.empty()) {
          auto [p, size] = live.back();
          live.pop_back();
          for (uint32_t k = 0; k < size; ++k)
            if (p[k] != t) ++errors;
          Free(p);
        }
      }
      for (auto& [p, size] : live) Free(p);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(errors, 0);
  testsupport::AssertRecorder_c asserts;
  // Checked only after the join, when no thread is changing the buckets any more.
  ValidateAll();
  EXPECT_EQ(asserts.Count(), 0u);
}

TEST_F(MemoryManagerTest, LookUpKnowsOnlyTheBlockArea) {
  auto* p = static_cast<uint8_t*>(AllocateAligned(40, 8, 0));
  MemoryBucket* b = FindBucket(p);
  ASSERT_NE(b, nullptr);
  // Every byte of a block, its guard included, leads to the bucket; the block's
  // remaining size shrinks with the offset.
  for (uint32_t offset : {0u, 1u, 20u, 39u, 40u, 43u}) {
    EXPECT_EQ(FindBucket(p + offset), b) << offset;
    if (offset < 40) {
      EXPECT_EQ(GetAllocationSize(p + offset), b->m_BlockSize - offset) << offset;
    }
  }
  // The header, the code-name records and the last block's end are not blocks.
  EXPECT_EQ(FindBucket(b), nullptr);
  EXPECT_EQ(FindBucket(b->Data() - 1), nullptr);
  EXPECT_EQ(FindBucket(b->End()), nullptr);
  EXPECT_EQ(FindBucket(b->CodeNameRecord(b->m_BlockCount - 1)), nullptr);
  // End() is one past the last byte, so the byte before it still leads to the bucket.
  EXPECT_NE(FindBucket(b->End() - 1), nullptr);
  void* heap = AllocateAligned(4000, 8, 0);
  EXPECT_EQ(FindBucket(heap), nullptr);
  int onStack = 0;
  EXPECT_EQ(FindBucket(&onStack), nullptr);
  Free(heap);
  Free(p);
}

TEST_F(MemoryManagerTest, BlocksFreedByAnotherThreadGoBack) {
  // Blocks made on this thread (before any other thread exists) and on a
  // producer are all given back by a consumer thread.
  constexpr int k_nBlocks = 20000;
  std::vector<uint8_t*> early;
  // At alignment 8 the sizes 0 to 252 pass through every class from 4 to 256, and 253 to 255 add a
  // few heap blocks.
  for (uint32_t i = 0; i < 256; ++i) early.push_back(static_cast<uint8_t*>(AllocateAligned(i, 8, 0)));
  Counters_s before = GetCounters();
  int64_t live = GetLiveAllocationCount();
  // One slot per block, null until the producer has filled it; the consumer waits on that null.
  std::vector<std::atomic<uint8_t*>> slots(k_nBlocks);
  std::atomic<int> errors{0};
  std::thread producer([&] {
    for (int i = 0; i < k_nBlocks; ++i) {
      // The top byte of the product scatters i over 0 to 255, so sizes run from 1 to 256 and reach
      // both paths. For i = 1 it is 0x9E, or 158, which gives 159 bytes.
      uint32_t size = 1 + uint32_t(i * 2654435761u >> 24) % 300;
      auto* p = static_cast<uint8_t*>(AllocateAligned(size, 8, 0));
      memset(p, uint8_t(i), size);
      // The release store pairs with the consumer's acquire load, so the filled bytes are visible
      // before the pointer is.
      slots[i].store(p, std::memory_order_release);
    }
  });
  std::thread consumer([&] {
    for (int i = 0; i < k_nBlocks; ++i) {
      uint8_t* p;
      while ((p = slots[i].load(std::memory_order_acquire)) == nullptr) std::this_thread::yield();
      if (p[0] != uint8_t(i)) ++errors;
      Free(p);
    }
    for (uint8_t* p : early) Free(p);
  });
  producer.join();
  consumer.join();
  EXPECT_EQ(errors, 0);
  Counters_s after = GetCounters();
  // The early blocks were allocated before the snapshot but freed after it, so 20000 allocations
  // stand against 20256 frees and the live count ends 256 lower.
  EXPECT_EQ(after.m_nAllocations - before.m_nAllocations, uint64_t(k_nBlocks));
  EXPECT_EQ(after.m_nFrees - before.m_nFrees, uint64_t(k_nBlocks) + early.size());
  EXPECT_EQ(GetLiveAllocationCount(), live - int64_t(early.size()));
  testsupport::AssertRecorder_c asserts;
  ValidateAll();
  EXPECT_EQ(asserts.Count(), 0u);
}

TEST_F(MemoryManagerTest, HeapBlocksOfManyThreadsAreCountedWalkedAndFreedAnywhere) {
  // More threads than a heap area has stripes, so that some share one; two
  // other threads then free the blocks in turns, meeting in every stripe.
  constexpr int k_nThreads = 10, k_nPerThread = 40;
  // A private area, so that its counts are exact and no other allocation of the process shows up
  // in them.
  HeapArea_c* area = HeapArea_c::Create(1 << 16);
  ASSERT_NE(area, nullptr);
  std::vector<void*> blocks(k_nThreads * k_nPerThread);
  std::vector<std::thread> threads;
  for (int t = 0; t < k_nThreads; ++t)
    threads.emplace_back([&, t] {
      // Each thread writes its own range of 40 entries, so the vector needs no lock.
      for (int i = 0; i < k_nPerThread; ++i) blocks[t * k_nPerThread + i] = area->Allocate(100 + t, 8);
    });
  for (auto& th : threads) th.join();
  uint64_t bytes = 0;
  // 40 blocks each of 100 to 109 bytes make 41800. The area has to count the requested sizes,
  // while its footprint also covers its own overhead.
  for (int t = 0; t < k_nThreads; ++t) bytes += uint64_t(k_nPerThread) * (100 + t);
  EXPECT_EQ(area->GetBlockCount(), blocks.size());
  EXPECT_EQ(area->GetUsedBytes(), bytes);
  EXPECT_GT(area->GetFootprint(), bytes);
  struct Walk_s {
    uint32_t count = 0;
    uint64_t bytes = 0;
  } walk;
  // The callback captures nothing, so its totals travel through the context pointer.
  area->ForEachBlock(
      [](void* context, const void*, size_t size) {
        auto* w = static_cast<Walk_s*>(context);
        ++w->count;
        w->bytes += size;
      },
      &walk);
  EXPECT_EQ(walk.count, blocks.size());
  EXPECT_EQ(walk.bytes, bytes);

  testsupport::AssertRecorder_c asserts;
  EXPECT_TRUE(area->Validate());
  // The joined threads are dropped first, because joining them again in the loop below would
  // throw.
  threads.clear();
  for (size_t t = 0; t < 2; ++t)
    threads.emplace_back([&, t] {
      // One thread takes the even indices and the other the odd ones, so no block is freed twice
      // and both work through the blocks of every maker.
      for (size_t i = t; i < blocks.size(); i += 2) area->Free(blocks[i]);
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(area->GetBlockCount(), 0u);
  EXPECT_EQ(area->GetUsedBytes(), 0u);
  // With the last block gone the area must hold no memory at all, not merely report no used bytes.
  EXPECT_EQ(area->GetFootprint(), 0u);
  EXPECT_TRUE(area->Validate());
  EXPECT_EQ(asserts.Count(), 0u);
  HeapArea_c::Destroy(area);
}

// Only the addresses of these objects matter: the registry test needs many distinct allocators and
// never asks them for memory.
class NullAllocator : public AlignedAllocator {
 public:
  bool Create(uint32_t, uint32_t) override { return true; }
  void* Allocate(uint32_t, uint32_t) override { return nullptr; }
  void* Reallocate(void*, uint32_t, uint32_t) override { return nullptr; }
  uint32_t GetAllocationSize(const void*) override { return 0; }
  void Free(void*) override {}
};

TEST_F(MemoryManagerTest, AllocatorRegistryHoldsSixtyFour) {
  testsupport::AssertRecorder_c asserts;
  uint32_t start = GetAllocatorCount();
  ASSERT_GE(start, 1u);
  EXPECT_EQ(GetAllocator(0), GetDefaultHeap());
  // One more than the registry has room for, so just the last registration is refused and raises
  // the single assert.
  std::vector<NullAllocator> extra(k_nAllocatorCapacity + 1 - start);
  for (auto& a : extra) RegisterAllocator(&a);
  EXPECT_EQ(GetAllocatorCount(), k_nAllocatorCapacity);
  ASSERT_EQ(asserts.Count(), 1u);
  EXPECT_EQ(asserts.Calls()[0].message, "m_Size < Capacity");
  EXPECT_EQ(asserts.Calls()[0].line, 128);
  EXPECT_EQ(GetAllocator(k_nAllocatorCapacity), nullptr);
  UnregisterAllocator(&extra[0]);
  // Removing an entry moves the later ones up, so extra[1] takes the place that extra[0] had.
  EXPECT_EQ(GetAllocator(start), &extra[1]);  // order kept
  // This also passes extra[0], already removed, and the last one, which was never accepted.
  // Neither may disturb the count.
  for (auto& a : extra) UnregisterAllocator(&a);
  EXPECT_EQ(GetAllocatorCount(), start);
}

TEST_F(MemoryManagerTest, InitializeHooksRunUnderTheTraceCode) {
  static CodeName_e s_seen = e_CodeName_NoStack;
  // The fixture has already initialized the manager, so the hook has to run during this very call.
  // The starting value of s_seen would give away a hook that did not run.
  AddInitializeHook([] { s_seen = GetCurrentCodeName(); });
  EXPECT_EQ(s_seen, e_CodeName_TraceSystem);
}

TEST_F(MemoryManagerTest, ShutdownSendsLaterRequestsToTheProcessHeap) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Shutdown affects the whole process, so it happens in a child. Blocks made before it, one small
  // and one from the heap, must still be accepted by Free afterwards, and a small request made
  // after it gets a service block instead of a bucket.
  EXPECT_EXIT(
      {
        void* small = AllocateAligned(32, 8, 0);
        void* large = AllocateAligned(4000, 8, 0);
        Shutdown();
        void* later = AllocateAligned(32, 8, 0);
        bool ok = FindBucket(later) == nullptr && ServiceOf(later)->m_Trace.IsValid() && GetDefaultHeap() == nullptr;
        Free(later);
        Free(small);
        Free(large);
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// HeapAllocator over its own area.
TEST(HeapAllocator, CapRefusesRequestsAndNamesTheHeap) {
  testsupport::AssertRecorder_c asserts;
  HeapAllocator heap("Capped", e_CodeName_Scaleform);
  uint32_t registered = GetAllocatorCount();
  ASSERT_TRUE(heap.Create(0, 1 << 20));
  EXPECT_EQ(GetAllocatorCount(), registered + 1);
  // Leaves 4096 bytes under the cap of 1 MiB, so the request for 8192 below must be refused even
  // though the heap isn't full.
  void* a = heap.Allocate((1 << 20) - 4096, 8);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(heap.GetUsedBytes(), (1u << 20) - 4096);
  EXPECT_GT(heap.GetFootprint(), heap.GetUsedBytes());
  EXPECT_EQ(heap.Allocate(8192, 8), nullptr);
  ASSERT_EQ(asserts.Count(), 1u);
  EXPECT_EQ(asserts.Calls()[0].message, "false\nCapped heap is out of memory.\n");
  EXPECT_EQ(asserts.Calls()[0].line, 86);
  EXPECT_EQ(asserts.Calls()[0].flags, 0x10u);
  heap.Free(a);
  EXPECT_EQ(heap.GetUsedBytes(), 0u);
  heap.Destroy();
  EXPECT_EQ(GetAllocatorCount(), registered);
}

TEST(HeapAllocator, OddAlignmentIsReportedAndRoundedUp) {
  testsupport::AssertRecorder_c asserts;
  HeapAllocator heap("Aligned", e_CodeName_Scaleform);
  heap.Create(1 << 16, 0);
  // 12 is served as 16. The assert is only a notice, and the allocation still succeeds.
  void* p = heap.Allocate(100, 12);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
  ASSERT_EQ(asserts.Count(), 1u);
  EXPECT_EQ(asserts.Calls()[0].message, "false\nAlignment 12 not a power of 2\n\n");
  EXPECT_EQ(asserts.Calls()[0].flags, 1u);
  void* q = heap.Allocate(100, 256);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(q) % 256, 0u);
  // The size is the 100 bytes requested, without the padding that the alignment of 256 may cost.
  EXPECT_EQ(heap.GetAllocationSize(q), 100u);
  heap.Free(q);
  // Reallocating to 0 frees the block, as the used bytes below confirm.
  EXPECT_EQ(heap.Reallocate(p, 0, 8), nullptr);
  EXPECT_EQ(heap.GetUsedBytes(), 0u);
}

TEST(HeapAllocator, ReallocateKeepsTheOldBlockWhenTheNewOneFails) {
  testsupport::AssertRecorder_c asserts;
  HeapAllocator heap("Realloc", e_CodeName_Scaleform);
  heap.Create(1 << 16, 0);
  auto* p = static_cast<uint8_t*>(heap.Allocate(64, 8));
  memset(p, 7, 64);
  // Only the first Reallocate fails. The second can succeed with the same p only because the first
  // left the old block alone.
  HeapArea_c::SetAllocationFailures(1);
  EXPECT_EQ(heap.Reallocate(p, 128, 8), nullptr);
  EXPECT_EQ(heap.GetAllocationSize(p), 64u);
  auto* q = static_cast<uint8_t*>(heap.Reallocate(p, 128, 8));
  ASSERT_NE(q, nullptr);
  // The last byte of the old block, so the whole of it was copied.
  EXPECT_EQ(q[63], 7);
  heap.Free(q);
}

HeapAllocator* g_pReportHeap = nullptr;
std::string g_LastReport;
// Allocates from the heap that is being reported on. If the report came while that heap's lock was
// held, this call would run into a lock its own thread already has.
int AllocatingHandler(const char* message, const char*, int32_t, uint32_t) {
  g_LastReport = message;
  // The report itself may use the heap whose lock was just released.
  void* p = g_pReportHeap->Allocate(32, 8);
  g_pReportHeap->Free(p);
  return 1;
}

TEST(HeapAllocator, CorruptionIsReportedAfterTheLockIsReleased) {
  HeapAllocator heap("Corrupt", e_CodeName_Scaleform);
  heap.Create(1 << 16, 0);
  // Set before the handler is installed, because the handler uses the pointer without a check.
  g_pReportHeap = &heap;
  AssertResetSites();
  AssertHandler_t previous = SetAssertHandler(&AllocatingHandler);
  auto* p = static_cast<uint8_t*>(heap.Allocate(24, 8));
  p[24] = 0;  // runs over into the guard after the block
  heap.Free(p);
  EXPECT_EQ(g_LastReport, "Fatal heap corruption error!");
  AssertResetSites();
  // Emptied so that the text of the first report can't stand in for the second.
  g_LastReport.clear();
  heap.GetHeap()->InjectCorruptionForTesting(false);
  EXPECT_EQ(g_LastReport, "Heap corruption error!");
  // The handler must go before the local heap does, since g_pReportHeap would then point to a dead
  // object.
  SetAssertHandler(previous);
  AssertResetSites();
}

}  // namespace
