/*
 * Checks compression and decompression of tagged buffers: round trips, output limits, damaged or
 * false headers, the codec registry and the streamed decoders. Inputs come either from the
 * engine's own Compress or from fixtures that build zlib, LZMA and codec buffers, whose stored
 * size some tests then falsify. Decoding starts at the source's current position, so a test that
 * reads a buffer twice seeks back to the header first. A limit of 0 means no limit. Codec
 * registrations outlive the test that makes them, while the other tests share no state of their
 * own.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "CoreIO/Codec/IOCompression.h"
#include "CoreIO/Codec/MD5Digest.h"
#include "CoreIO/File/IOBuffer.h"
#include "CoreIO/File/IOFile.h"
#include "CoreString/String.h"
#include "TestSupport/CompressionFixtures.h"
#include "TestSupport/ExactBuffer.h"
#include "TestSupport/RecordingPrintBackend.h"
#include "TestSupport/TempDir.h"

namespace {

constexpr uint32_t k_nReduxCodecId = 0x31584452;  // "RDX1"

using testsupport::ExactBuffer_s;
using testsupport::MakeLzmaBuffer;
using testsupport::MakeZlibBuffer;
using testsupport::RandomBytes;
using testsupport::TextBytes;

// Takes the whole buffer from its first byte, wherever the position is, so a check does not depend
// on where the last read or write stopped.
std::string Contents(IOBuffer& buffer) {
  return std::string(reinterpret_cast<const char*>(buffer.GetData()), buffer.GetSize());
}

// Writing moves the position to the end, so it is set back for the decoders, which read their
// header there. An empty string skips the write and gives a buffer that was never written to.
IOBuffer FromString(const std::string& bytes) {
  IOBuffer buffer;
  if (!bytes.empty()) buffer.Write(bytes.data(), static_cast<uint32_t>(bytes.size()));
  buffer.Seek(0, 0);
  return buffer;
}

TEST(IOCompressionTest, HundredBytesRoundTripAndLimit) {
  const std::string data = TextBytes(100);
  IOBuffer buffer = FromString(data);
  ASSERT_TRUE(buffer.Compress());
  EXPECT_EQ(buffer.GetPos(), 0u);
  // The tag, then the plain size 100 = 0x64 in four bytes, least significant first, then 0x78, the
  // usual first byte of a zlib stream.
  const uint8_t header[] = {'I', 'O', 'z', '1', 0x64, 0, 0, 0, 0x78};
  ASSERT_GT(buffer.GetSize(), sizeof header);
  EXPECT_EQ(memcmp(buffer.GetData(), header, sizeof header), 0);
  EXPECT_TRUE(buffer.IsCompressed());
  EXPECT_FALSE(buffer.IsCodecCompressed());

  IOBuffer cut;
  // A limit below the stored size is no error: the call succeeds and gives just the first 10
  // bytes.
  ASSERT_TRUE(buffer.DecompressTo(cut, 10));
  EXPECT_EQ(Contents(cut), data.substr(0, 10));
  buffer.Seek(0, 0);
  ASSERT_TRUE(buffer.Decompress(0));
  EXPECT_EQ(Contents(buffer), data);
  EXPECT_EQ(buffer.GetPos(), 0u);
}

TEST(IOCompressionTest, ZlibRoundTrips) {
  struct Case_s {
    const char* name;
    std::string data;
  } cases[] = {
      {"empty", ""},
      {"one byte", "x"},
      {"incompressible 65528", RandomBytes(65528, 1)},
      {"incompressible 65536", RandomBytes(65536, 2)},
      {"incompressible 300000", RandomBytes(300000, 3)},
      {"text 1 MiB", TextBytes(1 << 20)},
      {"zeros 16 MiB", std::string(16 << 20, '\0')},  // near deflate's highest ratio
  };
  for (const Case_s& c : cases) {
    SCOPED_TRACE(c.name);
    // The third argument is the alignment. Compress and Decompress both replace the contents in
    // place, and the checks below require the 128 to survive both.
    IOBuffer buffer(0, 0, 128);
    if (!c.data.empty()) buffer.Write(c.data.data(), static_cast<uint32_t>(c.data.size()));
    ASSERT_TRUE(buffer.Compress());
    EXPECT_FALSE(buffer.HasFailed());
    // Our stream decodes with plain zlib too.
    ExactBuffer_s reference(MakeZlibBuffer(c.data));
    IOBuffer fromReference;
    ASSERT_TRUE(reference.m_Buffer.DecompressTo(fromReference, 0));
    EXPECT_EQ(Contents(fromReference), c.data);
    ASSERT_TRUE(buffer.Decompress(0));
    EXPECT_EQ(buffer.GetSize(), c.data.size());
    // Compared as a bool, so a mismatch does not make the test print up to 16 MiB.
    EXPECT_TRUE(Contents(buffer) == c.data);
    EXPECT_EQ(buffer.GetAlignment(), 128u);
    // The empty case may leave no storage at all, and then there is no address to test.
    if (buffer.GetData()) {
      EXPECT_EQ(reinterpret_cast<uintptr_t>(buffer.GetData()) % 128, 0u);
    }
  }
}

TEST(IOCompressionTest, CompressWritesAtTheDestinationPosition) {
  IOBuffer source = FromString("abcabcabcabc");
  source.Seek(5, 0);  // compression takes the whole source anyway
  IOBuffer dest = FromString("HEAD");
  dest.Seek(4, 0);
  ASSERT_TRUE(IOCompression::Compress(source, dest, IOCompression::k_nTagZlib, nullptr));
  // Four bytes of "HEAD" plus the 8-byte header make 12: the position is left at the start of the
  // compressed stream, not at its end.
  EXPECT_EQ(dest.GetPos(), 12u);
  EXPECT_EQ(Contents(dest).substr(0, 8), std::string("HEADIOz1"));
  dest.Seek(4, 0);
  IOBuffer out;
  ASSERT_TRUE(IOCompression::Decompress(dest, out, 0, nullptr));
  EXPECT_EQ(Contents(out), "abcabcabcabc");
  // LZMA buffers can be decoded but not made: Compress refuses that tag.
  EXPECT_FALSE(IOCompression::Compress(source, out, IOCompression::k_nTagLzma, nullptr));
}

TEST(IOCompressionTest, UntaggedBytesPassThrough) {
  IOBuffer buffer = FromString("plain data, no tag");
  ASSERT_TRUE(buffer.Decompress(0));
  EXPECT_EQ(Contents(buffer), "plain data, no tag");
  EXPECT_FALSE(buffer.HasFailed());

  buffer.Seek(6, 0);
  IOBuffer copy = FromString("old contents here");
  // Decoding starts at position 6 and the limit of 4 applies to untagged bytes too, giving "data".
  // The longer old contents of the destination are replaced, not partly overwritten.
  ASSERT_TRUE(IOCompression::Decompress(buffer, copy, 4, nullptr));
  EXPECT_EQ(Contents(copy), "data");
  EXPECT_EQ(copy.GetPos(), 4u);
  // Works without another seek because passing bytes through leaves the source at position 6. The
  // destination stands at 4 by now, yet its contents are again replaced from the start.
  ASSERT_TRUE(IOCompression::Decompress(buffer, copy, 0, nullptr));
  EXPECT_EQ(Contents(copy), "data, no tag");
}

TEST(IOCompressionTest, TagTestsOnShortAndFailedBuffers) {
  IOBuffer shortBuffer = FromString("IOz");
  EXPECT_FALSE(shortBuffer.IsCompressed());
  // Three bytes cannot hold a tag, and the attempt to read one marks the buffer as failed, though
  // the position is back at 0. Decompress then refuses the buffer instead of passing it through as
  // untagged.
  EXPECT_TRUE(shortBuffer.HasFailed());
  EXPECT_EQ(shortBuffer.GetPos(), 0u);
  IOBuffer out;
  EXPECT_FALSE(IOCompression::Decompress(shortBuffer, out, 0, nullptr));

  // "IOg1" without a codec id is not compressed; with one it is, registered or not.
  ExactBuffer_s noId(std::string("IOg1"));
  EXPECT_FALSE(IOCompression::IsCompressed(noId.m_Buffer));
  ExactBuffer_s unknown(testsupport::MakeCodecBuffer(0x4B4E4B55, "xyz"));
  EXPECT_TRUE(IOCompression::IsCompressed(unknown.m_Buffer));
  EXPECT_TRUE(IOCompression::IsCodecCompressed(unknown.m_Buffer));
  EXPECT_FALSE(IOCompression::Decompress(unknown.m_Buffer, out, 0, nullptr));

  // Tells for each form whether a digest is taken over the decompressed bytes: yes for zlib and
  // LZMA, no for the codec form and for untagged data.
  struct DigestCase_s {
    std::string bytes;
    bool overDecompressed;
  } digestCases[] = {
      {MakeZlibBuffer("abc"), true},
      {MakeLzmaBuffer("abc"), true},
      {testsupport::MakeCodecBuffer(k_nReduxCodecId, "xyz"), false},
      {"plain", false},
  };
  for (const DigestCase_s& c : digestCases) {
    ExactBuffer_s buffer(c.bytes);
    EXPECT_EQ(IOCompression::IsDigestOverDecompressed(buffer.m_Buffer), c.overDecompressed) << c.bytes.substr(0, 4);
    // The question is a peek: a caller can go on to read the header from the same position.
    EXPECT_EQ(buffer.m_Buffer.GetPos(), 0u);
  }
}

TEST(IOCompressionTest, LzmaDecoding) {
  const std::string text = TextBytes(100000);
  const std::string random = RandomBytes(70000, 9);
  for (bool endMark : {false, true}) {
    for (const std::string* data : {&text, &random}) {
      SCOPED_TRACE(testing::Message() << "end mark " << endMark << " size " << data->size());
      ExactBuffer_s packed(MakeLzmaBuffer(*data, endMark));
      IOBuffer out;
      // The same output buffer serves every pass, so each decode has to replace what the one
      // before left in it.
      ASSERT_TRUE(packed.m_Buffer.DecompressTo(out, 0));
      EXPECT_TRUE(Contents(out) == *data);
      packed.m_Buffer.Seek(0, 0);
      ASSERT_TRUE(packed.m_Buffer.DecompressTo(out, 1000));
      EXPECT_TRUE(Contents(out) == data->substr(0, 1000));
    }
  }
  // Whole-buffer decompression in place.
  IOBuffer inPlace = FromString(MakeLzmaBuffer(text));
  ASSERT_TRUE(inPlace.Decompress(0));
  EXPECT_TRUE(Contents(inPlace) == text);
}

// A limit below the stored size may cut the output where the decoder is in the middle
// of a match; the first `limit` bytes are still the result, and the cut is logged,
// unless the prefix was asked for on purpose.
TEST(IOCompressionTest, LzmaLimitCutsAnywhere) {
  std::string data = RandomBytes(100000, 11);
  // Keeping two bits leaves four byte values, so the data is full of short repeats and the encoder
  // emits many matches for a limit to fall into.
  for (char& c : data) c = static_cast<char>(c & 3);
  const std::string alone = testsupport::MakeLzmaAloneBuffer(data);
  // The loop below would otherwise run on an empty input if the fixture could not be built.
  ASSERT_FALSE(alone.empty());
  testsupport::RecordingPrintBackend_c log;
  for (const std::string& packed : {alone, MakeLzmaBuffer(data)}) {
    // The run from 701 to 710 moves the cut one byte at a time, so it meets different offsets
    // within a match; 99999 and 100000 are the last cut and the exact size.
    for (uint64_t limit : {1u, 2u, 17u, 500u, 701u, 702u, 703u, 704u, 705u, 706u, 707u, 708u, 709u, 710u, 999u, 4096u,
                           65535u, 99999u, 100000u}) {
      ExactBuffer_s buffer(packed);
      IOBuffer out;
      log.Clear();
      EXPECT_TRUE(IOCompression::Decompress(buffer.m_Buffer, out, limit, nullptr)) << "limit " << limit;
      EXPECT_TRUE(Contents(out) == data.substr(0, limit)) << "limit " << limit;
      // The message is expected exactly when something was cut: at limit 99999 it must appear, at
      // 100000 it must not. The call returns true either way.
      EXPECT_EQ(log.Contains("DecompressLzma: Error, result=1, status=2\n"), limit < data.size()) << "limit " << limit;
      // The first decode has moved the other buffer's position, so the prefix call gets a fresh
      // one. It must give the same bytes and log nothing about them.
      ExactBuffer_s again(packed);
      log.Clear();
      EXPECT_TRUE(IOCompression::DecompressPrefix(again.m_Buffer, out, limit, nullptr)) << "limit " << limit;
      EXPECT_TRUE(Contents(out) == data.substr(0, limit)) << "limit " << limit;
      EXPECT_FALSE(log.Contains("Decompress")) << "limit " << limit;
    }
  }
}

TEST(IOCompressionTest, LzmaInputTooShort) {
  testsupport::RecordingPrintBackend_c log;
  std::string bytes = "IOz2";
  // The explicit lengths keep the zero bytes, at which a plain C string would end. The stored size
  // is 16, and three bytes follow the header where LZMA needs five for its properties alone.
  bytes += std::string("\x10\0\0\0", 4);
  bytes += std::string("\x5D\0\0", 3);
  ExactBuffer_s packed(bytes);
  IOBuffer out;
  EXPECT_FALSE(packed.m_Buffer.DecompressTo(out, 0));
  EXPECT_TRUE(out.HasFailed());
  // The number in the message counts the bytes after the 8-byte header, not the whole buffer.
  EXPECT_TRUE(log.Contains("DecompressLzma: Input buffer too short (3)"));
}

// Every truncation and a run of corruptions of each format fail cleanly (or, for a
// corruption the decoder cannot see, give the stored size); ASan checks the bounds.
TEST(IOCompressionTest, TruncatedAndCorruptInputsFail) {
  testsupport::RecordingPrintBackend_c log;
  const std::string data = TextBytes(3000) + RandomBytes(500, 4);
  for (const std::string& packed : {MakeZlibBuffer(data), MakeLzmaBuffer(data), MakeLzmaBuffer(data, true)}) {
    SCOPED_TRACE(packed.substr(0, 4));
    // Starts at 0, so cuts inside the tag and the stored size are covered as well as cuts inside
    // the stream; even one missing byte at the end must be an error.
    for (size_t length = 0; length < packed.size(); ++length) {
      ExactBuffer_s truncated(packed.substr(0, length));
      IOBuffer out;
      EXPECT_FALSE(IOCompression::Decompress(truncated.m_Buffer, out, 0, nullptr)) << "length " << length;
    }
    // Starts behind the header, so the tag and the stored size stay true and just the stream is
    // damaged. The XOR with a nonzero value changes the byte whatever it was.
    for (size_t at = 8; at < packed.size(); at += 7) {
      std::string corrupt = packed;
      corrupt[at] = static_cast<char>(corrupt[at] ^ 0x5A);
      ExactBuffer_s buffer(corrupt);
      IOBuffer out;
      if (IOCompression::Decompress(buffer.m_Buffer, out, 0, nullptr)) {
        EXPECT_EQ(out.GetSize(), data.size()) << at;
      }
    }
  }
  EXPECT_TRUE(log.Contains("DecompressZlib(): Could not decompress stream."));
}

TEST(IOCompressionTest, ZlibSizeClaimsBeyondTheInputAreRefused) {
  testsupport::RecordingPrintBackend_c log;
  std::string packed = MakeZlibBuffer("tiny");
  packed[4] = '\xF0';
  packed[5] = packed[6] = packed[7] = '\xFF';  // claims 4 GiB - 16 bytes
  ExactBuffer_s buffer(packed);
  IOBuffer out;
  EXPECT_FALSE(IOCompression::Decompress(buffer.m_Buffer, out, 0, nullptr));
  // The claim is refused before any output is reserved. Deflate expands by at most about 1032 to
  // 1, so a stream of a few bytes cannot hold 4 GiB.
  EXPECT_EQ(out.GetCapacity(), 0u);
  // A claim larger than the stream holds fails after decoding.
  packed = MakeZlibBuffer("tiny");
  // Claims 8 bytes where the stream holds 4: small enough to be tried, so the mismatch shows after
  // decoding.
  packed[4] = 8;
  ExactBuffer_s longer(packed);
  EXPECT_FALSE(IOCompression::Decompress(longer.m_Buffer, out, 0, nullptr));
  // Oversized output is cut by the limit: the first bytes are still good.
  longer.m_Buffer.Seek(0, 0);
  ASSERT_TRUE(IOCompression::Decompress(longer.m_Buffer, out, 3, nullptr));
  EXPECT_EQ(Contents(out), "tin");
}

// Overwrites bytes 4 to 7, the stored plain size, and leaves tag and stream alone. The buffer has
// to hold at least the 8-byte header. A size of 65535 is stored as FF FF 00 00.
std::string WithStoredSize(std::string packed, uint32_t size) {
  for (int i = 0; i < 4; ++i) packed[4 + i] = static_cast<char>(size >> (8 * i));
  return packed;
}

// The output buffer grows with the bytes actually decoded: a size claim the stream does
// not back fails without reserving the claim, a true large output decodes completely,
// and a claim below the real output behaves as it always did.
TEST(IOCompressionTest, OutputGrowsWithTheDecodedBytes) {
  testsupport::RecordingPrintBackend_c log;
  const std::string random = RandomBytes(65536, 21);
  std::string large;  // 64 MiB, every 4 KiB block distinct
  large.reserve(64u << 20);
  const std::string text = TextBytes(4096);
  // The number and the shortened text together make exactly 4096 bytes, so 16384 passes end at 64
  // MiB precisely.
  for (uint32_t block = 0; large.size() < (64u << 20); ++block)
    large += std::to_string(block) + text.substr(0, 4096 - std::to_string(block).size());
  const std::string largeZlib = MakeZlibBuffer(large, 1);
  const std::string largeLzma = MakeLzmaBuffer(large, false, 0);
  // One decode: the claim in the header may be true, too high or too low. Without a limit a false
  // claim must fail; with a limit below both the claim and the real size, the first bytes are
  // still delivered.
  struct Case_s {
    const char* name;
    std::string packed;
    uint64_t limit;
    bool ok;
    const std::string* expected;  // the whole data, cut at the limit
    uint64_t maxCapacity;         // 0: no bound checked
  };
  const Case_s cases[] = {
      {"lzma claims 4 GiB", WithStoredSize(MakeLzmaBuffer("tiny"), 0xFFFFFFF0u), 0, false, nullptr, 2u << 20},
      {"lzma claims 4 GiB, end mark", WithStoredSize(MakeLzmaBuffer("tiny", true), 0xFFFFFFF0u), 0, false, nullptr,
       2u << 20},
      {"zlib claims 64 MiB over 64 KiB", WithStoredSize(MakeZlibBuffer(random), 64u << 20), 0, false, nullptr,
       2u << 20},
      {"lzma claims 64 MiB over 64 KiB", WithStoredSize(MakeLzmaBuffer(random), 64u << 20), 0, false, nullptr,
       2u << 20},
      {"zlib 64 MiB", largeZlib, 0, true, &large, 0},
      {"lzma 64 MiB", largeLzma, 0, true, &large, 0},
      {"lzma 64 MiB cut", largeLzma, (48u << 20) + 3, true, &large, 0},
      {"zlib claim one short", WithStoredSize(MakeZlibBuffer(random), 65535), 0, false, nullptr, 0},
      {"lzma claim one short", WithStoredSize(MakeLzmaBuffer(random), 65535), 0, false, nullptr, 0},
      {"zlib claim one short, limit", WithStoredSize(MakeZlibBuffer(random), 65535), 1000, true, &random, 0},
      {"lzma claim one short, limit", WithStoredSize(MakeLzmaBuffer(random), 65535), 1000, true, &random, 0},
  };
  for (const Case_s& c : cases) {
    SCOPED_TRACE(c.name);
    ExactBuffer_s buffer(c.packed);
    IOBuffer out;
    ASSERT_EQ(IOCompression::Decompress(buffer.m_Buffer, out, c.limit, nullptr), c.ok);
    if (c.maxCapacity) {
      // Checked after a failed decode: 64 KiB of real output may not have made the buffer reserve
      // more than 2 MiB, whatever the header claimed.
      EXPECT_LE(out.GetCapacity(), c.maxCapacity);
    }
    if (c.expected) {
      const uint64_t size = c.limit ? c.limit : c.expected->size();
      // Has to stop the test on a mismatch, since the memcmp below reads this many bytes from the
      // output.
      ASSERT_EQ(out.GetSize(), size);
      EXPECT_TRUE(memcmp(out.GetData(), c.expected->data(), size) == 0);
    }
  }
  // In place, the buffer takes the whole output.
  IOBuffer inPlace = FromString(largeLzma);
  ASSERT_TRUE(inPlace.Decompress(0));
  EXPECT_TRUE(Contents(inPlace) == large);
}

bool TestCompress(IOBuffer& source, IOBuffer& dest, void* param) {
  // Stores the bytes reversed, followed by the parameter's byte.
  std::string bytes = Contents(source);
  std::string reversed(bytes.rbegin(), bytes.rend());
  // The trailing byte shows whether the caller's parameter arrived: "hello" with '!' becomes
  // "olleh!", and with a null parameter "olleh-".
  reversed.push_back(param ? *static_cast<char*>(param) : '-');
  return dest.Write(reversed.data(), static_cast<uint32_t>(reversed.size())) == reversed.size();
}

bool TestDecompress(IOBuffer& source, IOBuffer& dest, uint64_t limit, void*) {
  // A codec is called with the position behind the 4-byte tag and the 4-byte id. The fixed 8 also
  // means the header must lie at the start of the buffer.
  if (source.GetPos() != 8) return false;
  std::string bytes(reinterpret_cast<const char*>(source.GetData(true)), source.GetRemainingSize());
  if (bytes.empty()) return false;
  bytes.pop_back();
  std::string plain(bytes.rbegin(), bytes.rend());
  // Here a limit of 0 would empty the result, so "no limit" has to reach a codec as a large
  // number. The in-place Decompress(0) in the registry test, which expects all of "hello", depends
  // on that.
  plain.resize(std::min<uint64_t>(plain.size(), limit));
  dest.Write(plain.data(), static_cast<uint32_t>(plain.size()));
  return true;
}

// Ignores its input, so an output of "other" would show that this function ran instead of the one
// that replaced it.
bool OtherDecompress(IOBuffer&, IOBuffer& dest, uint64_t, void*) { return dest.Write("other", 5) == 5; }

// Copies the payload behind the header unchanged and ignores the limit. An empty payload counts as
// failure, because nothing is written.
bool RedecodeAsText(IOBuffer& source, IOBuffer& dest, uint64_t, void*) {
  return dest.Write(source.GetData(true), static_cast<uint32_t>(source.GetRemainingSize())) > 0;
}

// The registry is process-wide and never shrinks: every registration is in this one test.
TEST(IOCompressionTest, CodecRegistry) {
  IOCompression& registry = IOCompression::GetInstance();
  // Stored least significant byte first, 0x31545354 reads as "TST1" in the buffer, as the packed
  // contents below show.
  const uint32_t k_Test1 = 0x31545354, k_Test2 = 0x32545354, k_Test3 = 0x33545354, k_Test4 = 0x34545354;

  // A decode-only codec (as the texture codec registers): decoded through the
  // registry, refused for compression.
  EXPECT_TRUE(registry.RegisterCodec(k_nReduxCodecId, RedecodeAsText));
  ExactBuffer_s texture(testsupport::MakeCodecBuffer(k_nReduxCodecId, "DDS data"));
  IOBuffer out;
  ASSERT_TRUE(IOCompression::Decompress(texture.m_Buffer, out, 0, nullptr));
  EXPECT_EQ(Contents(out), "DDS data");
  IOBuffer plain = FromString("abc");
  EXPECT_FALSE(IOCompression::Compress(plain, out, k_nReduxCodecId, nullptr));

  ASSERT_TRUE(registry.RegisterCodec(k_Test1, OtherDecompress));
  ASSERT_TRUE(registry.RegisterCompressor(k_Test1, TestCompress));
  // Replacing the decompressor must keep the compressor registered just before, which the round
  // trip below uses.
  ASSERT_TRUE(registry.RegisterCodec(k_Test1, TestDecompress));  // replaces
  ASSERT_TRUE(registry.RegisterCodec(k_Test2, OtherDecompress));
  ASSERT_TRUE(registry.RegisterCompressor(k_Test3, TestCompress));
  // The texture id and the first three test ids are in the table by now, and a fifth id is refused
  // by both functions. Registering a known id again takes no new place.
  EXPECT_FALSE(registry.RegisterCodec(k_Test4, OtherDecompress));
  EXPECT_FALSE(registry.RegisterCompressor(k_Test4, TestCompress));

  IOBuffer source = FromString("hello");
  source.Seek(3, 0);
  IOBuffer packed;
  char param = '!';
  ASSERT_TRUE(IOCompression::Compress(source, packed, k_Test1, &param));
  EXPECT_EQ(Contents(packed), std::string("IOg1TST1olleh!"));
  packed.Seek(0, 0);
  EXPECT_TRUE(packed.IsCodecCompressed());
  uint32_t tag = 0, id = 0;
  ASSERT_TRUE(IOCompression::ReadHeader(packed, tag, id));
  EXPECT_EQ(tag, IOCompression::k_nTagCodec);
  EXPECT_EQ(id, k_Test1);
  // ReadHeader has moved past the tag and the id, and Decompress needs to read them itself.
  packed.Seek(0, 0);
  out.Reset(false);  // codecs write at the destination's position
  ASSERT_TRUE(IOCompression::Decompress(packed, out, 4, nullptr));
  EXPECT_EQ(Contents(out), "hell");
  packed.Seek(0, 0);
  ASSERT_TRUE(packed.Decompress(0));
  EXPECT_EQ(Contents(packed), "hello");

  // An id may have just one direction: the second test id can only decode and the third only
  // encode, and the missing direction fails instead of falling back to another codec.
  EXPECT_FALSE(IOCompression::Compress(source, out, k_Test2, nullptr));  // no compressor
  ExactBuffer_s test3(testsupport::MakeCodecBuffer(k_Test3, "x"));
  EXPECT_FALSE(IOCompression::Decompress(test3.m_Buffer, out, 0, nullptr));  // no decompressor
}

}  // namespace

// The streamed decoders (a digest over the output as it is decoded, a file decoded
// into a stream) give exactly what the whole-buffer decoder gives, refuse what it
// refuses, and refuse a claim over their limit before decoding anything.
TEST(IOCompressionTest, StreamedDecodingMatchesTheWholeBuffer) {
  testsupport::RecordingPrintBackend_c log;
  const std::string text = TextBytes(3u << 20);  // past the fixtures' 1 MiB LZMA dictionary: it wraps
  const std::string random = RandomBytes(300000, 31);
  const std::string packedZlib = MakeZlibBuffer(text);
  struct Case_s {
    const char* name;
    std::string packed;
    uint64_t limit;
    const std::string* plain;  // null: refused
  };
  const std::string empty;
  // The limit is compared with the size in the header: equal is accepted, one less refuses. Claims
  // wrong by a single byte are refused in both directions. Untagged bytes, which Decompress passes
  // through, and the codec form are refused here too.
  const Case_s cases[] = {
      {"zlib", packedZlib, 0, &text},
      {"zlib random", MakeZlibBuffer(random, 1), 0, &random},
      {"zlib empty", MakeZlibBuffer(empty), 0, &empty},
      {"lzma wraps its dictionary", MakeLzmaBuffer(text), 0, &text},
      {"lzma end mark", MakeLzmaBuffer(random, true), 0, &random},
      {"lzma alone", testsupport::MakeLzmaAloneBuffer(random), 0, &random},
      {"limit is the claim", MakeZlibBuffer(random), random.size(), &random},
      {"claim over the limit", MakeZlibBuffer(random), random.size() - 1, nullptr},
      {"zlib claim one short", WithStoredSize(MakeZlibBuffer(random), 299999), 0, nullptr},
      {"zlib claim one long", WithStoredSize(MakeZlibBuffer(random), 300001), 0, nullptr},
      {"lzma claim one short", WithStoredSize(MakeLzmaBuffer(random), 299999), 0, nullptr},
      {"lzma claim one long", WithStoredSize(MakeLzmaBuffer(random), 300001), 0, nullptr},
      {"zlib claims 4 GiB", WithStoredSize(MakeZlibBuffer("tiny"), 0xFFFF0000u), 0, nullptr},
      {"zlib truncated", packedZlib.substr(0, packedZlib.size() / 2), 0, nullptr},
      {"lzma truncated", MakeLzmaBuffer(random).substr(0, 5000), 0, nullptr},
      {"untagged", random, 0, nullptr},
      {"codec form", testsupport::MakeCodecBuffer(k_nReduxCodecId, "payload"), 0, nullptr},
  };
  for (const Case_s& c : cases) {
    SCOPED_TRACE(c.name);
    ExactBuffer_s buffer(c.packed);
    MD5Digest_t digest;
    // Digest and file decoding run on the same bytes and must agree on whether the input is
    // accepted.
    ASSERT_EQ(IOCompression::DigestDecompressed(buffer.m_Buffer, digest, c.limit), c.plain != nullptr);
    testsupport::TempDir_c dir;
    const std::string path = dir.File("packed");
    ASSERT_TRUE(testsupport::WriteFile(path, c.packed));
    IOFile in;
    ASSERT_TRUE(in.Open(path.c_str(), IOFILEFLAG_Read | IOFILEFLAG_Absolute));
    IOBuffer out;
    ASSERT_EQ(IOCompression::DecompressFile(in, c.packed.size(), out, c.limit), c.plain != nullptr);
    // A refused input has no result to compare.
    if (!c.plain) continue;
    MD5Digest_t expected;
    // The digest of the plain data in memory is the reference, so the streamed digest must cover
    // the decompressed bytes and not the packed ones.
    MD5Digest_t::FromBuffer(c.plain->data(), c.plain->size(), expected);
    EXPECT_EQ(digest.ToHexString().GetStdString(), expected.ToHexString().GetStdString());
    EXPECT_TRUE(Contents(out) == *c.plain);
  }
}
