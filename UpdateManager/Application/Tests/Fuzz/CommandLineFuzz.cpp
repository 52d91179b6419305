// The command line is outside data, also as the stored line a self-update
// inherits. The input, split at NUL bytes, is an argument vector that joins and
// splits back unchanged; as one line it splits into arguments that do the same,
// and read as the stored line it sets consistent login values.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "CoreUtils/SystemUtils.h"
#include "UpdateManager/Application/CommandLine.h"
#include "UpdateManager/Application/UpdateManagerGlobals.h"

namespace {
void ExpectRoundTrip(const std::vector<std::string>& cArguments) {
  std::vector<String> cStrings;
  for (const std::string& a : cArguments) cStrings.push_back(String(a));
  if (SplitCommandLine(JoinCommandLine(cStrings).GetStdString()) != cArguments) abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string cInput(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> cArguments(1);
  std::string cLine;
  for (char c : cInput) {
    if (c == '\0') {
      cArguments.emplace_back();
      cLine += ' ';
    } else {
      cArguments.back() += c;
      cLine += c;
    }
  }
  ExpectRoundTrip(cArguments);
  ExpectRoundTrip(SplitCommandLine(cLine));

  InitProcessDefaults();
  setenv(k_CommandLineVariable, cLine.c_str(), 1);
  ParseCommandLine({});
  if (g_LoginMode == g_LoginArguments.IsEmpty() || g_LoginArgumentList.size() % 2 != 0) abort();
  unsetenv(k_CommandLineVariable);
  return 0;
}
