/*
 * Writes each seed to its own numbered file and stops at the first that fails, leaving the files
 * already written in place.
 */
#include "TestSupport/FuzzSeeds.h"

#include <cstdio>

#include "TestSupport/TempDir.h"

namespace testsupport {

int WriteSeeds(int argc, char** argv, std::span<const std::string> seeds) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
    return 2;
  }
  for (size_t i = 0; i < seeds.size(); ++i)
    if (!WriteFile(std::string(argv[1]) + "/seed" + std::to_string(i), seeds[i])) return 1;
  return 0;
}

}  // namespace testsupport
