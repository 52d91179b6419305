// Category blobs as files and the resource database hand them over; every text
// that parses is formatted once.
#include <cstddef>
#include <cstdint>

#include "CoreIO/File/IOBuffer.h"
#include "TextDatabase/ldbface.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  LDB_n::ScopedLock lock;
  LDB_c& db = LDB_c::GetInstance();
  IOBuffer buffer;
  buffer.Write(data, static_cast<uint32_t>(size));
  buffer.Seek(0, 0);
  db.ParseCategory(buffer);
  for (auto& [key, record] : db.m_Texts) {
    record.m_Format.BindInt(3).BindString("x");
    record.m_Format.GetString();
  }
  db.UnloadTexts();
  return 0;
}
