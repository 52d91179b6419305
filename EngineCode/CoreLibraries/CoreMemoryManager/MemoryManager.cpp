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

// Blocks asked for per new bucket, by size class (4, 8, ... 256 bytes).
constexpr uint32_t k_aSmallBlockCounts[k_nSmallBlockClassCount] = {
    576,   65536, 26560, 65536, 21696, 65536, 65536, 51264, 65536, 44288, 9280, 65536, 65536, 12416, 20544, 26176,
    31296, 12160, 55424, 8128,  11456, 65536, 17728, 3456,  10944, 4416,  4224, 2752,  16768, 15808, 3072,  576,
    10496, 21184, 65536, 1088,  38784, 16128, 65536, 9984,  6016,  192,   5440, 384,   2048,  320,   1408,  512,
    1920,  128,   3392,  2368,  5696,  384,   14592, 128,   5248,  192,   2880, 16128, 3392,  192,   192,   640,
};

std::once_flag g_InitOnce;
thread_local bool t_bInInitialize = false;
thread_local uint32_t t_nManagerDepth = 0;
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
struct BucketMapLeaf_s {
  std::atomic<MemoryBucket*> m_a[k_nLeafEntries];
};
std::atomic<BucketMapLeaf_s*> g_aBucketMap[k_nRootEntries];

MemoryBucket* LookUpBucketMap(const void* p) {
  uintptr_t address = reinterpret_cast<uintptr_t>(p);
  if ((address >> k_nLeafShift) >= k_nRootEntries) return nullptr;
  BucketMapLeaf_s* leaf = g_aBucketMap[address >> k_nLeafShift].load(std::memory_order_acquire);
  if (leaf == nullptr) return nullptr;
  return leaf->m_a[(address >> k_nChunkShift) & (k_nLeafEntries - 1)].load(std::memory_order_acquire);
}

// Enters every chunk of the bucket's region; false when a leaf cannot be made.
// Runs under the global lock.
bool AddToBucketMap(MemoryBucket* bucket, uint64_t regionSize) {
  uintptr_t first = reinterpret_cast<uintptr_t>(bucket);
  uintptr_t last = first + regionSize - 1;
  if ((last >> k_nLeafShift) >= k_nRootEntries || (first & ((uintptr_t(1) << k_nChunkShift) - 1)) != 0) return false;
  for (uintptr_t chunk = first >> k_nChunkShift; chunk <= (last >> k_nChunkShift); ++chunk) {
    std::atomic<BucketMapLeaf_s*>& root = g_aBucketMap[chunk >> (k_nLeafShift - k_nChunkShift)];
    BucketMapLeaf_s* leaf = root.load(std::memory_order_relaxed);
    if (leaf == nullptr) {
      // Zero pages from the runtime heap: only the parts in use get committed.
      leaf = static_cast<BucketMapLeaf_s*>(calloc(1, sizeof(BucketMapLeaf_s)));
      if (leaf == nullptr) return false;
      root.store(leaf, std::memory_order_release);
    }
    leaf->m_a[chunk & (k_nLeafEntries - 1)].store(bucket, std::memory_order_release);
  }
  return true;
}

void RemoveFromBucketMap(MemoryBucket* bucket, uint64_t regionSize) {
  uintptr_t first = reinterpret_cast<uintptr_t>(bucket);
  uintptr_t last = first + regionSize - 1;
  for (uintptr_t chunk = first >> k_nChunkShift; chunk <= (last >> k_nChunkShift); ++chunk) {
    BucketMapLeaf_s* leaf = g_aBucketMap[chunk >> (k_nLeafShift - k_nChunkShift)].load(std::memory_order_relaxed);
    if (leaf && leaf->m_a[chunk & (k_nLeafEntries - 1)].load(std::memory_order_relaxed) == bucket)
      leaf->m_a[chunk & (k_nLeafEntries - 1)].store(nullptr, std::memory_order_release);
  }
}

// Call counters: each thread counts locally and adds its counts to the shared
// totals every k_nCounterBatch calls, when it reads them and when it ends.
constexpr uint32_t k_nCounterBatch = 256;
std::atomic<uint64_t> g_nAllocations{0};
std::atomic<uint64_t> g_nFrees{0};
std::atomic<uint32_t> g_nLastRequest{0};
std::atomic<uint32_t> g_nLastFailedRequest{0};
std::atomic<uint64_t> g_nLookups{0};
std::atomic<uint64_t> g_nLookupMisses{0};

// The last request is kept the same way, so that the shared line is not
// written on every call: the caller's own last request is exact, another
// thread's shows once that thread reports.
// Plain thread-local data (no guard on each use); a separate object flushes it
// when the thread ends, armed by the thread's first count.
struct LocalCounters_s {
  uint32_t m_nAllocations;
  uint32_t m_nFrees;
  uint32_t m_nLookups;
  uint32_t m_nLookupMisses;
  uint32_t m_nLastRequest;
  bool m_bHasLastRequest;
  bool m_bArmed;
  void Flush() {
    if (m_bHasLastRequest) g_nLastRequest.store(m_nLastRequest, std::memory_order_relaxed);
    m_bHasLastRequest = false;
    if (m_nAllocations) g_nAllocations.fetch_add(m_nAllocations, std::memory_order_relaxed);
    if (m_nFrees) g_nFrees.fetch_add(m_nFrees, std::memory_order_relaxed);
    if (m_nLookups) g_nLookups.fetch_add(m_nLookups, std::memory_order_relaxed);
    if (m_nLookupMisses) g_nLookupMisses.fetch_add(m_nLookupMisses, std::memory_order_relaxed);
    m_nAllocations = m_nFrees = m_nLookups = m_nLookupMisses = 0;
  }
  void Count(uint32_t& counter) {
    if (++counter >= k_nCounterBatch || !m_bArmed) FlushAndArm();
  }
  void FlushAndArm();
};
constinit thread_local LocalCounters_s t_Counters = {};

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
    for (uint32_t i = 0; i < k_nSmallBlockClassCount; ++i)
      g_aClasses[i] = new (g_aClassStorage[i]) MemoryBucketGroup_t(nullptr, false);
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
  if (size < 4 || size > MEMORYMANAGER_SmallBlockSizeLimit) return 0;
  return k_aSmallBlockCounts[size / 4 - 1];
}

MemoryBucketGroup_t* GetSmallBlockClass(uint32_t index) {
  Initialize();
  return index < k_nSmallBlockClassCount ? g_aClasses[index] : nullptr;
}

// Asks for the line holding p in the exclusive state (a no-op where the CPU
// lacks the instruction); never faults.
static inline void PrefetchForWrite(const void* p) {
  asm volatile("prefetchw %0" : : "m"(*static_cast<const char*>(p)));
}

// Makes a new current bucket for the class of `size`, enters it in the
// registry and the address index, and takes a block from it. Runs under the class lock.
static __attribute__((noinline)) void* AllocateFromNewBucket(MemoryBucketGroup_t* group, uint32_t size) {
  MemoryBucket* bucket = group->CreateBucket(size, k_aSmallBlockCounts[size / 4 - 1]);
  if (bucket == nullptr) return nullptr;
  {
    std::lock_guard<std::recursive_mutex> global(GetGlobalLock());
    uint64_t region = GetBucketRegionSize(size, k_aSmallBlockCounts[size / 4 - 1]);
    bool mapped = AddToBucketMap(bucket, region);
    if (!mapped || !InsertIntoRegistry(bucket)) {
      RemoveFromBucketMap(bucket, region);
      group->RemoveBucket(bucket);
      ReleaseBucketRegion(bucket);
      return nullptr;
    }
  }
  return bucket->AllocateBlock(group);
}

// A block of the class of `size` (a multiple of 4 from 4 to 256).
// The lines that are read and then written under the lock are fetched for
// writing from the start, so that another core's copy is given up once.
static inline void* AllocateFromClass(uint32_t size) {
  MemoryBucketGroup_t* group = ClassAt(size / 4 - 1);
  PrefetchForWrite(group);
  BucketGroupLock_c classLock(group);
  MemoryBucket* bucket = group->m_pCurrentBucket;
  if (bucket != nullptr) PrefetchForWrite(bucket);
  if (bucket == nullptr || bucket->m_FreeCount == 0) return AllocateFromNewBucket(group, size);
  return bucket->AllocateBlockInline(group);
}

void* AllocateAligned(uint32_t size, uint32_t alignment, uint32_t flags) {
  Initialize();
  t_Counters.m_nLastRequest = size;
  t_Counters.m_bHasLastRequest = true;
  t_Counters.Count(t_Counters.m_nAllocations);
  alignment = RoundAlignment(alignment);

  // Small path; computed in 64 bits so a huge size cannot wrap into it.
  uint64_t rounded = (uint64_t(size) + alignment - 1) & ~uint64_t(3);
  if (__builtin_expect(rounded != 0 && rounded <= MEMORYMANAGER_SmallBlockSizeLimit && t_nManagerDepth == 0 &&
                           !g_bShutDown.load(std::memory_order_relaxed),
                       1)) {
    if (void* block = AllocateFromClass(static_cast<uint32_t>(rounded))) {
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
static inline MemoryBucket* FindBucketInline(const void* p) {
  t_Counters.Count(t_Counters.m_nLookups);
  MemoryBucket* bucket = LookUpBucketMap(p);
  if (bucket != nullptr && bucket->Contains(p)) return bucket;
  t_Counters.Count(t_Counters.m_nLookupMisses);
  return nullptr;
}

MemoryBucket* FindBucket(const void* p) { return FindBucketInline(p); }

void Free(void* p) {
  if (p == nullptr) return;
  Initialize();
  t_Counters.Count(t_Counters.m_nFrees);
  PrefetchForWrite(p);
  if (MemoryBucket* bucket = FindBucketInline(p)) {
    if (g_bShutDown.load(std::memory_order_relaxed)) return;  // the size classes are gone; the block stays reserved
    MemoryBucketGroup_t* group = ClassAt(bucket->m_BlockSize / 4 - 1);
    PrefetchForWrite(group);
    PrefetchForWrite(bucket);
    uint64_t offset = static_cast<uint64_t>(static_cast<uint8_t*>(p) - bucket->Data());
    uint32_t index = static_cast<uint32_t>(bucket->BlockIndexOf(offset));
    uint8_t* block = bucket->Data() + uint64_t(index) * bucket->GetBlockSpacing();
    BucketGroupLock_c lock(group);
    bucket->FreeBlockAtInline(block, index);
    return;
  }
  auto* service = reinterpret_cast<ServiceBlock*>(static_cast<uint8_t*>(p) - sizeof(ServiceBlock));
  OnFreeTracked(service->m_Trace.m_aCodeNames, service->m_Trace.m_nSize);
  service->m_Trace.m_nMagic = 0;
  uint8_t* block = static_cast<uint8_t*>(p) - service->m_nAlignOffset;
  if (g_pDefaultHeap != nullptr)
    g_pDefaultHeap->Free(block);
  else if (HeapArea_c* owner = HeapArea_c::OwnerOf(block))
    owner->Free(block);
}

uint32_t GetAllocationSize(const void* p) {
  if (p == nullptr) return 0;
  Initialize();
  if (MemoryBucket* bucket = FindBucketInline(p)) {
    uint64_t offset = static_cast<uint64_t>(static_cast<const uint8_t*>(p) - bucket->Data());
    return bucket->m_BlockSize -
           static_cast<uint32_t>(offset - bucket->BlockIndexOf(offset) * bucket->GetBlockSpacing());
  }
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
    vkReportAt(
        "size == vkAlign(size, MEMORYBUCKET_Granularity_PowerOfTwo)\nSize is not aligned to internal alignment",
        k_szSource, 413, e_AssertReturnOnDebug);
    size = (size + 3) & ~3u;
  }
  if (size < 4 || size > MEMORYMANAGER_SmallBlockSizeLimit) return nullptr;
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

Counters_s GetCounters() {
  t_Counters.Flush();
  return {g_nAllocations.load(),       g_nFrees.load(),   g_nLastRequest.load(),
          g_nLastFailedRequest.load(), g_nLookups.load(), g_nLookupMisses.load()};
}

void SetHeapFailuresForTesting(int32_t count) { HeapArea_c::SetAllocationFailures(count); }

}  // namespace MemoryManager_n
