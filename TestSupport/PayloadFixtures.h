#pragma once
// Builders of resource payloads as servers publish them: enciphered record envelopes
// ("RDBH"), made with a reference TEA of the test support's own, and MD5 digests of
// fixture bytes, made with the engine's MD5.
// For compressed buffers see CompressionFixtures.h.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace testsupport {

// The classic TEA encipherment (Wheeler and Needham): one block of two words in
// place, 32 cycles, delta 0x9E3779B9. Written apart from the engine's cipher, which
// only ever deciphers resource records.
void ReferenceTeaEncipher(uint32_t block[2], const uint32_t key[4]);

struct EnvelopeOptions_s {
  uint32_t version = 1;
  uint32_t flags = 1;                // bits 0-3: the cipher, 1 = TEA
  std::optional<uint32_t> realSize;  // unset: the content's size
  size_t cutPayload = 0;             // bytes dropped from the payload's end
};

// "RDBH", version, flags, real size, reserved 0 (u32 little-endian each), then the
// content zero-padded to whole 8-byte blocks, each block two little-endian words
// enciphered with ReferenceTeaEncipher under `key`.
std::string MakeTeaEnvelope(const std::string& content, const std::array<uint32_t, 4>& key,
                            const EnvelopeOptions_s& options = {});

// MD5 of `bytes`: the 16 digest bytes, or 32 lower-case hex digits.
std::array<uint8_t, 16> Md5Bytes(const std::string& bytes);
std::string Md5Hex(const std::string& bytes);

}  // namespace testsupport
