#pragma once
// The "RDX1" texture codec: a container of up to 8 textures, each compressed by
// the texture kit, decoded into the engine's "VKTX" texture layout. Payload
// (little-endian, at the source's position): u32 output size, u32 header size H,
// u16 texture count, u16 unused, the H-byte "VKTX" header, then per texture u32
// data size D (a multiple of 16), u32 tag, u32 mip count M (at most 32), M u32
// mip sizes (largest first) and D bytes of kit data. Output: the header, then per
// texture (its tag before every texture but the first) the levels smallest
// first, each cut from the end of the decoded DDS pixel data; a "MIXD" texture
// puts (size / 16) * 6 zero bytes before each level.
//
// Every count, size and offset is checked against the bytes left before use; an
// output size larger than the textures fill, or mip sizes larger than the kit
// can decode from their data, refuse the payload. Stateless; any thread.

#include <cstdint>

class IOBuffer;

constexpr uint32_t k_nReduxCodecId = 0x31584452;  // "RDX1"

namespace redux {
// Decodes the payload at the source's position into `dest`, from its start, at
// most `limit` bytes (0: no limit). On success the source is positioned after
// the payload. False (with an error logged) on any fault; `dest` is then
// undefined. `param` is unused.
bool Decompress(IOBuffer& source, IOBuffer& dest, uint64_t limit, void* param);
}  // namespace redux

// Registers redux::Decompress under "RDX1" with the compression registry (no compressor).
bool RegisterReduxDecompressor();
