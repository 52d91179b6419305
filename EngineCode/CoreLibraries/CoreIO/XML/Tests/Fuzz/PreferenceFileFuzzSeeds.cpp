// Writes the preference file fuzzer's seed corpus (defaults with ranges and presets,
// user values, message archives) into a folder.
#include <string>

#include "TestSupport/FuzzSeeds.h"

int main(int argc, char** argv) {
  const std::string k_apSeeds[] = {
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\" ?>\n<Root>\n"
      "  <Value name=\"x\" value=\"5\" default=\"3\" min=\"0\" max=\"10\" />\n"
      "  <Value name=\"s\" value='\"text\"' />\n"
      "  <Value name=\"r\" value=\"IPoint(1024,768)\"><PresetList><Preset value=\"IPoint(800,600)\"/></PresetList>"
      "</Value>\n</Root>\n",
      "<Root><Value name='x' value='99'/><Value name='unknown' value='1'/><Value value='2'/></Root>",
      "<Root><Archive name=\"bundles\"><Int32 name=\"n\" value=\"1\"/><Array name=\"a\"><String value='\"p\"'/>"
      "</Array></Archive></Root>",
      "<Root><Value name='DisplayResolution' value='IPoint(-1,99999999)' min='x' max='Rect(1.0,2.0,3.0,4.0)'/></Root>",
  };
  return testsupport::WriteSeeds(argc, argv, k_apSeeds);
}
