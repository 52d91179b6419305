// Writes the tag fuzzer's seeds: tags with quoted, unquoted and escaped values.
#include "TestSupport/FuzzSeeds.h"

int main(int argc, char** argv) {
  return testsupport::WriteSeeds(
      argc, argv,
      {"<x a=1 b='2'/>", "<localized id=\"5\" category=\"Patcher\" flags=\"mf\" key=\"!!!!!!!!!!!!!!!!!!!!\">",
       "<localized token=\"a&amp;b\">", "<stringentry string=\"a &amp; b\" flags=\"f\">",
       "<x a=\"say \\\"hi\\\"\" c=u\\ v>", "<x a=>", "<>"});
}
