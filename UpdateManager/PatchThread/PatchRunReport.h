#pragma once
// What the steps of a patch run report to the patcher object, from any thread.
// Without a patcher object (no interface window) the run goes on and nothing
// is shown; a fatal error is logged either way.

#include "CoreString/String.h"
#include "UpdateManager/Application/PatchRunIds.h"

void PatchRunFatal(PatchFatal_e eId);
void PatchRunStatus(PatchStatus_e eId);
void PatchRunProgress(float fFraction, const String& cText);
// Progress 0 with an empty text.
inline void PatchRunClearProgress() { PatchRunProgress(0.0f, String()); }
void PatchRunRestoreRDBStatus();
