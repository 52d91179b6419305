#pragma once
// A span of whole seconds and microseconds. Every operation leaves
// 0 <= m_nMicroseconds < 1000000; a span that would fall below zero becomes zero.

#include <cstdint>

struct TimeValue_t {
  int32_t m_nSeconds = 0;
  int32_t m_nMicroseconds = 0;

  TimeValue_t() = default;
  TimeValue_t(int32_t nSeconds, int32_t nMicroseconds) : m_nSeconds(nSeconds), m_nMicroseconds(nMicroseconds) {
    Normalise();
  }

  TimeValue_t operator+(const TimeValue_t& o) const;
  TimeValue_t operator-(const TimeValue_t& o) const;
  TimeValue_t& operator+=(const TimeValue_t& o);
  TimeValue_t& operator-=(const TimeValue_t& o);

  bool operator<(const TimeValue_t& o) const {
    return m_nSeconds < o.m_nSeconds || (m_nSeconds == o.m_nSeconds && m_nMicroseconds < o.m_nMicroseconds);
  }
  bool operator>(const TimeValue_t& o) const { return o < *this; }
  bool operator==(const TimeValue_t& o) const {
    return m_nSeconds == o.m_nSeconds && m_nMicroseconds == o.m_nMicroseconds;
  }
  bool operator!=(const TimeValue_t& o) const { return !(*this == o); }

  static const TimeValue_t& GetZero();
  // 2147483647 seconds and 999999 microseconds: no span is longer.
  static const TimeValue_t& GetMax();

  void Normalise();
};

// Time since the first call, measured on the local wall clock (so moving the
// clock moves the result). The first call returns about zero.
TimeValue_t GetElapsedTime();

// Test hook: forgets the start instant so the next call sets it. Tests drive the
// clock through the kernel's calendar clock override.
void ResetElapsedTimeStart();
