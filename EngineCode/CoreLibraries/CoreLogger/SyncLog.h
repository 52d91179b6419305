#pragma once
// Log files kept apart from the main log. RotateLogFile moves the previous run's
// log into the folder "OldLogs" beside it, under a name stamped with the file's
// last change, and keeps the ten newest copies of that log there. SyncLog is a
// log file of its own whose lines are written straight through, each with a
// local time stamp. SyncLog takes no lock: one thread writes to it.

#include <cstdint>

#include "CoreString/String.h"

namespace corelogger {

// Moves `path` to OldLogs/<stem><YYYYMMDDhhmmss>.<ext> (local time of its last
// change; an existing copy of that name is never replaced), then deletes the
// oldest copies of this log beyond ten. Copies are the names of exactly that
// form; other files in OldLogs are never touched. Failures are not reported.
void RotateLogFile(const char* path);

class SyncLog {
 public:
  // Stores the name and rotates an existing file of that name; opens nothing.
  explicit SyncLog(const char* fileName);
  virtual ~SyncLog();
  SyncLog(const SyncLog&) = delete;
  SyncLog& operator=(const SyncLog&) = delete;

  // Writes "[YYYY-MM-DD hh:mm:ss] LEVEL: source - message\r\n" (at most 4095
  // characters); the level word is WARNING for 2, ERROR for 3, INFO otherwise.
  // The first call creates or truncates the file. False when the line was not
  // written.
  bool Write(int32_t level, const char* source, const char* message);

 private:
  String m_FileName;
  int m_nFile = -1;  // open from the first line on
};

}  // namespace corelogger
