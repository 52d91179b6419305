#pragma once
// Download statistics, the once-a-second sampling of speed and time remaining,
// the progress line, and the history of recent transfers. The free functions here
// are pure; HTTPStatistics_c keeps the manager's own under the manager's lock.

#include <cstdint>
#include <deque>

#include "CoreString/String.h"

struct HTTPTask_s;
class HTTPTransferSets_c;
class ThreadMutex_c;

// The counters the patch program shows: the run's own tasks only (tasks beside
// the run, HTTPTASKFLAG_NotCounted, add nothing). Reset to zero by ResetStatistics only.
struct HTTPStatistics_s {
  uint64_t m_nBytesTotal = 0;        // expected sizes of the tasks added, adjusted by Content-Length
  uint64_t m_nBytesReceived = 0;     // body bytes received, less the bodies of stalled restarts
  uint32_t m_nFilesStarted = 0;      // every start, restarts and retries included
  uint32_t m_nSpeed = 0;             // smoothed bytes per second
  uint32_t m_nBytesSinceSample = 0;  // received since the last sample
  uint32_t m_nFilesAdded = 0;
  uint32_t m_nFilesCompleted = 0;  // counted when delivery begins
  uint32_t m_nFilesFailed = 0;     // final failures, NoRetry and NotCounted tasks left out
  float m_fTimeRemaining = 0.0f;   // smoothed estimate in seconds
};

// The sampling state of the manager thread; not touched by ResetStatistics.
struct HTTPSamplingState_s {
  int64_t m_nLastSample = 0;      // seconds; starts at the thread's start time
  int64_t m_nLastDataSample = 0;  // the last sample that saw data
  int64_t m_nEstimateReset = 0;   // when the estimate last restarted from the raw value
};

// One sample at `now` (whole seconds, later than the last sample): speed halves
// towards the bytes per second since the last sample; the time remaining is the raw
// estimate for 5 s after a reset, then follows it by 0.2 per sample, from 15 s on by
// 0.1. The estimate resets when it was not positive or no data came for 5 s.
void SampleStatistics(HTTPStatistics_s& stats, HTTPSamplingState_s& state, int64_t now);

// The progress line ("Files:%d/%d (%.1f/%.1f MB) ..."), or false when nothing is
// to be logged: every started transfer has ended, or all bytes have arrived.
bool BuildProgressLine(const HTTPStatistics_s& stats, String& line);

// One recent transfer per resource type and instance (tasks without an identity
// share 0:0).
struct HTTPHistoryEntry_s {
  uint32_t m_anKey[4] = {0, 0, 0, 0};
  uint32_t m_nInstance = 0;
  uint32_t m_nType = 0;
  uint32_t m_nSize = 0;       // the task's expected size
  float m_fStartTime = 0.0f;  // engine clock seconds at the first record
  float m_fDuration = 0.0f;   // engine clock seconds since then, at the last update
  uint32_t m_nResponseCode = 0;
};

// Oldest first, at most k_nHistorySize entries.
using HTTPHistory_t = std::deque<HTTPHistoryEntry_s>;
constexpr size_t k_nHistorySize = 50;

// Records `task` at engine time `now`: the oldest entries go while 50 or more are
// held; an entry of the same type and instance is refreshed (its start time kept)
// and moved to the newest end; otherwise a new entry is appended.
void UpdateDownloadHistory(HTTPHistory_t& history, const HTTPTask_s& task, float now);

// The manager's counters, their sampling and its history, under the manager's lock
// (each call takes it). The bytes the transfer callbacks count reach the counters
// at each flush.
class HTTPStatistics_c {
 public:
  HTTPStatistics_c(ThreadMutex_c& lock, HTTPTransferSets_c& transfers) : m_Lock(lock), m_Transfers(transfers) {}

  uint64_t GetBytesTotal();
  uint64_t GetBytesReceived();
  uint32_t GetFilesStarted();
  uint32_t GetSpeed();
  uint32_t GetFilesAdded();
  uint32_t GetFilesCompleted();
  uint32_t GetFilesFailed();
  int32_t GetTimeRemaining();
  // Zeroes the counters; the sampling state stays.
  void ResetStatistics();
  // Copies the history, oldest first.
  void GetDownloadHistory(HTTPHistory_t& out);
  // Records the task in the history at the engine clock's time.
  void UpdateDownloadHistory(const HTTPTask_s* task);
  // The sampling starts at `now` (seconds).
  void StartSampling(int64_t now);
  // One statistics sample at `now` (seconds).
  void SampleStatistics(int64_t now);
  // Logs the progress line unless there is nothing to report.
  void LogProgress();
  // Adds the bytes the transfer callbacks counted to the counters; under the lock.
  void FlushReceivedBytes();
  // The counters, for changes under the lock.
  HTTPStatistics_s& GetCounters() { return m_Statistics; }
  ThreadMutex_c& GetLock() { return m_Lock; }

 private:
  ThreadMutex_c& m_Lock;
  HTTPTransferSets_c& m_Transfers;
  HTTPStatistics_s m_Statistics;
  HTTPSamplingState_s m_Sampling;
  HTTPHistory_t m_History;
};
