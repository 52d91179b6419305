// Writes the formatter fuzzer's seeds: one text per kind of marker.
#include "TestSupport/FuzzSeeds.h"

int main(int argc, char** argv) {
  return testsupport::WriteSeeds(
      argc, argv,
      {"%s and %s", "#2%s #1%s", "Item #5 costs %d", "%05.2f %-10s %lu %.3e", "#1{0:item|1:items}",
       "#name{m:him|f:her}", "Hello  {name}  !", "{b Hello} there {%npcname}", "<font color=#ff0000>%d</font>",
       "&#37;d &amp; %\xC3\xA9", "%999999999d"});
}
