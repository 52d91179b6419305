// Writes the digest text fuzzer's seed corpus (digests in both cases, near misses in
// length and digits) into a folder.
#include <string>

#include "TestSupport/FuzzSeeds.h"

int main(int argc, char** argv) {
  const std::string seeds[] = {
      "d41d8cd98f00b204e9800998ecf8427e",  "D41D8CD98F00B204E9800998ECF8427E", "d41d8cd98f00b204e9800998ecf8427",
      "d41d8cd98f00b204e9800998ecf8427eX", "g41d8cd98f00b204e9800998ecf8427 ", "",
  };
  return testsupport::WriteSeeds(argc, argv, seeds);
}
