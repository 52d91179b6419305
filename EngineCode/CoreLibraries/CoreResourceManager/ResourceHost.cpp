// The install point of the resource manager for the library below it, the
// calendar clock and the object time base.

#include "CoreResourceManager/ResourceHost.h"

#include <ctime>

#include "CoreResourceManager/RDBObject.h"
#include "CoreResourceManager/ResourceBuffer.h"

namespace {
std::atomic<ResourceHost_i::CalendarClock_t> g_pCalendarClock{nullptr};
}  // namespace

std::atomic<ResourceHost_i*> ResourceHost_i::s_pHost{nullptr};
std::atomic<uint32_t> g_nObjectTimeBase{0};

uint32_t ResourceHost_i::CalendarNow() {
  if (CalendarClock_t clock = g_pCalendarClock.load()) return clock();
  return static_cast<uint32_t>(time(nullptr));
}

void ResourceHost_i::SetCalendarClockForTests(CalendarClock_t clock) { g_pCalendarClock.store(clock); }

void SetObjectTimeBase(uint32_t seconds) { g_nObjectTimeBase.store(seconds); }

RDBLoadRecord_s::~RDBLoadRecord_s() {
  if (m_pBuffer) m_pBuffer->Release();
}
