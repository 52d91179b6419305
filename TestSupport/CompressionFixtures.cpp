/*
 * Makes compressed buffers, intact or damaged, and the plain data to fill them. Each maker writes
 * a 4-byte tag and a little-endian 32-bit word, then the output of zlib, the LZMA SDK or liblzma.
 * The zero bombs stream their input through a fixed 1 MiB piece, so their size is not bound by
 * memory for the plain data. CorruptBuffer relies on this shared layout to find the tag, the size
 * word and the start of the stream.
 */
#include "TestSupport/CompressionFixtures.h"

#include <lzma.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <vector>

extern "C" {
#include "LzmaEnc.h"
}

namespace testsupport {
namespace {
void AppendU32(std::string& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}
void* Alloc(void*, size_t size) { return malloc(size); }
void Free(void*, void* address) { free(address); }
}  // namespace

std::string MakeZlibBuffer(const std::string& data, int level) {
  // compressBound gives the worst-case size; compress2 then overwrites it with the length really
  // used, which is what gets appended.
  uLongf size = compressBound(data.size());
  std::vector<Bytef> packed(size);
  compress2(packed.data(), &size, reinterpret_cast<const Bytef*>(data.data()), data.size(), level);
  std::string out = "IOz1";
  AppendU32(out, static_cast<uint32_t>(data.size()));
  out.append(reinterpret_cast<const char*>(packed.data()), size);
  return out;
}

std::string MakeLzmaBuffer(const std::string& data, bool endMark, int level) {
  CLzmaEncProps props;
  LzmaEncProps_Init(&props);
  props.level = level;
  props.dictSize = 1 << 20;
  // Room for data that does not shrink: 1000 bytes of input get 5596 bytes of output. If even that
  // is too little, the encoder reports an error and the result is an empty string.
  SizeT size = data.size() + data.size() / 2 + 4096;
  std::vector<Byte> packed(size);
  Byte header[LZMA_PROPS_SIZE];
  SizeT headerSize = LZMA_PROPS_SIZE;
  ISzAlloc alloc = {Alloc, Free};
  if (LzmaEncode(packed.data(), &size, reinterpret_cast<const Byte*>(data.data()), data.size(), &props, header,
                 &headerSize, endMark ? 1 : 0, nullptr, &alloc, &alloc) != SZ_OK)
    return std::string();
  std::string out = "IOz2";
  AppendU32(out, static_cast<uint32_t>(data.size()));
  out.append(reinterpret_cast<const char*>(header), headerSize);
  out.append(reinterpret_cast<const char*>(packed.data()), size);
  return out;
}

std::string MakeLzmaAloneBuffer(const std::string& data, uint32_t preset) {
  lzma_options_lzma options;
  // lzma_lzma_preset returns true when the preset is not supported, so a true result is the
  // failure.
  if (lzma_lzma_preset(&options, preset)) return std::string();
  lzma_stream stream = LZMA_STREAM_INIT;
  if (lzma_alone_encoder(&stream, &options) != LZMA_OK) return std::string();
  std::vector<uint8_t> packed(data.size() + data.size() / 2 + 4096);
  stream.next_in = reinterpret_cast<const uint8_t*>(data.data());
  stream.avail_in = data.size();
  stream.next_out = packed.data();
  stream.avail_out = packed.size();
  // One call with LZMA_FINISH is enough because the whole input and the whole output room are
  // given at once. If the room ran out, the result would not be LZMA_STREAM_END and the check
  // below would return an empty string.
  const lzma_ret result = lzma_code(&stream, LZMA_FINISH);
  const size_t size = packed.size() - stream.avail_out;
  lzma_end(&stream);
  // The ".lzma" header: 5 property bytes, then the 64-bit size, which "IOz2" keeps in 32.
  constexpr size_t k_HeaderSize = 13;
  if (result != LZMA_STREAM_END || size < k_HeaderSize) return std::string();
  std::string out = "IOz2";
  AppendU32(out, static_cast<uint32_t>(data.size()));
  out.append(reinterpret_cast<const char*>(packed.data()), 5);
  out.append(reinterpret_cast<const char*>(packed.data()) + k_HeaderSize, size - k_HeaderSize);
  return out;
}

namespace {
constexpr size_t k_BombPiece = 1u << 20;

bool DeflateZeros(uint64_t zeros, std::string& out) {
  z_stream stream = {};
  if (deflateInit(&stream, 9) != Z_OK) return false;
  const std::vector<Bytef> in(k_BombPiece, 0);
  std::vector<Bytef> piece(k_BombPiece);
  int result = Z_OK;
  // Feeds up to 1 MiB a round: 2.5 MiB goes in as 1, 1 and 0.5, and the last round passes Z_FINISH
  // because left has reached 0. With no zeros at all, the first round already finishes the stream.
  for (uint64_t left = zeros; result == Z_OK;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(left, k_BombPiece));
    left -= n;
    // zlib declares next_in without const by default, though deflate only reads from it. The same
    // zero block is fed again each round.
    stream.next_in = const_cast<Bytef*>(in.data());
    stream.avail_in = static_cast<uInt>(n);
    // A completely filled piece means more output may be waiting, so the call is repeated before
    // new input is given.
    do {
      stream.next_out = piece.data();
      stream.avail_out = static_cast<uInt>(piece.size());
      result = deflate(&stream, left == 0 ? Z_FINISH : Z_NO_FLUSH);
      out.append(reinterpret_cast<const char*>(piece.data()), piece.size() - stream.avail_out);
    } while (stream.avail_out == 0 && result == Z_OK);
  }
  deflateEnd(&stream);
  return result == Z_STREAM_END;
}

// The raw stream and its 5 property bytes (the ".lzma" header without its 64-bit size).
bool LzmaZeros(uint64_t zeros, std::string& out) {
  lzma_options_lzma options;
  lzma_stream stream = LZMA_STREAM_INIT;
  if (lzma_lzma_preset(&options, 0) || lzma_alone_encoder(&stream, &options) != LZMA_OK) return false;
  const std::vector<uint8_t> in(k_BombPiece, 0);
  std::vector<uint8_t> piece(k_BombPiece);
  // The output is collected here first because the 8 size bytes in the middle of the header have
  // to be left out; nothing reaches out unless the encoder finished.
  std::string raw;
  lzma_ret result = LZMA_OK;
  for (uint64_t left = zeros; result == LZMA_OK;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(left, k_BombPiece));
    left -= n;
    stream.next_in = in.data();
    stream.avail_in = n;
    do {
      stream.next_out = piece.data();
      stream.avail_out = piece.size();
      result = lzma_code(&stream, left == 0 ? LZMA_FINISH : LZMA_RUN);
      raw.append(reinterpret_cast<const char*>(piece.data()), piece.size() - stream.avail_out);
    } while (stream.avail_out == 0 && result == LZMA_OK);
  }
  lzma_end(&stream);
  constexpr size_t k_HeaderSize = 13;
  if (result != LZMA_STREAM_END || raw.size() < k_HeaderSize) return false;
  out.append(raw, 0, 5);
  out.append(raw, k_HeaderSize, std::string::npos);
  return true;
}
}  // namespace

// The claim is written as given and need not agree with zeros. A failed encoder may already have
// appended part of a stream, so the whole string is dropped in that case.
std::string MakeZeroBomb(bool lzma, uint64_t zeros, uint32_t claim) {
  std::string out = lzma ? "IOz2" : "IOz1";
  AppendU32(out, claim);
  const bool ok = lzma ? LzmaZeros(zeros, out) : DeflateZeros(zeros, out);
  return ok ? out : std::string();
}

std::string MakeCodecBuffer(uint32_t codecId, const std::string& payload) {
  std::string out = "IOg1";
  AppendU32(out, codecId);
  return out + payload;
}

std::string CorruptBuffer(const std::string& buffer, Corruption_e corruption) {
  // Every case below touches the tag or the size word, so a shorter buffer comes back unchanged.
  if (buffer.size() < 8) return buffer;
  std::string out = buffer;
  switch (corruption) {
    case Corruption_e::BadTag:
      out[3] = '9';
      break;
    case Corruption_e::ShortSizeWord:
      out.resize(6);
      break;
    case Corruption_e::TruncatedStream: {
      // "IOz2" keeps its 5 property bytes so that the stream itself is what is short.
      const size_t header = out.compare(0, 4, "IOz2") == 0 ? 13 : 8;
      const size_t stream = out.size() > header ? out.size() - header : 0;
      // Keeps half of the stream, rounded down: an "IOz1" buffer of 8 + 101 bytes is cut to 58,
      // and a stream of one byte to none.
      out.resize(header + std::min(stream / 2, stream ? stream - 1 : 0));
      break;
    }
    case Corruption_e::OverstatedSize: {
      uint32_t size = 0;
      // The cast through uint8_t keeps bytes from 0x80 up from being sign-extended into the higher
      // ones. Rebuilding the number lets the increment carry: FF 00 00 00 becomes 00 01 00 00.
      for (int i = 0; i < 4; ++i) size |= static_cast<uint32_t>(static_cast<uint8_t>(out[4 + i])) << (8 * i);
      std::string word;
      AppendU32(word, size + 1);
      out.replace(4, 4, word);
      break;
    }
  }
  return out;
}

std::string RandomBytes(size_t count, uint32_t seed) {
  // The standard fixes the output sequence of mt19937, so a seed gives the same bytes on every
  // platform.
  std::mt19937 engine(seed);
  std::string out(count, '\0');
  for (char& c : out) c = static_cast<char>(engine() & 0xFF);
  return out;
}

std::string TextBytes(size_t count) {
  static const char k_Words[] = "the quick brown fox jumps over the lazy dog while patches download ";
  std::string out;
  out.reserve(count);
  // The running number makes neighbouring phrases differ. The loop may overshoot the count, and
  // the resize below trims it to the exact length.
  for (size_t i = 0; out.size() < count; ++i) {
    out += k_Words;
    out += std::to_string(i % 97);
  }
  out.resize(count);
  return out;
}

}  // namespace testsupport
