#pragma once
// Lines the platform layer reports about its own work (a file it cannot read,
// a movie it refuses). The engine's log system sits above this layer: it
// installs itself as the sink during its static initialisation, so these lines
// take the same filters and outputs as every other log line. Without a sink the
// text goes to stderr as it is. Callable from any thread.

#include <cstdarg>

namespace vkKernel_n {

enum LogLevel_e : int {
  e_LogInfo = 0,     // a detail worth keeping in the log
  e_LogWarning = 1,  // something was wrong and was worked around
  e_LogError = 2,    // something failed
};

// Receives each line fully formatted; `channel` names the reporting part.
using LogSink_t = void (*)(LogLevel_e level, const char* channel, const char* text);
// Installs (or with null removes) the sink; returns the previous one.
LogSink_t SetLogSink(LogSink_t sink);

void LogLine(LogLevel_e level, const char* channel, const char* format, ...) __attribute__((format(printf, 3, 4)));
void LogLineV(LogLevel_e level, const char* channel, const char* format, va_list args);

}  // namespace vkKernel_n
