// Writes the project catalogue fuzzer's seed corpus (catalogues with links between
// locations, dates, and one nested past the limit) into a folder.
#include <string>

#include "TestSupport/FuzzSeeds.h"

// Assembles two linked catalogues, two bare dates and one deep document, then passes them to the
// shared seed writer. The dates are not XML; they suit a target that also parses its whole input
// as a date.
int main(int argc, char** argv) {
  std::string deep = "<Projects><Project id=\"1\">";
  // With Projects and Project already open, 1000 more elements reach depth 1002, and none of them
  // is closed.
  for (int i = 0; i < 1000; ++i) deep += "<a>";
  const std::string seeds[] = {
      "<Projects><Project id=\"7\" defaultdsn=\"42\">"
      "<Location id=\"1\" default=\"true\"><Rdb host=\"rdb.one\" port=\"2029\" webserverport=\"8080\"/>"
      "<Gdb rdbproxy=\"3\" host=\"g\" port=\"1521\" sid=\"S\" servicename=\"svc\" globalname=\"glob\"/>"
      "<Configuration serverlist=\"2,,3,9\" date=\"12/31/2012 23:59:59\"/></Location>"
      "<Location id=\"2\"><Rdb host=\"rdb.two\"/></Location>"
      "<Location id=\"3\" default=\"true\"><Rdb host=\"rdb.three\" big=\"  -12345678901\" f=\"2.5x\"/></Location>"
      "</Project><Project id=\"8\"><Location id=\"5\"/></Project></Projects>",
      "<Projects><Project id=\"1\"><Location id=\"1\"><Gdb rdbproxy=\"1\"/>"
      "<Configuration serverlist=\"1,1,1\"/></Location></Project></Projects>",
      "2/29/13 25:61:61",
      "1/1/-1000001",
      deep,
  };
  return testsupport::WriteSeeds(argc, argv, seeds);
}
