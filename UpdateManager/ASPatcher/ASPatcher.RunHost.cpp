// The patcher's side of the patch run's reports: a process-long host that
// hands each report to the patcher object of the moment, and drops it while
// there is none (before the window, after it, or between two objects).
#include "UpdateManager/ASPatcher/ASPatcher.h"

#include "UpdateManager/PatchThread/PatchRunHost.h"

namespace {

// Forwards each patch-run report to the object that ASPatcher::GetInstance returns at that moment;
// the pointer is looked up anew per call and not kept, so the host works across successive
// objects. Two calls still do their work without an object: WasFatalErrorReported reads
// process-wide state, and ApplySelectedBundleGroups runs the selection itself.
// InstallPatchRunHost, called by the ASPatcher constructor, registers the host.
class PatcherRunHost_c final : public PatchRunHost_i {
 public:
  void FatalError(uint32_t nId) override {
    if (ASPatcher* p = ASPatcher::GetInstance()) p->FatalError(nId);
  }
  bool WasFatalErrorReported() const override { return ASPatcher::WasFatalErrorReported(); }
  void SetStatusText(uint32_t nId) override {
    if (ASPatcher* p = ASPatcher::GetInstance()) p->SetStatusText(nId);
  }
  void SetProgress(float fFraction, const String& cText) override {
    if (ASPatcher* p = ASPatcher::GetInstance()) p->SetProgress(fFraction, cText);
  }
  void SetTotalDownloadSize(uint64_t nBytes) override {
    if (ASPatcher* p = ASPatcher::GetInstance()) p->SetTotalDownloadSize(nBytes);
  }
  void RestoreRDBStatus() override {
    if (ASPatcher* p = ASPatcher::GetInstance()) p->RestoreRDBStatus();
  }
  void ShowValidating(bool bRunning, const String& cText) override {
    // One lookup, so all three updates reach the same object. Each takes the lock separately, and
    // after a fatal error only the validating flag still changes.
    ASPatcher* p = ASPatcher::GetInstance();
    if (p == nullptr) return;
    p->SetValidatingRDB(bRunning);
    p->SetStatusString(cText);
    p->SetProgress(0.0f, String());
  }
  void SetShowEULAFlag(bool bShow) override {
    if (ASPatcher* p = ASPatcher::GetInstance()) p->SetShowEULAFlag(bShow);
  }
  void NotifyBundleGroupsUpdated() override {
    if (ASPatcher* p = ASPatcher::GetInstance()) p->NotifyBundleGroupsUpdated();
  }
  void ApplySelectedBundleGroups(const std::function<void()>& fnSelect) override {
    if (ASPatcher* p = ASPatcher::GetInstance())
      p->ApplySelectedBundleGroups(fnSelect);
    else
      fnSelect();
  }
  void PatchingDone() override {
    if (ASPatcher* p = ASPatcher::GetInstance()) p->PatchingDone();
  }
  void AddBanner(const Ptr_c<BannerNode>& pBanner) override {
    if (ASPatcher* p = ASPatcher::GetInstance()) p->AddBanner(pBanner);
  }
};

}  // namespace

// The function-local static outlives every patcher object, and a repeated call registers the same
// host again.
void ASPatcher::InstallPatchRunHost() {
  static PatcherRunHost_c s_cHost;
  SetPatchRunHost(&s_cHost);
}
