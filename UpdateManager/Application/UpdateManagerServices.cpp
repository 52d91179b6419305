#include "UpdateManager/Application/UpdateManagerServices.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "CoreCallstack/Callstack.h"
#include "CoreDebug/Assert.h"
#include "CoreDebug/DebugPrint.h"
#include "CoreDebug/StatusFile.h"
#include "CoreDebug/dbConfig.h"
#include "CoreDebug/dbPrintState.h"
#include "CoreDebugReport/CrashHandler.h"
#include "CoreHTTPManager/HTTPManager.h"
#include "CoreIO/Codec/MD5Digest.h"
#include "CoreIO/File/IOFile.h"
#include "CoreLogger/SyncLog.h"
#include "CoreResourceDatabase/LocalRDBSource.h"
#include "CoreResourceDatabase/RDBDataSpace.h"
#include "CoreTech/CoreTask/JobManager.h"
#include "CoreUtils/DeltaTimer.h"
#include "CoreUtils/DirectX11Check.h"
#include "CoreUtils/EventTimer.h"
#include "Platform/Kernel/Environment.h"
#include "Platform/Kernel/ErrorText.h"
#include "Platform/Kernel/PathLookup.h"
#include "Platform/Kernel/Process.h"
#include "Platform/Kernel/ThreadId.h"
#include "Platform/Window/DialogWindow.h"
#include "Platform/Window/MessagePump.h"
#include "TextDatabase/ldbface.h"
#include "UpdateManager/Application/PatcherTexts.h"
#include "UpdateManager/Dialogs/MessageBoxDialog.h"

// Steps whose own part of the program is not built yet do the least the entry
// function needs of them; each such body says so.

namespace {

String LookUpInTextDatabase(uint32_t nGroup, uint32_t nId, const char* pzDefault) {
  return LDB_n::GetTextOrDefault(nGroup, nId, pzDefault);
}

}  // namespace

void UpdateManagerServices_c::SetCursor(PatcherCursor_e) {}  // no pointer without a display

// The crash capture keeps the fault signals; SIGTERM and SIGINT stay close requests.
void UpdateManagerServices_c::InstallCrashHandler() {
  InstallErrorHandlers(nullptr);
  vkWindow_n::MessagePump_c::GetInstance().InstallTerminationSignals();
}

void UpdateManagerServices_c::SetMaxRetries(uint32_t nRetries) { HTTPManager_c::GetInstance().SetMaxRetries(nRetries); }

// Stand-in of the start-up checks: the working folder is the installation folder.
bool UpdateManagerServices_c::CheckInstallFolder() {
  std::string folder;
  if (vkKernel_n::GetWorkingFolder(folder) != 0 || folder.empty()) return false;
  folder += "/";
  folder.resize(IOFile::NormalizePath(folder.data()));
  g_InstallFolder = String(folder);
  IOFile::AddSearchPath(g_InstallFolder.GetCString());
  IOFile::AddSearchPath((g_InstallFolder + "Data").GetCString());
  return true;
}

void UpdateManagerServices_c::ShowMessageBox(const String& cText, const String& cCaption, uint32_t nFlags) {
  dbPrint(DB_IMPORTANT, "Main", "%s: %s\n", cCaption.GetCString(), cText.GetCString());
  fprintf(stderr, "%s: %s\n", cCaption.GetCString(), cText.GetCString());
  if (vkWindow_n::DialogDisplayAvailable())
    patcher_n::ShowMessageBoxWindow(cCaption.GetStdString(), cText.GetStdString(), nFlags);
}

bool UpdateManagerServices_c::AskYesNo(const String& cText, const String& cCaption, uint32_t nFlags) {
  dbPrint(DB_IMPORTANT, "Main", "%s: %s\n", cCaption.GetCString(), cText.GetCString());
  fprintf(stderr, "%s: %s\n", cCaption.GetCString(), cText.GetCString());
  const char* pzAnswer = vkKernel_n::GetEnvironmentValue("VK_VALIDATION_ANSWER");
  bool bYes = true;
  if (pzAnswer != nullptr && pzAnswer[0] != '\0') {
    bYes = std::strcmp(pzAnswer, "no") != 0;
  } else if (vkWindow_n::DialogDisplayAvailable()) {
    const int nAnswer = patcher_n::ShowMessageBoxWindow(cCaption.GetStdString(), cText.GetStdString(),
                                                        nFlags | patcher_n::k_nMessageBoxYesNo);
    bYes = nAnswer != patcher_n::k_nMessageBoxNo;
  }
  dbPrint(DB_IMPORTANT, "Main", "Answer: %s\n", bYes ? "Yes" : "No");
  return bYes;
}

void UpdateManagerServices_c::LogLocalConfig() {}

bool UpdateManagerServices_c::LoadLocalConfig(const String& cPath) {
  return g_Config.ImportXMLFileWithLocal(cPath.GetStdString());
}

bool UpdateManagerServices_c::PathExists(const String& cPath) { return IOFile::PathExists(cPath.GetCString()); }

String UpdateManagerServices_c::GetOwnExecutablePath() {
  std::string cPath;
  return vkKernel_n::GetExecutablePath(cPath) == 0 ? String(cPath) : String();
}

void UpdateManagerServices_c::ApplyTestKnobs() {
  const int nRetries = g_Config.GetInt("Universe/Client/HTTPMaxRetries", -1);
  if (nRetries >= 0) HTTPManager_c::GetInstance().SetMaxRetries(static_cast<uint32_t>(nRetries));
  // The download manager counts whole seconds.
  const int nDelayMs = g_Config.GetInt("Universe/Client/HTTPRetryDelayUnitMs", -1);
  if (nDelayMs >= 0) HTTPDelivery_c::SetRetryDelayForTests(static_cast<uint32_t>((nDelayMs + 999) / 1000));
  const int nStallMs = g_Config.GetInt("Universe/Client/HTTPStallTimeoutMs", -1);
  if (nStallMs > 0) HTTPTransferSets_c::SetStallTimeoutForTests((nStallMs + 999) / 1000);
  // The transfer deadlines: of a body with no known end, a grace period, then a floor on
  // the bytes received per second; of the small files the run's start waits for, a total.
  const int nGraceMs = g_Config.GetInt("Universe/Client/HTTPDeadlineGraceMs", -1);
  const int nFloor = g_Config.GetInt("Universe/Client/HTTPMinTransferRate", -1);
  if (nGraceMs >= 0 || nFloor >= 0)
    HTTPTransferSets_c::SetTransferDeadlineForTests(
        nGraceMs >= 0 ? (nGraceMs + 999) / 1000 : HTTPTransferSets_c::k_nDeadlineGrace,
        nFloor >= 0 ? static_cast<uint64_t>(nFloor) : HTTPTransferSets_c::k_nDeadlineFloor);
  // The certificates an https proxy of a test run is verified against, instead of the system's.
  const std::string sProxyCA = g_Config.GetValue("Universe/Client/HTTPProxyCAFile", std::string());
  if (!sProxyCA.empty()) SetProxyCAFileForTests(String(sProxyCA));
  const int nLimitMs = g_Config.GetInt("Universe/Client/HTTPAttemptTimeLimitMs", -1);
  if (nLimitMs >= 0) HTTPTransferSets_c::SetAttemptTimeLimitForTests((nLimitMs + 999) / 1000);
  // Test runs keep their data files small: no 1 GiB reservation per install.
  if (!g_Config.GetBool("Universe/Client/RDBPreallocateDataFiles", true))
    LocalRDBSource_c::SetPreallocationForTests(false);
  // The free disk space the resource database sees (a full disk without filling one).
  const std::string sFree = g_Config.GetValue("Universe/Client/RDBFreeDiskSpaceBytes", std::string());
  if (!sFree.empty()) RDBDataSpace_c::SetFreeDiskSpaceForTests(std::strtoll(sFree.c_str(), nullptr, 10));
}

void UpdateManagerServices_c::InitialiseTexts() {
  LDB_n::Initialise(true, String());
  SetPatcherTokenHash(&LDB_n::HashToken);
  SetPatcherTextLookup(&LookUpInTextDatabase);
}

// The program's preference files (UpdateManager/Preferences) sit above this library: main.cpp overrides these.
void UpdateManagerServices_c::LoadPreferences() {}

void UpdateManagerServices_c::SetTextLanguage(const String& cCode) { LDB_n::SetTextLanguage(cCode); }

void UpdateManagerServices_c::StartJobManager() { JobManager_c::GetInstance().Init(-1); }

bool UpdateManagerServices_c::CheckDirectX() { return true; }  // the runtime counts as present

InstanceLock_e UpdateManagerServices_c::AcquireInstanceLock() {
  const String cPath = g_InstallFolder + "Lock2.txt";
  int nError = 0;
  for (int nTry = 0; nTry < m_nLockTries; ++nTry) {
    if (nTry > 0) vkKernel_n::SleepMilliseconds(m_nLockDelayMs > 0 ? static_cast<uint32_t>(m_nLockDelayMs) : 0);
    nError = g_InstanceLock.TryAcquire(cPath.GetCString());
    if (nError == 0) return e_InstanceLockAcquired;
    if (nError != EWOULDBLOCK) break;  // not another holder: waiting will not help
  }
  String cText, cCaption;
  if (nError == EWOULDBLOCK)
    GetPatcherText(cText, k_nPatcherTextGroup, 155);
  else
    cText = InstanceLockErrorText(nError);
  GetPatcherText(cCaption, k_nPatcherTextGroup, 400);
  ShowMessageBox(cText, cCaption, e_MessageBoxError);
  return nError == EWOULDBLOCK ? e_InstanceLockHeld : e_InstanceLockFailed;
}

String InstanceLockErrorText(int nError) {
  // The player sees the folder as the OS names it.
  const std::string cFolder = vkKernel_n::ToOsPath(g_InstallFolder.GetCString());
  return String::Formatted("The installation folder %s cannot be locked (Lock2.txt): %s (error %d).", cFolder.c_str(),
                           vkKernel_n::ErrorText(nError).c_str(), nError);
}

void UpdateManagerServices_c::OpenLogs() {
  corelogger::RotateLogFile("Patcher.log");
  dbResetConfig();
  dbLoadConfig("dbDebug.patcher");
}

String UpdateManagerServices_c::GetFileHash(const String& cPath) {
  MD5Digest_t cDigest;
  if (cPath.IsEmpty() || !MD5Digest_t::FromFile(cPath.GetCString(), cDigest)) return String();
  return cDigest.ToHexString();
}

void UpdateManagerServices_c::SetSpecialFiles(const SpecialFiles_t& cFiles) { m_cSpecialFiles = cFiles; }

// Stand-in of the patch-server start: the download manager and the local
// resource database in "RDB", without the resource manager.
bool UpdateManagerServices_c::SelectPatchServer() {
  if (!HTTPManager_c::GetInstance().Initialise()) return false;
  g_LocalRDBSource = LocalRDBSource_c::Create(LOCALRDBFLAG_IndexPermitResizing, g_InstallFolder + "RDB\\", nullptr);
  return true;
}

bool UpdateManagerServices_c::HasLocalSource() { return g_LocalRDBSource != nullptr; }

bool UpdateManagerServices_c::ConfirmRDBValidation() { return true; }  // stand-in: no prompt

void UpdateManagerServices_c::WriteStatusFile(int32_t nState) { ::WriteStatusFile(static_cast<RunState_e>(nState)); }

void UpdateManagerServices_c::SetDownloadLog(bool) {}  // stand-in: the resource manager keeps the download log

void UpdateManagerServices_c::SetLocalSourceFlags(uint32_t nSet, uint32_t nClear) {
  if (g_LocalRDBSource == nullptr) return;
  if (nSet != 0) g_LocalRDBSource->SetFlags(nSet);
  if (nClear != 0) g_LocalRDBSource->ClearFlags(nClear);
}

void UpdateManagerServices_c::CheckRegionRedirect() {}

bool UpdateManagerServices_c::CheckForDirectX11Hardware() { return ::CheckForDirectX11Hardware(); }

// Stand-in of the interface window: a headless window that draws nothing.
bool UpdateManagerServices_c::CreateWindow() {
  m_bWindow = true;
  return true;
}

bool UpdateManagerServices_c::InitWindow() { return m_bWindow; }

bool UpdateManagerServices_c::HasWindow() { return m_bWindow; }

void UpdateManagerServices_c::ReportAssert(const char* pzMessage, const char* pzFile, int32_t nLine, uint32_t nFlags) {
  AssertFailed(pzMessage, pzFile, nLine, nFlags);
}

void UpdateManagerServices_c::SetStatusText(int32_t) {}
void UpdateManagerServices_c::SetLocalPatchVersion(const String&) {}
void UpdateManagerServices_c::StartPatchThread() {}
void UpdateManagerServices_c::RunGraphicsSettingsTool() {}

void UpdateManagerServices_c::DispatchEvent(const vkWindow_n::WindowEvent_s& cEvent) {
  // The window closes on a close request or the session's end, and its end is the quit.
  if (cEvent.m_eType == vkWindow_n::e_WindowEventClose || cEvent.m_eType == vkWindow_n::e_WindowEventEndSession)
    vkWindow_n::MessagePump_c::GetInstance().PostQuit(0);
}

void UpdateManagerServices_c::UpdateTimers() {
  EventTimer::Update();
  DeltaTimer::GetInstance().Update();
}

void UpdateManagerServices_c::RenderFrame() {}

void UpdateManagerServices_c::WaitForInput(int32_t nTimeoutMs) {
  vkWindow_n::MessagePump_c::GetInstance().Wait(nTimeoutMs);
}

void UpdateManagerServices_c::StopPatchThread() {}
int32_t UpdateManagerServices_c::GetPatchThreadState() { return 1; }  // stand-in: never started
bool UpdateManagerServices_c::PatchRunFatalReported() { return false; }

void UpdateManagerServices_c::ShutdownDownloads() { HTTPManager_c::GetInstance().Shutdown(); }

PatchFatal_e SaveLocalIndices(bool bForce) {
  if (g_LocalRDBSource == nullptr) return e_FatalNone;
  const bool bSaved = g_LocalRDBSource->SaveIndices(bForce);
  const RDBStoreFailure_e eFailure = g_LocalRDBSource->GetStoreFailure();
  return bSaved && eFailure == e_StoreOutOfSpace ? e_FatalNone : StoreFatal(eFailure);
}

PatchFatal_e UpdateManagerServices_c::SaveIndices(bool bForce) { return SaveLocalIndices(bForce); }

void UpdateManagerServices_c::RemoveStaleTwins() {}

void UpdateManagerServices_c::ReportFatal(PatchFatal_e eId) {
  dbPrint(DB_ERROR, "Patcher", "Fatal error %u\n", static_cast<uint32_t>(eId));
}

void UpdateManagerServices_c::ResetIndices() {
  if (g_LocalRDBSource != nullptr) g_LocalRDBSource->ResetIndices(0, false);
}

void UpdateManagerServices_c::SavePreferences() {}
void UpdateManagerServices_c::LaunchGame() {}

void UpdateManagerServices_c::StartMediaCenter() {
  dbPrint(DB_INFO1, "Main", "No media center shell to start on this system\n");
}

void UpdateManagerServices_c::ReleaseWindow() { m_bWindow = false; }

void UpdateManagerServices_c::ShutdownResourceSystem() {
  HTTPManager_c::GetInstance().Shutdown();
  delete g_LocalRDBSource;  // stand-in of the resource manager's shut-down
  g_LocalRDBSource = nullptr;
}

void UpdateManagerServices_c::ReleaseSpecialFiles() { m_cSpecialFiles = SpecialFiles_t(); }

void UpdateManagerServices_c::ShutdownJobManager() { JobManager_c::GetInstance().Shutdown(); }

void UpdateManagerServices_c::ShutdownTexts() {
  SetPatcherTextLookup(nullptr);
  SetPatcherTokenHash(nullptr);
  LDB_n::Shutdown();
}

void UpdateManagerServices_c::ClearSearchPaths() { IOFile::ClearSearchPaths(); }

void UpdateManagerServices_c::UnloadDbgHelp() { vkCallstack_n::UnloadDbgHelp(); }
