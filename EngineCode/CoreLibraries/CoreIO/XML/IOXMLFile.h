#pragma once
// A TinyXML document loaded through the engine's file layer (search paths, UTF-8
// names) and saved through the checked writer. The document's value holds the
// resolved file name, or stays empty when the constructor's name did not resolve.
// Text nested deeper than k_nXMLMaxDepth is refused with a parse error (and a log
// line on "IOXMLFile"), never handed to TinyXML.

#include <string>

#include "ThirdParty/BoundedXMLDocument.h"

class IOBuffer;

class IOXMLFile : public BoundedXMLDocument_c {
 public:
  IOXMLFile() = default;
  // Resolves the name through the search paths, then as an absolute name.
  explicit IOXMLFile(const char* name);
  explicit IOXMLFile(const std::string& name);
  ~IOXMLFile() override;

  // Reads the whole file and parses it. False, with no message, for a missing, long
  // (1014 bytes or more), unreadable or empty file; a parse error still returns true
  // and leaves TinyXML's error flag and description on the document.
  bool LoadFile(const char* name);
  bool LoadFile(const std::string& name) { return LoadFile(name.c_str()); }
  // Loads the document's own value.
  bool LoadFile();
  // Parses the bytes from the buffer's position to its end, in place when the last byte
  // is zero; false only when no byte remains.
  bool LoadFromBuffer(IOBuffer& buffer);
  // Parses `size` bytes (see LoadFromBuffer).
  bool LoadFromBytes(const char* data, size_t size);

  // Resolves the name for writing and saves with SaveXMLDocument (temporary file and
  // rename). Null names and names of 1024 bytes or more are reported.
  bool SaveFile(const char* name) const;
  bool SaveFile(const std::string& name) const { return SaveFile(name.c_str()); }
};
