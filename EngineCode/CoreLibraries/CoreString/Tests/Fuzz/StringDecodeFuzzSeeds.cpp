// Writes the decoder fuzzer's seed corpus (sequences of every length, broken and
// overlong ones, named and numeric entities) into a folder.
#include <cstdio>
#include <string>

#include "TestSupport/TempDir.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
    return 2;
  }
  const std::string seeds[] = {
      "plain a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80 end",
      "\xC3\x28\xE2\x82\xF0\x9F\x98\x80\x80\xC0\xAF\xED\xA0\x80\xF4\x90\x80\x80\xFF",
      "&amp;&lt;&gt;&quot;&nbsp;&#65;&#x41;&#4294967296;&#;&unknown;&amp",
      std::string("a\0&lt;", 6),
  };
  int n = 0;
  for (const std::string& seed : seeds)
    if (!testsupport::WriteFile(std::string(argv[1]) + "/seed" + std::to_string(n++), seed)) return 1;
  return 0;
}
