/*
 * Starts the game and the graphics settings tool, and keeps two instances from working on one
 * installation folder. LaunchGame settles the DirectX choice, gives up the instance lock, checks
 * the executable against its listed digest and starts it through LaunchClientProcess. In login
 * mode that call also waits for the game to end, using a process-id file the game is told to
 * write. Folder, login and DirectX state come from shared globals, which must be set before these
 * functions run.
 */
#include "UpdateManager/Launch/GameLaunch.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <utility>

#include "CoreDebug/DebugPrint.h"
#include "CoreDebugReport/CrashHandler.h"
#include "CoreIO/Codec/MD5Digest.h"
#include "CoreIO/Codec/TeaCipher.h"
#include "CoreMemoryManager/MemoryInfo.h"
#include "CoreUtils/DistributedValue.h"
#include "CoreUtils/SystemUtils.h"
#include "Platform/Kernel/Clock.h"
#include "Platform/Kernel/ErrorText.h"
#include "Platform/Kernel/FileAttributes.h"
#include "Platform/Kernel/FileLayer.h"
#include "Platform/Kernel/PathLookup.h"
#include "Platform/Kernel/TempFile.h"
#include "UpdateManager/Application/CommandLine.h"
#include "UpdateManager/Application/PatcherTexts.h"
#include "UpdateManager/Application/UpdateManagerGlobals.h"
#include "UpdateManager/Application/UpdateManagerServices.h"
#include "UpdateManager/Launch/LaunchHost.h"

// GetLaunchKey does not check the parse of this text, so it must stay exactly 32 hexadecimal
// digits, or the key words would be left unset.
const char* const k_pzDefaultLaunchKey = "5a17c3e08b9d4f2671e4a0c35b8d2f96";

namespace {

using vkKernel_n::ProcessId_t;

// With the default delay of 1000 ms, a lock that stays held is given up after about ten seconds.
constexpr int k_nLockTries = 10;
constexpr uint32_t k_nMinFileCacheSize = 104857600;  // 100 MiB
// The kernel's own ceiling, for a system whose limit cannot be read.
constexpr ProcessId_t k_nFallbackMaxProcessId = 4194304;
const char* const k_pzDirectXSetting = "RenderSetting_DirectXVersion";

// A negative setting gives the default. That matters for the poll period, since WaitForGame uses
// -1 for a wait without limit. Zero is accepted.
int GetKnobMs(const char* pzKey, int nDefault) {
  const int n = g_Config.GetInt(std::string("Universe/Client/") + pzKey, nDefault);
  return n >= 0 ? n : nDefault;
}

void ShowPatcherMessage(LaunchHost_i& cHost, uint32_t nText, uint32_t nCaption) {
  String cText, cCaption;
  GetPatcherText(cText, k_nPatcherTextGroup, nText);
  GetPatcherText(cCaption, k_nPatcherTextGroup, nCaption);
  cHost.ShowMessageBox(cText, cCaption, e_MessageBoxError);
}

// Both the -processidpath argument and WaitForGame take the path from here, so the game writes
// where the wait reads.
std::string ProcessIdFileOsPath() {
  return vkKernel_n::ResolveCreatePath((g_InstallFolder + "ClientProcessID.txt").GetCString());
}

// The result is ignored, as a file that is already gone is the wanted state.
void RemoveFile(const std::string& cOsPath) { vkKernel_n::RemoveFileName(cOsPath.c_str()); }

// The whole file; false when it cannot be opened.
bool ReadTextFile(const std::string& cOsPath, std::string& o_cText) {
  // Binary mode keeps a "\r\n" as written; ParseProcessIdText strips it.
  FILE* pStream = vkKernel_n::StreamOpen(cOsPath.c_str(), "rb");
  if (pStream == nullptr) return false;
  o_cText.clear();
  char aChunk[4096];
  size_t nRead = 0;
  while ((nRead = fread(aChunk, 1, sizeof aChunk, pStream)) != 0) o_cText.append(aChunk, nRead);
  vkKernel_n::StreamClose(pStream);
  return true;
}

// The login-mode wait: the process-id file, then the process it names. The file
// wait ends early only when our own child has ended and the grace time passed
// without a usable file. While the child runs, the wait between two reads ends
// when it does, so a game that wrote its id and ended is not waited for a period.
void WaitForGame(LaunchHost_i& cHost, ProcessId_t nChild) {
  const std::string cPidPath = ProcessIdFileOsPath();
  const int nPollMs = GetKnobMs("ProcessIdPollMs", 1000);
  const int nGraceMs = GetKnobMs("ProcessIdGraceMs", 30000);
  ProcessId_t nMaxId = 0;
  if (vkKernel_n::GetProcessIdLimit(&nMaxId) != 0) nMaxId = k_nFallbackMaxProcessId;

  bool bChildEnded = false;
  int64_t nEndedAtMs = 0;
  ProcessId_t nGame = 0;
  for (;;) {
    std::string cText;
    if (ReadTextFile(cPidPath, cText)) {
      // An empty or malformed file gives 0 and is read again in the next round.
      nGame = ParseProcessIdText(cText, nMaxId);
      if (nGame != 0) break;
    }
    if (!bChildEnded) {
      vkKernel_n::ProcessExit_s cExit;
      // A timeout of 0 only asks whether the child has ended. The moment this is noticed starts
      // the grace time.
      if (vkKernel_n::WaitForProcess(nChild, 0, &cExit) == 0) {
        bChildEnded = true;
        nEndedAtMs = vkKernel_n::MonotonicMilliseconds();
      }
    }
    // Measured on the monotonic clock, so a change of the system time neither shortens nor
    // stretches the grace time.
    if (bChildEnded && vkKernel_n::MonotonicMilliseconds() - nEndedAtMs >= nGraceMs) {
      dbPrint(DB_WARNING, "Patcher", "The game ended without a usable process id file\n");
      break;
    }
    // A child that has been reaped cannot be waited for again, so from here on the period is a
    // plain sleep.
    if (bChildEnded) {
      cHost.SleepMs(nPollMs);
      continue;
    }
    // At most one period, and over as soon as the child ends (it is then reaped here);
    // a child that cannot be waited for leaves the plain period.
    vkKernel_n::ProcessExit_s cExit;
    const int nWait = vkKernel_n::WaitForProcess(nChild, nPollMs, &cExit);
    if (nWait == 0) {
      bChildEnded = true;
      nEndedAtMs = vkKernel_n::MonotonicMilliseconds();
    } else if (nWait != ETIMEDOUT) {
      cHost.SleepMs(nPollMs);
    }
  }
  // Removed whether or not an id was found, so no old id is left behind.
  RemoveFile(cPidPath);
  if (nGame != 0) {
    // The file may name our own child or another process, for instance when the child only started
    // the real game. A child not yet reaped is waited for and reaped here; any other process can
    // only be watched until it ends.
    if (nGame == nChild && !bChildEnded) {
      vkKernel_n::WaitForProcess(nChild, -1, nullptr);
      bChildEnded = true;
    } else {
      // A process that cannot be watched ends the wait at once.
      const int nError = vkKernel_n::WaitForProcessEnd(nGame, -1);
      if (nError != 0) dbPrint(DB_WARNING, "Patcher", "Could not wait for the game process (%d)\n", nError);
    }
  }
  if (!bChildEnded) vkKernel_n::WaitForProcess(nChild, 0, nullptr);  // reap it when it is gone
}

// Steps 5 to 7 of a start: the listed digest, the execute bit, the path, the start.
bool CheckAndLaunch(LaunchHost_i& cHost, const String& cExeName, std::vector<std::string> cArguments) {
  const String cPath = g_InstallFolder + cExeName;
  MD5Digest_t cListed;
  if (!cHost.FindClientFile(cExeName, cListed)) {
    dbPrint(DB_ERROR, "Patcher", "%s is not in the installed-file list; not started\n", cExeName.GetCString());
    return false;
  }
  const String cHash = cHost.GetFileHash(cPath);
  // An empty hash means there is nothing to compare, so the file is refused. The comparison is on
  // text, so GetFileHash and ToHexString must use the same letter case.
  if (cHash.IsEmpty() || cHash.GetStdString() != cListed.ToHexString().GetStdString()) {
    dbPrint(DB_ERROR, "Patcher", "%s does not have its listed digest; not started\n", cExeName.GetCString());
    return false;
  }
  // The list is this function's own copy, so a second attempt by LaunchGame does not carry the
  // first file's hash.
  cArguments.push_back("-clienthash");
  cArguments.push_back(cHash.GetStdString());
  dbPrint(DB_IMPORTANT, "Patcher/Auth", "%s\n", (String("Launch Path[ ") + cPath + "]").GetCString());
  // A failure only warns, because the start below shows whether the file can be run.
  if (!vkKernel_n::AddOwnerExecute(cPath.GetCString()))
    dbPrint(DB_WARNING, "Patcher", "Could not make %s executable\n", cExeName.GetCString());
  return LaunchClientProcess(cHost, std::move(cArguments), cPath);
}

// The folders a run writes into besides the installation folder: one that is
// there but takes no new file would end the run in a fatal error naming nothing.
bool CheckWritableFolders(LaunchHost_i& cHost) {
  for (const char* pzFolder : {"RDB", "Data"}) {
    const String cFolder = g_InstallFolder + pzFolder;
    // A folder that does not exist is no error and is skipped.
    if (!vkKernel_n::PathExists(cFolder.GetCString())) continue;
    vkKernel_n::FileReplacement_c cProbe;
    // Starting a file replacement shows whether the folder takes a new file. It is abandoned in
    // both outcomes, so the probe never becomes a real file.
    const int nError = cProbe.Start((cFolder + "/.write-check").GetCString(), vkKernel_n::e_FileWrite, false);
    cProbe.Abandon();
    if (nError == 0) continue;
    const std::string sOsFolder = vkKernel_n::ResolveCreatePath(cFolder.GetCString());
    const String cText = String::Formatted("The folder %s cannot be written: %s (error %d).", sOsFolder.c_str(),
                                           vkKernel_n::ErrorText(nError).c_str(), nError);
    dbPrint(DB_ERROR, "Patcher", "%s\n", cText.GetCString());
    String cCaption;
    GetPatcherText(cCaption, k_nPatcherTextGroup, 400);
    cHost.ShowMessageBox(cText, cCaption, e_MessageBoxError);
    return false;
  }
  return true;
}

}  // namespace

// Acquired means that the lock is taken and the folders accept new files. Failed is an error that
// waiting does not cure, and Held means that every try met another holder. In the last two cases
// the user has already seen a message box, so a caller need not show one.
InstanceLock_e AcquireInstanceLock(LaunchHost_i& cHost) {
  const String cPath = g_InstallFolder + "Lock2.txt";
  const int nDelayMs = GetKnobMs("InstanceLockRetryMs", 1000);
  for (int nTry = 1; nTry <= k_nLockTries; ++nTry) {
    // EWOULDBLOCK is the only error that leads to another try.
    const int nError = g_InstanceLock.TryAcquire(cPath.GetCString());
    if (nError == 0) return CheckWritableFolders(cHost) ? e_InstanceLockAcquired : e_InstanceLockFailed;
    if (nError != EWOULDBLOCK) {
      // Not another instance: a folder that cannot take the lock file, which no wait mends.
      const String cText = InstanceLockErrorText(nError);
      dbPrint(DB_ERROR, "Patcher", "%s\n", cText.GetCString());
      String cCaption;
      GetPatcherText(cCaption, k_nPatcherTextGroup, 400);
      cHost.ShowMessageBox(cText, cCaption, e_MessageBoxError);
      return e_InstanceLockFailed;
    }
    dbPrint(DB_WARNING, "Patcher", "Failed to lock Lock2.txt, try %d\n", nTry);
    cHost.SleepMs(nDelayMs);
  }
  ShowPatcherMessage(cHost, 155, 400);
  return e_InstanceLockHeld;
}

// Works in two directions: a choice already made is written to the preference and saved, while no
// choice is filled in from the preference, where 1 gives DirectX 11 and any other number DirectX
// 9. After the call g_DirectXChoice is never e_DirectXNone, which LaunchGame relies on to pick the
// executable.
void ApplyDirectXVersionPreference(LaunchHost_i& cHost) {
  const String cName(k_pzDirectXSetting);
  if (g_DirectXChoice != e_DirectXNone) {
    // The preference may not be registered yet (no defaults file names it).
    if (!DistributedValue_c::DoesVariableExist(cName))
      DistributedValue_c::EditEntry(cName, [](DistributedValueEntry_t& e) {
        e.m_Value = e.m_Default = Variant(int32_t(0));
        e.m_eCategory = e_DValueCategoryPreferences;
      });
    DistributedValue_c::SetDValue(cName, Variant(int32_t(g_DirectXChoice == e_DirectX11 ? 1 : 0)));
    // Saved at once, so the stored preference is up to date before LaunchGame starts the game.
    cHost.SavePreferences();
    return;
  }
  g_DirectXChoice = DistributedValue_c::GetDValue(cName).GetInt32() == 1 ? e_DirectX11 : e_DirectX9;
}

void LaunchGame(LaunchHost_i& cHost) {
  if (IsCrashInProgress()) {
    dbPrint(DB_ERROR, "Patcher", "The game is not started: the update manager crashed.\n");
    return;
  }
  std::vector<std::string> cArguments{"-noconsole"};
  if (g_StartMediaCenter) cArguments.push_back("-mce");
  ApplyDirectXVersionPreference(cHost);
  // Released before the start because in login mode LaunchClientProcess returns only after its
  // wait for the game, and the lock would be held all that time.
  if (g_InstanceLock.IsHeld()) {
    g_InstanceLock.Release();
    cHost.SleepMs(50);
  }
  const bool bDirectX11 = g_DirectXChoice == e_DirectX11;
  const String cExeName(bDirectX11 ? g_Config.GetValue("Universe/Client/ClientFileNameDX11", "HalvaneDX11.exe")
                                   : g_Config.GetValue("Universe/Client/ClientFileName", "Halvane.exe"));
  bool bStarted = CheckAndLaunch(cHost, cExeName, cArguments);
  // If the DirectX 11 executable fails a check or does not start, Halvane.exe is tried with the
  // same arguments. The saved DirectX choice is not changed by this.
  if (!bStarted && bDirectX11) bStarted = CheckAndLaunch(cHost, String("Halvane.exe"), cArguments);
  // Shown once, after the last attempt; the log holds the reason for each failure.
  if (!bStarted) ShowPatcherMessage(cHost, 150, 400);
  // The flag serves one start: the next one has no -mce unless it is set again.
  g_StartMediaCenter = false;
}

// Returns true once the process has been started, even if the login-mode wait then ends without a
// usable process id. False means that the start itself failed.
bool LaunchClientProcess(LaunchHost_i& cHost, std::vector<std::string> cArguments, const String& cExePath) {
  uint32_t aKey[4];
  GetLaunchKey(aKey);
  cArguments.push_back("-key");
  cArguments.push_back(MakeLaunchToken(cHost.GetTimeSeconds(), aKey).GetStdString());
  for (const String& cLogin : g_LoginArgumentList) cArguments.push_back(cLogin.GetStdString());
  if (g_LoginMode) {
    const std::string cPidPath = ProcessIdFileOsPath();
    // A file from an earlier run must go before the start, or WaitForGame could read its id and
    // wait for the wrong process.
    RemoveFile(cPidPath);
    cArguments.push_back("-processidpath");
    cArguments.push_back(cPidPath);
  }
  std::string cOsPath;
  // A path that does not resolve is still converted and tried, so the failure is reported by the
  // start below.
  if (!vkKernel_n::ResolveExistingPath(cExePath.GetCString(), cOsPath))
    cOsPath = vkKernel_n::ToOsPath(cExePath.GetCString());
  // Inserted last but placed first: the program to run is the first element, with the arguments
  // after it.
  cArguments.insert(cArguments.begin(), cOsPath);
  const std::string cFolder = vkKernel_n::ResolveCreatePath(g_InstallFolder.GetCString());
  vkKernel_n::SpawnOptions_s cOptions;
  // The options hold only a pointer, so cFolder must live until SpawnProcess has returned.
  cOptions.m_pWorkingFolder = cFolder.c_str();
  vkKernel_n::ProcessId_t nChild = 0;
  const int nError = vkKernel_n::SpawnProcess(cArguments, cOptions, &nChild);
  if (nError != 0) {
    dbPrint(DB_ERROR, "Patcher", "Could not start %s (%d)\n", cExePath.GetCString(), nError);
    return false;
  }
  if (g_LoginMode) WaitForGame(cHost, nChild);
  return true;
}

// Enciphers the time, placed in both halves of the block, and returns 16 lower-case hexadecimal
// digits. Only the low 32 bits count: 1700000000 fills both halves with 6553f100, and 4294967297
// would give 1.
String MakeLaunchToken(int64_t nTimeSeconds, const uint32_t aKey[4]) {
  const uint32_t nTime = static_cast<uint32_t>(static_cast<uint64_t>(nTimeSeconds));
  uint32_t aBlock[2] = {nTime, nTime};
  TeaEncipher(aBlock, aKey);
  return String::Formatted("%08x%08x", aBlock[0], aBlock[1]);
}

// Accepts exactly 32 hexadecimal digits in either letter case. The output is written only after
// every digit has passed, so a refused text leaves o_aKey untouched.
bool ParseLaunchKey(const String& cText, uint32_t o_aKey[4]) {
  const std::string s = cText.GetStdString();
  if (s.size() != 32) return false;
  uint8_t aBytes[16];
  for (size_t i = 0; i < 16; ++i) {
    int nValue = 0;
    for (size_t j = 0; j < 2; ++j) {
      const char c = s[2 * i + j];
      int d;
      if (c >= '0' && c <= '9')
        d = c - '0';
      else if (c >= 'a' && c <= 'f')
        d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F')
        d = c - 'A' + 10;
      else
        return false;
      // The high digit comes first: "3c" gives 3, then 3 * 16 + 12 = 60.
      nValue = nValue * 16 + d;
    }
    aBytes[i] = static_cast<uint8_t>(nValue);
  }
  tea_expand(aBytes, sizeof aBytes, o_aKey, 4);
  return true;
}

// A valid setting wins. A missing one falls back to the built-in key silently, a malformed one
// with a warning.
void GetLaunchKey(uint32_t o_aKey[4]) {
  const String cSetting(g_Config.GetValue("Universe/Client/LaunchKey", std::string()));
  if (!cSetting.IsEmpty() && ParseLaunchKey(cSetting, o_aKey)) return;
  // The value itself is never logged.
  if (!cSetting.IsEmpty())
    dbPrint(DB_WARNING, "Patcher", "LaunchKey is not 32 hexadecimal digits; the built-in key is used\n");
  ParseLaunchKey(String(k_pzDefaultLaunchKey), o_aKey);
}

// Returns 0 for anything but a plain decimal id within the limit. "1234\r\n" gives 1234, while an
// empty text, " 12", "-5" and "12x" give 0.
ProcessId_t ParseProcessIdText(const std::string& cText, ProcessId_t nMaxId) {
  size_t nEnd = cText.size();
  // The line feed is removed before the carriage return, so "\r\n" goes completely. Only one line
  // end is allowed: "12\n\n" gives 0.
  if (nEnd > 0 && cText[nEnd - 1] == '\n') --nEnd;
  if (nEnd > 0 && cText[nEnd - 1] == '\r') --nEnd;
  if (nEnd == 0) return 0;
  int64_t nValue = 0;
  for (size_t i = 0; i < nEnd; ++i) {
    const char c = cText[i];
    if (c < '0' || c > '9') return 0;
    nValue = nValue * 10 + (c - '0');
    if (nValue > nMaxId) return 0;  // also stops any overflow
  }
  // 0 names no process and 1 is the system's init process, so neither can be the game.
  return nValue > 1 ? static_cast<ProcessId_t>(nValue) : 0;
}

// An empty result means that the tool need not run. Otherwise the cache size is a twentieth of the
// physical memory, but at least 100 MiB: 4 GiB gives 214748364 bytes, while 1 GiB would give
// 53687091 and is raised to 104857600.
String MakeSettingsToolArguments(bool bWow64, bool bHardLimit, uint64_t nPhysicalMemory) {
  if (!bWow64 || bHardLimit) return String();
  uint32_t nSize = static_cast<uint32_t>(nPhysicalMemory / 20);
  if (nSize < k_nMinFileCacheSize) nSize = k_nMinFileCacheSize;
  return String::Formatted("--maxfilecachesize=%u ", nSize);
}

// The tool is started only when there is a size to pass on. A failed start is logged by
// StartGraphicsSettingsTool and otherwise ignored.
void RunGraphicsSettingsTool() {
  const String cArguments = MakeSettingsToolArguments(MemoryManager_n::IsWow64(), HasFileCacheHardLimit(),
                                                      MemoryManager_n::GetTotalPhysicalMemory());
  if (!cArguments.IsEmpty()) StartGraphicsSettingsTool(cArguments);
}

// Returns true as soon as the tool has been started and does not wait for it to end.
bool StartGraphicsSettingsTool(const String& cArguments) {
  const String cName(g_Config.GetValue("DrolvikFileName", "Drolvik.exe"));
  // The name comes from the configuration and is appended to the installation folder, so a
  // separator or ".." in it could lead out of that folder.
  if (!IsPlainFileName(cName)) {
    dbPrint(DB_ERROR, "Main", "DrolvikFileName is not a plain file name; the settings tool is not started\n");
    return false;
  }
  std::vector<std::string> cArgv{vkKernel_n::ResolveCreatePath((g_InstallFolder + cName).GetCString())};
  for (std::string& a : SplitCommandLine(cArguments.GetStdString())) cArgv.push_back(std::move(a));
  vkKernel_n::ProcessId_t nId = 0;
  const int nError = vkKernel_n::SpawnProcess(cArgv, vkKernel_n::SpawnOptions_s(), &nId);
  if (nError != 0) {
    dbPrint(DB_ERROR, "Main", "Error running Drolvik (%d). Arguments: %s\n", nError, cArguments.GetCString());
    return false;
  }
  return true;
}

// As this is constant, only IsWow64 decides whether RunGraphicsSettingsTool starts the tool.
bool HasFileCacheHardLimit() { return false; }

// "Drolvik.exe" passes; "bin/Drolvik.exe", "C:x.exe" and ".." do not. An embedded null character
// is refused too, because a C string would end there and name a different file from the one
// checked.
bool IsPlainFileName(const String& cName) {
  const std::string s = cName.GetStdString();
  if (s.empty() || s == "." || s == "..") return false;
  return s.find_first_of("/\\:") == std::string::npos && s.find('\0') == std::string::npos;
}
