// Writes the run-state file fuzzer's seed corpus (each state as written, and near
// misses) into a folder.
#include <string>

#include "TestSupport/FuzzSeeds.h"

int main(int argc, char** argv) {
  const std::string seeds[] = {
      std::string("Crashed", 8),    std::string("Broken", 7), std::string("Unpatched", 10), "Crashed",
      std::string("crashed\0x", 9),
  };
  return testsupport::WriteSeeds(argc, argv, seeds);
}
