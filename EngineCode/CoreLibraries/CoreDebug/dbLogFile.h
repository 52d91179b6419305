#pragma once
// The log files: 8 slots, of which this system opens only slot 0, the main log.
// Opening, closing and reopening take the printing lock, so a line is never
// written to a file that is being closed.

#include <cstddef>
#include <string>

constexpr int k_dbLogFileSlots = 8;

// One open log file, written at its end.
class dbLogFile_c {
 public:
  // Opens `name` for appending, creating it; '\\' separators become '/'.
  static dbLogFile_c* Open(const char* name);
  ~dbLogFile_c();
  bool Write(const char* data, size_t size);
  const std::string& GetName() const { return m_Name; }

 private:
  dbLogFile_c(int fd, const char* name) : m_nFd(fd), m_Name(name) {}
  int m_nFd;
  std::string m_Name;
};

// Closes all log files, then opens `name` as given for appending (created when
// missing). On failure reports "Unable to open log-file '%s'" on stderr.
bool dbOpenLogFile(const char* name);
// Closes every slot and forgets the name.
void dbCloseLogFiles();
bool dbIsLogFileOpen();
// Slot 0 while the log file is open, else null.
dbLogFile_c* dbGetLogFile();
// Closes and reopens every open slot ("%s", "dataerror.%s" for slot 4, "%d.%s").
void dbReopenLogFiles();
// The first call clears the slots; a non-null name then opens it as dbOpenLogFile.
bool dbInitLogFile(const char* name);

// Writes to the main log file; false when none is open. Caller holds the printing lock.
bool dbWriteLogFile(const char* data, size_t size);
