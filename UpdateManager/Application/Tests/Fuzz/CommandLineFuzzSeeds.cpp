// Writes the command line fuzzer's seed corpus: argument vectors of the command
// line tests, NUL between arguments.
#include <string>
#include <vector>

#include "TestSupport/FuzzSeeds.h"

int main(int argc, char** argv) {
  const std::vector<std::vector<std::string>> cases = {
      {"um", "plain", "two words", "tab\there"},
      {"um", "", "\"", "a\"b", "\"quoted\""},
      {"um", "back\\slash", "trailing\\", "trailing two\\\\", "\\\\\"", "a\\\\\\\"b"},
      {"C:\\Program Files\\um.exe", "-password", "p w\"d\\", "-username", "player", "-mce", "/dx11"},
      {"um", "-charslot", "2", "key", "-statindex", "7", "-skippatcherpatcher", "-normal"},
      {"x\"y z\"w", "\"a\"\"b\""},
  };
  std::vector<std::string> seeds;
  for (const std::vector<std::string>& v : cases) {
    std::string seed;
    // The NUL goes before every argument but the first, so {"um", "", "\""} starts as "um"
    // followed by two NULs. A NUL at the end would make the fuzzer, which opens a new argument at
    // each NUL, see an extra empty one. A "\0" literal would append nothing.
    for (size_t i = 0; i < v.size(); ++i) seed += (i ? std::string(1, '\0') : std::string()) + v[i];
    seeds.push_back(seed);
  }
  return testsupport::WriteSeeds(argc, argv, seeds);
}
