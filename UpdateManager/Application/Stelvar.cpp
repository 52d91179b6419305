#include "UpdateManager/Application/Stelvar.h"

#include <cstdlib>
#include <thread>

#include "CoreDebug/DebugPrint.h"
#include "CoreDebug/StatusFile.h"
#include "CoreUtils/DistributedValue.h"
#include "CoreUtils/EventTimer.h"
#include "Platform/DebugHelp/MiniDump.h"
#include "Platform/Window/MessagePump.h"
#include "UpdateManager/Application/CommandLine.h"
#include "UpdateManager/Application/PatcherTexts.h"
#include "UpdateManager/Application/UpdateManagerServices.h"

namespace {

constexpr uint32_t k_nLocalSourceEnabled = 0x2;
constexpr uint32_t k_nLocalSourceShuttingDown = 0x8;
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

enum CleanUp_e { e_CleanUpS0, e_CleanUpS1, e_CleanUpS2, e_CleanUpS3 };

void CleanUp(UpdateManagerServices_c& s, CleanUp_e eFrom) {
  switch (eFrom) {
    case e_CleanUpS0:
      s.ReleaseWindow();
      [[fallthrough]];
    case e_CleanUpS1:
      s.ShutdownResourceSystem();
      g_LocalRDBSource = nullptr;
      [[fallthrough]];
    case e_CleanUpS2:
      s.ReleaseSpecialFiles();
      [[fallthrough]];
    case e_CleanUpS3:
      s.ShutdownJobManager();
      s.ShutdownTexts();
      s.ClearSearchPaths();
      s.UnloadDbgHelp();
  }
}

}  // namespace

int32_t RunMainLoop(UpdateManagerServices_c& s) {
  vkWindow_n::MessagePump_c& cPump = vkWindow_n::MessagePump_c::GetInstance();
  int32_t nQuitCode = 0;
  for (bool bStop = false; !bStop;) {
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
  SetUserDataFolder(String("/Varnek/HLV/"));                                     // 1
  s.SetCursor(e_PatcherCursorAppStarting);                                     // 2
  s.InstallCrashHandler();                                                     // 3
  s.SetMaxRetries(20);                                                         // 4
  srand(static_cast<unsigned>(EventTimer::GetNowUs() / 1000));                 // 6
  g_MainThreadId = std::this_thread::get_id();
  if (!s.CheckInstallFolder()) {                                               // 7
    s.ShowMessageBox(String("Unable to locate client installation folder.\n\nTo fix this problem make sure you run "
                            "the client using the correct working directory."),
                     String("Quenmar Update Manager"), e_MessageBoxError);
    return 1;
  }
  s.LogLocalConfig();                                                          // 8
  if (!s.LoadLocalConfig(g_InstallFolder + "LocalConfig.xml")) {               // 9
    dbPrint(DB_ERROR, "Patcher", "Could not load LocalConfig.xml\n");
    if (s.PathExists(g_InstallFolder + "LocalConfig.xml")) {
      // There but damaged, empty or no file at all: "unable to locate" would mislead.
      String cCaption;
      GetPatcherText(cCaption, k_nPatcherTextGroup, 400);
      s.ShowMessageBox(String(k_pzLocalConfigUnreadable), cCaption, e_MessageBoxError);
    } else {
      ShowPatcherMessage(s, 150, 400, e_MessageBoxError);
    }
    return 1;
  }
  s.ApplyTestKnobs();
  s.InitialiseTexts();                                                         // 10
  s.LoadPreferences();                                                         // 11
  LoadLanguagePreference(s);
  s.StartJobManager();                                                         // 12
  if (!s.CheckDirectX()) {                                                     // 13
    // The job manager's threads must not outlive the statics at exit.
    s.ShutdownJobManager();
    return 0;
  }
  ParseCommandLine(cArguments);                                                // 14
  // The login values must not reach a crash dump through a copy on a stack.
  for (size_t n = 1; n < cArguments.size(); ++n)
    vkDebugHelp_n::AddMiniDumpSecret(cArguments[n].GetCString(), cArguments[n].GetLength());
  // The first argument names the program as it was started (a bare name when
  // found through PATH); its hash needs the file itself.
  const String cOwnPath = s.GetOwnExecutablePath();
  if (!cOwnPath.IsEmpty()) g_ExePath = cOwnPath;
  const InstanceLock_e eLock = s.AcquireInstanceLock();                        // 15
  if (eLock != e_InstanceLockAcquired) {
    CleanUp(s, e_CleanUpS3);
    return eLock == e_InstanceLockHeld ? 0 : k_nExitInstanceLockFailed;
  }
  s.OpenLogs();                                                                // 16
  g_ExeHash = s.GetFileHash(g_ExePath);                                        // 17
  dbPrint(DB_IMPORTANT, "Main", "Patcher exe hash is %s\n", g_ExeHash.GetCString());
  s.SetSpecialFiles(BuildSpecialFiles(g_NormalScan));                          // 18
  if (!s.SelectPatchServer()) {                                                // 19
    CleanUp(s, e_CleanUpS2);
    return 0;
  }
  if (!s.HasLocalSource()) {                                                   // 20
    CleanUp(s, e_CleanUpS1);
    return 0;
  }
  if (!g_LoginMode && !s.ConfirmRDBValidation()) {                             // 21
    CleanUp(s, e_CleanUpS1);
    return 0;
  }
  s.WriteStatusFile(e_RunStateUnpatched);                                      // 22
  s.SetDownloadLog(g_Config.GetBool("Universe/Client/EnableDownloadLog", false));  // 23
  s.SetLocalSourceFlags(0, k_nLocalSourceEnabled);                             // 24
  s.CheckRegionRedirect();                                                     // 25
  const String cDirectXSetting("RenderSetting_DirectXVersion");                // 26
  if (DistributedValue_c::GetDValue(cDirectXSetting).GetInt32() == 1 && !s.CheckForDirectX11Hardware())
    DistributedValue_c::SetDValue(cDirectXSetting, Variant(int32_t(0)));
  const bool bCreated = s.CreateWindow();                                      // 27
  if (!bCreated)
    s.ReportAssert("g_ScaleformGUI!=NULL\nFailed creating PatcherScaleformGUI\n", "Stelvar", 789, 1);
  if (!bCreated || !s.InitWindow()) {                                          // 28
    String cText, cCaption;
    GetPatcherTextByToken(cText, k_nPatcherTextGroup, "initFailBody");
    GetPatcherTextByToken(cCaption, k_nPatcherTextGroup, "initFailTitle");
    s.ShowMessageBox(cText, cCaption, e_MessageBoxWarning);
    CleanUp(s, e_CleanUpS0);
    return 0;
  }
  s.SetStatusText(e_StatusStarting);                                           // 29
  String cVersion(g_Config.GetValue("Universe/Client/PatchVersion", std::string()));  // 30
  s.SetLocalPatchVersion(cVersion.Trim());
  s.StartPatchThread();                                                        // 31
  s.SetCursor(e_PatcherCursorArrow);                                           // 32
  s.RunGraphicsSettingsTool();                                                 // 33

  const int32_t nExitCode = RunMainLoop(s);                                    // 34

  s.SetLocalSourceFlags(k_nLocalSourceShuttingDown, 0);                        // 35
  s.StopPatchThread();
  s.ShutdownDownloads();
  s.SaveIndices(true);
  s.ResetIndices();
  s.SavePreferences();
  if (g_GameLaunchRequested && s.GetPatchThreadState() == k_nPatchThreadDone) s.LaunchGame();
  if (g_StartMediaCenter) s.StartMediaCenter();                                // 36
  CleanUp(s, e_CleanUpS0);
  return nExitCode;
}
