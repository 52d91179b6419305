#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "CoreTech/CoreTask/AutoResetEvent.h"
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
  e.Set();
  waiter.join();
  EXPECT_EQ(result.load(), 1);
  result = -1;
  std::thread waiter2([&] { result = e.Wait(0xFFFFFFFFu) ? 1 : 0; });
  e.Close();
  waiter2.join();
  EXPECT_NE(result.load(), -1);
}

TEST(Semaphore, Table) {
  Semaphore_c s;
  EXPECT_FALSE(s.Release());
  EXPECT_FALSE(s.Wait());
  EXPECT_FALSE(s.TryWait());
  ASSERT_TRUE(s.Create(0));
  EXPECT_FALSE(s.TryWait());  // zero count: no blocking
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
  EXPECT_TRUE(m.TryLock());
  EXPECT_TRUE(m.IsLockedByCurrentThread());
  EXPECT_TRUE(m.IsLockedByThread(GetCurrentThreadIdU32()));
  std::atomic<int> other{-1};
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
