#pragma once
// The crash dialog ("The Update Manager has encountered a problem and needs to
// close..."): a comment box (1010), an e-mail box (1012), "Send Report to
// Varnek" (1, the default push button) and "Do Not Send" (2), which is enabled
// only while both boxes are empty. There is no window: ShowCrashDialog presses
// the button the answer policy names, "Do Not Send" by default, so no report
// leaves without consent. The comment and the e-mail are never logged.

#include <string>

namespace patcher_n {

// Dialog results, as the diagnostics layer reads them.
constexpr int k_CrashDialogSend = 5;
constexpr int k_CrashDialogDoNotSend = 4;
constexpr int k_CrashDialogFailed = -1;
// Buttons and boxes.
constexpr int k_CrashButtonSend = 1;
constexpr int k_CrashButtonDoNotSend = 2;
constexpr size_t k_CrashDialogTextCap = 8192;  // bytes taken from each box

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

// The crash dialog as the diagnostics layer calls it: 5 send, 4 do not send.
int ShowCrashDialog();

}  // namespace patcher_n
