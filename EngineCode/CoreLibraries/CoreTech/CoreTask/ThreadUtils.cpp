#include "CoreTech/CoreTask/ThreadUtils.h"

#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <atomic>

namespace {
std::atomic<int32_t> s_nBlockingCalls{0};
}

void MarkBlockingCall(bool entering) {
  if (entering)
    s_nBlockingCalls.fetch_add(1);
  else
    s_nBlockingCalls.fetch_sub(1);
}

bool IsBlockingCallActive() { return s_nBlockingCalls.load(std::memory_order_relaxed) > 0; }

int32_t ThreadLocalAlloc() {
  pthread_key_t key;
  if (pthread_key_create(&key, nullptr) != 0) return -1;
  return static_cast<int32_t>(key);
}

bool ThreadLocalSetValue(int32_t slot, void* value) {
  return slot >= 0 && pthread_setspecific(static_cast<pthread_key_t>(slot), value) == 0;
}

void* ThreadLocalGetValue(int32_t slot) {
  return slot >= 0 ? pthread_getspecific(static_cast<pthread_key_t>(slot)) : nullptr;
}

void ThreadLocalFree(int32_t slot) {
  if (slot >= 0) pthread_key_delete(static_cast<pthread_key_t>(slot));
}

void SleepMilliseconds(uint32_t milliseconds) {
  timespec ts{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

void ThreadSleep(uint32_t milliseconds) {
  if (milliseconds == 0) {
    sched_yield();
    return;
  }
  SleepMilliseconds(milliseconds);
}
