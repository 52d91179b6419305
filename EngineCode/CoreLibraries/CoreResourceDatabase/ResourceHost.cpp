// The install point of the resource manager for the library below it, the
// calendar clock and the object time base.

#include "CoreResourceDatabase/ResourceHost.h"

#include "Platform/Kernel/Clock.h"

std::atomic<ResourceHost_i*> ResourceHost_i::s_pHost{nullptr};
std::atomic<uint32_t> g_nObjectTimeBase{0};

std::shared_mutex& ResourceHost_i::UseLock() {
  static std::shared_mutex s_Lock;
  return s_Lock;
}

uint32_t ResourceHost_i::CalendarNow() { return static_cast<uint32_t>(vkKernel_n::CalendarSeconds()); }

void SetObjectTimeBase(uint32_t seconds) { g_nObjectTimeBase.store(seconds); }
