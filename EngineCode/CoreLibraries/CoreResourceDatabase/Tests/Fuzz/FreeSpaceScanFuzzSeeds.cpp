// Writes the free-space scan fuzzer's seed corpus: the fixture index and data
// file, whole, with a gap behind the last slot, and with the data file cut short.
#include <string>

#include "LocalSourceFuzzCommon.h"
#include "TestSupport/FuzzSeeds.h"

int main(int argc, char** argv) {
  const std::string index = localfuzz::StoredIndex().Bytes();
  const std::string prefix{char(index.size() & 0xFF), char(index.size() >> 8)};
  const std::string file = localfuzz::StoredDataFile(0);
  const std::string seeds[] = {prefix + index + file, prefix + index + localfuzz::StoredDataFile(1024),
                               prefix + index + file.substr(0, file.size() - 8)};
  return testsupport::WriteSeeds(argc, argv, seeds);
}
