// Writes the hash index fuzzer's seed corpus (indexes of every version) into a folder.
#include <string>
#include <vector>

#include "TestSupport/FuzzSeeds.h"
#include "TestSupport/HashIndexFixture.h"

// Builds one seed for each version from 2 to 7, all from the same nine entries: types 1 to 3, each
// with instances 0, 5 and 10.
int main(int argc, char** argv) {
  std::vector<std::string> seeds;
  for (uint32_t version = 2; version <= 7; ++version) {
    testsupport::HashIndexFixture_s f;
    f.m_nVersion = version;
    for (uint32_t t = 1; t <= 3; ++t)
      for (uint32_t i = 0; i < 3; ++i) {
        testsupport::HashEntry_s e;
        e.m_nType = t;
        e.m_nInstance = i * 5;
        e.m_nSize = 10 * i;
        // Gives each entry its own digest: type 2 with i = 1 is filled with 33.
        e.m_Hash = testsupport::FilledDigest(uint8_t(t * 16 + i));
        e.m_nFlags = uint8_t(i);
        e.m_nLanguage = 0x6564;
        f.m_Entries.push_back(e);
      }
    f.m_Packs = {{1, 64, testsupport::FilledDigest(7), {0, 5}}};
    // Both pairs name entries made above.
    f.m_Bundles = {{"Base", 1, {{1, 0}, {2, 5}}}};
    seeds.push_back(f.Bytes());
  }
  return testsupport::WriteSeeds(argc, argv, seeds);
}
