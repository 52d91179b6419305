// Writes the difference fuzzer's seed corpus into a folder.
#include <string>

#include "TestSupport/FuzzSeeds.h"
#include "TestSupport/HashIndexFixture.h"

// Builds three differences aimed at a table holding 5/1, 5/2 and 8/1, and hands their bytes to the
// seed writer.
int main(int argc, char** argv) {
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
  // Deletes one present key and one absent key; the additions below put 5/2 back.
  a.m_Deletions = {{5, 2}, {6, 1}};
  a.m_Additions = {entry(1, 0, 1), entry(5, 2, 2), entry(5, 9, 3), entry(9, 0, 4)};
  testsupport::HashDiffFixture_s b;
  // Deletes all three keys.
  b.m_Deletions = {{5, 1}, {5, 2}, {8, 1}};
  testsupport::HashDiffFixture_s c;
  // Adds the present key 8/1 twice with different contents.
  c.m_Additions = {entry(8, 1, 5), entry(8, 1, 6)};
  return testsupport::WriteSeeds(argc, argv, {a.Bytes(), b.Bytes(), c.Bytes()});
}
