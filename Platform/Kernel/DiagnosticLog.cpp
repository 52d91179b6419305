/*
 * Formats a line and hands it to the installed sink, or to stderr when there is none.
 */
#include "Platform/Kernel/DiagnosticLog.h"

#include <atomic>
#include <cstdio>
#include <string>

namespace vkKernel_n {
namespace {
// Initialised at compile time, so a sink installed by another unit's static initialiser is not
// overwritten later.
constinit std::atomic<LogSink_t> s_pSink{nullptr};
}  // namespace

LogSink_t SetLogSink(LogSink_t sink) { return s_pSink.exchange(sink, std::memory_order_acq_rel); }

void LogLineV(LogLevel_e level, const char* channel, const char* format, va_list args) {
  if (format == nullptr) return;
  char stackBuf[1024];
  va_list copy;
  // vsnprintf uses up the list it is given, so each pass works on its own copy.
  va_copy(copy, args);
  const int n = vsnprintf(stackBuf, sizeof stackBuf, format, copy);
  va_end(copy);
  if (n < 0) return;
  std::string text;
  if (static_cast<size_t>(n) < sizeof stackBuf) {
    text.assign(stackBuf, static_cast<size_t>(n));
  } else {
    // One byte more for the terminator, cut off again below: 1024 characters need 1025 bytes.
    text.resize(static_cast<size_t>(n) + 1);
    va_copy(copy, args);
    vsnprintf(text.data(), text.size(), format, copy);
    va_end(copy);
    text.resize(static_cast<size_t>(n));
  }
  if (const LogSink_t sink = s_pSink.load(std::memory_order_acquire)) {
    sink(level, channel, text.c_str());
  } else {
    fwrite(text.data(), 1, text.size(), stderr);
  }
}

void LogLine(LogLevel_e level, const char* channel, const char* format, ...) {
  va_list args;
  va_start(args, format);
  LogLineV(level, channel, format, args);
  va_end(args);
}

}  // namespace vkKernel_n
