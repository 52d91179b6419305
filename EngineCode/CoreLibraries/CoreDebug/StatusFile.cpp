#include "CoreDebug/StatusFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <initializer_list>

#include "Platform/DebugHelp/SafeText.h"

using namespace vkDebugHelp_n;

namespace {
constexpr size_t k_FolderMax = 900;
constexpr size_t k_PathSize = 1024;
char s_StatusPath[k_PathSize] = "status.bin";
char s_CrashLogPath[k_PathSize] = "CrashLog.txt";
char s_RawCallstackPath[k_PathSize] = "RawCallstack.txt";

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
  SafeJoinPath(s_CrashLogPath, k_PathSize, folder, "CrashLog.txt");
  SafeJoinPath(s_RawCallstackPath, k_PathSize, folder, "RawCallstack.txt");
  return true;
}

const char* GetStatusFilePath() { return s_StatusPath; }
const char* GetCrashLogFileName() { return s_CrashLogPath; }
const char* GetRawCallstackFileName() { return s_RawCallstackPath; }
const char* GetStatusFileName() { return "Status.bin"; }

bool WriteStatusFile(RunState_e state) {
  int fd = SafeCreateFile(s_StatusPath);
  if (fd < 0) return false;
  const char* text = StateText(state);
  // The text and its terminator.
  bool ok = SafeWriteAll(fd, text, SafeStrLen(text) + 1);
  return close(fd) == 0 && ok;
}

RunState_e ReadStatusFile() {
  int fd = open(s_StatusPath, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return e_RunStateNone;
  char text[64];
  size_t used = 0;
  for (;;) {
    ssize_t n = read(fd, text + used, sizeof text - 1 - used);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    used += static_cast<size_t>(n);
    if (used == sizeof text - 1) break;
  }
  close(fd);
  text[used] = '\0';
  for (RunState_e state : {e_RunStateCrashed, e_RunStateBroken, e_RunStateUnpatched})
    if (strcmp(text, StateText(state)) == 0) return state;
  return e_RunStateNone;
}

void DeleteStatusFile() { unlink(s_StatusPath); }
