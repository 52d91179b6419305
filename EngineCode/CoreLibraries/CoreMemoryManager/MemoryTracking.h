#pragma once
// Memory tracking calls: every allocator reports what it hands out and takes
// back through two tracking callbacks (by default a live count and a live-byte
// total), and the memory profile's record calls, which return at once unless
// the profile is open and running. The profile writer itself is a recorder
// installed by the memory profiler; without one, records go nowhere.

#include <atomic>
#include <cstdint>

namespace MemoryManager_n {

// Both callbacks get the 8-byte code-name record of the block and its size.
struct TrackingCallbacks_s {
  void (*m_pOnAllocate)(const uint8_t* codeNames, uint32_t size);
  void (*m_pOnFree)(const uint8_t* codeNames, uint32_t size);
};

// Kind used for bucket blocks and pooled nodes: their tracking callback has run already.
constexpr uint32_t k_nTrackKindPooled = 4;

void SetTrackingCallbacks(const TrackingCallbacks_s& callbacks);
// Calls the current callbacks (used by the allocators themselves); defined below.
inline void OnAllocateTracked(const uint8_t* codeNames, uint32_t size);
inline void OnFreeTracked(const uint8_t* codeNames, uint32_t size);
// Figures kept by the default callbacks, with those of the memory manager's
// cached small-block calls of all threads, which are added up when read; other
// threads report the rest every 256 calls and when they end.
int64_t GetLiveAllocationCount();
int64_t GetLiveAllocationBytes();

void TrackAllocation(const void* block, const void* owner, uint32_t size, uint32_t kind);
void TrackFree(const void* block, const void* owner, uint32_t size, uint32_t kind);
// Kind 4: only the profile records them, so they return at once while it is not running.
inline void TrackPoolAllocation(const void* node, const void* owner, uint32_t size);
inline void TrackPoolFree(const void* node, const void* owner, uint32_t size);

void ProfileMarker(const char* text);
void ProfileThreadName(const char* name);
void ProfileText(const char* text);
void FlushProfileTrace();
// Bucket events of the memory buckets.
void ProfileBucketCreated(const void* bucket, uint32_t blockSize, uint32_t blockCount);
void ProfileBucketReleased(const void* bucket);
void ProfileWrittenAfterFree(const void* block, uint32_t word, uint32_t previousWord);
void ProfileGuardOverwritten(const void* block, uint32_t guard);

// The profile's flags: both start clear; only the profiler sets them.
bool IsProfileOpen();
bool IsProfileRunning();
void SetProfileOpen(bool open);
// Atomically changes the running flag from `expected` to `desired`; true when it changed.
bool ExchangeProfileRunning(bool expected, bool desired);
void ClearProfileFlags();

// Hook for the memory profiler: the writer of the profile's records. Each
// entry may be null. The calls above reach it only while the profile is open
// and running (FlushProfileTrace: while it is open).
struct ProfileRecorder_s {
  void (*m_pAllocation)(const void* block, const void* owner, uint32_t size, uint32_t kind);
  void (*m_pFree)(const void* block, const void* owner, uint32_t size, uint32_t kind);
  void (*m_pMarker)(const char* text);
  void (*m_pThreadName)(const char* name);
  void (*m_pText)(const char* text);
  void (*m_pFlush)();
  void (*m_pBucketCreated)(const void* bucket, uint32_t blockSize, uint32_t blockCount);
  void (*m_pBucketReleased)(const void* bucket);
  void (*m_pWrittenAfterFree)(const void* block, uint32_t word, uint32_t previousWord);
  void (*m_pGuardOverwritten)(const void* block, uint32_t guard);
};
// Installs the recorder (null removes it). The record must outlive its use.
void SetProfileRecorder(const ProfileRecorder_s* recorder);

// State behind the inline calls above, which run on every block taken and given back.
namespace TrackingInternal {
using Callback_t = void (*)(const uint8_t* codeNames, uint32_t size);
extern std::atomic<Callback_t> g_pOnAllocate;
extern std::atomic<Callback_t> g_pOnFree;
extern std::atomic<int> g_nProfileRunning;
extern std::atomic<bool> g_bProfileOpen;
void DefaultOnAllocate(const uint8_t* codeNames, uint32_t size);
void DefaultOnFree(const uint8_t* codeNames, uint32_t size);

// The default callbacks' figures of this thread, added to the shared totals
// every 256 calls, when read and when the thread ends.
struct LocalLive_s {
  int64_t m_nCount;
  int64_t m_nBytes;
  uint32_t m_nCalls;  // 0 until the thread's first call
};
extern constinit thread_local LocalLive_s t_Live;
// Adds the thread's figures to the totals; on the first call also arranges the flush at thread end.
void FlushLive();
inline void AddLive(int64_t count, int64_t bytes) {
  LocalLive_s& live = t_Live;
  live.m_nCount += count;
  live.m_nBytes += bytes;
  if (++live.m_nCalls >= 256 || live.m_nCalls == 1) FlushLive();
}
// Turns the memory manager's inline paths off for good (its shutdown); the
// tracking callbacks and the profile turn them off while they are set or run.
void StopInlinePaths();
inline bool IsProfileActive() {
  return g_nProfileRunning.load(std::memory_order_relaxed) != 0 && g_bProfileOpen.load(std::memory_order_relaxed);
}
}  // namespace TrackingInternal

inline void OnAllocateTracked(const uint8_t* codeNames, uint32_t size) {
  TrackingInternal::Callback_t callback = TrackingInternal::g_pOnAllocate.load(std::memory_order_relaxed);
  if (callback == &TrackingInternal::DefaultOnAllocate)
    TrackingInternal::AddLive(1, size);
  else
    callback(codeNames, size);
}

inline void OnFreeTracked(const uint8_t* codeNames, uint32_t size) {
  TrackingInternal::Callback_t callback = TrackingInternal::g_pOnFree.load(std::memory_order_relaxed);
  if (callback == &TrackingInternal::DefaultOnFree)
    TrackingInternal::AddLive(-1, -int64_t(size));
  else
    callback(codeNames, size);
}

inline void TrackPoolAllocation(const void* node, const void* owner, uint32_t size) {
  if (TrackingInternal::IsProfileActive()) TrackAllocation(node, owner, size, k_nTrackKindPooled);
}

inline void TrackPoolFree(const void* node, const void* owner, uint32_t size) {
  if (TrackingInternal::IsProfileActive()) TrackFree(node, owner, size, k_nTrackKindPooled);
}

}  // namespace MemoryManager_n
