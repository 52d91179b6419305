// The update manager program: process defaults first, then the entry function
// on the engine's services with the interface window (headless without a
// display). SIGTERM (the session's end) and SIGINT close the window as the
// player would, so the index is saved and the lock released.

#include <memory>
#include <vector>

#include "CoreDebug/DebugPrint.h"
#include "CoreString/String.h"
#include "Platform/Window/MessagePump.h"
#include "UpdateManager/ASPatcher/ASPatcher.h"
#include "UpdateManager/Application/Stelvar.h"
#include "UpdateManager/Application/UpdateManagerGlobals.h"
#include "UpdateManager/Application/UpdateManagerServices.h"
#include "UpdateManager/PatchSteps/ProgramPatchSteps.h"
#include "UpdateManager/PatchThread/PatchThread.h"
#include "UpdateManager/Preferences/ConfigUtilities.h"
#include "UpdateManager/Preferences/Preferences.h"
#include "UpdateManager/Window/PatcherWindowServices.h"

namespace {

// The services with the interface window, the patcher object, the patch
// thread and the preference files in place.
class ProgramServices_c : public PatcherWindowServices_c {
 public:
  ProgramServices_c() { s_pThis = this; }
  ~ProgramServices_c() override {
    PatchStepsDefault_c::SetServiceHooks(nullptr, nullptr);
    s_pThis = nullptr;
  }

  bool CreateWindow() override {
    if (!PatcherWindowServices_c::CreateWindow()) return false;
    m_pPatcher = std::make_unique<ASPatcher>();
    return true;
  }
  void ReleaseWindow() override {
    ASPatcher::SetProgressSource(nullptr);
    m_pPatcher.reset();
    PatcherWindowServices_c::ReleaseWindow();
  }
  void SetStatusText(int32_t nId) override {
    if (ASPatcher* p = ASPatcher::GetInstance()) p->SetStatusText(static_cast<uint32_t>(nId));
  }
  void SetSpecialFiles(const SpecialFiles_t& cFiles) override {
    UpdateManagerServices_c::SetSpecialFiles(cFiles);
    g_PatchThread.SetSpecialFiles(cFiles);
  }
  void SetLocalPatchVersion(const String& cVersion) override { g_PatchThread.SetLocalPatchVersion(cVersion); }
  void StartPatchThread() override {
    PatchStepsDefault_c::SetServiceHooks(&SelectAgain, &ShutdownAgain);
    ASPatcher::SetProgressSource(&m_cProgressSource);
    g_PatchThread.SetSteps(&ProgramPatchSteps_c::GetInstance());
    g_PatchThread.Start(true);
  }
  void LogLocalConfig() override { ::LogLocalConfig(); }
  void LoadPreferences() override { ::LoadPreferences(); }
  String GetFileHash(const String& cPath) override { return ::GetFileHash(cPath); }
  void SavePreferences() override { ::SavePreferences(); }
  void StopPatchThread() override { g_PatchThread.Stop(); }
  int32_t GetPatchThreadState() override { return g_PatchThread.GetState(); }
  // No game after a fatal error, whoever asked for it.
  void LaunchGame() override {
    if (!g_PatchThread.MayLaunchGame()) {
      dbPrint(DB_IMPORTANT, "Main", "The game is not started after a fatal patching error\n");
      return;
    }
    UpdateManagerServices_c::LaunchGame();
  }

 private:
  static bool SelectAgain() { return s_pThis != nullptr && s_pThis->SelectPatchServer(); }
  static bool ShutdownAgain() {
    if (s_pThis != nullptr) s_pThis->ShutdownResourceSystem();
    return true;
  }

  static inline ProgramServices_c* s_pThis = nullptr;
  std::unique_ptr<ASPatcher> m_pPatcher;
  PatchProgressSource_c m_cProgressSource;
};

}  // namespace

int main(int argc, char** argv) {
  InitProcessDefaults();
  std::vector<String> cArguments;
  for (int i = 0; i < argc; ++i) cArguments.push_back(String(argv[i]));
  vkWindow_n::MessagePump_c::GetInstance().InstallTerminationSignals();
  ProgramServices_c cServices;
  const int nExitCode = UpdateManagerMain(cServices, cArguments);
  vkWindow_n::MessagePump_c::GetInstance().RemoveTerminationSignals();
  return nExitCode;
}
