/*
 * Tests Thread_c's start, stop, naming and wake event, plus the thread helpers, using bodies
 * supplied as lambdas. TestThread_c runs such a body, and Worker_s wraps one that loops until a
 * stop is requested. Tests follow a body through atomics and the object's flags, polling with
 * WaitUntil. Since OnExit clears the running flag after Run, seeing it clear also makes the body's
 * plain writes visible. Captured variables are declared before the thread object, so its
 * destructor stops the body before they go.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "CoreMemoryManager/MemoryTracking.h"
#include "CoreTech/CoreTask/Thread.h"
#include "CoreTech/CoreTask/ThreadMutex.h"
#include "CoreTech/CoreTask/ThreadUtils.h"

namespace {

// A thread whose body is given by the test.
class TestThread_c : public Thread_c {
 public:
  explicit TestThread_c(std::function<int(TestThread_c&)> body) : m_Body(std::move(body)) {}
  // Stops here, while m_Body still exists; by the time the base destructor runs, the body's
  // function would already be destroyed.
  ~TestThread_c() override { Stop(); }
  using AutoResetEvent::Wait;

 protected:
  int Run() override { return m_Body(*this); }

 private:
  std::function<int(TestThread_c&)> m_Body;
};

// The usual worker: names itself, counts wakes until asked to stop.
struct Worker_s {
  std::atomic<int> wakes{0};
  std::atomic<int> failedWaits{0};
  std::atomic<bool> started{false};
  // Declared last so that it is destroyed first: the thread is stopped before the counters its
  // body uses go away.
  TestThread_c thread{[this](TestThread_c& t) {
    t.SetName("Worker");
    started = true;
    while (!t.IsStopRequested()) {
      if (t.Wait(1000))
        ++wakes;
      else
        ++failedWaits;
    }
    return 0;
  }};
};

// Bounded by 100000 yields, not by time. ASSERT_TRUE needs a void function, and its failure ends
// this helper but not the calling test.
void WaitUntil(const std::function<bool()>& cond) {
  for (int i = 0; i < 100000 && !cond(); ++i) ThreadSleep(0);
  ASSERT_TRUE(cond());
}

TEST(Thread, StartStopTable) {
  Worker_s w;
  w.thread.Stop();  // idle: returns at once
  EXPECT_EQ(w.thread.GetFlags(), 0u);
  ASSERT_TRUE(w.thread.Start(true));
  EXPECT_TRUE(w.thread.IsRunning());
  EXPECT_TRUE(w.thread.GetFlags() & e_ThreadOwnsWakeEvent);
  const uint32_t flags = w.thread.GetFlags();
  // Start checks the handle and the running flag before it touches the wake event, so a refused
  // call leaves the flags as they were.
  EXPECT_FALSE(w.thread.Start(true));  // running: refused, nothing changes
  EXPECT_EQ(w.thread.GetFlags(), flags);
  WaitUntil([&] { return w.started.load(); });
  w.thread.Stop();
  EXPECT_EQ(w.thread.GetFlags(), 0u);
  EXPECT_FALSE(w.thread.HasThreadHandle());
  EXPECT_FALSE(w.thread.IsCreated());  // the wake event is closed
  // Idle again: it may be started anew.
  ASSERT_TRUE(w.thread.Start(false));
  w.thread.Stop();
  EXPECT_EQ(w.thread.GetFlags(), 0u);
}

TEST(Thread, WakeEventWakesTheBody) {
  Worker_s w;
  ASSERT_TRUE(w.thread.Start(true));
  WaitUntil([&] { return w.started.load(); });
  for (int i = 1; i <= 3; ++i) {
    EXPECT_TRUE(w.thread.Set());
    // Waiting for the wake before the next Set matters, since two Sets ahead of one wait would
    // count once.
    WaitUntil([&] { return w.wakes.load() >= i; });
  }
  w.thread.Stop();
  // At least 3, not exactly: the Set made by Stop can add a fourth wake.
  EXPECT_GE(w.wakes.load(), 3);
}

TEST(Thread, WithoutWakeEventWaitsFailAtOnceAndStopStillReturns) {
  Worker_s w;
  ASSERT_TRUE(w.thread.Start(false));
  EXPECT_FALSE(w.thread.GetFlags() & e_ThreadOwnsWakeEvent);
  // With no event, Wait fails without using its time-out, so the failures pile up quickly instead
  // of one per second.
  WaitUntil([&] { return w.failedWaits.load() > 10; });
  EXPECT_FALSE(w.thread.Set());
  w.thread.Stop();
  EXPECT_EQ(w.wakes.load(), 0);
}

TEST(Thread, RequestStopDoesNotWait) {
  std::atomic<bool> release{false};
  TestThread_c t([&](TestThread_c& self) {
    while (!self.IsStopRequested()) self.Wait(1000);
    while (!release) ThreadSleep(0);
    return 0;
  });
  ASSERT_TRUE(t.Start(true));
  // The body now leaves its first loop but is held by release, which keeps the running and stop
  // flags set for the checks below.
  t.RequestStop();
  EXPECT_TRUE(t.IsStopRequested());
  // RequestStop closes the wake event itself, although the body has not ended.
  EXPECT_FALSE(t.GetFlags() & e_ThreadOwnsWakeEvent);
  EXPECT_TRUE(t.IsRunning());
  release = true;
  // OnExit clears the stop and running flags in one step, so once the stop flag is gone all flags
  // are 0.
  WaitUntil([&] { return !t.IsStopRequested(); });
  EXPECT_EQ(t.GetFlags(), 0u);
}

TEST(Thread, NamesAndTheRegistry) {
  EXPECT_STREQ(GetCurrentThreadName(), "Unidentified Thread");
  std::string before, after, shortName;
  std::atomic<uint32_t> id{0};
  TestThread_c t([&](TestThread_c& self) {
    before = GetCurrentThreadName();
    self.SetName("A rather long worker name");
    after = GetCurrentThreadName();
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    shortName = buf;
    id = self.GetThreadId();
    return 7;
  });
  EXPECT_STREQ(t.GetName(), "<name not set>");
  ASSERT_TRUE(t.Start(false));
  WaitUntil([&] { return !t.IsRunning(); });
  EXPECT_EQ(before, "<name not set>");
  EXPECT_EQ(after, "A rather long worker name");
  // The system name is cut to 15 characters plus the terminator, while GetName keeps all 25.
  EXPECT_EQ(shortName, "A rather long w");
  EXPECT_STREQ(t.GetName(), "A rather long worker name");
  EXPECT_NE(id.load(), 0u);
  // The id and the name outlive the run, because OnExit clears just the handle and two flags.
  EXPECT_EQ(t.GetThreadId(), id.load());
  EXPECT_STREQ(GetCurrentThreadName(), "Unidentified Thread");
  EXPECT_TRUE(t.Start(false));  // Run returned: startable again
  t.Stop();
}

// Names handed to the memory profile, with the id of the thread that named itself.
std::mutex g_ProfiledLock;
std::vector<std::pair<std::string, uint32_t>> g_Profiled;
void RecordThreadName(const char* name) {
  std::lock_guard<std::mutex> lock(g_ProfiledLock);
  g_Profiled.emplace_back(name, GetCurrentThreadIdU32());
}

TEST(Thread, NamesReachTheMemoryProfile) {
  using namespace MemoryManager_n;
  // Static, so the address handed to SetProfileRecorder stays valid beyond this test.
  static const ProfileRecorder_s recorder = [] {
    ProfileRecorder_s r{};
    r.m_pThreadName = &RecordThreadName;
    return r;
  }();
  SetProfileRecorder(&recorder);
  SetProfileOpen(true);
  ASSERT_TRUE(ExchangeProfileRunning(false, true));
  std::atomic<uint32_t> id{0};
  TestThread_c t([&](TestThread_c& self) {
    self.SetName("A rather long worker name");
    id = GetCurrentThreadIdU32();
    return 0;
  });
  ASSERT_TRUE(t.Start(false));
  WaitUntil([&] { return !t.IsRunning(); });
  // Called after the thread has ended, which fixes the order of the two recorded entries.
  SetThreadName("JobManager Worker", 0xFFFFFFFFu);
  ExchangeProfileRunning(true, false);
  SetThreadName("not recorded", 0xFFFFFFFFu);
  SetProfileOpen(false);
  SetProfileRecorder(nullptr);
  const std::vector<std::pair<std::string, uint32_t>> expected = {{"A rather long worker name", id.load()},
                                                                  {"JobManager Worker", GetCurrentThreadIdU32()}};
  EXPECT_EQ(g_Profiled, expected);
}

// A body that ends before Start has stored the handle must not leave a stale
// handle behind (later Starts would fail and Stop could wait forever).
TEST(Thread, BodyEndingBeforeStartReturnsLeavesNoStaleHandle) {
  // The delay gives the new thread time to reach the start gate before the handle is stored. The
  // gate makes it wait, so OnExit clears the handle after Start stores it, not before.
  Thread_c::SetStartHookForTests([] { SleepMilliseconds(2); });
  std::atomic<int> runs{0};
  {
    TestThread_c t([&](TestThread_c&) {
      ++runs;
      return 0;
    });
    for (int i = 0; i < 20; ++i) {
      ASSERT_TRUE(t.Start(i % 2 == 0)) << "round " << i;
      WaitUntil([&] { return !t.IsRunning(); });
      // OnExit clears the handle before the running flag, so a thread seen as not running has no
      // handle left.
      EXPECT_FALSE(t.HasThreadHandle()) << "round " << i;
      t.Stop();
    }
  }
  // The hook is shared by all Thread_c objects, so leaving it set would delay the Starts of later
  // tests.
  Thread_c::SetStartHookForTests(nullptr);
  EXPECT_EQ(runs.load(), 20);
}

// Many short-lived threads from several owners at once: bodies that end at once
// and Stop calls that meet a thread already ending. Stop must always return and
// leave the object idle.
TEST(Thread, ManyShortLivedThreadsStartAndStopCleanly) {
  constexpr int k_Owners = 4;
  constexpr int k_Rounds = 500;
  std::atomic<int> runs{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> owners;
  for (int o = 0; o < k_Owners; ++o) {
    owners.emplace_back([&, o] {
      TestThread_c t([&](TestThread_c&) {
        ++runs;
        return 0;
      });
      for (int i = 0; i < k_Rounds && failures == 0; ++i) {
        // Adding the owner's number mixes the cases: in any round owners 0 and 2 make the opposite
        // choice to 1 and 3.
        if (!t.Start((i + o) % 2 == 0)) {
          ++failures;
          break;
        }
        t.Stop();
        // A body that ended by itself leaves its wake event for the next Start.
        if ((t.GetFlags() & ~e_ThreadOwnsWakeEvent) != 0) ++failures;
      }
    });
  }
  for (std::thread& owner : owners) owner.join();
  EXPECT_EQ(failures.load(), 0);
  // Stop never skips a body: it returns once Run has finished, even if the request came before Run
  // began. So 4 * 500 gives exactly 2000 runs.
  EXPECT_EQ(runs.load(), k_Owners * k_Rounds);
}

TEST(Thread, BlockingCallCount) {
  EXPECT_FALSE(IsBlockingCallActive());
  MarkBlockingCall(true);
  MarkBlockingCall(true);
  EXPECT_TRUE(IsBlockingCallActive());
  MarkBlockingCall(false);
  EXPECT_TRUE(IsBlockingCallActive());
  MarkBlockingCall(false);
  EXPECT_FALSE(IsBlockingCallActive());
}

TEST(Thread, ThreadLocalSlotsHoldOneValuePerThread) {
  int32_t slot = ThreadLocalAlloc();
  ASSERT_GE(slot, 0);
  int mine = 1, theirs = 2;
  EXPECT_TRUE(ThreadLocalSetValue(slot, &mine));
  // Starts non-null so that the null check below proves the body really read an empty slot.
  std::atomic<void*> seen{&mine};
  std::atomic<void*> after{nullptr};
  TestThread_c t([&](TestThread_c&) {
    seen = ThreadLocalGetValue(slot);
    ThreadLocalSetValue(slot, &theirs);
    after = ThreadLocalGetValue(slot);
    return 0;
  });
  ASSERT_TRUE(t.Start(false));
  WaitUntil([&] { return !t.IsRunning(); });
  EXPECT_EQ(seen.load(), nullptr);
  EXPECT_EQ(after.load(), &theirs);
  EXPECT_EQ(ThreadLocalGetValue(slot), &mine);
  ThreadLocalFree(slot);
}

}  // namespace
