/*
 * Turns a movie's file name into a path under one of two folders worked out at construction.
 * BuildURL first lets the two special prefixes through, then has LeavesFolder judge the name, and
 * only after that joins folder and name, so a refused name never reaches the existence test.
 */
#include "CoreGUIToolkit/Scaleform/ScaleformURLBuilder.h"

#include <cstring>

#include "CoreDebug/DebugPrint.h"
#include "CoreIO/File/IOFile.h"
#include "CoreUtils/DistributedValue.h"

namespace {

constexpr size_t k_ResolveBufferSize = 4096;

bool Resolve(const char* name, uint32_t flags, Scaleform::String* out) {
  char buffer[k_ResolveBufferSize];
  if (!IOFile::ResolvePath(buffer, sizeof buffer, name, flags)) return false;
  *out = buffer;
  return true;
}

// A name that would leave the movie folders.
bool LeavesFolder(const Scaleform::String& name) {
  if (name.empty()) return false;
  if (name[0] == '/' || name[0] == '\\' || (name.size() > 1 && name[1] == ':')) return true;
  size_t start = 0;
  for (;;) {
    size_t end = name.find_first_of("/\\", start);
    // Compares one whole component at a time: "a/../b" is refused at its second component, while
    // "a..b/c" passes because neither part equals "..".
    if (name.compare(start, end == Scaleform::String::npos ? Scaleform::String::npos : end - start, "..") == 0)
      return true;
    if (end == Scaleform::String::npos) return false;
    start = end + 1;
  }
}

}  // namespace

ScaleformURLBuilder::ScaleformURLBuilder() {
  String setting = DistributedValue_c::GetDValue(String("CustomGui")).GetAsString();
  m_sDefaultFolder = setting.GetCString();
  Scaleform::String resolved;
  // Resolving the setting serves as a test here: on success its own text is kept, and only the
  // fallback replaces it with a resolved path.
  if (m_sDefaultFolder.empty() || !Resolve(m_sDefaultFolder.c_str(), IOFILEFLAG_Absolute, &resolved)) {
    if (Resolve("GUI/Default/Flash", 0, &resolved)) m_sDefaultFolder = resolved;
  }
  if (!Resolve("GUI/Custom/Flash", 0, &m_sCustomFolder)) m_sCustomFolder.clear();
  m_sDefaultFolder += '/';
  m_sCustomFolder += '/';
}

void ScaleformURLBuilder::BuildURL(Scaleform::String* result, const LocationInfo& location) {
  const Scaleform::String& name = location.FileName;
  if (name.compare(0, 4, "rdb:") == 0 || name.compare(0, 6, "img://") == 0) {
    *result = name;
    return;
  }
  if (LeavesFolder(name)) {
    dbPrint(DB_ERROR, "Scaleform", "ScaleformURLBuilder: refused the file name \"%s\".\n", name.c_str());
    result->clear();
    return;
  }
  Scaleform::String candidate = m_sCustomFolder + name;
  *result = IOFile::Exists(candidate.c_str(), 0) ? candidate : m_sDefaultFolder + name;
}
