#include "CoreDebug/StatusFile.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "Platform/DebugHelp/SafeText.h"

using namespace vkDebugHelp_n;

namespace {
constexpr size_t k_FolderMax = 900;
constexpr size_t k_PathSize = 1024;
char s_StatusPath[k_PathSize] = "status.bin";
// Written whole first, then renamed over the file: a writer that dies part-way
// leaves the previous state standing, never an empty file.
char s_StatusTwinPath[k_PathSize] = "status.bin.new";
char s_CrashLogPath[k_PathSize] = "CrashLog.txt";
char s_RawCallstackPath[k_PathSize] = "RawCallstack.txt";
// Set once the process has crashed: the file keeps "Crashed" from then on.
std::atomic<bool> s_bCrashedKept{false};

const char* StateText(RunState_e state) {
  switch (state) {
    case e_RunStateCrashed:
      return "Crashed";
    case e_RunStateBroken:
      return "Broken";
    case e_RunStateUnpatched:
      return "Unpatched";
    default:
      return "";
  }
}
}  // namespace

bool SetCrashFileFolder(const char* folder) {
  if (folder == nullptr) folder = "";
  if (strlen(folder) > k_FolderMax) return false;
  SafeJoinPath(s_StatusPath, k_PathSize, folder, "status.bin");
  SafeJoinPath(s_StatusTwinPath, k_PathSize, folder, "status.bin.new");
  SafeJoinPath(s_CrashLogPath, k_PathSize, folder, "CrashLog.txt");
  SafeJoinPath(s_RawCallstackPath, k_PathSize, folder, "RawCallstack.txt");
  return true;
}

const char* GetStatusFilePath() { return s_StatusPath; }
const char* GetCrashLogFileName() { return s_CrashLogPath; }
const char* GetRawCallstackFileName() { return s_RawCallstackPath; }
const char* GetStatusFileName() { return "Status.bin"; }

bool WriteStatusFile(RunState_e state) {
  if (s_bCrashedKept.load() && state != e_RunStateCrashed) return false;
  int fd = SafeCreateFile(s_StatusTwinPath);
  if (fd < 0) return false;
  const char* text = StateText(state);
  // The text and its terminator.
  bool ok = SafeWriteAll(fd, text, SafeStrLen(text) + 1);
  ok = SafeClose(fd) == 0 && ok;
  if (ok && rename(s_StatusTwinPath, s_StatusPath) == 0) return true;
  SafeRemoveFile(s_StatusTwinPath);
  return false;
}

RunState_e ReadStatusFile() {
  char text[64];
  if (SafeReadFileStart(s_StatusPath, text, sizeof text) < 0) return e_RunStateNone;
  for (RunState_e state : {e_RunStateCrashed, e_RunStateBroken, e_RunStateUnpatched})
    if (strcmp(text, StateText(state)) == 0) return state;
  return e_RunStateNone;
}

void DeleteStatusFile() {
  if (!s_bCrashedKept.load()) SafeRemoveFile(s_StatusPath);
}

bool KeepCrashedStatusFile() {
  s_bCrashedKept.store(true);
  // A "Crashed" already there (the crashed process's, seen by its helper) stays untouched.
  return ReadStatusFile() == e_RunStateCrashed || WriteStatusFile(e_RunStateCrashed);
}
