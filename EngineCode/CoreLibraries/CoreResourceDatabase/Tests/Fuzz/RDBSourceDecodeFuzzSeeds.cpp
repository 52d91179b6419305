// Writes the resource decoder fuzzer's seed corpus into a folder: keyed envelopes,
// compressed inside and outside, and plain bytes, each behind the flags byte and key.
#include <array>
#include <string>
#include <vector>

#include "TestSupport/CompressionFixtures.h"
#include "TestSupport/FuzzSeeds.h"
#include "TestSupport/PayloadFixtures.h"

int main(int argc, char** argv) {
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
  std::vector<std::string> withKey;
  for (const std::string& seed : seeds) withKey.push_back(prefix + seed);
  return testsupport::WriteSeeds(argc, argv, withKey);
}
