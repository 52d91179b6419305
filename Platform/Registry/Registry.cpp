/*
 * Keeps text settings in one XML file that is parsed again for each read or write, so nothing is
 * cached between calls. A read takes the process mutex, loads the file and then searches its own
 * copy. A write goes through ModifyHive, which takes the mutex, then the file lock, and loads,
 * edits and saves while holding both. Reads need no file lock because SaveHive swaps in a finished
 * file by rename, so a reader opens either the old hive or the new one.
 */
#include "Platform/Registry/Registry.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <vector>

#include "Platform/Kernel/DiagnosticLog.h"
#include "ThirdParty/BoundedXMLDocument.h"

namespace registry_n {

namespace {

constexpr const char* k_FolderName = "Varnek";
constexpr const char* k_FileName = "Registry.xml";
constexpr const char* k_LockName = "Registry.lock";
constexpr const char* k_Channel = "Registry";
// Largest hive file read or written; a larger one is not ours.
constexpr size_t k_MaxFileBytes = 16u << 20;

struct Value_s {
  std::string m_sName;
  std::string m_sData;
};

// Keys and values stay in file order and duplicates are not merged; lookups return the first
// match, so a later duplicate is kept but never found.
struct Key_s {
  std::string m_sPath;
  std::vector<Value_s> m_cValues;
};

using Hive_t = std::vector<Key_s>;

// Serialises this process's readers and writers; the flock covers other processes.
std::mutex& HiveMutex() {
  static std::mutex s_Mutex;
  return s_Mutex;
}

// Backslash separators, no empty components: "software/Varnek\\x\" -> "software\Varnek\x".
std::string CanonicalKey(const char* key) {
  std::string out;
  std::string part;
  // The loop also handles the terminator, so the last component is flushed like the others.
  // "/a//b/" gives "a\b", while "" and "//" give an empty string.
  for (const char* p = key;; ++p) {
    if (*p == '\0' || *p == '\\' || *p == '/') {
      if (!part.empty()) {
        if (!out.empty()) out += '\\';
        out += part;
        part.clear();
      }
      if (*p == '\0') break;
    } else {
      part += *p;
    }
  }
  return out;
}

bool SameText(const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) == 0; }

// Makes one level only, so the parent must exist. errno is tested before stat can overwrite it; an
// existing folder, or a link to one, is accepted with its mode unchanged.
bool MakeFolder(const std::string& path) {
  if (mkdir(path.c_str(), 0700) == 0) return true;
  struct stat st;
  return errno == EEXIST && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The two failures differ for writers: after e_Damaged, ModifyHive renames the file and goes on
// with an empty hive, after e_Unreadable it gives up and leaves the file in place. Reads fail on
// both.
enum class HiveFile_e {
  e_Loaded,      // read (a missing or blank file is an empty hive)
  e_Unreadable,  // cannot be opened or read, or is not a plain file
  e_Damaged,     // not a registry file we could have written
};

// Reads the whole file into `text`; `exists` false for a missing file.
HiveFile_e ReadFileText(const std::string& path, std::string& text, bool& exists) {
  text.clear();
  exists = false;
  // Without O_NONBLOCK, opening a FIFO that has no writer would hang here, before the plain-file
  // check below could reject it.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    // The first write of a new user comes through here, so a missing file must count as loaded
    // rather than as a failure.
    if (errno == ENOENT) return HiveFile_e::e_Loaded;
    vkKernel_n::LogLine(vkKernel_n::e_LogError, k_Channel, "%s cannot be opened: %s\n", path.c_str(), strerror(errno));
    return HiveFile_e::e_Unreadable;
  }
  exists = true;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    vkKernel_n::LogLine(vkKernel_n::e_LogError, k_Channel, "%s is not a plain file\n", path.c_str());
    close(fd);
    return HiveFile_e::e_Unreadable;
  }
  if (static_cast<uint64_t>(st.st_size) > k_MaxFileBytes) {
    vkKernel_n::LogLine(vkKernel_n::e_LogError, k_Channel, "%s is larger than %zu bytes\n", path.c_str(),
                        k_MaxFileBytes);
    close(fd);
    return HiveFile_e::e_Damaged;
  }
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n < 0) {
      if (errno == EINTR) continue;
      vkKernel_n::LogLine(vkKernel_n::e_LogError, k_Channel, "%s cannot be read: %s\n", path.c_str(), strerror(errno));
      close(fd);
      return HiveFile_e::e_Unreadable;
    }
    if (n == 0) break;
    // The file may grow after fstat, so the limit is checked again on the bytes actually read.
    // Exactly 16777216 bytes still pass.
    if (text.size() + static_cast<size_t>(n) > k_MaxFileBytes) {
      vkKernel_n::LogLine(vkKernel_n::e_LogError, k_Channel, "%s is larger than %zu bytes\n", path.c_str(),
                          k_MaxFileBytes);
      close(fd);
      return HiveFile_e::e_Damaged;
    }
    text.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return HiveFile_e::e_Loaded;
}

// Loads the hive; a missing file, or one of only blanks, is an empty hive.
HiveFile_e LoadHive(const std::string& path, Hive_t& hive) {
  hive.clear();
  std::string text;
  bool exists = false;
  const HiveFile_e read = ReadFileText(path, text, exists);
  if (read != HiveFile_e::e_Loaded) return read;
  // Such a file has no root element, so without this exit the root check below would class it as
  // damaged.
  if (!exists || text.find_first_not_of(" \t\r\n") == std::string::npos) return HiveFile_e::e_Loaded;
  BoundedXMLDocument_c doc;
  doc.Parse(text.c_str());
  const TiXmlElement* root = doc.RootElement();
  // Tested before the general check so that too deep a file gets its own log line. The hive is
  // still empty on each failing return.
  if (doc.IsTooDeep()) {
    vkKernel_n::LogLine(vkKernel_n::e_LogError, k_Channel, "%s nests elements deeper than %d levels\n", path.c_str(),
                        k_nXMLMaxDepth);
    return HiveFile_e::e_Damaged;
  }
  if (doc.Error() || !root || std::string(root->Value()) != "Registry") {
    vkKernel_n::LogLine(vkKernel_n::e_LogError, k_Channel, "%s is not a registry file\n", path.c_str());
    return HiveFile_e::e_Damaged;
  }
  for (const TiXmlElement* k = root->FirstChildElement("Key"); k; k = k->NextSiblingElement("Key")) {
    const char* keyPath = k->Attribute("path");
    // A key without a path cannot be looked up; it is skipped here and so disappears from the file
    // at the next save.
    if (!keyPath) continue;
    Key_s key;
    // Canonical form on load lets a path spelled "software/x/" in the file match a lookup of
    // "Software\X".
    key.m_sPath = CanonicalKey(keyPath);
    for (const TiXmlElement* v = k->FirstChildElement("Value"); v; v = v->NextSiblingElement("Value")) {
      const char* name = v->Attribute("name");
      const char* data = v->Attribute("data");
      // A value without a name is dropped, one without data reads as an empty text.
      if (name) key.m_cValues.push_back({name, data ? data : ""});
    }
    hive.push_back(std::move(key));
  }
  return HiveFile_e::e_Loaded;
}

// Renames a damaged hive file to "Registry.xml.damaged-<date>-<time>" (with a number
// after a clash) so that a fresh hive can take its place; false when it stays.
bool MoveDamagedAside(const std::string& path) {
  char stamp[32] = "";
  const time_t now = time(nullptr);
  struct tm local;
  // If the local time is not available the stamp stays empty and the name ends in ".damaged-".
  if (localtime_r(&now, &local)) strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  std::string aside = path + ".damaged-" + stamp;
  struct stat st;
  // lstat also sees a dangling link as a taken name. The number runs from 1 to at most 99, which
  // bounds the search.
  for (int n = 1; lstat(aside.c_str(), &st) == 0 && n < 100; ++n)
    aside = path + ".damaged-" + stamp + "-" + std::to_string(n);
  if (rename(path.c_str(), aside.c_str()) != 0) {
    vkKernel_n::LogLine(vkKernel_n::e_LogError, k_Channel, "%s cannot be moved aside: %s\n", path.c_str(),
                        strerror(errno));
    return false;
  }
  vkKernel_n::LogLine(vkKernel_n::e_LogWarning, k_Channel, "Damaged %s moved to %s; a new one is started\n",
                      path.c_str(), aside.c_str());
  return true;
}

// Removes the temporary twins ("Registry.xml.tmp.<pid>") that writers which died
// before their rename left behind.
void RemoveStaleTwins(const std::string& folder) {
  // Runs under the hive lock from ModifyHive. Failing to open the folder or remove a twin does not
  // stop the write.
  DIR* dir = opendir(folder.c_str());
  if (!dir) return;
  const std::string prefix = std::string(k_FileName) + ".tmp.";
  while (const dirent* entry = readdir(dir)) {
    const char* name = entry->d_name;
    if (strncmp(name, prefix.c_str(), prefix.size()) != 0) continue;
    const char* digits = name + prefix.size();
    char* end = nullptr;
    const long pid = strtol(digits, &end, 10);
    // The whole rest of the name must be a number: "Registry.xml.tmp.12x" stops at 'x' and is
    // skipped. Zero and negative numbers must not reach kill, where they stand for process groups,
    // and the upper bound keeps the cast to pid_t exact.
    if (end == digits || *end != '\0' || pid <= 0 || pid > INT32_MAX || pid == getpid()) continue;
    // Signal 0 only probes. ESRCH alone proves that the process is gone; EPERM, for instance,
    // means it runs under another user, so its twin stays.
    if (kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    if (unlinkat(dirfd(dir), name, 0) == 0)
      vkKernel_n::LogLine(vkKernel_n::e_LogInfo, k_Channel, "Removed %s left by process %ld\n", name, pid);
  }
  closedir(dir);
}

// write may accept only part of the text: if 4096 of 10000 bytes go out, the next call starts at
// offset 4096. EINTR means nothing was written, so the same part is tried again.
bool WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

bool SaveHive(const std::string& folder, const std::string& path, const Hive_t& hive) {
  TiXmlDocument doc;
  // LinkEndChild hands each node to its parent, so the document frees the whole tree and nothing
  // is deleted here.
  doc.LinkEndChild(new TiXmlDeclaration("1.0", "UTF-8", ""));
  TiXmlElement* root = new TiXmlElement("Registry");
  doc.LinkEndChild(root);
  for (const Key_s& key : hive) {
    // A key whose last value was deleted is left out, which is how keys vanish from the file.
    if (key.m_cValues.empty()) continue;
    TiXmlElement* k = new TiXmlElement("Key");
    k->SetAttribute("path", key.m_sPath.c_str());
    for (const Value_s& value : key.m_cValues) {
      TiXmlElement* v = new TiXmlElement("Value");
      v->SetAttribute("name", value.m_sName.c_str());
      v->SetAttribute("data", value.m_sData.c_str());
      k->LinkEndChild(v);
    }
    root->LinkEndChild(k);
  }
  TiXmlPrinter printer;
  doc.Accept(&printer);
  // The same limit as in ReadFileText; a larger file would be classed as damaged by the next load.
  if (printer.Size() > k_MaxFileBytes) {
    vkKernel_n::LogLine(vkKernel_n::e_LogError, k_Channel, "%s would be larger than %zu bytes; not written\n",
                        path.c_str(), k_MaxFileBytes);
    return false;
  }

  // The twin lies in the hive's own folder because rename cannot cross file systems. The pid keeps
  // processes apart, the mutex the threads of one process.
  const std::string temp = path + ".tmp." + std::to_string(getpid());
  // O_TRUNC clears a leftover twin with this same pid, which RemoveStaleTwins skips. O_NOFOLLOW
  // makes the open fail if the name is a symbolic link.
  const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  // The data must reach the disk before the rename; otherwise a crash could leave the hive's name
  // on incomplete contents.
  bool ok = WriteAll(fd, printer.Str()) && fsync(fd) == 0;
  // close comes first in the expression so that the descriptor is released even when writing
  // failed.
  ok = close(fd) == 0 && ok;
  if (ok) ok = rename(temp.c_str(), path.c_str()) == 0;
  if (!ok) {
    unlink(temp.c_str());
    return false;
  }
  // Syncing the folder makes the rename itself durable. The new hive is already in place, so a
  // failure here does not change the result.
  const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    fsync(dir);
    close(dir);
  }
  return true;
}

// Holds the cross-process lock of the hive for a scope.
class HiveLock_c {
 public:
  // The lock needs a file of its own: each save replaces the hive by rename, so a lock on the hive
  // would stay with the old file. O_CLOEXEC keeps an executed child from holding the lock open.
  explicit HiveLock_c(const std::string& folder) {
    const std::string lockPath = folder + "/" + k_LockName;
    m_nFd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (m_nFd >= 0) {
      while (flock(m_nFd, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  ~HiveLock_c() {
    if (m_nFd >= 0) close(m_nFd);  // closing releases the lock
  }
  // A copy would close the same descriptor twice and release the lock early.
  HiveLock_c(const HiveLock_c&) = delete;
  HiveLock_c& operator=(const HiveLock_c&) = delete;
  bool IsHeld() const { return m_nFd >= 0; }

 private:
  int m_nFd = -1;
};

// The pointer refers into the vector and is valid only until the hive gains or loses a key.
Key_s* FindKey(Hive_t& hive, const std::string& canonical) {
  for (Key_s& key : hive)
    if (SameText(key.m_sPath, canonical)) return &key;
  return nullptr;
}

Value_s* FindValue(Key_s& key, const char* name) {
  for (Value_s& value : key.m_cValues)
    if (strcasecmp(value.m_sName.c_str(), name) == 0) return &value;
  return nullptr;
}

// Runs `edit` on the loaded hive and saves it when `edit` says so.
template <typename Edit>
bool ModifyHive(Edit edit) {
  std::string folder;
  if (!GetUserConfigFolder(folder, true)) return false;
  const std::string path = folder + "/" + k_FileName;
  // The mutex is taken first and, by reverse destruction, released last, after the file lock.
  std::lock_guard<std::mutex> guard(HiveMutex());
  HiveLock_c lock(folder);
  if (!lock.IsHeld()) return false;
  Hive_t hive;
  // Loading must follow locking: with a hive read earlier, the save would drop what another
  // process wrote in between.
  const HiveFile_e loaded = LoadHive(path, hive);
  if (loaded == HiveFile_e::e_Unreadable) return false;
  // This precedes the edit, so DeleteValue on a damaged file moves it aside, finds nothing in the
  // empty hive and returns false without writing a new one.
  if (loaded == HiveFile_e::e_Damaged && !MoveDamagedAside(path)) return false;
  // False from the edit means there is nothing to save; the call then fails and the file is not
  // rewritten.
  if (!edit(hive)) return false;
  RemoveStaleTwins(folder);
  return SaveHive(folder, path, hive);
}

}  // namespace

bool GetUserConfigFolder(std::string& folder, bool create) {
  std::string base;
  const char* xdg = getenv("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME is ignored, as an unset one is, and HOME decides. "/cfg//" becomes
  // "/cfg" and the result is "/cfg/Varnek".
  if (xdg && xdg[0] == '/') {
    base = xdg;
  } else {
    const char* home = getenv("HOME");
    if (!home || home[0] == '\0') return false;
    base = std::string(home) + "/.config";
  }
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  // The base must exist before the folder in it can be made, as MakeFolder creates a single level.
  if (create && !MakeFolder(base)) return false;
  folder = base + "/" + k_FolderName;
  return !create || MakeFolder(folder);
}

bool GetRegistryFilePath(std::string& path) {
  std::string folder;
  // Creates nothing, so a mere read leaves no folder behind.
  if (!GetUserConfigFolder(folder, false)) return false;
  path = folder + "/" + k_FileName;
  return true;
}

bool ReadString(const char* key, const char* name, std::string& value, size_t maxBytes) {
  if (!key || !name) return false;
  std::string path;
  if (!GetRegistryFilePath(path)) return false;
  Hive_t hive;
  {
    std::lock_guard<std::mutex> guard(HiveMutex());
    if (LoadHive(path, hive) != HiveFile_e::e_Loaded) return false;
  }
  Key_s* k = FindKey(hive, CanonicalKey(key));
  if (!k) return false;
  Value_s* v = FindValue(*k, name);
  // The terminator counts: "13" needs maxBytes of at least 3, and 0 always fails.
  if (!v || v->m_sData.size() + 1 > maxBytes) return false;
  value = v->m_sData;
  return true;
}

bool WriteString(const char* key, const char* name, const std::string& value) {
  if (!key || !name) return false;
  const std::string canonical = CanonicalKey(key);
  // A key made only of separators, or of nothing, names no place to store a value.
  if (canonical.empty()) return false;
  return ModifyHive([&](Hive_t& hive) {
    Key_s* k = FindKey(hive, canonical);
    if (!k) {
      hive.push_back({canonical, {}});
      // The pointer is taken after push_back, which may move the elements.
      k = &hive.back();
    }
    // Overwriting changes the data only; the key and the name keep the letter case of their first
    // writing.
    if (Value_s* v = FindValue(*k, name))
      v->m_sData = value;
    else
      k->m_cValues.push_back({name, value});
    return true;
  });
}

bool DeleteValue(const char* key, const char* name) {
  if (!key || !name) return false;
  const std::string canonical = CanonicalKey(key);
  return ModifyHive([&](Hive_t& hive) {
    Key_s* k = FindKey(hive, canonical);
    if (!k) return false;
    for (auto it = k->m_cValues.begin(); it != k->m_cValues.end(); ++it) {
      if (strcasecmp(it->m_sName.c_str(), name) == 0) {
        k->m_cValues.erase(it);
        // Returning at once matters, since erase has invalidated the iterator.
        return true;
      }
    }
    return false;
  });
}

bool GetUserName(std::string& name) {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf may return -1 for no fixed limit, hence the fallback size.
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw;
  struct passwd* result = nullptr;
  // A user without an entry gives return code 0 with a null result, so both are tested. The name
  // points into the buffer and is copied before that goes away.
  if (getpwuid_r(geteuid(), &pw, buffer.data(), buffer.size(), &result) != 0 || !result || !result->pw_name ||
      result->pw_name[0] == '\0')
    return false;
  name = result->pw_name;
  return true;
}

}  // namespace registry_n
