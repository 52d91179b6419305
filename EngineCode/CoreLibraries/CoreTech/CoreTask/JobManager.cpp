#include "CoreTech/CoreTask/JobManager.h"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/info.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/partitioner.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "CoreDebug/Assert.h"
#include "CoreTech/CoreTask/JobManagerDebugging.h"
#include "CoreTech/CoreTask/JobManagerInternal.h"
#include "CoreTech/CoreTask/ThreadMutex.h"
#include "CoreTech/CoreTask/ThreadUtils.h"

using namespace jminternal;

namespace {

// The site the assertions of this file report.
constexpr const char* k_szSource = "CoreTask\\JobManager";

// Set last by Init, cleared first by Shutdown; adding operations refuse while clear.
std::atomic<bool> g_bInitialised{false};
// Adding operations in progress; Shutdown waits for them before tearing down.
std::atomic<int32_t> g_nActiveAdders{0};
// Guards the creation of the initialisation lock.
constinit std::mutex g_LockCreation;
class AdderScope_c {
 public:
  AdderScope_c() { g_nActiveAdders.fetch_add(1, std::memory_order_acq_rel); }
  ~AdderScope_c() { g_nActiveAdders.fetch_sub(1, std::memory_order_acq_rel); }
  bool Initialised() const { return g_bInitialised.load(std::memory_order_acquire); }
};

// Hand-off tags of the loops: start and done. They are taken over before the
// body's fields are read: the body is a copy in a task object the library made
// (and may have used before), so its own fields cannot carry the tag. Each copy
// takes the start tag over before it reads its source and hands it off again
// once written, since the library copies the body after the loop's own hand-off
// (and a worker's split copies the copy).
char g_ForLoopTags[2];

struct ForLoopBlock {
  ForLoopBlock(ForLoopFunction_t f, void* o) : function(f), object(o) {}
  ForLoopBlock(const ForLoopBlock& other) : function(Take(other).function), object(other.object) {
    HandOff(&g_ForLoopTags[0]);
  }
  ForLoopBlock& operator=(const ForLoopBlock&) = delete;
  // A copy reads a body another thread may have written, into a task object a
  // finished block may have read before the library reused it: both tags first.
  static const ForLoopBlock& Take(const ForLoopBlock& block) {
    TakeOver(&g_ForLoopTags[0]);
    TakeOver(&g_ForLoopTags[1]);
    return block;
  }
  ForLoopFunction_t function;
  void* object;
  void operator()(const tbb::blocked_range<uint32_t>& range) const {
    TakeOver(&g_ForLoopTags[0]);
    for (uint32_t i = range.begin(); i != range.end(); ++i) function(object, i);
    HandOff(&g_ForLoopTags[1]);
  }
};

// The delayed-jobs master; asserted from `assertLine` when it is missing.
MasterThread* DelayedJobsThread(int32_t assertLine) {
  vkCheckAt(g_MasterThreads.Size() > GetThreadIndex(e_DelayedJobsThread),
            "jminternal::g_MasterThreads.size() > jminternal::GetThreadIndex(e_DelayedJobsThread)", k_szSource,
            assertLine);
  if (g_MasterThreads.Size() <= GetThreadIndex(e_DelayedJobsThread)) return nullptr;
  return g_MasterThreads[GetThreadIndex(e_DelayedJobsThread)];
}

}  // namespace

JobManager_c& JobManager_c::GetInstance() {
  static JobManager_c instance;
  return instance;
}

bool JobManager_c::Init(int numThreads) {
  ThreadMutex_c* lock = nullptr;
  {
    std::lock_guard<std::mutex> creation(g_LockCreation);
    if (g_bInitialised.load() || m_pInitLock != nullptr) return false;
    m_pInitLock = new ThreadMutex_c;
    lock = m_pInitLock;
  }
  lock->Lock();
  if (numThreads <= 0) numThreads = tbb::info::default_concurrency();
  const unsigned n = static_cast<unsigned>(numThreads);
  InitScheduler(static_cast<int>(n - n / 2));
  const int resourceThreads = static_cast<int>(n / 2);
  vkCheckAt(AddMasterThread(resourceThreads) == e_ResourceThread,
            "AddMasterThread( numResourceThreads ) == e_ResourceThread", k_szSource, 70);
  vkCheckAt(AddMasterThread(0) == e_DelayedJobsThread, "AddMasterThread( 0 ) == e_DelayedJobsThread", k_szSource, 71);
  g_bInitialised.store(true, std::memory_order_release);
  lock->Unlock();
  return true;
}

int JobManager_c::AddMasterThread(int numResourceThreads) {
  if (m_pInitLock == nullptr) return 0;
  ThreadMutexLock_c lock(*m_pInitLock);
  if (g_MasterThreads.Size() >= k_MaxMasterThreads) {
    vkAssertMsg(false, "g_MasterThreads.size() < 8");
    return 0;
  }
  auto* thread = new MasterThread;
  g_MasterThreads.PushBack(thread);
  char name[64];
  snprintf(name, sizeof(name), "JobManager Master %u", g_MasterThreads.Size());
  thread->m_Data.name = name;
  thread->m_Data.numResourceThreads = numResourceThreads;
  thread->Start();
  return static_cast<int>(g_MasterThreads.Size());
}

bool JobManager_c::Shutdown() {
  ThreadMutex_c* lock = nullptr;
  {
    std::lock_guard<std::mutex> creation(g_LockCreation);
    lock = m_pInitLock;
  }
  if (lock == nullptr) return false;
  lock->Lock();
  if (!g_bInitialised.load()) {
    lock->Unlock();
    return false;
  }
  g_bInitialised.store(false, std::memory_order_release);
  while (g_nActiveAdders.load(std::memory_order_acquire) != 0) ThreadSleep(0);

  for (uint32_t i = 0; i < g_MasterThreads.Size(); ++i) g_MasterThreads[i]->Stop();
  g_RootTask->WaitForAll();  // every scheduler job still queued or running completes here
  delete g_RootTask;
  g_RootTask = nullptr;
  ShutdownScheduler();
  // Jobs still queued on master threads are dropped without running.
  for (uint32_t i = 0; i < g_MasterThreads.Size(); ++i) delete g_MasterThreads[i];
  g_MasterThreads.Clear();

  lock->Unlock();
  {
    std::lock_guard<std::mutex> creation(g_LockCreation);
    m_pInitLock = nullptr;
  }
  delete lock;
  return true;
}

bool JobManager_c::AddJob(JobFunction_t function, void* data, uint32_t dataSize, int thread) {
  AdderScope_c adder;
  if (!adder.Initialised()) return false;
  if (dataSize != 0 && data == nullptr) return false;
  const bool master = thread >= 1 && GetThreadIndex(thread) < g_MasterThreads.Size();
  if (thread != e_AnyThread && thread != e_MainThread && !master) return false;

  Job job;
  job.function = function;
  job.data = data;
  if (dataSize != 0) {
    job.data = malloc(dataSize);
    if (job.data == nullptr) return false;
    memcpy(job.data, data, dataSize);
    job.dataSize = dataSize;
    job.ownsData = true;
  }

  if (thread == e_AnyThread) {
    g_RootTask->AddChild();
    OnJobEnqueuedTBB(job);
    RootTask* root = g_RootTask;
    HandOff(root);
    g_MainThreadData.schedulerInit->enqueue([job, root] {
      TakeOver(root);
      RunJob(job);
      root->ChildDone();
    });
  } else if (thread == e_MainThread) {
    OnJobEnqueuedJM(job);
    g_MainThreadData.jobQueue.push(job);
  } else {
    g_MasterThreads[GetThreadIndex(thread)]->AddJob(job);
  }
  return true;
}

bool JobManager_c::AddDelayedJob(JobFunction_t function, void* data, uint32_t delayMs, bool repeat) {
  AdderScope_c adder;
  if (!adder.Initialised()) return false;
  MasterThread* master = DelayedJobsThread(203);
  if (master == nullptr) return false;
  DelayedJob delayed;
  delayed.job.function = function;
  delayed.job.data = data;
  delayed.delayMs = delayMs;
  delayed.repeat = repeat;
  Clock_i& clock = GetClock();
  delayed.dueTime = clock.GetCounter() + static_cast<int64_t>(static_cast<double>(clock.GetFrequency()) *
                                                              static_cast<double>(delayMs) * 0.001);
  master->AddDelayedJob(delayed);
  return true;
}

bool JobManager_c::RemoveDelayedJob(JobFunction_t function, void* data, JobFunction_t release) {
  AdderScope_c adder;
  if (!adder.Initialised()) return false;
  MasterThread* master = DelayedJobsThread(235);
  if (master == nullptr) return false;
  Job request;
  request.function = function;
  request.data = data;
  master->m_Data.removeRequests.push(request);
  // Never waits: a caller may hold a lock the running job needs. A run of the
  // job may be in progress, so the data is released by the job thread after it.
  if (release != nullptr) master->AddRelease(Job{release, data, 0, 0, false});
  return true;
}

bool JobManager_c::ParallelFor(ForLoopFunction_t function, uint32_t count, void* object) {
  AdderScope_c adder;
  if (!adder.Initialised()) return false;
  if (count == 0) return true;
  const ForLoopBlock body{function, object};
  auto loop = [&body, count] {
    tbb::task_group_context context;
    HandOff(&g_ForLoopTags[0]);
    tbb::parallel_for(tbb::blocked_range<uint32_t>(0, count, 1), body, tbb::auto_partitioner(), context);
    TakeOver(&g_ForLoopTags[1]);
  };
  if (tbb::this_task_arena::current_thread_index() == tbb::task_arena::not_initialized) {
    g_MainThreadData.schedulerInit->execute(loop);
  } else {
    loop();
  }
  return true;
}

bool JobManager_c::IsJobThread() { return g_IsJobThread; }

int JobManager_c::GetNumThreads(int thread) {
  if (thread == e_AnyThread || thread == e_MainThread) return g_MainThreadData.numResourceThreads;
  if (thread >= 1 && GetThreadIndex(thread) < g_MasterThreads.Size()) {
    return g_MasterThreads[GetThreadIndex(thread)]->m_Data.numResourceThreads;
  }
  return 0;
}

bool JobManager_c::ProcessMainThreadJobs(int budgetMs) {
  if (budgetMs == 0) budgetMs = 5;
  Clock_i& clock = GetClock();
  const uint64_t start = clock.GetMs();
  Job job;
  while (g_MainThreadData.jobQueue.try_pop(job)) {
    OnJobDequeuedJM(job);
    OnJobEnqueuedTBB(job);
    RunJob(job);
    if (budgetMs >= 0 && GetElapsedMs(start, clock.GetMs()) >= static_cast<uint64_t>(budgetMs)) break;
  }
  return true;
}

bool JobManager_c::Flush() {
  ThreadMutex_c* lock = nullptr;
  {
    std::lock_guard<std::mutex> creation(g_LockCreation);
    lock = m_pInitLock;
  }
  if (lock == nullptr) return true;
  ThreadMutexLock_c guard(*lock);
  if (!g_bInitialised.load()) return true;
  for (uint32_t i = 0; i < g_MasterThreads.Size(); ++i) {
    g_MasterThreads[i]->m_Data.processingLock.Wait();
    g_MasterThreads[i]->RunQueuedJobsHere();
  }
  ProcessMainThreadJobs(-1);
  g_RootTask->WaitForAll();
  for (uint32_t i = 0; i < g_MasterThreads.Size(); ++i) g_MasterThreads[i]->m_Data.processingLock.Release();
  return true;
}

bool JobManager_c::AddChildJob(JobFunction_t function, void* data) {
  AdderScope_c adder;
  if (!adder.Initialised()) return false;
  Job job;
  job.function = function;
  job.data = data;
  OnJobEnqueuedTBB(job);
  tbb::task_group& group = CurrentChildGroup();
  HandOff(&group);
  group.run([job, &group] {
    TakeOver(&group);
    RunJob(job);
    HandOff(ChildDoneTag(group));
  });
  return true;
}

bool JobManager_c::RunChildJobAndWait(JobFunction_t function, void* data) {
  if (!AddChildJob(function, data)) return false;
  return WaitForChildJobs();
}

bool JobManager_c::WaitForChildJobs() {
  if (!g_bInitialised.load(std::memory_order_acquire)) return false;
  tbb::task_group& group = CurrentChildGroup();
  group.wait();
  TakeOver(ChildDoneTag(group));
  return true;
}
