#pragma once
// The engine's compressed-buffer format and the process-wide registry of extra
// codecs. A compressed buffer starts with a 32-bit tag (read with the buffer's
// typed operations, so it stands in a file as four ASCII characters):
//   "IOz1": u32 uncompressed size, then one zlib stream of exactly that size;
//   "IOz2": u32 uncompressed size, 5 LZMA property bytes, the raw LZMA stream;
//   "IOg1": u32 codec id, then the registered codec's own data.
// Any other bytes are not compressed and pass through decompression unchanged.
//
// The registry holds at most 4 codecs. It is written during start-up, before any
// buffer is decompressed, and read afterwards without a lock; buffers may be
// (de)compressed on several threads at once. Failures are false results and go to
// the log on the channel "IOCompression".

#include <cstddef>
#include <cstdint>
#include <functional>

#include "CoreContainers/StaticVector.h"

class IOBase;
class IOBuffer;
class IOFile;
struct MD5Digest_t;

// Writes the codec's data after the 8-byte header already in `dest`.
using IOCompressFn_t = bool (*)(IOBuffer& source, IOBuffer& dest, void* param);
// Reads the codec's data; `source` is positioned just after the 8-byte header.
using IODecompressFn_t = bool (*)(IOBuffer& source, IOBuffer& dest, uint64_t limit, void* param);

struct IOCodec_t {
  uint32_t m_nCodecId;
  IOCompressFn_t m_pfnCompress;
  IODecompressFn_t m_pfnDecompress;
};

class IOCompression {
 public:
  static constexpr uint32_t k_nTagZlib = 0x317A4F49;   // "IOz1"
  static constexpr uint32_t k_nTagLzma = 0x327A4F49;   // "IOz2"
  static constexpr uint32_t k_nTagCodec = 0x31674F49;  // "IOg1"
  static constexpr uint32_t k_nMaxCodecs = 4;

  static IOCompression& GetInstance();

  // Adds or replaces the decompress (compress) function of `codecId`; false when the
  // registry is full.
  bool RegisterCodec(uint32_t codecId, IODecompressFn_t decompress);
  bool RegisterCompressor(uint32_t codecId, IOCompressFn_t compress);
  // The first entry of `codecId` with the function asked for, or none.
  const IOCodec_t* FindCodec(uint32_t codecId, bool needCompress) const;

  // Tag tests at the buffer's position, which they restore. A buffer whose failed bit is
  // set afterwards (fewer than 4 bytes left leaves it set) is not compressed.
  static bool IsCompressed(IOBuffer& buffer);
  static bool IsCodecCompressed(IOBuffer& buffer);
  // Reads the tag and, for "IOg1", the codec id (0 otherwise); false when a read failed.
  static bool ReadHeader(IOBuffer& buffer, uint32_t& tag, uint32_t& codecId);
  // The tag and stored size of the "IOz1"/"IOz2" header at `data`; false for fewer than
  // 8 bytes or another tag.
  static bool ReadInflateHeader(const uint8_t* data, size_t size, uint32_t& tag, uint32_t& stored);
  // Digests of "IOz1"/"IOz2" buffers cover the decompressed bytes; of codec buffers and
  // untagged bytes, the bytes as stored. Tests the tag at the position, like IsCompressed.
  static bool IsDigestOverDecompressed(IOBuffer& buffer);

  // The whole source (from byte 0) under `tag`: "IOz1" or a registered codec id whose
  // compressor writes after an "IOg1" header. "IOz2" is decode-only.
  static bool Compress(IOBuffer& source, IOBuffer& dest, uint32_t tag, void* param);
  // From the source's position into `dest`; `limit` of 0 means none. A limit below the
  // stored size gives the first `limit` bytes. Untagged bytes are copied (cut to the
  // limit) and leave the destination's position at its size.
  static bool Decompress(IOBuffer& source, IOBuffer& dest, uint64_t limit, void* param);
  // Decompress of a prefix asked for on purpose: the first `count` bytes (all of
  // shorter data); a stream cut at `count` is an ordinary result, not logged.
  static bool DecompressPrefix(IOBuffer& source, IOBuffer& dest, uint64_t count, void* param);
  // "IOz1" at the destination's position, level 9; the position ends after the header.
  static bool CompressZlib(IOBuffer& source, IOBuffer& dest);
  // The source positioned after the tag; the output fills `dest` from its first byte.
  static bool DecompressZlib(IOBuffer& source, IOBuffer& dest, uint64_t limit);
  // `prefix`: a cut at the limit is wanted, so it is not logged.
  static bool DecompressLzma(IOBuffer& source, IOBuffer& dest, uint64_t limit, bool prefix = false);

  // The MD5 of an "IOz1"/"IOz2" buffer's decompressed bytes (from the source's
  // position), taken as they are decoded: no copy of the output is kept. Zlib goes
  // through a small window; LZMA through a dictionary of the stream's own size, never
  // more than the stored size. False for any other tag, a stored size over `limit`
  // (0: none) and a stream that does not give exactly its stored size.
  static bool DigestDecompressed(IOBuffer& source, MD5Digest_t& out, uint64_t limit);
  // Takes each piece of a decode in pieces, in order; false ends the decode as failed.
  using PieceSink_t = std::function<bool(const uint8_t* data, size_t size)>;
  // Decodes the "IOz1"/"IOz2" buffer at the source's position in pieces handed to
  // `sink`, as DigestDecompressed decodes it: no copy of the output is kept. False as
  // DigestDecompressed, or when the sink refused a piece.
  static bool DecompressInPieces(IOBuffer& source, uint64_t limit, const PieceSink_t& sink);
  // The memory such a decode of the buffer at the position holds beside the sink (its
  // window, or its LZMA dictionary); 0 for any other tag.
  static uint64_t PieceDecodeMemory(IOBuffer& source);
  // Decompresses the "IOz1"/"IOz2" buffer held by the first `size` bytes of `source`
  // (read in pieces at their offsets) into `dest` at its position, in pieces too:
  // neither side is held whole in memory. False as DigestDecompressed, or when a read
  // or a write fails.
  static bool DecompressFile(IOFile& source, uint64_t size, IOBase& dest, uint64_t limit);
  // DigestDecompressed over the "IOz1"/"IOz2" buffer held by the first `size` bytes of
  // `source`, read in pieces as DecompressFile reads it.
  static bool DigestDecompressedFile(IOFile& source, uint64_t size, MD5Digest_t& out, uint64_t limit);

 private:
  IOCompression() = default;
  IOCodec_t* FindEntry(uint32_t codecId);

  StaticVector<IOCodec_t, k_nMaxCodecs> m_Codecs;
};
