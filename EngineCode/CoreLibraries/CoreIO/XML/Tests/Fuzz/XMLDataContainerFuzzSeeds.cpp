// Writes the container tree's seed corpus (data files with templates, formulas and
// message fields) into a folder.
#include <string>

#include "TestSupport/FuzzSeeds.h"

int main(int argc, char** argv) {
  const std::string k_apSeeds[] = {
      "<Root><template:Button width='10' h='2*8'/><Button/><Button template:source='Big'/>"
      "<template:Big template:name='Big' width='1 /? 2 /: 3'/></Root>",
      "<Root><template:A template:source='B' a='1'/><template:B template:source='A'/><I template:source='A'/>"
      "<Self><template:Self s='3'/></Self></Root>",
      "<Root p='IPoint(3,4)' r='Rect(1.0,2.0,3.0,4.0)' f='A|B,C'>text<Child/></Root>",
      "<Archive><Int32 name='n' value='1'/><Array name='a'><String value='\"x\"'/><String value='\"y\"'/></Array>"
      "<Archive name='m'><Bool name='b' value='true'/></Archive><Variant name='v' value='Point(1.0,2.0)'/></Archive>",
  };
  return testsupport::WriteSeeds(argc, argv, k_apSeeds);
}
