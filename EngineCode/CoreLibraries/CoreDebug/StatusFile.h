#pragma once
// The run-state file "status.bin" and the folder of the crash files. The state's
// text ("Crashed", "Broken", "Unpatched"; nothing for other states) is followed by
// one zero byte. Writing is safe inside a signal handler.

enum RunState_e : int {
  e_RunStateNone = 0,
  e_RunStateCrashed = 2,
  e_RunStateBroken = 3,
  e_RunStateUnpatched = 4,
};

// The folder of "status.bin", "CrashLog.txt", "RawCallstack.txt" and
// "MiniDump.dmp" (empty, the default: the working folder). Set it before the
// handlers run; at most 900 bytes.
bool SetCrashFileFolder(const char* folder);
// Full paths in that folder.
const char* GetStatusFilePath();
const char* GetCrashLogFileName();
const char* GetRawCallstackFileName();
// "Status.bin", a name no caller uses.
const char* GetStatusFileName();

// Replaces the file with the state's text and a zero byte (written to
// "status.bin.new" beside it, then renamed over it); false on failure.
bool WriteStatusFile(RunState_e state);
// The state the file names exactly (case-sensitive); 0 when missing or anything else.
RunState_e ReadStatusFile();
void DeleteStatusFile();
// After a crash: writes "Crashed" and keeps it, so that no later write of
// another state, nor a delete, takes it away in this process; a file that
// reads "Crashed" already is left as it is. Async-signal-safe.
bool KeepCrashedStatusFile();
