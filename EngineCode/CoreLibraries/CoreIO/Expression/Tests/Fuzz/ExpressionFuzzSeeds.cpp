// Writes the formula parser's seed corpus into a folder.
#include <string>

#include "TestSupport/FuzzSeeds.h"

int main(int argc, char** argv) {
  const std::string k_apSeeds[] = {
      "2 + 3 * 4",
      "(2 + 3) * 4",
      "2 ^ 3 ^ 2",
      "1 + 0 /? 10 /: 20",
      "v /? v * 2 /: -v",
      "\"a\\\"b\" + \"c\"",
      "0x10 & 0xff | 1 << 3 >> 1",
      "!0 && ~1 || v != 2",
      "7 / 0 % 3",
      "1.5 / 0.5 <= 3 >= 2 == true",
  };
  return testsupport::WriteSeeds(argc, argv, k_apSeeds);
}
