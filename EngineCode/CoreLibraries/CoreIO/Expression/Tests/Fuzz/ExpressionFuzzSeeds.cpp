// Writes the formula parser's seed corpus into a folder.
#include <cstdio>
#include <string>

#include "TestSupport/TempDir.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
    return 2;
  }
  const char* k_apSeeds[] = {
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
  int n = 0;
  for (const char* pz : k_apSeeds) {
    if (!testsupport::WriteFile(std::string(argv[1]) + "/seed" + std::to_string(n++), pz)) return 1;
  }
  return 0;
}
