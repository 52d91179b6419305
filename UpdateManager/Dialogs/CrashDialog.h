#pragma once
// The crash dialog ("The Update Manager has encountered a problem and needs to
// close..."): a comment box (1010), an e-mail box (1012), "Send Report to
// Varnek" (1, the default push button) and "Do Not Send" (2), which is enabled
// only while both boxes are empty. With a display (and no answer asked for by
// the environment or the setting) the dialog is a window drawn by a child
// process, the dialog program, since the crashed process may not draw: the
// crash files are written before it starts, and the crashed process waits for
// its answer at most k_CrashDialogWaitMs, then ends it and logs "The crash
// dialog gave no answer in time." (well before the crash handler's last guard).
// Its texts are laid out from their measures, so each shows in full. Headless, ShowCrashDialog presses the
// button the answer policy names, "Do Not Send" by default, so no report leaves
// without consent. The comment and the e-mail are never logged.

#include <cstdint>
#include <string>

#include "Platform/Window/DialogWindow.h"

namespace patcher_n {

// Dialog results, as the diagnostics layer reads them.
constexpr int k_CrashDialogSend = 5;
constexpr int k_CrashDialogDoNotSend = 4;
constexpr int k_CrashDialogFailed = -1;
// Buttons and boxes.
constexpr int k_CrashButtonSend = 1;
constexpr int k_CrashButtonDoNotSend = 2;
constexpr size_t k_CrashDialogTextCap = 8192;  // bytes taken from each box
constexpr int k_CrashBoxComment = 1010;
constexpr int k_CrashBoxEmail = 1012;
constexpr int32_t k_CrashDialogWaitMs = 10 * 60 * 1000;
constexpr const char* k_szCrashDialogTitle = "The Update Manager has encountered a problem and needs to close...";

class CrashDialog_c {
 public:
  // Typing into a box (the EN_CHANGE rule): "Do Not Send" follows the boxes.
  void SetComment(const std::string& text) { m_Comment = text; }
  void SetEmail(const std::string& text) { m_Email = text; }
  bool IsDoNotSendEnabled() const { return m_Comment.empty() && m_Email.empty(); }
  // The dialog's result for a press: "Send" stores both boxes (8192 bytes at
  // most each) for the report and gives 5; "Do Not Send" gives 4; 0 when the
  // button is disabled or unknown (the dialog stays open).
  int Press(int button);

 private:
  std::string m_Comment;
  std::string m_Email;
};

// The crash dialog's window: its texts, boxes and buttons at their places.
vkWindow_n::DialogSpec_s MakeCrashDialogSpec();
// The dialog's result for a window's outcome (the boxes' texts, then the press).
int ApplyCrashDialogOutcome(const vkWindow_n::DialogOutcome_s& outcome);

// The crash dialog as the diagnostics layer calls it: 5 send, 4 do not send,
// -1 when the window could not be shown or gave no answer in time.
int ShowCrashDialog();
// The dialog program's path (null: "UpdateManagerDialog" beside this program).
void SetCrashDialogProgram(const char* path);
// How long the crashed process waits for the dialog program (tests shorten it).
void SetCrashDialogWaitMs(int32_t ms);

}  // namespace patcher_n
