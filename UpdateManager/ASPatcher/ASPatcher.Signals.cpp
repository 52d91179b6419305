// The per-frame tick: changed values go to the movie as signals.

#include "UpdateManager/ASPatcher/ASPatcher.h"

#include "CoreGUIToolkit/Scaleform/ActionScriptClass.h"

namespace {

const char k_szStatus[] = "_global.com.PatcherInterface.Patcher.SignalStatusTextChanged.Emit";
const char k_szProgress[] = "_global.com.PatcherInterface.Patcher.SignalProgressChanged.Emit";
const char k_szPatchNotes[] = "_global.com.PatcherInterface.Patcher.SignalPatchNotesDownloaded.Emit";
const char k_szRDBStatus[] = "_global.com.PatcherInterface.Patcher.SignalRDBStatusChanged.Emit";
const char k_szEULA[] = "_global.com.PatcherInterface.Patcher.SignalEULADownloaded.Emit";
const char k_szDownloadSize[] = "_global.com.PatcherInterface.Patcher.SignalDownloadSizeChanged.Emit";
const char k_szPatchingDone[] = "_global.com.PatcherInterface.Patcher.SignalPatchingDone.Emit";
const char k_szValidating[] = "_global.com.PatcherInterface.Patcher.SignalValidatingRDB.Emit";
const char k_szBundleGroups[] = "_global.com.PatcherInterface.Patcher.SignalBundleGroupsUpdated.Emit";
const char k_szBanner[] = "_global.com.PatcherInterface.Patcher.SignalBannerNodeAdded.Emit";
// The licence flag (bool) whenever it changed: the movie shows the licence and
// I Accept while it is set, Play otherwise.
const char k_szShowEULA[] = "_global.com.PatcherInterface.Patcher.SignalShowEULAFlagChanged.Emit";

// Signals 1 to 6 carry copies taken before the call (a handler may change the
// fields); the flag is cleared after it.
void EmitString(bool& bFlag, const char* pzPath, const String& cValue) {
  if (!bFlag) return;
  const String cCopy(cValue);
  ActionScriptClass::InvokeFunction(pzPath, cCopy);
  bFlag = false;
}

}  // namespace

void ASPatcher::EmitSignals() {
  // Held throughout: the movie's handlers run inside and may call back (the
  // lock is recursive); other threads wait at most one tick.
  ThreadMutexLock_c cLock(m_Lock);
  if (!m_bFatalError) BuildProgressText();

  EmitString(m_bStatusTextChanged, k_szStatus, m_sStatusText);
  if (m_bProgressChanged) {
    const double dProgress = m_fProgress;
    const String cLine(m_sProgressText);
    ActionScriptClass::InvokeFunction(k_szProgress, dProgress, cLine);
    m_bProgressChanged = false;
  }
  EmitString(m_bPatchNotesChanged, k_szPatchNotes, m_sPatchNotes);
  if (m_bRDBStatusChanged) {
    const bool bStatus = m_bRDBStatus;
    ActionScriptClass::InvokeFunction(k_szRDBStatus, bStatus);
    m_bRDBStatusChanged = false;
  }
  EmitString(m_bEULATextChanged, k_szEULA, m_sEULAText);
  if (m_bShowEULAChanged) {
    m_bShowEULAChanged = false;
    const bool bShow = m_bShowEULA;
    m_bShowEULAShown = bShow;
    ActionScriptClass::InvokeFunction(k_szShowEULA, bShow);
  }
  EmitString(m_bDownloadSizeChanged, k_szDownloadSize, m_sDownloadSize);

  if (m_bPatchingDoneChanged) {
    m_bPatchingDoneChanged = false;
    const bool bSuccess = !m_bFatalError;
    ActionScriptClass::InvokeFunction(k_szPatchingDone, bSuccess);
  }
  if (m_bValidatingRDBChanged) {
    m_bValidatingRDBChanged = false;
    const bool bRunning = m_bValidatingRDB;
    ActionScriptClass::InvokeFunction(k_szValidating, bRunning);
  }
  if (m_bBundleGroupsChanged) {
    m_bBundleGroupsChanged = false;
    ActionScriptClass::InvokeFunction(k_szBundleGroups);
  }

  Ptr_c<BannerNode> pBanner;
  while (m_BannerQueue.try_pop(pBanner)) {
    m_cBanners.push_back(pBanner);  // visible to the banner functions during its signal
    ActionScriptClass::InvokeFunction(k_szBanner, String(pBanner->m_sImagePath), String(pBanner->m_sTargetURL),
                                      double(pBanner->m_fDisplayTime));
    pBanner = nullptr;
  }
}
