// Writes the seed corpus of MovieReaderFuzz: the test movie and small variants.
#include <string>

#include "../MovieFixtures.h"
#include "TestSupport/FuzzSeeds.h"

int main(int argc, char** argv) {
  const std::string seeds[] = {movietest::TestMovieXML(), movietest::FrameworkXML(),
                               "<movie width=\"1\" height=\"1\"/>", "FWS\x08"};
  return testsupport::WriteSeeds(argc, argv, seeds);
}
