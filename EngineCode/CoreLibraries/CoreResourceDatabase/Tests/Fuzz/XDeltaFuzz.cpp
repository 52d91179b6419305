// Decodes arbitrary bytes as a delta against a fixed 8 KiB source: the decoder
// may fail but never writes more than the limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "CoreIO/File/IOBuffer.h"
#include "CoreResourceDatabase/XDelta.h"

namespace {
// The source the seed deltas were made against (XDeltaFuzzSeeds.cpp).
IOBuffer& Source() {
  static IOBuffer source = [] {
    IOBuffer bytes;
    for (uint32_t i = 0; i < 8192; ++i) bytes.WriteUint8(uint8_t((i * 31) ^ (i >> 5)));
    return bytes;
  }();
  return source;
}
constexpr uint64_t k_nLimit = 64 << 10;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  IOBuffer patch;
  patch.Write(data, uint32_t(size));
  IOBuffer out;
  XDeltaDecode(Source(), patch, out, k_nLimit);
  if (out.GetSize() > k_nLimit) abort();
  return 0;
}
