#pragma once
// Memory tracking calls: every allocator reports what it hands out and takes
// back through two tracking callbacks (by default a live count and a live-byte
// total), and the memory profile's record calls, which return at once unless
// the profile is open and running. The profile writer itself is a recorder
// installed by the memory profiler; without one, records go nowhere.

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
// Calls the current callbacks (used by the allocators themselves).
void OnAllocateTracked(const uint8_t* codeNames, uint32_t size);
void OnFreeTracked(const uint8_t* codeNames, uint32_t size);
// Figures kept by the default callbacks; other threads report theirs every 256 calls and when they end.
int64_t GetLiveAllocationCount();
int64_t GetLiveAllocationBytes();

void TrackAllocation(const void* block, const void* owner, uint32_t size, uint32_t kind);
void TrackFree(const void* block, const void* owner, uint32_t size, uint32_t kind);
void TrackPoolAllocation(const void* node, const void* owner, uint32_t size);
void TrackPoolFree(const void* node, const void* owner, uint32_t size);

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

}  // namespace MemoryManager_n
