// Writes the process-id fuzzer's seed corpus: the texts of the process-id tests.
#include <string>

#include "TestSupport/FuzzSeeds.h"

int main(int argc, char** argv) {
  const std::string texts[] = {"1234",    "1234\n", "1234\r\n", "0",      "1",
                               "-5",      "12x",    " 12",      "12\n\n", "99999999999999999999",
                               "4194304", "4194305"};
  return testsupport::WriteSeeds(argc, argv, texts);
}
