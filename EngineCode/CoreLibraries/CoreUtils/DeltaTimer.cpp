/*
 * Turns a 32-bit millisecond reading into a delta and a running total for each timer. The mode and
 * its parameter are shared by the whole process, while the last reading and the totals belong to
 * each timer. SetMode and AddExternalTime change only the shared settings, which a timer picks up
 * in its next Update. The frame counter is independent of the timers and moves only through
 * IncrementFrameNumber.
 */
#include "CoreUtils/DeltaTimer.h"

#include <atomic>

#include "CoreDebug/DebugPrint.h"
#include "CoreDebug/dbPrintState.h"
#include "Platform/Kernel/Clock.h"

namespace {
// Process-wide settings shared by every DeltaTimer.
DeltaTimerMode_e s_eMode = e_Real;
float s_fScale = 1.0f;
int64_t s_nFixedStepMs = 0;
float s_fFixedStepSeconds = 0.0f;
float s_fExternalTotal = 0.0f;
bool s_bWaitForNewMs = true;

std::atomic<uint32_t> s_nFrameNumber{0};

// The cast keeps the low 32 bits, so the reading wraps to 0 after 4294967295 ms, about 49.7 days.
uint32_t MonotonicMs() { return static_cast<uint32_t>(vkKernel_n::MonotonicMilliseconds()); }

uint32_t TimeGetTime() { return MonotonicMs(); }

// The log stamps read the frame number through the log system's hook.
[[maybe_unused]] const bool s_bFrameSourceRegistered = (dbSetFrameNumberSource(&GetFrameNumber), true);
}  // namespace

// The monotonic clock already has 1 ms resolution or better, so there is no
// timer period to raise or restore.
DeltaTimer::DeltaTimer() { Reset(); }

DeltaTimer::~DeltaTimer() = default;

void DeltaTimer::Reset() {
  m_nTotalMs = 0;
  m_dTotalSeconds = 0.0;
  m_fLastExternalTotal = 0.0f;
  m_nDeltaMs = 0;
  m_fDeltaSeconds = 0.0f;
  m_fRealDeltaSeconds = 0.0f;
  m_eLastMode = e_Real;
  m_bExternalChanged = false;
  m_nUpdates = 0;
  m_nLastReading = TimeGetTime();
}

void DeltaTimer::Update() {
  ++m_nUpdates;
  const DeltaTimerMode_e mode = s_eMode;
  int64_t delta = 0;
  if (mode == e_Real || mode == e_Scaled) {
    // While s_bWaitForNewMs is set, the loop below spins until the reading changes, so a real
    // delta is at least 1 ms.
    int64_t now = TimeGetTime();
    while (s_bWaitForNewMs && now == m_nLastReading) now = TimeGetTime();
    // A reading below the last one, as after a wrap, counts as 1 ms instead of giving a negative
    // delta.
    delta = m_nLastReading <= now ? now - m_nLastReading : 1;
    m_nLastReading = now;
    m_fRealDeltaSeconds = static_cast<float>(static_cast<double>(delta) * 0.001);
    // The cast drops the fraction: 17 ms at a factor of 0.5 gives 8 ms. The unscaled delta was
    // stored just before.
    if (mode == e_Scaled) delta = static_cast<int64_t>(static_cast<float>(delta) * s_fScale);
  } else if (mode == e_Fixed) {
    delta = s_nFixedStepMs;
  }
  // A separate load and store, not an atomic add, so only one thread may update a timer.
  m_nTotalMs.store(m_nTotalMs.load(std::memory_order_relaxed) + delta, std::memory_order_relaxed);
  m_nDeltaMs = delta;
  if (mode != e_External) {
    m_dTotalSeconds = static_cast<double>(m_nTotalMs.load(std::memory_order_relaxed)) * 0.001;
    m_fDeltaSeconds = static_cast<float>(static_cast<double>(delta) * 0.001);
    m_eLastMode = mode;
    return;
  }
  const float x = s_fExternalTotal;
  // The first update after another mode only takes a baseline, so its delta is 0.
  if (m_eLastMode != e_External) m_fLastExternalTotal = x;
  m_fDeltaSeconds = x - m_fLastExternalTotal;
  m_dTotalSeconds.store(m_dTotalSeconds.load(std::memory_order_relaxed) + m_fDeltaSeconds, std::memory_order_relaxed);
  m_bExternalChanged = x != m_fLastExternalTotal;
  m_fLastExternalTotal = x;
  // Here the seconds lead and the milliseconds follow: a step of 0.25 s gives a delta of 250 ms.
  m_nTotalMs = static_cast<int64_t>(m_dTotalSeconds.load(std::memory_order_relaxed) * 1000.0);
  m_nDeltaMs = static_cast<int64_t>(m_fDeltaSeconds * 1000.0f);
  m_eLastMode = e_External;
}

void DeltaTimer::SetTotalMs(int64_t totalMs) {
  m_nTotalMs = totalMs;
  m_nLastReading = TimeGetTime();
  m_dTotalSeconds = static_cast<double>(m_nTotalMs.load(std::memory_order_relaxed)) * 0.001;
}

void DeltaTimer::SetMode(DeltaTimerMode_e mode, float value) {
  switch (mode) {
    case e_Scaled:
      if (value < 0.001f || value > 1000.0f) {
        dbPrintError("DeltaTimer",
                     "SetMode (e_Scaled) was called with a value (%f) outside the valid range (1/1000 - 1000)",
                     static_cast<double>(value));
        s_eMode = e_Real;
      } else {
        s_eMode = e_Scaled;
        s_fScale = value;
      }
      break;
    case e_Fixed:
      s_eMode = e_Fixed;
      // Whole milliseconds only: a step of 0.0166 s advances each update by 16 ms, while GetMode
      // still answers 0.0166.
      s_nFixedStepMs = static_cast<int64_t>(value * 1000.0f);
      s_fFixedStepSeconds = value;
      break;
    case e_External:
      // Only entering the mode restarts the total; asking for it again keeps what was added.
      if (s_eMode != e_External) s_fExternalTotal = 0.0f;
      s_eMode = e_External;
      break;
    default:
      s_eMode = mode;
      break;
  }
}

DeltaTimerMode_e DeltaTimer::GetMode(float* pValue) {
  if (pValue != nullptr) {
    switch (s_eMode) {
      case e_Scaled:
        *pValue = s_fScale;
        break;
      case e_Fixed:
        *pValue = s_fFixedStepSeconds;
        break;
      case e_External:
        *pValue = s_fExternalTotal;
        break;
      default:
        *pValue = 0.0f;
        break;
    }
  }
  return s_eMode;
}

void DeltaTimer::AddExternalTime(float seconds) {
  if (s_eMode == e_External) s_fExternalTotal += seconds;
}

DeltaTimer& DeltaTimer::GetInstance() {
  static DeltaTimer s_Instance;
  return s_Instance;
}

uint64_t GetSystemTimeMs() { return TimeGetTime(); }

uint64_t GetElapsedMs(uint64_t start, uint64_t now) {
  if (now >= start) return now - start;
  return now - start + 4294967295ull;
}

uint32_t GetFrameNumber() { return s_nFrameNumber.load(std::memory_order_relaxed); }

void IncrementFrameNumber() { s_nFrameNumber.fetch_add(1, std::memory_order_relaxed); }
