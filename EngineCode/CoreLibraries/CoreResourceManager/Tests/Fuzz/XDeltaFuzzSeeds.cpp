// Writes the delta fuzzer's seed corpus into a folder: real deltas against the
// fuzzer's fixed source.
#include <cstdio>
#include <string>

#include "TestSupport/TempDir.h"
#include "TestSupport/XDeltaFixture.h"

// Builds the 8192-byte source in memory, derives targets from it by editing, by rearranging and
// from nothing, and writes four seeds.
int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
    return 2;
  }
  std::string source;
  for (uint32_t i = 0; i < 8192; ++i) source += char(uint8_t((i * 31) ^ (i >> 5)));
  std::string edited = source;
  // Replacing 300 bytes by 300 keeps the length, so the insertion at 5000 falls in untouched bytes
  // and the target ends at 8192 + 700 = 8892.
  edited.replace(1000, 300, testsupport::RandomBytes(300, 1));
  edited.insert(5000, testsupport::RandomBytes(700, 2));
  const std::string seeds[] = {
      testsupport::MakeXDelta(source, edited),
      testsupport::MakeXDelta(source, source.substr(2000, 3000) + source.substr(0, 1000)),
      testsupport::MakeXDelta(std::string(), testsupport::RandomBytes(2000, 3)),
      testsupport::MakeVcdiffAddWindow("abc", 3),
  };
  int n = 0;
  for (const std::string& seed : seeds)
    if (!testsupport::WriteFile(std::string(argv[1]) + "/seed" + std::to_string(n++), seed)) return 1;
  return 0;
}
