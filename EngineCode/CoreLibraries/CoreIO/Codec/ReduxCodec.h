#pragma once
// The texture codec "RDX1" behind "IOg1" headers. The application installs its
// decoder (SetDecoder) and calls RegisterReduxDecompressor once during start-up,
// before any download or resource is decompressed. Without a decoder, decoding
// fails with an error on the channel "IOCompression".

#include <cstdint>

class IOBuffer;

constexpr uint32_t k_nReduxCodecId = 0x31584452;  // "RDX1"

namespace redux {
using Decoder_t = bool (*)(IOBuffer& source, IOBuffer& dest, uint64_t limit, void* param);
// Null restores the default, which fails.
void SetDecoder(Decoder_t decoder);
// Decodes the container after the 8-byte "IOg1" header at the source's position.
bool Decompress(IOBuffer& source, IOBuffer& dest, uint64_t limit, void* param);
}  // namespace redux

// Registers redux::Decompress under "RDX1" (no compress function).
bool RegisterReduxDecompressor();
