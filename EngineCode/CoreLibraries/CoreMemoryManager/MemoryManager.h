#pragma once
// The engine's allocator of aligned memory. Requests of up to 256 bytes after
// alignment slack come from 64 small-block size classes of 4..256 bytes, each a
// bucket group with its own lock, through a per-thread cache per class; larger
// ones come from the default private heap behind a 20-byte ServiceBlock that
// records the alignment offset, the allocating thread's code names, the
// requested size and a CRC. A failed heap
// allocation is retried exactly once after asking for memory to be reclaimed;
// a second failure ends the program unless the caller passed the no-fail flag.
// Set-up is lazy: every entry point calls Initialize, which is thread-safe.

#include <atomic>
#include <cstdint>
#include <mutex>

class AlignedAllocator;
struct MemoryBucket;
struct MemoryBucketGroup_t;

namespace MemoryManager_n {

// Flag of AllocateAligned, Reallocate and AllocatePages: the caller accepts failure.
constexpr uint32_t k_nAllocNoFail = 0x10;
// Sizes 4, 8, ... 256.
constexpr uint32_t k_nSmallBlockClassCount = 64;
constexpr uint32_t k_nSmallBlockClassLimit = 256;
constexpr uint32_t k_nAllocatorCapacity = 64;
constexpr uint32_t k_nDefaultHeapCapacity = 104857600;
constexpr uint16_t k_nServiceBlockMagic = 0xE404;

// 16 bytes; also the value type of the profiler's address map.
struct TraceServiceBlock {
  uint16_t m_nMagic;  // 0xE404 while live, 0 once freed
  uint16_t m_nCrc;    // CRC-16/ARC of the 12 bytes that follow
  uint8_t m_aCodeNames[8];
  uint32_t m_nSize;  // requested size

  void ComputeCrc();
  // Magic set, size not 0 and CRC matching.
  bool IsValid() const;
};
static_assert(sizeof(TraceServiceBlock) == 16, "TraceServiceBlock is 16 bytes");

// The 20 bytes directly in front of every pointer from the heap path.
struct ServiceBlock {
  uint32_t m_nAlignOffset;  // pointer minus start of the heap block
  TraceServiceBlock m_Trace;
};
static_assert(sizeof(ServiceBlock) == 20, "ServiceBlock is 20 bytes");

// CRC-16/ARC: reflected polynomial 0x8005, initial 0, no final complement.
uint16_t Crc16(const void* data, uint32_t size);

namespace ManagerInternal {
extern std::atomic<bool> g_bReady;  // set once the set-up has run
void InitializeSlow();
// Adds the live count and bytes that the thread caches' inline paths counted
// (all threads, ended ones included) to the figures given.
void AddFastLiveFigures(int64_t* io_pCount, int64_t* io_pBytes);
// Turns the thread caches' inline paths off or on (the tracking state decides).
void SetInlineLimits(bool off);
}  // namespace ManagerInternal
inline void Initialize() {
  if (!ManagerInternal::g_bReady.load(std::memory_order_acquire)) ManagerInternal::InitializeSlow();
}

// Null on failure only with k_nAllocNoFail; otherwise failure is fatal.
void* AllocateAligned(uint32_t size, uint32_t alignment, uint32_t flags);
// New size 0 frees and returns null. Otherwise moves the contents to a new
// block; when the new block cannot be made the old one is kept and null returned.
void* Reallocate(void* old, uint32_t size, uint32_t alignment, uint32_t flags);
void Free(void* p);
uint32_t GetAllocationSize(const void* p);

// Calls the low-memory handler (or trims the process heap) and tells whether
// memory of `bytes` is now likely to be available.
bool ReclaimMemory(uint32_t bytes);
using LowMemoryHandler_t = bool (*)(uint32_t bytes);
void SetLowMemoryHandler(LowMemoryHandler_t handler);
// Writes the profiler marker and reports the fatal out-of-memory assertion.
void ReportOutOfMemory();

// The allocator registry (at most 64), each call under the global lock.
void RegisterAllocator(AlignedAllocator* allocator);
void UnregisterAllocator(AlignedAllocator* allocator);
uint32_t GetAllocatorCount();
AlignedAllocator* GetAllocator(uint32_t index);
// The default heap, null before set-up and after shutdown.
AlignedAllocator* GetDefaultHeap();

void EnterMemoryScope(const char* areaName);
// Destroys the code-name pool, the size classes and the bucket registry and
// forgets the default heap; the buckets themselves stay. Later requests go to
// the process heap.
void Shutdown();

// Serves a small request (a multiple of 4 from 4 to 256) from its size class.
void* AllocateSmallBlock(uint32_t roundedSize);
// The bucket holding p, null for heap blocks.
MemoryBucket* FindBucket(const void* p);
MemoryBucketGroup_t* GetSmallBlockClass(uint32_t index);

// Bucket block count asked for by the size class of `size` bytes.
uint32_t GetSmallBlockCount(uint32_t size);

// The calling thread's cache of small blocks: each class keeps up to
// k_nThreadCacheCapacity blocks taken from its buckets (counted as used there);
// a block freed on another thread goes back to the cache it came from through
// that cache's lock-free list. A thread's cache returns its blocks to the
// buckets when the thread ends, or at once by this call (the thread then makes
// a new cache on its next request).
constexpr uint32_t k_nThreadCacheCapacity = 32;
void ReleaseThreadCache();
// Blocks in the calling thread's cache, those handed back by other threads included.
uint32_t GetThreadCacheBlockCount();

// Calls served from a thread cache without taking a lock are counted in the
// cache's record and added up when read, so they show at once for every
// thread. The other calls are counted per thread and reported every 256 calls,
// when the thread reads the counters and when it ends: the caller's own figures
// are exact, another thread's show once it has reported (the last request
// included).
struct Counters_s {
  uint64_t m_nAllocations;
  uint64_t m_nFrees;
  uint32_t m_nLastRequest;
  uint32_t m_nLastFailedRequest;
  uint64_t m_nLookups;
  uint64_t m_nLookupMisses;
};
Counters_s GetCounters();

// The global lock: guards the bucket registry, the group list and the allocator registry.
std::recursive_mutex& GetGlobalLock();

// This thread's nesting depth inside the manager; while it is raised requests
// take the heap path and failures are not retried.
uint32_t GetManagerDepth();
class DepthScope_c {
 public:
  DepthScope_c();
  ~DepthScope_c();
  DepthScope_c(const DepthScope_c&) = delete;
  DepthScope_c& operator=(const DepthScope_c&) = delete;
};
// The hook depth counter of the allocation hooks.
uint32_t& HookDepth();

// Hook for the later set-up steps (trace map, allocation hooks, debug help):
// run at the end of Initialize under code name 5, or at once when the manager
// is already set up.
using InitializeHook_t = void (*)();
void AddInitializeHook(InitializeHook_t hook);

// Test switch of the heap path: the next `count` default-heap allocations fail
// (-1: all of them, 0: none).
void SetHeapFailuresForTesting(int32_t count);

}  // namespace MemoryManager_n
