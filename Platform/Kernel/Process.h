#pragma once
// Processes. A child is started from an argument vector with posix_spawn, never
// through a shell; it inherits only the standard descriptors (every other one
// is closed in the child) and the caller's environment, less the variables the
// process keeps to itself (KeepEnvironmentFromChildren). A child is waited for
// on a pidfd (pidfd_open + poll), or, where the kernel has none, by looking
// every 10 ms.

#include <cstdint>
#include <string>
#include <vector>

namespace vkKernel_n {

using ProcessId_t = int32_t;

struct SpawnOptions_s {
  bool m_bSearchPath = false;              // a program name without '/' is looked up in PATH
  int m_nOutputFd = -1;                    // when >= 0: the child's standard output and error
  bool m_bNewProcessGroup = false;         // the child leads a process group of its own
  const char* m_pWorkingFolder = nullptr;  // the child's working folder (null: the caller's)
  bool m_bKeepPrivateEnvironment = false;  // the child gets the variables kept from children too
};

// From now on no child gets the environment variable `name` unless its spawn
// options keep it. At most 8 names of up to 63 bytes; false when full or too
// long. Call it before other threads start children.
bool KeepEnvironmentFromChildren(const char* name);
// True for an environment entry ("NAME=value") that no child gets, as above;
// async-signal-safe, for children started from a signal handler.
bool IsEnvironmentEntryKeptFromChildren(const char* entry);

// Turns core dumps of this process off (a core would hold its memory, command
// line and environment). 0, or the error code.
int DisableCoreDumps();

// How a child ended.
struct ProcessExit_s {
  bool m_bSignaled = false;  // ended by a signal
  int m_nCode = 0;           // the exit code, or the signal number
};

// Starts arguments[0] with `arguments` as its argument vector, each passed
// untouched. 0 with the child's id in `o_pId`, or the error code with nothing
// started: EINVAL for an empty vector or program name, ENOENT for a missing
// program, EACCES for one that may not be run, ENOENT or ENOTDIR for a missing
// working folder.
int SpawnProcess(const std::vector<std::string>& arguments, const SpawnOptions_s& options, ProcessId_t* o_pId);

// Waits for child `id` to end, at most `timeoutMs` (negative: no limit), and
// reaps it. 0 with how it ended in `o_pExit`; ETIMEDOUT when it still runs at
// the deadline (it is neither killed nor reaped); else the error code (ECHILD:
// not a child of this process).
int WaitForProcess(ProcessId_t id, int32_t timeoutMs, ProcessExit_s* o_pExit);

// Waits until process `id` (any process, a child or not) has ended, at most
// `timeoutMs` (negative: no limit); it is not reaped. 0 when it ended; ESRCH
// when there was no such process to begin with; ETIMEDOUT when it still runs
// at the deadline; EINVAL for an id that is not a single process (<= 0).
int WaitForProcessEnd(ProcessId_t id, int32_t timeoutMs);

// Sends SIGKILL to the process, and with `wholeGroup` first to the process group
// it leads. 0, or the error code of the last signal sent (ESRCH: no such process).
int KillProcess(ProcessId_t id, bool wholeGroup);

// The largest process id the system hands out (/proc/sys/kernel/pid_max). 0
// with the value in `o_pMax`, or the error code with it untouched.
int GetProcessIdLimit(ProcessId_t* o_pMax);

// This process's id. Never fails.
ProcessId_t CurrentProcessId();

// The process's working folder as an absolute OS path ("/" for the root, else
// without a trailing '/'). 0, or the error code with the path untouched.
int GetWorkingFolder(std::string& o_Path);

// The path of this process's executable file. 0, or the error code with the
// path untouched.
int GetExecutablePath(std::string& o_Path);

}  // namespace vkKernel_n
