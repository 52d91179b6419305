// Language records as ".tdbl" files hold them.
#include <cstddef>
#include <cstdint>

#include "CoreIO/File/IOBuffer.h"
#include "TextDatabase/LanguageEntry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  IOBuffer buffer;
  buffer.Write(data, static_cast<uint32_t>(size));
  buffer.Seek(0, 0);
  LanguageEntry entry;
  entry.Read(buffer);
  return 0;
}
