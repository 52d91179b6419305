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

// Process-wide, shared by all areas: set while a lock is held, reported after release.
std::atomic<bool> g_bErrorPending{false};
std::atomic<bool> g_bErrorFatal{false};
std::atomic<int32_t> g_nFailures{0};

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

void FlagUsageError() { g_bErrorPending.store(true); }
void FlagCorruption() {
  g_bErrorPending.store(true);
  g_bErrorFatal.store(true);
}

}  // namespace

struct HeapArea_c::BlockHeader_s {
  uint32_t m_nMagic;
  uint32_t m_nRawOffset;  // header start minus the system block
  uint64_t m_nSize;
  HeapArea_c* m_pArea;
  BlockHeader_s* m_pPrev;
  BlockHeader_s* m_pNext;
  uint64_t m_nRawSize;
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
  area->Lock();
  BlockHeader_s* h = area->m_pFirstBlock;
  area->m_pFirstBlock = nullptr;
  area->OnHeapLockRelease();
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

// The error flags are shared by all areas and almost never set: they are read
// on every lock and release and written only when set, so that their line
// stays in every core's cache instead of moving with each heap operation.
void HeapArea_c::Lock() {
  AcquireSpinWord<uint32_t>(m_nLockWord, 0, 1);
  if (g_bErrorPending.load(std::memory_order_relaxed)) g_bErrorPending.store(false, std::memory_order_relaxed);
}

void HeapArea_c::OnHeapLockRelease() {
  const bool pending = g_bErrorPending.load(std::memory_order_relaxed) && g_bErrorPending.exchange(false);
  const bool fatal = g_bErrorFatal.load(std::memory_order_relaxed) && g_bErrorFatal.exchange(false);
  m_nLockWord.store(0, std::memory_order_release);
  if (pending) vkAssertMessage(fatal ? "Fatal heap corruption error!" : "Heap corruption error!");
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
  uint8_t* user = static_cast<uint8_t*>(block) + lead;
  auto* h = reinterpret_cast<BlockHeader_s*>(user - sizeof(BlockHeader_s));
  h->m_nMagic = k_nLiveMagic;
  h->m_nRawOffset = static_cast<uint32_t>(lead - sizeof(BlockHeader_s));
  h->m_nSize = size;
  h->m_pArea = this;
  h->m_nRawSize = raw;
  memcpy(user + size, &k_nGuard, sizeof k_nGuard);
  Lock();
  h->m_pPrev = nullptr;
  h->m_pNext = m_pFirstBlock;
  if (m_pFirstBlock) m_pFirstBlock->m_pPrev = h;
  m_pFirstBlock = h;
  m_nFootprint += raw;
  m_nUsedBytes += size;
  ++m_nBlockCount;
  OnHeapLockRelease();
  return user;
}

void HeapArea_c::Free(void* p) {
  if (p == nullptr) return;
  Lock();
  BlockHeader_s* h = HeaderOf(p);
  if (h == nullptr) {
    FlagUsageError();
    OnHeapLockRelease();
    return;
  }
  if (!CheckGuard(h)) FlagCorruption();
  if (h->m_pPrev)
    h->m_pPrev->m_pNext = h->m_pNext;
  else
    m_pFirstBlock = h->m_pNext;
  if (h->m_pNext) h->m_pNext->m_pPrev = h->m_pPrev;
  m_nFootprint -= h->m_nRawSize;
  m_nUsedBytes -= h->m_nSize;
  --m_nBlockCount;
  h->m_nMagic = k_nDeadMagic;
  OnHeapLockRelease();
  free(reinterpret_cast<uint8_t*>(h) - h->m_nRawOffset);
}

size_t HeapArea_c::UsableSize(const void* p) {
  if (p == nullptr) return 0;
  BlockHeader_s* h = HeaderOf(p);
  return h ? h->m_nSize : 0;
}

uint64_t HeapArea_c::GetFootprint() {
  Lock();
  uint64_t n = m_nFootprint;
  OnHeapLockRelease();
  return n;
}

uint64_t HeapArea_c::GetUsedBytes() {
  Lock();
  uint64_t n = m_nUsedBytes;
  OnHeapLockRelease();
  return n;
}

uint32_t HeapArea_c::GetBlockCount() {
  Lock();
  uint32_t n = m_nBlockCount;
  OnHeapLockRelease();
  return n;
}

bool HeapArea_c::Validate() {
  bool ok = true;
  Lock();
  for (BlockHeader_s* h = m_pFirstBlock; h != nullptr; h = h->m_pNext) {
    if (h->m_nMagic != k_nLiveMagic || h->m_pArea != this || !CheckGuard(h)) {
      FlagCorruption();
      ok = false;
      break;
    }
  }
  OnHeapLockRelease();
  return ok;
}

void HeapArea_c::ForEachBlock(void (*fn)(void*, const void*, size_t), void* context) {
  Lock();
  for (BlockHeader_s* h = m_pFirstBlock; h != nullptr; h = h->m_pNext) fn(context, h + 1, h->m_nSize);
  OnHeapLockRelease();
}

void HeapArea_c::ForEachHeap(void (*fn)(void* context, HeapArea_c* area), void* context) {
  std::lock_guard<std::mutex> lock(g_HeapListLock);
  for (uint32_t i = 0; i < g_nHeaps; ++i) fn(context, g_apHeaps[i]);
}

void HeapArea_c::SetAllocationFailures(int32_t count) { g_nFailures.store(count); }

void HeapArea_c::InjectCorruptionForTesting(bool fatal) {
  Lock();
  if (fatal)
    FlagCorruption();
  else
    FlagUsageError();
  OnHeapLockRelease();
}
