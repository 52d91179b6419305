// Writes the client-file list fuzzer's seed corpus into a folder.
#include <string>

#include "TestSupport/CFHLFixture.h"
#include "TestSupport/FuzzSeeds.h"

// The tree puts a file at the root, a file beside a folder, a folder inside a folder and a folder
// without children into the seeds.
int main(int argc, char** argv) {
  using testsupport::CFHLNode_s;
  std::array<uint8_t, 16> digest{};
  digest.fill(0xAB);
  testsupport::CFHLFixture_s tree;
  tree.m_Root = {CFHLNode_s::File("Stelvar.exe", 1234, digest),
                 CFHLNode_s::Dir("Data", {CFHLNode_s::File("a.txt", 1, digest),
                                          CFHLNode_s::Dir("Movies", {CFHLNode_s::File("intro-en.bik", 9, digest)})}),
                 CFHLNode_s::Dir("Empty", {})};
  // Copied before the version changes, so tree itself keeps the fixture's own version number.
  testsupport::CFHLFixture_s version2 = tree;
  version2.m_nVersion = 2;
  // The last seed is a fixture to which no entries were added.
  const std::string seeds[] = {tree.Bytes(), version2.Bytes(), testsupport::NestedCFHL(8).Bytes(),
                               testsupport::CFHLFixture_s().Bytes()};
  return testsupport::WriteSeeds(argc, argv, seeds);
}
