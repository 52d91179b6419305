// The transfer layer behind the task model. No transport is linked in yet: no
// transfer can be had, so started tasks wait in their pending queues.

#include "CoreDebug/DebugPrint.h"
#include "CoreResourceManager/HTTPManager/HTTPManager.h"

int HTTPManager_c::Run() {
  dbPrint(DB_INFO0, "HTTPManager", "Thread starting up.");
  SetName("HTTP Manager");
  while (!IsStopRequested()) Wait(1000);
  return 0;
}

bool HTTPManager_c::AcquireTransfer(HTTPTask_s*) { return false; }

void HTTPManager_c::ApplyBandwidthLimits() {}
