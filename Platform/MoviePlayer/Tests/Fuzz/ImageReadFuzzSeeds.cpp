// Writes the image fuzzer's seed corpus: small PNG and JPEG images drawn by the
// tests' fixture builders, and a PNG cut short.
#include <cstdio>
#include <string>

#include "../MovieFixtures.h"

int main(int argc, char** argv) {
  std::string dir = argc > 1 ? argv[1] : ".";
  const std::string seeds[] = {movietest::MakePNG(4, 4, 0xFFFF0000), movietest::MakePNG(3, 5, 0x800000FF),
                               movietest::MakeJPEG(8, 8, 0, 0, 255), movietest::MakeJPEG(5, 3, 10, 200, 30),
                               movietest::MakePNG(4, 4, 0xFFFF0000).substr(0, 40)};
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
