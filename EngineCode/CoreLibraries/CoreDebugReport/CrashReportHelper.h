#pragma once
// The second half of a crash report, made in a helper process that the crashed
// process starts (SetCrashReportHelper), where a heap the crash broke or a
// lock a parked thread holds cannot stop it: the crashed process has written
// the run-state file, the crash log without symbols, the raw call stack and
// the minidump, and waits. The helper names the raw frames from the crashed
// process's maps and files, rewrites the crash log's call stack with them,
// raises the signal's assertion, asks the player (the crash dialog or the
// answer policy) and, on "Send", sends the crash report. The crashed process
// ends when the helper does.

#include <cstdint>
#include <string>

struct CrashReportRequest_s {
  int m_nPid = 0;  // the crashed process
  int m_nSignal = 0;
  uint32_t m_nCode = 0;  // the exception code (GetExceptionName)
  int m_nThread = 0;
  uint64_t m_nLargestFree = 0;  // its largest free region at the crash
  int m_nProgressFd = -1;       // 'A' is written there before the player is asked
  std::string m_sType;          // the report type text
};

// Takes one of the arguments the crashed process adds ("--pid=" and so on);
// false when `arg` is none of them.
bool ParseCrashReportArgument(const char* arg, CrashReportRequest_s& request);
// The report as above; returns the helper's exit status (0; 2 without a pid).
int RunCrashReport(const CrashReportRequest_s& request);
