// Writes the rebuild fuzzer's seed corpus: the fixture data file with each
// combination of the options byte.
#include <string>
#include <vector>

#include "LocalSourceFuzzCommon.h"
#include "TestSupport/FuzzSeeds.h"

int main(int argc, char** argv) {
  const std::string file = localfuzz::StoredDataFile(0);
  std::vector<std::string> seeds;
  for (int options = 0; options < 4; ++options) seeds.push_back(char(options) + file);
  return testsupport::WriteSeeds(argc, argv, seeds);
}
