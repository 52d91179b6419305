// Writes the resource-pack fuzzer's seed corpus (versions 0-2, plain and in
// "IOz1") into a folder.
#include <cstdio>
#include <string>

#include "PrepatchFuzzCommon.h"
#include "TestSupport/CompressionFixtures.h"
#include "TestSupport/PrepatchFixture.h"

// Each version yields two consecutive seeds, the raw pack and then the same bytes compressed, so a
// full run leaves six files, seed0 to seed5.
int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
    return 2;
  }
  int n = 0;
  for (uint32_t version = 0; version <= 2; ++version) {
    testsupport::ResourcePackFixture_s pack;
    pack.m_nVersion = version;
    pack.m_nType = prepatchfuzz::k_nType;
    for (uint32_t i = 1; i <= 3; ++i) pack.m_Members.push_back({i, prepatchfuzz::WantedBytes(i)});
    pack.m_Members.push_back({9, "not in the index"});
    const std::string folder = std::string(argv[1]) + "/seed";
    // The || runs the left side first, so the two n++ are ordered: version 1 gets seed2 plain and
    // seed3 compressed.
    if (!testsupport::WriteFile(folder + std::to_string(n++), pack.Bytes()) ||
        !testsupport::WriteFile(folder + std::to_string(n++), testsupport::MakeZlibBuffer(pack.Bytes())))
      return 1;
  }
  return 0;
}
