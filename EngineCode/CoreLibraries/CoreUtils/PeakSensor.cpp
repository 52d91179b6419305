/*
 * Measures elapsed milliseconds from one clock helper, on demand or over an object's lifetime, and
 * prints a warning when a scope outlasts its limit.
 */
#include "CoreUtils/PeakSensor.h"

#include <string>

#include "CoreDebug/DebugPrint.h"
#include "CoreUtils/DeltaTimer.h"

namespace {

int64_t Now() {
  DeltaTimer::GetInstance();
  return static_cast<int64_t>(GetSystemTimeMs());
}

}  // namespace

void Stopwatch_t::Start() {
  m_nStart = Now();
  m_nStop = 0;
}

int64_t Stopwatch_t::Restart() {
  Start();
  return 0;
}

// Leaves the start time alone, so a second call measures from the same start.
int64_t Stopwatch_t::Stop() {
  m_nStop = Now();
  return m_nStop == 0 ? 0 : m_nStop - m_nStart;
}

PeakSensor_t::PeakSensor_t() : m_nStart(Now()) {}

bool PeakSensor_t::IsOver(int32_t nLimitMs) const { return Now() - m_nStart > nLimitMs; }

AdvancedPeakSensor_c::AdvancedPeakSensor_c(const char* pzLabel, int32_t nLimitMs)
    : m_pzLabel(pzLabel), m_nLimitMs(nLimitMs) {}

AdvancedPeakSensor_c::~AdvancedPeakSensor_c() { Check(); }

// Reaching the limit is still fine: with 50, 50 ms gives false and 51 gives true, even if printing
// is off. The destructor runs this again, so an explicit call can lead to two warnings.
bool AdvancedPeakSensor_c::Check() const {
  int64_t nElapsed = Now() - m_nStart;
  if (nElapsed <= m_nLimitMs) return false;
  if (dbShouldPrint(DB_WARNING, "PeakSensor")) {
    std::string cText = FormatStdString("%s used %d msec should use less than %d\n",
                                        m_pzLabel != nullptr ? m_pzLabel : "", static_cast<int>(nElapsed), m_nLimitMs);
    dbPrint(DB_WARNING, "PeakSensor", "%s", cText.c_str());
  }
  return true;
}
