/*
 * Reads the two system clocks in microseconds, unless a replacement function is stored in the
 * clock's atomic pointer.
 */
#include "Platform/Kernel/Clock.h"

#include <atomic>
#include <ctime>

namespace vkKernel_n {
namespace {
std::atomic<ClockReading_t> s_pMonotonic{nullptr};
std::atomic<ClockReading_t> s_pCalendar{nullptr};

int64_t Read(clockid_t id) {
  timespec ts;
  clock_gettime(id, &ts);
  // Widened before multiplying so the product is 64-bit; 2 s and 1500999 ns give 2001500, the
  // remainder being dropped.
  return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}
}  // namespace

int64_t MonotonicMicroseconds() {
  // Loaded once, so a reset to null on another thread cannot come between the test and the call.
  if (const ClockReading_t clock = s_pMonotonic.load(std::memory_order_acquire)) return clock();
  return Read(CLOCK_MONOTONIC);
}

int64_t CalendarMicroseconds() {
  if (const ClockReading_t clock = s_pCalendar.load(std::memory_order_acquire)) return clock();
  return Read(CLOCK_REALTIME);
}

void SetMonotonicClockForTests(ClockReading_t clock) { s_pMonotonic.store(clock, std::memory_order_release); }
void SetCalendarClockForTests(ClockReading_t clock) { s_pCalendar.store(clock, std::memory_order_release); }

}  // namespace vkKernel_n
