#pragma once
// What the parts of the memory manager share, and nothing outside them includes:
// the size classes and their shapes, the address map of the class buckets, the
// per-thread call counters and the thread-local state the inline paths read.
// The parts: MemoryManager.cpp (set-up, shutdown, the allocator registry, the
// entry points that are not inline), MemoryManager.Buckets.cpp (the size
// classes' buckets and their address map), MemoryManager.ThreadCaches.cpp (the
// thread caches and the inline paths served from them), MemoryManager.HeapPath.cpp
// (the requests the size classes do not take) and MemoryManager.Statistics.cpp
// (the call counters). Everything here has hidden visibility: the library is
// linked statically, and the accesses stay direct ones.

#include <atomic>
#include <cstdint>
#include <new>

#include "CoreMemoryManager/MemoryBucket.h"
#include "CoreMemoryManager/MemoryManager.h"

class HeapAllocator;

namespace MemoryManager_n {
#pragma GCC visibility push(hidden)

inline constexpr const char* k_szSource = "CoreMemoryManager\\MemoryManager";
inline constexpr const char* k_szSourceWin32 = "CoreMemoryManager\\MemoryManager.Win32";

// Blocks asked for per new bucket, by size class (4, 8, ... 256 bytes).
inline constexpr uint32_t k_aSmallBlockCounts[k_nSmallBlockClassCount] = {
    576,   65536, 26560, 65536, 21696, 65536, 65536, 51264, 65536, 44288, 9280, 65536, 65536, 12416, 20544, 26176,
    31296, 12160, 55424, 8128,  11456, 65536, 17728, 3456,  10944, 4416,  4224, 2752,  16768, 15808, 3072,  576,
    10496, 21184, 65536, 1088,  38784, 16128, 65536, 9984,  6016,  192,   5440, 384,   2048,  320,   1408,  512,
    1920,  128,   3392,  2368,  5696,  384,   14592, 128,   5248,  192,   2880, 16128, 3392,  192,   192,   640,
};

// Raised while the manager serves itself: requests then take the heap path. The
// thread-local data the inline paths read take the local-exec model: the
// library is linked statically into programs, so each is one load at a fixed
// offset from the thread pointer.
[[gnu::tls_model("local-exec")]] extern constinit thread_local uint32_t t_nManagerDepth;
// Set by Shutdown: the size classes are gone.
extern std::atomic<bool> g_bShutDown;
// Null before the set-up and after shutdown.
extern HeapAllocator* g_pDefaultHeap;

// The size classes live in place (one cache line each), so the hot paths
// find a class without a load; g_aClasses says which exist.
alignas(MemoryBucketGroup_t) extern unsigned char g_aClassStorage[k_nSmallBlockClassCount][sizeof(MemoryBucketGroup_t)];
extern MemoryBucketGroup_t* g_aClasses[k_nSmallBlockClassCount];
inline MemoryBucketGroup_t* ClassAt(uint32_t index) {
  return std::launder(reinterpret_cast<MemoryBucketGroup_t*>(g_aClassStorage[index]));
}

// What the slow paths need of a size-class bucket, written once before the
// bucket is published and read-only after: the block area, the class and the
// index arithmetic. (The owner of a block handed out by a thread cache is in
// its guard word.)
struct BucketInfo_s {
  MemoryBucket* m_pBucket;
  uint8_t* m_pData;
  uint8_t* m_pDataEnd;
  uint8_t* m_pRecords;
  uint64_t m_nReciprocal;
  uint32_t m_nBlockSize;
  uint32_t m_nClass;
  uint32_t m_nCapacity;  // blocks of the bucket

  uint32_t IndexOf(const void* p) const {
    uint64_t offset = static_cast<uint64_t>(static_cast<const uint8_t*>(p) - m_pData);
    return static_cast<uint32_t>((static_cast<unsigned __int128>(offset) * m_nReciprocal) >> 64);
  }
  uint8_t* BlockAt(uint32_t index) const { return m_pData + uint64_t(index) * (m_nBlockSize + 4); }
};

// Address index of the registered buckets: bucket regions start on the
// allocation granularity and are whole multiples of it, so every 64 KiB chunk
// of the address space belongs to at most one bucket. Two levels (4 GiB per
// leaf) cover the 47-bit user address space; entries are set under the global
// lock when a bucket joins the registry and read without it. A bucket is
// published before any of its blocks is handed out, and registered buckets are
// never released, so a reader holding a block always finds its bucket.
constexpr uint32_t k_nChunkShift = 16;
constexpr uint32_t k_nLeafShift = 32;
constexpr uint32_t k_nLeafEntries = 1u << (k_nLeafShift - k_nChunkShift);
constexpr uint32_t k_nRootEntries = 1u << (47 - k_nLeafShift);
// An entry holds the bucket's address with its class in the low 16 bits (the
// region starts on a chunk) and a copy of the class's shape (below), so that a
// free finds the block and its class from the entry's line alone; the info
// record is for the slow paths. An entry without a bucket has a zero area.
struct alignas(32) BucketMapEntry_s {
  std::atomic<uintptr_t> m_nBucketAndClass;  // 0: no bucket
  std::atomic<BucketInfo_s*> m_pInfo;
  std::atomic<uint64_t> m_nReciprocal;
  std::atomic<uint64_t> m_nSpacingAndArea;  // the spacing in the low half, the area bytes in the high one
};
struct BucketMapLeaf_s {
  BucketMapEntry_s m_a[k_nLeafEntries];
};
// A root entry holds its leaf's distance from g_EmptyLeaf, a leaf of no
// buckets that is never written (zero pages): 0, the empty leaf, needs no
// test on the look-up.
extern constinit BucketMapLeaf_s g_EmptyLeaf;
extern std::atomic<intptr_t> g_aBucketMap[k_nRootEntries];
inline BucketMapLeaf_s* LeafAt(intptr_t distance) {
  return reinterpret_cast<BucketMapLeaf_s*>(reinterpret_cast<uintptr_t>(&g_EmptyLeaf) + distance);
}

// The same for every bucket of a class: set during the set-up, read-only after.
// The index of a block is offset * m_nReciprocal >> k_nShapeShift: exact for
// offsets below k_nMaxAreaBytes (the error of the rounded-up reciprocal times
// the offset stays under 2^k_nShapeShift / spacing), and the product fits in
// 64 bits. Buckets of a larger area are not made.
constexpr uint32_t k_nShapeShift = 40;
constexpr uint64_t k_nMaxAreaBytes = uint64_t(1) << 27;
constexpr uint64_t ShapeReciprocal(uint32_t spacing) {
  return ((uint64_t(1) << k_nShapeShift) + spacing - 1) / spacing;
}
// For every spacing (8 to 272 bytes) the rounding error times the largest
// offset stays below 2^k_nShapeShift, which makes the quotient exact, and the
// largest product fits.
constexpr bool ShapeReciprocalsExact() {
  for (uint32_t spacing = 8; spacing <= k_nSmallBlockClassLimit + 4; spacing += 4) {
    const uint64_t error = ShapeReciprocal(spacing) * spacing - (uint64_t(1) << k_nShapeShift);
    if (error * (k_nMaxAreaBytes - 1) >= (uint64_t(1) << k_nShapeShift) ||
        ShapeReciprocal(spacing) > UINT64_MAX / (k_nMaxAreaBytes - 1))
      return false;
  }
  return true;
}
static_assert(ShapeReciprocalsExact(), "block indexes from the shapes are exact and do not overflow");
struct ClassShape_s {
  uint64_t m_nReciprocal;  // 2^k_nShapeShift / spacing, rounded up
  uint32_t m_nSpacing;     // block size + 4
  uint32_t m_nAreaBytes;   // of the blocks and their guards; the code-name records follow
};
extern ClassShape_s g_aShapes[k_nSmallBlockClassCount];

// The entry of the chunk of `p`. An address past the user address space wraps
// onto the leaf of a low one: it lies farther from any block area found
// there than a bucket's size, so the area tests reject it.
inline const BucketMapEntry_s* LookUpEntry(const void* p) {
  const uintptr_t address = reinterpret_cast<uintptr_t>(p);
  const intptr_t leaf = g_aBucketMap[(address >> k_nLeafShift) & (k_nRootEntries - 1)].load(std::memory_order_acquire);
  return &LeafAt(leaf)->m_a[(address >> k_nChunkShift) & (k_nLeafEntries - 1)];
}

inline BucketInfo_s* LookUpBucketMap(const void* p) {
  if ((reinterpret_cast<uintptr_t>(p) >> k_nLeafShift) >= k_nRootEntries) return nullptr;
  const BucketMapEntry_s* entry = LookUpEntry(p);
  if (entry->m_nBucketAndClass.load(std::memory_order_acquire) == 0) return nullptr;
  return entry->m_pInfo.load(std::memory_order_relaxed);
}

// The size classes: made in place with their shapes during the set-up,
// destroyed by Shutdown (their buckets stay, still found by the address map).
void SetUpSizeClasses();
void DestroySizeClasses();
// The read-only record for a new bucket of the class of `size`, made before the
// class lock is taken (nothing is allocated under the allocator's locks).
BucketInfo_s* MakeBucketInfo(uint32_t size);
void FreeBucketInfo(BucketInfo_s* info);
// Makes a new current bucket for the class of `size` described by `info`
// (taken over on success: set to null), enters it in the registry and the
// address index. Runs under the class lock.
MemoryBucket* CreateClassBucket(MemoryBucketGroup_t* group, uint32_t size, BucketInfo_s*& info);
// A block of the class of `size` (a multiple of 4 from 4 to 256) straight
// from its buckets, under the class lock.
void* AllocateFromClass(uint32_t size);

// Call counters: each thread counts locally and adds its counts to the shared
// totals every k_nCounterBatch calls, when it reads them and when it ends.
constexpr uint32_t k_nCounterBatch = 256;
// The last request is kept the same way, so that the shared line is not
// written on every call: the caller's own last request is exact, another
// thread's shows once that thread reports.
// Plain thread-local data (no guard on each use); a separate object flushes it
// when the thread ends, armed by the thread's first count.
struct LocalCounters_s {
  // The last request's size with k_nHasLastRequest set (one store per call);
  // 0 when there was none since the last report.
  uint64_t m_nLastRequest;
  uint32_t m_nAllocations;
  uint32_t m_nFrees;
  uint32_t m_nLookups;
  uint32_t m_nLookupMisses;
  int32_t m_nUntilFlush;  // calls left before the next report; 0 before the first call
  bool m_bArmed;
  static constexpr uint64_t k_nHasLastRequest = uint64_t(1) << 32;
  void SetLastRequest(uint32_t size) { m_nLastRequest = k_nHasLastRequest | size; }
  // Adds the counts to the shared totals.
  void Flush();
  // Counts one call; false when the counts are to be reported now (FlushAndArm).
  bool CountCall() { return --m_nUntilFlush > 0; }
  void Count(uint32_t& counter) {
    ++counter;
    if (!CountCall()) FlushAndArm();
  }
  void FlushAndArm();
};
[[gnu::tls_model("local-exec")]] extern constinit thread_local LocalCounters_s t_Counters;

inline void CountAllocation(uint32_t size) {
  t_Counters.SetLastRequest(size);
  t_Counters.Count(t_Counters.m_nAllocations);
}
// The shared totals start from 0 (the set-up's own calls are not counted).
void ResetCounters();
void RecordFailedRequest(uint32_t size);

// The chunk also holds the header and the code-name records: only the block area counts.
inline BucketInfo_s* FindInfoInline(const void* p) {
  t_Counters.Count(t_Counters.m_nLookups);
  BucketInfo_s* info = LookUpBucketMap(p);
  if (info != nullptr && p >= info->m_pData && p < info->m_pDataEnd) return info;
  t_Counters.Count(t_Counters.m_nLookupMisses);
  return nullptr;
}

// The inline paths' figures of all thread caches.
struct FastCounts_s {
  uint64_t m_nAllocations = 0, m_nFrees = 0;
  int64_t m_nLiveCount = 0, m_nLiveBytes = 0;
};
FastCounts_s SumFastCounts();

// The heap path: a request the size classes do not take (or could not serve),
// behind its ServiceBlock. On failure: retried once after the low-memory
// handler ran, unless the manager is serving itself; fatal without k_nAllocNoFail.
void* AllocateFromHeap(uint32_t size, uint32_t alignment, uint32_t flags);
// A heap block's free, once counted.
void FreeHeapBlock(void* p);
// The bytes usable from `p` on in its heap block.
uint32_t GetHeapAllocationSize(const void* p);

#pragma GCC visibility pop
}  // namespace MemoryManager_n
