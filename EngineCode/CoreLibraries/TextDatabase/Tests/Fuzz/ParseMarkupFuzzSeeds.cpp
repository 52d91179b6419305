// Writes the remote-format fuzzer's seeds: blocks with every parameter kind.
#include "TestSupport/FuzzSeeds.h"

int main(int argc, char** argv) {
  // The first two seeds cover value types 1 to 8 between them; the type 7 value is itself escaped
  // markup. The third starts with a letter, so the RemoteFormat constructor takes it as a token
  // and only ResolveEmbeddedMarkup looks inside.
  return testsupport::WriteSeeds(
      argc, argv,
      {"<remoteformat id=\"5\"><parameter value=\"1;3\" /></remoteformat>",
       "<remoteformat token=\"x&amp;y\" category=\"7\" key=\"!!!!!!!!!!!!!!!!!!!!\" pelsok=\"2\" tag=\"1\" >"
       "<parameter value=\"2;7\" /><parameter value=\"3;1700000000\" /><parameter value=\"4;99\" />"
       "<parameter value=\"5;2.5\" /><parameter value=\"6;0.1\" /><parameter value=\"7;&lt;stringentry "
       "string=&quot;s&quot;&gt;\" />"
       "<parameter value=\"8;3600,2\" /><parameter value=\"7;v\" name=\"item\" /></remoteformat>",
       "a <remoteformat id=\"1\" antitag=\"0\"><foo/><parameter /></remoteformat> b", "PlainToken"});
}
