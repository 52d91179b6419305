#include "UpdateManager/PatchThread/PatchRunReport.h"

#include <atomic>

#include "CoreDebug/DebugPrint.h"
#include "UpdateManager/PatchThread/PatchRunHost.h"

namespace {

std::atomic<PatchRunHost_i*> s_pHost{nullptr};

}  // namespace

void SetPatchRunHost(PatchRunHost_i* pHost) { s_pHost.store(pHost, std::memory_order_release); }

PatchRunHost_i* GetPatchRunHost() { return s_pHost.load(std::memory_order_acquire); }

void PatchRunFatal(PatchFatal_e eId) {
  dbPrint(DB_ERROR, "Patcher", "Fatal error %u\n", static_cast<uint32_t>(eId));
  if (PatchRunHost_i* p = GetPatchRunHost()) p->FatalError(eId);
}

bool PatchRunFatalReported() {
  const PatchRunHost_i* p = GetPatchRunHost();
  return p != nullptr && p->WasFatalErrorReported();
}

void PatchRunStatus(PatchStatus_e eId) {
  if (PatchRunHost_i* p = GetPatchRunHost()) p->SetStatusText(eId);
}

void PatchRunProgress(float fFraction, const String& cText) {
  if (PatchRunHost_i* p = GetPatchRunHost()) p->SetProgress(fFraction, cText);
}

void PatchRunTotalDownloadSize(uint64_t nBytes) {
  if (PatchRunHost_i* p = GetPatchRunHost()) p->SetTotalDownloadSize(nBytes);
}

void PatchRunRestoreRDBStatus() {
  if (PatchRunHost_i* p = GetPatchRunHost()) p->RestoreRDBStatus();
}

void PatchRunShowValidating(bool bRunning, const String& cText) {
  if (PatchRunHost_i* p = GetPatchRunHost()) p->ShowValidating(bRunning, cText);
}

void PatchRunShowEULA() {
  if (PatchRunHost_i* p = GetPatchRunHost()) p->SetShowEULAFlag(true);
}

void PatchRunBundleGroupsUpdated() {
  if (PatchRunHost_i* p = GetPatchRunHost()) p->NotifyBundleGroupsUpdated();
}

void PatchRunApplySelectedBundleGroups(const std::function<void()>& fnSelect) {
  if (PatchRunHost_i* p = GetPatchRunHost())
    p->ApplySelectedBundleGroups(fnSelect);
  else
    fnSelect();
}

void PatchRunDone() {
  if (PatchRunHost_i* p = GetPatchRunHost()) p->PatchingDone();
}

void PatchRunBanner(const Ptr_c<BannerNode>& pBanner) {
  if (PatchRunHost_i* p = GetPatchRunHost()) p->AddBanner(pBanner);
}
