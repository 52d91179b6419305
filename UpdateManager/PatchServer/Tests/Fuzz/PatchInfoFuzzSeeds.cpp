// Writes the patch description fuzzer's seed corpus into a folder.
#include <string>

#include "TestSupport/FuzzSeeds.h"

// The second seed mixes bare CR, LF, an empty key and an empty value; the third puts a 1502-byte
// line before a short one.
int main(int argc, char** argv) {
  const std::string seeds[] = {
      "PatchVersion=x0123456789abcdef0123456789abcdef\r\nRootHash=0123456789abcdef0123456789abcdef\r\n"
      "RDBHash-7=00112233445566778899aabbccddeeff\r\nPatcherSetupHash=ffeeddccbbaa99887766554433221100\r\n",
      " PatchVersion = 1.0 \nRootHash=a=b=c\rjunk\n\n=v\nk=",
      "k=" + std::string(1500, 'v') + "\nb=2",
  };
  return testsupport::WriteSeeds(argc, argv, seeds);
}
