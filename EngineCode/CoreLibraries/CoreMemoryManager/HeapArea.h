#pragma once
// The heap engine under the private heaps: an independent, locked area of
// aligned blocks over the system allocator. Each block carries a header (the
// area, its size, links of its stripe's block list) and a guard after its last
// byte, so the area can give usable sizes, footprint and in-use figures, walk
// its blocks and find corruption. Errors found while a lock of the area is
// held are only flagged (by the holding thread); they are reported after the
// lock is released, so the report may itself allocate from the same area.
//
// The area's blocks and figures are split over k_nStripes stripes, each with
// its own spin lock on a cache line of its own: a thread allocates into the
// stripe it was given on its first use, a free takes the block's stripe. So
// threads allocating at once neither wait for one lock nor write each other's
// lines. Walks, checks and the destruction hold every stripe's lock (taken in
// order); the figures add up the stripes one after the other.

#include <atomic>
#include <cstddef>
#include <cstdint>

class HeapArea_c {
 public:
  // `capacity` is the expected size; blocks are taken from the system as needed.
  static HeapArea_c* Create(size_t capacity);
  static void Destroy(HeapArea_c* area);
  // The area of a live block made by any area, else null.
  static HeapArea_c* OwnerOf(const void* p);
  // Calls fn for every live area (the first k_nMaxListedHeaps created and not
  // yet destroyed), under the list's lock: Destroy waits until the walk is done.
  static constexpr uint32_t k_nMaxListedHeaps = 256;
  static void ForEachHeap(void (*fn)(void* context, HeapArea_c* area), void* context);

  // alignment: a power of two of at least 8. Null on failure.
  void* Allocate(size_t size, size_t alignment);
  // Null is ignored; a pointer that is not a live block of this area is a usage
  // error; an overwritten guard is a corruption (the block is still freed).
  void Free(void* p);
  // Bytes usable in the block (its requested size); 0 for a foreign pointer.
  size_t UsableSize(const void* p);
  // Bytes taken from the system for live blocks, headers and guards included.
  uint64_t GetFootprint();
  // Bytes of live blocks.
  uint64_t GetUsedBytes();
  uint32_t GetBlockCount();
  size_t GetCapacity() const { return m_nCapacity; }
  // Checks every live block's header and guard; corruption is reported after the lock.
  bool Validate();
  // Calls fn for every live block, under the area's lock.
  void ForEachBlock(void (*fn)(void* context, const void* block, size_t size), void* context);

  // Test switches: fail the next `count` allocations of every area (-1: all).
  static void SetAllocationFailures(int32_t count);
  // Flags a corruption as if found inside a heap operation, then releases (tests).
  void InjectCorruptionForTesting(bool fatal);

  struct BlockHeader_s;

 private:
  struct alignas(64) Stripe_s {
    std::atomic<uint32_t> m_nLockWord{0};
    uint32_t m_nBlockCount = 0;
    BlockHeader_s* m_pFirstBlock = nullptr;
    uint64_t m_nFootprint = 0;
    uint64_t m_nUsedBytes = 0;
  };
  static constexpr uint32_t k_nStripes = 8;

  explicit HeapArea_c(size_t capacity) : m_nCapacity(capacity) {}
  static void Lock(Stripe_s& stripe);
  // Releases the lock, then reports an error flagged while it was held.
  static void OnHeapLockRelease(Stripe_s& stripe);
  void LockAll();
  void ReleaseAll();
  template <class T>
  T SumStripes(T Stripe_s::*figure);
  BlockHeader_s* HeaderOf(const void* p);
  bool CheckGuard(const BlockHeader_s* header);

  Stripe_s m_aStripes[k_nStripes];
  size_t m_nCapacity;
};
