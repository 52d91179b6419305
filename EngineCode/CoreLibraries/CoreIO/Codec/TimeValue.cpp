#include "CoreIO/Codec/TimeValue.h"

#include <atomic>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <mutex>

void TimeValue_t::Normalise() {
  while (m_nMicroseconds < 0) {
    m_nMicroseconds += 1000000;
    --m_nSeconds;
    if (m_nSeconds < 0) {
      m_nSeconds = 0;
      m_nMicroseconds = 0;
      return;
    }
  }
  if (m_nMicroseconds >= 1000000) {
    m_nSeconds += m_nMicroseconds / 1000000;
    m_nMicroseconds %= 1000000;
  }
}

TimeValue_t& TimeValue_t::operator+=(const TimeValue_t& o) {
  m_nSeconds += o.m_nSeconds;
  m_nMicroseconds += o.m_nMicroseconds;
  Normalise();
  return *this;
}

TimeValue_t& TimeValue_t::operator-=(const TimeValue_t& o) {
  m_nSeconds -= o.m_nSeconds;
  m_nMicroseconds -= o.m_nMicroseconds;
  Normalise();
  if (m_nSeconds < 0) *this = TimeValue_t();  // a negative span becomes zero
  return *this;
}

TimeValue_t TimeValue_t::operator+(const TimeValue_t& o) const {
  TimeValue_t r = *this;
  r += o;
  return r;
}

TimeValue_t TimeValue_t::operator-(const TimeValue_t& o) const {
  TimeValue_t r = *this;
  r -= o;
  return r;
}

const TimeValue_t& TimeValue_t::GetZero() {
  static const TimeValue_t s_Zero(0, 0);
  return s_Zero;
}

const TimeValue_t& TimeValue_t::GetMax() {
  static const TimeValue_t s_Max(2147483647, 999999);
  return s_Max;
}

namespace {

int64_t LocalClockMicroseconds() {
  static const boost::posix_time::ptime s_Epoch(boost::gregorian::date(1970, 1, 1));
  return (boost::posix_time::microsec_clock::local_time() - s_Epoch).total_microseconds();
}

std::atomic<ElapsedTimeClock_t> g_pfnClock{nullptr};
std::mutex g_StartLock;
bool g_bStarted = false;
int64_t g_nStart = 0;

}  // namespace

void SetElapsedTimeClock(ElapsedTimeClock_t pfnClock) { g_pfnClock.store(pfnClock); }

void ResetElapsedTimeStart() {
  std::lock_guard<std::mutex> lock(g_StartLock);
  g_bStarted = false;
}

TimeValue_t GetElapsedTime() {
  ElapsedTimeClock_t pfnClock = g_pfnClock.load();
  const int64_t now = pfnClock ? pfnClock() : LocalClockMicroseconds();
  int64_t start;
  {
    std::lock_guard<std::mutex> lock(g_StartLock);
    if (!g_bStarted) {
      g_bStarted = true;
      g_nStart = now;
    }
    start = g_nStart;
  }
  // A clock moved back before the start gives zero, as every negative span does.
  const int64_t span = now > start ? now - start : 0;
  return TimeValue_t(static_cast<int32_t>(span / 1000000), static_cast<int32_t>(span % 1000000));
}
