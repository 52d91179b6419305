// Writes the binary XML reader's seed corpus (the tests' fixture files) into a folder.
#include <cstdio>

#include "TestSupport/BXMLFixture.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
    return 2;
  }
  return testsupport::WriteBXMLSeedCorpus(argv[1]) ? 0 : 1;
}
