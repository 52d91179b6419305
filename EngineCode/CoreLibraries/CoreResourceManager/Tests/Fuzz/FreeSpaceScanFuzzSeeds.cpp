// Writes the free-space scan fuzzer's seed corpus: the fixture index and data
// file, whole, with a gap behind the last slot, and with the data file cut short.
#include <cstdio>
#include <string>

#include "LocalSourceFuzzCommon.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
    return 2;
  }
  const std::string index = localfuzz::StoredIndex().Bytes();
  const std::string prefix{char(index.size() & 0xFF), char(index.size() >> 8)};
  const std::string file = localfuzz::StoredDataFile(0);
  const std::string seeds[] = {prefix + index + file, prefix + index + localfuzz::StoredDataFile(1024),
                               prefix + index + file.substr(0, file.size() - 8)};
  int n = 0;
  for (const std::string& seed : seeds)
    if (!testsupport::WriteFile(std::string(argv[1]) + "/seed" + std::to_string(n++), seed)) return 1;
  return 0;
}
