#include "CoreMemoryManager/HeapArea.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "CoreDebug/Assert.h"
#include "CoreMemoryManager/AllocationHooks.h"
#include "CoreMemoryManager/RecursiveSpinLock.h"

namespace {

constexpr uint32_t k_nLiveMagic = 0x48454150;  // "HEAP"
constexpr uint32_t k_nDeadMagic = 0x44454144;
constexpr uint64_t k_nGuard = 0xA5C3E1F00F1E3C5AULL;

// Set while a lock is held, reported by the same thread after the release.
// Per thread: with several locks per area, one holder's lock or release must
// not clear or take another's pending report.
constinit thread_local bool t_bErrorPending = false;
constinit thread_local bool t_bErrorFatal = false;
std::atomic<int32_t> g_nFailures{0};

// The stripe a thread allocates into: handed out in turn on first use (0: none yet).
constinit thread_local uint32_t t_nStripe = 0;
std::atomic<uint32_t> g_nStripesGiven{0};

// Every live area, whoever made it and whenever: the profile's heap walk reads it.
constinit std::mutex g_HeapListLock;
HeapArea_c* g_apHeaps[HeapArea_c::k_nMaxListedHeaps];
uint32_t g_nHeaps = 0;

void ListHeap(HeapArea_c* area) {
  std::lock_guard<std::mutex> lock(g_HeapListLock);
  if (g_nHeaps < HeapArea_c::k_nMaxListedHeaps) g_apHeaps[g_nHeaps++] = area;
}

void UnlistHeap(HeapArea_c* area) {
  std::lock_guard<std::mutex> lock(g_HeapListLock);
  for (uint32_t i = 0; i < g_nHeaps; ++i)
    if (g_apHeaps[i] == area) {
      memmove(&g_apHeaps[i], &g_apHeaps[i + 1], (g_nHeaps - i - 1) * sizeof g_apHeaps[0]);
      --g_nHeaps;
      return;
    }
}

bool TakeFailure() {
  int32_t n = g_nFailures.load();
  while (n != 0) {
    if (n < 0) return true;
    if (g_nFailures.compare_exchange_weak(n, n - 1)) return true;
  }
  return false;
}

void FlagUsageError() { t_bErrorPending = true; }
void FlagCorruption() {
  t_bErrorPending = true;
  t_bErrorFatal = true;
}

}  // namespace

struct HeapArea_c::BlockHeader_s {
  uint32_t m_nMagic;
  uint32_t m_nRawOffset;  // header start minus the system block
  uint64_t m_nSize;
  HeapArea_c* m_pArea;
  BlockHeader_s* m_pPrev;
  BlockHeader_s* m_pNext;
  uint32_t m_nStripe;  // the stripe whose list holds the block
  uint32_t m_nUnused;

  // Bytes taken from the system: the lead up to the user bytes, the block and its guard.
  uint64_t RawSize() const { return m_nRawOffset + sizeof(BlockHeader_s) + m_nSize + sizeof(uint64_t); }
};
static_assert(sizeof(HeapArea_c::BlockHeader_s) == 48, "block header is 48 bytes");

HeapArea_c* HeapArea_c::Create(size_t capacity) {
  HeapArea_c* area = new (std::nothrow) HeapArea_c(capacity);
  if (area != nullptr) ListHeap(area);
  // The heap record names the code that asked for the heap.
  MemoryManager_n::RecordHeapCreated(area, __builtin_return_address(0));
  return area;
}

void HeapArea_c::Destroy(HeapArea_c* area) {
  if (area == nullptr) return;
  UnlistHeap(area);
  MemoryManager_n::RecordHeapDestroyed(area);
  BlockHeader_s* lists[k_nStripes];
  area->LockAll();
  for (uint32_t i = 0; i < k_nStripes; ++i) {
    lists[i] = area->m_aStripes[i].m_pFirstBlock;
    area->m_aStripes[i].m_pFirstBlock = nullptr;
  }
  area->ReleaseAll();
  for (BlockHeader_s* h : lists)
    while (h != nullptr) {
      BlockHeader_s* next = h->m_pNext;
      h->m_nMagic = k_nDeadMagic;
      free(reinterpret_cast<uint8_t*>(h) - h->m_nRawOffset);
      h = next;
    }
  delete area;
}

HeapArea_c* HeapArea_c::OwnerOf(const void* p) {
  if (p == nullptr) return nullptr;
  auto* h = reinterpret_cast<const BlockHeader_s*>(static_cast<const uint8_t*>(p) - sizeof(BlockHeader_s));
  return h->m_nMagic == k_nLiveMagic ? h->m_pArea : nullptr;
}

void HeapArea_c::Lock(Stripe_s& stripe) {
  AcquireSpinWord<uint32_t>(stripe.m_nLockWord, 0, 1);
  t_bErrorPending = false;
}

void HeapArea_c::OnHeapLockRelease(Stripe_s& stripe) {
  const bool pending = t_bErrorPending, fatal = t_bErrorFatal;
  t_bErrorPending = t_bErrorFatal = false;
  stripe.m_nLockWord.store(0, std::memory_order_release);
  if (pending) vkAssertMessage(fatal ? "Fatal heap corruption error!" : "Heap corruption error!");
}

void HeapArea_c::LockAll() {
  for (Stripe_s& stripe : m_aStripes) Lock(stripe);
}

// The last release reports what was flagged while the stripes were held.
void HeapArea_c::ReleaseAll() {
  for (uint32_t i = k_nStripes - 1; i != 0; --i) m_aStripes[i].m_nLockWord.store(0, std::memory_order_release);
  OnHeapLockRelease(m_aStripes[0]);
}

HeapArea_c::BlockHeader_s* HeapArea_c::HeaderOf(const void* p) {
  auto* h =
      reinterpret_cast<BlockHeader_s*>(const_cast<uint8_t*>(static_cast<const uint8_t*>(p)) - sizeof(BlockHeader_s));
  if (h->m_nMagic != k_nLiveMagic || h->m_pArea != this) return nullptr;
  return h;
}

bool HeapArea_c::CheckGuard(const BlockHeader_s* header) {
  uint64_t guard;
  memcpy(&guard, reinterpret_cast<const uint8_t*>(header + 1) + header->m_nSize, sizeof guard);
  return guard == k_nGuard;
}

void* HeapArea_c::Allocate(size_t size, size_t alignment) {
  if (alignment < 8) alignment = 8;
  size_t lead = (sizeof(BlockHeader_s) + alignment - 1) & ~(alignment - 1);
  size_t raw = lead + size + sizeof(uint64_t);
  if (raw < size || TakeFailure()) return nullptr;
  // malloc's blocks already have the alignment of max_align_t.
  void* block = nullptr;
  if (alignment <= alignof(std::max_align_t))
    block = malloc(raw);
  else if (posix_memalign(&block, alignment, raw) != 0)
    block = nullptr;
  if (block == nullptr) return nullptr;
  if (t_nStripe == 0) t_nStripe = g_nStripesGiven.fetch_add(1, std::memory_order_relaxed) % k_nStripes + 1;
  uint8_t* user = static_cast<uint8_t*>(block) + lead;
  auto* h = reinterpret_cast<BlockHeader_s*>(user - sizeof(BlockHeader_s));
  h->m_nMagic = k_nLiveMagic;
  h->m_nRawOffset = static_cast<uint32_t>(lead - sizeof(BlockHeader_s));
  h->m_nSize = size;
  h->m_pArea = this;
  h->m_nStripe = t_nStripe - 1;
  memcpy(user + size, &k_nGuard, sizeof k_nGuard);
  Stripe_s& stripe = m_aStripes[h->m_nStripe];
  Lock(stripe);
  h->m_pPrev = nullptr;
  h->m_pNext = stripe.m_pFirstBlock;
  if (stripe.m_pFirstBlock) stripe.m_pFirstBlock->m_pPrev = h;
  stripe.m_pFirstBlock = h;
  stripe.m_nFootprint += raw;
  stripe.m_nUsedBytes += size;
  ++stripe.m_nBlockCount;
  OnHeapLockRelease(stripe);
  return user;
}

// The stripe is read from the header before its lock is taken; the header is
// checked again under the lock, where a second free of the block finds it dead.
void HeapArea_c::Free(void* p) {
  if (p == nullptr) return;
  BlockHeader_s* h = HeaderOf(p);
  Stripe_s& stripe = m_aStripes[h != nullptr ? h->m_nStripe % k_nStripes : 0];
  Lock(stripe);
  if (h == nullptr || HeaderOf(p) == nullptr) {
    FlagUsageError();
    OnHeapLockRelease(stripe);
    return;
  }
  if (!CheckGuard(h)) FlagCorruption();
  if (h->m_pPrev)
    h->m_pPrev->m_pNext = h->m_pNext;
  else
    stripe.m_pFirstBlock = h->m_pNext;
  if (h->m_pNext) h->m_pNext->m_pPrev = h->m_pPrev;
  stripe.m_nFootprint -= h->RawSize();
  stripe.m_nUsedBytes -= h->m_nSize;
  --stripe.m_nBlockCount;
  h->m_nMagic = k_nDeadMagic;
  OnHeapLockRelease(stripe);
  free(reinterpret_cast<uint8_t*>(h) - h->m_nRawOffset);
}

size_t HeapArea_c::UsableSize(const void* p) {
  if (p == nullptr) return 0;
  BlockHeader_s* h = HeaderOf(p);
  return h ? h->m_nSize : 0;
}

// Sums one figure of the stripes, each read under its lock.
template <class T>
T HeapArea_c::SumStripes(T Stripe_s::*figure) {
  T sum = 0;
  for (Stripe_s& stripe : m_aStripes) {
    Lock(stripe);
    sum += stripe.*figure;
    OnHeapLockRelease(stripe);
  }
  return sum;
}

uint64_t HeapArea_c::GetFootprint() { return SumStripes(&Stripe_s::m_nFootprint); }
uint64_t HeapArea_c::GetUsedBytes() { return SumStripes(&Stripe_s::m_nUsedBytes); }
uint32_t HeapArea_c::GetBlockCount() { return SumStripes(&Stripe_s::m_nBlockCount); }

bool HeapArea_c::Validate() {
  bool ok = true;
  LockAll();
  for (uint32_t i = 0; i < k_nStripes && ok; ++i)
    for (BlockHeader_s* h = m_aStripes[i].m_pFirstBlock; h != nullptr; h = h->m_pNext) {
      if (h->m_nMagic != k_nLiveMagic || h->m_pArea != this || !CheckGuard(h)) {
        FlagCorruption();
        ok = false;
        break;
      }
    }
  ReleaseAll();
  return ok;
}

void HeapArea_c::ForEachBlock(void (*fn)(void*, const void*, size_t), void* context) {
  LockAll();
  for (Stripe_s& stripe : m_aStripes)
    for (BlockHeader_s* h = stripe.m_pFirstBlock; h != nullptr; h = h->m_pNext) fn(context, h + 1, h->m_nSize);
  ReleaseAll();
}

void HeapArea_c::ForEachHeap(void (*fn)(void* context, HeapArea_c* area), void* context) {
  std::lock_guard<std::mutex> lock(g_HeapListLock);
  for (uint32_t i = 0; i < g_nHeaps; ++i) fn(context, g_apHeaps[i]);
}

void HeapArea_c::SetAllocationFailures(int32_t count) { g_nFailures.store(count); }

void HeapArea_c::InjectCorruptionForTesting(bool fatal) {
  Lock(m_aStripes[0]);
  if (fatal)
    FlagCorruption();
  else
    FlagUsageError();
  OnHeapLockRelease(m_aStripes[0]);
}
