// Writes the decoder fuzzer's seed corpus (sequences of every length, broken and
// overlong ones, named and numeric entities) into a folder.
#include <string>

#include "TestSupport/FuzzSeeds.h"

int main(int argc, char** argv) {
  const std::string seeds[] = {
      "plain a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80 end",
      "\xC3\x28\xE2\x82\xF0\x9F\x98\x80\x80\xC0\xAF\xED\xA0\x80\xF4\x90\x80\x80\xFF",
      "&amp;&lt;&gt;&quot;&nbsp;&#65;&#x41;&#4294967296;&#;&unknown;&amp",
      std::string("a\0&lt;", 6),
  };
  return testsupport::WriteSeeds(argc, argv, seeds);
}
