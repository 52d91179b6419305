/*
 * Checks the block cipher, the packing of bytes into words and the ELF string hash against fixed
 * values and by undoing what was done. The cipher works in place on two 32-bit words, so the round
 * trip keeps the plain block apart for comparison. The packing tests pass an output capacity and
 * look at its edge: a guard word must survive packing, and unpacking too much must end the
 * process.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "CoreIO/Codec/ElfHash.h"
#include "CoreIO/Codec/TeaCipher.h"
#include "CoreString/String.h"

TEST(TeaCipherTest, PublishedVectorAndRoundTrip) {
  // The all-zero key and block of the algorithm's published test vectors.
  const uint32_t zeroKey[4] = {0, 0, 0, 0};
  uint32_t block[2] = {0, 0};
  TeaEncipher(block, zeroKey);
  EXPECT_EQ(block[0], 0x41ea3a0au);
  EXPECT_EQ(block[1], 0x94baa940u);
  TeaDecipher(block, zeroKey);
  EXPECT_EQ(block[0], 0u);
  EXPECT_EQ(block[1], 0u);

  uint32_t x = 0x12345678;
  auto next = [&x] { return x = x * 1664525u + 1013904223u; };
  // Braced initialisers run left to right, so the fixed start value yields the same keys and
  // blocks on every run.
  for (int i = 0; i < 200; ++i) {
    const uint32_t key[4] = {next(), next(), next(), next()};
    const uint32_t plain[2] = {next(), next()};
    uint32_t v[2] = {plain[0], plain[1]};
    TeaEncipher(v, key);
    EXPECT_FALSE(v[0] == plain[0] && v[1] == plain[1]);
    TeaDecipher(v, key);
    ASSERT_EQ(v[0], plain[0]);
    ASSERT_EQ(v[1], plain[1]);
  }
}

TEST(TeaCipherTest, ExpandPacksLeastSignificantFirstWithinCapacity) {
  const uint8_t bytes[17] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09,
                             0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10, 0x11};
  constexpr uint32_t k_Guard = 0xDEADBEEF;
  struct Case_s {
    uint32_t byteCount, capacity, complete;
    std::vector<uint32_t> words;  // the first words after packing
  };
  // The result counts complete words: 5 bytes give 1, yet the fifth byte still lands in a second
  // word with zero upper bytes, and 0 bytes store one zero word.
  const Case_s cases[] = {
      {5, 4, 1, {0x04030201, 0x05}},
      {0, 4, 0, {0}},
      {3, 1, 0, {0x030201}},
      {4, 1, 1, {0x04030201}},
      {8, 2, 2, {0x04030201, 0x08070605}},
      {16, 4, 4, {0x04030201, 0x08070605, 0x0C0B0A09, 0x100F0E0D}},
      {17, 4, 4, {0x04030201, 0x08070605, 0x0C0B0A09, 0x100F0E0D}},
      {9, 0, 0, {}},
  };
  for (const Case_s& c : cases) {
    // One word more than the capacity, so that words[c.capacity] exists to catch a write too far.
    std::vector<uint32_t> words(c.capacity + 1, k_Guard);
    EXPECT_EQ(tea_expand(bytes, c.byteCount, words.data(), c.capacity), c.complete) << c.byteCount << "/" << c.capacity;
    for (size_t i = 0; i < c.words.size(); ++i) EXPECT_EQ(words[i], c.words[i]) << c.byteCount << " word " << i;
    EXPECT_EQ(words[c.capacity], k_Guard) << "wrote past the capacity: " << c.byteCount << "/" << c.capacity;
  }
}

TEST(TeaCipherTest, UnexpandUndoesExpand) {
  const char text[] = "twelve bytes";
  uint32_t words[3];
  ASSERT_EQ(tea_expand(text, 12, words, 3), 3u);
  uint8_t out[12];
  EXPECT_EQ(tea_unexpand(words, 3, out, sizeof out), out + 12);
  EXPECT_EQ(memcmp(out, text, 12), 0);
  EXPECT_EQ(tea_unexpand(words, 0, out, 0), out);
}

TEST(TeaCipherDeathTest, UnexpandPastTheCapacityEndsTheProcess) {
  const uint32_t words[2] = {0x04030201, 0x08070605};
  // Two words need 8 bytes and 7 are offered. The statement runs in a child process, so its exit
  // leaves the test run alive.
  EXPECT_EXIT(
      {
        uint8_t out[8] = {};
        tea_unexpand(words, 2, out, 7);
      },
      ::testing::ExitedWithCode(1), "Aiaaagh! stack overflow, tea_unexpand");
}

TEST(ElfHashTest, KnownValues) {
  EXPECT_EQ(ElfHashString(""), 0u);
  EXPECT_EQ(ElfHashString("a"), 0x61u);
  // Each character shifts the hash by four bits: 0x61, then 0x610 + 0x62 = 0x672, then 0x6720 +
  // 0x63 = 0x6783.
  EXPECT_EQ(ElfHashString("abc"), 0x6783u);
  EXPECT_EQ(ElfHashString("abcdefghij"), 0xABAA66Au);
  EXPECT_EQ(ElfHashString(String("abcdefghij")), 0xABAA66Au);
  // Bytes count as unsigned.
  EXPECT_EQ(ElfHashString("\xff"), 0xFFu);
}
