#include "CoreDebug/DebugPrint.h"

#include <atomic>
#include <cstdio>
#include <vector>

#include "CoreDebug/UrlMask.h"
#include "CoreDebug/dbPrintState.h"
#include "Platform/Kernel/DiagnosticLog.h"

namespace {
std::atomic<dbPrintBackend_c*> g_pBackend{nullptr};
// Links the print state in wherever the log calls are used; it installs itself
// as the backend during static initialisation.
__attribute__((used)) dbPrintState_t* (*const s_pLinkPrintState)() = &dbGetPrintState;

// The platform layer's lines join the log at the matching level.
void PrintPlatformLine(vkKernel_n::LogLevel_e level, const char* channel, const char* text) {
  const int32_t dbLevel = level == vkKernel_n::e_LogError     ? DB_ERROR
                          : level == vkKernel_n::e_LogWarning ? DB_WARNING
                                                              : DB_INFO1;
  dbPrint(dbLevel, channel, "%s", text);
}
[[maybe_unused]] const bool s_bPlatformSinkInstalled = (vkKernel_n::SetLogSink(&PrintPlatformLine), true);

std::string FormatAll(const char* format, va_list args) {
  char stackBuf[1024];
  va_list copy;
  va_copy(copy, args);
  int n = vsnprintf(stackBuf, sizeof stackBuf, format, copy);
  va_end(copy);
  if (n < 0) return std::string();
  if (static_cast<size_t>(n) < sizeof stackBuf) return std::string(stackBuf, static_cast<size_t>(n));
  std::string out(static_cast<size_t>(n) + 1, '\0');
  va_copy(copy, args);
  vsnprintf(out.data(), out.size(), format, copy);
  va_end(copy);
  out.resize(static_cast<size_t>(n));
  return out;
}
}  // namespace

dbPrintBackend_c* dbSetPrintBackend(dbPrintBackend_c* backend) { return g_pBackend.exchange(backend); }

dbPrintBackend_c* dbGetPrintBackend() { return g_pBackend.load(); }

int32_t dbPrintV(int32_t level, const char* type, const char* format, va_list args) {
  if (level < 0 || format == nullptr) return 0;
  dbPrintBackend_c* backend = g_pBackend.load();
  // Filtered out: no work at all.
  if (backend != nullptr && !backend->ShouldPrint(level, type)) return 0;
  std::string text = FormatAll(format, args);
  // No log line shows a URL's password, whoever wrote it.
  if (HasUrlUserInfo(text)) text = MaskUrlUserInfo(std::move(text));
  if (backend == nullptr) {
    fwrite(text.data(), 1, text.size(), stderr);
    return static_cast<int32_t>(text.size());
  }
  backend->Print(level, type, text.c_str());
  return static_cast<int32_t>(text.size());
}

int32_t dbPrint(int32_t level, const char* type, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int32_t n = dbPrintV(level, type, format, args);
  va_end(args);
  return n;
}

void dbPrintError(const char* type, const char* format, ...) {
  if (g_pBackend.load() == nullptr) return;
  va_list args;
  va_start(args, format);
  dbPrintV(DB_ERROR, type, format, args);
  va_end(args);
}

bool dbShouldPrint(int32_t level, const char* type) {
  if (level < 0) return false;
  dbPrintBackend_c* backend = g_pBackend.load();
  return backend == nullptr || backend->ShouldPrint(level, type);
}

std::string FormatStdStringV(const char* format, va_list args) {
  char buf[1024];
  va_list copy;
  va_copy(copy, args);
  int n = vsnprintf(buf, sizeof buf, format, copy);
  va_end(copy);
  if (n < 0) return std::string();
  size_t len = static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1;
  return std::string(buf, len);
}

std::string FormatStdString(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string s = FormatStdStringV(format, args);
  va_end(args);
  return s;
}
