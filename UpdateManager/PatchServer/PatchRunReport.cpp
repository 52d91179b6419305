/*
 * Looks up the ASPatcher instance anew for every report and passes the ids or progress straight
 * on, so the instance may appear or vanish between two calls.
 */
#include "UpdateManager/PatchServer/PatchRunReport.h"

#include "CoreDebug/DebugPrint.h"
#include "UpdateManager/ASPatcher/ASPatcher.h"

void PatchRunFatal(uint32_t nId) {
  dbPrint(DB_ERROR, "Patcher", "Fatal error %u\n", nId);
  if (ASPatcher* p = ASPatcher::GetInstance()) p->FatalError(nId);
}

void PatchRunStatus(uint32_t nId) {
  if (ASPatcher* p = ASPatcher::GetInstance()) p->SetStatusText(nId);
}

void PatchRunProgress(float fFraction, const String& cText) {
  if (ASPatcher* p = ASPatcher::GetInstance()) p->SetProgress(fFraction, cText);
}
