#pragma once
// The job manager runs small units of work (a function and a data pointer) away
// from the caller's thread: on any scheduler thread, on one of two master
// threads (resource work; delayed and repeating jobs), or on a main-thread queue
// that its owner drains. Adding a job only reports whether it was queued; the
// only waits are Shutdown and Flush, and the only withdrawal is RemoveDelayedJob.
//
// Scheduler mapping (oneTBB 2021, which has no tbb::task, empty_task,
// task_scheduler_init or task reference counts):
//   scheduler initialisation object  -> a tbb::task_arena with that many slots, one
//                                       reserved for the thread that owns it (the
//                                       main thread's arena; one per master thread)
//   global root task (g_RootTask)    -> jminternal::RootTask, a count of outstanding
//                                       e_AnyThread jobs with a wait for zero
//   e_AnyThread enqueue              -> task_arena::enqueue on the main arena
//   a master's root task and the     -> a tbb::task_group per master thread; a pass
//   spawned task list of a pass         runs each job with task_group::run inside the
//                                       master's arena and waits with task_group::wait
//   child jobs of the running task   -> a tbb::task_group owned by the running job
//                                       (or, outside any job, by the calling thread)
//   task-scheduler observer          -> tbb::task_scheduler_observer on all arenas
//   concurrent FIFO / priority queue -> tbb::concurrent_queue / concurrent_priority_queue
//   thread-specific job flag         -> a thread_local bool
//   parallel loop                    -> tbb::parallel_for over a blocked_range, grain 1,
//                                       auto_partitioner, its own task_group_context,
//                                       in the caller's arena (the main arena for a
//                                       thread that is in none)

#include <cstdint>

class ThreadMutex_c;

// The destination of a job.
enum JobThread_e : int {
  e_AnyThread = -1,         // a scheduler task, run by any scheduler thread
  e_MainThread = 0,         // the main-thread queue, run only by ProcessMainThreadJobs
  e_ResourceThread = 1,     // master thread 1 (resource work)
  e_DelayedJobsThread = 2,  // master thread 2 (delayed and repeating jobs)
};

using JobFunction_t = void (*)(void* data);
using ForLoopFunction_t = void (*)(void* object, uint32_t index);

class JobManager_c {
 public:
  static JobManager_c& GetInstance();

  // Builds the scheduler (n - n/2 threads; n <= 0 takes the hardware
  // concurrency) and the two master threads (n/2 extra threads for the resource
  // thread). False when already initialised.
  bool Init(int numThreads);
  // Stops the master threads (a running pass finishes first), waits for every
  // scheduler job, drops jobs still queued on master threads or the main-thread
  // queue (freeing copied data). False when not initialised.
  bool Shutdown();
  // Runs queued master-thread and main-thread jobs on the calling thread and
  // waits for all scheduler jobs. Delayed jobs are not touched.
  bool Flush();
  // Runs main-thread jobs until `budgetMs` is used up (0: 5 ms; negative: until
  // the queue is empty); at least one queued job runs.
  bool ProcessMainThreadJobs(int budgetMs);
  // Appends and starts one master thread; returns its number.
  int AddMasterThread(int numResourceThreads);

  // Queues a job. A non-zero `dataSize` copies that many bytes of `data`, freed
  // after the run. False when not initialised, for a size with null data, or
  // for a thread that is neither -1, 0 nor an existing master.
  static bool AddJob(JobFunction_t function, void* data, uint32_t dataSize, int thread);
  // Runs the job on e_DelayedJobsThread once `delayMs` have passed, and again
  // every `delayMs` after each run when `repeat` is set.
  static bool AddDelayedJob(JobFunction_t function, void* data, uint32_t delayMs, bool repeat);
  // Runs the job on e_DelayedJobsThread as soon as that thread takes it.
  static bool AddJobToDelayedJobsThread(JobFunction_t function, void* data) {
    return AddJob(function, data, 0, e_DelayedJobsThread);
  }
  // Ends the delayed job with this function and data: its next due run is
  // dropped, with its repetition. Queues the request and returns at once; a
  // run in progress goes on. A caller that frees `data` afterwards passes
  // `release`: the delayed-jobs thread calls it with `data` once the pass that
  // may be running the job has ended (or at Shutdown).
  static bool RemoveDelayedJob(JobFunction_t function, void* data, JobFunction_t release = nullptr);
  // Calls function(object, i) for every i in [0, count) across the scheduler's
  // threads, the caller taking part; returns when all have run.
  static bool ParallelFor(ForLoopFunction_t function, uint32_t count, void* object);
  // True on scheduler worker threads and master threads.
  static bool IsJobThread();
  // -1 and 0: the scheduler thread count; 1..masters: that master's extra threads; else 0.
  static int GetNumThreads(int thread);

  // Child jobs of the job running on the calling thread.
  static bool AddChildJob(JobFunction_t function, void* data);
  static bool RunChildJobAndWait(JobFunction_t function, void* data);
  static bool WaitForChildJobs();

 private:
  JobManager_c() = default;
  ThreadMutex_c* m_pInitLock = nullptr;  // null while not initialised
};
