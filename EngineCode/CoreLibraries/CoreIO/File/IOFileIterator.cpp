/*
 * Delivers the matches of a pattern one per call, keeping its place between calls. Next first
 * drains the running folder search through TakeEntry and starts another with StartSearch only once
 * that one is exhausted. An absolute pattern gets a single search, while a relative one is tried
 * under each search path in turn.
 */
#include "CoreIO/File/IOFileIterator.h"

#include <cstring>

#include "CoreIO/File/IOFile.h"

IOFileIterator::IOFileIterator(const char* pattern, uint32_t flags) { SetPattern(pattern, flags); }

bool IOFileIterator::SetPattern(const char* pattern, uint32_t flags) {
  if (!pattern || strlen(pattern) >= k_PatternLimit) return false;
  Close();
  m_sPattern = pattern;
  m_bAbsolute = flags & IOFILEFLAG_Absolute;
  return true;
}

void IOFileIterator::Close() {
  m_Find.Close();
  m_bSearching = false;
  m_bFresh = false;
  m_bAbsoluteStarted = false;
  m_nSearchPath = -1;
  m_sPath.clear();
  m_nFolderLength = 0;
}

bool IOFileIterator::StartSearch(std::string pattern) {
  pattern.resize(IOFile::NormalizePath(pattern.data()));
  const size_t cut = pattern.rfind('\\');
  // For "Logs\*.log" the cut is 4 and the folder part "Logs\" has length 5. TakeEntry trims
  // m_sPath back to that length before it appends each name.
  m_nFolderLength = cut == std::string::npos ? 0 : cut + 1;
  m_sPath = pattern.substr(0, m_nFolderLength);
  m_bSearching = m_Find.Start(pattern.c_str());
  m_bFresh = true;
  return m_bSearching;
}

bool IOFileIterator::TakeEntry() {
  while (m_bSearching) {
    // A started search already stands on its first match, so Next is skipped once or that entry
    // would be lost.
    if (!m_bFresh && !m_Find.Next()) {
      m_Find.Close();
      m_bSearching = false;
      break;
    }
    m_bFresh = false;
    const char* name = m_Find.Name();
    if (!strcmp(name, ".") || !strcmp(name, "..")) continue;
    if (m_nFolderLength + strlen(name) >= k_PathSize) continue;
    m_sPath.resize(m_nFolderLength);
    m_sPath += name;
    return true;
  }
  return false;
}

bool IOFileIterator::Next() {
  if (m_sPattern.empty()) return false;
  if (TakeEntry()) return true;
  if (m_bAbsolute) {
    if (m_bAbsoluteStarted) return false;
    m_bAbsoluteStarted = true;
    return StartSearch(m_sPattern) && TakeEntry();
  }
  while (++m_nSearchPath < static_cast<int32_t>(IOFile::GetSearchPathCount())) {
    if (StartSearch(std::string(IOFile::GetSearchPath(static_cast<uint32_t>(m_nSearchPath))) + m_sPattern) &&
        TakeEntry())
      return true;
  }
  return false;
}
