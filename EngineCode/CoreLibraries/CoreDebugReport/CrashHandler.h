#pragma once
// Crash capture: fatal signals (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT) are
// caught on an alternate stack (the installing thread's, and one of its own for
// every thread the engine starts, so a stack overflow is caught too). The handler first writes "status.bin"
// ("Crashed"), then "RawCallstack.txt", "CrashLog.txt" and the minidump using
// only async-signal-safe calls, then hands the crash to the crash filter, which
// may symbolise, ask the user and send a report. The process then ends by the
// signal's default action, so its exit status always shows the crash.
// From the crash on, "Crashed" stays in the run-state file, and nothing else
// of the process goes on: before the dialog every other thread is parked
// where it is, and loops that see the crash park themselves. A short guard
// bounds everything before the player is asked, a long one (well after the
// dialog's own wait) the rest; either ends the process with the crash's status.
// SIGABRT, SIGFPE and SIGILL first raise their assertion ("Abnormal program
// termination (SIGABRT)." and so on), after the run-state file. SIGTERM and
// SIGINT raise theirs on a reporter thread (the handler only wakes it), which
// then restores the default action and raises the signal again; once a crash
// is being reported they end the process with the crash's status instead (as
// soon as the crash files are written).

#include <signal.h>
#include <sys/types.h>
#include <ucontext.h>

#include <cstdint>

class HTTPSubmit_c;

// A crash as the filter sees it.
struct ExceptionPointers_s {
  uint32_t m_nCode;                // 0xC0000005 and the other codes of GetExceptionName
  int m_nSignal;                   // 0 when made by WriteMiniDumpHere
  const siginfo_t* m_pSignalInfo;  // may be null
  const ucontext_t* m_pContext;    // machine state at the fault
  uint64_t m_nAddress;             // instruction pointer of the fault
  uint32_t m_nParameterCount;      // access kind, address (and status for in-page errors)
  uint64_t m_Parameters[15];
  pid_t m_nThreadId;
  bool m_bFilesWritten;  // the signal handler wrote the crash files already
};

using CrashFilter_t = void (*)(ExceptionPointers_s* exception);

// Installs the signal handlers (saving the previous ones) and the crash filter;
// null selects DefaultCrashFilter. Calling it again replaces the filter.
void InstallErrorHandlers(CrashFilter_t filter);
// Puts back the saved handlers.
void RestoreErrorHandlers();
// ReportCrash with "PatcherCrash", then "Crashed" into the run-state file.
void DefaultCrashFilter(ExceptionPointers_s* exception);

// Crash log, minidump, the other threads parked, the saved handlers restored,
// the crash dialog and, on "Send Report", the report.
void ReportCrash(ExceptionPointers_s* exception, const char* reportType);

// True once a crash is being reported; async-signal-safe.
bool IsCrashInProgress();
// On any thread but the crashing one, while a crash is reported: never returns.
// Loops call it where they hold no lock, so the report never waits on them.
void ParkIfCrashing();
// Stops every other thread of the process where it is (a signal parks each),
// waiting at most a second a look for them; the caller becomes the crashing
// thread when none is. Async-signal-safe. A thread parked with a lock held
// keeps it: call it once the report's own work that needs others is done.
void ParkOtherThreads();
// Ends the process at once with `status` (the exit_group system call). Not
// noreturn on purpose: sanitizers clean the stack up before each call of a
// noreturn function, through stdio and /proc, which waits for ever on a lock
// that a parked thread holds.
void EndProcessNow(int status);
// The crash dialog's process while it runs (0: none): the last guard ends it.
void SetCrashReportChild(pid_t child);
// The report's helper program (args[0] its path, then its own arguments; null
// or 0: none). With one set, the crashed process writes only what needs no
// heap and no lock (run-state file, crash log without symbols, raw call stack,
// minidump), parks the other threads and hands the rest to a fresh helper
// process, adding "--pid=", "--signal=", "--code=", "--thread=",
// "--largest-free=", "--progress-fd=" and "--type=" to the arguments; the
// helper raises the signal's assertion, symbolises the crash log, asks the
// player and sends the report. The helper gets the standard streams and the
// progress pipe only (every other descriptor is closed before its exec). A
// guard of a few seconds bounds everything before the helper writes 'A' to the
// progress pipe (before its first question: the signal's assertion or the
// crash's); the long guard then bounds the rest. When the helper cannot run
// (exit 127: its program missing or not executable) the crash log and stderr
// say that no report could be shown and the process ends with the raw files.
// Call it whenever an argument changes; a crash meanwhile sees the previous set
// whole. False when the set is too large.
bool SetCrashReportHelper(const char* const* args, int count);
bool HasCrashReportHelper();
// The guard before the player is asked (10 s; 0 restores it).
void SetCrashReportPrepareSecondsForTests(unsigned seconds);
// In the helper: the assertion the crash's signal raises ("Abnormal program
// termination (SIGABRT)." and so on), from the same site as in-process.
void RaiseSignalAssertion(int sig);
// In the helper: WriteMiniDumpHere writes nothing from now on, so the crashed
// process's minidump is the one reports attach.
void KeepMiniDumpFile();
// The crash log and the raw call stack. Async-signal-safe unless `symbols` is
// set, which adds the symbol text of every frame.
void WriteCrashLog(const ExceptionPointers_s* exception, bool symbols);
// The minidump under the assertion lock (signal handlers skip the lock); returns 1.
int WriteMiniDump(const ExceptionPointers_s* exception);
// A minidump of the calling thread at this point (nothing under a debugger).
void WriteMiniDumpHere();
// The crash report of both paths (in-process and the helper's): the player's
// comment, the largest free region, the crash log, the raw call stack and the
// minidump, sent by SendBugReportNow.
bool SendCrashReport(const char* uniqueId, const char* reportType, uint64_t largestFree);
// Adds the application's crash information and sends; on failure shows
// "Failed sending bug report: ..." and returns false. Without a report server
// nothing is sent or shown (false).
bool SendBugReportNow(HTTPSubmit_c* report);

// The name of a code ("Access Violation", ...); for other codes the system's
// text of the signal, or "Unknown exception".
const char* GetExceptionName(uint32_t code, int signal = 0);

// Minidump file name: the callback's, else "MiniDump.dmp" in the crash folder.
using MiniDumpNameCallback_t = const char* (*)();
void SetMiniDumpNameCallback(MiniDumpNameCallback_t callback);
const char* GetMiniDumpName();

// Pure virtual calls report an assertion and abort.
void OnPureCall();
