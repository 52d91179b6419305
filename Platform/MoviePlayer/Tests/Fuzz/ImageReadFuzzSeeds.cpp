// Writes the image fuzzer's seed corpus: small PNG and JPEG images drawn by the
// tests' fixture builders, and a PNG cut short.
#include <string>

#include "../MovieFixtures.h"
#include "TestSupport/FuzzSeeds.h"

int main(int argc, char** argv) {
  const std::string seeds[] = {movietest::MakePNG(4, 4, 0xFFFF0000), movietest::MakePNG(3, 5, 0x800000FF),
                               movietest::MakeJPEG(8, 8, 0, 0, 255), movietest::MakeJPEG(5, 3, 10, 200, 30),
                               movietest::MakePNG(4, 4, 0xFFFF0000).substr(0, 40)};
  return testsupport::WriteSeeds(argc, argv, seeds);
}
