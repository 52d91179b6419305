// Writes the log configuration fuzzer's seed corpus (every fixed setting, type
// levels in both forms, long and CR-ended lines) into a folder.
#include <cstdio>
#include <string>

#include "TestSupport/TempDir.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
    return 2;
  }
  const std::string seeds[] = {
      "DebugLevel=3\nTypeMode=inclusive\nUseCallback=false\nShowImportant=false\nLog4cxxFormat=true\n"
      "PrefixLevel=9\nPrintFlush=true\nDateStamp=true\nPrefixColors=true\nPrintType=true\nWin32Debug=false\n",
      "# comment\r\nTypeMode=select\r\nPatcher 5\r\nNetwork=2\r\n  =\r\nOnlyName\r",
      "TypeMode=exclusive\n" + std::string(600, 'T') + " 4\nDebugLevel=IMPORTANTX\n",
  };
  int n = 0;
  for (const std::string& seed : seeds)
    if (!testsupport::WriteFile(std::string(argv[1]) + "/seed" + std::to_string(n++), seed)) return 1;
  return 0;
}
