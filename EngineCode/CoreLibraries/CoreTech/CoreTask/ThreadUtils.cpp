/*
 * Keeps one process-wide count of blocking calls and forwards thread-local slots, sleeping and
 * yielding to the kernel layer, turning its zero status into true or a slot index.
 */
#include "CoreTech/CoreTask/ThreadUtils.h"

#include <atomic>

#include "Platform/Kernel/ThreadId.h"

namespace {
std::atomic<int32_t> s_nBlockingCalls{0};
}

void MarkBlockingCall(bool entering) {
  // Counting lets marks nest and overlap across threads: after true, true, false the count is 1,
  // still active.
  if (entering)
    s_nBlockingCalls.fetch_add(1);
  else
    s_nBlockingCalls.fetch_sub(1);
}

bool IsBlockingCallActive() { return s_nBlockingCalls.load(std::memory_order_relaxed) > 0; }

int32_t ThreadLocalAlloc() {
  int32_t slot = -1;
  return vkKernel_n::ThreadSlotCreate(&slot) == 0 ? slot : -1;
}

bool ThreadLocalSetValue(int32_t slot, void* value) { return vkKernel_n::ThreadSlotSet(slot, value) == 0; }

void* ThreadLocalGetValue(int32_t slot) { return vkKernel_n::ThreadSlotGet(slot); }

void ThreadLocalFree(int32_t slot) { vkKernel_n::ThreadSlotDelete(slot); }

void SleepMilliseconds(uint32_t milliseconds) { vkKernel_n::SleepMilliseconds(milliseconds); }

void ThreadSleep(uint32_t milliseconds) {
  if (milliseconds == 0) {
    vkKernel_n::YieldThread();
    return;
  }
  SleepMilliseconds(milliseconds);
}
