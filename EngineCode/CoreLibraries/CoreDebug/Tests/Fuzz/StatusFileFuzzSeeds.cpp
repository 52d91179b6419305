// Writes the run-state file fuzzer's seed corpus (each state as written, and near
// misses) into a folder.
#include <cstdio>
#include <string>

#include "TestSupport/TempDir.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
    return 2;
  }
  const std::string seeds[] = {
      std::string("Crashed", 8), std::string("Broken", 7), std::string("Unpatched", 10), "Crashed",
      std::string("crashed\0x", 9),
  };
  int n = 0;
  for (const std::string& seed : seeds)
    if (!testsupport::WriteFile(std::string(argv[1]) + "/seed" + std::to_string(n++), seed)) return 1;
  return 0;
}
