#pragma once
// CPU profiler: whole frames, indexed sections and keyed sub-sections under an
// index. Each kind is switched on until a deadline; outside it a timing call
// costs one test. Samples gather during a frame and EndFrame merges them into
// the process-wide statistics. No locks: meant for the main-loop thread only.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct CPUMeterTotal_t {
  double m_dSeconds = 0.0;
  uint32_t m_nCount = 0;
};

// Totals accumulated over the merged frames.
struct CPUMeterStatistics_t {
  double m_dFrameSeconds = 0.0;
  uint32_t m_nFrameCount = 0;
  std::vector<CPUMeterTotal_t> m_Timers;                              // per index
  std::vector<std::map<std::string, CPUMeterTotal_t>> m_KeyedTimers;  // per index, by key
  std::vector<std::vector<std::string>> m_KeyLists;                   // per index, keys in order first seen
};

struct CPUMeterTimer_t {
  bool m_bActive = false;
  uint32_t m_nCount = 0;
  uint64_t m_nStart = 0;  // microseconds on the clock
  double m_dSeconds = 0.0;
};

class CPUMeter_c {
 public:
  // The profiler, created when missing.
  static CPUMeter_c* Get() { return s_Profiler ? s_Profiler : Create(); }
  static CPUMeter_c* Create();
  static void Destroy();
  // Microseconds of the kernel's monotonic clock (tests replace that clock).
  static uint64_t Now();

  // Each measurement runs until now + seconds; the flags follow at the next EndFrame.
  void EnableFrameTiming(double seconds);
  void EnableTimers(double seconds);
  void EnableKeyedTimers(uint32_t index, double seconds);

  void BeginFrame();
  void EndFrame();

  bool TimersOn() const { return m_bTimersOn; }
  void BeginTimer(uint32_t index);
  void EndTimer(uint32_t index);
  void BeginKeyedTimer(uint32_t index, const std::string& key);
  void EndKeyedTimer(uint32_t index, const std::string& key);

  void MergeStatistics();
  void ResetStatistics();
  // The statistics are cleared at the end of the current frame.
  void RequestResetStatistics() { m_bResetRequested = true; }

  static const CPUMeterStatistics_t& GetStatistics() { return s_Statistics; }
  static uint32_t GetNumIndices() { return static_cast<uint32_t>(s_Statistics.m_Timers.size()); }
  static uint32_t GetNumKeyLists() { return static_cast<uint32_t>(s_Statistics.m_KeyLists.size()); }
  // Merged count of one index; 0 for an unknown index.
  static uint32_t GetCount(uint32_t index);

  static CPUMeter_c* s_Profiler;

 private:
  CPUMeter_c() = default;
  static double NowSeconds() { return static_cast<double>(Now()) * 1e-6; }
  bool KeyedOn(uint32_t index) const { return index < m_KeyedOn.size() && m_KeyedOn[index] != 0.0; }

  bool m_bResetRequested = false;
  double m_dFrameDeadline = 0.0;
  double m_dTimerDeadline = 0.0;
  std::vector<double> m_KeyedDeadlines;
  bool m_bFrameTimingOn = false;
  bool m_bTimersOn = false;
  std::vector<double> m_KeyedOn;  // 1.0 or 0.0 per index
  bool m_bFrameStarted = false;
  uint64_t m_nFrameStart = 0;
  double m_dFrameSeconds = 0.0;
  uint32_t m_nFrameCount = 0;
  std::vector<CPUMeterTimer_t> m_Timers;
  std::vector<std::map<std::string, CPUMeterTimer_t>> m_KeyedTimers;
  CPUMeterStatistics_t* m_pStatistics = &s_Statistics;

  static CPUMeterStatistics_t s_Statistics;
};

// Times the enclosing block under an index while timers are on.
struct CPUMeterScope_t {
  explicit CPUMeterScope_t(uint32_t index) : m_pMeter(CPUMeter_c::Get()), m_nIndex(index) {
    if (m_pMeter->TimersOn()) m_pMeter->BeginTimer(index);
  }
  ~CPUMeterScope_t() {
    if (m_pMeter->TimersOn()) m_pMeter->EndTimer(m_nIndex);
  }
  CPUMeterScope_t(const CPUMeterScope_t&) = delete;
  CPUMeterScope_t& operator=(const CPUMeterScope_t&) = delete;

  CPUMeter_c* m_pMeter;
  uint32_t m_nIndex;
};

// Times the enclosing block under a key of an index while that index's keyed timing is on.
struct CPUMeterKeyedScope_t {
  CPUMeterKeyedScope_t(uint32_t index, std::string key)
      : m_pMeter(CPUMeter_c::Get()), m_nIndex(index), m_Key(std::move(key)) {
    m_pMeter->BeginKeyedTimer(m_nIndex, m_Key);
  }
  ~CPUMeterKeyedScope_t() { m_pMeter->EndKeyedTimer(m_nIndex, m_Key); }
  CPUMeterKeyedScope_t(const CPUMeterKeyedScope_t&) = delete;
  CPUMeterKeyedScope_t& operator=(const CPUMeterKeyedScope_t&) = delete;

  CPUMeter_c* m_pMeter;
  uint32_t m_nIndex;
  std::string m_Key;
};
