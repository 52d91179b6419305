#include "CoreLogger/SyncLog.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <ctime>
#include <set>
#include <string>

#include "CoreString/StringUtils.h"

namespace corelogger {
namespace {
constexpr size_t k_MaxKeptCopies = 10;
constexpr size_t k_StampDigits = 14;
constexpr size_t k_MaxLineLength = 4095;

std::string OsPath(std::string path) {
  for (char& c : path)
    if (c == '\\') c = '/';
  return path;
}

// The folder "OldLogs" beside the log (in the working folder for a bare name).
std::string OldLogsFolder(const std::string& path) {
  const size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? std::string("OldLogs") : path.substr(0, slash + 1) + "OldLogs";
}

// True for <stem><14 digits>.<ext>, stem and extension compared ignoring case.
bool IsRotatedCopy(const std::string& name, const std::string& stem, const std::string& ext) {
  if (name.size() != stem.size() + k_StampDigits + 1 + ext.size()) return false;
  if (strncasecmp(name.c_str(), stem.c_str(), stem.size()) != 0) return false;
  for (size_t i = 0; i < k_StampDigits; ++i)
    if (!isdigit(static_cast<unsigned char>(name[stem.size() + i]))) return false;
  const size_t dot = stem.size() + k_StampDigits;
  return name[dot] == '.' && strcasecmp(name.c_str() + dot + 1, ext.c_str()) == 0;
}

// Moves without replacing an existing target, as the original platform's move does.
bool MoveNoReplace(const std::string& from, const std::string& to) {
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  struct stat st;
  return stat(to.c_str(), &st) != 0 && rename(from.c_str(), to.c_str()) == 0;
}
}  // namespace

void RotateLogFile(const char* path) {
  if (path == nullptr) return;
  const std::string fullPath(path);
  const std::string fileName = StringUtils_n::GetFileName(fullPath);
  const std::string ext = StringUtils_n::Trim(StringUtils_n::GetExtension(fullPath), ".");
  const size_t cut = ext.size() + 1;
  const std::string stem = fileName.size() > cut ? fileName.substr(0, fileName.size() - cut) : std::string();
  const std::string folder = OsPath(OldLogsFolder(fullPath));

  struct stat st;
  if (stat(OsPath(fullPath).c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    struct tm local;
    const time_t changed = st.st_mtime;
    if (localtime_r(&changed, &local) != nullptr) {
      char rotated[1024];
      snprintf(rotated, sizeof rotated, "%s/%s%d%02d%02d%02d%02d%02d.%s", folder.c_str(), stem.c_str(),
               local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
               ext.c_str());
      mkdir(folder.c_str(), 0755);
      MoveNoReplace(OsPath(fullPath), rotated);
    }
  }

  std::set<std::string> copies;
  if (DIR* dir = opendir(folder.c_str())) {
    while (dirent* entry = readdir(dir)) {
      if (IsRotatedCopy(entry->d_name, stem, ext)) copies.insert(folder + "/" + entry->d_name);
    }
    closedir(dir);
  }
  size_t excess = copies.size() > k_MaxKeptCopies ? copies.size() - k_MaxKeptCopies : 0;
  for (auto it = copies.begin(); excess > 0; ++it, --excess) unlink(it->c_str());
}

SyncLog::SyncLog(const char* fileName) : m_FileName(fileName) { RotateLogFile(m_FileName.GetCString()); }

SyncLog::~SyncLog() {
  if (m_nFile >= 0) close(m_nFile);
}

bool SyncLog::Write(int32_t level, const char* source, const char* message) {
  if (m_nFile < 0) {
    m_nFile = open(OsPath(m_FileName.GetCString()).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (m_nFile < 0) return false;
  }
  const char* word = level == 2 ? "WARNING" : level == 3 ? "ERROR" : "INFO";
  const time_t now = time(nullptr);
  struct tm local = {};
  localtime_r(&now, &local);
  char line[k_MaxLineLength + 1];
  int n = snprintf(line, sizeof line, "[%04u-%02u-%02u %02u:%02u:%02u] %s: %s - %s\r\n",
                   static_cast<unsigned>(local.tm_year + 1900), static_cast<unsigned>(local.tm_mon + 1),
                   static_cast<unsigned>(local.tm_mday), static_cast<unsigned>(local.tm_hour),
                   static_cast<unsigned>(local.tm_min), static_cast<unsigned>(local.tm_sec), word, source ? source : "",
                   message ? message : "");
  if (n < 0) return false;
  size_t length = static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : k_MaxLineLength;
  const char* p = line;
  while (length > 0) {
    ssize_t written = write(m_nFile, p, length);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    p += written;
    length -= static_cast<size_t>(written);
  }
  return true;
}

}  // namespace corelogger
