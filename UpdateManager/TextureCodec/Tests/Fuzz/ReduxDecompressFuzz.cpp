// Reads arbitrary bytes as a texture container, with and without an output limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "CoreIO/File/IOBuffer.h"
#include "UpdateManager/TextureCodec/ReduxDecompression.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  if (nSize == 0) return 0;
  // An exact heap copy, so that a read past the input is seen.
  void* block = malloc(nSize);
  memcpy(block, pData, nSize);
  IOBuffer source;
  source.AttachMemory(block, nSize, true);
  for (uint64_t limit : {uint64_t{0}, uint64_t{nSize / 2}}) {
    source.Seek(0, 0);
    IOBuffer out;
    if (redux::Decompress(source, out, limit, nullptr) && limit != 0 && out.GetSize() > limit) abort();
  }
  return 0;
}
