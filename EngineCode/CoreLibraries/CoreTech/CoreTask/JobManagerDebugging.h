#pragma once
// Job debugging: follows tracked jobs of the job manager through their life
// (queued in the job manager, handed to the scheduler, running, finished),
// keeps three live counters and run-time statistics per code-name path, and
// writes both as "JobManagerQueue" and "JobManagerStats" (CSV, in the current
// folder) on request. Tracking is off unless switched on; only jobs with a
// non-zero debug handle are tracked, and every hook returns at once otherwise.

#include <cstdint>

namespace jminternal {
struct Job;
}

void EnableJobDebugging(bool enable);
// Clears the flag, the counters and the handle counter (handles restart at 1).
void ResetJobDebugging();
// 0 while tracking is off; otherwise a new handle with a record of the job.
uint32_t RegisterJobForDebugging(const jminternal::Job& job);

void OnJobEnqueuedJM(const jminternal::Job& job);
void OnJobEnqueuedTBB(const jminternal::Job& job);
void OnJobDequeuedJM(const jminternal::Job& job);
void OnJobStarted(const jminternal::Job& job);
void OnJobFinished(const jminternal::Job& job);

// Jobs queued in job-manager queues, handed to the scheduler and not started, running.
void GetJobCounts(int32_t& queued, int32_t& handedToScheduler, int32_t& running);

// Writes the queue file and the statistics file; the statistics are emptied
// once written.
void WriteJobManagerDebugFiles();
