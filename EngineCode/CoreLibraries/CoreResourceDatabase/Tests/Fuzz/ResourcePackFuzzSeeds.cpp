// Writes the resource-pack fuzzer's seed corpus (versions 0-2, plain and in
// "IOz1") into a folder.
#include <string>
#include <vector>

#include "PrepatchFuzzCommon.h"
#include "TestSupport/CompressionFixtures.h"
#include "TestSupport/FuzzSeeds.h"
#include "TestSupport/PrepatchFixture.h"

int main(int argc, char** argv) {
  std::vector<std::string> seeds;
  // Each version gives two seeds, the plain pack and the same bytes in a zlib buffer, so the
  // corpus holds six.
  for (uint32_t version = 0; version <= 2; ++version) {
    testsupport::ResourcePackFixture_s pack;
    pack.m_nVersion = version;
    pack.m_nType = prepatchfuzz::k_nType;
    for (uint32_t i = 1; i <= 3; ++i) pack.m_Members.push_back({i, prepatchfuzz::WantedBytes(i)});
    // Instance 9 lies outside the 1 to 3 that the fuzz target looks up.
    pack.m_Members.push_back({9, "not in the index"});
    seeds.push_back(pack.Bytes());
    seeds.push_back(testsupport::MakeZlibBuffer(pack.Bytes()));
  }
  return testsupport::WriteSeeds(argc, argv, seeds);
}
