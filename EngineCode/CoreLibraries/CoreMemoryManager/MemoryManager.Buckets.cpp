// The size classes' buckets: the classes themselves and their shapes, the
// registry of class buckets sorted by address, the address map that finds the
// bucket of a block, the making of a class's buckets and the requests served
// straight from a class (under its lock), without a thread cache.
#include "CoreMemoryManager/MemoryManager.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "CoreDebug/Assert.h"
#include "CoreMemoryManager/MemoryBucket.h"
#include "CoreMemoryManager/MemoryManagerInternal.h"
#include "Platform/Kernel/VirtualMemory.h"

namespace MemoryManager_n {

alignas(MemoryBucketGroup_t) unsigned char g_aClassStorage[k_nSmallBlockClassCount][sizeof(MemoryBucketGroup_t)];
MemoryBucketGroup_t* g_aClasses[k_nSmallBlockClassCount];
ClassShape_s g_aShapes[k_nSmallBlockClassCount];
constinit BucketMapLeaf_s g_EmptyLeaf;
std::atomic<intptr_t> g_aBucketMap[k_nRootEntries];

namespace {

constexpr uint32_t k_nRegistryGrowth = 4096;

// The registry of small-block buckets, sorted by address, under the global
// lock. Look-ups go through the address index below instead of searching it.
MemoryBucket** g_ppRegistry = nullptr;
uint32_t g_nRegistryCount = 0;
uint32_t g_nRegistryCapacity = 0;

// The leaves of the address map, for the writers under the global lock (and so
// that the leaves are held by a pointer, not only by a distance).
BucketMapLeaf_s* g_apLeaves[k_nRootEntries];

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

void SetUpSizeClasses() {
  DepthScope_c depth;
  for (uint32_t i = 0; i < k_nSmallBlockClassCount; ++i) {
    g_aClasses[i] = new (g_aClassStorage[i]) MemoryBucketGroup_t(nullptr, false);
    const uint32_t size = i * 4 + 4;
    g_aShapes[i].m_nReciprocal = ShapeReciprocal(size + 4);
    g_aShapes[i].m_nSpacing = size + 4;
    g_aShapes[i].m_nAreaBytes = GetBucketBlockCapacity(size, k_aSmallBlockCounts[i]) * (size + 4);
  }
}

void DestroySizeClasses() {
  for (uint32_t i = 0; i < k_nSmallBlockClassCount; ++i) {
    g_aClasses[i]->~MemoryBucketGroup_t();
    g_aClasses[i] = nullptr;
  }
}

BucketInfo_s* MakeBucketInfo(uint32_t size) {
  void* memory = calloc(1, sizeof(BucketInfo_s));
  if (memory == nullptr) return nullptr;
  auto* info = new (memory) BucketInfo_s{};
  info->m_nCapacity = GetBucketBlockCapacity(size, k_aSmallBlockCounts[size / 4 - 1]);
  return info;
}

void FreeBucketInfo(BucketInfo_s* info) { free(info); }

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

uint32_t GetSmallBlockCount(uint32_t size) {
  if (size < 4 || size > k_nSmallBlockClassLimit) return 0;
  return k_aSmallBlockCounts[size / 4 - 1];
}

MemoryBucketGroup_t* GetSmallBlockClass(uint32_t index) {
  Initialize();
  return index < k_nSmallBlockClassCount ? g_aClasses[index] : nullptr;
}

MemoryBucket* FindBucket(const void* p) {
  BucketInfo_s* info = FindInfoInline(p);
  return info != nullptr ? info->m_pBucket : nullptr;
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

}  // namespace MemoryManager_n
