#include <gtest/gtest.h>
#include <oneapi/tbb/info.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "CoreTech/CoreTask/JobManager.h"
#include "CoreTech/CoreTask/JobManagerInternal.h"
#include "Platform/Kernel/Clock.h"

namespace {

// The kernel's monotonic clock, moving only when a test moves it; counts the
// readings of the job manager's master threads (their passes).
class FakeClock_c {
 public:
  FakeClock_c() { s_pClock = this; }
  ~FakeClock_c() { s_pClock = nullptr; }
  static int64_t Read() {
    char name[16] = "";
    pthread_getname_np(pthread_self(), name, sizeof(name));
    if (strncmp(name, "JobManager Mast", 15) == 0) s_pClock->m_nReads.fetch_add(1);
    return s_pClock->m_nMs.load() * 1000;
  }

  void Advance(int64_t ms) { m_nMs.fetch_add(ms); }
  int Reads() const { return m_nReads.load(); }

  std::atomic<int64_t> m_nMs{1000000};
  std::atomic<int> m_nReads{0};
  static inline FakeClock_c* s_pClock = nullptr;
};

// Polls until `done` holds; gives up after 5 s (a failure, not a normal wait).
template <typename Pred>
bool WaitFor(Pred done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

JobManager_c& Jm() { return JobManager_c::GetInstance(); }

class JobManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { vkKernel_n::SetMonotonicClockForTests(&FakeClock_c::Read); }
  void TearDown() override {
    Jm().Shutdown();
    vkKernel_n::SetMonotonicClockForTests(nullptr);
  }
  // Several passes of the delayed-jobs thread have run since now.
  void LetPassesRun() {
    const int reads = m_Clock.Reads();
    ASSERT_TRUE(WaitFor([&] {
      jminternal::WakeMasterThread(e_DelayedJobsThread);
      return m_Clock.Reads() >= reads + 3;
    }));
  }
  void AdvanceAndWake(int64_t ms) {
    m_Clock.Advance(ms);
    jminternal::WakeMasterThread(e_DelayedJobsThread);
  }

  FakeClock_c m_Clock;
};

struct Counter_s {
  std::atomic<int> runs{0};
  std::atomic<bool> sawJobThread{false};
};

void CountJob(void* data) {
  auto* counter = static_cast<Counter_s*>(data);
  if (JobManager_c::IsJobThread()) counter->sawJobThread = true;
  counter->runs.fetch_add(1);
}

// A job that runs until released.
struct Blocker_s {
  std::atomic<bool> started{false};
  std::atomic<bool> release{false};
  std::atomic<bool> finished{false};
  std::atomic<int> runs{0};
};

void BlockingJob(void* data) {
  auto* blocker = static_cast<Blocker_s*>(data);
  blocker->runs.fetch_add(1);
  blocker->started = true;
  while (!blocker->release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  blocker->finished = true;
}

}  // namespace

TEST_F(JobManagerTest, ThreadCountsForInit) {
  const int d = tbb::info::default_concurrency();
  struct Case_s {
    int n, scheduler, resource;
  } cases[] = {{1, 1, 0}, {2, 1, 1}, {5, 3, 2}, {8, 4, 4}, {-1, d - d / 2, d / 2}, {0, d - d / 2, d / 2}};
  for (const Case_s& c : cases) {
    ASSERT_TRUE(Jm().Init(c.n)) << c.n;
    EXPECT_FALSE(Jm().Init(c.n));
    EXPECT_EQ(JobManager_c::GetNumThreads(e_AnyThread), c.scheduler) << c.n;
    EXPECT_EQ(JobManager_c::GetNumThreads(e_MainThread), c.scheduler) << c.n;
    EXPECT_EQ(JobManager_c::GetNumThreads(e_ResourceThread), c.resource) << c.n;
    EXPECT_EQ(JobManager_c::GetNumThreads(e_DelayedJobsThread), 0) << c.n;
    EXPECT_EQ(JobManager_c::GetNumThreads(3), 0);
    // Both masters exist and run jobs.
    Counter_s counter;
    EXPECT_TRUE(JobManager_c::AddJob(CountJob, &counter, 0, e_ResourceThread));
    EXPECT_TRUE(JobManager_c::AddJob(CountJob, &counter, 0, e_DelayedJobsThread));
    EXPECT_TRUE(JobManager_c::AddJob(CountJob, &counter, 0, e_AnyThread));
    EXPECT_TRUE(WaitFor([&] { return counter.runs.load() == 3; }));
    EXPECT_TRUE(Jm().Shutdown());
    EXPECT_FALSE(Jm().Shutdown());
  }
}

TEST_F(JobManagerTest, AddJobRefusals) {
  Counter_s counter;
  EXPECT_FALSE(JobManager_c::AddJob(CountJob, &counter, 0, e_AnyThread));
  EXPECT_FALSE(JobManager_c::AddDelayedJob(CountJob, &counter, 0, false));
  EXPECT_FALSE(JobManager_c::RemoveDelayedJob(CountJob, &counter));
  EXPECT_FALSE(JobManager_c::ParallelFor([](void*, uint32_t) {}, 3, nullptr));
  ASSERT_TRUE(Jm().Init(2));
  EXPECT_FALSE(JobManager_c::AddJob(CountJob, nullptr, 8, e_AnyThread));
  EXPECT_FALSE(JobManager_c::AddJob(CountJob, &counter, 0, 3));
  EXPECT_FALSE(JobManager_c::AddJob(CountJob, &counter, 4, -2));  // refused before any copy is made
  ASSERT_TRUE(Jm().Shutdown());
  EXPECT_FALSE(JobManager_c::AddJob(CountJob, &counter, 0, e_MainThread));
  EXPECT_EQ(counter.runs.load(), 0);
}

namespace {
struct Payload_s {
  int value;
  std::atomic<int>* seen;
};
void PayloadJob(void* data) { static_cast<Payload_s*>(data)->seen->store(static_cast<Payload_s*>(data)->value); }
}  // namespace

TEST_F(JobManagerTest, JobsRunOnTheirDestinationsWithCopiedData) {
  ASSERT_TRUE(Jm().Init(4));
  EXPECT_FALSE(JobManager_c::IsJobThread());
  for (int thread : {e_AnyThread, e_ResourceThread, e_DelayedJobsThread}) {
    Counter_s counter;
    ASSERT_TRUE(JobManager_c::AddJob(CountJob, &counter, 0, thread));
    ASSERT_TRUE(WaitFor([&] { return counter.runs.load() == 1; })) << thread;
    EXPECT_TRUE(counter.sawJobThread.load()) << thread;
  }

  // A copied payload: the caller's object may change or go right after AddJob.
  std::atomic<int> seen{0};
  Payload_s payload{42, &seen};
  ASSERT_TRUE(JobManager_c::AddJob(PayloadJob, &payload, sizeof(payload), e_ResourceThread));
  payload.value = 7;
  EXPECT_TRUE(WaitFor([&] { return seen.load() == 42; }));

  // Main-thread jobs run only when drained, on the draining thread.
  Counter_s mainCounter;
  Payload_s mainPayload{5, &seen};
  ASSERT_TRUE(JobManager_c::AddJob(CountJob, &mainCounter, 0, e_MainThread));
  ASSERT_TRUE(JobManager_c::AddJob(PayloadJob, &mainPayload, sizeof(mainPayload), e_MainThread));
  EXPECT_EQ(mainCounter.runs.load(), 0);
  EXPECT_TRUE(Jm().ProcessMainThreadJobs(-1));
  EXPECT_EQ(mainCounter.runs.load(), 1);
  EXPECT_FALSE(mainCounter.sawJobThread.load());
  EXPECT_EQ(seen.load(), 5);
}

TEST_F(JobManagerTest, DelayedJobDueNowRunsInTheNextPass) {
  ASSERT_TRUE(Jm().Init(2));
  Counter_s counter;
  ASSERT_TRUE(JobManager_c::AddDelayedJob(CountJob, &counter, 0, false));  // due at the current count
  // While the clock stands at the due time, passes find the job not yet due.
  LetPassesRun();
  EXPECT_EQ(counter.runs.load(), 0);
  // The first pass after the clock moved on runs it (the thread slept 0 ms, no wake needed).
  m_Clock.Advance(1);
  EXPECT_TRUE(WaitFor([&] { return counter.runs.load() == 1; }));

  Counter_s later;
  ASSERT_TRUE(JobManager_c::AddDelayedJob(CountJob, &later, 500, false));
  AdvanceAndWake(499);
  LetPassesRun();
  EXPECT_EQ(later.runs.load(), 0);
  AdvanceAndWake(2);
  EXPECT_TRUE(WaitFor([&] { return later.runs.load() == 1; }));
  LetPassesRun();
  AdvanceAndWake(1000);
  LetPassesRun();
  EXPECT_EQ(later.runs.load(), 1);  // not repeating
}

TEST_F(JobManagerTest, RepeatingJobStopsAfterRemoval) {
  ASSERT_TRUE(Jm().Init(2));
  Counter_s other;
  ASSERT_TRUE(JobManager_c::RemoveDelayedJob(CountJob, &other));  // matches nothing: stays queued
  EXPECT_EQ(jminternal::GetRemoveRequestCount(), 1u);

  Counter_s counter;
  ASSERT_TRUE(JobManager_c::AddDelayedJob(CountJob, &counter, 500, true));
  for (int run = 1; run <= 3; ++run) {
    AdvanceAndWake(501);
    ASSERT_TRUE(WaitFor([&] { return counter.runs.load() == run; })) << run;
    // Queued again only once the run returned: the next advance must come after that.
    ASSERT_TRUE(WaitFor([] { return jminternal::GetDelayedJobCount() == 1u; })) << run;
  }
  ASSERT_TRUE(JobManager_c::RemoveDelayedJob(CountJob, &counter));
  EXPECT_EQ(jminternal::GetRemoveRequestCount(), 2u);
  // The next due run consumes the request and ends the repetition.
  AdvanceAndWake(501);
  EXPECT_TRUE(WaitFor([] { return jminternal::GetRemoveRequestCount() == 1u; }));
  for (int i = 0; i < 3; ++i) {
    AdvanceAndWake(501);
    LetPassesRun();
  }
  EXPECT_EQ(counter.runs.load(), 3);
  EXPECT_EQ(jminternal::GetRemoveRequestCount(), 1u);  // the unmatched request is untouched
}

namespace {
// A repeating job that needs a lock its remover holds.
struct Guarded_s {
  std::mutex lock;
  std::atomic<bool> started{false};
  std::atomic<bool> finished{false};
  std::atomic<int> runs{0};
  std::atomic<int> releases{0};
  std::atomic<bool> finishedBeforeRelease{false};
  std::atomic<bool> releasedOnJobThread{false};
};

void GuardedJob(void* data) {
  auto* guarded = static_cast<Guarded_s*>(data);
  guarded->runs.fetch_add(1);
  guarded->started = true;
  std::lock_guard<std::mutex> lock(guarded->lock);
  guarded->finished = true;
}

void ReleaseGuarded(void* data) {
  auto* guarded = static_cast<Guarded_s*>(data);
  guarded->finishedBeforeRelease = guarded->finished.load();
  guarded->releasedOnJobThread = JobManager_c::IsJobThread();
  guarded->releases.fetch_add(1);
}
}  // namespace

// The removal returns while a run is in progress (waiting for it would never
// end here: the run needs the lock the caller holds); the data is released on
// the job thread once that run has finished.
TEST_F(JobManagerTest, RemovalReturnsAtOnceAndReleasesAfterTheRunningInstance) {
  ASSERT_TRUE(Jm().Init(2));
  Guarded_s guarded;
  std::unique_lock<std::mutex> held(guarded.lock);
  ASSERT_TRUE(JobManager_c::AddDelayedJob(GuardedJob, &guarded, 500, true));
  AdvanceAndWake(501);
  ASSERT_TRUE(WaitFor([&] { return guarded.started.load(); }));

  ASSERT_TRUE(JobManager_c::RemoveDelayedJob(GuardedJob, &guarded, ReleaseGuarded));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(guarded.releases.load(), 0);  // the run still needs the data
  held.unlock();
  ASSERT_TRUE(WaitFor([&] { return guarded.releases.load() == 1; }));
  EXPECT_TRUE(guarded.finishedBeforeRelease.load());
  EXPECT_TRUE(guarded.releasedOnJobThread.load());

  // The repetition scheduled by that run is dropped at its due time.
  AdvanceAndWake(501);
  EXPECT_TRUE(WaitFor([] { return jminternal::GetRemoveRequestCount() == 0u; }));
  AdvanceAndWake(501);
  LetPassesRun();
  EXPECT_EQ(guarded.runs.load(), 1);
  EXPECT_EQ(guarded.releases.load(), 1);
}

// A release queued while Shutdown waits for the running pass is not lost: it runs once.
TEST_F(JobManagerTest, QueuedReleaseRunsAtShutdown) {
  ASSERT_TRUE(Jm().Init(2));
  Guarded_s guarded;
  // Hold the delayed-jobs thread in a pass so the release is still queued at Shutdown.
  Blocker_s blocker;
  ASSERT_TRUE(JobManager_c::AddJob(BlockingJob, &blocker, 0, e_DelayedJobsThread));
  ASSERT_TRUE(WaitFor([&] { return blocker.started.load(); }));
  ASSERT_TRUE(JobManager_c::RemoveDelayedJob(GuardedJob, &guarded, ReleaseGuarded));
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    blocker.release = true;
  });
  EXPECT_TRUE(Jm().Shutdown());
  releaser.join();
  EXPECT_EQ(guarded.releases.load(), 1);
}

namespace {
void SelfRemovingJob(void* data) {
  static_cast<Counter_s*>(data)->runs.fetch_add(1);
  JobManager_c::RemoveDelayedJob(SelfRemovingJob, data);  // from inside its own run: must not wait
}
}  // namespace

TEST_F(JobManagerTest, RepeatingJobCanRemoveItself) {
  ASSERT_TRUE(Jm().Init(2));
  Counter_s counter;
  ASSERT_TRUE(JobManager_c::AddDelayedJob(SelfRemovingJob, &counter, 100, true));
  AdvanceAndWake(101);
  ASSERT_TRUE(WaitFor([&] { return counter.runs.load() == 1; }));
  for (int i = 0; i < 2; ++i) {
    AdvanceAndWake(101);
    LetPassesRun();
  }
  EXPECT_EQ(counter.runs.load(), 1);
  EXPECT_EQ(jminternal::GetRemoveRequestCount(), 0u);
}

TEST_F(JobManagerTest, ShutdownWaitsForARunningMasterJobAndDropsQueuedOnes) {
  ASSERT_TRUE(Jm().Init(4));
  Blocker_s blocker;
  ASSERT_TRUE(JobManager_c::AddJob(BlockingJob, &blocker, 0, e_ResourceThread));
  ASSERT_TRUE(WaitFor([&] { return blocker.started.load(); }));

  Counter_s queued;
  Payload_s payload{1, nullptr};
  ASSERT_TRUE(JobManager_c::AddJob(CountJob, &queued, 0, e_ResourceThread));
  ASSERT_TRUE(JobManager_c::AddJob(PayloadJob, &payload, sizeof(payload), e_ResourceThread));  // copy freed unrun
  ASSERT_TRUE(JobManager_c::AddDelayedJob(CountJob, &queued, 10, false));
  Counter_s scheduler;
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(JobManager_c::AddJob(CountJob, &scheduler, 0, e_AnyThread));
  ASSERT_TRUE(JobManager_c::AddJob(CountJob, &queued, 0, e_MainThread));

  std::atomic<bool> done{false};
  std::thread stopper([&] {
    EXPECT_TRUE(Jm().Shutdown());
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(done.load());
  blocker.release = true;
  stopper.join();
  EXPECT_TRUE(blocker.finished.load());
  EXPECT_EQ(queued.runs.load(), 0);
  EXPECT_EQ(scheduler.runs.load(), 200);  // scheduler jobs all ran before Shutdown returned
  Jm().ProcessMainThreadJobs(-1);
  EXPECT_EQ(queued.runs.load(), 0);
}

namespace {
struct Coverage_s {
  std::vector<std::atomic<int>> hits;
  explicit Coverage_s(size_t n) : hits(n) {}
};
void Cover(void* object, uint32_t index) { static_cast<Coverage_s*>(object)->hits[index].fetch_add(1); }

void ParallelForInsideJob(void* data) {
  auto* coverage = static_cast<Coverage_s*>(data);
  JobManager_c::ParallelFor(Cover, static_cast<uint32_t>(coverage->hits.size()), coverage);
}
}  // namespace

TEST_F(JobManagerTest, ParallelForCoversEveryIndexOnce) {
  ASSERT_TRUE(Jm().Init(4));
  EXPECT_TRUE(JobManager_c::ParallelFor([](void*, uint32_t) { FAIL() << "called for count 0"; }, 0, nullptr));
  for (uint32_t count : {1u, 7u, 5000u}) {
    Coverage_s coverage(count);
    ASSERT_TRUE(JobManager_c::ParallelFor(Cover, count, &coverage));
    for (uint32_t i = 0; i < count; ++i) ASSERT_EQ(coverage.hits[i].load(), 1) << count << " at " << i;
  }
  // From a job thread, in that thread's arena.
  Coverage_s nested(1000);
  ASSERT_TRUE(JobManager_c::AddJob(ParallelForInsideJob, &nested, 0, e_ResourceThread));
  ASSERT_TRUE(Jm().Flush());
  ASSERT_TRUE(WaitFor([&] {
    for (auto& hit : nested.hits)
      if (hit.load() != 1) return false;
    return true;
  }));
}

namespace {
struct Timed_s {
  FakeClock_c* clock;
  int64_t step;
  std::atomic<int> runs{0};
};
void TimedJob(void* data) {
  auto* timed = static_cast<Timed_s*>(data);
  timed->clock->Advance(timed->step);
  timed->runs.fetch_add(1);
}
}  // namespace

TEST_F(JobManagerTest, MainThreadBudget) {
  ASSERT_TRUE(Jm().Init(2));
  Timed_s timed{&m_Clock, 2};
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(JobManager_c::AddJob(TimedJob, &timed, 0, e_MainThread));
  Jm().ProcessMainThreadJobs(0);  // 5 ms: 2, 4, 6
  EXPECT_EQ(timed.runs.load(), 3);
  timed.step = 10;
  Jm().ProcessMainThreadJobs(1);  // at least one job runs
  EXPECT_EQ(timed.runs.load(), 4);
  Jm().ProcessMainThreadJobs(-1);
  EXPECT_EQ(timed.runs.load(), 10);
  EXPECT_TRUE(Jm().ProcessMainThreadJobs(-1));  // empty queue
}

namespace {
struct Children_s {
  std::atomic<int> runs{0};
};
void ChildJob(void* data) { static_cast<Children_s*>(data)->runs.fetch_add(1); }
void ParentJob(void* data) {
  for (int i = 0; i < 10; ++i) JobManager_c::AddChildJob(ChildJob, data);
  JobManager_c::WaitForChildJobs();
  if (static_cast<Children_s*>(data)->runs.load() == 10) JobManager_c::RunChildJobAndWait(ChildJob, data);
}
}  // namespace

TEST_F(JobManagerTest, FlushRunsQueuedJobsAndChildJobsAreWaitedFor) {
  ASSERT_TRUE(Jm().Init(4));
  Counter_s counter;
  Children_s children;
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(JobManager_c::AddJob(CountJob, &counter, 0, i % 4 == 3 ? e_MainThread : (i % 3) - 1));
  }
  ASSERT_TRUE(JobManager_c::AddJob(ParentJob, &children, 0, e_AnyThread));
  ASSERT_TRUE(Jm().Flush());
  EXPECT_EQ(counter.runs.load(), 20);
  EXPECT_EQ(children.runs.load(), 11);
}
