// The update manager program: process defaults first, then the entry function
// on the engine's services with the interface window (headless without a
// display). SIGTERM (the session's end) and SIGINT close the window as the
// player would, so the index is saved and the lock released. Headless, a fatal
// error closes it too, and the exit status is the error's (FatalExitCode).

#include <memory>
#include <vector>

#include "CoreDebug/DebugPrint.h"
#include "CoreGUIToolkit/Scaleform/ActionScriptClass.h"
#include "CoreResourceManager/ResourceManager.h"
#include "CoreString/String.h"
#include "Platform/Kernel/VirtualMemory.h"
#include "Platform/Window/MessagePump.h"
#include "UpdateManager/ASPatcher/ASPatcher.h"
#include "UpdateManager/Application/CommandLine.h"
#include "UpdateManager/Application/Stelvar.h"
#include "UpdateManager/Application/UpdateManagerGlobals.h"
#include "UpdateManager/Application/UpdateManagerServices.h"
#include "UpdateManager/Dialogs/PatcherCrash.h"
#include "UpdateManager/FileScan/FileTree.h"
#include "UpdateManager/Launch/GameLaunch.h"
#include "UpdateManager/Launch/ProgramLaunchHost.h"
#include "UpdateManager/Launch/StartupChecks.h"
#include "UpdateManager/PatchServer/PatchServer.h"
#include "UpdateManager/PatchSteps/ProgramPatchSteps.h"
#include "UpdateManager/PatchThread/PatchRunReport.h"
#include "UpdateManager/PatchThread/PatchThread.h"
#include "UpdateManager/Preferences/ConfigUtilities.h"
#include "UpdateManager/Preferences/Preferences.h"
#include "UpdateManager/Window/PatcherWindowServices.h"

namespace {

// The game and the settings tool start only as the installed-file list names
// them: the server's digest after a normal scan, the kept list's after a quick one.
bool FindListedClientFile(const String& cName, MD5Digest_t& o_cDigest) {
  const FileEntry_s* pEntry = FileTree::GetInstance().FindEntry(cName);
  if (pEntry == nullptr || pEntry->IsDirectory()) return false;
  o_cDigest = pEntry->IsInServerList() ? pEntry->m_ServerDigest : pEntry->m_ListedDigest;
  return true;
}

// The services with the interface window, the patcher object, the patch
// thread, the preference files, the start-up checks and the launch in place.
class ProgramServices_c : public PatcherWindowServices_c {
 public:
  ProgramServices_c() { s_pThis = this; }
  ~ProgramServices_c() override {
    ProgramPatchSteps_c::SetServiceHooks(nullptr, nullptr);
    s_pThis = nullptr;
  }

  bool CreateWindow() override {
    if (!PatcherWindowServices_c::CreateWindow()) return false;
    m_pPatcher = Ptr_c<ASPatcher>::Adopt(new ASPatcher());
    ActionScriptClass::RegisterObsoleteClass(String("Patcher"), m_pPatcher);
    ASPatcher::SetPatchRequests(&m_cPatchRequests);
    return true;
  }
  void ReleaseWindow() override {
    ASPatcher::SetProgressSource(nullptr);
    ASPatcher::SetPatchRequests(nullptr);
    ActionScriptClass::UnregisterObsoleteClass(String("Patcher"));
    m_pPatcher = nullptr;
    PatcherWindowServices_c::ReleaseWindow();
  }
  // Each pass of the main loop: headless, a fatal error ends the program.
  void UpdateTimers() override {
    PatcherWindowServices_c::UpdateTimers();
    if (!m_bFatalQuitAsked)
      m_bFatalQuitAsked =
          ASPatcher::QuitAfterFatalWhenHeadless(vkWindow_n::MessagePump_c::GetInstance().GetBackend().IsHeadless());
  }
  void SetStatusText(int32_t nId) override {
    if (ASPatcher* p = ASPatcher::GetInstance()) p->SetStatusText(static_cast<uint32_t>(nId));
  }
  void SetSpecialFiles(const SpecialFiles_t& cFiles) override {
    UpdateManagerServices_c::SetSpecialFiles(cFiles);
    g_PatchThread.SetSpecialFiles(cFiles);
  }
  // The patcher's crash callback, dialogs and report additions; SIGTERM and
  // SIGINT stay close requests.
  void InstallCrashHandler() override {
    patcher_n::InstallPatcherCrashHandler();
    vkWindow_n::MessagePump_c::GetInstance().InstallTerminationSignals();
  }
  bool SelectPatchServer() override { return ::SelectPatchServer(); }
  void SetDownloadLog(bool bOn) override {
    if (ResourceManager_c* pManager = ResourceManager_c::GetInstance()) pManager->SetDownloadLog(bOn);
  }
  void ShutdownResourceSystem() override { ShutdownPatchServices(); }
  void SetLocalPatchVersion(const String& cVersion) override { g_PatchThread.SetLocalPatchVersion(cVersion); }
  void StartPatchThread() override {
    ProgramPatchSteps_c::SetServiceHooks(&SelectAgain, &ShutdownAgain);
    ASPatcher::SetProgressSource(&m_cProgressSource);
    g_PatchThread.SetSteps(&ProgramPatchSteps_c::GetInstance());
    g_PatchThread.Start(true);
  }
  void ReportFatal(PatchFatal_e eId) override { PatchRunFatal(eId); }
  void RemoveStaleTwins() override { ProgramPatchSteps_c::RemoveStaleTwins(); }
  void LogLocalConfig() override { ::LogLocalConfig(); }
  void LoadPreferences() override { ::LoadPreferences(); }
  String GetFileHash(const String& cPath) override { return ::GetFileHash(cPath); }
  void SavePreferences() override { ::SavePreferences(); }
  bool CheckInstallFolder() override { return ::CheckInstallFolder(); }
  bool CheckDirectX() override { return RunDirectXCheck(m_cLaunchHost); }
  InstanceLock_e AcquireInstanceLock() override { return ::AcquireInstanceLock(m_cLaunchHost); }
  bool ConfirmRDBValidation() override { return ::ConfirmRDBValidation(m_cLaunchHost); }
  void CheckRegionRedirect() override { ::CheckRegionRedirect(m_cLaunchHost); }
  void RunGraphicsSettingsTool() override { ::RunGraphicsSettingsTool(); }
  void StopPatchThread() override { g_PatchThread.Stop(); }
  int32_t GetPatchThreadState() override { return g_PatchThread.GetState(); }
  bool PatchRunFatalReported() override { return ::PatchRunFatalReported(); }
  void LaunchGame() override { ::LaunchGame(m_cLaunchHost); }

 private:
  static bool SelectAgain() { return s_pThis != nullptr && s_pThis->SelectPatchServer(); }
  static bool ShutdownAgain() {
    if (s_pThis != nullptr) s_pThis->ShutdownResourceSystem();
    return true;
  }

  // The movie's requests of the patch thread.
  class PatchRequests_c : public PatcherPatchRequests_i {
   public:
    void RequestValidateRDB(bool bCompact) override { g_PatchThread.RequestValidateRDB(bCompact); }
    void RequestRestartDownload() override { g_PatchThread.RequestRestart(); }
  };

  static inline ProgramServices_c* s_pThis = nullptr;
  bool m_bFatalQuitAsked = false;
  Ptr_c<ASPatcher> m_pPatcher;
  PatchRequests_c m_cPatchRequests;
  PatchProgressSource_c m_cProgressSource;
  ProgramLaunchHost_c m_cLaunchHost{*this};
};

}  // namespace

int main(int argc, char** argv) {
  // The transfer thread allocates and frees a receive buffer and body blocks for
  // every transfer: kept mapped, their pages fault in once instead of each time.
  vkKernel_n::KeepHeapMapped(size_t{4} << 20, size_t{256} << 20);
  InitProcessDefaults();
  std::vector<String> cArguments;
  for (int i = 0; i < argc; ++i) cArguments.push_back(String(argv[i]));
  // Parsed from the copy from here on: our own command line, which every local
  // user can read, no longer shows the password.
  HideSecretArguments(argc, argv);
  vkWindow_n::MessagePump_c::GetInstance().InstallTerminationSignals();
  ProgramLaunchHost_c::SetClientFileLookup(&FindListedClientFile);
  ProgramServices_c cServices;
  const int nExitCode = UpdateManagerMain(cServices, cArguments);
  vkWindow_n::MessagePump_c::GetInstance().RemoveTerminationSignals();
  return nExitCode;
}
