// Compressed buffers, in order:
//   output sizing helpers (the first guess, the room left, growth);
//   the codec registry and the header and tag tests;
//   compression (zlib, the registered codecs) and decompression of whole
//   buffers (zlib, LZMA, the registered codecs), bounded by a limit;
//   streamed inflation through a sink, with the digest of the decompressed
//   bytes, from a buffer or from a file read in blocks;
//   IOBuffer's compress and decompress calls.

#include "CoreIO/Codec/IOCompression.h"

#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <new>

#include "CoreDebug/DebugPrint.h"
#include "CoreIO/Codec/MD5Digest.h"
#include "CoreIO/File/IOBuffer.h"
#include "CoreIO/File/IOFile.h"
#include "CoreUtils/ByteReader.h"
#include "ThirdParty/LzmaSdk.h"

namespace {
constexpr const char* k_Channel = "IOCompression";
constexpr uint64_t k_FourGiB = 0x100000000ull;
constexpr uint32_t k_LzmaPropsSize = 5;
constexpr uint64_t k_LzmaRangeCoderSize = 5;  // the stream's first bytes
// Deflate expands no byte count beyond this ratio (plus a small constant): a header
// claiming more output than its input can hold is refused before anything is allocated.
constexpr uint64_t k_ZlibMaxRatio = 1032;

void* LzmaAlloc(void*, size_t size) { return size ? malloc(size) : nullptr; }
void LzmaFree(void*, void* address) { free(address); }

// ---- output sizing helpers ----
// A header's size claim alone never allocates much: the output buffer starts at what the
// input plausibly yields and doubles as real output arrives, never past the claim.
constexpr uint64_t k_InitialOutputFloor = 1u << 20;
constexpr uint64_t k_InitialOutputRatio = 4;

uint64_t RemainingOf(IOBuffer& buffer) {
  return buffer.GetPos() < buffer.GetSize() ? buffer.GetSize() - buffer.GetPos() : 0;
}

uint64_t InitialOutput(uint64_t output, uint64_t input) {
  return std::min(output, std::max(k_InitialOutputFloor, input * k_InitialOutputRatio));
}

// Writable bytes after `produced`, not past `output`.
uint64_t RoomOf(IOBuffer& dest, uint64_t produced, uint64_t output) {
  return std::min(dest.GetCapacity(), output) - produced;
}

// The size covers the bytes produced so far, so that a move keeps them.
bool GrowOutput(IOBuffer& dest, uint64_t produced, uint64_t output) {
  const uint64_t target = std::min(output, std::max(k_InitialOutputFloor, dest.GetCapacity() * 2));
  return dest.SetSize(produced) && dest.Reserve(target);
}
}  // namespace

// ---- the codec registry and the header and tag tests ----
IOCompression& IOCompression::GetInstance() {
  static IOCompression s_Instance;
  return s_Instance;
}

IOCodec_t* IOCompression::FindEntry(uint32_t codecId) {
  for (IOCodec_t& codec : m_Codecs)
    if (codec.m_nCodecId == codecId) return &codec;
  return nullptr;
}

const IOCodec_t* IOCompression::FindCodec(uint32_t codecId, bool needCompress) const {
  for (const IOCodec_t& codec : m_Codecs)
    if (codec.m_nCodecId == codecId &&
        (needCompress ? codec.m_pfnCompress != nullptr : codec.m_pfnDecompress != nullptr))
      return &codec;
  return nullptr;
}

bool IOCompression::RegisterCodec(uint32_t codecId, IODecompressFn_t decompress) {
  if (IOCodec_t* codec = FindEntry(codecId)) {
    codec->m_pfnDecompress = decompress;
    return true;
  }
  if (m_Codecs.Size() >= k_nMaxCodecs) return false;
  return m_Codecs.PushBack({codecId, nullptr, decompress});
}

bool IOCompression::RegisterCompressor(uint32_t codecId, IOCompressFn_t compress) {
  if (IOCodec_t* codec = FindEntry(codecId)) {
    codec->m_pfnCompress = compress;
    return true;
  }
  if (m_Codecs.Size() >= k_nMaxCodecs) return false;
  return m_Codecs.PushBack({codecId, compress, nullptr});
}

bool IOCompression::ReadHeader(IOBuffer& buffer, uint32_t& tag, uint32_t& codecId) {
  tag = buffer.ReadUint32();
  codecId = 0;
  if (buffer.HasFailed()) return false;
  if (tag == k_nTagCodec) codecId = buffer.ReadUint32();
  return !buffer.HasFailed();
}

bool IOCompression::ReadInflateHeader(const uint8_t* data, size_t size, uint32_t& tag, uint32_t& stored) {
  // Little-endian: the buffer's typed writes store the header in host order,
  // and the host, x86_64, is little-endian. These are the bytes they wrote.
  ByteReader_c fields(data, size);
  tag = fields.U32();
  stored = fields.U32();
  return !fields.HasFailed() && (tag == k_nTagZlib || tag == k_nTagLzma);
}

static uint32_t PeekTag(IOBuffer& buffer) {
  const uint64_t position = buffer.GetPos();
  uint32_t tag, codecId;
  const bool read = IOCompression::ReadHeader(buffer, tag, codecId);
  buffer.Seek(static_cast<int64_t>(position), 0);
  return read && !buffer.HasFailed() ? tag : 0;
}

bool IOCompression::IsCompressed(IOBuffer& buffer) {
  const uint32_t tag = PeekTag(buffer);
  return tag == k_nTagZlib || tag == k_nTagLzma || tag == k_nTagCodec;
}

bool IOCompression::IsCodecCompressed(IOBuffer& buffer) { return PeekTag(buffer) == k_nTagCodec; }

bool IOCompression::IsDigestOverDecompressed(IOBuffer& buffer) {
  const uint32_t tag = PeekTag(buffer);
  return tag == k_nTagZlib || tag == k_nTagLzma;
}

// ---- compression and decompression of whole buffers ----
bool IOCompression::Compress(IOBuffer& source, IOBuffer& dest, uint32_t tag, void* param) {
  source.Seek(0, 0);
  if (tag == k_nTagZlib) return CompressZlib(source, dest);
  if (tag == k_nTagLzma) return false;
  const IOCodec_t* codec = GetInstance().FindCodec(tag, true);
  if (!codec) return false;
  if (!dest.WriteUint32(k_nTagCodec) || !dest.WriteUint32(tag)) return false;
  return codec->m_pfnCompress(source, dest, param);
}

bool IOCompression::CompressZlib(IOBuffer& source, IOBuffer& dest) {
  const uint64_t position = dest.GetPos();
  const uint64_t size = source.GetSize();
  if (size >= k_FourGiB) return false;
  // Room for the header and deflate's worst case, so incompressible input still fits.
  const uint64_t bound = compressBound(static_cast<uLong>(size)) + 64;
  if (!dest.Reserve(position + 8 + bound)) return false;
  z_stream stream = {};
  if (deflateInit(&stream, 9) != Z_OK) return false;
  if (!dest.WriteUint32(k_nTagZlib) || !dest.WriteUint32(static_cast<uint32_t>(size))) {
    deflateEnd(&stream);
    return false;
  }
  const uint64_t room = dest.GetCapacity() - (position + 8);
  stream.next_in = source.GetData();
  stream.avail_in = static_cast<uInt>(size);
  stream.next_out = dest.GetData() + position + 8;
  stream.avail_out = static_cast<uInt>(std::min<uint64_t>(room, UINT32_MAX));
  const int result = deflate(&stream, Z_FINISH);
  const uint64_t produced = stream.total_out;
  deflateEnd(&stream);
  if (result != Z_STREAM_END) return false;
  return dest.SetSize(position + 8 + produced);
}

namespace {
bool DecompressAt(IOBuffer& source, IOBuffer& dest, uint64_t limit, void* param, bool prefix) {
  const uint64_t position = source.GetPos();
  uint32_t tag, codecId;
  if (!IOCompression::ReadHeader(source, tag, codecId)) return false;
  if (limit == 0) limit = UINT64_MAX;
  if (tag == IOCompression::k_nTagZlib) return IOCompression::DecompressZlib(source, dest, limit);
  if (tag == IOCompression::k_nTagLzma) return IOCompression::DecompressLzma(source, dest, limit, prefix);
  if (tag == IOCompression::k_nTagCodec) {
    const IOCodec_t* codec = IOCompression::GetInstance().FindCodec(codecId, false);
    return codec && codec->m_pfnDecompress(source, dest, limit, param);
  }
  source.Seek(static_cast<int64_t>(position), 0);
  const uint64_t n = std::min(RemainingOf(source), limit);
  if (!dest.SetSize(n)) return false;
  if (n) memcpy(dest.GetData(), source.GetData(true), n);
  dest.Seek(static_cast<int64_t>(n), 0);
  return true;
}
}  // namespace

bool IOCompression::Decompress(IOBuffer& source, IOBuffer& dest, uint64_t limit, void* param) {
  return DecompressAt(source, dest, limit, param, false);
}

bool IOCompression::DecompressPrefix(IOBuffer& source, IOBuffer& dest, uint64_t count, void* param) {
  return DecompressAt(source, dest, count, param, true);
}

bool IOCompression::DecompressZlib(IOBuffer& source, IOBuffer& dest, uint64_t limit) {
  const uint32_t stored = source.ReadUint32();
  if (source.HasFailed()) return false;
  const uint64_t output = std::min<uint64_t>(stored, limit);
  const uint64_t input = RemainingOf(source);
  if (input >= k_FourGiB) {
    dbPrint(DB_ERROR, k_Channel, "DecompressZlib: Input buffer is too long (%llu)\n",
            static_cast<unsigned long long>(input));
    return false;
  }
  if (output > input * k_ZlibMaxRatio + 1024) {
    dbPrint(DB_WARNING, k_Channel,
            "DecompressZlib(): Could not decompress stream. src-size:%u out-buffer-size:%u zlib-error:%d\n",
            static_cast<uint32_t>(input), static_cast<uint32_t>(output), Z_DATA_ERROR);
    return false;
  }
  z_stream stream = {};
  if (inflateInit(&stream) != Z_OK) return false;
  if (!dest.SetSize(0) || !dest.Reserve(InitialOutput(output, input))) {
    dbPrint(DB_ERROR, k_Channel,
            "DecompressZlib(): Could not set size on desintation. src-size:%u out-buffer-size:%u\n",
            static_cast<uint32_t>(input), static_cast<uint32_t>(output));
    inflateEnd(&stream);
    return false;
  }
  uint8_t spare;
  stream.next_in = input ? source.GetData(true) : &spare;
  stream.avail_in = static_cast<uInt>(input);
  uint64_t produced = 0;
  int result;
  for (;;) {
    const uint64_t room = RoomOf(dest, produced, output);
    stream.next_out = room ? dest.GetData() + produced : &spare;
    stream.avail_out = static_cast<uInt>(std::min<uint64_t>(room, UINT32_MAX));
    result = inflate(&stream, Z_FINISH);  // resumable once more room is given
    produced = stream.total_out;
    // Room left over means the input is used up; a full output ends the decoding.
    if ((result != Z_OK && result != Z_BUF_ERROR) || stream.avail_out != 0 || produced == output) break;
    if (!GrowOutput(dest, produced, output)) {
      dbPrint(DB_ERROR, k_Channel,
              "DecompressZlib(): Could not set size on desintation. src-size:%u out-buffer-size:%u\n",
              static_cast<uint32_t>(input), static_cast<uint32_t>(output));
      inflateEnd(&stream);
      return false;
    }
  }
  inflateEnd(&stream);
  source.Seek(0, 2);
  dest.SetSize(produced);
  if (result == Z_STREAM_END && produced == output) return true;
  // The limit cut the data short: the first `output` bytes are the result.
  if ((result == Z_BUF_ERROR || result == Z_OK) && produced == output && output < stored) return true;
  dbPrint(DB_WARNING, k_Channel,
          "DecompressZlib(): Could not decompress stream. src-size:%u out-buffer-size:%u zlib-error:%d\n",
          static_cast<uint32_t>(input), static_cast<uint32_t>(output), result);
  return false;
}

bool IOCompression::DecompressLzma(IOBuffer& source, IOBuffer& dest, uint64_t limit, bool prefix) {
  const uint32_t stored = source.ReadUint32();
  if (source.HasFailed()) return false;
  const uint64_t output = std::min<uint64_t>(stored, limit);
  const uint64_t input = RemainingOf(source);
  if (input >= k_FourGiB) {
    dbPrint(DB_ERROR, k_Channel, "DecompressLzma: Input buffer is too long (%llu)\n",
            static_cast<unsigned long long>(input));
    return false;
  }
  if (input < k_LzmaPropsSize) {
    dbPrint(DB_ERROR, k_Channel, "DecompressLzma: Input buffer too short (%llu)\n",
            static_cast<unsigned long long>(input));
    return false;
  }
  if (!dest.SetSize(0) || !dest.Reserve(InitialOutput(output, input))) return false;
  const uint8_t* props = source.GetData(true);
  const uint8_t* next = props + k_LzmaPropsSize;
  SizeT left = static_cast<SizeT>(input - k_LzmaPropsSize);
  ELzmaStatus status = LZMA_STATUS_NOT_SPECIFIED;
  ISzAlloc alloc = {LzmaAlloc, LzmaFree};
  // A limit that cuts the output short may stop the decoder anywhere, even inside a
  // match: it decodes without asking for the stream's end, and a full output is the result.
  const ELzmaFinishMode finish = output < stored ? LZMA_FINISH_ANY : LZMA_FINISH_END;
  SRes result = left < k_LzmaRangeCoderSize ? SZ_ERROR_INPUT_EOF : SZ_OK;
  uint64_t produced = 0;
  uint8_t spare;
  CLzmaDec decoder;
  LzmaDec_Construct(&decoder);
  if (result == SZ_OK) result = LzmaDec_AllocateProbs(&decoder, props, k_LzmaPropsSize, &alloc);
  if (result == SZ_OK) {
    // The output buffer is the decoder's whole dictionary; it may move as it grows.
    decoder.dic = dest.GetCapacity() ? dest.GetData() : &spare;
    decoder.dicBufSize = static_cast<SizeT>(std::min(dest.GetCapacity(), output));
    LzmaDec_Init(&decoder);
    for (;;) {
      const uint64_t bound = std::min(dest.GetCapacity(), output);
      SizeT consumed = left;
      result = LzmaDec_DecodeToDic(&decoder, static_cast<SizeT>(bound), next, &consumed,
                                   bound == output ? finish : LZMA_FINISH_ANY, &status);
      next += consumed;
      left -= consumed;
      produced = decoder.dicPos;
      if (result == SZ_OK && status == LZMA_STATUS_NEEDS_MORE_INPUT) result = SZ_ERROR_INPUT_EOF;
      if (result != SZ_OK || produced < bound || bound == output) break;
      if (!GrowOutput(dest, produced, output)) {
        LzmaDec_FreeProbs(&decoder, &alloc);
        return false;
      }
      decoder.dic = dest.GetData();
      decoder.dicBufSize = static_cast<SizeT>(std::min(dest.GetCapacity(), output));
    }
  }
  LzmaDec_FreeProbs(&decoder, &alloc);
  dest.SetSize(produced);
  // Cut by the limit before the stream's end: a success, logged with the pair a
  // decoder asked for the stream's end reports, unless the cut was asked for.
  if (!prefix && result == SZ_OK && produced == output && output < stored && status == LZMA_STATUS_NOT_FINISHED)
    dbPrint(DB_ERROR, k_Channel, "DecompressLzma: Error, result=%d, status=%d\n", static_cast<int>(SZ_ERROR_DATA),
            static_cast<int>(status));
  if (result != SZ_OK) {
    dbPrint(DB_ERROR, k_Channel, "DecompressLzma: Error, result=%d, status=%d\n", static_cast<int>(result),
            static_cast<int>(status));
    return false;
  }
  if (produced != output) {
    dbPrint(DB_ERROR, k_Channel, "DecompressLzma: Decompressed size mitchmatch (%d != %d)\n",
            static_cast<int>(produced), static_cast<int>(stored));
    return false;
  }
  return true;
}

// ---- streamed inflation through a sink ----
namespace {
constexpr uint32_t k_StreamWindow = 256u << 10;  // bytes per step of a streamed decode, each way

// The compressed bytes of a streamed decode: `left` bytes at `next`; `refill` replaces
// them with the following ones (false at the end; none: they are all there).
struct StreamInput_s {
  const uint8_t* next = nullptr;
  size_t left = 0;
  uint64_t total = 0;  // every compressed byte, for the ratio check
  std::function<bool(const uint8_t*&, size_t&)> refill;

  bool More() { return left != 0 || (refill && refill(next, left) && left != 0); }
};
// Takes each piece of output in order; false ends the decode as failed.
using StreamSink_t = IOCompression::PieceSink_t;

bool InflateZlibStream(StreamInput_s& in, uint32_t stored, const StreamSink_t& sink) {
  if (in.total >= k_FourGiB || stored > in.total * k_ZlibMaxRatio + 1024) {
    dbPrint(DB_WARNING, k_Channel, "InflateZlib(): size claim %u is more than %llu bytes can hold\n", stored,
            static_cast<unsigned long long>(in.total));
    return false;
  }
  std::unique_ptr<uint8_t[]> window(new (std::nothrow) uint8_t[k_StreamWindow]);
  z_stream stream = {};
  if (!window || inflateInit(&stream) != Z_OK) return false;
  uint64_t produced = 0;
  int result;
  bool taken = true;
  do {
    if (stream.avail_in == 0 && in.More()) {
      stream.next_in = const_cast<uint8_t*>(in.next);
      stream.avail_in = static_cast<uInt>(in.left);
      in.left = 0;
    }
    // One byte of room past the claim shows a stream that holds more.
    stream.next_out = window.get();
    stream.avail_out = static_cast<uInt>(std::min<uint64_t>(k_StreamWindow, stored - produced + 1));
    result = inflate(&stream, Z_NO_FLUSH);
    const uint64_t chunk = static_cast<uint64_t>(stream.next_out - window.get());
    produced += chunk;
    if (chunk && produced <= stored) taken = sink(window.get(), static_cast<size_t>(chunk));
  } while (result == Z_OK && produced <= stored && taken);
  inflateEnd(&stream);
  if (result == Z_STREAM_END && produced == stored && taken) return true;
  dbPrint(DB_WARNING, k_Channel, "InflateZlib(): Could not decompress stream. src-size:%u out-size:%u zlib-error:%d\n",
          static_cast<uint32_t>(in.total), stored, result);
  return false;
}

bool InflateLzmaStream(StreamInput_s& in, uint32_t stored, const StreamSink_t& sink) {
  if (in.total >= k_FourGiB || in.total < k_LzmaPropsSize + k_LzmaRangeCoderSize || !in.More() ||
      in.left < k_LzmaPropsSize) {
    dbPrint(DB_ERROR, k_Channel, "InflateLzma: Input buffer size is out of range (%llu)\n",
            static_cast<unsigned long long>(in.total));
    return false;
  }
  ISzAlloc alloc = {LzmaAlloc, LzmaFree};
  CLzmaDec decoder;
  LzmaDec_Construct(&decoder);
  if (LzmaDec_AllocateProbs(&decoder, in.next, k_LzmaPropsSize, &alloc) != SZ_OK) return false;
  in.next += k_LzmaPropsSize;
  in.left -= k_LzmaPropsSize;
  // A dictionary as large as the output never wraps; a smaller one wraps once the
  // sink has taken its bytes, as the decoder allows.
  const SizeT dictionary = static_cast<SizeT>(std::max<uint64_t>(1, std::min<uint64_t>(decoder.prop.dicSize, stored)));
  std::unique_ptr<uint8_t[]> dic(new (std::nothrow) uint8_t[dictionary]);
  if (!dic) {
    LzmaDec_FreeProbs(&decoder, &alloc);
    return false;
  }
  decoder.dic = dic.get();
  decoder.dicBufSize = dictionary;
  LzmaDec_Init(&decoder);
  ELzmaStatus status = LZMA_STATUS_NOT_SPECIFIED;
  SRes result = SZ_OK;
  uint64_t produced = 0;
  for (;;) {
    if (decoder.dicPos == dictionary) decoder.dicPos = 0;
    const SizeT start = decoder.dicPos;
    const uint64_t wanted = stored - produced;
    const bool last = wanted <= dictionary - start;
    const SizeT end = last ? start + static_cast<SizeT>(wanted) : dictionary;
    in.More();
    SizeT consumed = in.left;
    result = LzmaDec_DecodeToDic(&decoder, end, in.next, &consumed, last ? LZMA_FINISH_END : LZMA_FINISH_ANY, &status);
    in.next += consumed;
    in.left -= consumed;
    const SizeT chunk = decoder.dicPos - start;
    produced += chunk;
    if (chunk && !sink(dic.get() + start, chunk)) result = SZ_ERROR_WRITE;
    if (result == SZ_OK && status == LZMA_STATUS_NEEDS_MORE_INPUT && !in.More()) result = SZ_ERROR_INPUT_EOF;
    if (result != SZ_OK || (last && decoder.dicPos == end) || status == LZMA_STATUS_FINISHED_WITH_MARK) break;
    if (chunk == 0 && consumed == 0 && in.left != 0) {  // no progress: never loop on a stuck stream
      result = SZ_ERROR_DATA;
      break;
    }
  }
  LzmaDec_FreeProbs(&decoder, &alloc);
  if (result == SZ_OK && produced == stored) return true;
  dbPrint(DB_ERROR, k_Channel, "InflateLzma: Error, result=%d, status=%d, size %llu of %u\n", static_cast<int>(result),
          static_cast<int>(status), static_cast<unsigned long long>(produced), stored);
  return false;
}

// The tag and stored size at the input's front, then the stream.
bool InflateStream(StreamInput_s& in, uint64_t limit, const StreamSink_t& sink) {
  uint8_t header[8];
  for (size_t got = 0; got < sizeof header;) {
    if (!in.More()) return false;
    const size_t n = std::min(in.left, sizeof header - got);
    memcpy(header + got, in.next, n);
    in.next += n;
    in.left -= n;
    got += n;
  }
  uint32_t tag = 0, stored = 0;
  if (!IOCompression::ReadInflateHeader(header, sizeof header, tag, stored)) return false;
  if (limit != 0 && stored > limit) {
    dbPrint(DB_WARNING, k_Channel, "Decompress: size claim %u is over the limit %llu\n", stored,
            static_cast<unsigned long long>(limit));
    return false;
  }
  in.total -= std::min<uint64_t>(in.total, sizeof header);
  return tag == IOCompression::k_nTagZlib ? InflateZlibStream(in, stored, sink) : InflateLzmaStream(in, stored, sink);
}
}  // namespace

bool IOCompression::DecompressInPieces(IOBuffer& source, uint64_t limit, const PieceSink_t& sink) {
  if (source.AllFlagsSet(IOBASEFLAG_SwapBytes)) return false;  // the tags are read as stored
  StreamInput_s in;
  in.total = RemainingOf(source);
  in.next = source.GetData(true);
  in.left = static_cast<size_t>(in.total);
  const bool ok = InflateStream(in, limit, sink);
  source.Seek(0, 2);
  return ok;
}

uint64_t IOCompression::PieceDecodeMemory(IOBuffer& source) {
  const uint64_t left = RemainingOf(source);
  if (left < 8 + k_LzmaPropsSize) return 0;
  ByteReader_c fields(source.GetData(true), 8 + k_LzmaPropsSize);
  const uint32_t tag = fields.U32();
  const uint32_t stored = fields.U32();
  if (tag == k_nTagZlib) return k_StreamWindow;
  if (tag != k_nTagLzma) return 0;
  fields.U8();  // lc, lp and pb
  return std::max<uint64_t>(1, std::min<uint64_t>(fields.U32(), stored));
}

bool IOCompression::DigestDecompressed(IOBuffer& source, MD5Digest_t& out, uint64_t limit) {
  MD5Context_t md5;
  const bool ok = DecompressInPieces(source, limit, [&md5](const uint8_t* data, size_t size) {
    md5.Update(data, size);
    return true;
  });
  if (ok) md5.GetDigest(out);
  return ok;
}

namespace {
// The compressed bytes of the first `size` bytes of a file, read in pieces into
// `block` (k_StreamWindow bytes).
StreamInput_s FileInput(IOFile& source, uint64_t size, uint8_t* block, uint64_t& offset) {
  StreamInput_s in;
  in.total = size;
  in.refill = [&source, size, block, &offset](const uint8_t*& next, size_t& left) {
    const uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(k_StreamWindow, size - offset));
    if (want == 0) return false;
    const uint32_t got = source.ReadAt(block, offset, want);
    offset += got;
    next = block;
    left = got;
    return got == want;
  };
  return in;
}
}  // namespace

bool IOCompression::DecompressFile(IOFile& source, uint64_t size, IOBase& dest, uint64_t limit) {
  std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[k_StreamWindow]);
  if (!block) return false;
  uint64_t offset = 0;
  StreamInput_s in = FileInput(source, size, block.get(), offset);
  return InflateStream(in, limit, [&dest](const uint8_t* data, size_t piece) {
    return dest.Write(data, static_cast<uint32_t>(piece)) == piece;
  });
}

bool IOCompression::DigestDecompressedFile(IOFile& source, uint64_t size, MD5Digest_t& out, uint64_t limit) {
  std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[k_StreamWindow]);
  if (!block) return false;
  uint64_t offset = 0;
  StreamInput_s in = FileInput(source, size, block.get(), offset);
  MD5Context_t md5;
  const bool ok = InflateStream(in, limit, [&md5](const uint8_t* data, size_t piece) {
    md5.Update(data, piece);
    return true;
  });
  if (ok) md5.GetDigest(out);
  return ok;
}

// ---- IOBuffer's compress and decompress calls ----
// Buffer operations resting on the registry.

bool IOBuffer::IsCompressed() { return IOCompression::IsCompressed(*this); }

bool IOBuffer::IsCodecCompressed() { return IOCompression::IsCodecCompressed(*this); }

bool IOBuffer::Compress() {
  IOBuffer temp(0, 0, m_Alignment);
  if (!IOCompression::Compress(*this, temp, IOCompression::k_nTagZlib, nullptr) || !TakeMemory(temp, true)) {
    SetFailed(true);
    return false;
  }
  return true;
}

bool IOBuffer::Decompress(uint64_t limit) {
  if (!IsCompressed()) return true;
  IOBuffer temp(0, 0, m_Alignment);
  if (!IOCompression::Decompress(*this, temp, limit, nullptr)) {
    SetFailed(true);
    return false;
  }
  if (temp.GetCapacity() == 0) {
    Reset(false);  // decompressed to nothing
    return true;
  }
  return TakeMemory(temp, true);
}

bool IOBuffer::DecompressTo(IOBuffer& dest, uint64_t limit) {
  dest.Reset(false);
  if (!IOCompression::Decompress(*this, dest, limit, nullptr)) {
    dest.SetFailed(true);
    return false;
  }
  return true;
}
