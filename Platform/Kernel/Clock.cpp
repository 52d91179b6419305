#include "Platform/Kernel/Clock.h"

#include <atomic>
#include <ctime>

namespace vkKernel_n {
namespace {
std::atomic<ClockReading_t> s_pMonotonic{nullptr};
std::atomic<ClockReading_t> s_pCalendar{nullptr};
}  // namespace

int64_t MonotonicMilliseconds() {
  if (const ClockReading_t clock = s_pMonotonic.load(std::memory_order_acquire)) return clock();
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int64_t CalendarSeconds() {
  if (const ClockReading_t clock = s_pCalendar.load(std::memory_order_acquire)) return clock();
  return int64_t(time(nullptr));
}

void SetMonotonicClockForTests(ClockReading_t clock) { s_pMonotonic.store(clock, std::memory_order_release); }
void SetCalendarClockForTests(ClockReading_t clock) { s_pCalendar.store(clock, std::memory_order_release); }

}  // namespace vkKernel_n
