/*
 * Routes texture decompression through one process-wide function pointer, so the codec can be
 * registered before a decoder is set.
 */
#include "CoreIO/Codec/ReduxCodec.h"

#include <atomic>

#include "CoreDebug/DebugPrint.h"
#include "CoreIO/Codec/IOCompression.h"

namespace {
std::atomic<redux::Decoder_t> s_Decoder{nullptr};
}

void redux::SetDecoder(Decoder_t decoder) { s_Decoder.store(decoder); }

bool redux::Decompress(IOBuffer& source, IOBuffer& dest, uint64_t limit, void* param) {
  // Loaded once, so the null test and the call see the same pointer even if SetDecoder runs in
  // between.
  const Decoder_t decoder = s_Decoder.load();
  if (!decoder) {
    dbPrint(DB_ERROR, "IOCompression", "RDX1: no texture decoder is installed\n");
    return false;
  }
  return decoder(source, dest, limit, param);
}

bool RegisterReduxDecompressor() {
  return IOCompression::GetInstance().RegisterCodec(k_nReduxCodecId, redux::Decompress);
}
