// Writes the index fuzzer's seed corpus (le.idx of versions 3-7, with bundles
// from version 5 on) into a folder.
#include <string>
#include <vector>

#include "LocalSourceFuzzCommon.h"
#include "TestSupport/FuzzSeeds.h"

int main(int argc, char** argv) {
  std::vector<std::string> seeds;
  for (uint32_t version = 3; version <= 7; ++version) {
    testsupport::LeIdxFixture_s f = localfuzz::StoredIndex();
    f.m_nVersion = version;
    testsupport::LeIdxEntry_s missing;
    missing.m_nType = 2;
    missing.m_nInstance = 9;
    missing.m_nLanguage = 0x6564;
    missing.m_Hash = testsupport::FilledDigest(9);
    f.m_Entries.push_back(missing);
    if (version >= 5) f.m_Bundles = {{"Base", 1, {{1, 1}, {2, 9}}, {}, {}}, {"Extra", 0, {{1, 3}}, {}, {}}};
    seeds.push_back(f.Bytes());
  }
  return testsupport::WriteSeeds(argc, argv, seeds);
}
