// Writes the log configuration fuzzer's seed corpus (every fixed setting, type
// levels in both forms, long and CR-ended lines) into a folder.
#include <string>

#include "TestSupport/FuzzSeeds.h"

int main(int argc, char** argv) {
  const std::string seeds[] = {
      "DebugLevel=3\nTypeMode=inclusive\nUseCallback=false\nShowImportant=false\nLog4cxxFormat=true\n"
      "PrefixLevel=9\nPrintFlush=true\nDateStamp=true\nPrefixColors=true\nPrintType=true\nWin32Debug=false\n",
      "# comment\r\nTypeMode=select\r\nPatcher 5\r\nNetwork=2\r\n  =\r\nOnlyName\r",
      "TypeMode=exclusive\n" + std::string(600, 'T') + " 4\nDebugLevel=IMPORTANTX\n",
  };
  return testsupport::WriteSeeds(argc, argv, seeds);
}
