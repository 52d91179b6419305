// The dialog program: shows the crash dialog for a crashed update manager,
// which cannot draw itself, or a message box for the running one, and prints
// the answer on its standard output.
//   UpdateManagerDialog crash
//   UpdateManagerDialog message FLAGS CAPTION TEXT
// Exit status 0 with the answer printed, 1 when no window could be shown, 2
// for a wrong command line.
//   UpdateManagerDialog report <arguments>
// The crash report's second half for a crashed update manager, which starts
// it and waits (RunCrashReportProgram): symbols, the crash dialog, the report.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Platform/Window/DialogWindow.h"
#include "UpdateManager/Dialogs/CrashDialog.h"
#include "UpdateManager/Dialogs/MessageBoxDialog.h"
#include "UpdateManager/Dialogs/PatcherCrash.h"

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "report") == 0) return patcher_n::RunCrashReportProgram(argc - 2, argv + 2);
  const bool crash = argc == 2 && std::strcmp(argv[1], "crash") == 0;
  const bool message = argc == 5 && std::strcmp(argv[1], "message") == 0;
  if (!crash && !message) {
    std::fputs("usage: UpdateManagerDialog crash | report ... | message FLAGS CAPTION TEXT\n", stderr);
    return 2;
  }
  vkWindow_n::DialogOutcome_s outcome;
  // No limit here: the crashed process bounds its wait and ends this one; a
  // message box waits for the player.
  const vkWindow_n::DialogSpec_s spec =
      crash ? patcher_n::MakeCrashDialogSpec()
            : patcher_n::MakeMessageBoxSpec(argv[3], argv[4], uint32_t(std::strtoul(argv[2], nullptr, 10)));
  if (vkWindow_n::RunDialogWindow(spec, &outcome, nullptr, -1) != 0) return 1;
  const std::string text = vkWindow_n::FormatDialogOutcome(outcome);
  std::fwrite(text.data(), 1, text.size(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}
