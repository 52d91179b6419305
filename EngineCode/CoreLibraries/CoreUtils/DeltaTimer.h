#pragma once
// The engine's process clock. Once per frame Update turns the millisecond clock
// into a frame delta and a running total. A process-wide mode makes every
// DeltaTimer run at real speed, scaled, in fixed steps or driven from outside.
// Update runs on the main thread; the process-wide settings have no lock. The
// totals may be read from any thread (the download history reads them).

#include <atomic>
#include <cstdint>

enum DeltaTimerMode_e : int32_t {
  e_Real = 0,
  e_Scaled = 1,
  e_Fixed = 2,
  e_External = 3,
};

class DeltaTimer {
 public:
  DeltaTimer();
  ~DeltaTimer();
  DeltaTimer(const DeltaTimer&) = delete;
  DeltaTimer& operator=(const DeltaTimer&) = delete;

  // Repeats the constructor's work on a live object.
  void Reset();
  // Advances the clock by one frame.
  void Update();
  // Sets the total; the next delta is measured from now.
  void SetTotalMs(int64_t totalMs);

  // Sets the process-wide mode; takes effect at the next update of every timer.
  static void SetMode(DeltaTimerMode_e mode, float value);
  // The mode and, when `pValue` is given, its parameter (factor, step seconds, external total).
  static DeltaTimerMode_e GetMode(float* pValue = nullptr);
  // In external mode adds to the external total; otherwise does nothing.
  static void AddExternalTime(float seconds);
  // The process-wide instance, built on first use.
  static DeltaTimer& GetInstance();

  int64_t GetTotalMs() const { return m_nTotalMs.load(std::memory_order_relaxed); }
  double GetTotalSeconds() const { return m_dTotalSeconds.load(std::memory_order_relaxed); }
  int64_t GetDeltaMs() const { return m_nDeltaMs; }
  float GetDeltaSeconds() const { return m_fDeltaSeconds; }
  float GetRealDeltaSeconds() const { return m_fRealDeltaSeconds; }
  bool GetExternalChanged() const { return m_bExternalChanged; }
  int32_t GetNumUpdates() const { return m_nUpdates; }

 private:
  int64_t m_nLastReading;
  std::atomic<int64_t> m_nTotalMs;
  std::atomic<double> m_dTotalSeconds;
  float m_fLastExternalTotal;
  int64_t m_nDeltaMs;
  float m_fDeltaSeconds;
  float m_fRealDeltaSeconds;
  int32_t m_eLastMode;
  bool m_bExternalChanged;
  int32_t m_nUpdates;
};

// The 32-bit millisecond clock (the kernel's monotonic clock, whose test override
// drives it), widened; callable from any thread.
uint64_t GetSystemTimeMs();
// now - start; across a wrap of the 32-bit clock, now - start + 4294967295.
uint64_t GetElapsedMs(uint64_t start, uint64_t now);

uint32_t GetFrameNumber();
void IncrementFrameNumber();
