/*
 * Builds texture payloads for a codec together with the output expected from it. MakeTexture
 * supplies levels and pixels, MakeReduxPayload packs them as compressed records, and
 * ExpectedReduxOutput computes the unpacked result from the same fixtures, so both must be given
 * the same header and list.
 */
#include "TestSupport/TextureFixtures.h"

#include <zlib.h>

namespace testsupport {
namespace {
constexpr uint32_t k_Mixd = 0x4458494D;  // "MIXD"

void PutU32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void PutU16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}
}  // namespace

std::string MakeDDSFile(uint32_t mipCount, const std::string& pixels) {
  std::string file = "DDS ";
  std::string header(124, '\0');
  header[0] = 124;
  // The level count sits at byte 24 of the header, 28 of the file.
  for (int i = 0; i < 4; ++i) header[24 + i] = static_cast<char>((mipCount >> (8 * i)) & 0xFF);
  return file + header + pixels;
}

std::string MakeKitData(const std::string& data) {
  uLongf size = compressBound(data.size());
  std::string out(size, '\0');
  // On entry size is the buffer's capacity, on return the compressed length.
  compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.data()), data.size(), 9);
  out.resize(size);
  // Zero-pads to a multiple of 16: 33 bytes become 48.
  out.resize((out.size() + 15) / 16 * 16, '\0');
  return out;
}

std::string MakeTextureRecord(const TextureFixture_s& t) {
  // UINT32_MAX means the real number of levels; another value makes the DDS header disagree with
  // the record.
  const uint32_t ddsMips = t.m_nDDSMips == UINT32_MAX ? static_cast<uint32_t>(t.m_MipSizes.size()) : t.m_nDDSMips;
  // Data supplied by the test is used as it is, without compression.
  const std::string data = t.m_Data.empty() ? MakeKitData(MakeDDSFile(ddsMips, t.m_Pixels)) : t.m_Data;
  std::string out;
  PutU32(out, static_cast<uint32_t>(data.size()));
  PutU32(out, t.m_nTag);
  PutU32(out, static_cast<uint32_t>(t.m_MipSizes.size()));
  for (uint32_t size : t.m_MipSizes) PutU32(out, size);
  return out + data;
}

std::string ExpectedReduxOutput(const std::string& header, const std::vector<TextureFixture_s>& textures) {
  std::string out = header;
  for (size_t i = 0; i < textures.size(); ++i) {
    const TextureFixture_s& t = textures[i];
    // The first texture gets no tag in the output.
    if (i > 0) PutU32(out, t.m_nTag);
    size_t end = t.m_Pixels.size();
    // Walks from the smallest level back. Sizes 256, 64 and 16 copy bytes 320-335, 256-319, then
    // 0-255; the pixels must cover the sum of the sizes.
    for (size_t level = t.m_MipSizes.size(); level-- > 0;) {
      const uint32_t size = t.m_MipSizes[level];
      end -= size;
      // Six zero bytes per 16-byte block precede the level: 24 for a level of 64.
      if (t.m_nTag == k_Mixd) out.append(size / 16 * 6, '\0');
      out.append(t.m_Pixels, end, size);
    }
  }
  return out;
}

std::string MakeReduxPayload(const std::string& header, const std::vector<TextureFixture_s>& textures,
                             uint32_t outputSize) {
  std::string out;
  // UINT32_MAX asks for the true output size; any other value is written as given.
  PutU32(out,
         outputSize == UINT32_MAX ? static_cast<uint32_t>(ExpectedReduxOutput(header, textures).size()) : outputSize);
  PutU32(out, static_cast<uint32_t>(header.size()));
  PutU16(out, static_cast<uint16_t>(textures.size()));
  PutU16(out, 0);
  out += header;
  for (const TextureFixture_s& t : textures) out += MakeTextureRecord(t);
  return out;
}

TextureFixture_s MakeTexture(uint32_t levels, uint32_t largest, uint8_t seed) {
  TextureFixture_s t;
  uint32_t size = largest;
  for (uint32_t i = 0; i < levels; ++i) {
    t.m_MipSizes.push_back(size);
    // Quarters the size down to a floor of 16: four levels from 256 are 256, 64, 16 and 16.
    size = size / 4 < 16 ? 16 : size / 4;
  }
  // A DDS file holds its levels largest first; the codec takes them from the end backwards.
  for (size_t level = 0; level < levels; ++level)
    for (uint32_t b = 0; b < t.m_MipSizes[level]; ++b)
      t.m_Pixels.push_back(static_cast<char>(seed * 31 + level * 7 + b));
  return t;
}

}  // namespace testsupport
