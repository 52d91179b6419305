#pragma once
// The job manager's insides: job records, the master threads and their passes,
// the count of outstanding scheduler jobs, and the clock the delayed jobs use.

#include <oneapi/tbb/concurrent_priority_queue.h>
#include <oneapi/tbb/concurrent_queue.h>
#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_group.h>
#include <oneapi/tbb/task_scheduler_observer.h>

#include <atomic>
#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "CoreContainers/StaticVector.h"
#include "CoreTech/CoreTask/AutoResetEvent.h"
#include "CoreTech/CoreTask/JobManager.h"
#include "CoreTech/CoreTask/Semaphore.h"
#include "CoreTech/CoreTask/Thread.h"

#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
#endif

namespace jminternal {

// Hand-offs through the scheduler library, which is not built for the thread
// sanitizer, made visible to it: the producer hands a tag over before it gives
// work to the scheduler, the task takes it over when it starts (and the other
// way round for completion). No-ops in other builds.
#if defined(__SANITIZE_THREAD__)
inline void HandOff(const void* tag) { __tsan_release(const_cast<void*>(tag)); }
inline void TakeOver(const void* tag) { __tsan_acquire(const_cast<void*>(tag)); }
#else
inline void HandOff(const void*) {}
inline void TakeOver(const void*) {}
#endif

// A job as queued: copied by value.
struct Job {
  JobFunction_t function = nullptr;
  void* data = nullptr;
  uint32_t debugHandle = 0;  // key in the job-debugging registry; 0: untracked
  uint32_t dataSize = 0;     // bytes copied by AddJob; 0 when the caller's pointer is used
  bool ownsData = false;     // `data` is a heap copy, freed after the run
};

struct DelayedJob {
  Job job;               // never owns its data
  uint32_t delayMs = 0;  // the delay, and the period of a repeating job
  bool repeat = false;
  int64_t dueTime = 0;  // clock counter value at which the job is due
};

// Orders the priority queue so that the earliest due time is on top.
struct DueLater {
  bool operator()(const DelayedJob& a, const DelayedJob& b) const { return a.dueTime > b.dueTime; }
};

// The high-resolution counter the due times are read from, and the millisecond
// clock of the main-thread budget and the job statistics: both read the kernel's
// monotonic clock, which tests replace.
class Clock_i {
 public:
  virtual ~Clock_i() = default;
  virtual int64_t GetCounter() = 0;
  virtual int64_t GetFrequency() = 0;  // counts per second
  virtual uint64_t GetMs() = 0;
};
Clock_i& GetClock();
// Milliseconds from `start` to `now`, allowing for a 32-bit clock that wrapped.
uint64_t GetElapsedMs(uint64_t start, uint64_t now);

// Outstanding e_AnyThread jobs (the global root task's children).
class RootTask {
 public:
  void AddChild() { m_Count.fetch_add(1, std::memory_order_relaxed); }
  void ChildDone();
  // Waits until no child is outstanding.
  void WaitForAll();

 private:
  std::atomic<int64_t> m_Count{0};
};

// Names the worker threads that join an arena and marks them as job threads.
class TBBSchedulerObserver : public tbb::task_scheduler_observer {
 public:
  explicit TBBSchedulerObserver(tbb::task_arena& arena) : tbb::task_scheduler_observer(arena) {}
  void on_scheduler_entry(bool isWorker) override;
  void on_scheduler_exit(bool isWorker) override;
};

struct MasterThreadData {
  std::string name;
  // Master thread: the extra scheduler threads of its arena. Main record: the
  // scheduler thread count chosen by Init.
  int numResourceThreads = 0;
  boost::shared_ptr<tbb::task_arena> schedulerInit;
  tbb::concurrent_queue<Job> jobQueue;
  tbb::concurrent_priority_queue<DelayedJob, DueLater> delayedJobs;
  tbb::concurrent_queue<Job> removeRequests;  // only function and data matter
  tbb::concurrent_queue<Job> releases;        // run by the thread after a pass, or at destruction
  AutoResetEvent startupEvent;
  AutoResetEvent wakeEvent;
  Semaphore_c processingLock;  // held through a pass
  Semaphore_c sleepingLock;    // held while the thread sleeps
  std::atomic<uint32_t> hasWork{0};
  std::unique_ptr<tbb::task_group> rootTask;       // the tasks of one pass
  std::unique_ptr<TBBSchedulerObserver> observer;  // watches schedulerInit
};

class MasterThread : public Thread_c {
 public:
  ~MasterThread() override;
  // Creates the events and locks and starts the thread; waits up to 10 s for it.
  bool Start();
  // Lets a running pass finish, stops the thread and waits for its end.
  void Stop();
  // Queues a job and wakes the thread when it sleeps.
  void AddJob(const Job& job);
  // Queues a delayed job and wakes the thread so it recomputes its sleep.
  void AddDelayedJob(const DelayedJob& job);
  // Queues a release of RemoveDelayedJob and wakes the thread when it sleeps.
  void AddRelease(const Job& release);
  // Consumes the first removal request for this function and data.
  bool ConsumeRemoveRequest(JobFunction_t function, void* data);
  // Runs the jobs of jobQueue on the calling thread (Flush; processingLock held).
  void RunQueuedJobsHere();
  // Wakes a sleeping thread (tests drive the delayed jobs with their own clock).
  void Wake() { m_Data.wakeEvent.Set(); }

  MasterThreadData m_Data;

 protected:
  int Run() override;

 private:
  void RunPass();
  // Wakes the thread for work just queued (only sets hasWork when it is awake).
  void WakeForWork();
};

constexpr uint32_t k_MaxMasterThreads = 8;

extern StaticVector<MasterThread*, k_MaxMasterThreads> g_MasterThreads;
extern MasterThreadData g_MainThreadData;
extern RootTask* g_RootTask;
extern thread_local bool g_IsJobThread;

// Master number (1-based) to position in g_MasterThreads.
inline uint32_t GetThreadIndex(int thread) { return static_cast<uint32_t>(thread - 1); }

// The master thread the caller runs on, or null.
MasterThread* GetCurrentMasterThread();

// Runs a job on the calling thread with its debugging reports; frees owned data.
void RunJob(const Job& job);
// Runs a delayed job; a repeating one is scheduled again.
void RunDelayedJob(const DelayedJob& job);
// Frees the data of an owned job that will not run.
void DropJob(const Job& job);

// Scheduler set-up of the calling (main) thread; the observer starts naming workers.
void InitScheduler(int numThreads);
void ShutdownScheduler();

// The child jobs of the calling thread's current job (or of the thread itself).
tbb::task_group& CurrentChildGroup();
// The tag a child job hands over when it ends.
inline const void* ChildDoneTag(const tbb::task_group& group) { return reinterpret_cast<const char*>(&group) + 1; }

// Removal requests still queued on e_DelayedJobsThread (tests).
size_t GetRemoveRequestCount();
// Delayed jobs waiting on the delayed-jobs thread (tests: a repeating job is queued
// again once its run has returned).
size_t GetDelayedJobCount();
// Wakes master thread `thread` (tests).
void WakeMasterThread(int thread);

}  // namespace jminternal
