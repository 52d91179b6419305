// Writes the nesting scan fuzzer's seed corpus (markup that hides or looks like
// elements, and nesting around the fuzzer's small limit) into a folder.
#include <string>

#include "TestSupport/FuzzSeeds.h"

int main(int argc, char** argv) {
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
  return testsupport::WriteSeeds(argc, argv, seeds);
}
