// Writes the rebuild fuzzer's seed corpus: the fixture data file with each
// combination of the options byte.
#include <cstdio>
#include <string>

#include "LocalSourceFuzzCommon.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
    return 2;
  }
  const std::string file = localfuzz::StoredDataFile(0);
  for (int options = 0; options < 4; ++options)
    if (!testsupport::WriteFile(std::string(argv[1]) + "/seed" + std::to_string(options), char(options) + file))
      return 1;
  return 0;
}
