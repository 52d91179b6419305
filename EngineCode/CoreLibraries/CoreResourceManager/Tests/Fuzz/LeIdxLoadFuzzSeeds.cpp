// Writes the index fuzzer's seed corpus (le.idx of versions 3-7, with bundles
// from version 5 on) into a folder.
#include <cstdio>
#include <string>

#include "LocalSourceFuzzCommon.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
    return 2;
  }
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
    if (!testsupport::WriteFile(std::string(argv[1]) + "/seed" + std::to_string(version), f.Bytes())) return 1;
  }
  return 0;
}
