#pragma once
// A condition variable for a condition guarded by a std::mutex, whose notifiers
// never wait. Waiters sleep on a counter that every notify advances, so a notify
// is an increment and, only while some thread waits, one wake call. (The C
// library's condition variable can make a notifier wait until the waiters woken
// by an earlier notify have run: a busy machine then stalls the notifying thread.)
//
// As with a condition variable: change the condition under the mutex, notify
// after, and check the condition again after every Wait (it may return
// spuriously).

#include <atomic>
#include <cstdint>
#include <mutex>

class ConditionSignal_c {
 public:
  // `lock` is held on entry and on return; it is released while waiting.
  void Wait(std::unique_lock<std::mutex>& lock);
  void NotifyOne() { Notify(1); }
  void NotifyAll() { Notify(INT32_MAX); }

 private:
  void Notify(int count);

  std::atomic<uint32_t> m_nCount{0};
  std::atomic<uint32_t> m_nWaiters{0};
};
