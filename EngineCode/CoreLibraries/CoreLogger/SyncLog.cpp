/*
 * Moves a finished log aside under a time-stamped name, prunes old copies, and writes a separate
 * log line by line. The SyncLog constructor calls RotateLogFile, and the first Write then creates
 * the file; the order matters because that first open truncates. The handle stays open between
 * writes until the destructor closes it.
 */
#include "CoreLogger/SyncLog.h"

#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <set>
#include <string>

#include "CoreDebug/UrlMask.h"
#include "CoreString/StringUtils.h"
#include "Platform/Kernel/Clock.h"
#include "Platform/Kernel/FileLayer.h"

namespace corelogger {
namespace {
constexpr size_t k_MaxKeptCopies = 10;
// Four digits for the year and two each for month, day, hour, minute and second.
constexpr size_t k_StampDigits = 14;
constexpr size_t k_MaxLineLength = 4095;

// The folder "OldLogs" beside the log (in the working folder for a bare name).
std::string OldLogsFolder(const std::string& path) {
  const size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? std::string("OldLogs") : path.substr(0, slash + 1) + "OldLogs";
}

// True for <stem><14 digits>.<ext>, stem and extension compared ignoring case.
bool IsRotatedCopy(const std::string& name, const std::string& stem, const std::string& ext) {
  // The exact length comes first: it keeps the indexing below in range and rejects longer stems.
  // With "Patcher" and "log" a copy has 7 + 14 + 1 + 3 = 25 characters.
  if (name.size() != stem.size() + k_StampDigits + 1 + ext.size()) return false;
  if (strncasecmp(name.c_str(), stem.c_str(), stem.size()) != 0) return false;
  for (size_t i = 0; i < k_StampDigits; ++i)
    if (!isdigit(static_cast<unsigned char>(name[stem.size() + i]))) return false;
  const size_t dot = stem.size() + k_StampDigits;
  return name[dot] == '.' && strcasecmp(name.c_str() + dot + 1, ext.c_str()) == 0;
}

}  // namespace

void RotateLogFile(const char* path) {
  if (path == nullptr) return;
  const std::string fullPath(path);
  const std::string fileName = StringUtils_n::GetFileName(fullPath);
  const std::string ext = StringUtils_n::Trim(StringUtils_n::GetExtension(fullPath), ".");
  const size_t cut = ext.size() + 1;
  // For "Patcher.log" the cut is 4, three letters and the dot, which leaves "Patcher". The size
  // test keeps the subtraction from wrapping around on very short names.
  const std::string stem = fileName.size() > cut ? fileName.substr(0, fileName.size() - cut) : std::string();
  const std::string folder = OldLogsFolder(fullPath);

  int64_t changedSeconds = 0;
  // When there is no log to move, only this block is skipped; the pruning below still runs.
  if (vkKernel_n::PathExists(fullPath.c_str()) && !vkKernel_n::IsDirectory(fullPath.c_str()) &&
      vkKernel_n::GetModifiedTime(fullPath.c_str(), &changedSeconds)) {
    struct tm local;
    const time_t changed = static_cast<time_t>(changedSeconds);
    if (localtime_r(&changed, &local) != nullptr) {
      char rotated[1024];
      snprintf(rotated, sizeof rotated, "%s/%s%d%02d%02d%02d%02d%02d.%s", folder.c_str(), stem.c_str(),
               local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
               ext.c_str());
      vkKernel_n::MakeDirectory(folder.c_str());
      // A copy from the same second is kept; the log then stays in place.
      vkKernel_n::MoveFileNoReplace(fullPath.c_str(), rotated);
    }
  }

  // The stamp has a fixed width with the largest unit first, so for equally spelled stems the
  // set's text order is also time order, oldest first.
  std::set<std::string> copies;
  vkKernel_n::FileFind_c find;
  if (find.Start((folder + "/*").c_str())) {
    do {
      if (IsRotatedCopy(find.Name(), stem, ext)) copies.insert(folder + "/" + find.Name());
    } while (find.Next());
  }
  // Twelve copies give an excess of 2, and the two at the front of the set are deleted.
  size_t excess = copies.size() > k_MaxKeptCopies ? copies.size() - k_MaxKeptCopies : 0;
  for (auto it = copies.begin(); excess > 0; ++it, --excess) vkKernel_n::DeleteFile(it->c_str());
}

SyncLog::SyncLog(const char* fileName) : m_FileName(fileName) { RotateLogFile(m_FileName.GetCString()); }

SyncLog::~SyncLog() {
  if (m_nFile >= 0) vkKernel_n::FileClose(m_nFile);
}

bool SyncLog::Write(int32_t level, const char* source, const char* message) {
  if (m_nFile < 0) {
    // A failed open leaves the handle negative, so the next call tries again.
    m_nFile = vkKernel_n::FileOpen(m_FileName.GetCString(), vkKernel_n::e_FileWrite | vkKernel_n::e_FileTruncate);
    if (m_nFile < 0) return false;
  }
  const char* word = level == 2 ? "WARNING" : level == 3 ? "ERROR" : "INFO";
  const time_t now = static_cast<time_t>(vkKernel_n::CalendarSeconds());
  // Zeroed so that a failed conversion still prints defined values.
  struct tm local = {};
  localtime_r(&now, &local);
  char line[k_MaxLineLength + 1];
  int n = snprintf(line, sizeof line, "[%04u-%02u-%02u %02u:%02u:%02u] %s: %s - %s\r\n",
                   static_cast<unsigned>(local.tm_year + 1900), static_cast<unsigned>(local.tm_mon + 1),
                   static_cast<unsigned>(local.tm_mday), static_cast<unsigned>(local.tm_hour),
                   static_cast<unsigned>(local.tm_min), static_cast<unsigned>(local.tm_sec), word, source ? source : "",
                   message ? message : "");
  if (n < 0) return false;
  // snprintf returns the length the full line would have had. A longer line is cut to 4095
  // characters and loses its closing CR LF.
  size_t length = static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : k_MaxLineLength;
  // URLs keep their passwords out of the file.
  const std::string cMasked = MaskUrlUserInfo(std::string(line, length));
  if (cMasked.size() != length) {
    length = cMasked.size() < k_MaxLineLength ? cMasked.size() : k_MaxLineLength;
    memcpy(line, cMasked.data(), length);
  }
  // A partial write counts as a failure too.
  return vkKernel_n::FileWrite(m_nFile, line, static_cast<uint32_t>(length)) == static_cast<int64_t>(length);
}

}  // namespace corelogger
