/*
 * Runs the opening of a patch run as a chain of download notifiers, each queueing the next step.
 * The fetched description is merged into the patch info held by g_PatchThread, and its version
 * decides the branch. A current patcher goes on to the server configuration. An outdated one gets
 * the installer, from disk or by download, then the configuration, and then starts the installer
 * and quits the message pump. The digest check reads its expected value from g_PatchThread, so the
 * description has to be stored there before any check.
 */
#include "UpdateManager/PatchServer/PatchDescription.h"

#include <string>
#include <vector>

#include "CoreDebug/DebugPrint.h"
#include "CoreHTTPManager/HTTPManager.h"
#include "CoreIO/File/IOFile.h"
#include "Platform/Kernel/FileAttributes.h"
#include "Platform/Kernel/PathLookup.h"
#include "Platform/Kernel/Process.h"
#include "Platform/Window/MessagePump.h"
#include "UpdateManager/Application/UpdateManagerGlobals.h"
#include "UpdateManager/PatchServer/PatchServer.h"
#include "UpdateManager/PatchServer/ServerConfig.h"
#include "UpdateManager/PatchThread/PatchRunReport.h"
#include "UpdateManager/PatchThread/PatchThread.h"
#include "UpdateManager/Preferences/ConfigUtilities.h"

namespace {

constexpr const char* k_pzSetupName = "PatcherSetup.exe";
// A small file the run's start waits for: each attempt has a total time.
constexpr uint32_t k_nDescriptionFlags =
    HTTPTASKFLAG_MemoryOnly | HTTPTASKFLAG_AbsoluteURL | HTTPTASKFLAG_NoCache | HTTPTASKFLAG_TimeLimited;
// The installer goes to a file, so it isn't memory-only, and it has no total time per attempt,
// which a large file on a slow line could exceed.
constexpr uint32_t k_nSetupFlags = HTTPTASKFLAG_AbsoluteURL | HTTPTASKFLAG_NoCache;
constexpr uint64_t k_nDescriptionSizeLimit = 4u << 20;  // largest description body accepted

// No separator is added between the two parts, so g_InstallFolder has to end with one.
String SetupPath() { return g_InstallFolder + k_pzSetupName; }

std::string TrimBlanks(const std::string& cText) {
  const char* pzBlanks = " \t\r\n\v\f";
  const size_t nFirst = cText.find_first_not_of(pzBlanks);
  // Text of blanks only has to leave here: substr would throw on a start of npos.
  if (nFirst == std::string::npos) return std::string();
  // For " 1.2\r\n" the first kept index is 1 and the last is 3, so 3 - 1 + 1 = 3 characters
  // remain: "1.2".
  return cText.substr(nFirst, cText.find_last_not_of(pzBlanks) - nFirst + 1);
}

// True when the published patch version or executable digest differs from ours.
bool IsPatcherOutOfDate(const String& cPatchVersion) {
  // ParsePatchInfo keeps blanks around a value, so they are trimmed here; otherwise a trailing
  // space alone would ask for a self-update.
  const std::string cVersion = TrimBlanks(cPatchVersion.GetStdString());
  const String cLocal = g_PatchThread.GetLocalPatchVersion();
  bool bOutOfDate = false;
  if (cVersion != cLocal.GetStdString()) {
    dbPrint(DB_IMPORTANT, "Patcher", "PatchVersions are different (%s != %s)\n", cLocal.GetCString(), cVersion.c_str());
    bOutOfDate = true;
  }
  // A version starting with 'x' carries an executable digest after it: "xab12" is checked as
  // "ab12" against g_ExeHash, case included. This can ask for an update even when both version
  // texts agree.
  if (!cVersion.empty() && cVersion[0] == 'x' &&
      cVersion.compare(1, std::string::npos, g_ExeHash.GetStdString()) != 0) {
    dbPrint(DB_IMPORTANT, "Patcher", "Exe hash and PatchVersion are different (%s != %s)\n", g_ExeHash.GetCString(),
            cVersion.c_str() + 1);
    bOutOfDate = true;
  }
  return bOutOfDate;
}

void LogSetupHashes(const String& cExpected, const String& cActual) {
  dbPrint(DB_IMPORTANT, "Patcher", "%s hash: %s\n", SetupPath().GetCString(), cActual.GetCString());
  dbPrint(DB_IMPORTANT, "Patcher", "Expected PatcherSetupHash: %s\n", cExpected.GetCString());
}

// The installer that failed its check keeps no execute bit (it may have had one).
void RefuseSetup(const String& cExpected, const String& cActual) {
  dbPrint(DB_ERROR, "Patcher", "PatcherSetup does not have correct hash (%s != %s)\n", cActual.GetCString(),
          cExpected.GetCString());
  // Removed, so that nothing later takes it for the published program.
  vkKernel_n::SetFileExecutable(SetupPath().GetCString(), false);
  // The execute bit is cleared before the delete, so a file that can't be deleted doesn't keep it.
  IOFile::Delete(SetupPath().GetCString(), IOFILEFLAG_Absolute);
  PatchRunFatal(e_FatalPatcherDownload);
}

// Gives the caller no result: a failure here is logged, and LaunchPatcherSetup ends the message
// pump either way.
void StartSetup() {
  const String cPath = SetupPath();
  if (!vkKernel_n::SetFileExecutable(cPath.GetCString(), true)) {
    dbPrint(DB_ERROR, "Patcher", "PatcherSetup could not be made executable: %s\n", cPath.GetCString());
    return;
  }
  // Engine paths use '\\': the program and its folder are named in the OS's form.
  std::string cOsPath;
  // When the path can't be resolved, the plain conversion still gives SpawnProcess a name to try,
  // and its error reaches the log.
  if (!vkKernel_n::ResolveExistingPath(cPath.GetCString(), cOsPath)) cOsPath = vkKernel_n::ToOsPath(cPath.GetCString());
  std::vector<std::string> cArguments{cOsPath};
  if (g_StartMediaCenter) cArguments.push_back("-mce");
  vkKernel_n::SpawnOptions_s cOptions;
  const std::string cFolder = vkKernel_n::ResolveCreatePath(g_InstallFolder.GetCString());
  // The options hold only a pointer into cFolder, so that string has to outlive the SpawnProcess
  // call.
  cOptions.m_pWorkingFolder = cFolder.c_str();
  // The restarted update manager reads the first start's command line from it.
  cOptions.m_bKeepPrivateEnvironment = true;
  vkKernel_n::ProcessId_t nId = 0;
  const int nError = vkKernel_n::SpawnProcess(cArguments, cOptions, &nId);
  if (nError != 0)
    dbPrint(DB_ERROR, "Patcher", "PatcherSetup did not start (error %d)\n", nError);
  else
    dbPrint(DB_IMPORTANT, "Patcher", "PatcherSetup started (process %d)\n", static_cast<int>(nId));
}

}  // namespace

// Each pass takes one line and consumes at least one byte, so the loop ends. "A=1\r\nB=x=y" stores
// "1" under A, moves from 0 to 5, then stores "x=y" under B.
void ParsePatchInfo(const char* pData, size_t nSize, std::map<String, String>& io_cInfo) {
  size_t nPos = 0;
  while (nPos < nSize) {
    size_t nEnd = nPos;
    while (nEnd < nSize && pData[nEnd] != '\r' && pData[nEnd] != '\n') ++nEnd;
    // Only the copy is cut to the limit; nEnd still marks the real line end, so the excess isn't
    // read as a new line. An '=' beyond the limit isn't seen, and such a line is ignored.
    std::string cLine(pData + nPos, std::min(nEnd - nPos, k_nPatchInfoLineBytes));
    const size_t nZero = cLine.find('\0');
    if (nZero != std::string::npos) cLine.resize(nZero);
    const size_t nEquals = cLine.find('=');
    if (nEquals != std::string::npos) io_cInfo[String(cLine.substr(0, nEquals))] = String(cLine.substr(nEquals + 1));
    nPos = nEnd;
    // Testing CR and then LF takes a CR LF pair in one step, and a lone CR or LF equally well. The
    // bounds are tested again because the data may end between the two.
    if (nPos < nSize && pData[nPos] == '\r') ++nPos;
    if (nPos < nSize && pData[nPos] == '\n') ++nPos;
  }
}

bool QueuePatchDescription() {
  const String cUrl = GetPatchURL() + "/PatchInfoClient.txt";
  return HTTPManager_c::GetInstance().AddTask(String(), cUrl, k_nDescriptionFlags, nullptr, &OnPatchInfoDownloaded, 0,
                                              k_nDescriptionSizeLimit);
}

int OnPatchInfoDownloaded(HTTPTask_s* pTask) {
  if (pTask->IsTaskFailed()) {
    dbPrint(DB_ERROR, "Patcher", "PatchInfoClient download failed.\n");
    g_PatchThread.Report(e_OutcomeDescriptionFailed);
    PatchRunFatal(pTask->HasTaskFlags(HTTPTASKSTATUS_NoConnection) ? e_FatalNoConnection : e_FatalDescriptionDownload);
    return HTTPTASKRESULT_Fail;
  }
  // Parsing starts from a copy of the info already held, so keys the new description lacks survive
  // and the others are overwritten.
  std::map<String, String> cInfo = g_PatchThread.GetPatchInfo();
  ParsePatchInfo(reinterpret_cast<const char*>(pTask->GetData()), static_cast<size_t>(pTask->GetSize()), cInfo);
  // Presence alone is tested: a line "RootHash=" with an empty value passes.
  const bool bSane = cInfo.count(String("PatchVersion")) != 0 && cInfo.count(String("RootHash")) != 0;
  // Read before the map is moved away on the next line; afterwards its contents can't be relied
  // on.
  const String cPatchVersion = bSane ? cInfo[String("PatchVersion")] : String();
  g_PatchThread.SetPatchInfo(std::move(cInfo));
  if (!bSane) {
    dbPrint(DB_ERROR, "Patcher", "PatchInfoClient sanity check failed.\n");
    g_PatchThread.Report(e_OutcomeDescriptionFailed);
    PatchRunFatal(e_FatalNoRDBHash);
    return HTTPTASKRESULT_Fail;
  }

  bool bOutOfDate = IsPatcherOutOfDate(cPatchVersion);
  if (bOutOfDate && g_SkipSelfUpdate) {
    dbPrint(DB_WARNING, "Patcher", "PatcherPatcher download was disabled\n");
    bOutOfDate = false;
  }
  if (bOutOfDate) {
    String cExpected, cActual;
    // An installer already in the install folder with the published digest is used as it is,
    // without a second download.
    if (CheckPatcherSetupHash(pTask->m_pUserData, cExpected, cActual)) {
      LogSetupHashes(cExpected, cActual);
      BeginPatcherSetupLaunch(pTask->m_pUserData);
      return HTTPTASKRESULT_Done;
    }
    g_PatchThread.Report(e_OutcomePatcherQueued);
    PatchRunStatus(e_StatusDownloadingPatcher);
    PatchRunClearProgress();
    HTTPManager_c& cDownloads = HTTPManager_c::GetInstance();
    cDownloads.GetStatistics().ResetStatistics();
    cDownloads.AddTask(SetupPath(), GetPatchURL() + "/" + k_pzSetupName, k_nSetupFlags, pTask->m_pUserData,
                       &OnPatcherSetupDownloaded, 0);
    return HTTPTASKRESULT_Done;
  }
  g_PatchThread.Report(e_OutcomeServerConfigQueued);
  QueueServerConfiguration(nullptr, &OnLocalConfigDownloaded);
  return HTTPTASKRESULT_Done;
}

bool CheckPatcherSetupHash(void*, String& o_cExpected, String& o_cActual) {
  o_cActual = GetFileHash(SetupPath());
  // Cleared first, so that text left in the caller's string isn't taken for the published digest.
  // An empty digest fails the comparison below, even against an equally empty one.
  o_cExpected = String();
  g_PatchThread.GetPatchInfoValue(String("PatcherSetupHash"), o_cExpected);
  return !o_cExpected.IsEmpty() && o_cExpected.GetStdString() == o_cActual.GetStdString();
}

int OnPatcherSetupDownloaded(HTTPTask_s* pTask) {
  if (pTask->IsTaskFailed()) {
    PatchRunFatal(e_FatalPatcherDownload);
    return HTTPTASKRESULT_Fail;
  }
  String cExpected, cActual;
  const bool bGood = CheckPatcherSetupHash(pTask->m_pUserData, cExpected, cActual);
  LogSetupHashes(cExpected, cActual);
  if (!bGood) {
    RefuseSetup(cExpected, cActual);
    // Done rather than Fail: RefuseSetup has already raised the fatal error, and a failed result
    // would call this notifier again.
    return HTTPTASKRESULT_Done;
  }
  BeginPatcherSetupLaunch(pTask->m_pUserData);
  return HTTPTASKRESULT_Done;
}

// Reached with a matching digest, either from a file already on disk or from a fresh download.
// LaunchPatcherSetup is the configuration's notifier, so the installer can't start before that
// download ends.
void BeginPatcherSetupLaunch(void* pUserData) {
  g_PatchThread.Report(e_OutcomeServerConfigQueued);
  QueueServerConfiguration(pUserData, &LaunchPatcherSetup);
}

int LaunchPatcherSetup(HTTPTask_s* pTask) {
  if (pTask->IsTaskFailed()) {
    PatchRunFatal(e_FatalPatcherDownload);
    return HTTPTASKRESULT_Fail;
  }
  // With g_DontStartNewPatcher set, both the check and the start are skipped, but the quit below
  // is still posted.
  if (!g_DontStartNewPatcher) {
    // The file could have changed since it arrived: the digest is checked once more.
    String cExpected, cActual;
    if (!CheckPatcherSetupHash(pTask->m_pUserData, cExpected, cActual)) {
      g_PatchThread.Report(e_OutcomePatcherRefused);
      RefuseSetup(cExpected, cActual);
      return HTTPTASKRESULT_Done;
    }
    StartSetup();
    // Cleared only after StartSetup has read it to decide on "-mce".
    g_StartMediaCenter = false;
  }
  vkWindow_n::MessagePump_c::GetInstance().PostQuit(0);
  return HTTPTASKRESULT_Done;
}
