#pragma once
// Threads as the kernel sees them: ids, detached starts, names, stack bounds,
// thread-local slots, yielding and sleeping. Calls that can fail return 0 or
// the error code.

#include <sys/single_threaded.h>

#include <cstdint>

namespace vkKernel_n {

// Kernel thread id (gettid), the number tools and /proc show; never 0.
using ThreadId_t = int32_t;
// Handle of a started thread (pthread_t); 0 names no thread.
using ThreadHandle_t = uintptr_t;
using ThreadEntry_t = void* (*)(void*);

// The calling thread's kernel id. Never fails; async-signal-safe.
ThreadId_t CurrentThreadId();

// Starts a detached thread running entry(arg). 0 with its handle in `o_pHandle`
// (may be null), or the error code (EAGAIN: no more threads), nothing started.
int StartDetachedThread(ThreadEntry_t entry, void* arg, ThreadHandle_t* o_pHandle);

// Names the calling thread; the system keeps its first 15 bytes. 0 or the error code.
int SetCurrentThreadName(const char* name);
// Names thread `id` of this process the same way. 0 or the error code (ENOENT:
// no such thread).
int SetThreadName(ThreadId_t id, const char* name);

// The calling thread's stack, [*o_pLow, *o_pHigh). 0, or the error code with
// the outputs untouched.
int GetCurrentThreadStack(uintptr_t* o_pLow, uintptr_t* o_pHigh);

// Thread-local slots, each holding one pointer per thread (null at first).
// Create: 0 with the slot, or the error code (EAGAIN: none left).
int ThreadSlotCreate(int32_t* o_pSlot);
// 0, or the error code (EINVAL for a slot that was never created).
int ThreadSlotSet(int32_t slot, void* value);
// The calling thread's value; null when unset or for a negative slot.
void* ThreadSlotGet(int32_t slot);
// Frees the slot; a negative slot is ignored.
void ThreadSlotDelete(int32_t slot);

// Lets another thread run. Never fails.
void YieldThread();
// Sleeps for at least `milliseconds`, going on after interrupting signals.
void SleepMilliseconds(uint32_t milliseconds);

// Waiting on a 32-bit word of this process (a futex). WaitOnAddress sleeps while
// *word holds `expected`, until a wake on the word, an interrupting signal or
// spuriously: the caller checks its condition again. A word that no longer holds
// `expected` returns at once. WakeOnAddress wakes up to `count` of its waiters and
// never waits itself.
void WaitOnAddress(const uint32_t* word, uint32_t expected);
void WakeOnAddress(const uint32_t* word, int count);

// True while the process has only ever had one thread: nothing can contend.
inline bool IsSingleThreaded() { return __libc_single_threaded != 0; }

}  // namespace vkKernel_n
