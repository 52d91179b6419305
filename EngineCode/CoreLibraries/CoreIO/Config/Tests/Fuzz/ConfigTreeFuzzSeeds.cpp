// Writes the configuration fuzzer's seed corpus (configuration files, an overlay
// with indices, a tree at the nesting limit and one past it) into a folder.
#include <string>

#include "TestSupport/FuzzSeeds.h"

int main(int argc, char** argv) {
  auto nested = [](int depth) {
    std::string text;
    for (int i = 0; i < depth; ++i) text += "<a>";
    return text + "v";
  };
  const std::string seeds[] = {
      "<Config><Self><ConfigKey>Universe/Client/</ConfigKey></Self>"
      "<Universe><Client><Name>n</Name><Port>80</Port></Client><Client ID=\"2\"><Port>81</Port></Client>"
      "<Servers><Server><Host>a</Host></Server><Server><Host>b</Host></Server></Servers></Universe></Config>",
      "<Config><Universe><Client><Name>x ( Universe/Client/Port )</Name><Size>123456789012</Size></Client>"
      "</Universe><A ID=\"-1\">neg</A><A ID=\"1023\">top</A></Config>",
      "<Universe><IsBugReportOn>false</IsBugReportOn><IsDeveloperUniverse>Yes</IsDeveloperUniverse></Universe>",
      "<Config>" + nested(999),
      "<Config>" + nested(1000),
  };
  return testsupport::WriteSeeds(argc, argv, seeds);
}
