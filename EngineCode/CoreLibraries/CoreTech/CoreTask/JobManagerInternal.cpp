/*
 * Runs the jobs that the job manager queues, on the main arena and on master threads with an arena
 * each. A master loops over passes: it collects queued and due delayed jobs, runs them as one task
 * group, waits for them, calls the pending releases and then sleeps until work or the next due
 * time. RunJob and RunDelayedJob wrap each job in a child scope, so its child jobs end before it
 * counts as finished. In each master, processingLock keeps passes apart from Flush and Stop, while
 * sleepingLock and hasWork keep a wake-up from being lost.
 */
#include "CoreTech/CoreTask/JobManagerInternal.h"

#include <cstdlib>
#include <optional>
#include <vector>

#include "CoreDebug/Assert.h"
#include "CoreMemoryManager/CodeName.h"
#include "CoreTech/CoreTask/JobManagerDebugging.h"
#include "CoreTech/CoreTask/ThreadUtils.h"
#include "Platform/Kernel/Clock.h"
#include "Platform/Kernel/SignalStack.h"

namespace jminternal {

StaticVector<MasterThread*, k_MaxMasterThreads> g_MasterThreads;
MasterThreadData g_MainThreadData;
// Created by InitScheduler; JobManager_c::Shutdown waits on it and deletes it.
RootTask* g_RootTask = nullptr;
thread_local bool g_IsJobThread = false;

namespace {

class MonotonicClock_c : public Clock_i {
 public:
  int64_t GetCounter() override { return vkKernel_n::MonotonicMicroseconds(); }
  int64_t GetFrequency() override { return 1000000; }
  uint64_t GetMs() override { return static_cast<uint64_t>(vkKernel_n::MonotonicMilliseconds()); }
};

MonotonicClock_c g_SystemClock;

// Set only on the master's own thread; workers in its arena see null.
thread_local MasterThread* t_pCurrentMaster = nullptr;

// The child jobs of one running job; waited for when the job's run ends.
struct ChildScope_s {
  // Created on the first child job, so a job without children makes no group.
  std::optional<tbb::task_group> group;
  // A thread waiting for tasks may start another job on the same stack; this link brings back the
  // outer job's scope afterwards.
  ChildScope_s* previous = nullptr;
};
thread_local ChildScope_s* t_pChildScope = nullptr;

class ChildScopeGuard_c {
 public:
  ChildScopeGuard_c() {
    m_Scope.previous = t_pChildScope;
    t_pChildScope = &m_Scope;
  }
  // The wait comes before the scope is unlinked and before the caller frees the job's data, so
  // children may use that data.
  ~ChildScopeGuard_c() {
    if (m_Scope.group) {
      m_Scope.group->wait();
      TakeOver(ChildDoneTag(*m_Scope.group));
    }
    t_pChildScope = m_Scope.previous;
  }

 private:
  ChildScope_s m_Scope;
};

// Outside any job a thread's child jobs belong to the thread itself.
struct ThreadChildScope_s {
  ChildScope_s scope;
  ~ThreadChildScope_s() {
    if (scope.group) {
      scope.group->wait();
      TakeOver(ChildDoneTag(*scope.group));
    }
  }
};

// One entry of a pass: a queued job, or a due delayed job.
struct PassEntry_s {
  bool delayed;
  DelayedJob job;
};

}  // namespace

Clock_i& GetClock() { return g_SystemClock; }

uint64_t GetElapsedMs(uint64_t start, uint64_t now) { return now >= start ? now - start : now - start + 4294967295u; }

// fetch_sub returns the count before the decrement, so 1 means this was the last job. Going from 3
// to 2 wakes nobody.
void RootTask::ChildDone() {
  if (m_Count.fetch_sub(1, std::memory_order_acq_rel) == 1) m_Count.notify_all();
}

void RootTask::WaitForAll() {
  for (int64_t count = m_Count.load(std::memory_order_acquire); count != 0;
       count = m_Count.load(std::memory_order_acquire)) {
    // Returns once the count differs from the value read, but the loop reads it again because a
    // job may have been added meanwhile.
    m_Count.wait(count, std::memory_order_acquire);
  }
}

void TBBSchedulerObserver::on_scheduler_entry(bool isWorker) {
  // The thread that owns the arena's reserved slot is not a worker and keeps its own flag; a
  // master sets its flag in Run.
  if (!isWorker) return;
  vkKernel_n::EnsureSignalStack();  // once per worker; released when the worker ends
  SetThreadName("JobManager Worker", 0xFFFFFFFFu);
  g_IsJobThread = true;
}

void TBBSchedulerObserver::on_scheduler_exit(bool isWorker) {
  if (isWorker) g_IsJobThread = false;
}

MasterThread* GetCurrentMasterThread() { return t_pCurrentMaster; }

void RunJob(const Job& job) {
  OnJobStarted(job);
  {
    ChildScopeGuard_c children;
    job.function(job.data);
  }
  OnJobFinished(job);
  if (job.ownsData) free(job.data);
}

// A repeating job is queued again after its run, so the delay counts from the end: 100 ms of delay
// and a 30 ms run give starts about 130 ms apart. Its data passes on to the next run and is not
// freed.
void RunDelayedJob(const DelayedJob& delayed) {
  const Job& job = delayed.job;
  OnJobStarted(job);
  {
    ChildScopeGuard_c children;
    job.function(job.data);
  }
  OnJobFinished(job);
  if (delayed.repeat) {
    JobManager_c::AddDelayedJob(job.function, job.data, delayed.delayMs, true);
  } else if (job.ownsData) {
    free(job.data);
  }
}

void DropJob(const Job& job) {
  if (job.ownsData) free(job.data);
}

// Inside a job this is the group of the innermost job on this thread. Elsewhere it is a group that
// lasts as long as the thread, which waits for it when it ends.
tbb::task_group& CurrentChildGroup() {
  ChildScope_s* scope = t_pChildScope;
  if (scope == nullptr) {
    thread_local ThreadChildScope_s threadScope;
    scope = &threadScope.scope;
  }
  if (!scope->group) scope->group.emplace();
  return *scope->group;
}

void InitScheduler(int numThreads) {
  g_MainThreadData.numResourceThreads = numThreads;
  g_MainThreadData.observer.reset();
  // One slot is reserved for the main thread: Init(8) passes 4 here, which leaves 3 for workers.
  g_MainThreadData.schedulerInit = boost::shared_ptr<tbb::task_arena>(new tbb::task_arena(numThreads, 1));
  g_MainThreadData.schedulerInit->initialize();
  g_MainThreadData.observer = std::make_unique<TBBSchedulerObserver>(*g_MainThreadData.schedulerInit);
  g_MainThreadData.observer->observe(true);
  delete g_RootTask;
  g_RootTask = new RootTask;
  // This also switches tracking off, so job debugging has to be enabled after Init.
  ResetJobDebugging();
}

void ShutdownScheduler() {
  // The observer goes before the arena it watches. The scheduler's jobs have ended by now, and
  // what is left in the main-thread queue is dropped below.
  g_MainThreadData.observer.reset();
  g_MainThreadData.schedulerInit.reset();
  Job job;
  while (g_MainThreadData.jobQueue.try_pop(job)) {
    OnJobDequeuedJM(job);
    DropJob(job);
  }
}

// A delayed job whose removal was requested still counts until it comes due.
size_t GetDelayedJobCount() {
  if (g_MasterThreads.Size() <= GetThreadIndex(e_DelayedJobsThread)) return 0;
  return g_MasterThreads[GetThreadIndex(e_DelayedJobsThread)]->m_Data.delayedJobs.size();
}

size_t GetRemoveRequestCount() {
  if (g_MasterThreads.Size() <= GetThreadIndex(e_DelayedJobsThread)) return 0;
  MasterThreadData& data = g_MasterThreads[GetThreadIndex(e_DelayedJobsThread)]->m_Data;
  // ConsumeRemoveRequest takes requests out for a moment during a pass; the lock keeps them from
  // being missed in the count.
  data.processingLock.Wait();
  const size_t count = static_cast<size_t>(data.removeRequests.unsafe_size());
  data.processingLock.Release();
  return count;
}

void WakeMasterThread(int thread) {
  if (thread >= 1 && GetThreadIndex(thread) < g_MasterThreads.Size()) g_MasterThreads[GetThreadIndex(thread)]->Wake();
}

// --- MasterThread ---

MasterThread::~MasterThread() {
  // Runs after Stop, so no pass competes for these queues. The releases at the end are called on
  // the deleting thread, not on the master.
  Job job;
  while (m_Data.jobQueue.try_pop(job)) {
    OnJobDequeuedJM(job);
    DropJob(job);
  }
  DelayedJob delayed;
  while (m_Data.delayedJobs.try_pop(delayed)) {
    OnJobDequeuedJM(delayed.job);
    DropJob(delayed.job);
  }
  m_Data.removeRequests.clear();
  // No pass runs any more: what was to be released after one is released now.
  while (m_Data.releases.try_pop(job)) job.function(job.data);
}

bool MasterThread::Start() {
  // The events and locks must exist before the thread starts, because Run uses them. Name and
  // thread count have to be set before this call as well.
  m_Data.startupEvent.Create(false);
  m_Data.wakeEvent.Create(false);
  m_Data.processingLock.Create(1);
  m_Data.sleepingLock.Create(1);
  m_Data.hasWork.store(0);
  if (!Thread_c::Start(false)) return false;
  // Run signals this once its arena and task group exist. A timeout is reported, but Start still
  // returns true.
  if (!m_Data.startupEvent.Wait(10000)) {
    vkReportAt("m_Data.startupEvent.Wait( 10000 )\nMaster thread startup timed out\n", "JobManagerInternal.TBB", 188);
  }
  return true;
}

void MasterThread::Stop() {
  // The stop is requested before the running pass ends, so no later pass
  // starts: what is still queued then is dropped, not run.
  RequestStop();
  // Taking the lock waits for a running pass to end; it is given back so that the thread can reach
  // its stop check.
  m_Data.processingLock.Wait();
  m_Data.processingLock.Release();
  // Ends a sleep that could otherwise last up to the next due time.
  m_Data.wakeEvent.Set();
  while (GetFlags() & e_ThreadStopRequested) ThreadSleep(0);
  m_Data.startupEvent.Close();
  m_Data.wakeEvent.Close();
  m_Data.processingLock.Close();
  m_Data.sleepingLock.Close();
}

void MasterThread::AddJob(const Job& job) {
  OnJobEnqueuedJM(job);
  m_Data.jobQueue.push(job);
  WakeForWork();
}

void MasterThread::AddRelease(const Job& release) {
  m_Data.releases.push(release);
  WakeForWork();
}

void MasterThread::WakeForWork() {
  // Success means the master is not asleep, and holding the lock keeps it from going to sleep
  // while hasWork is set. Failure means it may be asleep, so the event is needed. The job is
  // already in its queue at this point.
  const bool awake = m_Data.sleepingLock.TryWait();
  m_Data.hasWork.store(1, std::memory_order_release);
  if (awake) {
    m_Data.sleepingLock.Release();
  } else {
    m_Data.wakeEvent.Set();
  }
}

void MasterThread::AddDelayedJob(const DelayedJob& job) {
  OnJobEnqueuedJM(job.job);
  m_Data.delayedJobs.push(job);
  // The new job may be due before the one the master is sleeping for, so it has to wake and work
  // out its sleep again.
  m_Data.wakeEvent.Set();
}

// Uses up one matching request per call. The others go back behind the rest: looking for B in A,
// B, C leaves C, A, and the order has no effect on matching.
bool MasterThread::ConsumeRemoveRequest(JobFunction_t function, void* data) {
  CodeNameScope_c codeName(e_CodeName_JobManager);
  tbb::concurrent_queue<Job> skipped;
  bool found = false;
  Job request;
  while (m_Data.removeRequests.try_pop(request)) {
    if (request.function == function && request.data == data) {
      found = true;
      break;
    }
    skipped.push(request);
  }
  while (skipped.try_pop(request)) m_Data.removeRequests.push(request);
  return found;
}

// Called by Flush with processingLock held, so no pass takes jobs at the same time. A job that
// these jobs add to the queue runs in the same loop.
void MasterThread::RunQueuedJobsHere() {
  Job job;
  while (m_Data.jobQueue.try_pop(job)) {
    OnJobDequeuedJM(job);
    OnJobEnqueuedTBB(job);
    RunJob(job);
  }
}

int MasterThread::Run() {
  CodeNameScope_c codeName(e_CodeName_JobManager);
  SetName(m_Data.name.c_str());
  g_IsJobThread = true;
  t_pCurrentMaster = this;
  // This thread plus numResourceThreads workers.
  m_Data.schedulerInit = boost::shared_ptr<tbb::task_arena>(new tbb::task_arena(m_Data.numResourceThreads + 1, 1));
  m_Data.schedulerInit->initialize();
  m_Data.observer = std::make_unique<TBBSchedulerObserver>(*m_Data.schedulerInit);
  m_Data.observer->observe(true);
  m_Data.schedulerInit->execute([this] { m_Data.rootTask = std::make_unique<tbb::task_group>(); });
  m_Data.startupEvent.Set();

  while (!IsStopRequested()) RunPass();

  // The task group goes first, then the observer, and last the arena both depend on.
  m_Data.schedulerInit->execute([this] { m_Data.rootTask.reset(); });
  m_Data.observer.reset();
  m_Data.schedulerInit.reset();
  t_pCurrentMaster = nullptr;
  g_IsJobThread = false;
  return 0;
}

void MasterThread::RunPass() {
  m_Data.processingLock.Wait();
  if (IsStopRequested()) {
    // Stopping: what is still queued is dropped, not run.
    m_Data.processingLock.Release();
    return;
  }
  // Cleared before the queue is drained: a job pushed after the drain sets it again and prevents
  // the sleep below. Clearing it later could leave that job waiting for the whole sleep.
  m_Data.hasWork.store(0, std::memory_order_release);

  std::vector<PassEntry_s> pass;
  Job job;
  while (m_Data.jobQueue.try_pop(job)) {
    pass.push_back(PassEntry_s{false, DelayedJob{job, 0, false, 0}});
    OnJobDequeuedJM(job);
    OnJobEnqueuedTBB(job);
  }

  Clock_i& clock = GetClock();
  const int64_t now = clock.GetCounter();
  // The longest sleep, used when no delayed job is left waiting.
  uint32_t sleepMs = 5000;
  DelayedJob delayed;
  while (m_Data.delayedJobs.try_pop(delayed)) {
    // Stopping here relies on the queue giving the earliest due time first. A job due in 250000
    // counts at 1000000 per second gives a sleep of 250 ms.
    if (delayed.dueTime >= now) {
      // Not due yet (a due time equal to now counts as not due).
      m_Data.delayedJobs.push(delayed);
      sleepMs = static_cast<uint32_t>(static_cast<double>(delayed.dueTime - now) /
                                      static_cast<double>(clock.GetFrequency()) * 1000.0);
      break;
    }
    // A removal takes effect only when the job comes due, which also ends its repetition.
    if (ConsumeRemoveRequest(delayed.job.function, delayed.job.data)) {
      OnJobDequeuedJM(delayed.job);
      DropJob(delayed.job);
      continue;
    }
    pass.push_back(PassEntry_s{true, delayed});
    OnJobDequeuedJM(delayed.job);
    OnJobEnqueuedTBB(delayed.job);
  }

  if (!pass.empty()) {
    // The sleep time was worked out before these jobs ran, and they may have queued more. The flag
    // skips the sleep, so the next pass looks at the queues again.
    m_Data.hasWork.store(1, std::memory_order_release);
    m_Data.schedulerInit->execute([this, &pass] {
      HandOff(&m_Data);
      for (const PassEntry_s& entry : pass) {
        // The entry is copied into the task. Jobs of one pass may run at the same time and in any
        // order when the arena has workers.
        m_Data.rootTask->run([this, entry] {
          TakeOver(&m_Data);
          if (entry.delayed) {
            RunDelayedJob(entry.job);
          } else {
            RunJob(entry.job.job);
          }
          HandOff(&m_Data.rootTask);
        });
      }
      m_Data.rootTask->wait();
      TakeOver(&m_Data.rootTask);
    });
  }
  // Every run of this pass has ended, and a job removed before its release was
  // queued is not in a later one: its data may go now.
  Job release;
  while (m_Data.releases.try_pop(release)) release.function(release.data);
  m_Data.processingLock.Release();

  // The lock is held throughout the sleep, which tells WakeForWork to set the event. If an adder
  // holds it now, the next pass starts at once.
  if (m_Data.sleepingLock.TryWait()) {
    if (m_Data.hasWork.load(std::memory_order_acquire) == 0) m_Data.wakeEvent.Wait(sleepMs);
    m_Data.sleepingLock.Release();
  }
}

}  // namespace jminternal
