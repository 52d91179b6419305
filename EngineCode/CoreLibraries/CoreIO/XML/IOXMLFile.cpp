/*
 * Reads XML text through the engine's file layer into the parser, and writes a document to a
 * resolved path. Each way of loading narrows to the next: a name to a resolved path, the file to
 * an IOBuffer, the buffer to the bytes from its position, and those to Parse. A load returns true
 * once there were bytes to parse, so callers must look at the document's own error state to detect
 * bad XML.
 */
#include "CoreIO/XML/IOXMLFile.h"

#include <cstdio>
#include <cstring>

#include "CoreDebug/Assert.h"
#include "CoreDebug/DebugPrint.h"
#include "CoreIO/File/IOBuffer.h"
#include "CoreIO/File/IOFile.h"
#include "CoreIO/XML/XMLWriter.h"

namespace {
constexpr const char* k_Source = "CoreIO\\IOXMLFile";
constexpr size_t k_LoadNameLimit = 1014;
constexpr size_t k_SaveNameLimit = 1024;

std::string ResolveForReading(const char* name, size_t size) {
  if (!name) return std::string();
  std::string out(size, '\0');
  if (!IOFile::ResolvePath(out.data(), size, name, 0) &&
      !IOFile::ResolvePath(out.data(), size, name, IOFILEFLAG_Absolute))
    return std::string();
  // Cuts the padding after the terminator, which would otherwise become part of the document's
  // value.
  out.resize(strlen(out.c_str()));
  return out;
}
}  // namespace

IOXMLFile::IOXMLFile(const char* name) { SetValue(ResolveForReading(name, 4096)); }

IOXMLFile::IOXMLFile(const std::string& name) : IOXMLFile(name.c_str()) {}

IOXMLFile::~IOXMLFile() = default;

bool IOXMLFile::LoadFile() {
  // A copy, so that the name passed on does not point into the document being cleared and loaded.
  const std::string name = ValueStr();
  return LoadFile(name.c_str());
}

bool IOXMLFile::LoadFile(const char* name) {
  // Cleared before the checks, so a load that fails leaves an empty document and not the previous
  // one.
  Clear();
  if (!name || strlen(name) >= k_LoadNameLimit) return false;
  const std::string resolved = ResolveForReading(name, IOFile::k_PathSize);
  if (resolved.empty()) return false;
  IOBuffer buffer;
  if (!buffer.LoadFromFile(resolved.c_str(), IOFILEFLAG_Absolute) || buffer.GetSize() == 0) return false;
  // The appended zero byte lets LoadFromBytes parse in place; without it the whole text would be
  // copied just to terminate it.
  buffer.Seek(0, 2);
  if (!buffer.WriteUint8(0)) return false;
  buffer.Seek(0, 0);
  return LoadFromBuffer(buffer);
}

bool IOXMLFile::LoadFromBuffer(IOBuffer& buffer) {
  const uint64_t position = buffer.GetPos();
  const uint64_t size = buffer.GetSize();
  if (position >= size) return false;
  return LoadFromBytes(reinterpret_cast<const char*>(buffer.GetData(true)), size - position);
}

bool IOXMLFile::LoadFromBytes(const char* data, size_t size) {
  if (!data || size == 0) return false;
  Clear();
  if (data[size - 1] == '\0') {
    Parse(data, nullptr, TIXML_ENCODING_UNKNOWN);
  } else {
    const std::string copy(data, size);
    Parse(copy.c_str(), nullptr, TIXML_ENCODING_UNKNOWN);
  }
  if (IsTooDeep())
    dbPrint(DB_ERROR, "IOXMLFile", "%s: elements nested deeper than %d levels; not parsed\n", Value(), k_nXMLMaxDepth);
  return true;
}

bool IOXMLFile::SaveFile(const char* name) const {
  if (!name) {
    vkReportAt("false\nIOXMLFile Unable to save File!\n\n", k_Source, __LINE__, e_AssertSilent);
    return false;
  }
  if (strlen(name) >= k_SaveNameLimit) {
    // The message keeps at most 1023 characters, as a 1024-byte buffer would.
    std::string message = std::string("IOXMLFile Unable to save File: Filename[") + name + "]\n";
    if (message.size() > 1023) message.resize(1023);
    const std::string text = "false\n" + message + "\n";
    vkReportAt(text.c_str(), k_Source, __LINE__, e_AssertSilent);
    return false;
  }
  char resolved[k_SaveNameLimit];
  if (!IOFile::ResolvePath(resolved, sizeof resolved, name, IOFILEFLAG_Write)) return false;
  return SaveXMLDocument(*this, resolved, true);
}
