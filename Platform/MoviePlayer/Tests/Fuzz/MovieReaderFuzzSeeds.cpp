// Writes the seed corpus of MovieReaderFuzz: the test movie and small variants.
#include <cstdio>
#include <string>

#include "../MovieFixtures.h"

int main(int argc, char** argv) {
  std::string dir = argc > 1 ? argv[1] : ".";
  const std::string seeds[] = {movietest::TestMovieXML(), movietest::FrameworkXML(),
                               "<movie width=\"1\" height=\"1\"/>", "FWS\x08"};
  int n = 0;
  for (const std::string& s : seeds) {
    std::string path = dir + "/seed" + std::to_string(n++);
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return 1;
    fwrite(s.data(), 1, s.size(), f);
    fclose(f);
  }
  return 0;
}
