#pragma once
// The update manager's crash callback and its additions to every bug report.
//
// PatcherCrash runs once per process: it writes "Crashed" into the run-state
// file first (async-signal-safe), then reports the crash, and ends the process
// with exit status 128 + the signal number (1 without a signal), as a shell
// shows a process killed by that signal. The report's second half (symbols,
// the signal's assertion, the crash dialog, the report on "Send") runs in the
// dialog program ("UpdateManagerDialog report ...", RunCrashReportProgram),
// started by the crashed process, which meanwhile needs no heap and no lock.
// A second thread that crashes meanwhile waits for ever on the crash lock.

#include <cstdint>

class HTTPSubmit_c;
struct ExceptionPointers_s;

namespace patcher_n {

// Does not return.
[[noreturn]] void PatcherCrash(ExceptionPointers_s* exception);
// Turns core dumps off, installs the dialogs and the report additions as the
// application's services and PatcherCrash as the crash filter of the
// fatal-signal handlers, and names the dialog program as the crash helper.
void InstallPatcherCrashHandler();
// The installation folder (the helper's search paths) and the bug-report host
// ("host", "host:port" or "[v6]:port"; empty or refused: no report is sent),
// from the configuration; called again whenever the configuration changes.
void SetCrashReportSettings(const char* installFolder, const char* bugReportHost);
// The helper's side: the arguments after "report"; returns the exit status
// (2 for an argument it does not know).
int RunCrashReportProgram(int argc, const char* const* argv);

// Files attached to every report, each found through the file search paths
// and cut to its last `m_nCap` bytes.
struct CrashInfoFile_s {
  const char* m_pName;
  uint32_t m_nCap;
};
constexpr CrashInfoFile_s k_CrashInfoFiles[] = {
    {"Version.txt", 10000},  {"CheckoutTime.txt", 10000}, {"RevisionPoint.txt", 10000}, {"LocalConfig.xml", 10000},
    {"Ostrevan.log", 10000}, {"ClientLog.txt", 10000},    {"Patcher.log", 32768},
};

// Property "IsPatcher" = "True", the files above and, once the resource
// services have named it (SetCrashInfoDataSet), "DataSet".
void AddPatcherCrashInfo(HTTPSubmit_c& report);
// The resource-server host and data set of the first server source, reported
// as "DataSet" = host + data set + "/" (the update manager has no server source:
// both are empty). Called by the service start-up once the resource manager exists.
void SetCrashInfoDataSet(const char* host, const char* dataSet);
// Forgets the data set again (the resource manager is gone).
void ClearCrashInfoDataSet();

}  // namespace patcher_n
