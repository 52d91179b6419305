#include "Platform/Kernel/PathLookup.h"

#include <dirent.h>
#include <pthread.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <set>
#include <unordered_map>
#include <vector>

namespace vkKernel_n {
namespace {

char FoldAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool LinkExists(const std::string& osPath) {
  struct stat st;
  return lstat(osPath.c_str(), &st) == 0;
}

std::string Join(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  if (folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

std::string FoldName(const char* name) {
  std::string folded = name;
  for (char& c : folded) c = FoldAscii(c);
  return folded;
}

std::atomic<uint64_t> s_nFolderReads{0};
// Set in a child made by fork(): it shares the parent's inotify queue, and reading it
// there would take the parent's events. The child reads its folders every time.
std::atomic<bool> s_bForkedChild{false};

// Calls `f` with the name of every entry of `folder` but "." and ".."; false when
// the folder does not open.
template <class F>
bool ReadFolder(const std::string& folder, F f) {
  DIR* dir = opendir(folder.empty() ? "." : folder.c_str());
  if (!dir) return false;
  s_nFolderReads.fetch_add(1, std::memory_order_relaxed);
  while (struct dirent* entry = readdir(dir)) {
    if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
    f(entry->d_name);
  }
  closedir(dir);
  return true;
}

// The names of recently searched folders, grouped by their case-folded form, so that
// a lookup in a large folder (a new file among thousands) reads it once, not once per
// file. The names stay exact: each cached folder has an inotify watch, and every
// event (a create, delete or rename by this program or any other) is applied before
// the next look, so a change made before a lookup began is always seen. A folder is
// known by its device and inode, re-read from its path at each look. Without
// inotify, or when a watch cannot be had, the folder is read every time.
class FolderCache_c {
 public:
  // First entry of `folder` (byte order) equal to `name` ignoring case.
  bool Find(const std::string& folder, const std::string& name, std::string& match) {
    const std::string osFolder = folder.empty() ? "." : folder;
    // Before the lock: a fork may have copied it held.
    if (s_bForkedChild.load(std::memory_order_relaxed)) return FindUncached(osFolder, name, match);
    std::lock_guard<std::mutex> lock(m_Lock);
    const Names_t* names = Open() ? Get(osFolder) : nullptr;
    if (!names) return FindUncached(osFolder, name, match);
    auto it = names->find(FoldName(name.c_str()));
    if (it == names->end() || it->second.empty()) return false;
    match = *it->second.begin();
    return true;
  }

 private:
  using Names_t = std::unordered_map<std::string, std::set<std::string>>;
  struct Folder_s {
    dev_t m_nDevice = 0;
    ino_t m_nInode = 0;
    uint64_t m_nLastUse = 0;
    Names_t m_Names;
  };
  static constexpr size_t k_MaxFolders = 32;
  static constexpr uint32_t k_Events = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ONLYDIR;

  static bool FindUncached(const std::string& folder, const std::string& name, std::string& match) {
    bool found = false;
    ReadFolder(folder, [&](const char* entry) {
      if (!EqualsNoCaseAscii(entry, name.c_str())) return;
      if (!found || strcmp(entry, match.c_str()) < 0) match = entry;
      found = true;
    });
    return found;
  }

  bool Open() {
    if (m_nInotify == k_NotTried) {
      m_nInotify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
      if (m_nInotify < 0 || pthread_atfork(nullptr, nullptr, [] { s_bForkedChild.store(true); }) != 0) {
        if (m_nInotify >= 0) close(m_nInotify);
        m_nInotify = k_Unavailable;
      }
    }
    return m_nInotify >= 0;
  }

  // The cached names of `folder`, read and watched when new; none when it cannot be watched.
  const Names_t* Get(const std::string& folder) {
    Drain();
    struct stat st;
    if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return nullptr;
    ++m_nUse;
    for (auto& [wd, cached] : m_Folders) {
      if (cached.m_nDevice == st.st_dev && cached.m_nInode == st.st_ino) {
        cached.m_nLastUse = m_nUse;
        return &cached.m_Names;
      }
    }
    if (m_Folders.size() >= k_MaxFolders) Evict();
    const int wd = inotify_add_watch(m_nInotify, folder.c_str(), k_Events);
    if (wd < 0) return nullptr;
    struct stat watched;
    // The path may have changed between the two looks: then nothing is cached.
    if (stat(folder.c_str(), &watched) != 0 || watched.st_dev != st.st_dev || watched.st_ino != st.st_ino) {
      if (m_Folders.find(wd) == m_Folders.end()) inotify_rm_watch(m_nInotify, wd);
      return nullptr;
    }
    Folder_s& cached = m_Folders[wd];  // a reused watch number replaces what it named
    cached = Folder_s();
    cached.m_nDevice = st.st_dev;
    cached.m_nInode = st.st_ino;
    cached.m_nLastUse = m_nUse;
    const bool read =
        ReadFolder(folder, [&cached](const char* entry) { cached.m_Names[FoldName(entry)].insert(entry); });
    if (!read) {
      Drop(wd);
      return nullptr;
    }
    // Changes made while the folder was read: applying them again is harmless, since
    // each event states what its name is afterwards.
    Drain();
    auto it = m_Folders.find(wd);
    return it == m_Folders.end() ? nullptr : &it->second.m_Names;
  }

  // Applies every queued event.
  void Drain() {
    alignas(struct inotify_event) char buffer[16384];
    for (;;) {
      const ssize_t got = read(m_nInotify, buffer, sizeof buffer);
      if (got <= 0) return;
      for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(struct inotify_event)) <= got;) {
        const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
        at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
        Apply(*event);
      }
    }
  }

  void Apply(const struct inotify_event& event) {
    if (event.mask & IN_Q_OVERFLOW) {
      // Events were lost: nothing cached can be trusted.
      while (!m_Folders.empty()) Drop(m_Folders.begin()->first);
      return;
    }
    auto it = m_Folders.find(event.wd);
    if (it == m_Folders.end()) return;
    if (event.mask & IN_IGNORED) {  // the folder is gone, or its watch was removed
      m_Folders.erase(it);
      return;
    }
    if (event.len == 0 || event.name[0] == 0) return;
    Names_t& names = it->second.m_Names;
    const std::string folded = FoldName(event.name);
    if (event.mask & (IN_CREATE | IN_MOVED_TO)) {
      names[folded].insert(event.name);
    } else if (event.mask & (IN_DELETE | IN_MOVED_FROM)) {
      auto group = names.find(folded);
      if (group != names.end()) {
        group->second.erase(event.name);
        if (group->second.empty()) names.erase(group);
      }
    }
  }

  void Drop(int wd) {
    m_Folders.erase(wd);
    inotify_rm_watch(m_nInotify, wd);
  }

  void Evict() {
    auto oldest = m_Folders.begin();
    for (auto it = m_Folders.begin(); it != m_Folders.end(); ++it)
      if (it->second.m_nLastUse < oldest->second.m_nLastUse) oldest = it;
    if (oldest != m_Folders.end()) Drop(oldest->first);
  }

  static constexpr int k_NotTried = -2;
  static constexpr int k_Unavailable = -1;
  std::mutex m_Lock;
  int m_nInotify = k_NotTried;  // kept open for the life of the process
  uint64_t m_nUse = 0;
  std::unordered_map<int, Folder_s> m_Folders;  // by watch
};

FolderCache_c& GetFolderCache() {
  static FolderCache_c* s_pCache = new FolderCache_c;  // never destroyed: used until exit
  return *s_pCache;
}

bool FindNoCase(const std::string& folder, const std::string& name, std::string& match) {
  return GetFolderCache().Find(folder, name, match);
}

// Walks the components of `osPath`; with `forCreate` the missing tail is kept as named.
bool Lookup(const std::string& osPath, bool forCreate, std::string& out) {
  if (osPath.empty()) return false;
  if (LinkExists(osPath)) {
    out = osPath;
    return true;
  }
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= osPath.size()) {
    size_t end = osPath.find('/', start);
    if (end == std::string::npos) end = osPath.size();
    if (end > start) parts.push_back(osPath.substr(start, end - start));
    start = end + 1;
  }
  std::string current = osPath[0] == '/' ? "/" : "";
  size_t first = 0;
  // Most paths that do not exist name a new entry of an existing folder. When the
  // folder exists as named, so does each folder above it, and the walk below would
  // keep them all as named: only the last name needs a look.
  if (parts.size() > 1) {
    std::string parent = current;
    for (size_t i = 0; i + 1 < parts.size(); ++i) parent = Join(parent, parts[i]);
    if (LinkExists(parent)) {
      current = parent;
      first = parts.size() - 1;
    }
  }
  bool missing = false;
  for (size_t i = first; i < parts.size(); ++i) {
    const std::string& part = parts[i];
    std::string candidate = Join(current, part);
    if (!missing && part != "." && part != ".." && !LinkExists(candidate)) {
      std::string match;
      if (FindNoCase(current, part, match)) {
        candidate = Join(current, match);
      } else {
        if (!forCreate) return false;
        missing = true;
      }
    }
    current = candidate;
  }
  if (osPath.back() == '/' && !current.empty() && current.back() != '/') current += '/';
  out = current;
  return true;
}

}  // namespace

std::string ToOsPath(const char* path) {
  std::string os = path ? path : "";
  for (char& c : os)
    if (c == '\\') c = '/';
  return os;
}

bool ResolveExistingPath(const char* path, std::string& osPath) { return Lookup(ToOsPath(path), false, osPath); }

std::string ResolveCreatePath(const char* path) {
  std::string os = ToOsPath(path);
  std::string out;
  return Lookup(os, true, out) ? out : os;
}

std::string OsParentFolder(const std::string& osPath) {
  std::string path = osPath;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

uint64_t GetFolderReadCount() { return s_nFolderReads.load(std::memory_order_relaxed); }

bool EqualsNoCaseAscii(const char* a, const char* b) {
  for (; *a && *b; ++a, ++b)
    if (FoldAscii(*a) != FoldAscii(*b)) return false;
  return *a == *b;
}

bool MatchWildcard(const char* pattern, const char* name) {
  // Iterative match with backtracking to the last '*'.
  const char* starPattern = nullptr;
  const char* starName = nullptr;
  while (*name) {
    if (*pattern == '*') {
      starPattern = ++pattern;
      starName = name;
    } else if (*pattern && (*pattern == '?' || FoldAscii(*pattern) == FoldAscii(*name))) {
      ++pattern;
      ++name;
    } else if (starPattern) {
      pattern = starPattern;
      name = ++starName;
    } else {
      return false;
    }
  }
  while (*pattern == '*') ++pattern;
  return *pattern == 0;
}

}  // namespace vkKernel_n
