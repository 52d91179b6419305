/*
 * Checks that xdelta3 links and works from C++ through its in-memory calls. One test encodes a
 * target against a similar source, then decodes the delta with that source; the other expects an
 * error from a damaged delta.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ThirdParty/XDelta3.h"

namespace {
TEST(XDelta3, EncodeThenDecodeInMemory) {
  std::string source, target;
  for (int i = 0; i < 4000; ++i) source += "line " + std::to_string(i) + "\n";
  target = source;
  // The replacement is also 20 bytes long, so the text after it keeps its offsets.
  target.replace(1000, 20, "patched bytes here!!");
  target += "appended tail";

  std::vector<uint8_t> delta(target.size() + 1024);
  usize_t deltaSize = 0;
  ASSERT_EQ(xd3_encode_memory(reinterpret_cast<const uint8_t*>(target.data()), target.size(),
                              reinterpret_cast<const uint8_t*>(source.data()), source.size(), delta.data(), &deltaSize,
                              delta.size(), 0),
            0);
  // Holds only if the encoder copies from the source instead of storing the target afresh.
  EXPECT_LT(deltaSize, target.size() / 10);
  ASSERT_GE(deltaSize, 4u);
  EXPECT_EQ(delta[0], 0xD6);  // VCDIFF magic "VCD" with the high bits set
  EXPECT_EQ(delta[1], 0xC3);
  EXPECT_EQ(delta[2], 0xC4);

  std::vector<uint8_t> out(target.size() + 16);
  usize_t outSize = 0;
  ASSERT_EQ(xd3_decode_memory(delta.data(), deltaSize, reinterpret_cast<const uint8_t*>(source.data()), source.size(),
                              out.data(), &outSize, out.size(), 0),
            0);
  EXPECT_EQ(std::string(out.begin(), out.begin() + outSize), target);
}

TEST(XDelta3, DecodeAgainstWrongSourceOrCorruptDeltaFails) {
  // The magic and a zero header indicator are intact; the 0xFF bytes stand where the first window
  // starts.
  std::vector<uint8_t> junk = {0xD6, 0xC3, 0xC4, 0x00, 0x00, 0xFF, 0xFF, 0xFF};
  std::vector<uint8_t> out(64);
  usize_t outSize = 0;
  EXPECT_NE(xd3_decode_memory(junk.data(), junk.size(), nullptr, 0, out.data(), &outSize, out.size(), 0), 0);
}
}  // namespace
