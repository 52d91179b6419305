// Checks an installation folder against the content generator's expected end
// state and prints a one-line summary (the problems first, one a line).
//
//   CheckInstall INSTALL_FOLDER EXPECTED_TXT
//
// Exit code 0 when everything is as expected, 1 when not, 2 for bad arguments.

#include <cstdio>
#include <string>

#include "TestSupport/TempDir.h"
#include "tools/EndToEnd/InstallCheck.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s INSTALL_FOLDER EXPECTED_TXT\n", argv[0]);
    return 2;
  }
  endtoend::Expected_s expected;
  std::string error;
  if (!expected.Parse(testsupport::ReadFile(argv[2]), error) ||
      (expected.m_Resources.empty() && expected.m_Files.empty())) {
    fprintf(stderr, "CheckInstall: %s\n", error.empty() ? "the expected state is empty or missing" : error.c_str());
    return 2;
  }
  const endtoend::CheckReport_s report = endtoend::CheckInstall(argv[1], expected);
  for (const std::string& problem : report.m_Problems) printf("  %s\n", problem.c_str());
  printf("%s\n", report.Summary().c_str());
  return report.Ok() ? 0 : 1;
}
