// Writes the command line fuzzer's seed corpus: argument vectors of the command
// line tests, NUL between arguments.
#include <cstdio>
#include <string>
#include <vector>

#include "TestSupport/TempDir.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
    return 2;
  }
  const std::vector<std::vector<std::string>> cases = {
      {"um", "plain", "two words", "tab\there"},
      {"um", "", "\"", "a\"b", "\"quoted\""},
      {"um", "back\\slash", "trailing\\", "trailing two\\\\", "\\\\\"", "a\\\\\\\"b"},
      {"C:\\Program Files\\um.exe", "-password", "p w\"d\\", "-username", "player", "-mce", "/dx11"},
      {"um", "-charslot", "2", "key", "-statindex", "7", "-skippatcherpatcher", "-normal"},
      {"x\"y z\"w", "\"a\"\"b\""},
  };
  int n = 0;
  for (const std::vector<std::string>& v : cases) {
    std::string seed;
    for (size_t i = 0; i < v.size(); ++i) seed += (i ? std::string(1, '\0') : std::string()) + v[i];
    if (!testsupport::WriteFile(std::string(argv[1]) + "/seed" + std::to_string(n++), seed)) return 1;
  }
  return 0;
}
