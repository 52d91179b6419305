/*
 * Checks the payload builders against the real CoreIO readers, so that tests built on these
 * fixtures rest on correct input. Strings go through FromString into an IOBuffer and through
 * Decompress back to a string, while U32At and Decipher read the envelope layout independently of
 * its builder. Damaged variants are checked as well, because a fixture meant to be bad must fail
 * in the reader.
 */
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "CoreIO/Codec/IOCompression.h"
#include "CoreIO/Codec/TeaCipher.h"
#include "CoreIO/File/IOBuffer.h"
#include "TestSupport/CompressionFixtures.h"
#include "TestSupport/PayloadFixtures.h"

namespace {

using testsupport::Corruption_e;

IOBuffer FromString(const std::string& bytes) {
  IOBuffer buffer;
  if (!bytes.empty()) buffer.Write(bytes.data(), static_cast<uint32_t>(bytes.size()));
  // Back to the start, so the reader sees the bytes just written.
  buffer.Seek(0, 0);
  return buffer;
}

// Decompress of `packed`; false when it failed.
bool Decompress(const std::string& packed, std::string& out) {
  IOBuffer source = FromString(packed);
  IOBuffer dest;
  if (!IOCompression::Decompress(source, dest, 0, nullptr)) return false;
  out.assign(reinterpret_cast<const char*>(dest.GetData()), dest.GetSize());
  return true;
}

// Reads a little-endian word: bytes A1 0F 00 00 give 0x0FA1, or 4001. The caller must make sure
// four bytes exist at the offset.
uint32_t U32At(const std::string& bytes, size_t at) {
  uint32_t value = 0;
  // Without the cast to uint8_t a byte of 0x80 or more could be sign-extended and set all the
  // higher bits.
  for (int i = 0; i < 4; ++i) value |= static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + i])) << (8 * i);
  return value;
}

TEST(PayloadFixtureTest, CompressedBuffersRoundTrip) {
  // Covers nothing, a single byte, well-compressible text and random data that hardly compresses.
  const std::string inputs[] = {"", "x", testsupport::TextBytes(70000), testsupport::RandomBytes(5000, 4)};
  for (const std::string& data : inputs) {
    SCOPED_TRACE(data.size());
    for (const std::string& packed : {testsupport::MakeZlibBuffer(data), testsupport::MakeLzmaBuffer(data, false),
                                      testsupport::MakeLzmaBuffer(data, true)}) {
      std::string out;
      ASSERT_TRUE(Decompress(packed, out)) << packed.substr(0, 4);
      EXPECT_EQ(out, data);
    }
  }
}

TEST(PayloadFixtureTest, CorruptVariantsFail) {
  const std::string data = testsupport::TextBytes(4000);
  struct Case_s {
    const char* name;
    Corruption_e corruption;
  } cases[] = {
      {"short size word", Corruption_e::ShortSizeWord},
      {"truncated stream", Corruption_e::TruncatedStream},
      {"overstated size", Corruption_e::OverstatedSize},
  };
  for (const std::string& packed : {testsupport::MakeZlibBuffer(data), testsupport::MakeLzmaBuffer(data, false),
                                    testsupport::MakeLzmaBuffer(data, true)}) {
    for (const Case_s& c : cases) {
      SCOPED_TRACE(packed.substr(0, 4) + " " + c.name);
      const std::string bad = testsupport::CorruptBuffer(packed, c.corruption);
      // Makes sure the damage changed something before its rejection is tested.
      EXPECT_NE(bad, packed);
      std::string out;
      EXPECT_FALSE(Decompress(bad, out));
    }
    // A bad tag is no compressed buffer: the bytes pass through as they are.
    const std::string untagged = testsupport::CorruptBuffer(packed, Corruption_e::BadTag);
    // Only the fourth character of the tag changes, to "9".
    EXPECT_EQ(untagged.substr(0, 4), packed.substr(0, 3) + "9");
    std::string out;
    ASSERT_TRUE(Decompress(untagged, out));
    EXPECT_EQ(out, untagged);
  }
  // The size word follows the 4-byte tag and is overstated by one: 4001 for 4000 bytes.
  EXPECT_EQ(U32At(testsupport::CorruptBuffer(testsupport::MakeZlibBuffer(data), Corruption_e::OverstatedSize), 4),
            4001u);
}

// Codec that copies its input: takes what is left of the source but no more than the limit, and
// fails if the destination accepts fewer bytes.
bool CopyCodec(IOBuffer& source, IOBuffer& dest, uint64_t limit, void*) {
  const uint64_t n = std::min<uint64_t>(source.GetRemainingSize(), limit);
  return dest.Write(source.GetData(true), static_cast<uint32_t>(n)) == n;
}

TEST(PayloadFixtureTest, CodecBufferCarriesItsId) {
  constexpr uint32_t k_Copy = 0x59504F43;  // "COPY"
  const std::string packed = testsupport::MakeCodecBuffer(k_Copy, "payload");
  // The tag comes first, then the id with its low byte 0x43, "C", in front, then the data as it
  // is.
  EXPECT_EQ(packed, "IOg1COPYpayload");
  // The registry is process-wide: the codec stays registered (a second call replaces it).
  ASSERT_TRUE(IOCompression::GetInstance().RegisterCodec(k_Copy, CopyCodec));
  std::string out;
  ASSERT_TRUE(Decompress(packed, out));
  EXPECT_EQ(out, "payload");
  EXPECT_FALSE(Decompress(testsupport::MakeCodecBuffer(0x4E4B4E55, "payload"), out)) << "unregistered id";
}

// Deciphers an envelope's payload the way a reader does: blocks of two little-endian
// words, cut to the real size.
std::string Decipher(const std::string& envelope, const std::array<uint32_t, 4>& key) {
  std::string out;
  // The payload starts after five header words, 20 bytes. A tail shorter than one 8-byte block is
  // skipped.
  for (size_t at = 20; at + 8 <= envelope.size(); at += 8) {
    uint32_t block[2] = {U32At(envelope, at), U32At(envelope, at + 4)};
    TeaDecipher(block, key.data());
    for (uint32_t word : block)
      for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(word >> (8 * i)));
  }
  // Drops the padding, 40 bytes to 37 for instance. The minimum keeps an overstated real size from
  // growing the result.
  out.resize(std::min<size_t>(out.size(), U32At(envelope, 12)));
  return out;
}

TEST(PayloadFixtureTest, TeaEnvelopes) {
  const std::array<uint32_t, 4> key = {0x01234567, 0x89ABCDEF, 0xFEDCBA98, 0x76543210};
  const std::string content = testsupport::TextBytes(37);
  const std::string envelope = testsupport::MakeTeaEnvelope(content, key);
  // 37 bytes of content are padded to five 8-byte blocks, 40 bytes, behind the 20-byte header.
  ASSERT_EQ(envelope.size(), 20u + 40u);
  EXPECT_EQ(envelope.substr(0, 4), "RDBH");
  EXPECT_EQ(U32At(envelope, 4), 1u);
  EXPECT_EQ(U32At(envelope, 8), 1u);
  EXPECT_EQ(U32At(envelope, 12), 37u);
  EXPECT_EQ(U32At(envelope, 16), 0u);
  EXPECT_EQ(envelope.find(content.substr(0, 8)), std::string::npos) << "the payload is enciphered";
  EXPECT_EQ(Decipher(envelope, key), content);
  // A wrong key raises no error; it just yields other bytes.
  EXPECT_NE(Decipher(envelope, {1, 2, 3, 4}), content);

  // A compressed buffer inside the envelope comes out whole.
  const std::string big = testsupport::TextBytes(10000);
  std::string inner;
  ASSERT_TRUE(Decompress(Decipher(testsupport::MakeTeaEnvelope(testsupport::MakeZlibBuffer(big), key), key), inner));
  EXPECT_EQ(inner, big);

  // Each option damages one header field or the length, and the builder must write these values
  // unchanged.
  testsupport::EnvelopeOptions_s odd;
  odd.version = 2;
  odd.flags = 0xF0;
  odd.realSize = 1000;
  odd.cutPayload = 3;
  const std::string malformed = testsupport::MakeTeaEnvelope(content, key, odd);
  EXPECT_EQ(malformed.size(), 20u + 40u - 3u);
  EXPECT_EQ(U32At(malformed, 4), 2u);
  EXPECT_EQ(U32At(malformed, 8), 0xF0u);
  EXPECT_EQ(U32At(malformed, 12), 1000u);
  // Empty content gets no padding block, only the header.
  EXPECT_EQ(testsupport::MakeTeaEnvelope("", key).size(), 20u);
}

TEST(PayloadFixtureTest, Md5OfFixtures) {
  EXPECT_EQ(testsupport::Md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(testsupport::Md5Hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
  const auto bytes = testsupport::Md5Bytes("abc");
  // The first and last bytes must match the first and last hex pairs above, which fixes the byte
  // order.
  EXPECT_EQ(bytes[0], 0x90);
  EXPECT_EQ(bytes[15], 0x72);
}

}  // namespace
