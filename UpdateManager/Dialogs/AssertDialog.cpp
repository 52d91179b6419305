#include "UpdateManager/Dialogs/AssertDialog.h"

#include "CoreDebug/AppServices.h"
#include "CoreDebug/Assert.h"
#include "CoreDebug/DebugPrint.h"
#include "CoreDebugReport/ErrorHandler.h"
#include "Platform/Kernel/Debugger.h"
#include "UpdateManager/Dialogs/DialogAnswers.h"

namespace patcher_n {

AssertDialog_c::AssertDialog_c(uint32_t flags, bool debuggerPresent)
    : m_bDebugger(debuggerPresent), m_bContinue((flags & (e_AssertFatal | e_AssertNoContinue)) == 0) {}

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
      if (!m_bContinue) return 0;
      if (m_bNoReport) DisableBugReport();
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
  for (int i = 0; const char* frame = GetAssertCallstackLine(i); ++i) {
    text += frame;
    text += "\r\n";
    if (text.size() >= k_AssertDialogTextCap) break;
  }
  if (text.size() >= k_AssertDialogTextCap) text.resize(k_AssertDialogTextCap - 1);
  return text;
}

int HandleAssert() {
  AssertDialog_c dialog(GetAssertFlags(), vkKernel_n::IsDebuggerAttached());
  const int button = dialog.ButtonFor(GetRequestedAssertAnswer());
  const int result = dialog.Press(button);
  const char* name = button == k_AssertButtonDebug ? "Debug" : button == k_AssertButtonQuit ? "Quit" : "Attempt to Continue";
  dbPrint(DB_ERROR, "HandleAssert", "Assertion Failed... %s Answer: %s\n",
          AssertDialog_c::FileLineText(GetAssertFile(), GetAssertLine()).c_str(), name);
  return result;
}

}  // namespace patcher_n
