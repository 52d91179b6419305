#include "UpdateManager/Application/Stelvar.h"

#include <cstdlib>
#include <thread>

#include "CoreDebug/DebugPrint.h"
#include "CoreDebug/StatusFile.h"
#include "CoreDebugReport/CrashHandler.h"
#include "CoreResourceDatabase/RDBSource.h"
#include "CoreUtils/DistributedValue.h"
#include "CoreUtils/EventTimer.h"
#include "Platform/Window/MessagePump.h"
#include "UpdateManager/Application/CommandLine.h"
#include "UpdateManager/Application/PatcherTexts.h"
#include "UpdateManager/Application/UpdateManagerServices.h"
#include "UpdateManager/Dialogs/PatcherCrash.h"

namespace {

constexpr int32_t k_nWaitMs = 10;
constexpr const char* k_pzLocalConfigUnreadable =
    "LocalConfig.xml in the client's installation folder cannot be read or parsed.";

void ShowPatcherMessage(UpdateManagerServices_c& s, uint32_t nTextId, uint32_t nCaptionId, uint32_t nFlags) {
  String cText, cCaption;
  GetPatcherText(cText, k_nPatcherTextGroup, nTextId);
  GetPatcherText(cCaption, k_nPatcherTextGroup, nCaptionId);
  s.ShowMessageBox(cText, cCaption, nFlags);
}

void LoadLanguagePreference(UpdateManagerServices_c& s) {
  const Variant cValue = DistributedValue_c::GetDValue(String("Language"));
  g_LanguageCode = cValue != Variant::GetEmpty() ? cValue.GetAsString() : String("en");
  s.SetTextLanguage(g_LanguageCode);
}

// Where the clean-up starts: each case releases its part and everything below it.
enum CleanUp_e { e_CleanUpFromWindow, e_CleanUpFromResources, e_CleanUpFromSpecialFiles, e_CleanUpFromJobManager };

void CleanUp(UpdateManagerServices_c& s, CleanUp_e eFrom) {
  switch (eFrom) {
    case e_CleanUpFromWindow:
      s.ReleaseWindow();
      [[fallthrough]];
    case e_CleanUpFromResources:
      s.ShutdownResourceSystem();
      g_LocalRDBSource = nullptr;
      [[fallthrough]];
    case e_CleanUpFromSpecialFiles:
      s.ReleaseSpecialFiles();
      [[fallthrough]];
    case e_CleanUpFromJobManager:
      s.ShutdownJobManager();
      s.ShutdownTexts();
      s.ClearSearchPaths();
      s.UnloadDbgHelp();
  }
}

// The process: user data folder, busy cursor, crash handler, retries, random seed.
void SetUpProcess(UpdateManagerServices_c& s) {
  SetUserDataFolder(String("/Varnek/HLV/"));
  s.SetCursor(e_PatcherCursorAppStarting);
  s.InstallCrashHandler();
  s.SetMaxRetries(20);
  srand(static_cast<unsigned>(EventTimer::GetNowUs() / 1000));
  g_MainThreadId = std::this_thread::get_id();
}

// The installation folder and its configuration; false, the user told why, when either is missing.
bool LoadInstallation(UpdateManagerServices_c& s) {
  if (!s.CheckInstallFolder()) {
    s.ShowMessageBox(String("Unable to locate client installation folder.\n\nTo fix this problem make sure you run "
                            "the client using the correct working directory."),
                     String("Quenmar Update Manager"), e_MessageBoxError);
    return false;
  }
  s.LogLocalConfig();
  if (s.LoadLocalConfig(g_InstallFolder + "LocalConfig.xml")) return true;
  dbPrint(DB_ERROR, "Patcher", "Could not load LocalConfig.xml\n");
  if (s.PathExists(g_InstallFolder + "LocalConfig.xml")) {
    // There but damaged, empty or no file at all: "unable to locate" would mislead.
    String cCaption;
    GetPatcherText(cCaption, k_nPatcherTextGroup, 400);
    s.ShowMessageBox(String(k_pzLocalConfigUnreadable), cCaption, e_MessageBoxError);
  } else {
    ShowPatcherMessage(s, 150, 400, e_MessageBoxError);
  }
  return false;
}

}  // namespace

void ApplyBugReportHostSetting() {
  patcher_n::SetCrashReportSettings(g_InstallFolder.GetCString(),
                                    g_Config.GetValue("Universe/Client/BugReportHost", std::string()).c_str());
}

namespace {

// Texts, preferences, language and the job manager; false when the graphics runtime check ends the
// program (the job manager stopped again).
bool StartServices(UpdateManagerServices_c& s) {
  s.ApplyTestKnobs();
  ApplyBugReportHostSetting();
  s.InitialiseTexts();
  s.LoadPreferences();
  LoadLanguagePreference(s);
  s.StartJobManager();
  if (s.CheckDirectX()) return true;
  // The job manager's threads must not outlive the statics at exit.
  s.ShutdownJobManager();
  return false;
}

void ReadCommandLine(UpdateManagerServices_c& s, const std::vector<String>& cArguments) {
  ParseCommandLine(cArguments);
  // The login values must not reach a crash dump through a copy on a stack.
  AddLoginSecretsToMiniDump(cArguments);
  // The first argument names the program as it was started (a bare name when
  // found through PATH); its hash needs the file itself.
  const String cOwnPath = s.GetOwnExecutablePath();
  if (!cOwnPath.IsEmpty()) g_ExePath = cOwnPath;
}

// Logs, what killed runs left, the own executable's hash, the files a quick scan verifies.
void OpenLogsAndListSpecialFiles(UpdateManagerServices_c& s) {
  s.OpenLogs();
  s.RemoveStaleTwins();
  g_ExeHash = s.GetFileHash(g_ExePath);
  dbPrint(DB_IMPORTANT, "Main", "Patcher exe hash is %s\n", g_ExeHash.GetCString());
  s.SetSpecialFiles(BuildSpecialFiles(g_NormalScan));
}

// The download manager, the resource manager and the local database, and the validation the
// start-up check may ask for first; false, all of it released, when the run ends here.
bool OpenResources(UpdateManagerServices_c& s) {
  if (!s.SelectPatchServer()) {
    CleanUp(s, e_CleanUpFromSpecialFiles);
    return false;
  }
  if (!s.HasLocalSource() || (!g_LoginMode && !s.ConfirmRDBValidation())) {
    CleanUp(s, e_CleanUpFromResources);
    return false;
  }
  return true;
}

// Unpatched until the run is done; the local source opens for downloads; the region redirect and
// the graphics setting the hardware allows.
void PrepareRun(UpdateManagerServices_c& s) {
  s.WriteStatusFile(e_RunStateUnpatched);
  s.SetDownloadLog(g_Config.GetBool("Universe/Client/EnableDownloadLog", false));
  s.SetLocalSourceFlags(0, RDBSOURCEFLAG_Enabled);
  s.CheckRegionRedirect();
  const String cDirectXSetting("RenderSetting_DirectXVersion");
  if (DistributedValue_c::GetDValue(cDirectXSetting).GetInt32() == 1 && !s.CheckForDirectX11Hardware())
    DistributedValue_c::SetDValue(cDirectXSetting, Variant(int32_t(0)));
}

// The interface window and its movie; false, the user told, when either fails.
bool OpenWindow(UpdateManagerServices_c& s) {
  const bool bCreated = s.CreateWindow();
  if (!bCreated) s.ReportAssert("g_ScaleformGUI!=NULL\nFailed creating PatcherScaleformGUI\n", "Stelvar", 789, 1);
  if (bCreated && s.InitWindow()) return true;
  String cText, cCaption;
  GetPatcherTextByToken(cText, k_nPatcherTextGroup, "initFailBody");
  GetPatcherTextByToken(cCaption, k_nPatcherTextGroup, "initFailTitle");
  s.ShowMessageBox(cText, cCaption, e_MessageBoxWarning);
  return false;
}

// The patch run starts on its thread; then the graphics settings tool.
void StartPatchRun(UpdateManagerServices_c& s) {
  s.SetStatusText(e_StatusStarting);
  String cVersion(g_Config.GetValue("Universe/Client/PatchVersion", std::string()));
  s.SetLocalPatchVersion(cVersion.Trim());
  s.StartPatchThread();
  s.SetCursor(e_PatcherCursorArrow);
  s.RunGraphicsSettingsTool();
}

// The game after a finished run only.
void LaunchGameIfPatched(UpdateManagerServices_c& s) {
  const int32_t nState = s.GetPatchThreadState();
  if (IsPatchRunDone(nState, s.PatchRunFatalReported()))
    s.LaunchGame();
  else if (nState == e_PatchThreadDone)
    dbPrint(DB_IMPORTANT, "Main", "The game is not started after a fatal patching error\n");
}

// Shut-down: the patch thread, the downloads, the indices and preferences; then the game (only
// after a finished run) and the media center shell. The process exit code.
int32_t ShutDown(UpdateManagerServices_c& s, int32_t nExitCode) {
  s.SetLocalSourceFlags(RDBSOURCEFLAG_ShuttingDown, 0);
  s.StopPatchThread();
  s.ShutdownDownloads();
  // An index that could not be written names less than is stored: no game
  // then, and the run ends with the save's fatal error.
  const PatchFatal_e eSaveFatal = s.SaveIndices(true);
  if (eSaveFatal != e_FatalNone) s.ReportFatal(eSaveFatal);
  s.ResetIndices();
  s.SavePreferences();
  if (g_GameLaunchRequested && eSaveFatal == e_FatalNone) LaunchGameIfPatched(s);
  if (g_StartMediaCenter) s.StartMediaCenter();
  CleanUp(s, e_CleanUpFromWindow);
  return nExitCode == 0 && eSaveFatal != e_FatalNone ? FatalExitCode(eSaveFatal) : nExitCode;
}

}  // namespace

int32_t RunMainLoop(UpdateManagerServices_c& s) {
  vkWindow_n::MessagePump_c& cPump = vkWindow_n::MessagePump_c::GetInstance();
  int32_t nQuitCode = 0;
  for (bool bStop = false; !bStop;) {
    ParkIfCrashing();  // no frame, no end of the run after a crash
    vkWindow_n::WindowEvent_s cEvent;
    while (cPump.PeekEvent(cEvent)) {
      if (cEvent.m_eType == vkWindow_n::e_WindowEventQuit) {
        bStop = true;
        nQuitCode = cEvent.m_nCode;
        continue;
      }
      s.DispatchEvent(cEvent);
    }
    s.UpdateTimers();
    if (s.HasWindow()) s.RenderFrame();
    s.WaitForInput(k_nWaitMs);
  }
  return nQuitCode;
}

int32_t UpdateManagerMain(UpdateManagerServices_c& s, const std::vector<String>& cArguments) {
  SetUpProcess(s);
  if (!LoadInstallation(s)) return 1;
  if (!StartServices(s)) return 0;
  ReadCommandLine(s, cArguments);
  // One running instance per installation.
  const InstanceLock_e eLock = s.AcquireInstanceLock();
  if (eLock != e_InstanceLockAcquired) {
    CleanUp(s, e_CleanUpFromJobManager);
    return eLock == e_InstanceLockHeld ? 0 : k_nExitInstanceLockFailed;
  }
  OpenLogsAndListSpecialFiles(s);
  if (!OpenResources(s)) return 0;
  PrepareRun(s);
  if (!OpenWindow(s)) {
    CleanUp(s, e_CleanUpFromWindow);
    return 0;
  }
  StartPatchRun(s);
  // The main loop until a quit message.
  return ShutDown(s, RunMainLoop(s));
}
