/*
 * Counts tracked jobs and times their runs as the job manager reports each step. Registration
 * stores a record under a new handle, and the later hooks find it through the handle the job
 * carries and move its state on. When a job finishes, its run time is added to the statistics of
 * its code-name path and the record is erased. The counters are atomics changed outside the lock,
 * while both maps are touched only under DebugLock. Each enqueue hook has to be matched by its
 * dequeue or start hook, or the counters drift.
 */
#include "CoreTech/CoreTask/JobManagerDebugging.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <string>

#include "CoreDebug/Assert.h"
#include "CoreMemoryManager/CodeName.h"
#include "CoreTech/CoreTask/JobManagerInternal.h"
#include "CoreTech/CoreTask/ThreadMutex.h"
#include "Platform/Kernel/FileLayer.h"

namespace {

// The site the assertions of this file report.
constexpr const char* k_szSource = "CoreTask\\JobManagerDebugging";

// A job for any scheduler thread goes straight to EnqueuedTBB; one queued on a master or the main
// thread is EnqueuedJM first.
enum JobState_e : int {
  e_JobStateNone = 0,
  e_JobStateEnqueuedJM = 1,
  e_JobStateEnqueuedTBB = 2,
  e_JobStateBeingProcessed = 3,
};

struct JobRecord_s {
  jminternal::Job job;
  int state = e_JobStateNone;
  std::string codeNames;  // the registering thread's code-name path
  uint64_t enqueueTime = 0;
  uint64_t startTime = 0;
};

// Run times in seconds. The huge starting minimum makes the first run replace it: after one run of
// 0.25 s both minimum and maximum are 0.25.
struct JobStats_s {
  uint32_t count = 0;
  double total = 0.0;
  double minimum = 1e100;
  double maximum = 0.0;
};

std::atomic<bool> g_bTracking{false};
std::atomic<int32_t> g_nQueuedJM{0};
std::atomic<int32_t> g_nEnqueuedTBB{0};
std::atomic<int32_t> g_nRunning{0};
std::atomic<uint32_t> g_nLastHandle{0};

// Created on first use and not deleted, so threads that still finish jobs during program exit find
// it valid. The two maps below follow the same pattern.
ThreadMutex_c& DebugLock() {
  static ThreadMutex_c* lock = new ThreadMutex_c;
  return *lock;
}
std::map<uint32_t, JobRecord_s>& CurrentJobs() {
  static auto* jobs = new std::map<uint32_t, JobRecord_s>;
  return *jobs;
}
std::map<std::string, JobStats_s>& Statistics() {
  static auto* stats = new std::map<std::string, JobStats_s>;
  return *stats;
}

bool IsTracked(const jminternal::Job& job) {
  return g_bTracking.load(std::memory_order_acquire) && job.debugHandle != 0;
}

uint64_t Now() { return jminternal::GetClock().GetMs(); }

// The texts of the path's codes, concatenated into at most 255 characters.
std::string CodeNameText(const std::string& path) {
  // Codes are read as unsigned char, so one above 127 does not turn negative in the cast.
  std::string text;
  for (unsigned char code : path) text += GetCodeNameString(static_cast<CodeName_e>(code));
  // The limit also leaves room for the numbers in the 512-byte line of the file writer.
  if (text.size() > 255) text.resize(255);
  return text;
}

const char* StateText(int state) {
  switch (state) {
    case e_JobStateEnqueuedJM:
      return "EnqueuedJM";
    case e_JobStateEnqueuedTBB:
      return "EnqueuedTBB";
    case e_JobStateBeingProcessed:
      return "BeingProcessed";
    default:
      return "None";
  }
}

// The registered record of a tracked job; null when missing, which is asserted
// from `assertLine` unless that is 0.
JobRecord_s* FindRecord(const jminternal::Job& theJob, int32_t assertLine) {
  // The caller holds DebugLock and keeps it while using the returned pointer, because
  // OnJobFinished erases records under that lock.
  auto& jobs = CurrentJobs();
  auto it = jobs.find(theJob.debugHandle);
  if (assertLine != 0)
    vkCheckAt(it != jobs.end(), "g_CurrentJobs.find( theJob.debugHandle ) != g_CurrentJobs.end()", k_szSource,
              assertLine);
  return it != jobs.end() ? &it->second : nullptr;
}

}  // namespace

void EnableJobDebugging(bool enable) { g_bTracking.store(enable, std::memory_order_release); }

// Tracking goes off first, so hooks that start later leave the zeroed counters alone. Records and
// statistics stay in their maps.
void ResetJobDebugging() {
  g_bTracking.store(false, std::memory_order_release);
  g_nQueuedJM.store(0);
  g_nEnqueuedTBB.store(0);
  g_nRunning.store(0);
  g_nLastHandle.store(0);
}

uint32_t RegisterJobForDebugging(const jminternal::Job& job) {
  if (!g_bTracking.load(std::memory_order_acquire)) return 0;
  ThreadMutexLock_c lock(DebugLock());
  // Taken under the lock, so two registering threads get different handles. The first is 1, since
  // 0 marks an untracked job.
  const uint32_t handle = g_nLastHandle.load() + 1;
  g_nLastHandle.store(handle);
  auto& jobs = CurrentJobs();
  if (jobs.find(handle) == jobs.end()) {
    JobRecord_s record;
    record.job = job;
    uint8_t path[8] = {};
    CopyThreadCodeNames(path, 8);
    // The path ends at its first zero byte, or after 8 codes: bytes 5, 9, 0 give a string of
    // length 2.
    record.codeNames.assign(reinterpret_cast<const char*>(path),
                            std::find(path, path + 8, static_cast<uint8_t>(0)) - path);
    record.enqueueTime = Now();
    jobs.emplace(handle, record);
  } else {
    vkReportAt("false", k_szSource, 128);
  }
  return handle;
}

void OnJobEnqueuedJM(const jminternal::Job& job) {
  if (!IsTracked(job)) return;
  g_nQueuedJM.fetch_add(1);
  ThreadMutexLock_c lock(DebugLock());
  if (JobRecord_s* record = FindRecord(job, 189)) record->state = e_JobStateEnqueuedJM;
}

void OnJobEnqueuedTBB(const jminternal::Job& job) {
  if (!IsTracked(job)) return;
  g_nEnqueuedTBB.fetch_add(1);
  ThreadMutexLock_c lock(DebugLock());
  if (JobRecord_s* record = FindRecord(job, 216)) record->state = e_JobStateEnqueuedTBB;
}

// Only the counter changes; the record keeps its state until OnJobEnqueuedTBB or the end of the
// job.
void OnJobDequeuedJM(const jminternal::Job& job) {
  if (!IsTracked(job)) return;
  g_nQueuedJM.fetch_sub(1);
}

void OnJobStarted(const jminternal::Job& job) {
  if (!IsTracked(job)) return;
  g_nEnqueuedTBB.fetch_sub(1);
  g_nRunning.fetch_add(1);
  ThreadMutexLock_c lock(DebugLock());
  // Passing 0 makes a missing record go unasserted here; OnJobFinished asserts it instead.
  if (JobRecord_s* record = FindRecord(job, 0)) {
    record->state = e_JobStateBeingProcessed;
    record->startTime = Now();
  }
}

void OnJobFinished(const jminternal::Job& job) {
  if (!IsTracked(job)) return;
  g_nRunning.fetch_sub(1);
  ThreadMutexLock_c lock(DebugLock());
  auto& jobs = CurrentJobs();
  auto queuePos = jobs.find(job.debugHandle);
  vkCheckAt(queuePos != jobs.end(), "queuePos != g_CurrentJobs.end()", k_szSource, 163);
  if (queuePos == jobs.end()) return;
  const double seconds = static_cast<double>(jminternal::GetElapsedMs(queuePos->second.startTime, Now())) * 0.001;
  // The first run of a path creates its entry here. Paths whose text is equal after the cut to 255
  // characters share one entry.
  JobStats_s& stats = Statistics()[CodeNameText(queuePos->second.codeNames)];
  stats.count += 1;
  stats.total += seconds;
  stats.minimum = std::min(stats.minimum, seconds);
  stats.maximum = std::max(stats.maximum, seconds);
  jobs.erase(queuePos);
}

// The three loads are separate, so a job changing state in between can be counted twice or not at
// all.
void GetJobCounts(int32_t& queued, int32_t& handedToScheduler, int32_t& running) {
  queued = g_nQueuedJM.load();
  handedToScheduler = g_nEnqueuedTBB.load();
  running = g_nRunning.load();
}

void WriteJobManagerDebugFiles() {
  FILE* queueFile = vkKernel_n::StreamOpen("JobManagerQueue", "wb");
  if (queueFile == nullptr) return;
  fputs("AGE,STATUS,CODENAME\n", queueFile);
  const uint64_t now = Now();
  ThreadMutexLock_c lock(DebugLock());
  char line[512];
  for (const auto& [handle, record] : CurrentJobs()) {
    snprintf(line, sizeof(line), "%.4lf,%s,%s\n",
             static_cast<double>(jminternal::GetElapsedMs(record.enqueueTime, now)) * 0.001, StateText(record.state),
             CodeNameText(record.codeNames).c_str());
    fputs(line, queueFile);
  }
  fclose(queueFile);

  FILE* statsFile = vkKernel_n::StreamOpen("JobManagerStats", "wb");
  if (statsFile == nullptr) return;
  fputs("CODENAME,NUMPROC,MINPROCTIME,MAXPROCTIME,AVGPROCTIME,TOTALPROCTIME\n", statsFile);
  auto& statistics = Statistics();
  for (const auto& [text, stats] : statistics) {
    // Entries are created only when a run is counted, so the division never meets a zero count.
    // Runs of 0.2 and 0.4 s give an average of 0.3 and a total of 0.6.
    snprintf(line, sizeof(line), "%s,%u,%.4lf,%.4lf,%.4lf,%.4lf\n", text.c_str(), stats.count, stats.minimum,
             stats.maximum, stats.total / stats.count, stats.total);
    fputs(line, statsFile);
  }
  fclose(statsFile);
  // Each file therefore covers the runs since the last one written; if the file cannot be opened,
  // the statistics are kept.
  statistics.clear();
}
