#include "CoreResourceManager/RDBSource.h"

#include "CoreTech/CoreTask/ThreadUtils.h"

RDBSource_c::RDBSource_c() = default;

RDBSource_c::~RDBSource_c() { Stop(); }

int RDBSource_c::Run() {
  // Woken by Stop; the time-out only bounds how long a missed wake can delay it.
  while (!IsStopRequested()) {
    // Without a wake event Wait fails at once; the sleep keeps the loop from spinning.
    if (!AutoResetEvent::Wait(1000) && !AutoResetEvent::IsCreated()) SleepMilliseconds(10);
  }
  return 0;
}

uint32_t RDBSource_c::ListInstancesOfType(uint32_t, IOBuffer&) { return 0; }
uint32_t RDBSource_c::OpenStream(ResourceStream_c&) { return 0; }
uint32_t RDBSource_c::ReadStream(ResourceStream_c&, void*, uint32_t) { return 0; }
void RDBSource_c::CloseStream(ResourceStream_c&) {}
bool RDBSource_c::FindResourceByName(const char*, ResourceID_t*, uint32_t) { return false; }
bool RDBSource_c::GetResourceName(const ResourceID_t&, String&) { return false; }
