// Writes the delta fuzzer's seed corpus into a folder: real deltas against the
// fuzzer's fixed source.
#include <string>

#include "TestSupport/FuzzSeeds.h"
#include "TestSupport/XDeltaFixture.h"

int main(int argc, char** argv) {
  std::string source;
  for (uint32_t i = 0; i < 8192; ++i) source += char(uint8_t((i * 31) ^ (i >> 5)));
  std::string edited = source;
  edited.replace(1000, 300, testsupport::RandomBytes(300, 1));
  edited.insert(5000, testsupport::RandomBytes(700, 2));
  const std::string seeds[] = {
      testsupport::MakeXDelta(source, edited),
      testsupport::MakeXDelta(source, source.substr(2000, 3000) + source.substr(0, 1000)),
      testsupport::MakeXDelta(std::string(), testsupport::RandomBytes(2000, 3)),
      testsupport::MakeVcdiffAddWindow("abc", 3),
  };
  return testsupport::WriteSeeds(argc, argv, seeds);
}
