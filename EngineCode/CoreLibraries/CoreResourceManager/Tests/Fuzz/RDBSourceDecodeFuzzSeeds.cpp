// Writes the resource decoder fuzzer's seed corpus into a folder: keyed envelopes,
// compressed inside and outside, and plain bytes, each behind the flags byte and key.
#include <array>
#include <cstdio>
#include <string>

#include "TestSupport/CompressionFixtures.h"
#include "TestSupport/PayloadFixtures.h"
#include "TestSupport/TempDir.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
    return 2;
  }
  const std::array<uint32_t, 4> key = {0x01234567, 0x89ABCDEF, 0xFEDCBA98, 0x76543210};
  std::string prefix(1, '\0');
  for (uint32_t word : key)
    for (int i = 0; i < 4; ++i) prefix.push_back(static_cast<char>(word >> (8 * i)));
  const std::string content = testsupport::TextBytes(300);
  const std::string seeds[] = {
      testsupport::MakeTeaEnvelope(content, key),
      testsupport::MakeTeaEnvelope(testsupport::MakeZlibBuffer(content), key),
      testsupport::MakeZlibBuffer(testsupport::MakeTeaEnvelope(content, key)),
      testsupport::MakeLzmaBuffer(testsupport::MakeTeaEnvelope(testsupport::MakeZlibBuffer(content), key)),
      testsupport::MakeTeaEnvelope("", key),
      content,
  };
  int n = 0;
  for (const std::string& seed : seeds)
    if (!testsupport::WriteFile(std::string(argv[1]) + "/seed" + std::to_string(n++), prefix + seed)) return 1;
  return 0;
}
