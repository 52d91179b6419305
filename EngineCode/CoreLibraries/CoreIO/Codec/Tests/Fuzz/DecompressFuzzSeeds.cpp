// Writes the decompression fuzzer's seed corpus (compressed-buffer fixtures) into a folder.
#include <string>

#include "TestSupport/CompressionFixtures.h"
#include "TestSupport/FuzzSeeds.h"

// Covers each header form the decoder tells apart: zlib and LZMA over compressible and random
// data, one LZMA stream with an end mark, the texture codec's id over a short text, and untagged
// bytes.
int main(int argc, char** argv) {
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
  return testsupport::WriteSeeds(argc, argv, seeds);
}
