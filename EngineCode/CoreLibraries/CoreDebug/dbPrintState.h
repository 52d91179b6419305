#pragma once
// The log system behind dbPrint: one process-wide print state with the filter by
// level and message type, the line layout (stamp, type, level prefix), repeat
// suppression and the outputs (debugger stand-in stderr, log file, stdout, a
// callback). The print state exists from static initialisation to termination
// and is installed as the print backend; every setting starts at zero, which
// lets no line through until dbResetConfig.
//
// Locks: the settings lock (recursive) is held by setters and the whole
// configuration load; the printing lock (recursive) is held while a line is
// built and written and while log files open or close; the type table has a
// leaf lock of its own. Order: settings, then printing, then the table.

#include <atomic>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>

#include "CoreDebug/DebugPrint.h"

constexpr int32_t k_dbMaxTypes = 128;
constexpr size_t k_dbLineBufferSize = 32768;
constexpr size_t k_dbMessageBufferSize = 32672;
constexpr size_t k_dbMaxMessageLength = 32667;
constexpr int32_t k_dbErrorHistorySize = 100;

enum dbTypeMode_e : int32_t {
  e_dbTypeModeInclusive = 0,
  e_dbTypeModeExclusive = 1,
  e_dbTypeModeSelect = 2,
};

using dbLogCallback_t = void (*)(const char* line);

class dbPrintState_t : public dbPrintBackend_c {
 public:
  dbPrintState_t();
  ~dbPrintState_t() override;

  bool ShouldPrint(int32_t level, const char* type) override;
  void Print(int32_t level, const char* type, const char* text) override;

  std::atomic<int32_t> m_nDebugLevel{0};
  std::atomic<int32_t> m_nPrefixLevel{0};
  std::atomic<int32_t> m_nUseCallback{0};
  std::atomic<int32_t> m_nTypeMode{0};
  // Used slots are contiguous from the start; a slot whose first byte is NUL is free.
  char m_TypeTable[k_dbMaxTypes][k_dbMessageTypeLength] = {};
  int32_t m_TypeLevels[k_dbMaxTypes] = {};
  std::atomic<int32_t> m_nPrintFlush{0};
  std::atomic<int32_t> m_nDateStamp{0};
  std::atomic<int32_t> m_nPrefixColors{0};
  std::atomic<int32_t> m_nPrintType{0};
  std::atomic<bool> m_bLog4cxxFormat{false};
  std::atomic<int32_t> m_nWin32Debug{0};
  std::atomic<int32_t> m_nAlive{0};
  std::atomic<dbLogCallback_t> m_pCallback{nullptr};
  std::atomic<bool> m_bShowImportant{false};
  std::recursive_mutex m_SettingsLock;
  std::mutex m_TypeLock;  // guards the type table and its levels
  int32_t m_nErrorHistoryIndex = 0;
  std::string m_ErrorHistory[k_dbErrorHistorySize];

 private:
  // Printing state, guarded by the printing lock.
  char m_LineBuffer[k_dbLineBufferSize] = {};
  size_t m_nLineLength = 0;
  char m_Message[k_dbMessageBufferSize] = {};
  char m_PreviousMessage[k_dbMessageBufferSize] = {};
  int32_t m_nPreviousLevel = 0;
  int32_t m_nRepeatCount = 0;
  char m_RepeatNote[128] = {};

  void Append(const char* text);
  void Append(const char* text, size_t length);
  void Output(const char* text, size_t length);
};

// The print state while it is alive, else null.
dbPrintState_t* dbGetPrintState();
// The printing lock (lives for the whole process).
std::recursive_mutex& dbGetPrintingLock();

// The filter: level, TypeMode, type table and ShowImportant.
bool _dbShouldOutput(dbPrintState_t* state, int32_t level, const char* type);

void SetLogCallback(dbLogCallback_t callback);
std::string dbGetErrorHistory();

// Type table.
void dbSetTypeLevel(const char* name, int32_t level);
void dbRemoveType(const char* name);
void dbClearTypes();
void dbSetTypeModeInclusive();
void dbSetTypeModeExclusive();
void dbSetTypeModeSelect();

// Settings, each under the settings lock.
void dbSetDebugLevelText(const char* text);  // 3 when the text holds no number
void dbSetShowImportant(bool show);
void dbSetPrefixLevel(int32_t level);
void dbSetPrintFlush(bool flush);
void dbSetDateStamp(bool on);
void dbSetPrefixColors(int32_t colors);
void dbSetPrintType(bool on);
void dbSetUseCallback(bool on);
void dbSetLog4cxxFormat(bool on);
void dbSetWin32Debug(bool on);

// DebugLevel 3, ShowImportant on, PrefixLevel 8, TypeMode exclusive, PrintFlush on,
// PrefixColors 0, no callback; DateStamp, PrintType, Log4cxxFormat, Win32Debug,
// UseCallback and the type table keep their values.
void dbResetConfig();

// Stamps. Each returns its buffer (null from _dbGetDate when the time is unavailable).
const char* _dbGetLogStamp(char* buffer, size_t size);
const char* _dbGetLog4cxxStamp(char* buffer, size_t size);
const char* _dbGetDate(char* buffer, size_t size);

// The stamps read the kernel's calendar clock (tests replace it); a reading of
// -1 s means the time is unavailable.
// The frame counter shown in stamps; installed by the time source.
using dbFrameNumberSource_t = uint32_t (*)();
void dbSetFrameNumberSource(dbFrameNumberSource_t source);
