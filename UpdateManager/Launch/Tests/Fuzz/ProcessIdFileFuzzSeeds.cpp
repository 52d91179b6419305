// Writes the process-id fuzzer's seed corpus: the texts of the process-id tests.
#include <cstdio>
#include <string>

#include "TestSupport/TempDir.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
    return 2;
  }
  const char* const texts[] = {"1234",    "1234\n", "1234\r\n", "0",      "1",
                               "-5",      "12x",    " 12",      "12\n\n", "99999999999999999999",
                               "4194304", "4194305"};
  int n = 0;
  for (const char* text : texts)
    if (!testsupport::WriteFile(std::string(argv[1]) + "/seed" + std::to_string(n++), text)) return 1;
  return 0;
}
