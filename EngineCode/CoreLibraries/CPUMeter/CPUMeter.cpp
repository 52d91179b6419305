/*
 * Measures time on the monotonic clock for whole frames, numbered sections and string-keyed
 * sub-sections. The Enable calls set deadlines; EndFrame compares them with the current time, sets
 * the on flags for the next frame and folds the gathered samples into the static statistics. The
 * Begin and End calls work on the profiler's own per-frame timers and return early while their
 * flag is off. Because the statistics are static, their totals outlive Destroy until
 * ResetStatistics clears them.
 */
#include "CPUMeter/CPUMeter.h"

#include "CoreDebug/Assert.h"
#include "Platform/Kernel/Clock.h"

CPUMeter_c* CPUMeter_c::s_Profiler = nullptr;
CPUMeterStatistics_t CPUMeter_c::s_Statistics;

namespace {

// Clock values are microseconds, so a start of 1000000 and a now of 1250000 give 0.25.
double ElapsedSeconds(uint64_t start, uint64_t now) { return static_cast<double>(now - start) * 1e-6; }

}  // namespace

CPUMeter_c* CPUMeter_c::Create() {
  if (s_Profiler != nullptr) {
    vkReportAt("s_Profiler == NULL", "CPUMeter\\CPUMeter", 367, e_AssertReturnOnDebug);
    return s_Profiler;  // keep the live profiler rather than orphan it
  }
  s_Profiler = new CPUMeter_c();
  return s_Profiler;
}

void CPUMeter_c::Destroy() {
  delete s_Profiler;
  s_Profiler = nullptr;
}

uint64_t CPUMeter_c::Now() { return static_cast<uint64_t>(vkKernel_n::MonotonicMicroseconds()); }

void CPUMeter_c::EnableFrameTiming(double seconds) { m_dFrameDeadline = NowSeconds() + seconds; }

void CPUMeter_c::EnableTimers(double seconds) { m_dTimerDeadline = NowSeconds() + seconds; }

void CPUMeter_c::EnableKeyedTimers(uint32_t index, double seconds) {
  // New slots get deadline 0.0, which is not later than any clock reading, so enabling index 2
  // first leaves 0 and 1 off.
  if (index >= m_KeyedDeadlines.size()) m_KeyedDeadlines.resize(index + 1, 0.0);
  m_KeyedDeadlines[index] = NowSeconds() + seconds;
}

void CPUMeter_c::BeginFrame() {
  if (!m_bFrameTimingOn) return;
  m_bFrameStarted = true;
  m_nFrameStart = Now();
}

void CPUMeter_c::EndFrame() {
  const uint64_t now = Now();
  const double nowSeconds = static_cast<double>(now) * 1e-6;
  // The flags are refreshed before the frame is counted, so a frame that ends at or past its
  // deadline is dropped, while the section samples it gathered are still merged below.
  m_bFrameTimingOn = m_dFrameDeadline > nowSeconds;
  m_bTimersOn = m_dTimerDeadline > nowSeconds;
  m_KeyedOn.resize(m_KeyedDeadlines.size(), 0.0);
  for (size_t i = 0; i < m_KeyedDeadlines.size(); ++i) m_KeyedOn[i] = m_KeyedDeadlines[i] > nowSeconds ? 1.0 : 0.0;

  if (m_bFrameTimingOn && m_bFrameStarted) {
    ++m_nFrameCount;
    m_bFrameStarted = false;
    m_dFrameSeconds += ElapsedSeconds(m_nFrameStart, now);
  }
  MergeStatistics();
  // Merging comes first, so a requested reset also discards the samples of the frame that is just
  // ending.
  if (m_bResetRequested) {
    ResetStatistics();
    m_bResetRequested = false;
  }
}

void CPUMeter_c::BeginTimer(uint32_t index) {
  if (!m_bTimersOn) return;
  if (index >= m_Timers.size()) m_Timers.resize(index + 1);
  CPUMeterTimer_t& timer = m_Timers[index];
  timer.m_bActive = true;
  timer.m_nStart = Now();
}

void CPUMeter_c::EndTimer(uint32_t index) {
  if (!m_bTimersOn || index >= m_Timers.size()) return;
  CPUMeterTimer_t& timer = m_Timers[index];
  if (!timer.m_bActive) return;
  ++timer.m_nCount;
  timer.m_bActive = false;
  timer.m_dSeconds += ElapsedSeconds(timer.m_nStart, Now());
}

void CPUMeter_c::BeginKeyedTimer(uint32_t index, const std::string& key) {
  if (!KeyedOn(index)) return;
  if (index >= m_KeyedTimers.size()) m_KeyedTimers.resize(index + 1);
  CPUMeterTimer_t& timer = m_KeyedTimers[index][key];
  timer.m_bActive = true;
  timer.m_nStart = Now();
}

void CPUMeter_c::EndKeyedTimer(uint32_t index, const std::string& key) {
  if (!KeyedOn(index) || index >= m_KeyedTimers.size()) return;
  auto it = m_KeyedTimers[index].find(key);
  if (it == m_KeyedTimers[index].end() || !it->second.m_bActive) return;
  CPUMeterTimer_t& timer = it->second;
  ++timer.m_nCount;
  timer.m_bActive = false;
  timer.m_dSeconds += ElapsedSeconds(timer.m_nStart, Now());
}

void CPUMeter_c::MergeStatistics() {
  CPUMeterStatistics_t& stats = *m_pStatistics;
  if (m_nFrameCount != 0) {
    stats.m_dFrameSeconds += m_dFrameSeconds;
    stats.m_nFrameCount += m_nFrameCount;
    m_dFrameSeconds = 0.0;
    m_nFrameCount = 0;
  }
  if (stats.m_Timers.size() < m_Timers.size()) stats.m_Timers.resize(m_Timers.size());
  for (size_t i = 0; i < m_Timers.size(); ++i) {
    CPUMeterTimer_t& timer = m_Timers[i];
    if (timer.m_nCount == 0) continue;
    stats.m_Timers[i].m_dSeconds += timer.m_dSeconds;
    stats.m_Timers[i].m_nCount += timer.m_nCount;
    // Only the sums are zeroed; m_bActive and m_nStart stay, so a section begun in one frame can
    // end in a later one.
    timer.m_dSeconds = 0.0;
    timer.m_nCount = 0;
  }
  if (stats.m_KeyedTimers.size() < m_KeyedTimers.size()) {
    stats.m_KeyedTimers.resize(m_KeyedTimers.size());
    stats.m_KeyLists.resize(m_KeyedTimers.size());
  }
  for (size_t i = 0; i < m_KeyedTimers.size(); ++i) {
    for (auto& [key, timer] : m_KeyedTimers[i]) {
      auto found = stats.m_KeyedTimers[i].find(key);
      // The key is registered before the count is checked, so a key begun but not yet ended is
      // already listed, with a zero total.
      if (found == stats.m_KeyedTimers[i].end()) {
        found = stats.m_KeyedTimers[i].emplace(key, CPUMeterTotal_t{}).first;
        stats.m_KeyLists[i].push_back(key);
      }
      if (timer.m_nCount == 0) continue;
      found->second.m_dSeconds += timer.m_dSeconds;
      found->second.m_nCount += timer.m_nCount;
      timer.m_dSeconds = 0.0;
      timer.m_nCount = 0;
    }
  }
}

void CPUMeter_c::ResetStatistics() {
  CPUMeterStatistics_t& stats = *m_pStatistics;
  stats.m_dFrameSeconds = 0.0;
  stats.m_nFrameCount = 0;
  stats.m_Timers.clear();
  stats.m_KeyedTimers.clear();
  stats.m_KeyLists.clear();
  // With the per-frame maps gone, a key returns to the key lists only once it is timed again. The
  // indexed timers stay allocated, so the next merge restores their slots with totals from new
  // samples only.
  m_KeyedTimers.clear();
}

uint32_t CPUMeter_c::GetCount(uint32_t index) {
  return index < s_Statistics.m_Timers.size() ? s_Statistics.m_Timers[index].m_nCount : 0;
}
