// The thread caches of small blocks and the paths served from them: each
// thread's cache record (made on its first small request, emptied into the
// buckets when the thread ends), the refill from a class's lane bucket, the
// blocks other threads hand back, and the allocator's two entry points, whose
// common case is served inline from the calling thread's cache. A request or
// free the inline path does not take goes through the general path here,
// which counts it and hands a large one to the heap path.
#include "CoreMemoryManager/MemoryManager.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "CoreMemoryManager/CodeName.h"
#include "CoreMemoryManager/MemoryBucket.h"
#include "CoreMemoryManager/MemoryManagerInternal.h"
#include "CoreMemoryManager/MemoryTracking.h"

namespace MemoryManager_n {
namespace {
using ManagerInternal::g_bReady;

uint32_t RoundAlignment(uint32_t alignment) {
  if (alignment < 8) alignment = 8;
  if (alignment & (alignment - 1)) {
    uint32_t a = 8;
    while (a < alignment && a < 0x80000000u) a <<= 1;
    alignment = a;
  }
  return alignment;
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

__attribute__((noinline)) void* AllocateCounted(uint32_t size, uint32_t alignment, uint32_t flags) {
  alignment = RoundAlignment(alignment);

  // Small path; computed in 64 bits so a huge size cannot wrap into it. The
  // slack lets an aligned address fit inside a 4-aligned block.
  uint64_t rounded = (uint64_t(size) + alignment - 1) & ~uint64_t(3);
  if (__builtin_expect(rounded != 0 && rounded <= MEMORYMANAGER_SmallBlockSizeLimit && t_nManagerDepth == 0 &&
                           !g_bShutDown.load(std::memory_order_relaxed),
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

  return AllocateFromHeap(size, alignment, flags);
}

__attribute__((noinline)) void* AllocateWithoutCache(uint32_t size, uint32_t alignment, uint32_t flags) {
  Initialize();
  CountAllocation(size);
  return AllocateCounted(size, alignment, flags);
}

}  // namespace

// The largest size the inline path serves: with its 7 bytes of slack it still
// rounds to a small class.
constexpr uint32_t k_nInlineSizeLimit = MEMORYMANAGER_SmallBlockSizeLimit - 4;
static_assert(((k_nInlineSizeLimit + 7) & ~3u) == MEMORYMANAGER_SmallBlockSizeLimit, "the inline size test");

// The common request is served inline: a thread with a cache, up to 252 bytes
// at an alignment up to 8, the class's cache not empty, the inline paths not
// turned off (by the tracking state, through the cache's limit). Every
// other case, and a cached block whose guard was written, takes the general
// path before anything has changed. The slow work is all in tail calls. Both
// inline paths start on a cache line, wherever the code around them moves.
[[gnu::optimize("omit-frame-pointer"), gnu::aligned(64)]] void* AllocateAligned(uint32_t size, uint32_t alignment,
                                                                                uint32_t flags) {
  ThreadCache_s* const cache = t_pCache;  // set only once the manager is set up
  t_Counters.SetLastRequest(size);        // first, as the general path does too: less to keep live
  // Alignments up to 8 all round to 8: the block takes 7 bytes of slack. Sizes
  // 1 to 252 (rounded up to 256 at most) and alignments 1 to 8 pass the first
  // test; 0 wraps.
  const uint32_t classSize = (size + 7) & ~3u, cls = classSize / 4 - 1;
  if (__builtin_expect(cache == nullptr || size - 1 >= k_nInlineSizeLimit || alignment - 1 >= 8 || t_nManagerDepth != 0,
                       0))
    return AllocateWithoutCache(size, alignment, flags);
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

namespace {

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
[[gnu::optimize("omit-frame-pointer"), gnu::aligned(64)]] void Free(void* p) {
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

}  // namespace MemoryManager_n
