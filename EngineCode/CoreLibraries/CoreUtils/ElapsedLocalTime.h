#pragma once
// Local time elapsed since the first call in the process, as whole seconds and
// microseconds (0-999999); never negative. Two values can be subtracted.

#include <cstdint>

#include "Platform/Kernel/Clock.h"

struct ElapsedLocalTime_t {
  int64_t m_nSeconds = 0;
  int32_t m_nMicroseconds = 0;

  // this - earlier, in microseconds.
  int64_t MicrosecondsSince(const ElapsedLocalTime_t& earlier) const {
    return (m_nSeconds - earlier.m_nSeconds) * 1000000 + (m_nMicroseconds - earlier.m_nMicroseconds);
  }
};

inline void ElapsedLocalTime(ElapsedLocalTime_t& out) {
  static const int64_t s_nFirst = vkKernel_n::CalendarMicroseconds();
  int64_t us = vkKernel_n::CalendarMicroseconds() - s_nFirst;
  if (us < 0) us = 0;  // the wall clock went back before the first call
  out.m_nSeconds = us / 1000000;
  out.m_nMicroseconds = int32_t(us % 1000000);
}
