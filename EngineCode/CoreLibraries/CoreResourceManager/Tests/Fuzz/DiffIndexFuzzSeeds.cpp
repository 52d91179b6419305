// Writes the patch index fuzzer's seed corpus into a folder.
#include <cstdio>
#include <string>

#include "TestSupport/HashIndexFixture.h"
#include "TestSupport/TempDir.h"

// Builds three patch indexes in memory and writes them as seed0 to seed2: one first digest with
// two different second digests, one digest pair listed twice with different numbers, and an empty
// index. A failed write ends the run with 1.
int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
    return 2;
  }
  using testsupport::FilledDigest;
  const std::string seeds[] = {
      testsupport::DiffIndexBytes({{FilledDigest(1), FilledDigest(2), 10}, {FilledDigest(1), FilledDigest(3), 20}}),
      testsupport::DiffIndexBytes({{FilledDigest(1), FilledDigest(2), 10}, {FilledDigest(1), FilledDigest(2), 30}}),
      testsupport::DiffIndexBytes({}),
  };
  int n = 0;
  for (const std::string& seed : seeds)
    if (!testsupport::WriteFile(std::string(argv[1]) + "/seed" + std::to_string(n++), seed)) return 1;
  return 0;
}
