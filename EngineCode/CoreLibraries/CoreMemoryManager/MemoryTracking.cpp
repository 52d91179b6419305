/*
 * Counts live blocks and bytes and hands profile records to an installed recorder. Each thread
 * adds to its own t_Live, and FlushLive moves those figures into the shared totals, so a getter
 * sees another thread's calls only once that thread has flushed. A reported block goes first to
 * the tracking callback, unless it is pooled, and then to the recorder while the profile is open
 * and running. A change of the callbacks or of the running flag ends in RecomputeInlineOff, which
 * tells the memory manager whether its inline paths may run.
 */
#include "CoreMemoryManager/MemoryTracking.h"

#include <atomic>
#include <mutex>

#include "CoreMemoryManager/CodeName.h"
#include "CoreMemoryManager/MemoryManager.h"

namespace MemoryManager_n {
namespace TrackingInternal {

// Written by every thread's flush: a cache line of their own, away from the
// flags that every allocation reads.
struct alignas(64) LiveTotals_s {
  // Signed, because a thread may free blocks that another one allocated: its share, and for a
  // moment the total, can be below zero.
  std::atomic<int64_t> m_nCount{0};
  std::atomic<int64_t> m_nBytes{0};
};
LiveTotals_s g_LiveTotals;
std::atomic<int64_t>& g_nLiveCount = g_LiveTotals.m_nCount;
std::atomic<int64_t>& g_nLiveBytes = g_LiveTotals.m_nBytes;
// Constant initialization lets AddLive reach the figures without a first-use check on each call.
constinit thread_local LocalLive_s t_Live = {0, 0, 0};

namespace {
// Flushes the thread's figures when the thread ends.
struct LiveFlusher_s {
  // Writing this flag is what makes the thread construct its flusher and register the destructor,
  // so a thread that tracks nothing has no flush at its end.
  bool m_bArmed = false;
  ~LiveFlusher_s() {
    if (m_bArmed) FlushLive();
  }
};
thread_local LiveFlusher_s t_LiveFlusher;
}  // namespace

void FlushLive() {
  LocalLive_s& live = t_Live;
  if (live.m_nCalls == 1) t_LiveFlusher.m_bArmed = true;  // first use: registers the flush at thread end
  // A thread whose allocations and frees cancel out has nothing to add and leaves the shared cache
  // line alone.
  if (live.m_nCount) g_nLiveCount.fetch_add(live.m_nCount, std::memory_order_relaxed);
  if (live.m_nBytes) g_nLiveBytes.fetch_add(live.m_nBytes, std::memory_order_relaxed);
  live.m_nCount = live.m_nBytes = 0;
  // Restarts at 1, not 0, so that AddLive does not take the next call for the thread's first:
  // flushes come at calls 1, 256 and 511. A thread that only reads the totals stays at 0, and its
  // first tracked call still arms the flusher.
  live.m_nCalls = live.m_nCalls ? 1 : 0;
}

void DefaultOnAllocate(const uint8_t*, uint32_t size) { AddLive(1, size); }
// The size is widened before the negation; negating 100 as uint32_t would add 4294967196 instead
// of subtracting 100.
void DefaultOnFree(const uint8_t*, uint32_t size) { AddLive(-1, -int64_t(size)); }

// Never null: SetTrackingCallbacks puts the default in place of a null entry, so the inline
// callers call through it unchecked.
std::atomic<Callback_t> g_pOnAllocate{&DefaultOnAllocate};
std::atomic<Callback_t> g_pOnFree{&DefaultOnFree};
std::atomic<int> g_nProfileRunning{0};
std::atomic<bool> g_bProfileOpen{false};

namespace {
std::mutex g_InlineLock;
bool g_bInlineStopped = false;  // under g_InlineLock

// The memory manager's inline paths may run while both tracking callbacks are
// the defaults, the profile is not running and the manager has not been shut
// down. Runs after every change of one of these: under the lock the last
// recomputation sees every change made before it.
void RecomputeInlineOff() {
  std::lock_guard<std::mutex> lock(g_InlineLock);
  const bool off = g_bInlineStopped || g_pOnAllocate.load() != &DefaultOnAllocate ||
                   g_pOnFree.load() != &DefaultOnFree || g_nProfileRunning.load() != 0;
  // Still under the lock: otherwise a thread that had computed false could apply it after another
  // thread had applied true.
  MemoryManager_n::ManagerInternal::SetInlineLimits(off);
}
}  // namespace

void StopInlinePaths() {
  {
    std::lock_guard<std::mutex> lock(g_InlineLock);
    g_bInlineStopped = true;
  }
  // Called after the block above has released g_InlineLock, since RecomputeInlineOff takes the
  // same non-recursive mutex.
  RecomputeInlineOff();
}

}  // namespace TrackingInternal

namespace {

using namespace TrackingInternal;
std::atomic<const ProfileRecorder_s*> g_pRecorder{nullptr};

// The recorder when the profile is open and running, else null.
const ProfileRecorder_s* ActiveRecorder() {
  if (g_nProfileRunning.load(std::memory_order_relaxed) == 0 || !g_bProfileOpen.load(std::memory_order_relaxed))
    return nullptr;
  // Pairs with the release store in SetProfileRecorder, so the entries filled in before installing
  // are visible here. The result may be null even with both flags set; callers test it and then
  // the entry they need.
  return g_pRecorder.load(std::memory_order_acquire);
}

}  // namespace

// A null entry restores the default for that side. The live totals are not reset, and they stand
// still for a side while a custom callback has it.
void SetTrackingCallbacks(const TrackingCallbacks_s& callbacks) {
  g_pOnAllocate.store(callbacks.m_pOnAllocate ? callbacks.m_pOnAllocate : &DefaultOnAllocate);
  g_pOnFree.store(callbacks.m_pOnFree ? callbacks.m_pOnFree : &DefaultOnFree);
  RecomputeInlineOff();
}

int64_t GetLiveAllocationCount() {
  // Brings in this thread's pending calls, so a caller sees its own last allocation at once.
  FlushLive();
  int64_t count = g_nLiveCount.load(), bytes = 0;
  // Fills both figures in one call; the one not asked for is dropped.
  ManagerInternal::AddFastLiveFigures(&count, &bytes);
  return count;
}
int64_t GetLiveAllocationBytes() {
  FlushLive();
  int64_t count = 0, bytes = g_nLiveBytes.load();
  ManagerInternal::AddFastLiveFigures(&count, &bytes);
  return bytes;
}

// The block and owner pointers are only passed on, never read here. Pooled blocks skip the
// callback, which has already run for them, so that they are not counted twice.
void TrackAllocation(const void* block, const void* owner, uint32_t size, uint32_t kind) {
  if (kind != k_nTrackKindPooled) {
    uint8_t codes[8] = {};
    CopyThreadCodeNames(codes, 8);
    OnAllocateTracked(codes, size);
  }
  if (const ProfileRecorder_s* r = ActiveRecorder(); r && r->m_pAllocation) r->m_pAllocation(block, owner, size, kind);
}

void TrackFree(const void* block, const void* owner, uint32_t size, uint32_t kind) {
  if (kind != k_nTrackKindPooled) {
    // These are the code names open on the freeing thread now, not those the block was allocated
    // under.
    uint8_t codes[8] = {};
    CopyThreadCodeNames(codes, 8);
    OnFreeTracked(codes, size);
  }
  if (const ProfileRecorder_s* r = ActiveRecorder(); r && r->m_pFree) r->m_pFree(block, owner, size, kind);
}

void ProfileMarker(const char* text) {
  if (const ProfileRecorder_s* r = ActiveRecorder(); r && r->m_pMarker) r->m_pMarker(text);
}
void ProfileThreadName(const char* name) {
  if (const ProfileRecorder_s* r = ActiveRecorder(); r && r->m_pThreadName) r->m_pThreadName(name);
}
void ProfileText(const char* text) {
  if (const ProfileRecorder_s* r = ActiveRecorder(); r && r->m_pText) r->m_pText(text);
}
void FlushProfileTrace() {
  // Needs only the open flag, unlike the record calls, so a profile that has stopped but is still
  // open can be flushed.
  if (!g_bProfileOpen.load()) return;
  const ProfileRecorder_s* r = g_pRecorder.load(std::memory_order_acquire);
  if (r && r->m_pFlush) r->m_pFlush();
}
void ProfileBucketCreated(const void* bucket, uint32_t blockSize, uint32_t blockCount) {
  if (const ProfileRecorder_s* r = ActiveRecorder(); r && r->m_pBucketCreated)
    r->m_pBucketCreated(bucket, blockSize, blockCount);
}
void ProfileBucketReleased(const void* bucket) {
  if (const ProfileRecorder_s* r = ActiveRecorder(); r && r->m_pBucketReleased) r->m_pBucketReleased(bucket);
}
void ProfileWrittenAfterFree(const void* block, uint32_t word, uint32_t previousWord) {
  if (const ProfileRecorder_s* r = ActiveRecorder(); r && r->m_pWrittenAfterFree)
    r->m_pWrittenAfterFree(block, word, previousWord);
}
void ProfileGuardOverwritten(const void* block, uint32_t guard) {
  if (const ProfileRecorder_s* r = ActiveRecorder(); r && r->m_pGuardOverwritten) r->m_pGuardOverwritten(block, guard);
}

bool IsProfileOpen() { return g_bProfileOpen.load(); }
bool IsProfileRunning() { return g_nProfileRunning.load() != 0; }
// No recomputation here, because the inline paths depend on the running flag and not on this one.
void SetProfileOpen(bool open) { g_bProfileOpen.store(open); }
// When several threads try the same change at once, one of them gets true. With the flag already
// set, a call with (false, true) fails the exchange and returns false.
bool ExchangeProfileRunning(bool expected, bool desired) {
  int e = expected ? 1 : 0;
  const bool changed = g_nProfileRunning.compare_exchange_strong(e, desired ? 1 : 0);
  RecomputeInlineOff();
  return changed;
}
void ClearProfileFlags() {
  g_nProfileRunning.store(0);
  g_bProfileOpen.store(false);
  RecomputeInlineOff();
}
void SetProfileRecorder(const ProfileRecorder_s* recorder) { g_pRecorder.store(recorder, std::memory_order_release); }

}  // namespace MemoryManager_n
