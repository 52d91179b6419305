/*
 * Fills the shared print state from a text file of log settings. Loading tries the ".local" file
 * first; parsing then puts defaults in place, reads the file into lines and turns each line into a
 * setter call, in file order, so a later line overrides an earlier one. The settings lock is held
 * for the whole parse. The file resolver is kept in an atomic, as it may be set while another
 * thread loads.
 */
#include "CoreDebug/dbConfig.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "CoreDebug/Assert.h"
#include "CoreDebug/dbLogFile.h"
#include "CoreDebug/dbPrintState.h"
#include "Platform/Kernel/FileLayer.h"

namespace {
constexpr size_t k_MaxLineLength = 255;

std::atomic<dbFileResolver_t> s_pResolver{nullptr};

// Reads the file's text lines (CR, LF or CRLF end a line; the end is not kept).
// A line longer than 255 characters is returned in pieces of 255.
bool ReadConfigLines(const char* name, std::vector<std::string>& lines) {
  // Without a resolver the name itself is the path; with one, its refusal counts as a file that
  // cannot be opened.
  std::string path = name;
  const dbFileResolver_t resolve = s_pResolver.load(std::memory_order_acquire);
  if (resolve && !resolve(name, path)) return false;
  int fd = vkKernel_n::FileOpen(path.c_str(), vkKernel_n::e_FileRead);
  if (fd == vkKernel_n::k_FileInvalidHandle) return false;
  std::string data;
  char buf[8192];
  for (;;) {
    int64_t n = vkKernel_n::FileRead(fd, buf, sizeof buf);
    if (n <= 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  vkKernel_n::FileClose(fd);
  const size_t n = data.size();
  size_t i = 0;
  while (i < n) {
    size_t end = data.find_first_of("\r\n", i);
    if (end == std::string::npos) end = n;
    size_t p = i;
    // Runs at least once, so a blank line gives one empty string, which ApplyLine skips. A line of
    // 600 characters gives pieces of 255, 255 and 90.
    do {
      lines.push_back(data.substr(p, std::min(k_MaxLineLength, end - p)));
      p += k_MaxLineLength;
    } while (p < end);
    i = end;
    // CRLF is stepped over as one line end; the bounds check covers a CR that is the file's last
    // byte.
    if (i < n) i += data[i] == '\r' && i + 1 < n && data[i + 1] == '\n' ? 2 : 1;
  }
  return true;
}

// The order matters: fixed settings are tried first and whatever is left is taken as a type name.
// A trailing space is enough to make a whole-line comparison fail.
void ApplyLine(dbPrintState_t* s, const std::string& text) {
  const char* line = text.c_str();
  char value[256];
  int number = 0;
  if (text.empty() || line[0] == '#') return;
  // At most seven characters are taken, so "IMPORTANTX" arrives as "IMPORTA".
  if (sscanf(line, "DebugLevel=%7s", value) == 1) {
    dbSetDebugLevelText(value);
  } else if (text == "TypeMode=inclusive") {
    dbSetTypeModeInclusive();
  } else if (text == "TypeMode=exclusive") {
    dbSetTypeModeExclusive();
  } else if (text == "UseCallback=false") {
    dbSetUseCallback(false);
  } else if (text == "TypeMode=select") {
    dbSetTypeModeSelect();
  } else if (text == "ShowImportant=false") {
    dbSetShowImportant(false);
  } else if (text == "Log4cxxFormat=true") {
    dbSetLog4cxxFormat(true);
  } else if (sscanf(line, "PrefixLevel=%d", &number) == 1) {
    // Numbers outside 0 to 7, negative ones included, are stored as 8.
    dbSetPrefixLevel(number >= 0 && number <= 7 ? number : 8);
  } else if (text == "PrintFlush=false" || text == "PrintFlush=true") {
    dbSetPrintFlush(text == "PrintFlush=true");
  } else if (text == "DateStamp=false" || text == "DateStamp=true") {
    dbSetDateStamp(text == "DateStamp=true");
  } else if (text == "PrefixColors=true" || text == "PrefixColors=false") {
    dbSetPrefixColors(text == "PrefixColors=true" ? 1 : 0);
  } else if (text == "PrintType=true" || text == "PrintType=false") {
    dbSetPrintType(text == "PrintType=true");
  } else if (sscanf(line, "LogFile=%199s", value) == 1) {
    dbOpenLogFile(value);
  } else if (text == "Win32Debug=false" || text == "Win32Debug=true") {
    dbSetWin32Debug(text == "Win32Debug=true");
  } else {
    // The tokenizer writes NULs into its text, so it works on a copy. "Patcher=5" splits into
    // "Patcher" and "5"; a line of delimiters alone gives no name and sets nothing.
    std::vector<char> copy(text.begin(), text.end());
    copy.push_back('\0');
    char* cursor = nullptr;
    const char* delimiters = " =\n\r";
    char* name = dbConfigTokenize(copy.data(), delimiters, &cursor);
    if (name == nullptr) return;
    char* level = dbConfigTokenize(nullptr, delimiters, &cursor);
    // A type without a level takes the general level in force at this line; a DebugLevel line
    // further down does not change it.
    dbSetTypeLevel(name, level ? atoi(level) : s->m_nDebugLevel.load());
  }
}
}  // namespace

char* dbConfigTokenize(char* text, const char* delimiters, char** cursor) {
  char* p = text;
  if (p == nullptr) {
    p = *cursor;
    if (p == nullptr) {
      vkReportAt("token != 0", "CoreDebug\\dbConfig", 61, e_AssertReturnOnDebug);
      return nullptr;
    }
  }
  p += strspn(p, delimiters);
  if (*p == '\0') {
    *cursor = p;
    return nullptr;
  }
  char* end = p + strcspn(p, delimiters);
  // At the end of the text the cursor stays on the final NUL, so the next call finds no token
  // instead of reading past the end.
  if (*end != '\0') *end++ = '\0';
  *cursor = end;
  return p;
}

bool dbParseConfigFile(const char* name) {
  dbPrintState_t* s = dbGetPrintState();
  if (s == nullptr) return true;
  std::lock_guard<std::recursive_mutex> lock(s->m_SettingsLock);
  // These defaults are set before the file is opened, so they hold even when it is missing or the
  // name is null. Settings not listed here, such as DateStamp, keep their earlier values unless
  // the file names them.
  dbClearTypes();
  dbSetTypeModeExclusive();
  dbSetPrefixColors(0);
  dbSetPrintType(false);
  dbSetUseCallback(true);
  dbSetLog4cxxFormat(false);
  std::vector<std::string> lines;
  if (name == nullptr || !ReadConfigLines(name, lines)) return false;
  for (const std::string& line : lines) ApplyLine(s, line);
  return true;
}

void dbSetFileResolver(dbFileResolver_t resolver) { s_pResolver.store(resolver, std::memory_order_release); }

void dbLoadConfig(const std::string& name) {
  // The two files are never combined: a ".local" file that opens, even an empty one, keeps the
  // main file from being read.
  if (!dbParseConfigFile((name + ".local").c_str())) dbParseConfigFile(name.c_str());
}
