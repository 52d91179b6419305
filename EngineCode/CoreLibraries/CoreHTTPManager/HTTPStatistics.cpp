/*
 * Keeps the download counters, derives a smoothed speed and time remaining from them, formats a
 * progress line and records recent transfers. The free functions work on data handed to them; the
 * class methods take the manager's lock and pass in the members. Received bytes gather in the
 * transfer sets until a flush adds them to the counters, so reading or logging the received total
 * flushes first. Sampling needs its start time set before the first sample.
 */
#include "CoreHTTPManager/HTTPStatistics.h"

#include <algorithm>
#include <climits>

#include "CoreDebug/DebugPrint.h"
#include "CoreHTTPManager/HTTPTask.h"
#include "CoreHTTPManager/HTTPTransferSets.h"
#include "CoreTech/CoreTask/ThreadMutex.h"
#include "CoreUtils/DeltaTimer.h"

namespace {
constexpr const char* k_Channel = "HTTPManager";
}  // namespace

void SampleStatistics(HTTPStatistics_s& stats, HTTPSamplingState_s& state, int64_t now) {
  const int64_t elapsed = std::max<int64_t>(1, now - state.m_nLastSample);
  const int64_t perSecond = static_cast<int64_t>(stats.m_nBytesSinceSample) / elapsed;
  // Each sample halves the distance to the new rate: at a steady 1000 bytes per second a speed of
  // 0 becomes 500, 750, then 875.
  stats.m_nSpeed = static_cast<uint32_t>((static_cast<int64_t>(stats.m_nSpeed) + perSecond) / 2);

  // The unsigned difference wraps when more arrived than was expected; read as signed it is
  // negative and counts as nothing remaining.
  const int64_t remaining = static_cast<int64_t>(stats.m_nBytesTotal - stats.m_nBytesReceived);
  if (remaining <= 0) {
    stats.m_fTimeRemaining = 0.0f;
  } else {
    const double estimate = static_cast<double>(remaining) / (static_cast<double>(stats.m_nSpeed) + 1.0);
    // m_nLastDataSample still holds the earlier sample here, as it is updated further down. With
    // data last seen at 100 and again at 106, this sample restarts the estimate at 106.
    if (stats.m_fTimeRemaining <= 0.0f || now - state.m_nLastDataSample >= 5) state.m_nEstimateReset = now;
    const int64_t sinceReset = now - state.m_nEstimateReset;
    const double current = stats.m_fTimeRemaining;
    // From a current 100 s and a raw estimate of 50 s, the result is 50 in the first 5 s, 90 up to
    // 15 s and 95 after that.
    if (sinceReset < 5)
      stats.m_fTimeRemaining = static_cast<float>(estimate);
    else if (sinceReset < 15)
      stats.m_fTimeRemaining = static_cast<float>(current + (estimate - current) * 0.2);
    else
      stats.m_fTimeRemaining = static_cast<float>(current + (estimate - current) * 0.1);
    if (stats.m_nBytesSinceSample != 0) state.m_nLastDataSample = now;
  }
  stats.m_nBytesSinceSample = 0;
  state.m_nLastSample = now;
}

bool BuildProgressLine(const HTTPStatistics_s& stats, String& line) {
  const uint32_t ended = stats.m_nFilesCompleted + stats.m_nFilesFailed;
  line.Format("Files:%d/%d", static_cast<int>(ended), static_cast<int>(stats.m_nFilesAdded));
  line.AppendFormat(" (%.1f/%.1f MB)", static_cast<double>(stats.m_nBytesReceived) / 1048576.0,
                    static_cast<double>(stats.m_nBytesTotal) / 1048576.0);
  if (stats.m_nFilesFailed != 0) line.AppendFormat("  Failed:%d", static_cast<int>(stats.m_nFilesFailed));
  if (ended == stats.m_nFilesStarted) return false;
  line.AppendFormat("  Speed:%.1f KB/s", static_cast<double>(stats.m_nSpeed) / 1024.0);
  return stats.m_nBytesReceived != stats.m_nBytesTotal;
}

void UpdateDownloadHistory(HTTPHistory_t& history, const HTTPTask_s& task, float now) {
  while (history.size() >= k_nHistorySize) history.pop_front();
  const ResourceID_t& id = task.m_ResourceID;
  auto it = std::find_if(history.begin(), history.end(), [&](const HTTPHistoryEntry_s& e) {
    return e.m_nInstance == id.m_nInstance && e.m_nType == id.m_nType;
  });
  if (it != history.end()) {
    it->m_nSize = task.m_nExpectedSize;
    it->m_nResponseCode = static_cast<uint32_t>(task.m_nResponseCode);
    it->m_fDuration = now - it->m_fStartTime;
    if (it + 1 != history.end()) {
      // Copied first because erasing destroys the element; an entry already at the end stays in
      // place.
      const HTTPHistoryEntry_s entry = *it;
      history.erase(it);
      history.push_back(entry);
    }
    return;
  }
  HTTPHistoryEntry_s entry;
  for (int i = 0; i < 4; ++i) entry.m_anKey[i] = id.m_anKey[i];
  entry.m_nInstance = id.m_nInstance;
  entry.m_nType = id.m_nType;
  entry.m_nSize = task.m_nExpectedSize;
  entry.m_fStartTime = now;
  entry.m_nResponseCode = static_cast<uint32_t>(task.m_nResponseCode);
  history.push_back(entry);
}

// ---- The manager's statistics ----

uint64_t HTTPStatistics_c::GetBytesTotal() {
  ThreadMutexLock_c lock(m_Lock);
  return m_Statistics.m_nBytesTotal;
}

uint64_t HTTPStatistics_c::GetBytesReceived() {
  ThreadMutexLock_c lock(m_Lock);
  FlushReceivedBytes();
  return m_Statistics.m_nBytesReceived;
}

uint32_t HTTPStatistics_c::GetFilesStarted() {
  ThreadMutexLock_c lock(m_Lock);
  return m_Statistics.m_nFilesStarted;
}

uint32_t HTTPStatistics_c::GetSpeed() {
  ThreadMutexLock_c lock(m_Lock);
  return m_Statistics.m_nSpeed;
}

uint32_t HTTPStatistics_c::GetFilesAdded() {
  ThreadMutexLock_c lock(m_Lock);
  return m_Statistics.m_nFilesAdded;
}

uint32_t HTTPStatistics_c::GetFilesCompleted() {
  ThreadMutexLock_c lock(m_Lock);
  return m_Statistics.m_nFilesCompleted;
}

uint32_t HTTPStatistics_c::GetFilesFailed() {
  ThreadMutexLock_c lock(m_Lock);
  return m_Statistics.m_nFilesFailed;
}

int32_t HTTPStatistics_c::GetTimeRemaining() {
  ThreadMutexLock_c lock(m_Lock);
  // Truncated toward zero; an estimate beyond the 32-bit range is held at its maximum.
  const float seconds = m_Statistics.m_fTimeRemaining;
  // INT32_MAX becomes 2147483648.0 as a float, so this also catches the first value that the cast
  // could not hold.
  if (seconds >= static_cast<float>(INT32_MAX)) return INT32_MAX;
  if (seconds <= static_cast<float>(INT32_MIN)) return INT32_MIN;
  return static_cast<int32_t>(seconds);
}

void HTTPStatistics_c::ResetStatistics() {
  ThreadMutexLock_c lock(m_Lock);
  m_Statistics = HTTPStatistics_s();
}

void HTTPStatistics_c::GetDownloadHistory(HTTPHistory_t& out) {
  ThreadMutexLock_c lock(m_Lock);
  out = m_History;
}

void HTTPStatistics_c::UpdateDownloadHistory(const HTTPTask_s* task) {
  if (!task) return;
  ThreadMutexLock_c lock(m_Lock);
  ::UpdateDownloadHistory(m_History, *task, static_cast<float>(DeltaTimer::GetInstance().GetTotalSeconds()));
}

void HTTPStatistics_c::SampleStatistics(int64_t now) {
  ThreadMutexLock_c lock(m_Lock);
  ::SampleStatistics(m_Statistics, m_Sampling, now);
}

void HTTPStatistics_c::LogProgress() {
  // The counters are copied under the lock but formatted and printed after its release, so slow
  // output does not hold up its other users.
  HTTPStatistics_s snapshot;
  {
    ThreadMutexLock_c lock(m_Lock);
    FlushReceivedBytes();
    snapshot = m_Statistics;
  }
  String line;
  if (BuildProgressLine(snapshot, line)) dbPrint(DB_IMPORTANT, k_Channel, "%s\n", line.GetCString());
}

void HTTPStatistics_c::StartSampling(int64_t now) {
  ThreadMutexLock_c lock(m_Lock);
  // Without this the first sample would divide its bytes by the whole clock value instead of the
  // time since the start.
  m_Sampling.m_nLastSample = now;
}

void HTTPStatistics_c::FlushReceivedBytes() { m_Transfers.FlushReceivedBytes(m_Statistics); }
