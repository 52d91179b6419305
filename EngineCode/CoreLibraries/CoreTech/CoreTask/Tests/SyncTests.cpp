/*
 * Exercises an event, a semaphore, a recursive mutex and a condition signal, first alone and then
 * between threads. The table tests walk one object through its states on a single thread,
 * including calls before creation and after closing. The threaded tests start waiters, release
 * them and join them before the final checks. The signal tests bound their polling with WaitUntil,
 * then notify again so that the joins can end.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "CoreTech/CoreTask/AutoResetEvent.h"
#include "CoreTech/CoreTask/ConditionSignal.h"
#include "CoreTech/CoreTask/Semaphore.h"
#include "CoreTech/CoreTask/ThreadMutex.h"

namespace {

TEST(AutoResetEvent, Table) {
  AutoResetEvent e;
  EXPECT_FALSE(e.Set());
  EXPECT_FALSE(e.Wait(0));
  ASSERT_TRUE(e.Create(true));
  EXPECT_TRUE(e.Wait(0));   // initially signalled
  EXPECT_FALSE(e.Wait(0));  // auto reset
  EXPECT_TRUE(e.Set());
  EXPECT_TRUE(e.Set());  // a second Set before a wait counts once
  EXPECT_TRUE(e.Wait(0));
  EXPECT_FALSE(e.Wait(20));  // times out
  e.Close();
  EXPECT_FALSE(e.Set());
  EXPECT_FALSE(e.Wait(0));
}

TEST(AutoResetEvent, SetAndCloseReleaseAWaiter) {
  AutoResetEvent e;
  ASSERT_TRUE(e.Create(false));
  std::atomic<int> result{-1};
  std::thread waiter([&] { result = e.Wait(0xFFFFFFFFu) ? 1 : 0; });
  // Set may run before or after the waiter reaches Wait. Both orders must give 1, because the
  // event stays signalled until a wait takes it.
  e.Set();
  waiter.join();
  EXPECT_EQ(result.load(), 1);
  result = -1;
  std::thread waiter2([&] { result = e.Wait(0xFFFFFFFFu) ? 1 : 0; });
  e.Close();
  waiter2.join();
  // Close may also come first, so either outcome of the wait is accepted; what matters is that it
  // returned.
  EXPECT_NE(result.load(), -1);
}

TEST(Semaphore, Table) {
  Semaphore_c s;
  EXPECT_FALSE(s.Release());
  EXPECT_FALSE(s.Wait());
  EXPECT_FALSE(s.TryWait());
  ASSERT_TRUE(s.Create(0));
  EXPECT_FALSE(s.TryWait());  // zero count: no blocking
  // Creating again replaces the count. From 2, TryWait and Wait take it to 0, the next TryWait
  // fails, and one Release allows one more.
  ASSERT_TRUE(s.Create(2));
  EXPECT_TRUE(s.TryWait());
  EXPECT_TRUE(s.Wait());
  EXPECT_FALSE(s.TryWait());
  EXPECT_TRUE(s.Release());
  EXPECT_TRUE(s.TryWait());
  ASSERT_TRUE(s.Create(0x7fffffff));
  EXPECT_FALSE(s.Release());  // at the maximum
  s.Close();
  EXPECT_FALSE(s.TryWait());
}

TEST(Semaphore, ReleaseWakesAWaiter) {
  Semaphore_c s;
  ASSERT_TRUE(s.Create(0));
  std::atomic<int> taken{0};
  std::thread a([&] { taken += s.Wait(); });
  std::thread b([&] { taken += s.Wait(); });
  s.Release();
  s.Release();
  a.join();
  b.join();
  EXPECT_EQ(taken.load(), 2);
}

TEST(ThreadMutex, RecursiveWithOwnerQueries) {
  ThreadMutex_c m;
  EXPECT_FALSE(m.IsLocked());
  EXPECT_EQ(m.GetOwnerThreadId(), 0u);
  m.Lock();
  // The owner's second lock raises the count to 2, so two Unlocks are needed below.
  EXPECT_TRUE(m.TryLock());
  EXPECT_TRUE(m.IsLockedByCurrentThread());
  EXPECT_TRUE(m.IsLockedByThread(GetCurrentThreadIdU32()));
  std::atomic<int> other{-1};
  // The sum tells the failures apart: 1 is a lock wrongly taken, 2 a wrong owner answer, 3 both.
  // The join comes before the first Unlock, so the mutex is held throughout.
  std::thread t([&] { other = (m.TryLock() ? 1 : 0) + (m.IsLockedByCurrentThread() ? 2 : 0); });
  t.join();
  EXPECT_EQ(other.load(), 0);
  m.Unlock();
  EXPECT_TRUE(m.IsLocked());  // still held once
  m.Unlock();
  EXPECT_FALSE(m.IsLocked());
  std::thread t2([&] {
    other = m.TryLock() ? 1 : 0;
    if (other) m.Unlock();
  });
  t2.join();
  EXPECT_EQ(other.load(), 1);
}

TEST(ThreadMutex, SerialisesCounting) {
  ThreadMutex_c m;
  // A plain int on purpose: the mutex alone must keep the 3 * 10000 increments from being lost.
  int counter = 0;
  auto work = [&] {
    for (int i = 0; i < 10000; ++i) {
      ThreadMutexLock_c lock(m);
      ThreadMutexLock_c again(m);
      ++counter;
    }
  };
  std::thread a(work), b(work), c(work);
  a.join();
  b.join();
  c.join();
  EXPECT_EQ(counter, 30000);
}

}  // namespace

// Polls `condition` every millisecond until it holds (true) or `timeout` passes (false).
template <typename Condition_t>
bool WaitUntil(Condition_t condition, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  // The condition is tested before the clock, so one that already holds succeeds even with a zero
  // time-out.
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Consumers sleep on the signal until items come; every item is announced to one of
// them. A wake-up lost between a consumer's check and its sleep leaves items behind.
TEST(ConditionSignal, NoItemIsLeftBehindByALostWakeUp) {
  constexpr int k_Producers = 2;
  constexpr int k_Consumers = 4;
  constexpr int k_ItemsEach = 20000;
  std::mutex lock;
  ConditionSignal_c signal;
  std::deque<int> queue;
  bool done = false;
  std::atomic<int> consumed{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < k_Consumers; ++c) {
    threads.emplace_back([&] {
      std::unique_lock<std::mutex> held(lock);
      for (;;) {
        while (queue.empty() && !done) signal.Wait(held);
        // An empty queue here means done is set, so a consumer leaves only after the queue is
        // drained.
        if (queue.empty()) return;
        queue.pop_front();
        consumed.fetch_add(1);
      }
    });
  }
  for (int p = 0; p < k_Producers; ++p) {
    threads.emplace_back([&] {
      for (int i = 0; i < k_ItemsEach; ++i) {
        {
          std::lock_guard<std::mutex> held(lock);
          queue.push_back(i);
        }
        signal.NotifyOne();
      }
    });
  }
  const int total = k_Producers * k_ItemsEach;
  // done is still false here, so the 40000 items must be consumed through NotifyOne alone. Setting
  // it earlier would let the final NotifyAll hide a lost wake-up.
  EXPECT_TRUE(WaitUntil([&] { return consumed.load() == total; }, std::chrono::seconds(60)));
  EXPECT_EQ(consumed.load(), total);
  {
    // Changing done under the lock keeps it from falling between a consumer's check and its sleep,
    // which would leave the join hanging.
    std::lock_guard<std::mutex> held(lock);
    done = true;
  }
  signal.NotifyAll();
  for (std::thread& thread : threads) thread.join();
}

TEST(ConditionSignal, NotifyAllReleasesEveryWaiter) {
  std::mutex lock;
  ConditionSignal_c signal;
  bool open = false;
  std::atomic<int> waiting{0}, released{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&] {
      std::unique_lock<std::mutex> held(lock);
      // Counted with the lock held: once the count is 3 and the main thread gets the lock, all
      // three waiters have given it up inside Wait.
      waiting.fetch_add(1);
      while (!open) signal.Wait(held);
      released.fetch_add(1);
    });
  }
  ASSERT_TRUE(WaitUntil([&] { return waiting.load() == 3; }, std::chrono::seconds(10)));
  EXPECT_EQ(released.load(), 0);
  {
    std::lock_guard<std::mutex> held(lock);
    open = true;
  }
  signal.NotifyAll();
  EXPECT_TRUE(WaitUntil([&] { return released.load() == 3; }, std::chrono::seconds(10)));
  if (released.load() != 3) signal.NotifyAll();  // a failed run still ends
  for (std::thread& waiter : waiters) waiter.join();
  EXPECT_EQ(released.load(), 3);
  signal.NotifyOne();  // no waiter: returns at once
}
