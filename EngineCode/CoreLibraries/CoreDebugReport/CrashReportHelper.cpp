#include "CoreDebugReport/CrashReportHelper.h"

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

constexpr uint32_t k_LogCap = 200000;
constexpr uint32_t k_MiniDumpCap = 0x100000;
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

bool WriteWhole(const char* path, const std::string& text) {
  const int fd = vkDebugHelp_n::SafeCreateFile(path);
  if (fd < 0) return false;
  const bool written = vkDebugHelp_n::SafeWriteAll(fd, text.data(), text.size());
  return vkDebugHelp_n::SafeClose(fd) == 0 && written;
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
  std::string out = log.substr(0, at + strlen(k_CallstackMark));
  size_t symbols = 0;
  char line[2048];
  for (uintptr_t frame : frames) {
    const int n = vkCallstack_n::GetSymbolText(frame, line, sizeof line, vkCallstack_n::e_SymbolTextFull);
    if (n < 0 || symbols + size_t(n) + 3 > k_SymbolTextCap) break;
    out.append(line, size_t(n)).append("\r\n");
    symbols += size_t(n) + 2;
  }
  WriteWhole(GetCrashLogFileName(), out);
}

void SendCrashReport(const CrashReportRequest_s& request, const std::vector<uintptr_t>& frames) {
  const uint32_t signature = GetBugReportFramesSignature(frames.data(), static_cast<int>(frames.size()));
  const std::string id = FormatHex8(signature);
  HTTPSubmit_c* report =
      HTTPSubmit_c::CreateSharedWithId(id.c_str(), GetErrorUserEmail(), request.m_sType.c_str(), nullptr);
  report->AddProperty("LargestAvailableMemoryBlock", std::to_string(request.m_nLargestFree).c_str());
  report->AddProperty("UserComment", GetErrorUserComment());
  report->AttachFile(GetCrashLogFileName(), k_LogCap, nullptr, false);
  report->AttachFile(GetRawCallstackFileName(), k_LogCap, nullptr, false);
  report->AttachFile(GetMiniDumpName(), k_MiniDumpCap, "application/octetstream", false);
  SendBugReportNow(report);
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
  // The signal's assertion describes the crashed thread, as it would in-process.
  SetNextAssertFrames(frames.data(), static_cast<int>(frames.size()));
  RaiseSignalAssertion(request.m_nSignal);
  SetNextAssertFrames(nullptr, 0);
  const std::string text =
      std::string(GetExceptionName(request.m_nCode, request.m_nSignal)) + " - the program has crashed.";
  ShowMessageBox("Crash", text.c_str());
  if (request.m_nProgressFd >= 0) vkDebugHelp_n::SafeWriteAll(request.m_nProgressFd, "A", 1);
  int answer = GetDialogAnswer("VK_CRASH_DIALOG_ANSWER", 0);
  if (answer == 0) answer = ShowCrashDialog();
  if (answer == e_CrashDialogSend) SendCrashReport(request, frames);
  return 0;
}
