#include "UpdateManager/PatchThread/PatchRunReport.h"

#include "CoreDebug/DebugPrint.h"
#include "UpdateManager/ASPatcher/ASPatcher.h"

void PatchRunFatal(PatchFatal_e eId) {
  dbPrint(DB_ERROR, "Patcher", "Fatal error %u\n", static_cast<uint32_t>(eId));
  if (ASPatcher* p = ASPatcher::GetInstance()) p->FatalError(eId);
}

void PatchRunStatus(PatchStatus_e eId) {
  if (ASPatcher* p = ASPatcher::GetInstance()) p->SetStatusText(eId);
}

void PatchRunProgress(float fFraction, const String& cText) {
  if (ASPatcher* p = ASPatcher::GetInstance()) p->SetProgress(fFraction, cText);
}

void PatchRunRestoreRDBStatus() {
  if (ASPatcher* p = ASPatcher::GetInstance()) p->RestoreRDBStatus();
}
