// The dialog program: shows the crash dialog for a crashed update manager,
// which cannot draw itself, and prints the answer on its standard output.
//   UpdateManagerDialog crash
// Exit status 0 with the answer printed, 1 when no window could be shown, 2
// for a wrong command line.
//   UpdateManagerDialog report <arguments>
// The crash report's second half for a crashed update manager, which starts
// it and waits (RunCrashReportProgram): symbols, the crash dialog, the report.
#include <cstdio>
#include <cstring>

#include "Platform/Window/DialogWindow.h"
#include "UpdateManager/Dialogs/CrashDialog.h"
#include "UpdateManager/Dialogs/PatcherCrash.h"

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "report") == 0) return patcher_n::RunCrashReportProgram(argc - 2, argv + 2);
  if (argc != 2 || std::strcmp(argv[1], "crash") != 0) {
    std::fputs("usage: UpdateManagerDialog crash\n", stderr);
    return 2;
  }
  vkWindow_n::DialogOutcome_s outcome;
  // No limit here: the crashed process bounds its wait and ends this one.
  if (vkWindow_n::RunDialogWindow(patcher_n::MakeCrashDialogSpec(), &outcome, nullptr, -1) != 0) return 1;
  const std::string text = vkWindow_n::FormatDialogOutcome(outcome);
  std::fwrite(text.data(), 1, text.size(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}
