/*
 * Runs a block cipher in both directions and converts between bytes and the 32-bit words it works
 * on. The two conversions share one byte order, so unpacking restores what packing made of
 * complete words.
 */
#include "CoreIO/Codec/TeaCipher.h"

#include <cstdio>
#include <cstdlib>

namespace {
constexpr uint32_t k_Delta = 0x9E3779B9;
constexpr uint32_t k_Cycles = 32;
// The product 0x13C6EF3720 wraps to 32 bits and equals the sum after the last enciphering cycle,
// where deciphering has to start.
constexpr uint32_t k_DecipherSum = k_Delta * k_Cycles;  // 0xC6EF3720
}  // namespace

void TeaEncipher(uint32_t block[2], const uint32_t key[4]) {
  uint32_t y = block[0], z = block[1], sum = 0;
  for (uint32_t n = 0; n < k_Cycles; ++n) {
    sum += k_Delta;
    y += ((z << 4) + key[0]) ^ (z + sum) ^ ((z >> 5) + key[1]);
    z += ((y << 4) + key[2]) ^ (y + sum) ^ ((y >> 5) + key[3]);
  }
  block[0] = y;
  block[1] = z;
}

void TeaDecipher(uint32_t block[2], const uint32_t key[4]) {
  uint32_t y = block[0], z = block[1], sum = k_DecipherSum;
  for (uint32_t n = 0; n < k_Cycles; ++n) {
    // z is undone first because enciphering changed it last, using the new y.
    z -= ((y << 4) + key[2]) ^ (y + sum) ^ ((y >> 5) + key[3]);
    y -= ((z << 4) + key[0]) ^ (z + sum) ^ ((z >> 5) + key[1]);
    sum -= k_Delta;
  }
  block[0] = y;
  block[1] = z;
}

uint32_t tea_expand(const void* bytes, uint32_t byteCount, uint32_t* words, uint32_t wordCapacity) {
  // words[0] is cleared even for empty input, so it has to exist.
  if (wordCapacity == 0) return 0;
  const uint8_t* p = static_cast<const uint8_t*>(bytes);
  uint32_t complete = 0;
  words[0] = 0;
  for (uint32_t i = 0; i < byteCount; ++i) {
    const uint32_t shift = 8 * (i & 3);
    words[complete] |= static_cast<uint32_t>(p[i]) << shift;
    if (shift == 24) {
      if (++complete == wordCapacity) break;
      words[complete] = 0;
    }
  }
  // Six bytes return 1 and leave the last two in words[1].
  return complete;
}

uint8_t* tea_unexpand(const uint32_t* words, uint32_t wordCount, uint8_t* bytes, uint32_t byteCapacity) {
  uint8_t* out = bytes;
  for (uint32_t i = 0; i < wordCount; ++i) {
    for (uint32_t b = 0; b < 4; ++b) {
      if (static_cast<uint32_t>(out - bytes) >= byteCapacity) {
        static const char k_Message[] = "Aiaaagh! stack overflow, tea_unexpand\n";
        std::fwrite(k_Message, 1, sizeof k_Message - 1, stderr);
        exit(1);
      }
      *out++ = static_cast<uint8_t>(words[i] >> (8 * b));
    }
  }
  return out;
}
