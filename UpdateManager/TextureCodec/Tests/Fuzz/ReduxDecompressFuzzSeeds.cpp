// Writes the texture codec fuzzer's seed corpus (texture container fixtures) into a folder.
#include <cstdio>
#include <string>

#include "TestSupport/TextureFixtures.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
    return 2;
  }
  using namespace testsupport;
  TextureFixture_s mixd = MakeTexture(3, 256, 2);
  mixd.m_nTag = 0x4458494D;
  const std::string seeds[] = {
      MakeReduxPayload("VKTX-header", {MakeTexture(4, 1024, 1)}),
      MakeReduxPayload("VKTX", {MakeTexture(1, 64, 3), mixd, MakeTexture(2, 128, 4)}),
      MakeReduxPayload("", {}),
  };
  int index = 0;
  for (const std::string& seed : seeds) {
    const std::string name = std::string(argv[1]) + "/seed" + std::to_string(index++);
    FILE* file = fopen(name.c_str(), "wb");
    if (!file || fwrite(seed.data(), 1, seed.size(), file) != seed.size() || fclose(file) != 0) return 1;
  }
  return 0;
}
