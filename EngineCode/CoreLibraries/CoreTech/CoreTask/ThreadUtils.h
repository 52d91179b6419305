#pragma once
// The process-wide count of blocking calls, thread-local slots and sleeping.

#include <cstdint>

// Brackets a call that may block for long: true before it, false after.
void MarkBlockingCall(bool entering);
// True while a marked blocking call runs on any thread.
bool IsBlockingCallActive();

// Thread-local slots: a slot index from ThreadLocalAlloc holds one value per thread.
// Returns -1 when no slot is left.
int32_t ThreadLocalAlloc();
bool ThreadLocalSetValue(int32_t slot, void* value);
void* ThreadLocalGetValue(int32_t slot);
void ThreadLocalFree(int32_t slot);

// Sleeps for `milliseconds` (resuming after signals until the time is up).
void SleepMilliseconds(uint32_t milliseconds);
// The plain sleep; 0 yields.
void ThreadSleep(uint32_t milliseconds);
