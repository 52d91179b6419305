// Writes the patch index fuzzer's seed corpus into a folder.
#include <string>

#include "TestSupport/FuzzSeeds.h"
#include "TestSupport/HashIndexFixture.h"

// Builds three seeds: two records sharing their first digest but not the second, two records with
// the same digest pair but different numbers, and an index without records.
int main(int argc, char** argv) {
  using testsupport::FilledDigest;
  const std::string seeds[] = {
      testsupport::DiffIndexBytes({{FilledDigest(1), FilledDigest(2), 10}, {FilledDigest(1), FilledDigest(3), 20}}),
      testsupport::DiffIndexBytes({{FilledDigest(1), FilledDigest(2), 10}, {FilledDigest(1), FilledDigest(2), 30}}),
      testsupport::DiffIndexBytes({}),
  };
  return testsupport::WriteSeeds(argc, argv, seeds);
}
