// Writes the texture codec fuzzer's seed corpus (texture container fixtures) into a folder.
#include <string>

#include "TestSupport/FuzzSeeds.h"
#include "TestSupport/TextureFixtures.h"

int main(int argc, char** argv) {
  using namespace testsupport;
  TextureFixture_s mixd = MakeTexture(3, 256, 2);
  mixd.m_nTag = 0x4458494D;
  const std::string seeds[] = {
      MakeReduxPayload("VKTX-header", {MakeTexture(4, 1024, 1)}),
      MakeReduxPayload("VKTX", {MakeTexture(1, 64, 3), mixd, MakeTexture(2, 128, 4)}),
      MakeReduxPayload("", {}),
  };
  return testsupport::WriteSeeds(argc, argv, seeds);
}
