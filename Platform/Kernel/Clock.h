#pragma once
// The process's two clocks: a monotonic one for intervals, time-outs and rates
// (never stepped by a change of the system time), and the calendar clock for
// dates. Each can be replaced for tests; both are callable from any thread.

#include <cstdint>

namespace vkKernel_n {

using ClockReading_t = int64_t (*)();

// Milliseconds since an arbitrary start (CLOCK_MONOTONIC), or the test clock's value.
int64_t MonotonicMilliseconds();
// Seconds since 1970 (UTC), or the test clock's value.
int64_t CalendarSeconds();

// Replace the readings (null restores the system clocks). Tests only.
void SetMonotonicClockForTests(ClockReading_t clock);
void SetCalendarClockForTests(ClockReading_t clock);

}  // namespace vkKernel_n
