#pragma once
// Engine paths on the Linux file system. Engine paths use '\' (and accept '/');
// the OS sees '/'. Names behave case-insensitively the way the engine expects:
// an existing component is taken as named when it exists, otherwise the first
// entry of its folder (in byte order) that equals it ignoring ASCII case.
// Folders searched that way are cached and kept exact through inotify (see
// PathLookup.cpp), so n new files in one folder cost O(n), not O(n^2).

#include <cstdint>
#include <string>

namespace vkKernel_n {

// Every '\' becomes '/'. A null path gives the empty text.
std::string ToOsPath(const char* path);

// OS path of an existing file or folder: the exact path when it exists, else each
// missing component matched case-insensitively. False when some component has no match.
bool ResolveExistingPath(const char* path, std::string& osPath);

// OS path for creating: the existing components resolved as above, the rest kept as named.
std::string ResolveCreatePath(const char* path);

// The OS path of the folder that holds `osPath` ("." for a bare name, "/" for a root entry).
std::string OsParentFolder(const std::string& osPath);

// Whole-folder reads made by the look-ups so far (tests and benchmarks).
uint64_t GetFolderReadCount();

// ASCII case-insensitive equality.
bool EqualsNoCaseAscii(const char* a, const char* b);

// Wildcard match of a file name: '*' matches any run, '?' one byte; ASCII case-insensitive.
bool MatchWildcard(const char* pattern, const char* name);

}  // namespace vkKernel_n
