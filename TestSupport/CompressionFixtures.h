#pragma once
// Builders of compressed-buffer fixtures, made with the reference libraries
// (zlib, the LZMA SDK encoder) independently of the engine's own code.

#include <cstddef>
#include <cstdint>
#include <string>

namespace testsupport {

// "IOz1": tag, u32 size (little-endian), then zlib's compress2 output at `level`.
std::string MakeZlibBuffer(const std::string& data, int level = 9);
// "IOz2": tag, u32 size, 5 LZMA property bytes, the raw LZMA stream (with an end
// marker when `endMark`), encoded at `level` (0 is the fast mode, for large inputs).
std::string MakeLzmaBuffer(const std::string& data, bool endMark = false, int level = 5);
// "IOz2" around the raw stream of liblzma's ".lzma" (alone) encoder at `preset`: its
// size field says unknown, so the stream ends with an end marker.
std::string MakeLzmaAloneBuffer(const std::string& data, uint32_t preset = 6);
// A decompression bomb: `zeros` zero bytes compressed in pieces (never held whole), as
// "IOz1" (zlib) or "IOz2" (liblzma's ".lzma" encoder at preset 0), under a header that
// claims `claim` bytes. Empty when an encoder fails.
std::string MakeZeroBomb(bool lzma, uint64_t zeros, uint32_t claim);
// "IOg1": tag, codec id, payload.
std::string MakeCodecBuffer(uint32_t codecId, const std::string& payload);
// Damaged copies of an "IOz1" or "IOz2" buffer (at least 8 bytes).
enum class Corruption_e {
  BadTag,           // the tag's last byte becomes '9': no longer a compressed buffer
  ShortSizeWord,    // the tag and the first 2 bytes of the size word only
  TruncatedStream,  // the stream after the header cut to half its length (one byte less at least)
  OverstatedSize,   // the size word claims one byte more than the stream holds
};
std::string CorruptBuffer(const std::string& buffer, Corruption_e corruption);
// Incompressible bytes, the same for the same seed.
std::string RandomBytes(size_t count, uint32_t seed);
// Compressible text of `count` bytes.
std::string TextBytes(size_t count);

}  // namespace testsupport
