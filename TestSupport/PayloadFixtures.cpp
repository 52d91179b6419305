/*
 * Builds enciphered envelopes and digests in memory for tests. MakeTeaEnvelope writes a 20-byte
 * header, pads the content and passes it block by block through ReferenceTeaEncipher, with
 * AppendU32 and ReadU32 fixing little-endian order on any host.
 */
#include "TestSupport/PayloadFixtures.h"

#include <algorithm>

#include "CoreIO/Codec/MD5Digest.h"

namespace testsupport {
namespace {
void AppendU32(std::string& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}
uint32_t ReadU32(const std::string& in, size_t at) {
  uint32_t value = 0;
  // The step through uint8_t stops a byte of 0x80 or more from being sign-extended over the higher
  // bytes.
  for (int i = 0; i < 4; ++i) value |= static_cast<uint32_t>(static_cast<uint8_t>(in[at + i])) << (8 * i);
  return value;
}
}  // namespace

void ReferenceTeaEncipher(uint32_t block[2], const uint32_t key[4]) {
  uint32_t v0 = block[0], v1 = block[1], sum = 0;
  const uint32_t delta = 0x9E3779B9;
  for (int i = 0; i < 32; ++i) {
    sum += delta;
    v0 += ((v1 << 4) + key[0]) ^ (v1 + sum) ^ ((v1 >> 5) + key[1]);
    // Uses the v0 just updated, so the two lines cannot be swapped.
    v1 += ((v0 << 4) + key[2]) ^ (v0 + sum) ^ ((v0 >> 5) + key[3]);
  }
  block[0] = v0;
  block[1] = v1;
}

std::string MakeTeaEnvelope(const std::string& content, const std::array<uint32_t, 4>& key,
                            const EnvelopeOptions_s& options) {
  std::string out = "RDBH";
  AppendU32(out, options.version);
  AppendU32(out, options.flags);
  // Records the size before padding, which tells a reader where the content ends.
  AppendU32(out, options.realSize ? *options.realSize : static_cast<uint32_t>(content.size()));
  AppendU32(out, 0);
  std::string padded = content;
  // Rounds up to whole blocks: 10 bytes become 16, 8 stay 8 and 0 stay 0.
  padded.resize((content.size() + 7) / 8 * 8, '\0');
  for (size_t at = 0; at < padded.size(); at += 8) {
    uint32_t block[2] = {ReadU32(padded, at), ReadU32(padded, at + 4)};
    ReferenceTeaEncipher(block, key.data());
    AppendU32(out, block[0]);
    AppendU32(out, block[1]);
  }
  // The cut is limited to the payload, so the header survives any cutPayload.
  out.resize(out.size() - std::min(options.cutPayload, padded.size()));
  return out;
}

std::array<uint8_t, 16> Md5Bytes(const std::string& bytes) {
  std::array<uint8_t, 16> digest{};
  MD5Digest_t::FromBuffer(bytes.data(), bytes.size(), digest.data());
  return digest;
}

std::string Md5Hex(const std::string& bytes) {
  static const char k_Hex[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : Md5Bytes(bytes)) {
    out.push_back(k_Hex[b >> 4]);
    out.push_back(k_Hex[b & 0xF]);
  }
  return out;
}

}  // namespace testsupport
