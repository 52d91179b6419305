/*
 * Decides how a failed assertion is answered. HandleAssert takes the stored assertion, gets a
 * button either from a window or from the requested answer, and lets Press turn that button into
 * the result. MakeSpec, ButtonFor and Press all consult the same two visibility flags fixed by the
 * constructor, so a button left out of the window is also refused when pressed. The comment,
 * e-mail and check box must be set before Press, which is the step that hands them on.
 */
#include "UpdateManager/Dialogs/AssertDialog.h"

#include <cmath>

#include "CoreDebug/AppServices.h"
#include "CoreDebug/Assert.h"
#include "CoreDebug/DebugPrint.h"
#include "CoreDebugReport/ErrorHandler.h"
#include "Platform/Kernel/Debugger.h"
#include "UpdateManager/Dialogs/DialogAnswers.h"

namespace patcher_n {

// Either of the two bits hides "Attempt to Continue"; other bits in flags have no influence on it.
AssertDialog_c::AssertDialog_c(uint32_t flags, bool debuggerPresent)
    : m_bDebugger(debuggerPresent), m_bContinue((flags & (e_AssertFatal | e_AssertNoContinue)) == 0) {}

// Returns a button that Press will accept. For example, a request for debug without a debugger, on
// an assertion that cannot continue, falls back through DefaultButton to k_AssertButtonQuit.
int AssertDialog_c::ButtonFor(int answer) const {
  switch (answer) {
    case e_HandleAssertContinue:
      return m_bContinue ? k_AssertButtonContinue : DefaultButton();
    case e_HandleAssertDebug:
      return m_bDebugger ? k_AssertButtonDebug : DefaultButton();
    case e_HandleAssertQuit:
      return k_AssertButtonQuit;
    default:
      return DefaultButton();
  }
}

int AssertDialog_c::Press(int button) {
  switch (button) {
    case k_AssertButtonDebug:
      return m_bDebugger ? e_HandleAssertDebug : 0;
    case k_AssertButtonQuit:
      return e_HandleAssertQuit;
    case k_AssertButtonContinue:
      // Checked first, so that pressing a hidden button neither disables the report nor stores any
      // text.
      if (!m_bContinue) return 0;
      if (m_bNoReport) DisableBugReport();
      // The cut at 65535 characters matches the limit MakeSpec gives the boxes, and holds too for
      // text that was set without a window.
      SetErrorUserComment(m_Comment.substr(0, k_AssertDialogTextCap - 1).c_str());
      SetErrorUserEmail(m_Email.substr(0, k_AssertDialogTextCap - 1).c_str());
      return e_HandleAssertContinue;
    default:
      return 0;
  }
}

std::string AssertDialog_c::FileLineText(const char* file, int32_t line) {
  return std::string(file ? file : "") + " (" + std::to_string(line) + ")";
}

std::string AssertDialog_c::CallstackText() {
  std::string text;
  // A null frame ends the stack.
  for (int i = 0; const char* frame = GetAssertCallstackLine(i); ++i) {
    text += frame;
    text += "\r\n";
    if (text.size() >= k_AssertDialogTextCap) break;
  }
  // The last frame added may overshoot the cap. With 65530 characters present, a frame of 10 plus
  // "\r\n" makes 65542, which is cut to 65535, possibly in the middle of that frame.
  if (text.size() >= k_AssertDialogTextCap) text.resize(k_AssertDialogTextCap - 1);
  return text;
}

vkWindow_n::DialogSpec_s AssertDialog_c::MakeSpec(const std::string& fileLine, const std::string& message,
                                                  const std::string& callstack) const {
  using K = vkWindow_n::DialogControl_s;
  auto control = [](K::Kind_e kind, int32_t id, const std::string& text, int32_t x, int32_t y, int32_t w, int32_t h) {
    return vkWindow_n::MakeDialogControl(kind, id, text, x, y, w, h, k_AssertDialogTextCap - 1);
  };
  vkWindow_n::DialogSpec_s spec;
  spec.m_sTitle = k_szAssertDialogTitle;
  spec.m_nWidth = vkWindow_n::DialogUnitsX(437);
  spec.m_nHeight = vkWindow_n::DialogUnitsY(250);
  spec.m_nEscapeId = DefaultButton();
  spec.m_cControls = {
      control(K::ReadOnlyText, 1011, fileLine, 4, 4, 429, 12),
      control(K::ReadOnlyText, 1009, message, 4, 20, 429, 46),
      control(K::ReadOnlyText, 1033, callstack, 4, 70, 429, 76),
      control(K::Label, -1,
              "A bug report will automatically be sent to the Quenmar team at Varnek when this window closes.\r"
              "If you wish to add additional comments to this report, please enter them in the box below:",
              6, 151, 303, 17),
      control(K::MultiLineEdit, k_AssertBoxComment, "", 4, 169, 304, 42),
      control(K::Label, -1,
              "We may need to contact you for further information concerning this bug report. If this is ok, please "
              "enter your email address in the box below:",
              6, 216, 303, 17),
      control(K::Label, -1, "Email Address", 10, 235, 45, 10),
      control(K::Edit, k_AssertBoxEmail, "", 59, 234, 249, 12),
      control(K::Separator, -1, "", 318, 147, 1, 103),
      control(K::Label, -1, "Depending on the nature of this problem you might be able to continue playing the game.",
              330, 151, 97, 27),
  };
  if (m_bDebugger) {
    // As tall as its text takes beside the box.
    K check = control(K::CheckBox, k_AssertCheckNoReport, "Don't generate bug report.", 330, 181, 102, 12);
    // Rounded up so that a fractional text height does not lose its last part. The indent is taken
    // off the width first because the tick box uses that space.
    check.m_nHeight = int32_t(std::ceil(
        vkWindow_n::MeasureDialogText(check.m_sText, check.m_nWidth - vkWindow_n::k_nDialogCheckBoxIndent).m_fHeight));
    spec.m_cControls.push_back(check);
    spec.m_cControls.push_back(control(K::Button, k_AssertButtonDebug, "Debug", 330, 200, 102, 14));
  }
  if (m_bContinue)
    spec.m_cControls.push_back(control(K::Button, k_AssertButtonContinue, "Attempt to Continue", 330, 216, 102, 14));
  spec.m_cControls.push_back(control(K::Button, k_AssertButtonQuit, "Quit", 330, 232, 102, 14));
  // Runs after the last button is added. DefaultButton names one that is present in either case,
  // so exactly one button gets the mark.
  for (K& c : spec.m_cControls)
    if (c.m_eKind == K::Button && c.m_nId == DefaultButton()) c.m_bDefault = true;
  return spec;
}

int HandleAssert() {
  AssertDialog_c dialog(GetAssertFlags(), vkKernel_n::IsDebuggerAttached());
  const std::string fileLine = AssertDialog_c::FileLineText(GetAssertFile(), GetAssertLine());
  const int requested = GetRequestedAssertAnswer();
  int button = 0;
  // A requested answer takes precedence over the window. With no request and no display,
  // ButtonFor(0) supplies the default button.
  if (requested == 0 && vkWindow_n::DialogDisplayAvailable()) {
    const char* message = GetAssertMessage();
    vkWindow_n::DialogOutcome_s outcome;
    const int error =
        vkWindow_n::RunDialogWindow(dialog.MakeSpec(fileLine, message ? message : "", AssertDialog_c::CallstackText()),
                                    &outcome, nullptr, k_AssertDialogWaitMs);
    if (error != 0) {
      dbPrint(DB_ERROR, "HandleAssert", "Failed to show an assert dialog (GetLastError=%u).\n", unsigned(error));
      return e_HandleAssertContinue;
    }
    if (const std::string* comment = outcome.GetText(k_AssertBoxComment)) dialog.SetComment(*comment);
    if (const std::string* email = outcome.GetText(k_AssertBoxEmail)) dialog.SetEmail(*email);
    // Without a debugger the check box is not in the window, and the setter ignores the value in
    // that case.
    dialog.SetDontGenerateReport(outcome.IsChecked(k_AssertCheckNoReport));
    button = outcome.m_nButton;
  } else {
    button = dialog.ButtonFor(requested);
  }
  const int result = dialog.Press(button);
  const char* name = button == k_AssertButtonDebug  ? "Debug"
                     : button == k_AssertButtonQuit ? "Quit"
                                                    : "Attempt to Continue";
  dbPrint(DB_ERROR, "HandleAssert", "%s %s Answer: %s\n", k_szAssertDialogTitle, fileLine.c_str(), name);
  return result;
}

}  // namespace patcher_n
