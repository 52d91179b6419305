// Writes the client-file list fuzzer's seed corpus into a folder.
#include <cstdio>
#include <string>

#include "TestSupport/CFHLFixture.h"
#include "TestSupport/TempDir.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
    return 2;
  }
  using testsupport::CFHLNode_s;
  std::array<uint8_t, 16> digest{};
  digest.fill(0xAB);
  testsupport::CFHLFixture_s tree;
  tree.m_Root = {CFHLNode_s::File("Stelvar.exe", 1234, digest),
                 CFHLNode_s::Dir("Data", {CFHLNode_s::File("a.txt", 1, digest),
                                          CFHLNode_s::Dir("Movies", {CFHLNode_s::File("intro-en.bik", 9, digest)})}),
                 CFHLNode_s::Dir("Empty", {})};
  testsupport::CFHLFixture_s version2 = tree;
  version2.m_nVersion = 2;
  const std::string seeds[] = {tree.Bytes(), version2.Bytes(), testsupport::NestedCFHL(8).Bytes(),
                               testsupport::CFHLFixture_s().Bytes()};
  int n = 0;
  for (const std::string& s : seeds)
    if (!testsupport::WriteFile(std::string(argv[1]) + "/seed" + std::to_string(n++), s)) return 1;
  return 0;
}
