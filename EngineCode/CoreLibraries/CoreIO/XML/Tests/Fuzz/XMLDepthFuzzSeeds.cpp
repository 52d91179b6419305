// Writes the nesting scan fuzzer's seed corpus (markup that hides or looks like
// elements, and nesting around the fuzzer's small limit) into a folder.
#include <cstdio>
#include <string>

#include "TestSupport/TempDir.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
    return 2;
  }
  auto nested = [](int depth) {
    std::string text;
    for (int i = 0; i < depth; ++i) text += "<a x='>'>";
    return text;
  };
  const std::string seeds[] = {
      "<?xml version='1.0'?><!DOCTYPE a><a><!-- <b><c> --><b x=\"<c>\" y='/'/><![CDATA[<d>]]></a>",
      "<a><b><c></c></b></a><d><e/></d>",
      "<a>text < b> c<?pi <x>?><!x <y>></a>",
      "<_a><\xC3\xA9/><\x7F/></_a>",
      nested(8),
      nested(9),
  };
  int n = 0;
  for (const std::string& seed : seeds)
    if (!testsupport::WriteFile(std::string(argv[1]) + "/seed" + std::to_string(n++), seed)) return 1;
  return 0;
}
