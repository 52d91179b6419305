// Writes the digest text fuzzer's seed corpus (digests in both cases, near misses in
// length and digits) into a folder.
#include <cstdio>
#include <string>

#include "TestSupport/TempDir.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
    return 2;
  }
  const std::string seeds[] = {
      "d41d8cd98f00b204e9800998ecf8427e", "D41D8CD98F00B204E9800998ECF8427E", "d41d8cd98f00b204e9800998ecf8427",
      "d41d8cd98f00b204e9800998ecf8427eX", "g41d8cd98f00b204e9800998ecf8427 ", "",
  };
  int n = 0;
  for (const std::string& seed : seeds)
    if (!testsupport::WriteFile(std::string(argv[1]) + "/seed" + std::to_string(n++), seed)) return 1;
  return 0;
}
