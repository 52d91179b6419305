#pragma once
// The assertion dialog ("Assertion Failed..."): the source file and line (1011),
// the message (1009), the call stack (1033), a comment (1010) and an e-mail box
// (1012), and the buttons "Debug" (3) with the check box "Don't generate bug
// report." (1034), both shown only while a tracer is attached, "Attempt to
// Continue" (1035), hidden for assertions with flag 0x2 or 0x4, and "Quit" (4).
// With a display (and no answer asked for by the environment or the setting)
// HandleAssert shows the dialog as a window on the asserting thread; Enter and
// Escape press the default button. Headless, it presses the button the answer
// policy names; one that is hidden cannot be pressed, and the default button
// answers instead ("Attempt to Continue", or "Quit" while that is hidden). The
// window draws the check box above "Debug" while a tracer is attached; ticked,
// "Attempt to Continue" sends no report. The comment and the e-mail are never logged.

#include <cstdint>
#include <string>

#include "Platform/Window/DialogWindow.h"

namespace patcher_n {

constexpr int k_AssertButtonDebug = 3;
constexpr int k_AssertButtonQuit = 4;
constexpr int k_AssertButtonContinue = 1035;
constexpr size_t k_AssertDialogTextCap = 65536;           // the call stack box, and each text box
constexpr int32_t k_AssertDialogWaitMs = 10 * 60 * 1000;  // then it answers as one not shown
constexpr int k_AssertBoxComment = 1010;
constexpr int k_AssertBoxEmail = 1012;
constexpr int k_AssertCheckNoReport = 1034;
constexpr const char* k_szAssertDialogTitle = "Assertion Failed...";

class AssertDialog_c {
 public:
  // The state at WM_INITDIALOG: which buttons the flags and the tracer leave visible.
  AssertDialog_c(uint32_t flags, bool debuggerPresent);

  bool IsDebugVisible() const { return m_bDebugger; }  // with the check box
  bool IsContinueVisible() const { return m_bContinue; }
  int DefaultButton() const { return m_bContinue ? k_AssertButtonContinue : k_AssertButtonQuit; }
  // The visible button for a HandleAssertResult_e answer (1 continue, 2 debug,
  // 3 quit); the default button for 0, an unknown answer or a hidden button.
  int ButtonFor(int answer) const;

  void SetComment(const std::string& text) { m_Comment = text; }
  void SetEmail(const std::string& text) { m_Email = text; }
  void SetDontGenerateReport(bool checked) { m_bNoReport = checked && m_bDebugger; }

  // The dialog's result for a press: "Debug" 2, "Quit" 3, "Attempt to Continue"
  // 1 (the diagnostics layer's continue) after storing the boxes (64 KiB at most
  // each) and, with the check box ticked, disabling the report; 0 for a hidden
  // or unknown button (the dialog stays open).
  int Press(int button);

  // The dialog's window: file and line, message and call stack as given, the
  // boxes, and the buttons the flags and the tracer leave visible.
  vkWindow_n::DialogSpec_s MakeSpec(const std::string& fileLine, const std::string& message,
                                    const std::string& callstack) const;

  // The texts of the read-only boxes.
  static std::string FileLineText(const char* file, int32_t line);  // "%s (%d)"
  // Every frame followed by "\r\n", cut to 64 KiB.
  static std::string CallstackText();

 private:
  bool m_bDebugger;
  bool m_bContinue;
  bool m_bNoReport = false;
  std::string m_Comment;
  std::string m_Email;
};

// The assertion dialog as the diagnostics layer calls it, for the stored assertion.
int HandleAssert();

}  // namespace patcher_n
