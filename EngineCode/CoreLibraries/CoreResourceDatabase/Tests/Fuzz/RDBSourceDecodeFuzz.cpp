// Decodes arbitrary bytes as a stored resource. The input: one byte of request
// flags (bit 0: raw), 16 bytes of key, then the resource bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "CoreDebug/Assert.h"
#include "CoreIO/File/IOBuffer.h"
#include "CoreResourceDatabase/RDBSource.h"

namespace {
int Quiet(const char*, const char*, int32_t, uint32_t) { return 1; }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const AssertHandler_t s_Previous = SetAssertHandler(&Quiet);
  (void)s_Previous;
  if (size < 17) return 0;
  ResourceID_t id(7, 9);
  uint32_t key[4];
  memcpy(key, data + 1, sizeof key);
  id.SetDecryptionKey(key);
  const uint32_t flags = (data[0] & 1) ? RESMNGRFLAG_Raw : 0;
  IOBuffer buf;
  if (size > 17) buf.Write(data + 17, uint32_t(size - 17));
  buf.Seek(0, 0);
  const uint32_t result = RDBSource_c::Decode(id, buf, flags);
  if (result != 0 && result != 2) abort();
  if (result == 0 && buf.GetPos() > buf.GetSize()) abort();
  return 0;
}
