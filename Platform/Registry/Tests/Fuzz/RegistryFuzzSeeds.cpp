// Writes the settings file fuzzer's seed corpus (hives as the writer makes them,
// damaged ones and one nested past the limit) into a folder.
#include <string>

#include "TestSupport/FuzzSeeds.h"

int main(int argc, char** argv) {
  std::string deep = "<Registry>";
  for (int i = 0; i < 1001; ++i) deep += "<a>";
  const std::string seeds[] = {
      "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<Registry>\n"
      "    <Key path=\"Software\\Varnek\\Nimbrel\">\n"
      "        <Value name=\"CurrentProjectId\" data=\"7\" />\n"
      "        <Value name=\"ProjectsConfigurationFilePath\" data=\"http://127.0.0.1/x\" />\n"
      "    </Key>\n    <Key path=\"software/varnek/nimbrel/7\">\n"
      "        <Value name=\"CurrentLocationId\" data=\"  a &lt;b&gt; &amp; &quot;c&quot;&#10;\" />\n"
      "    </Key>\n</Registry>\n",
      "<Registry><Key><Value name='x'/></Key><Key path=''><Value data='y'/></Key></Registry>",
      "<Registry><Key path=",
      " \n\t",
      deep,
  };
  return testsupport::WriteSeeds(argc, argv, seeds);
}
