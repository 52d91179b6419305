// Writes the difference fuzzer's seed corpus into a folder.
#include <cstdio>
#include <string>

#include "TestSupport/HashIndexFixture.h"
#include "TestSupport/TempDir.h"

// Writes three differences as seed0 to seed2: one with deletions and additions, one with deletions
// alone and one with additions alone. The folder must be given, and the first failed write ends
// the run with 1.
int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
    return 2;
  }
  auto entry = [](uint32_t type, uint32_t instance, uint8_t fill) {
    testsupport::HashEntry_s e;
    e.m_nType = type;
    e.m_nInstance = instance;
    e.m_nSize = fill;
    e.m_Hash = testsupport::FilledDigest(fill);
    e.m_nFlags = 1;
    return e;
  };
  testsupport::HashDiffFixture_s a;
  // The pair 5, 2 is deleted here and added again below.
  a.m_Deletions = {{5, 2}, {6, 1}};
  a.m_Additions = {entry(1, 0, 1), entry(5, 2, 2), entry(5, 9, 3), entry(9, 0, 4)};
  testsupport::HashDiffFixture_s b;
  b.m_Deletions = {{5, 1}, {5, 2}, {8, 1}};
  testsupport::HashDiffFixture_s c;
  // One identity added twice, with different sizes and digests.
  c.m_Additions = {entry(8, 1, 5), entry(8, 1, 6)};
  int n = 0;
  for (const auto* d : {&a, &b, &c})
    if (!testsupport::WriteFile(std::string(argv[1]) + "/seed" + std::to_string(n++), d->Bytes())) return 1;
  return 0;
}
