#pragma once
// Log calls every part of the engine reports through. What stands behind them
// (filtering, line layout, outputs) is the print backend: the log system's print
// state (dbPrintState.h) installs itself during static initialisation, and tests
// may install a recorder over it. Without a backend, dbPrint writes the formatted
// text to stderr as it is.

#include <cstdarg>
#include <cstdint>
#include <string>

enum dbDebugLevel_e : int32_t {
  DB_INFO0 = 0,
  DB_INFO1 = 1,
  DB_INFO2 = 2,
  DB_WARNING = 3,
  DB_DATAERROR = 4,
  DB_ERROR = 5,
  DB_IMPORTANT = 6,
};

// Only the first 48 characters of a message type count.
constexpr size_t k_dbMessageTypeLength = 48;

// The print state behind the log calls. The log system installs one; tests may
// install a recorder.
class dbPrintBackend_c {
 public:
  virtual ~dbPrintBackend_c() = default;
  virtual bool ShouldPrint(int32_t level, const char* type) = 0;
  // `text` is the fully formatted text of one call.
  virtual void Print(int32_t level, const char* type, const char* text) = 0;
};

// Installs (or with null removes) the print backend; returns the previous one.
dbPrintBackend_c* dbSetPrintBackend(dbPrintBackend_c* backend);
dbPrintBackend_c* dbGetPrintBackend();

// Never fails towards the caller; a negative level returns 0 at once.
int32_t dbPrint(int32_t level, const char* type, const char* format, ...) __attribute__((format(printf, 3, 4)));
int32_t dbPrintV(int32_t level, const char* type, const char* format, va_list args);
// dbPrint at DB_ERROR; without a print backend it prints nothing.
void dbPrintError(const char* type, const char* format, ...) __attribute__((format(printf, 2, 3)));
// False for a negative level, true without a backend, otherwise the backend's filter.
bool dbShouldPrint(int32_t level, const char* type);

// Formats into 1024 bytes at most; longer output is cut.
std::string FormatStdString(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string FormatStdStringV(const char* format, va_list args);
