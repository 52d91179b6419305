// Writes the container tree's seed corpus (data files with templates, formulas and
// message fields) into a folder.
#include <cstdio>
#include <string>

#include "TestSupport/TempDir.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
    return 2;
  }
  const char* k_apSeeds[] = {
      "<Root><template:Button width='10' h='2*8'/><Button/><Button template:source='Big'/>"
      "<template:Big template:name='Big' width='1 /? 2 /: 3'/></Root>",
      "<Root><template:A template:source='B' a='1'/><template:B template:source='A'/><I template:source='A'/>"
      "<Self><template:Self s='3'/></Self></Root>",
      "<Root p='IPoint(3,4)' r='Rect(1.0,2.0,3.0,4.0)' f='A|B,C'>text<Child/></Root>",
      "<Archive><Int32 name='n' value='1'/><Array name='a'><String value='\"x\"'/><String value='\"y\"'/></Array>"
      "<Archive name='m'><Bool name='b' value='true'/></Archive><Variant name='v' value='Point(1.0,2.0)'/></Archive>",
  };
  int n = 0;
  for (const char* pz : k_apSeeds) {
    if (!testsupport::WriteFile(std::string(argv[1]) + "/seed" + std::to_string(n++), pz)) return 1;
  }
  return 0;
}
