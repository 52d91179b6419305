#pragma once
// The process's two clocks: a monotonic one for intervals, time-outs and rates
// (never stepped by a change of the system time), and the calendar clock for
// dates. Each can be replaced for tests by one reading in microseconds, which
// every unit below follows. Both are callable from any thread and from signal
// handlers (no lock, no allocation).

#include <cstdint>

namespace vkKernel_n {

using ClockReading_t = int64_t (*)();

// Microseconds since an arbitrary start (CLOCK_MONOTONIC), or the test clock's value.
int64_t MonotonicMicroseconds();
inline int64_t MonotonicMilliseconds() { return MonotonicMicroseconds() / 1000; }

// Microseconds since 1970 (UTC), or the test clock's value.
int64_t CalendarMicroseconds();
// Whole seconds since 1970, rounded down.
inline int64_t CalendarSeconds() {
  const int64_t us = CalendarMicroseconds();
  return us >= 0 ? us / 1000000 : -((999999 - us) / 1000000);
}

// Replace the readings, in microseconds (null restores the system clocks). Tests only.
void SetMonotonicClockForTests(ClockReading_t clock);
void SetCalendarClockForTests(ClockReading_t clock);

}  // namespace vkKernel_n
