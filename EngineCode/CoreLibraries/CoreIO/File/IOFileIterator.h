#pragma once
// Iterates the files and folders that match a wildcard pattern ("Logs\*.log"):
// with IOFILEFLAG_Absolute the pattern as given, otherwise under each search
// path in order. "." and ".." are never returned. Entries of one folder come in
// byte order of their names.

#include <cstdint>
#include <string>

#include "Platform/Kernel/FileLayer.h"

class IOFileIterator {
 public:
  static constexpr size_t k_PatternLimit = 512;
  static constexpr size_t k_PathSize = 1024;

  IOFileIterator() = default;
  IOFileIterator(const char* pattern, uint32_t flags);
  ~IOFileIterator() { Close(); }
  IOFileIterator(const IOFileIterator&) = delete;
  IOFileIterator& operator=(const IOFileIterator&) = delete;

  // False for a missing pattern or one of 512 bytes or more; ends any running search.
  bool SetPattern(const char* pattern, uint32_t flags);
  // Moves to the next entry; false at the end.
  bool Next();
  // The current entry: the pattern's folder part (as searched) followed by the entry's name.
  const char* GetPath() const { return m_sPath.c_str(); }
  void Close();

 private:
  bool StartSearch(std::string pattern);
  bool TakeEntry();

  std::string m_sPattern;
  std::string m_sPath;
  size_t m_nFolderLength = 0;
  bool m_bAbsolute = false;
  bool m_bAbsoluteStarted = false;
  int32_t m_nSearchPath = -1;
  bool m_bSearching = false;
  bool m_bFresh = false;
  vkKernel_n::FileFind_c m_Find;
};

// The name the resource database uses for the iterator.
using DirectoryIterator_t = IOFileIterator;
