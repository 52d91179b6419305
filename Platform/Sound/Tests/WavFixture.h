#pragma once
// Builders of WAV files for the tests and the fuzz seeds: chunks, a PCM "fmt "
// chunk and the RIFF header around them, all little-endian.
#include <cstdint>
#include <string>

namespace soundtest {

inline std::string U32(uint32_t v) {
  std::string s;
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return s;
}
inline std::string U16(uint16_t v) { return std::string{static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; }

// A chunk with its real size, or `size` in its place; padded to an even length.
inline std::string Chunk(const char* id, const std::string& body, uint32_t size = UINT32_MAX) {
  std::string c = std::string(id, 4) + U32(size == UINT32_MAX ? static_cast<uint32_t>(body.size()) : size) + body;
  if (body.size() % 2) c.push_back('\0');
  return c;
}
inline std::string Format(uint16_t channels, uint32_t rate, uint16_t bits, uint16_t format = 1) {
  const uint16_t align = static_cast<uint16_t>(channels * (bits / 8));
  return Chunk("fmt ", U16(format) + U16(channels) + U32(rate) + U32(rate * align) + U16(align) + U16(bits));
}
inline std::string Riff(const std::string& chunks, int64_t sizeDelta = 0) {
  return "RIFF" + U32(static_cast<uint32_t>(chunks.size() + 4 + sizeDelta)) + "WAVE" + chunks;
}

}  // namespace soundtest
