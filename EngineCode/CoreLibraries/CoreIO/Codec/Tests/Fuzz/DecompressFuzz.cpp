// Reads arbitrary bytes as a compressed buffer: tag tests, header, and decompression
// into a separate buffer and in place, with an output limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "CoreIO/Codec/IOCompression.h"
#include "CoreIO/File/IOBuffer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  if (nSize == 0) return 0;
  constexpr uint64_t k_Limit = 1 << 20;
  // An exact heap copy, so that a read past the input is seen.
  void* block = malloc(nSize);
  memcpy(block, pData, nSize);
  IOBuffer source;
  source.AttachMemory(block, nSize, true);
  IOCompression::IsCompressed(source);
  IOCompression::IsCodecCompressed(source);
  IOBuffer out;
  source.DecompressTo(out, k_Limit);
  if (out.GetSize() > k_Limit) abort();
  source.Seek(0, 0);
  source.Decompress(k_Limit);
  return 0;
}
