#pragma once
// Builders of "RDX1" texture payloads for the stand-in texture kit: each texture's
// data is a zlib stream of a DDS file, padded with zero bytes to a multiple of 16.

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

// A DDS file: "DDS ", a 124-byte header whose mip-map count (header offset 24) is
// `mipCount`, then `pixels`.
std::string MakeDDSFile(uint32_t mipCount, const std::string& pixels);
// zlib's compress2 output of `data`, padded with zeros to a multiple of 16.
std::string MakeKitData(const std::string& data);

struct TextureFixture_s {
  uint32_t m_nTag = 0x54584554;      // "TEXT"
  std::vector<uint32_t> m_MipSizes;  // largest level first
  std::string m_Pixels;              // the DDS pixel data (levels largest first, as DDS files hold them)
  std::string m_Data;                // the record's data; empty: MakeKitData(MakeDDSFile(...))
  uint32_t m_nDDSMips = UINT32_MAX;  // the DDS header's mip-map count; UINT32_MAX: the mip list's size
};

// The record of one texture: u32 data size, tag, mip count, the mip sizes, the data.
std::string MakeTextureRecord(const TextureFixture_s& texture);
// The payload: u32 output size, u32 header size, u16 count, u16 0, the header, the records.
// An output size of UINT32_MAX stands for the exact size of the finished texture.
std::string MakeReduxPayload(const std::string& header, const std::vector<TextureFixture_s>& textures,
                             uint32_t outputSize = UINT32_MAX);
// The finished "VKTX" texture the payload decodes to.
std::string ExpectedReduxOutput(const std::string& header, const std::vector<TextureFixture_s>& textures);
// A texture of `levels` levels, largest `largest` bytes, each level a quarter of the
// one before (at least 16), with pixel bytes that differ per level and seed.
TextureFixture_s MakeTexture(uint32_t levels, uint32_t largest, uint8_t seed);

}  // namespace testsupport
