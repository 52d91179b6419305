#pragma once
// What the steps of a patch run report to the window (PatchRunHost_i), from
// any thread. Without a host (no interface window) the run goes on and nothing
// is shown; a fatal error is logged either way.

#include <cstdint>
#include <functional>

#include "CorePtr/Ptr.h"
#include "CoreString/String.h"
#include "UpdateManager/Application/PatchRunIds.h"

class BannerNode;

void PatchRunFatal(PatchFatal_e eId);
// True once a fatal error was reported in this process.
bool PatchRunFatalReported();
void PatchRunStatus(PatchStatus_e eId);
void PatchRunProgress(float fFraction, const String& cText);
// Progress 0 with an empty text.
inline void PatchRunClearProgress() { PatchRunProgress(0.0f, String()); }
void PatchRunTotalDownloadSize(uint64_t nBytes);
void PatchRunRestoreRDBStatus();
void PatchRunShowValidating(bool bRunning, const String& cText);
void PatchRunShowEULA();
void PatchRunBundleGroupsUpdated();
// Runs fnSelect, through the window's bundle-group update when there is one.
void PatchRunApplySelectedBundleGroups(const std::function<void()>& fnSelect);
void PatchRunDone();
void PatchRunBanner(const Ptr_c<BannerNode>& pBanner);
