#include "CoreMemoryManager/MemoryManager.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "CoreCallstack/Callstack.h"
#include "CoreContainers/StaticVector.h"
#include "CoreDebug/Assert.h"
#include "CoreMemoryManager/AllocationHooks.h"
#include "CoreMemoryManager/CodeName.h"
#include "CoreMemoryManager/HeapAllocator.h"
#include "CoreMemoryManager/HeapArea.h"
#include "CoreMemoryManager/MemoryBucket.h"
#include "CoreMemoryManager/MemoryInfo.h"
#include "CoreMemoryManager/MemoryProfile.h"
#include "CoreMemoryManager/MemoryTracking.h"
#include "Platform/Kernel/VirtualMemory.h"

namespace MemoryManager_n {
std::atomic<bool> ManagerInternal::g_bReady{false};

namespace {
using ManagerInternal::g_bReady;

constexpr const char* k_szSource = "CoreMemoryManager\\MemoryManager";
constexpr const char* k_szSourceWin32 = "CoreMemoryManager\\MemoryManager.Win32";
constexpr uint32_t k_nRegistryGrowth = 4096;

// Blocks asked for per new bucket, by size class (4, 8, ... 268 bytes); the
// slack classes above 256 take the count of the 256-byte class.
constexpr uint32_t k_aSmallBlockCounts[k_nSmallBlockClassCount] = {
    576,   65536, 26560, 65536, 21696, 65536, 65536, 51264, 65536, 44288, 9280,  65536, 65536, 12416,
    20544, 26176, 31296, 12160, 55424, 8128,  11456, 65536, 17728, 3456,  10944, 4416,  4224,  2752,
    16768, 15808, 3072,  576,   10496, 21184, 65536, 1088,  38784, 16128, 65536, 9984,  6016,  192,
    5440,  384,   2048,  320,   1408,  512,   1920,  128,   3392,  2368,  5696,  384,   14592, 128,
    5248,  192,   2880,  16128, 3392,  192,   192,   640,   640,   640,   640,
};

std::once_flag g_InitOnce;
thread_local bool t_bInInitialize = false;
// The thread-local data the inline paths read take the local-exec model:
// the library is linked statically into programs, so each is one load at a
// fixed offset from the thread pointer.
[[gnu::tls_model("local-exec")]] thread_local uint32_t t_nManagerDepth = 0;
thread_local uint32_t t_nHookDepth = 0;

std::atomic<bool> g_bShutDown{false};

HeapAllocator* g_pDefaultHeap = nullptr;
bool g_bAllocatorRegistryReady = false;
StaticVector<AlignedAllocator*, k_nAllocatorCapacity> g_Allocators;

// The size classes live in place (one cache line each), so the hot paths
// find a class without a load; g_aClasses says which exist.
alignas(MemoryBucketGroup_t) unsigned char g_aClassStorage[k_nSmallBlockClassCount][sizeof(MemoryBucketGroup_t)];
MemoryBucketGroup_t* g_aClasses[k_nSmallBlockClassCount];
inline MemoryBucketGroup_t* ClassAt(uint32_t index) {
  return std::launder(reinterpret_cast<MemoryBucketGroup_t*>(g_aClassStorage[index]));
}

// The registry of small-block buckets, sorted by address, under the global
// lock. Look-ups go through the address index below instead of searching it.
MemoryBucket** g_ppRegistry = nullptr;
uint32_t g_nRegistryCount = 0;
uint32_t g_nRegistryCapacity = 0;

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
constinit BucketMapLeaf_s g_EmptyLeaf;
std::atomic<intptr_t> g_aBucketMap[k_nRootEntries];
// The leaves themselves, for the writers under the global lock (and so that the
// leaves are held by a pointer, not only by a distance).
BucketMapLeaf_s* g_apLeaves[k_nRootEntries];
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
ClassShape_s g_aShapes[k_nSmallBlockClassCount];

// The entry of the chunk of `p`. An address past the user address space wraps
// onto the leaf of a low one: it lies farther from any block area found
// there than a bucket's size, so the area tests reject it.
inline const BucketMapEntry_s* LookUpEntry(const void* p) {
  const uintptr_t address = reinterpret_cast<uintptr_t>(p);
  const intptr_t leaf = g_aBucketMap[(address >> k_nLeafShift) & (k_nRootEntries - 1)].load(std::memory_order_acquire);
  return &LeafAt(leaf)->m_a[(address >> k_nChunkShift) & (k_nLeafEntries - 1)];
}

BucketInfo_s* LookUpBucketMap(const void* p) {
  if ((reinterpret_cast<uintptr_t>(p) >> k_nLeafShift) >= k_nRootEntries) return nullptr;
  const BucketMapEntry_s* entry = LookUpEntry(p);
  if (entry->m_nBucketAndClass.load(std::memory_order_acquire) == 0) return nullptr;
  return entry->m_pInfo.load(std::memory_order_relaxed);
}

// Enters every chunk of the bucket's region; false when a leaf cannot be made.
// Runs under the global lock.
bool AddToBucketMap(BucketInfo_s* info, uint64_t regionSize) {
  uintptr_t first = reinterpret_cast<uintptr_t>(info->m_pBucket);
  uintptr_t last = first + regionSize - 1;
  if ((last >> k_nLeafShift) >= k_nRootEntries || (first & ((uintptr_t(1) << k_nChunkShift) - 1)) != 0) return false;
  for (uintptr_t chunk = first >> k_nChunkShift; chunk <= (last >> k_nChunkShift); ++chunk) {
    const uintptr_t slot = chunk >> (k_nLeafShift - k_nChunkShift);
    BucketMapLeaf_s* leaf = g_apLeaves[slot];
    if (leaf == nullptr) {
      // One huge page where the kernel allows: the frees of blocks of many
      // buckets then read the map through one address translation.
      static_assert(sizeof(BucketMapLeaf_s) == (size_t(2) << 20), "a leaf is one huge page");
      leaf = static_cast<BucketMapLeaf_s*>(aligned_alloc(sizeof(BucketMapLeaf_s), sizeof(BucketMapLeaf_s)));
      if (leaf == nullptr) return false;
      vkKernel_n::AdviseHugePages(leaf, sizeof(BucketMapLeaf_s));
      memset(static_cast<void*>(leaf), 0, sizeof(BucketMapLeaf_s));
      g_apLeaves[slot] = leaf;
      g_aBucketMap[slot].store(
          static_cast<intptr_t>(reinterpret_cast<uintptr_t>(leaf) - reinterpret_cast<uintptr_t>(&g_EmptyLeaf)),
          std::memory_order_release);
    }
    BucketMapEntry_s& entry = leaf->m_a[chunk & (k_nLeafEntries - 1)];
    const ClassShape_s& shape = g_aShapes[info->m_nClass];
    entry.m_pInfo.store(info, std::memory_order_relaxed);
    entry.m_nReciprocal.store(shape.m_nReciprocal, std::memory_order_relaxed);
    entry.m_nSpacingAndArea.store(shape.m_nSpacing | uint64_t(shape.m_nAreaBytes) << 32, std::memory_order_relaxed);
    entry.m_nBucketAndClass.store(first | info->m_nClass, std::memory_order_release);
  }
  return true;
}

void RemoveFromBucketMap(BucketInfo_s* info, uint64_t regionSize) {
  uintptr_t first = reinterpret_cast<uintptr_t>(info->m_pBucket);
  uintptr_t last = first + regionSize - 1;
  for (uintptr_t chunk = first >> k_nChunkShift; chunk <= (last >> k_nChunkShift); ++chunk) {
    BucketMapLeaf_s* leaf = g_apLeaves[chunk >> (k_nLeafShift - k_nChunkShift)];
    if (leaf == nullptr) continue;
    BucketMapEntry_s& entry = leaf->m_a[chunk & (k_nLeafEntries - 1)];
    if (entry.m_pInfo.load(std::memory_order_relaxed) != info) continue;
    entry.m_nBucketAndClass.store(0, std::memory_order_release);
    entry.m_nSpacingAndArea.store(0, std::memory_order_relaxed);
  }
}

// Call counters: each thread counts locally and adds its counts to the shared
// totals every k_nCounterBatch calls, when it reads them and when it ends.
constexpr uint32_t k_nCounterBatch = 256;
// On a cache line of their own: every thread's flush writes them.
struct alignas(64) SharedCounters_s {
  std::atomic<uint64_t> m_nAllocations{0};
  std::atomic<uint64_t> m_nFrees{0};
  std::atomic<uint32_t> m_nLastRequest{0};
  std::atomic<uint32_t> m_nLastFailedRequest{0};
  std::atomic<uint64_t> m_nLookups{0};
  std::atomic<uint64_t> m_nLookupMisses{0};
};
SharedCounters_s g_Shared;
std::atomic<uint64_t>& g_nAllocations = g_Shared.m_nAllocations;
std::atomic<uint64_t>& g_nFrees = g_Shared.m_nFrees;
std::atomic<uint32_t>& g_nLastRequest = g_Shared.m_nLastRequest;
std::atomic<uint32_t>& g_nLastFailedRequest = g_Shared.m_nLastFailedRequest;
std::atomic<uint64_t>& g_nLookups = g_Shared.m_nLookups;
std::atomic<uint64_t>& g_nLookupMisses = g_Shared.m_nLookupMisses;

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
  void Flush() {
    if (m_nLastRequest != 0) g_nLastRequest.store(static_cast<uint32_t>(m_nLastRequest), std::memory_order_relaxed);
    m_nLastRequest = 0;
    if (m_nAllocations) g_nAllocations.fetch_add(m_nAllocations, std::memory_order_relaxed);
    if (m_nFrees) g_nFrees.fetch_add(m_nFrees, std::memory_order_relaxed);
    if (m_nLookups) g_nLookups.fetch_add(m_nLookups, std::memory_order_relaxed);
    if (m_nLookupMisses) g_nLookupMisses.fetch_add(m_nLookupMisses, std::memory_order_relaxed);
    m_nAllocations = m_nFrees = m_nLookups = m_nLookupMisses = 0;
  }
  // Counts one call; false when the counts are to be reported now (FlushAndArm).
  bool CountCall() { return --m_nUntilFlush > 0; }
  void Count(uint32_t& counter) {
    ++counter;
    if (!CountCall()) FlushAndArm();
  }
  void FlushAndArm();
};
[[gnu::tls_model("local-exec")]] constinit thread_local LocalCounters_s t_Counters = {};

struct CounterFlusher_s {
  bool m_bArmed = false;
  ~CounterFlusher_s() {
    if (m_bArmed) t_Counters.Flush();
  }
};
thread_local CounterFlusher_s t_CounterFlusher;

void LocalCounters_s::FlushAndArm() {
  if (!m_bArmed) {
    t_CounterFlusher.m_bArmed = true;
    m_bArmed = true;
  }
  m_nUntilFlush = k_nCounterBatch;
  Flush();
}

std::atomic<LowMemoryHandler_t> g_pLowMemoryHandler{nullptr};

std::mutex g_HookLock;
std::vector<InitializeHook_t>* g_pHooks = nullptr;

// Stand-in for the process heap: used when there is no default heap.
HeapArea_c* ProcessHeap() {
  static HeapArea_c* heap = HeapArea_c::Create(0);
  return heap;
}

uint16_t g_aCrcTable[256];
std::once_flag g_CrcOnce;

void BuildCrcTable() {
  for (uint32_t i = 0; i < 256; ++i) {
    uint16_t c = static_cast<uint16_t>(i);
    for (int k = 0; k < 8; ++k) c = (c & 1) ? static_cast<uint16_t>((c >> 1) ^ 0xA001) : static_cast<uint16_t>(c >> 1);
    g_aCrcTable[i] = c;
  }
}

uint32_t RoundAlignment(uint32_t alignment) {
  if (alignment < 8) alignment = 8;
  if (alignment & (alignment - 1)) {
    uint32_t a = 8;
    while (a < alignment && a < 0x80000000u) a <<= 1;
    alignment = a;
  }
  return alignment;
}

void TrimProcessHeap() { vkKernel_n::TrimProcessHeap(); }

void RunInitialize() {
  t_bInInitialize = true;
  InitSystemInfo();
  vkCallstack_n::EnsureDbgHelp();
  GetGlobalLock();

  g_pDefaultHeap = new HeapAllocator("MemoryManager default", e_CodeName_DefaultHeap);
  g_pDefaultHeap->Create(k_nDefaultHeapCapacity, 0);  // the registry is not ready: no registration yet
  g_Allocators.PushBack(g_pDefaultHeap);
  g_bAllocatorRegistryReady = true;

  {
    DepthScope_c depth;
    for (uint32_t i = 0; i < k_nSmallBlockClassCount; ++i) {
      g_aClasses[i] = new (g_aClassStorage[i]) MemoryBucketGroup_t(nullptr, false);
      const uint32_t size = i * 4 + 4;
      g_aShapes[i].m_nReciprocal = ShapeReciprocal(size + 4);
      g_aShapes[i].m_nSpacing = size + 4;
      g_aShapes[i].m_nAreaBytes = GetBucketBlockCapacity(size, k_aSmallBlockCounts[i]) * (size + 4);
    }
  }
  t_Counters.Flush();
  g_nAllocations = 0;
  g_nFrees = 0;
  g_nLastRequest = 0;
  g_nLastFailedRequest = 0;
  g_nLookups = 0;
  g_nLookupMisses = 0;

  ClearProfileFlags();
  g_bReady.store(true, std::memory_order_release);

  CodeNameInternal::Start();
  {
    CodeNameScope_c scope(e_CodeName_TraceSystem);
    std::vector<InitializeHook_t> hooks;
    {
      std::lock_guard<std::mutex> lock(g_HookLock);
      if (g_pHooks) hooks = *g_pHooks;
    }
    for (InitializeHook_t hook : hooks) hook();
    InitTraceMap(k_nTraceMapCapacity);
    InstallAllocationHooks();
  }
  t_bInInitialize = false;
}

// Inserts a new small-block bucket at its sorted place; false when the array
// cannot grow. Runs under the global lock.
bool InsertIntoRegistry(MemoryBucket* bucket) {
  MemoryBucket** array = g_ppRegistry;
  uint32_t count = g_nRegistryCount;
  MemoryBucket** pos = std::lower_bound(array, array + count, bucket);
  uint32_t index = static_cast<uint32_t>(pos - array);
  if (count == g_nRegistryCapacity) {
    uint32_t capacity = g_nRegistryCapacity + k_nRegistryGrowth;
    auto** grown = static_cast<MemoryBucket**>(AllocateAligned(capacity * sizeof(MemoryBucket*), 8, 0));
    if (grown == nullptr) return false;
    if (index) memcpy(grown, array, index * sizeof(MemoryBucket*));
    grown[index] = bucket;
    if (count > index) memcpy(grown + index + 1, array + index, (count - index) * sizeof(MemoryBucket*));
    g_ppRegistry = grown;
    g_nRegistryCount = count + 1;
    g_nRegistryCapacity = capacity;
    Free(array);
    return true;
  }
  memmove(array + index + 1, array + index, (count - index) * sizeof(MemoryBucket*));
  array[index] = bucket;
  g_nRegistryCount = count + 1;
  return true;
}

}  // namespace

uint16_t Crc16(const void* data, uint32_t size) {
  std::call_once(g_CrcOnce, BuildCrcTable);
  const auto* p = static_cast<const uint8_t*>(data);
  uint16_t crc = 0;
  for (uint32_t i = 0; i < size; ++i) crc = static_cast<uint16_t>((crc >> 8) ^ g_aCrcTable[(crc ^ p[i]) & 0xFF]);
  return crc;
}

void TraceServiceBlock::ComputeCrc() { m_nCrc = Crc16(reinterpret_cast<const uint8_t*>(this) + 4, 12); }

bool TraceServiceBlock::IsValid() const {
  return m_nMagic == k_nServiceBlockMagic && m_nSize != 0 &&
         m_nCrc == Crc16(reinterpret_cast<const uint8_t*>(this) + 4, 12);
}

std::recursive_mutex& GetGlobalLock() {
  static std::recursive_mutex* lock = new std::recursive_mutex;
  return *lock;
}

uint32_t GetManagerDepth() { return t_nManagerDepth; }
DepthScope_c::DepthScope_c() { ++t_nManagerDepth; }
DepthScope_c::~DepthScope_c() { --t_nManagerDepth; }
uint32_t& HookDepth() { return t_nHookDepth; }

void ManagerInternal::InitializeSlow() {
  if (t_bInInitialize) return;
  std::call_once(g_InitOnce, RunInitialize);
}

void AddInitializeHook(InitializeHook_t hook) {
  {
    std::lock_guard<std::mutex> lock(g_HookLock);
    if (g_pHooks == nullptr) g_pHooks = new std::vector<InitializeHook_t>;
    g_pHooks->push_back(hook);
  }
  if (g_bReady.load(std::memory_order_acquire) && !t_bInInitialize) {
    CodeNameScope_c scope(e_CodeName_TraceSystem);
    hook();
  }
}

uint32_t GetSmallBlockCount(uint32_t size) {
  if (size < 4 || size > k_nSmallBlockClassLimit) return 0;
  return k_aSmallBlockCounts[size / 4 - 1];
}

MemoryBucketGroup_t* GetSmallBlockClass(uint32_t index) {
  Initialize();
  return index < k_nSmallBlockClassCount ? g_aClasses[index] : nullptr;
}

namespace {

// The read-only record for a new bucket of the class of `size`, made before the
// class lock is taken (nothing is allocated under the allocator's locks).
BucketInfo_s* MakeBucketInfo(uint32_t size) {
  void* memory = calloc(1, sizeof(BucketInfo_s));
  if (memory == nullptr) return nullptr;
  auto* info = new (memory) BucketInfo_s{};
  info->m_nCapacity = GetBucketBlockCapacity(size, k_aSmallBlockCounts[size / 4 - 1]);
  return info;
}

void FreeBucketInfo(BucketInfo_s* info) { free(info); }

// Makes a new current bucket for the class of `size` described by `info`
// (taken over on success: set to null), enters it in the registry and the
// address index. Runs under the class lock.
__attribute__((noinline)) MemoryBucket* CreateClassBucket(MemoryBucketGroup_t* group, uint32_t size,
                                                          BucketInfo_s*& info) {
  MemoryBucket* bucket = group->CreateBucket(size, k_aSmallBlockCounts[size / 4 - 1]);
  if (bucket == nullptr) return nullptr;
  // The free path takes the block area from the class's shape: a bucket of
  // another shape (the granularity changed since the set-up) is not used.
  if (bucket->m_BlockCount != info->m_nCapacity ||
      uint64_t(bucket->m_BlockCount) * (size + 4) != g_aShapes[size / 4 - 1].m_nAreaBytes ||
      g_aShapes[size / 4 - 1].m_nAreaBytes >= k_nMaxAreaBytes) {
    group->RemoveBucket(bucket);
    ReleaseBucketRegion(bucket);
    return nullptr;
  }
  info->m_pBucket = bucket;
  info->m_pData = bucket->Data();
  info->m_pDataEnd = bucket->End();
  info->m_pRecords = bucket->End();
  info->m_nReciprocal = MemoryBucketInternal::k_Reciprocals.m_a[size / 4];
  info->m_nBlockSize = size;
  info->m_nClass = size / 4 - 1;
  {
    std::lock_guard<std::recursive_mutex> global(GetGlobalLock());
    uint64_t region = GetBucketRegionSize(size, k_aSmallBlockCounts[size / 4 - 1]);
    bool mapped = AddToBucketMap(info, region);
    if (!mapped || !InsertIntoRegistry(bucket)) {
      RemoveFromBucketMap(info, region);
      group->RemoveBucket(bucket);
      ReleaseBucketRegion(bucket);
      return nullptr;
    }
  }
  info = nullptr;
  return bucket;
}

// A block of the class of `size` (a multiple of 4 from 4 to 268) straight
// from its buckets, under the class lock.
void* AllocateFromClass(uint32_t size) {
  MemoryBucketGroup_t* group = ClassAt(size / 4 - 1);
  BucketInfo_s* info = nullptr;
  void* block = nullptr;
  for (;;) {
    {
      BucketGroupLock_c classLock(group);
      MemoryBucket* bucket = group->m_pCurrentBucket;
      if (bucket != nullptr && bucket->m_FreeCount != 0) {
        block = bucket->AllocateBlockInline(group);
        break;
      }
      if (info != nullptr) {
        bucket = CreateClassBucket(group, size, info);
        if (bucket != nullptr) block = bucket->AllocateBlock(group);
        break;
      }
    }
    info = MakeBucketInfo(size);
    if (info == nullptr) return nullptr;
  }
  FreeBucketInfo(info);  // unused: another thread made the bucket, or it could not be made
  return block;
}

// The thread caches. Each thread makes its cache on its first small request;
// the records live in a table (an id of 16 bits names a cache in the owner
// entries of the buckets) and are never freed: an ended thread's record waits
// on the spare list for the next thread. While in a cache a block carries the
// cached mark; its contents are not kept (the free pattern is written when it
// goes back to its bucket and checked when it leaves the bucket).
constexpr uint32_t k_nCacheRefill = 16;
constexpr uint32_t k_nMaxThreadCaches = MEMORYBUCKET_OwnerLimit - 1;
constexpr uintptr_t k_nRemoteClosed = 1;

struct CacheEntry_s {
  uint8_t* m_pBlock;
  uint8_t* m_pRecord;  // the block's code-name record
};
struct alignas(64) ThreadCache_s {
  // Blocks freed by other threads, linked through their first 8 bytes;
  // k_nRemoteClosed while no thread owns the record. On a line of its own.
  std::atomic<uintptr_t> m_Remote;
  alignas(64) uint32_t m_nId;
  uint32_t m_nUsedMark;  // the guard of a block this cache hands out
  // k_nThreadCacheCapacity while the inline paths are on, else 0 (g_nInlineLimit):
  // one test covers both the count and the switch. Set under g_CacheListLock.
  std::atomic<uint32_t> m_nInlineLimit;
  // The figures of the inline paths, written only by the thread that holds the
  // record and kept across holders (records are never freed); the readers of
  // the call counters and live figures add up all records. The inline
  // allocations are counted; the inline frees follow from the blocks held:
  // per class, the blocks the general paths moved into the cache less those
  // they moved out (m_aMoved) are the blocks held (m_aCounts) plus those the
  // inline allocations handed out and the inline frees have not taken back.
  uint64_t m_nFastAllocations;
  ThreadCache_s* m_pNextSpare;
  // Class 0 (4 bytes) stays empty: a block has no room for the link. The
  // counts are kept together, so that the hot ones share a few lines.
  uint32_t m_aCounts[k_nSmallBlockClassCount];
  int64_t m_aMoved[k_nSmallBlockClassCount];
  // A class's stack spans 9 lines, not 8: the tops of the classes' stacks
  // fall into all sets of the data cache rather than into an eighth of them.
  CacheEntry_s m_aEntries[k_nSmallBlockClassCount][k_nThreadCacheCapacity + 4];
};

std::atomic<ThreadCache_s*> g_apCaches[k_nMaxThreadCaches + 1];
std::mutex g_CacheListLock;
ThreadCache_s* g_pSpareCaches = nullptr;
uint32_t g_nCacheCount = 0;
// Every cache's m_nInlineLimit, set by SetInlineLimits; under g_CacheListLock.
uint32_t g_nInlineLimit = k_nThreadCacheCapacity;

[[gnu::tls_model("local-exec")]] constinit thread_local ThreadCache_s* t_pCache = nullptr;

// The figures of the calling thread's record are read by other threads: they
// change by relaxed atomic stores, which are plain stores here.
template <class T>
inline void StoreFigure(T& figure, T value) {
  std::atomic_ref<T>(figure).store(value, std::memory_order_relaxed);
}
template <class T>
inline T LoadFigure(T& figure) {
  return std::atomic_ref<T>(figure).load(std::memory_order_relaxed);
}
inline void SetHeld(ThreadCache_s* cache, uint32_t cls, uint32_t held) { StoreFigure(cache->m_aCounts[cls], held); }
// The general paths moved `n` blocks of the class into the cache (out of it when negative).
inline void AddMoved(ThreadCache_s* cache, uint32_t cls, int64_t n) {
  StoreFigure(cache->m_aMoved[cls], cache->m_aMoved[cls] + n);
}

// The inline paths' figures of all records.
struct FastCounts_s {
  uint64_t m_nAllocations = 0, m_nFrees = 0;
  int64_t m_nLiveCount = 0, m_nLiveBytes = 0;
};
FastCounts_s SumFastCounts() {
  FastCounts_s sum;
  std::lock_guard<std::mutex> lock(g_CacheListLock);
  for (uint32_t id = 1; id <= g_nCacheCount; ++id) {
    ThreadCache_s* cache = g_apCaches[id].load(std::memory_order_acquire);
    if (cache == nullptr) continue;
    int64_t live = 0;
    for (uint32_t cls = 0; cls < k_nSmallBlockClassCount; ++cls) {
      const int64_t out = LoadFigure(cache->m_aMoved[cls]) - int64_t(LoadFigure(cache->m_aCounts[cls]));
      live += out;
      sum.m_nLiveBytes += out * int64_t(cls * 4 + 4);
    }
    const uint64_t allocations = LoadFigure(cache->m_nFastAllocations);
    sum.m_nAllocations += allocations;
    sum.m_nFrees += allocations - uint64_t(live);
    sum.m_nLiveCount += live;
  }
  return sum;
}
constinit thread_local bool t_bCacheRetired = false;  // the thread is ending: no new cache

void ReleaseCache();
struct CacheReleaser_s {
  bool m_bArmed = false;
  ~CacheReleaser_s() {
    if (!m_bArmed) return;
    ReleaseCache();
    t_bCacheRetired = true;
  }
};
thread_local CacheReleaser_s t_CacheReleaser;

__attribute__((noinline)) ThreadCache_s* MakeThreadCache() {
  if (t_bCacheRetired || g_bShutDown.load(std::memory_order_relaxed)) return nullptr;
  ThreadCache_s* cache = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_CacheListLock);
    if (g_pSpareCaches != nullptr) {
      cache = g_pSpareCaches;
      g_pSpareCaches = cache->m_pNextSpare;
    }
  }
  if (cache == nullptr) {
    void* mem = aligned_alloc(alignof(ThreadCache_s), sizeof(ThreadCache_s));
    if (mem == nullptr) return nullptr;
    memset(mem, 0, sizeof(ThreadCache_s));
    cache = static_cast<ThreadCache_s*>(mem);
    uint32_t id;
    {
      std::lock_guard<std::mutex> lock(g_CacheListLock);
      id = g_nCacheCount < k_nMaxThreadCaches ? ++g_nCacheCount : 0;
    }
    if (id == 0) {
      free(mem);
      return nullptr;  // this thread goes to the classes directly
    }
    cache->m_nId = id;
    cache->m_nUsedMark = MemoryBucket_n::UsedMarkOf(id);
  }
  cache->m_pNextSpare = nullptr;
  cache->m_Remote.store(0, std::memory_order_release);
  {
    // Under the lock SetInlineLimits takes: either it finds the cache or the
    // cache finds the switch it set.
    std::lock_guard<std::mutex> lock(g_CacheListLock);
    cache->m_nInlineLimit.store(g_nInlineLimit, std::memory_order_relaxed);
    g_apCaches[cache->m_nId].store(cache, std::memory_order_release);
  }
  t_CacheReleaser.m_bArmed = true;
  t_pCache = cache;
  return cache;
}

// Gives a cached block back to its bucket; the caller holds the class lock.
void ReturnToBucket(uint8_t* block) {
  BucketInfo_s* info = LookUpBucketMap(block);
  uint32_t index = info->IndexOf(block);
  info->m_pBucket->ReturnCachedBlock(block, index);
}

// Returns the oldest `count` blocks of a class's cache to the buckets.
__attribute__((noinline)) void FlushClass(ThreadCache_s* cache, uint32_t cls, uint32_t count) {
  const uint32_t held = cache->m_aCounts[cls];
  CacheEntry_s* entries = cache->m_aEntries[cls];
  if (count > held) count = held;
  if (count == 0) return;
  {
    BucketGroupLock_c lock(ClassAt(cls));
    for (uint32_t i = 0; i < count; ++i) ReturnToBucket(entries[i].m_pBlock);
  }
  memmove(entries, entries + count, (held - count) * sizeof(CacheEntry_s));
  SetHeld(cache, cls, held - count);
  AddMoved(cache, cls, -int64_t(count));
}

// Adds a block that a general path moved into the class's cache (making room
// when it is full).
void MoveIntoCache(ThreadCache_s* cache, uint32_t cls, CacheEntry_s entry) {
  if (cache->m_aCounts[cls] == k_nThreadCacheCapacity) FlushClass(cache, cls, k_nThreadCacheCapacity / 2);
  const uint32_t held = cache->m_aCounts[cls];
  cache->m_aEntries[cls][held] = entry;
  SetHeld(cache, cls, held + 1);
  AddMoved(cache, cls, 1);
}

// Moves the blocks other threads handed back into the class caches.
__attribute__((noinline)) void DrainRemote(ThreadCache_s* cache) {
  uintptr_t head = cache->m_Remote.exchange(0, std::memory_order_acquire);
  while (head != 0) {
    auto* block = reinterpret_cast<uint8_t*>(head);
    memcpy(&head, block, sizeof head);
    BucketInfo_s* info = LookUpBucketMap(block);
    uint32_t index = info->IndexOf(block);
    MoveIntoCache(cache, info->m_nClass, {block, info->m_pRecords + uint64_t(index) * 8});
  }
}

// Empties the calling thread's cache into the buckets and puts the record on
// the spare list.
void ReleaseCache() {
  ThreadCache_s* cache = t_pCache;
  if (cache == nullptr) return;
  t_pCache = nullptr;
  uintptr_t head = cache->m_Remote.exchange(k_nRemoteClosed, std::memory_order_acq_rel);
  if (!g_bShutDown.load(std::memory_order_relaxed)) {
    // Blocks handed back go to their buckets; from now on other threads
    // return this record's blocks there themselves.
    while (head != 0) {
      auto* block = reinterpret_cast<uint8_t*>(head);
      memcpy(&head, block, sizeof head);
      BucketGroupLock_c lock(ClassAt(LookUpBucketMap(block)->m_nClass));
      ReturnToBucket(block);
    }
    for (uint32_t cls = 1; cls < k_nSmallBlockClassCount; ++cls) FlushClass(cache, cls, cache->m_aCounts[cls]);
  } else {
    // The classes are gone: the blocks stay reserved.
    for (uint32_t cls = 0; cls < k_nSmallBlockClassCount; ++cls) {
      AddMoved(cache, cls, -int64_t(cache->m_aCounts[cls]));
      SetHeld(cache, cls, 0);
    }
  }
  std::lock_guard<std::mutex> lock(g_CacheListLock);
  cache->m_pNextSpare = g_pSpareCaches;
  g_pSpareCaches = cache;
}

// The thread caches draw on k_nCacheLanes buckets of each class at once, a
// cache on lane id % k_nCacheLanes: threads of different lanes do not get
// blocks that lie side by side, so they do not write the same cache lines.
// A class then has up to k_nCacheLanes buckets more than it would otherwise.
// Changed under the class lock; class buckets are never released.
constexpr uint32_t k_nCacheLanes = 4;
MemoryBucket* g_aLaneBuckets[k_nSmallBlockClassCount][k_nCacheLanes];

// The lane's bucket with a free block: its current one, else the fullest
// bucket with a free block that no other lane draws on. Null when there is
// none (a bucket is to be made). Runs under the class lock.
MemoryBucket* LaneBucket(MemoryBucketGroup_t* group, uint32_t cls, uint32_t lane) {
  MemoryBucket*& current = g_aLaneBuckets[cls][lane];
  if (current != nullptr && current->m_FreeCount != 0) return current;
  MemoryBucket* best = nullptr;
  for (MemoryBucket* b = group->m_pFirstBucket; b != nullptr; b = b->m_pNext) {
    if (b->m_FreeCount == 0 || (best != nullptr && b->m_FreeCount >= best->m_FreeCount)) continue;
    bool other = false;
    for (uint32_t l = 0; l < k_nCacheLanes; ++l) other |= l != lane && g_aLaneBuckets[cls][l] == b;
    if (!other) best = b;
  }
  current = best;
  return best;
}

// Takes up to k_nCacheRefill blocks of the class from its lane's bucket into
// the cache; makes a bucket when the lane has none with a free block.
__attribute__((noinline)) void Refill(ThreadCache_s* cache, uint32_t cls, uint32_t size) {
  MemoryBucketGroup_t* group = ClassAt(cls);
  uint32_t held = cache->m_aCounts[cls];
  BucketInfo_s* info = nullptr;
  uint32_t taken = 0;
  bool failed = false;
  for (;;) {
    {
      BucketGroupLock_c lock(group);
      BucketInfo_s* current = nullptr;
      const uint32_t lane = cache->m_nId % k_nCacheLanes;
      while (taken < k_nCacheRefill) {
        MemoryBucket* bucket = LaneBucket(group, cls, lane);
        if (bucket == nullptr) {
          if (info == nullptr) break;  // made outside the lock below
          MemoryBucket* made = CreateClassBucket(group, size, info);
          if (made == nullptr) {
            failed = true;
            break;
          }
          g_aLaneBuckets[cls][lane] = made;
          continue;
        }
        auto* block = static_cast<uint8_t*>(bucket->TakeBlockForCache(group));
        if (block == nullptr) {
          failed = true;
          break;
        }
        if (current == nullptr || current->m_pBucket != bucket) current = LookUpBucketMap(block);
        uint32_t index = current->IndexOf(block);
        cache->m_aEntries[cls][held++] = {block, current->m_pRecords + uint64_t(index) * 8};
        ++taken;
      }
    }
    if (taken != 0 || failed || info != nullptr) break;
    info = MakeBucketInfo(size);
    if (info == nullptr) break;
  }
  SetHeld(cache, cls, held);
  AddMoved(cache, cls, taken);
  FreeBucketInfo(info);
}

// A cached block whose guard was written while it was cached: reported, and
// the block is not used again.
__attribute__((noinline)) void ReportCachedOverwrite(uint8_t* block, uint32_t cls, uint32_t guard) {
  BucketInfo_s* info = LookUpBucketMap(block);
  BucketGroupLock_c lock(ClassAt(cls));
  info->m_pBucket->ReportCachedBlockOverwrite(block, info->IndexOf(block), guard);
}

// Puts the calling thread's code names into a block's record. It is written
// only when it changes: neighbouring records may be another thread's, and most
// blocks come back to the thread that used them.
inline void RecordThreadCodeNames(uint8_t* record) {
  const uint64_t codes = ThreadCodeNames8();
  uint64_t recorded;
  memcpy(&recorded, record, 8);
  if (recorded != codes) memcpy(record, &codes, 8);
}

// Hands out the newest block of the class's cache, which must not be empty.
inline void* TakeFromCache(ThreadCache_s* cache, uint32_t cls, uint32_t size) {
  const uint32_t held = cache->m_aCounts[cls] - 1;
  const CacheEntry_s entry = cache->m_aEntries[cls][held];
  SetHeld(cache, cls, held);
  AddMoved(cache, cls, -1);
  uint32_t* guard = reinterpret_cast<uint32_t*>(entry.m_pBlock + size);
  if (__builtin_expect(*guard != MEMORYBUCKET_CachedBlockMark, 0)) {
    ReportCachedOverwrite(entry.m_pBlock, cls, *guard);
    return nullptr;
  }
  *guard = cache->m_nUsedMark;
  RecordThreadCodeNames(entry.m_pRecord);
  OnAllocateTracked(entry.m_pRecord, size);
  if (__builtin_expect(TrackingInternal::IsProfileActive(), 0))
    TrackAllocation(entry.m_pBlock, LookUpBucketMap(entry.m_pBlock)->m_pBucket, size, k_nTrackKindPooled);
  return entry.m_pBlock;
}

// The small path when the class's cache is empty or the thread has none yet.
__attribute__((noinline)) void* AllocateSmallSlow(uint32_t cls, uint32_t size) {
  if (cls != 0) {
    ThreadCache_s* cache = t_pCache;
    if (cache == nullptr) cache = MakeThreadCache();
    if (cache != nullptr) {
      if (cache->m_Remote.load(std::memory_order_relaxed) != 0) DrainRemote(cache);
      if (cache->m_aCounts[cls] == 0) Refill(cache, cls, size);
      return cache->m_aCounts[cls] != 0 ? TakeFromCache(cache, cls, size) : nullptr;
    }
  }
  return AllocateFromClass(size);
}

// A block freed on a thread other than its cache's: pushed onto that cache's
// list, or given straight back to its bucket when the cache's thread has ended.
// The block carries the cached mark.
void FreeToOtherCache(ThreadCache_s* target, BucketInfo_s* info, uint8_t* block, uint32_t index) {
  uintptr_t head = target->m_Remote.load(std::memory_order_relaxed);
  for (;;) {
    if (head == k_nRemoteClosed) {
      BucketGroupLock_c lock(ClassAt(info->m_nClass));
      info->m_pBucket->ReturnCachedBlock(block, index);
      return;
    }
    memcpy(block, &head, sizeof head);
    if (target->m_Remote.compare_exchange_weak(head, reinterpret_cast<uintptr_t>(block), std::memory_order_release,
                                               std::memory_order_relaxed))
      return;
  }
}

// The free of a small block that does not go to the calling thread's cache,
// by the owner its guard names: none (straight back to its bucket), another
// thread's cache, or no owner at all because the guard is not a used mark (a
// double free, left alone, or an overwritten guard: reported, and the block
// goes back to its bucket, since the cache it came from is no longer known).
__attribute__((noinline)) void FreeSmallElsewhere(uint32_t owner, BucketInfo_s* info, uint8_t* block, uint32_t index) {
  ThreadCache_s* target =
      owner != 0 && owner < MEMORYBUCKET_OwnerLimit ? g_apCaches[owner].load(std::memory_order_acquire) : nullptr;
  if (target == nullptr) {
    // Checks the guard again and reports it when it is not the plain used mark.
    BucketGroupLock_c lock(ClassAt(info->m_nClass));
    info->m_pBucket->FreeBlockAtInline(block, index);
    return;
  }
  const uint32_t size = info->m_nBlockSize;
  OnFreeTracked(info->m_pRecords + uint64_t(index) * 8, size);
  if (TrackingInternal::IsProfileActive()) TrackFree(block, info->m_pBucket, size, k_nTrackKindPooled);
  *reinterpret_cast<uint32_t*>(block + size) = MEMORYBUCKET_CachedBlockMark;
  FreeToOtherCache(target, info, block, index);
}

}  // namespace

void ManagerInternal::SetInlineLimits(bool off) {
  std::lock_guard<std::mutex> lock(g_CacheListLock);
  g_nInlineLimit = off ? 0 : k_nThreadCacheCapacity;
  for (uint32_t id = 1; id <= g_nCacheCount; ++id)
    if (ThreadCache_s* cache = g_apCaches[id].load(std::memory_order_acquire))
      cache->m_nInlineLimit.store(g_nInlineLimit, std::memory_order_relaxed);
}

void ReleaseThreadCache() {
  if (!g_bReady.load(std::memory_order_acquire)) return;
  ReleaseCache();
}

uint32_t GetThreadCacheBlockCount() {
  ThreadCache_s* cache = t_pCache;
  if (cache == nullptr) return 0;
  if (cache->m_Remote.load(std::memory_order_relaxed) != 0) DrainRemote(cache);
  uint32_t n = 0;
  for (uint32_t held : cache->m_aCounts) n += held;
  return n;
}

namespace {

inline void CountAllocation(uint32_t size) {
  t_Counters.SetLastRequest(size);
  t_Counters.Count(t_Counters.m_nAllocations);
}

// AllocateAligned once the request is counted.
__attribute__((noinline)) void* AllocateCounted(uint32_t size, uint32_t alignment, uint32_t flags) {
  alignment = RoundAlignment(alignment);

  // Small path; computed in 64 bits so a huge size cannot wrap into it. Up to
  // 256 bytes at alignments up to 16 the slack classes above 256 take the rest.
  uint64_t rounded = (uint64_t(size) + alignment - 1) & ~uint64_t(3);
  if (__builtin_expect(rounded != 0 &&
                           (rounded <= MEMORYMANAGER_SmallBlockSizeLimit ||
                            (alignment <= 16 && size <= MEMORYMANAGER_SmallBlockSizeLimit)) &&
                           t_nManagerDepth == 0 && !g_bShutDown.load(std::memory_order_relaxed),
                       1)) {
    const uint32_t classSize = static_cast<uint32_t>(rounded), cls = classSize / 4 - 1;
    ThreadCache_s* cache = t_pCache;
    void* block = (cache != nullptr && cache->m_aCounts[cls] != 0) ? TakeFromCache(cache, cls, classSize)
                                                                   : AllocateSmallSlow(cls, classSize);
    if (block != nullptr) {
      uintptr_t p = reinterpret_cast<uintptr_t>(block);
      return reinterpret_cast<void*>((p + alignment - 1) & ~uintptr_t(alignment - 1));
    }
  }

  // Heap path.
  uint64_t total = uint64_t(size) + alignment + sizeof(ServiceBlock);
  uint8_t* block = nullptr;
  if (total <= 0xFFFFFFFFull) {
    if (g_pDefaultHeap != nullptr)
      block = static_cast<uint8_t*>(g_pDefaultHeap->Allocate(static_cast<uint32_t>(total), 8));
    else
      block = static_cast<uint8_t*>(ProcessHeap()->Allocate(total, 8));
  }
  if (block != nullptr) {
    uintptr_t start = reinterpret_cast<uintptr_t>(block) + sizeof(ServiceBlock);
    uintptr_t p = (start + alignment - 1) & ~uintptr_t(alignment - 1);
    intptr_t alignOffset = static_cast<intptr_t>(p - reinterpret_cast<uintptr_t>(block));
    {
      DepthScope_c depth;
      if (!(alignOffset >= intptr_t(sizeof(ServiceBlock))))
        vkReportAt("alignOffset >= sizeof(ServiceBlock)", k_szSourceWin32, 70, e_AssertReturnOnDebug);
      if (!(alignOffset <= intptr_t(total - size)))
        vkReportAt("alignOffset <= (intptr_t)(totalSize - size)", k_szSourceWin32, 71, e_AssertReturnOnDebug);
    }
    auto* service = reinterpret_cast<ServiceBlock*>(p - sizeof(ServiceBlock));
    service->m_nAlignOffset = static_cast<uint32_t>(alignOffset);
    service->m_Trace.m_nMagic = k_nServiceBlockMagic;
    CopyThreadCodeNames8(service->m_Trace.m_aCodeNames);
    service->m_Trace.m_nSize = size;
    service->m_Trace.ComputeCrc();
    OnAllocateTracked(service->m_Trace.m_aCodeNames, size);
    return reinterpret_cast<void*>(p);
  }

  g_nLastFailedRequest.store(size, std::memory_order_relaxed);
  if (t_nManagerDepth != 0) {
    // Inside the manager's own recovery or bookkeeping: no further retry.
    if (!(flags & k_nAllocNoFail)) ReportOutOfMemory();
    return nullptr;
  }
  DepthScope_c depth;
  if (LowMemoryHandler_t handler = g_pLowMemoryHandler.load())
    handler(static_cast<uint32_t>(std::min<uint64_t>(total, 0xFFFFFFFFull)));
  else
    TrimProcessHeap();
  return AllocateAligned(size, alignment, flags);
}

__attribute__((noinline)) void* AllocateWithoutCache(uint32_t size, uint32_t alignment, uint32_t flags) {
  Initialize();
  CountAllocation(size);
  return AllocateCounted(size, alignment, flags);
}

}  // namespace

// The common request is served inline: a thread with a cache, up to 256 bytes
// at an alignment up to 8, the class's cache not empty, the inline paths not
// turned off (by the tracking state, through the cache's limit). Every
// other case, and a cached block whose guard was written, takes the general
// path before anything has changed. The slow work is all in tail calls.
[[gnu::optimize("omit-frame-pointer")]] void* AllocateAligned(uint32_t size, uint32_t alignment, uint32_t flags) {
  ThreadCache_s* const cache = t_pCache;  // set only once the manager is set up
  t_Counters.SetLastRequest(size);        // first, as the general path does too: less to keep live
  // Alignments up to 8 all round to 8: the block takes 7 bytes of slack. Sizes
  // 1 to 256 and alignments 1 to 8 pass the first test; 0 wraps.
  const uint32_t classSize = (size + 7) & ~3u, cls = classSize / 4 - 1;
  if (__builtin_expect(cache == nullptr || (((size - 1) >> 8) | ((alignment - 1) >> 3)) != 0 || t_nManagerDepth != 0,
                       0))
    return AllocateWithoutCache(size, alignment, flags);
  static_assert(MEMORYMANAGER_SmallBlockSizeLimit == 256, "the size test above");
  const uint32_t held = cache->m_aCounts[cls] - 1;  // wraps when empty
  if (__builtin_expect(held >= cache->m_nInlineLimit.load(std::memory_order_relaxed), 0))
    return AllocateWithoutCache(size, alignment, flags);
  const CacheEntry_s entry = cache->m_aEntries[cls][held];
  uint32_t* guard = reinterpret_cast<uint32_t*>(entry.m_pBlock + classSize);
  // Any alignment up to 8 is served as 8: one value less to keep.
  if (__builtin_expect(*guard != MEMORYBUCKET_CachedBlockMark, 0)) return AllocateWithoutCache(size, 8, flags);
  SetHeld(cache, cls, held);
  *guard = cache->m_nUsedMark;
  RecordThreadCodeNames(entry.m_pRecord);
  StoreFigure(cache->m_nFastAllocations, cache->m_nFastAllocations + 1);
  return reinterpret_cast<void*>((reinterpret_cast<uintptr_t>(entry.m_pBlock) + 7) & ~uintptr_t(7));
}

void* Reallocate(void* old, uint32_t size, uint32_t alignment, uint32_t flags) {
  if (size == 0) {
    Free(old);
    return nullptr;
  }
  void* fresh = AllocateAligned(size, alignment, flags);
  if (fresh == nullptr) return nullptr;  // the old block stays with the caller
  if (old != nullptr) {
    uint32_t oldSize = GetAllocationSize(old);
    memcpy(fresh, old, std::min(oldSize, size));
    Free(old);
  }
  return fresh;
}

// The chunk also holds the header and the code-name records: only the block area counts.
static inline BucketInfo_s* FindInfoInline(const void* p) {
  t_Counters.Count(t_Counters.m_nLookups);
  BucketInfo_s* info = LookUpBucketMap(p);
  if (info != nullptr && p >= info->m_pData && p < info->m_pDataEnd) return info;
  t_Counters.Count(t_Counters.m_nLookupMisses);
  return nullptr;
}

MemoryBucket* FindBucket(const void* p) {
  BucketInfo_s* info = FindInfoInline(p);
  return info != nullptr ? info->m_pBucket : nullptr;
}

namespace {

// A heap block's free, once counted.
__attribute__((noinline)) void FreeHeapBlock(void* p) {
  t_Counters.Count(t_Counters.m_nLookupMisses);
  auto* service = reinterpret_cast<ServiceBlock*>(static_cast<uint8_t*>(p) - sizeof(ServiceBlock));
  OnFreeTracked(service->m_Trace.m_aCodeNames, service->m_Trace.m_nSize);
  service->m_Trace.m_nMagic = 0;
  uint8_t* block = static_cast<uint8_t*>(p) - service->m_nAlignOffset;
  if (g_pDefaultHeap != nullptr)
    g_pDefaultHeap->Free(block);
  else if (HeapArea_c* owner = HeapArea_c::OwnerOf(block))
    owner->Free(block);
}

// Where a small block lies: its class bucket's map entry, class, index, block,
// guard and code-name record.
struct SmallBlockAt_s {
  const BucketMapEntry_s* entry;
  uint32_t cls;
  uint32_t index;
  uint32_t size;
  uint8_t* block;
  uint32_t* guard;
  uint8_t* record;
};

// False for an address in no class bucket's block area (a heap block). Read-only:
// the address map.
__attribute__((always_inline)) inline bool LocateSmallBlock(const void* p, SmallBlockAt_s& at) {
  const BucketMapEntry_s* entry = LookUpEntry(p);
  const uintptr_t bucketAndClass = entry->m_nBucketAndClass.load(std::memory_order_acquire);
  const uint64_t spacingAndArea = entry->m_nSpacingAndArea.load(std::memory_order_relaxed);
  const uint64_t reciprocal = entry->m_nReciprocal.load(std::memory_order_relaxed);
  const uint32_t spacing = static_cast<uint32_t>(spacingAndArea), area = static_cast<uint32_t>(spacingAndArea >> 32);
  // In integers: without a bucket there is no block area to point into (and
  // the area is 0).
  const uintptr_t data = (bucketAndClass & ~uintptr_t(0xFFFF)) + MEMORYBUCKET_HeaderSize;
  const uint64_t offset = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p) - data);
  if (__builtin_expect(offset >= area, 0)) return false;
  at.entry = entry;
  at.cls = static_cast<uint32_t>(bucketAndClass & 0xFFFF);
  at.index = static_cast<uint32_t>((offset * reciprocal) >> k_nShapeShift);
  at.size = spacing - 4;
  at.block = reinterpret_cast<uint8_t*>(data + uint64_t(at.index) * spacing);
  at.guard = reinterpret_cast<uint32_t*>(at.block + at.size);
  at.record = reinterpret_cast<uint8_t*>(data + area + uint64_t(at.index) * 8);
  return true;
}

// Free once counted: every case.
__attribute__((noinline)) void FreeCounted(void* p) {
  SmallBlockAt_s at;
  if (!LocateSmallBlock(p, at)) return FreeHeapBlock(p);
  if (g_bShutDown.load(std::memory_order_relaxed)) return;  // the size classes are gone; the block stays reserved
  const uint32_t owner = MemoryBucket_n::OwnerOfGuard(*at.guard);
  BucketInfo_s* info = at.entry->m_pInfo.load(std::memory_order_relaxed);
  ThreadCache_s* cache = t_pCache;
  if (cache == nullptr || owner != cache->m_nId) return FreeSmallElsewhere(owner, info, at.block, at.index);
  OnFreeTracked(at.record, at.size);
  if (TrackingInternal::IsProfileActive()) TrackFree(at.block, info->m_pBucket, at.size, k_nTrackKindPooled);
  *at.guard = MEMORYBUCKET_CachedBlockMark;
  MoveIntoCache(cache, at.cls, {at.block, at.record});
}

__attribute__((noinline)) void FreeWithoutCache(void* p) {
  if (p == nullptr) return;
  Initialize();
  t_Counters.Count(t_Counters.m_nFrees);
  ++t_Counters.m_nLookups;  // reported with the frees
  FreeCounted(p);
}

}  // namespace

// The free of a block of this thread's cache is done inline: the class and
// block from the address map, the owner from the guard; any other case (a null
// pointer finds no block area either) takes the general path before anything
// has changed.
[[gnu::optimize("omit-frame-pointer")]] void Free(void* p) {
  ThreadCache_s* const cache = t_pCache;
  if (__builtin_expect(cache == nullptr, 0)) return FreeWithoutCache(p);
  SmallBlockAt_s at;
  if (!LocateSmallBlock(p, at)) return FreeWithoutCache(p);
  const uint32_t held = cache->m_aCounts[at.cls];
  if (__builtin_expect(*at.guard != cache->m_nUsedMark || held >= cache->m_nInlineLimit.load(std::memory_order_relaxed),
                       0))
    return FreeWithoutCache(p);
  *at.guard = MEMORYBUCKET_CachedBlockMark;
  cache->m_aEntries[at.cls][held] = {at.block, at.record};
  SetHeld(cache, at.cls, held + 1);
}

uint32_t GetAllocationSize(const void* p) {
  if (p == nullptr) return 0;
  Initialize();
  if (BucketInfo_s* info = FindInfoInline(p))
    return info->m_nBlockSize - static_cast<uint32_t>(static_cast<const uint8_t*>(p) - info->BlockAt(info->IndexOf(p)));
  const auto* service = reinterpret_cast<const ServiceBlock*>(static_cast<const uint8_t*>(p) - sizeof(ServiceBlock));
  const uint8_t* block = static_cast<const uint8_t*>(p) - service->m_nAlignOffset;
  uint64_t usable = 0;
  if (g_pDefaultHeap != nullptr)
    usable = g_pDefaultHeap->GetAllocationSize(block);
  else if (HeapArea_c* owner = HeapArea_c::OwnerOf(block))
    usable = owner->UsableSize(block);
  return usable > service->m_nAlignOffset ? static_cast<uint32_t>(usable - service->m_nAlignOffset) : 0;
}

bool ReclaimMemory(uint32_t bytes) {
  if (LowMemoryHandler_t handler = g_pLowMemoryHandler.load()) return handler(bytes);
  TrimProcessHeap();
  return GetLargestFreeRegion(nullptr) > uint64_t(bytes) + 1024;
}

void SetLowMemoryHandler(LowMemoryHandler_t handler) { g_pLowMemoryHandler.store(handler); }

void ReportOutOfMemory() {
  ProfileMarker("Out of Memory");
  FlushProfileTrace();
  DepthScope_c depth;
  if (IsWow64())
    vkReportAt("Out of memory", k_szSource, 640, e_AssertFatal);
  else
    vkReportAt(
        "Out of memory. A possible solution is to use the DirectX 11 version, if you aren't already. Please consider "
        "upgrading to Windows 7 64-bit, if this doesn't help.",
        k_szSource, 644, e_AssertFatal);
}

void* AllocateSmallBlock(uint32_t size) {
  if (size != ((size + 3) & ~3u)) {
    vkReportAt("size == vkAlign(size, MEMORYBUCKET_Granularity_PowerOfTwo)\nSize is not aligned to internal alignment",
               k_szSource, 413, e_AssertReturnOnDebug);
    size = (size + 3) & ~3u;
  }
  if (size < 4 || size > k_nSmallBlockClassLimit) return nullptr;
  return AllocateFromClass(size);
}

void RegisterAllocator(AlignedAllocator* allocator) {
  Initialize();  // returns at once while the default heap registers during set-up
  std::lock_guard<std::recursive_mutex> lock(GetGlobalLock());
  if (!g_bAllocatorRegistryReady) return;
  g_Allocators.PushBack(allocator);  // reported and refused when full
}

void UnregisterAllocator(AlignedAllocator* allocator) {
  std::lock_guard<std::recursive_mutex> lock(GetGlobalLock());
  for (uint32_t i = 0; i < g_Allocators.Size(); ++i) {
    if (g_Allocators[i] == allocator) {
      g_Allocators.RemoveAt(i);
      return;
    }
  }
}

uint32_t GetAllocatorCount() {
  Initialize();
  std::lock_guard<std::recursive_mutex> lock(GetGlobalLock());
  return g_Allocators.Size();
}

AlignedAllocator* GetAllocator(uint32_t index) {
  std::lock_guard<std::recursive_mutex> lock(GetGlobalLock());
  return index < g_Allocators.Size() ? g_Allocators[index] : nullptr;
}

AlignedAllocator* GetDefaultHeap() { return g_pDefaultHeap; }

void EnterMemoryScope(const char*) {}

void Shutdown() {
  Initialize();
  CodeNameInternal::Stop();
  std::lock_guard<std::recursive_mutex> lock(GetGlobalLock());
  g_bShutDown.store(true);
  TrackingInternal::StopInlinePaths();
  for (uint32_t i = 0; i < k_nSmallBlockClassCount; ++i) {
    g_aClasses[i]->~MemoryBucketGroup_t();
    g_aClasses[i] = nullptr;
  }
  // The registry stays so that blocks of the buckets are still recognised.
  g_pDefaultHeap = nullptr;
  vkCallstack_n::UnloadDbgHelp();
  CloseProfile();
  DestroyTraceMap();
}

void ManagerInternal::AddFastLiveFigures(int64_t* io_pCount, int64_t* io_pBytes) {
  const FastCounts_s fast = SumFastCounts();
  *io_pCount += fast.m_nLiveCount;
  *io_pBytes += fast.m_nLiveBytes;
}

Counters_s GetCounters() {
  t_Counters.Flush();
  const FastCounts_s fast = SumFastCounts();
  return {g_nAllocations.load() + fast.m_nAllocations,
          g_nFrees.load() + fast.m_nFrees,
          g_nLastRequest.load(),
          g_nLastFailedRequest.load(),
          g_nLookups.load() + fast.m_nFrees,
          g_nLookupMisses.load()};
}

void SetHeapFailuresForTesting(int32_t count) { HeapArea_c::SetAllocationFailures(count); }

}  // namespace MemoryManager_n
