// Writes the decompression fuzzer's seed corpus (compressed-buffer fixtures) into a folder.
#include <cstdio>
#include <string>

#include "TestSupport/CompressionFixtures.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
    return 2;
  }
  const std::string text = testsupport::TextBytes(2000);
  const std::string random = testsupport::RandomBytes(600, 7);
  const std::string seeds[] = {
      testsupport::MakeZlibBuffer(text),
      testsupport::MakeZlibBuffer(random),
      testsupport::MakeLzmaBuffer(text),
      testsupport::MakeLzmaBuffer(random, true),
      testsupport::MakeCodecBuffer(0x31584452, text.substr(0, 64)),
      "plain bytes",
  };
  int index = 0;
  for (const std::string& seed : seeds) {
    const std::string name = std::string(argv[1]) + "/seed" + std::to_string(index++);
    FILE* file = fopen(name.c_str(), "wb");
    if (!file || fwrite(seed.data(), 1, seed.size(), file) != seed.size() || fclose(file) != 0) return 1;
  }
  return 0;
}
