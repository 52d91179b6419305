#pragma once
// Memory buckets: one granularity-aligned region of equal-sized blocks. Every
// block is followed by a guard word (free or used mark); the free blocks form
// a list threaded through their own words (each word of a free block holds
// the next free index, 0xFFFFFFFF in the last); a block held in a thread
// cache of the memory manager carries a third mark. After the blocks lie one
// 8-byte code-name record per block. A group is the list of buckets of one
// block size with its own lock; every operation on its buckets runs under it.

#include <atomic>
#include <cstdint>
#include <mutex>

#include "CoreMemoryManager/CodeName.h"
#include "CoreMemoryManager/MemoryTracking.h"
#include "CoreMemoryManager/RecursiveSpinLock.h"

constexpr uint32_t MEMORYBUCKET_Granularity = 4;
constexpr uint32_t MEMORYBUCKET_Granularity_PowerOfTwo = 2;
constexpr uint32_t MEMORYBUCKET_FreeBlockMark = 0xFEEDBABE;
constexpr uint32_t MEMORYBUCKET_UsedBlockMark = 0xCAFEF00D;
// A block held in a thread's cache of the memory manager: taken from the
// bucket's free list (so counted as used there), not handed out.
constexpr uint32_t MEMORYBUCKET_CachedBlockMark = 0xFEEDCACE;
constexpr uint32_t MEMORYBUCKET_EndOfList = 0xFFFFFFFF;
// Ids of the memory manager's thread caches are below this.
constexpr uint32_t MEMORYBUCKET_OwnerLimit = 4096;
constexpr uint32_t MEMORYMANAGER_SmallBlockSizeLimit = 256;

struct MemoryBucketGroup_t;

// A block handed out by a thread cache carries the used mark with the cache's
// id folded into both halves, so that a free finds the owner beside the block;
// id 0 (no cache) is the plain used mark. Any change of one half alone, such as
// an overrun of one to three bytes, leaves no used mark.
namespace MemoryBucket_n {
constexpr uint32_t UsedMarkOf(uint32_t owner) { return MEMORYBUCKET_UsedBlockMark ^ (owner * 0x10001u); }
// The owner named by a used mark; MEMORYBUCKET_OwnerLimit when the guard is no used mark.
constexpr uint32_t OwnerOfGuard(uint32_t guard) {
  const uint32_t x = guard ^ MEMORYBUCKET_UsedBlockMark;
  return ((x >> 16) == (x & 0xFFFF) && (x & 0xFFFF) < MEMORYBUCKET_OwnerLimit) ? x & 0xFFFF : MEMORYBUCKET_OwnerLimit;
}
constexpr bool IsUsedMark(uint32_t guard) { return OwnerOfGuard(guard) != MEMORYBUCKET_OwnerLimit; }
static_assert(!IsUsedMark(MEMORYBUCKET_FreeBlockMark) && !IsUsedMark(MEMORYBUCKET_CachedBlockMark),
              "the other marks are no used marks of any owner");
}  // namespace MemoryBucket_n

namespace MemoryBucketInternal {
// Reciprocals 2^64 / spacing (rounded up) for the spacings of blocks up to 268
// bytes: the block index is then the high half of one multiplication, exact
// for every 32-bit offset.
constexpr uint32_t k_nReciprocalBlockSizeLimit = 268;
struct Reciprocals_s {
  uint64_t m_a[k_nReciprocalBlockSizeLimit / 4 + 1];
};
constexpr Reciprocals_s MakeReciprocals() {
  Reciprocals_s r{};
  for (uint32_t i = 0; i <= k_nReciprocalBlockSizeLimit / 4; ++i) r.m_a[i] = ~uint64_t(0) / (i * 4 + 4) + 1;
  return r;
}
inline constexpr Reciprocals_s k_Reciprocals = MakeReciprocals();
}  // namespace MemoryBucketInternal

struct MemoryBucket {
  MemoryBucket* m_pNext;
  uint32_t m_FirstFree;
  uint32_t m_FreeCount;
  uint32_t m_BlockSize;
  uint32_t m_BlockCount;

  uint8_t* Data() { return reinterpret_cast<uint8_t*>(this) + sizeof(MemoryBucket); }
  const uint8_t* Data() const { return reinterpret_cast<const uint8_t*>(this) + sizeof(MemoryBucket); }
  uint32_t GetBlockSpacing() const { return m_BlockSize + 4; }
  uint8_t* End() { return Data() + uint64_t(m_BlockCount) * GetBlockSpacing(); }
  bool Contains(const void* p) const {
    auto* b = static_cast<const uint8_t*>(p);
    return b >= Data() && b < Data() + uint64_t(m_BlockCount) * GetBlockSpacing();
  }
  uint8_t* CodeNameRecord(uint32_t index) { return End() + uint64_t(index) * 8; }
  // offset / spacing, by a multiplication for the small block sizes.
  uint64_t BlockIndexOf(uint64_t offset) const {
    if (m_BlockSize <= MemoryBucketInternal::k_nReciprocalBlockSizeLimit && !(m_BlockSize & 3) &&
        offset <= 0xFFFFFFFFull)
      return static_cast<uint64_t>(
          (static_cast<unsigned __int128>(offset) * MemoryBucketInternal::k_Reciprocals.m_a[m_BlockSize / 4]) >> 64);
    return offset / GetBlockSpacing();
  }

  // Takes the first free block; null (after a report) when the bucket is corrupt.
  void* AllocateBlock(MemoryBucketGroup_t* group);
  // Gives a block back; a pointer that is not a block start or a block that is
  // already free is reported and left alone.
  void FreeBlock(void* block);
  // FreeBlock for a pointer known to be the start of block `index`.
  void FreeBlockAt(void* block, uint32_t index);
  // Inline forms of the two for the hot paths: the common case is done in
  // place; whenever a check fails nothing has been changed yet, and the full
  // call runs the same checks and makes the report.
  inline void* AllocateBlockInline(MemoryBucketGroup_t* group);
  inline void FreeBlockAtInline(void* block, uint32_t index);
  // The thread caches' side: takes the first free block after the same checks
  // as AllocateBlock and marks it cached (no code names, no tracking); null
  // after a report when the bucket is corrupt.
  inline void* TakeBlockForCache(MemoryBucketGroup_t* group);
  // Gives a cached block back to the free list: writes the free pattern and the
  // free mark. A guard that is not the cached mark is reported; the block is
  // still given back.
  void ReturnCachedBlock(void* block, uint32_t index);
  // Fills a block with the free-list link, marks it free and puts it first in the list.
  void LinkFreeBlock(void* block, uint32_t index);
  // Reports a guard found on a block being freed that is not the used mark:
  // true when the free goes on (an overwritten guard), false when the block
  // is already free or cached (a double free) and must be left alone.
  bool CheckGuardOnFree(void* block, uint32_t index, uint32_t guard);
  // Reports a cached block whose guard is no longer the cached mark.
  void ReportCachedBlockOverwrite(void* block, uint32_t index, uint32_t guard);
  // Checks the header, the free list and the guards; reports what it finds.
  void Validate();
};
// The header fields in their documented order; the link is 8 bytes wide.
constexpr uint32_t MEMORYBUCKET_HeaderSize = sizeof(MemoryBucket);
static_assert(MEMORYBUCKET_HeaderSize == 24, "bucket header is 24 bytes on x86_64");

// A cache line of its own: the lock lives inside the group, beside the list it guards.
struct alignas(64) MemoryBucketGroup_t {
  // Links the group at the head of the global group list (unless it is one of
  // the memory manager's own size classes) and keeps a copy of the name.
  explicit MemoryBucketGroup_t(const char* name);
  MemoryBucketGroup_t(const char* name, bool linkGlobally);
  // Moves the buckets to the spare list (their blocks stay valid), unlinks the group.
  ~MemoryBucketGroup_t();
  MemoryBucketGroup_t(const MemoryBucketGroup_t&) = delete;
  MemoryBucketGroup_t& operator=(const MemoryBucketGroup_t&) = delete;

  // The group's lock, published on first use; null once the group is destroyed.
  RecursiveSpinLock_c* GetLock() {
    RecursiveSpinLock_c* lock = m_pLock.load(std::memory_order_acquire);
    if (reinterpret_cast<uintptr_t>(lock) > 1) return lock;
    return MakeLock();
  }
  // Makes a bucket for blockCount blocks of blockSize bytes (more when the
  // region's rounding leaves room), links it first and makes it current.
  MemoryBucket* CreateBucket(uint32_t blockSize, uint32_t blockCount);
  // Current = the bucket with the smallest non-zero free count (all buckets take part).
  void ChooseCurrentBucket();
  bool RemoveBucket(MemoryBucket* bucket);
  // Unlinks and releases every bucket whose blocks are all free.
  void ReleaseEmptyBuckets();
  uint32_t GetBucketCount() const;

  std::atomic<RecursiveSpinLock_c*> m_pLock;
  char* m_pName;
  MemoryBucket* m_pFirstBucket;
  MemoryBucket* m_pCurrentBucket;
  MemoryBucketGroup_t* m_pPrevGroup;
  MemoryBucketGroup_t* m_pNextGroup;
  RecursiveSpinLock_c m_LockStorage;  // what m_pLock points to once made
  bool m_bLinked;

 private:
  RecursiveSpinLock_c* MakeLock();
  MemoryBucket* TryCreateBucket(uint32_t blockSize, uint32_t blockCount);
};

// Locks a group for a scope; does nothing when the group has no lock any more.
class BucketGroupLock_c {
 public:
  explicit BucketGroupLock_c(MemoryBucketGroup_t* group) : m_pLock(group->GetLock()) {
    if (m_pLock) m_pLock->lock();
  }
  ~BucketGroupLock_c() {
    if (m_pLock) m_pLock->unlock();
  }
  BucketGroupLock_c(const BucketGroupLock_c&) = delete;
  BucketGroupLock_c& operator=(const BucketGroupLock_c&) = delete;

 private:
  RecursiveSpinLock_c* m_pLock;
};

inline void* MemoryBucket::AllocateBlockInline(MemoryBucketGroup_t* group) {
  const uint32_t index = m_FirstFree;
  if (index >= m_BlockCount) return AllocateBlock(group);
  const uint32_t blockSize = m_BlockSize;
  uint8_t* block = Data() + uint64_t(index) * (blockSize + 4);
  uint32_t* guard = reinterpret_cast<uint32_t*>(block + blockSize);
  if (*guard != MEMORYBUCKET_FreeBlockMark) return AllocateBlock(group);
  // Every word equals its predecessor exactly when every word equals the first.
  const uint32_t* w = reinterpret_cast<const uint32_t*>(block);
  const uint32_t words = blockSize / 4, first = w[0];
  uint32_t differ = 0;
  for (uint32_t k = 1; k < words; ++k) differ |= w[k] ^ first;
  if (differ != 0) return AllocateBlock(group);
  *guard = MEMORYBUCKET_UsedBlockMark;
  uint8_t* record = CodeNameRecord(index);
  CopyThreadCodeNames8(record);
  MemoryManager_n::OnAllocateTracked(record, blockSize);
  m_FirstFree = first;
  if (--m_FreeCount == 0 && group != nullptr) group->ChooseCurrentBucket();
  MemoryManager_n::TrackPoolAllocation(block, this, blockSize);
  return block;
}

inline void* MemoryBucket::TakeBlockForCache(MemoryBucketGroup_t* group) {
  const uint32_t index = m_FirstFree;
  const uint32_t blockSize = m_BlockSize;
  if (index >= m_BlockCount) {
    AllocateBlock(group);  // reports the header
    return nullptr;
  }
  uint8_t* block = Data() + uint64_t(index) * (blockSize + 4);
  uint32_t* guard = reinterpret_cast<uint32_t*>(block + blockSize);
  // Every word equals its predecessor exactly when every word equals the first.
  const uint32_t* w = reinterpret_cast<const uint32_t*>(block);
  const uint32_t words = blockSize / 4, first = w[0];
  uint32_t differ = 0;
  for (uint32_t k = 1; k < words; ++k) differ |= w[k] ^ first;
  if (*guard != MEMORYBUCKET_FreeBlockMark || differ != 0) {
    AllocateBlock(group);  // the same checks fail there: reports, changes nothing
    return nullptr;
  }
  *guard = MEMORYBUCKET_CachedBlockMark;
  m_FirstFree = first;
  if (--m_FreeCount == 0 && group != nullptr) group->ChooseCurrentBucket();
  return block;
}

inline void MemoryBucket::FreeBlockAtInline(void* p, uint32_t index) {
  const uint32_t blockSize = m_BlockSize;
  uint32_t* guard = reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(p) + blockSize);
  if (*guard != MEMORYBUCKET_UsedBlockMark) return FreeBlockAt(p, index);
  MemoryManager_n::OnFreeTracked(CodeNameRecord(index), blockSize);
  uint32_t* w = static_cast<uint32_t*>(p);
  const uint32_t link = m_FirstFree, words = blockSize / 4;
  for (uint32_t k = 0; k < words; ++k) w[k] = link;
  *guard = MEMORYBUCKET_FreeBlockMark;
  ++m_FreeCount;
  m_FirstFree = index;
  MemoryManager_n::TrackPoolFree(p, this, blockSize);
}

namespace MemoryManager_n {
// The global list of groups (head) and the spare list of buckets of destroyed
// groups, both changed under the memory manager's global lock.
MemoryBucketGroup_t* GetFirstBucketGroup();
MemoryBucket* GetFirstSpareBucket();
// Region size that CreateBucket asks for (header, blocks, guards and records,
// rounded up to the allocation granularity) and the blocks it then holds.
uint64_t GetBucketRegionSize(uint32_t blockSize, uint32_t blockCount);
uint32_t GetBucketBlockCapacity(uint32_t blockSize, uint32_t blockCount);
// Gives a bucket's region back to the system.
void ReleaseBucketRegion(MemoryBucket* bucket);
}  // namespace MemoryManager_n
