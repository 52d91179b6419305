/*
 * Feeds the decoder containers built from texture fixtures. Good ones must give exactly the bytes
 * that ExpectedReduxOutput computes from the same fixtures, and leave the source just after the
 * payload. Damaged ones must be refused, and a recording print backend shows that the intended
 * check caught them and not an earlier one. One test goes through the compression registry instead
 * of calling the decoder directly.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "CoreIO/Codec/IOCompression.h"
#include "CoreIO/File/IOBuffer.h"
#include "TestSupport/CompressionFixtures.h"
#include "TestSupport/ExactBuffer.h"
#include "TestSupport/RecordingPrintBackend.h"
#include "TestSupport/TextureFixtures.h"
#include "UpdateManager/TextureCodec/ReduxDecompression.h"

namespace {

using testsupport::ExactBuffer_s;
using testsupport::ExpectedReduxOutput;
using testsupport::MakeReduxPayload;
using testsupport::MakeTexture;
using testsupport::TextureFixture_s;

constexpr uint32_t k_Mixd = 0x4458494D;

std::string Contents(IOBuffer& buffer) {
  // The length is passed explicitly because the output may contain zero bytes.
  return std::string(reinterpret_cast<const char*>(buffer.GetData()), buffer.GetSize());
}

// Eight is the largest count the decoder accepts. The mip counts run from 1 to 4 twice, the
// largest levels from 64 to 8192 bytes, and textures 1, 4 and 7 carry the MIXD tag, so padded and
// plain textures follow each other.
std::vector<TextureFixture_s> EightTextures() {
  std::vector<TextureFixture_s> textures;
  for (uint8_t i = 0; i < 8; ++i) {
    TextureFixture_s t = MakeTexture(1 + i % 4, 64u << i, i);
    t.m_nTag = (i % 3 == 1) ? k_Mixd : 0x54584554 + i;
    textures.push_back(t);
  }
  return textures;
}

TEST(ReduxDecompress, GoodPayloadsGiveTheVKTXTexture) {
  TextureFixture_s surplus = MakeTexture(3, 256, 9);
  surplus.m_Pixels = std::string(40, 'S') + surplus.m_Pixels;  // ignored: levels come from the end
  TextureFixture_s mixd = MakeTexture(2, 320, 5);
  mixd.m_nTag = k_Mixd;
  const struct {
    const char* name;
    std::string header;
    std::vector<TextureFixture_s> textures;
    uint64_t limit;
  } cases[] = {
      {"one texture", "VKTX header bytes", {MakeTexture(4, 1024, 1)}, 0},
      {"eight textures", "VKTX", EightTextures(), 0},
      {"limit above the size", "VKTX", {MakeTexture(2, 64, 2)}, 1 << 20},
      {"surplus pixel data", "VKTX", {surplus}, 0},
      {"MIXD first", "VKTX", {mixd, MakeTexture(1, 32, 3)}, 0},
      {"no textures", "only a header", {}, 0},
  };
  for (const auto& c : cases) {
    const std::string expected = ExpectedReduxOutput(c.header, c.textures);
    // Trailing bytes after the payload stay in the source.
    ExactBuffer_s source(MakeReduxPayload(c.header, c.textures) + "tail");
    IOBuffer out;
    ASSERT_TRUE(redux::Decompress(source.m_Buffer, out, c.limit, nullptr)) << c.name;
    EXPECT_EQ(Contents(out), expected) << c.name;
    // The 4 bytes are the appended "tail", which the decoder must not consume.
    EXPECT_EQ(source.m_Buffer.GetPos(), source.m_Buffer.GetSize() - 4) << c.name;
  }
  // MIXD levels are each preceded by (size / 16) * 6 zero bytes.
  EXPECT_EQ(ExpectedReduxOutput("", {mixd}).size(), (320 + 80) + (320 + 80) / 16 * 6);
}

TEST(ReduxDecompress, RegisteredUnderRDX1) {
  // Must come first, since the registry finds the decoder by the id stored in the packed buffer.
  ASSERT_TRUE(RegisterReduxDecompressor());
  const std::vector<TextureFixture_s> textures = {MakeTexture(3, 512, 4)};
  ExactBuffer_s packed(testsupport::MakeCodecBuffer(k_nReduxCodecId, MakeReduxPayload("VKTX", textures)));
  IOBuffer out;
  ASSERT_TRUE(IOCompression::Decompress(packed.m_Buffer, out, 0, nullptr));
  EXPECT_EQ(Contents(out), ExpectedReduxOutput("VKTX", textures));
}

TEST(ReduxDecompress, EveryTruncationFails) {
  const std::string payload = MakeReduxPayload("VKTX", {MakeTexture(2, 64, 1), MakeTexture(3, 256, 2)});
  testsupport::RecordingPrintBackend_c log;
  // Tries each proper prefix, from the empty one to the payload less its last byte, so cuts fall
  // inside each field and inside the kit data.
  for (size_t size = 0; size < payload.size(); ++size) {
    ExactBuffer_s source(payload.substr(0, size));
    IOBuffer out;
    EXPECT_FALSE(redux::Decompress(source.m_Buffer, out, 0, nullptr)) << size;
  }
  EXPECT_TRUE(log.Contains("Texture container is truncated."));
}

// Damaged payloads, each with the line it logs.
TEST(ReduxDecompress, BadPayloadsAreRefused) {
  // The valid starting point: levels of 64 and 16 bytes, 80 in all. Most cases below damage one
  // property of a copy, so the other checks still pass.
  const TextureFixture_s good = MakeTexture(2, 64, 1);
  TextureFixture_s unaligned = good;
  // 20 leaves a remainder of 4 when divided by 16. It is used as the second texture, hence index 1
  // in the expected line.
  unaligned.m_Data = std::string(20, 'x');
  TextureFixture_s manyMips = MakeTexture(33, 16, 1);
  TextureFixture_s mipMismatch = good;
  // Changes only the count inside the decoded file; the container still says 2.
  mipMismatch.m_nDDSMips = 3;
  TextureFixture_s shortPixels = good;
  shortPixels.m_Pixels.resize(good.m_Pixels.size() - 1);
  TextureFixture_s notKitData = good;
  // 8 + 24 = 32 bytes pass the alignment check, so it is the kit that rejects them.
  notKitData.m_Data = "RDXBYTES" + std::string(24, '\x01');
  TextureFixture_s oversized = good;  // mip sizes no 32 bytes of data can decode to
  // 268435456 + 16 = 268435472 bytes, refused before the kit is called.
  oversized.m_MipSizes = {0x10000000, 16};
  oversized.m_Data = std::string(32, '\0');
  const std::string nine = MakeReduxPayload("VKTX", std::vector<TextureFixture_s>(9, good), 64);
  std::string hugeHeader = MakeReduxPayload("VKTX", {good});
  // Bytes 4 to 7 hold the header size, which becomes 4294967295 and reaches far past the end.
  hugeHeader[4] = hugeHeader[5] = hugeHeader[6] = hugeHeader[7] = '\xff';

  const struct {
    const char* name;
    std::string payload;
    // The last case allows 4 + 16 + 63 = 83 bytes. The header and the 16-byte level fit, which
    // leaves 63 for the level of 64.
    uint64_t limit;
    const char* logged;
  } cases[] = {
      {"nine textures", nine, 0, "Texture count is out of sanity range (9)."},
      {"header past the end", hugeHeader, 0, "Texture container is truncated."},
      {"unaligned data", MakeReduxPayload("VKTX", {good, unaligned}), 0,
       "Texture 1 data size is not aligned (20 bytes)."},
      {"33 mips", MakeReduxPayload("VKTX", {manyMips}), 0, "Texture 0 mip count is out of sanity range (33)."},
      {"DDS mip count", MakeReduxPayload("VKTX", {mipMismatch}), 0, "Mip count mismatch! DDS mips=3, VKTX mips=2"},
      {"short DDS", MakeReduxPayload("VKTX", {shortPixels}, 84), 0,
       "Decompressed texture size mismatch! DDS size=79, VKTX size=80"},
      {"not kit data", MakeReduxPayload("VKTX", {notKitData}), 0, "Error calling reduxHandleDecompressRDT: 2"},
      {"mips beyond the data", MakeReduxPayload("VKTX", {oversized}, 84), 0,
       "Texture 0 mip sizes (268435472 bytes) are more than 32 bytes of data can hold."},
      {"output size beyond the textures", MakeReduxPayload("VKTX", {good}, 4 + 80 + 1), 0,
       "Output size is out of range (85 bytes for 84 bytes of texture)."},
      {"limit cuts the last level", MakeReduxPayload("VKTX", {good}), 4 + 16 + 63,
       "Not enough room to store texture 0: remaining size=63, mipSize=64"},
  };
  for (const auto& c : cases) {
    // A new recorder for each case, so a line logged by an earlier one cannot satisfy the check.
    testsupport::RecordingPrintBackend_c log;
    ExactBuffer_s source(c.payload);
    IOBuffer out;
    EXPECT_FALSE(redux::Decompress(source.m_Buffer, out, c.limit, nullptr)) << c.name;
    EXPECT_TRUE(log.Contains(c.logged)) << c.name;
  }
}

}  // namespace
