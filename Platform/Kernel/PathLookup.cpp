#include "Platform/Kernel/PathLookup.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cstring>
#include <vector>

namespace kernel_n {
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

// First entry of `folder` (byte order) equal to `name` ignoring case; false when none.
bool FindNoCase(const std::string& folder, const std::string& name, std::string& match) {
  DIR* dir = opendir(folder.empty() ? "." : folder.c_str());
  if (!dir) return false;
  bool found = false;
  while (struct dirent* entry = readdir(dir)) {
    if (!EqualsNoCaseAscii(entry->d_name, name.c_str())) continue;
    if (!found || strcmp(entry->d_name, match.c_str()) < 0) match = entry->d_name;
    found = true;
  }
  closedir(dir);
  return found;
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
  bool missing = false;
  for (const std::string& part : parts) {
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

}  // namespace kernel_n
