/*
 * Filters, formats and writes log lines through one static print state, which installs itself as
 * the print backend when constructed. A line entering Print passes the filter, gets its stamp,
 * type and level prefix, is compared with the line before it, and goes to the outputs and the
 * callback. Settings are atomics, so Print reads them without the settings lock, while setters
 * store them under it; a change therefore takes effect from the next read, even in the middle of a
 * line. The line buffers and the repeat count belong to whoever holds the printing lock. The
 * setters do nothing while the state is not alive.
 */
#include "CoreDebug/dbPrintState.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "CoreDebug/Assert.h"
#include "CoreDebug/dbLogFile.h"
#include "Platform/Kernel/Clock.h"

namespace {
std::atomic<dbFrameNumberSource_t> s_pFrameSource{nullptr};
// The log id of the stamps; nothing in this system changes it.
const int32_t s_nLogId = 0;
// Depth of Print on this thread: output made while a line is written (by the
// file layer, say) must not touch the buffers of the line in progress.
thread_local int t_nPrintDepth = 0;
// Set while this thread raises a repeat alarm and writes the line that ended the
// run: lines said meanwhile (the alarm's report) raise none of their own.
thread_local bool t_bAlarmRaised = false;

// The calendar clock; false when it reads -1 (the time is unavailable).
bool ReadClock(time_t* pNow) {
  *pNow = static_cast<time_t>(vkKernel_n::CalendarSeconds());
  return *pNow != static_cast<time_t>(-1);
}

int32_t FrameNumber() {
  // Loaded once, so the null test and the call use the same pointer even if the source is replaced
  // meanwhile.
  dbFrameNumberSource_t source = s_pFrameSource.load(std::memory_order_relaxed);
  return source ? static_cast<int32_t>(source()) : 0;
}

// Raises the alarm of a long run of repeats, then prints the line that ended the
// run (the alarm is not raised again for it).
void RaiseRepeatAlarm(dbPrintState_t& state, const std::string& alarm, int32_t level, const char* type,
                      const char* text) {
  // The flag covers both calls because m_nRepeatCount is still above 50 here: without it, the
  // Print below would take the alarm branch again and recurse.
  t_bAlarmRaised = true;
  vkReportAt(alarm.c_str(), "CoreDebug\\dbPrint", 286, e_AssertSilent);
  state.Print(level, type, text);
  t_bAlarmRaised = false;
}

// Bounded, because dbSetTypeLevel fills a slot with strncpy: a name that takes the whole slot has
// no terminating NUL. Names equal in their first k_dbMessageTypeLength bytes count as one type.
bool TypeMatches(const char* slot, const char* type) { return strncmp(slot, type, k_dbMessageTypeLength) == 0; }

// The matching slot's index, or -1. Caller holds the type lock.
int FindType(dbPrintState_t* s, const char* type) {
  // Stops at the first free slot, so an entry behind a gap would never be found; dbRemoveType
  // closes gaps for this reason.
  for (int i = 0; i < k_dbMaxTypes && s->m_TypeTable[i][0] != '\0'; ++i)
    if (TypeMatches(s->m_TypeTable[i], type)) return i;
  return -1;
}

// Levels below 1 share INFO0, and those above 6 fall back to a plain ERROR without colour codes.
const char* PrefixText(int32_t level, bool colors) {
  if (level <= 0) return "INFO0: ";
  switch (level) {
    case 1:
      return "INFO1: ";
    case 2:
      return "INFO2: ";
    case 3:
      return colors ? "\033[31mWARNING\033[0m: " : "WARNING: ";
    case 4:
      return colors ? "\033[31m\033[1mDATAERROR\033[0m: " : "DATAERROR: ";
    case 5:
      return colors ? "\033[31m\033[1mERROR\033[0m: " : "ERROR: ";
    case 6:
      return colors ? "\033[34m\033[1mIMPORTANT\033[0m: " : "IMPORTANT: ";
    default:
      return "ERROR: ";
  }
}

// Static storage is zeroed before constructors run, so static initialisers that run earlier get
// null from dbGetPrintState.
dbPrintState_t s_PrintState;
}  // namespace

dbPrintState_t::dbPrintState_t() {
  m_nAlive.store(1);
  dbSetPrintBackend(this);
}

dbPrintState_t::~dbPrintState_t() {
  m_nAlive.store(0);
  // Uninstalls only itself: a backend installed later by someone else stays in place.
  if (dbGetPrintBackend() == this) dbSetPrintBackend(nullptr);
}

dbPrintState_t* dbGetPrintState() { return s_PrintState.m_nAlive.load() ? &s_PrintState : nullptr; }

std::recursive_mutex& dbGetPrintingLock() {
  // Allocated and never deleted, so that static destructors running at exit can still take the
  // lock.
  static std::recursive_mutex* s_pLock = new std::recursive_mutex;
  return *s_pLock;
}

bool _dbShouldOutput(dbPrintState_t* s, int32_t level, const char* type) {
  const int32_t mode = s->m_nTypeMode.load(std::memory_order_relaxed);
  const int32_t debugLevel = s->m_nDebugLevel.load(std::memory_order_relaxed);
  switch (mode) {
    case e_dbTypeModeInclusive:
    case e_dbTypeModeExclusive: {
      // In these two modes an important line depends on ShowImportant alone and skips both the
      // level and the type table. Select mode treats it like any other level.
      if (level == DB_IMPORTANT) return s->m_bShowImportant.load(std::memory_order_relaxed);
      if (level < debugLevel) return false;
      // A line without a type cannot be listed: exclusive mode lets it through, inclusive mode
      // drops it.
      if (type == nullptr) return mode == e_dbTypeModeExclusive;
      std::lock_guard<std::mutex> lock(s->m_TypeLock);
      const bool listed = FindType(s, type) >= 0;
      return mode == e_dbTypeModeInclusive ? listed : !listed;
    }
    // A listed type's own level replaces the debug level, whether lower or higher. With debug
    // level 3 and a type listed at 1, a level 2 line of that type passes, while one of an unlisted
    // type does not.
    case e_dbTypeModeSelect: {
      int32_t threshold = debugLevel;
      if (type != nullptr) {
        std::lock_guard<std::mutex> lock(s->m_TypeLock);
        const int i = FindType(s, type);
        if (i >= 0) threshold = s->m_TypeLevels[i];
      }
      return level >= threshold;
    }
    default:
      // Goes straight to stderr, since a log line would have to pass this same filter.
      fputs("ERROR, unknown nOutputMode in _dbShouldOutput!!\n", stderr);
      return false;
  }
}

bool dbPrintState_t::ShouldPrint(int32_t level, const char* type) { return _dbShouldOutput(this, level, type); }

void dbPrintState_t::Append(const char* text) { Append(text, strlen(text)); }

void dbPrintState_t::Append(const char* text, size_t length) {
  // One byte is kept for the NUL, so m_nLineLength never exceeds the buffer size less one and this
  // subtraction cannot wrap. Text beyond the room is cut silently.
  const size_t room = sizeof m_LineBuffer - 1 - m_nLineLength;
  if (length > room) length = room;
  memcpy(m_LineBuffer + m_nLineLength, text, length);
  m_nLineLength += length;
  m_LineBuffer[m_nLineLength] = '\0';
}

// Caller holds the printing lock, as dbWriteLogFile requires. With an open file, a line goes to
// the file and stdout, or to stderr and stdout when Win32Debug is set; the file is then skipped.
// Without a file it goes to stderr or stdout alone.
void dbPrintState_t::Output(const char* text, size_t length) {
  const bool fileOpen = dbIsLogFileOpen();
  if (m_nWin32Debug.load(std::memory_order_relaxed)) {
    fwrite(text, 1, length, stderr);
  } else if (fileOpen) {
    dbWriteLogFile(text, length);
  } else {
    fwrite(text, 1, length, stdout);
  }
  if (fileOpen) fwrite(text, 1, length, stdout);
}

void dbPrintState_t::Print(int32_t level, const char* type, const char* text) {
  // Tested before locking: the printing lock is recursive and would let this same thread in again.
  // Such text bypasses the filter and the layout.
  if (t_nPrintDepth > 0) {
    // Said while this thread writes a line: the buffers are in use.
    fputs(text, stderr);
    return;
  }
  {
    std::unique_lock<std::recursive_mutex> lock(dbGetPrintingLock());
    // Every way out below must lower the depth again, or this thread's later lines would all end
    // up on stderr as nested output.
    ++t_nPrintDepth;
    if (!_dbShouldOutput(this, level, type)) {
      --t_nPrintDepth;
      return;
    }
    m_nLineLength = 0;
    m_LineBuffer[0] = '\0';
    const bool log4cxx = m_bLog4cxxFormat.load(std::memory_order_relaxed);
    const bool printType = m_nPrintType.load(std::memory_order_relaxed) != 0;
    const bool colors = m_nPrefixColors.load(std::memory_order_relaxed) == 1;
    char typePart[k_dbMessageTypeLength + 8];
    if (printType) {
      if (type == nullptr) {
        strcpy(typePart, "[0] ");
      } else if (!log4cxx) {
        snprintf(typePart, sizeof typePart, "[%.48s] ", type);
      } else {
        // Slashes become dots, so "Net/Http" gives "Net.Http - ". The separator and its NUL need 4
        // of the 8 spare bytes in typePart.
        size_t n = strnlen(type, k_dbMessageTypeLength);
        for (size_t i = 0; i < n; ++i) typePart[i] = type[i] == '/' ? '.' : type[i];
        strcpy(typePart + n, " - ");
      }
    }
    char stamp[128];
    // The plain layout is stamp, type, prefix, with each part optional. The log4cxx layout is
    // stamp, prefix, type; its stamp and prefix ignore DateStamp and PrefixLevel.
    if (!log4cxx) {
      if (m_nDateStamp.load(std::memory_order_relaxed)) {
        Append("[");
        Append(_dbGetLogStamp(stamp, sizeof stamp));
        Append("] ");
      }
      if (printType) Append(typePart);
      if (level >= m_nPrefixLevel.load(std::memory_order_relaxed)) Append(PrefixText(level, colors));
    } else {
      Append(_dbGetLog4cxxStamp(stamp, sizeof stamp));
      Append(PrefixText(level, colors));
      if (printType) Append(typePart);
    }

    size_t length = strlen(text);
    // The clipped text, an added newline and the NUL take at most 32669 bytes, which fit the 32672
    // of m_Message.
    if (length > k_dbMaxMessageLength) length = k_dbMaxMessageLength;
    memcpy(m_Message, text, length);
    // Done before the comparison, so "abc" and "abc\n" count as the same message. It also means a
    // message is never empty and cannot match the initially empty m_PreviousMessage.
    if (length == 0 || m_Message[length - 1] != '\n') m_Message[length++] = '\n';
    m_Message[length] = '\0';

    // Compares only the level and the text: a new stamp or another type does not break a run. The
    // repeat is counted and nothing is written until a different line arrives.
    if (level == m_nPreviousLevel && strcmp(m_Message, m_PreviousMessage) == 0) {
      ++m_nRepeatCount;
      m_nLineLength = 0;
      m_LineBuffer[0] = '\0';
      --t_nPrintDepth;
      return;
    }
    // The first line of a run is written and not counted, so the alarm needs at least 52 equal
    // lines, and it is raised only when a different line ends the run.
    if (m_nRepeatCount > 50 && !t_bAlarmRaised) {
      // Raised before the line, with the lock released: the assertion
      // reports through the log itself, and its handler takes locks of its own.
      const std::string alarm = FormatStdString("Log message repeated %d times: %s", m_nRepeatCount, m_PreviousMessage);
      // The alarm text was copied above because other threads may change m_PreviousMessage once
      // the lock is released. The depth drops too, so that the report's lines reach the log rather
      // than stderr. m_nRepeatCount stays, so the next differing line still writes the repeat
      // note.
      m_nLineLength = 0;
      m_LineBuffer[0] = '\0';
      --t_nPrintDepth;
      lock.unlock();
      return RaiseRepeatAlarm(*this, alarm, level, type, text);
    }
    Append(m_Message, length);
    if (m_nRepeatCount > 0) {
      // Adds 1 for the line that was written first: 3 counted repeats are reported as 4 times. The
      // note precedes the new line and is not passed to the callback.
      int n = snprintf(m_RepeatNote, sizeof m_RepeatNote, "(Previous message was logged %d times in a row)\n",
                       m_nRepeatCount + 1);
      Output(m_RepeatNote, static_cast<size_t>(n));
    }
    Output(m_LineBuffer, m_nLineLength);
    // Runs with the printing lock held and the depth raised, so anything the callback prints on
    // this thread goes to stderr. The text is valid only during the call, as the buffer is reused.
    dbLogCallback_t callback = m_pCallback.load(std::memory_order_relaxed);
    if (callback != nullptr && m_nUseCallback.load(std::memory_order_relaxed)) callback(m_LineBuffer);
    m_nPreviousLevel = level;
    memcpy(m_PreviousMessage, m_Message, length + 1);
    m_nRepeatCount = 0;
    m_nLineLength = 0;
    m_LineBuffer[0] = '\0';
    --t_nPrintDepth;
  }
  // Outside the lock, so other threads can print during the flush; a null argument flushes every
  // open output stream of the process.
  if (m_nPrintFlush.load(std::memory_order_relaxed)) fflush(nullptr);
}

void SetLogCallback(dbLogCallback_t callback) {
  dbPrintState_t* s = dbGetPrintState();
  if (s == nullptr) return;
  std::lock_guard<std::recursive_mutex> lock(s->m_SettingsLock);
  // The pointer is stored before its use is switched on. Print does not take the settings lock, so
  // a line in progress may still reach the previous callback after this returns.
  s->m_pCallback.store(callback);
  s->m_nUseCallback.store(1);
}

std::string dbGetErrorHistory() {
  dbPrintState_t* s = dbGetPrintState();
  std::string out;
  if (s == nullptr) return out;
  std::lock_guard<std::recursive_mutex> lock(s->m_SettingsLock);
  for (int i = 0; i < k_dbErrorHistorySize; ++i) {
    // Walks the ring once from the current index: with index 3 it reads 3 to 99, then 0 to 2.
    const std::string& entry = s->m_ErrorHistory[(s->m_nErrorHistoryIndex + i) % k_dbErrorHistorySize];
    if (!entry.empty()) out += entry;
  }
  return out;
}

// Updates a listed type or adds it in the first free slot. When all 128 slots are used, a new name
// is ignored.
void dbSetTypeLevel(const char* name, int32_t level) {
  dbPrintState_t* s = dbGetPrintState();
  if (s == nullptr || name == nullptr) return;
  std::lock_guard<std::recursive_mutex> settings(s->m_SettingsLock);
  std::lock_guard<std::mutex> lock(s->m_TypeLock);
  int i = FindType(s, name);
  if (i < 0) {
    for (i = 0; i < k_dbMaxTypes && s->m_TypeTable[i][0] != '\0'; ++i) {
    }
    if (i == k_dbMaxTypes) return;
    strncpy(s->m_TypeTable[i], name, k_dbMessageTypeLength);
  }
  s->m_TypeLevels[i] = level;
}

void dbRemoveType(const char* name) {
  dbPrintState_t* s = dbGetPrintState();
  if (s == nullptr || name == nullptr) return;
  std::lock_guard<std::recursive_mutex> settings(s->m_SettingsLock);
  std::lock_guard<std::mutex> lock(s->m_TypeLock);
  int i = FindType(s, name);
  if (i < 0) return;
  // Moves later entries down with their levels to keep the used slots contiguous: removing B from
  // A, B, C leaves A, C.
  for (; i + 1 < k_dbMaxTypes; ++i) {
    memcpy(s->m_TypeTable[i], s->m_TypeTable[i + 1], k_dbMessageTypeLength);
    s->m_TypeLevels[i] = s->m_TypeLevels[i + 1];
  }
  // The move leaves the last slot as it was, so it is cleared; after a full table it would
  // otherwise remain as a duplicate.
  memset(s->m_TypeTable[k_dbMaxTypes - 1], 0, k_dbMessageTypeLength);
  s->m_TypeLevels[k_dbMaxTypes - 1] = 0;
}

// With an empty table, exclusive mode blocks no type, inclusive mode passes only important lines,
// and select mode applies the debug level to all.
void dbClearTypes() {
  dbPrintState_t* s = dbGetPrintState();
  if (s == nullptr) return;
  std::lock_guard<std::recursive_mutex> settings(s->m_SettingsLock);
  std::lock_guard<std::mutex> lock(s->m_TypeLock);
  memset(s->m_TypeTable, 0, sizeof s->m_TypeTable);
  memset(s->m_TypeLevels, 0, sizeof s->m_TypeLevels);
}

namespace {
// The field and value types are deduced separately, so an enum or a bool can be stored in an
// atomic of another type through the cast.
template <typename T, typename V>
void SetUnderLock(std::atomic<T> dbPrintState_t::*field, V value) {
  dbPrintState_t* s = dbGetPrintState();
  if (s == nullptr) return;
  std::lock_guard<std::recursive_mutex> lock(s->m_SettingsLock);
  (s->*field).store(static_cast<T>(value));
}
}  // namespace

void dbSetTypeModeInclusive() { SetUnderLock(&dbPrintState_t::m_nTypeMode, e_dbTypeModeInclusive); }
void dbSetTypeModeExclusive() { SetUnderLock(&dbPrintState_t::m_nTypeMode, e_dbTypeModeExclusive); }
void dbSetTypeModeSelect() { SetUnderLock(&dbPrintState_t::m_nTypeMode, e_dbTypeModeSelect); }

void dbSetDebugLevelText(const char* text) {
  char* end = nullptr;
  long value = text ? strtol(text, &end, 10) : 0;
  // Leading digits are enough: "5abc" gives 5, while "abc" gives 3. The null test comes first
  // because `end` is set only by strtol.
  if (text == nullptr || end == text) value = 3;
  SetUnderLock(&dbPrintState_t::m_nDebugLevel, static_cast<int32_t>(value));
}

void dbSetShowImportant(bool show) { SetUnderLock(&dbPrintState_t::m_bShowImportant, show); }
void dbSetPrefixLevel(int32_t level) { SetUnderLock(&dbPrintState_t::m_nPrefixLevel, level); }
void dbSetPrintFlush(bool flush) { SetUnderLock(&dbPrintState_t::m_nPrintFlush, flush ? 1 : 0); }
void dbSetDateStamp(bool on) { SetUnderLock(&dbPrintState_t::m_nDateStamp, on ? 1 : 0); }
// Only the value 1 turns colours on; Print treats any other as off.
void dbSetPrefixColors(int32_t colors) { SetUnderLock(&dbPrintState_t::m_nPrefixColors, colors); }
void dbSetPrintType(bool on) { SetUnderLock(&dbPrintState_t::m_nPrintType, on ? 1 : 0); }
// Leaves the callback pointer alone, so output to it can be paused and resumed without installing
// it again.
void dbSetUseCallback(bool on) { SetUnderLock(&dbPrintState_t::m_nUseCallback, on ? 1 : 0); }
void dbSetLog4cxxFormat(bool on) { SetUnderLock(&dbPrintState_t::m_bLog4cxxFormat, on); }
void dbSetWin32Debug(bool on) { SetUnderLock(&dbPrintState_t::m_nWin32Debug, on ? 1 : 0); }

void dbResetConfig() {
  dbPrintState_t* s = dbGetPrintState();
  if (s == nullptr) return;
  std::lock_guard<std::recursive_mutex> lock(s->m_SettingsLock);
  s->m_nDebugLevel.store(3);
  s->m_bShowImportant.store(true);
  // Above the highest named level, 6, so plain lines at the named levels carry no prefix.
  s->m_nPrefixLevel.store(8);
  s->m_nTypeMode.store(e_dbTypeModeExclusive);
  s->m_nPrintFlush.store(1);
  s->m_nPrefixColors.store(0);
  s->m_pCallback.store(nullptr);
  // Only the reading position is reset; the entries themselves stay.
  s->m_nErrorHistoryIndex = 0;
}

// The result has no outer brackets, because Print adds them: "date #12] [ID:0" becomes "[date #12]
// [ID:0] ". The time is UTC. On failure the buffer holds an empty string and the notice goes
// directly to stderr, as a line may be under construction.
const char* _dbGetLogStamp(char* buffer, size_t size) {
  if (size == 0) return buffer;
  buffer[0] = '\0';
  time_t now;
  struct tm tmNow;
  char date[64];
  if (!ReadClock(&now) || gmtime_r(&now, &tmNow) == nullptr ||
      strftime(date, sizeof date, "%Y-%m-%d %H:%M:%SZ", &tmNow) == 0) {
    fputs("_dbGetLogStamp(): Couldn't get time...\n", stderr);
    return buffer;
  }
  snprintf(buffer, size, "%s #%d] [ID:%d", date, FrameNumber(), s_nLogId);
  return buffer;
}

// Unlike _dbGetLogStamp, this includes its brackets and a trailing space. The fallbacks differ on
// purpose of cause: 00:00:00 when the clock gave no time, 00:00:01 when the time could not be
// converted or formatted.
const char* _dbGetLog4cxxStamp(char* buffer, size_t size) {
  if (size == 0) return buffer;
  time_t now;
  struct tm tmNow;
  char date[64];
  if (!ReadClock(&now)) {
    snprintf(buffer, size, "[00:00:00 #%d] ", FrameNumber());
  } else if (gmtime_r(&now, &tmNow) == nullptr || strftime(date, sizeof date, "[%Y-%m-%d %H:%M:%SZ ", &tmNow) == 0) {
    snprintf(buffer, size, "[00:00:01 #%d] ", FrameNumber());
  } else {
    snprintf(buffer, size, "%s#%d] [ID:%d] ", date, FrameNumber(), s_nLogId);
  }
  return buffer;
}

// Uses local time, unlike the two stamps. After a null return the buffer's contents must not be
// used.
const char* _dbGetDate(char* buffer, size_t size) {
  time_t now;
  struct tm tmNow;
  if (size == 0 || !ReadClock(&now) || localtime_r(&now, &tmNow) == nullptr ||
      strftime(buffer, size, "%a %b %d %Y %H:%M:%S", &tmNow) == 0) {
    fputs("_dbGetDate(): Couldn't get time...\n", stderr);
    return nullptr;
  }
  return buffer;
}

// The source is called on whichever thread prints, with the printing lock held, so it should be
// quick and must not wait for a thread that needs that lock.
void dbSetFrameNumberSource(dbFrameNumberSource_t source) { s_pFrameSource.store(source, std::memory_order_relaxed); }
