/*
 * Keeps spans normalised after arithmetic and measures elapsed time on the local wall clock. The
 * binary operators copy and then use the in-place ones, which call Normalise, so carry and borrow
 * are handled in one place. Elapsed time is the current local reading minus a start instant, which
 * the first call after a reset records under a lock.
 */
#include "CoreIO/Codec/TimeValue.h"

#include <ctime>
#include <mutex>

#include "Platform/Kernel/Clock.h"

void TimeValue_t::Normalise() {
  // Borrows one second per pass and settles on zero once the seconds run out: (1, -1) becomes (0,
  // 999999) and (0, -1) becomes (0, 0).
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
  // Normalise tests the sign of the seconds only while borrowing, so 0 s - 2 s arrives here as
  // (-2, 0).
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

// The calendar clock shifted into the local time zone.
int64_t LocalClockMicroseconds() {
  const int64_t utc = vkKernel_n::CalendarMicroseconds();
  const time_t seconds = static_cast<time_t>(vkKernel_n::CalendarSeconds());
  tm local{};
  // The seconds serve only to look up the zone offset; if that fails, the UTC reading is used
  // unshifted.
  if (localtime_r(&seconds, &local) == nullptr) return utc;
  return utc + int64_t(local.tm_gmtoff) * 1000000;
}

std::mutex g_StartLock;
bool g_bStarted = false;
int64_t g_nStart = 0;

}  // namespace

void ResetElapsedTimeStart() {
  std::lock_guard<std::mutex> lock(g_StartLock);
  g_bStarted = false;
}

TimeValue_t GetElapsedTime() {
  // Read before the lock is taken, so a thread may hold a reading older than the start another
  // thread has just set.
  const int64_t now = LocalClockMicroseconds();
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
