#include "CoreDebugReport/CrashReportHelper.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "CoreCallstack/Callstack.h"
#include "CoreCallstack/Symboliser.h"
#include "CoreDebug/AppServices.h"
#include "CoreDebug/StatusFile.h"
#include "CoreDebugReport/CrashHandler.h"
#include "CoreDebugReport/ErrorHandler.h"
#include "CoreDebugReport/HTTPSubmit.h"
#include "Platform/DebugHelp/SafeText.h"

namespace {

constexpr size_t k_FileBytes = 256 * 1024;
// The symbol text of the crash log's call stack, as in-process.
constexpr size_t k_SymbolTextCap = 65536;
constexpr const char* k_CallstackMark = "\r\n\r\n\r\nCallstack\r\n";

std::string ReadFileStart(const char* path) {
  std::string text(k_FileBytes, '\0');
  const int64_t n = vkDebugHelp_n::SafeReadFileStart(path, text.data(), text.size());
  text.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return text;
}

// Written beside the file, then renamed over it: a helper ended part-way
// leaves the crashed process's file as it was.
bool WriteWhole(const char* path, const std::string& text) {
  const std::string twin = std::string(path) + ".new";
  const int fd = vkDebugHelp_n::SafeCreateFile(twin.c_str());
  if (fd < 0) return false;
  const bool written = vkDebugHelp_n::SafeWriteAll(fd, text.data(), text.size());
  if (vkDebugHelp_n::SafeClose(fd) == 0 && written && rename(twin.c_str(), path) == 0) return true;
  vkDebugHelp_n::SafeRemoveFile(twin.c_str());
  return false;
}

// The frames of "RawCallstack.txt", one hexadecimal address a line.
std::vector<uintptr_t> ReadRawFrames() {
  const std::string text = ReadFileStart(GetRawCallstackFileName());
  std::vector<uintptr_t> frames;
  for (const char* p = text.c_str(); *p != '\0' && frames.size() < size_t(vkCallstack_n::k_MaxFrames);) {
    char* end = nullptr;
    const unsigned long long address = strtoull(p, &end, 16);
    if (end == p) break;
    frames.push_back(static_cast<uintptr_t>(address));
    p = end;
    while (*p == '\r' || *p == '\n') ++p;
  }
  return frames;
}

// The crash log's call stack, its raw lines replaced by the frames' symbol texts.
void SymboliseCrashLog(const std::vector<uintptr_t>& frames) {
  const std::string log = ReadFileStart(GetCrashLogFileName());
  const size_t at = log.find(k_CallstackMark);
  if (at == std::string::npos || frames.empty()) return;
  const size_t start = at + strlen(k_CallstackMark);
  std::string out = log.substr(0, start);
  // The crashed process's own lines (address, module and offset) stand for the
  // frames no symbol names: the log still says where the crash was.
  std::vector<std::string> raw;
  for (size_t from = start; from < log.size();) {
    const size_t end = log.find("\r\n", from);
    raw.push_back(log.substr(from, end == std::string::npos ? std::string::npos : end - from));
    from = end == std::string::npos ? log.size() : end + 2;
  }
  size_t symbols = 0;
  char line[2048];
  for (size_t i = 0; i < frames.size(); ++i) {
    int n = vkCallstack_n::GetSymbolText(frames[i], line, sizeof line, vkCallstack_n::e_SymbolTextFull);
    if (n >= 0 && strstr(line, "] Symbol not found.") != nullptr && i < raw.size() && !raw[i].empty())
      n = snprintf(line, sizeof line, "%s", raw[i].c_str());
    if (n < 0 || symbols + size_t(n) + 3 > k_SymbolTextCap) break;
    out.append(line, size_t(n)).append("\r\n");
    symbols += size_t(n) + 2;
  }
  WriteWhole(GetCrashLogFileName(), out);
}

}  // namespace

bool ParseCrashReportArgument(const char* arg, CrashReportRequest_s& request) {
  const struct {
    const char* m_pName;
    uint64_t* m_pWide;
    int* m_pNumber;
  } k_Numbers[] = {{"--pid=", nullptr, &request.m_nPid},
                   {"--signal=", nullptr, &request.m_nSignal},
                   {"--thread=", nullptr, &request.m_nThread},
                   {"--progress-fd=", nullptr, &request.m_nProgressFd},
                   {"--largest-free=", &request.m_nLargestFree, nullptr}};
  for (const auto& number : k_Numbers) {
    const size_t length = strlen(number.m_pName);
    if (strncmp(arg, number.m_pName, length) != 0) continue;
    const unsigned long long value = strtoull(arg + length, nullptr, 10);
    if (number.m_pWide != nullptr) *number.m_pWide = value;
    if (number.m_pNumber != nullptr) *number.m_pNumber = static_cast<int>(value);
    return true;
  }
  if (strncmp(arg, "--code=", 7) == 0) {
    request.m_nCode = static_cast<uint32_t>(strtoull(arg + 7, nullptr, 10));
    return true;
  }
  if (strncmp(arg, "--type=", 7) == 0) {
    request.m_sType = arg + 7;
    return true;
  }
  return false;
}

int RunCrashReport(const CrashReportRequest_s& request) {
  if (request.m_nPid <= 0) return 2;
  // Whatever this process's own assertions write, the run state stays "Crashed",
  // and the crashed process's minidump is the one attached.
  KeepCrashedStatusFile();
  KeepMiniDumpFile();
  vkCallstack_n::symboliser_n::SetTargetProcess(request.m_nPid);
  const std::vector<uintptr_t> frames = ReadRawFrames();
  SymboliseCrashLog(frames);
  // Every question from here on (the signal's assertion and its report, the
  // crash's) runs under the crashed process's long guard.
  if (request.m_nProgressFd >= 0) vkDebugHelp_n::SafeWriteAll(request.m_nProgressFd, "A", 1);
  // The report's figures are the crashed process's.
  SetBugReportMemoryProcess(request.m_nPid);
  // The signal's assertion describes the crashed thread, as it would in-process.
  SetNextAssertFrames(frames.data(), static_cast<int>(frames.size()));
  RaiseSignalAssertion(request.m_nSignal);
  SetNextAssertFrames(nullptr, 0);
  const std::string text =
      std::string(GetExceptionName(request.m_nCode, request.m_nSignal)) + " - the program has crashed.";
  ShowMessageBox("Crash", text.c_str());
  int answer = GetDialogAnswer("VK_CRASH_DIALOG_ANSWER", 0);
  if (answer == 0) answer = ShowCrashDialog();
  if (answer == e_CrashDialogSend) {
    const uint32_t signature = GetBugReportFramesSignature(frames.data(), static_cast<int>(frames.size()));
    SendCrashReport(FormatHex8(signature).c_str(), request.m_sType.c_str(), request.m_nLargestFree);
  }
  return 0;
}
