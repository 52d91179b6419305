#pragma once
// Timing probes on the millisecond clock. Each makes sure the process clock
// exists (for its 1 ms resolution) before reading the clock. Differences are
// plain 64-bit subtractions: a wrap of the 32-bit clock is not treated here.

#include <cstdint>

// Measures one interval.
struct Stopwatch_t {
  int64_t m_nStart = 0;
  int64_t m_nStop = 0;  // 0 while running

  void Start();
  // Start, returning 0.
  int64_t Restart();
  // Stops and returns the elapsed milliseconds (0 when the clock reads 0).
  int64_t Stop();
  // stop - start once stopped; 0 while running.
  int64_t GetElapsedMs() const { return m_nStop == 0 ? 0 : m_nStop - m_nStart; }
};

// Watches a section of code from its construction.
struct PeakSensor_t {
  PeakSensor_t();
  virtual ~PeakSensor_t() = default;

  // True when more than nLimitMs milliseconds have passed since construction.
  bool IsOver(int32_t nLimitMs) const;

  int64_t m_nStart;
};

// Logs a warning on "PeakSensor" when the watched section ends after its limit.
class AdvancedPeakSensor_c : public PeakSensor_t {
 public:
  // The label is not copied: it must outlive the sensor.
  AdvancedPeakSensor_c(const char* pzLabel, int32_t nLimitMs);
  ~AdvancedPeakSensor_c() override;

  // True when the limit was exceeded; then logs "<label> used <n> msec should
  // use less than <limit>" when the channel lets the line through.
  bool Check() const;

 private:
  const char* m_pzLabel;
  int32_t m_nLimitMs;
};
