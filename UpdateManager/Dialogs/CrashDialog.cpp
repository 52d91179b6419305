/*
 * Asks the user whether a crash report may be sent. ShowCrashDialog either follows a requested
 * answer or has RunDialogProgram start a separate program, whose output is collected in a
 * temporary file and parsed. ApplyCrashDialogOutcome then replays that outcome on a CrashDialog_c,
 * so the comment and e-mail reach the error handler in this process. MakeCrashDialogSpec describes
 * the window itself. The program path and the waiting time are shared statics, so they must be set
 * before ShowCrashDialog to have an effect.
 */
#include "UpdateManager/Dialogs/CrashDialog.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "CoreDebug/DebugPrint.h"
#include "CoreDebugReport/CrashHandler.h"
#include "CoreDebugReport/ErrorHandler.h"
#include "Platform/Kernel/Environment.h"
#include "Platform/Kernel/Process.h"
#include "Platform/Kernel/TempFile.h"
#include "UpdateManager/Dialogs/DialogAnswers.h"

namespace patcher_n {

// A result of 0 means the press was not accepted. "Do Not Send" is checked here as well as in the
// window, because the button may come from a parsed outcome or a requested answer.
int CrashDialog_c::Press(int button) {
  if (button == k_CrashButtonSend) {
    SetErrorUserComment(m_Comment.substr(0, k_CrashDialogTextCap - 1).c_str());
    SetErrorUserEmail(m_Email.substr(0, k_CrashDialogTextCap - 1).c_str());
    return k_CrashDialogSend;
  }
  if (button == k_CrashButtonDoNotSend && IsDoNotSendEnabled()) return k_CrashDialogDoNotSend;
  return 0;
}

namespace {
// While this is empty, the program is looked for beside the running executable.
std::string s_Program;
int32_t s_nWaitMs = k_CrashDialogWaitMs;

vkWindow_n::DialogControl_s Control(vkWindow_n::DialogControl_s::Kind_e kind, int32_t id, const char* text, int32_t x,
                                    int32_t y, int32_t w, int32_t h) {
  return vkWindow_n::MakeDialogControl(kind, id, text, x, y, w, h, k_CrashDialogTextCap - 1);
}

// The dialog program's answer, or -1.
int RunDialogProgram() {
  std::string program = s_Program;
  if (program.empty()) {
    std::string self;
    if (vkKernel_n::GetExecutablePath(self) != 0) return k_CrashDialogFailed;
    // For "/opt/app/patcher" this keeps "/opt/app/". If the path has no slash, find_last_of
    // returns npos, npos + 1 wraps to 0, and the bare program name remains.
    program = self.substr(0, self.find_last_of('/') + 1) + "UpdateManagerDialog";
  }
  int fd = -1;
  // The file must exist before the start, since the child writes its answer to this descriptor.
  // From here on every path runs down to the close at the end.
  if (vkKernel_n::CreateNamelessTempFile("crash-dialog-", &fd) != 0) return k_CrashDialogFailed;
  vkKernel_n::SpawnOptions_s options;
  options.m_nOutputFd = fd;
  vkKernel_n::ProcessId_t id = 0;
  int result = k_CrashDialogFailed;
  const int error = vkKernel_n::SpawnProcess({program, "crash"}, options, &id);
  if (error != 0) {
    dbPrint(DB_ERROR, "Crash", "The crash dialog could not be started (error %d).\n", error);
  } else {
    // The child's id is registered while it runs and set back to 0 on both paths below once the
    // wait for it is over.
    SetCrashReportChild(id);
    vkKernel_n::ProcessExit_s exit;
    if (vkKernel_n::WaitForProcess(id, s_nWaitMs, &exit) != 0) {
      dbPrint(DB_ERROR, "Crash", "The crash dialog gave no answer in time.\n");
      vkKernel_n::KillProcess(id, false);
      // The second wait collects the killed child, so its id is dropped after the process has
      // ended and not before.
      vkKernel_n::WaitForProcess(id, -1, &exit);
      SetCrashReportChild(0);
    } else {
      SetCrashReportChild(0);
      std::string text;
      vkWindow_n::DialogOutcome_s outcome;
      // An answer counts only if the file could be read, the child ended normally with code 0 and
      // the text parses. Otherwise the result stays k_CrashDialogFailed, even if some output was
      // written.
      if (vkKernel_n::ReadAllFromStart(fd, text) == 0 && !exit.m_bSignaled && exit.m_nCode == 0 &&
          vkWindow_n::ParseDialogOutcome(text, &outcome))
        result = ApplyCrashDialogOutcome(outcome);
    }
  }
  vkKernel_n::CloseFileDescriptor(fd);
  // A refused press would leave an open dialog waiting, but here the window is already gone, so 0
  // is reported as a failure.
  return result == 0 ? k_CrashDialogFailed : result;
}
}  // namespace

vkWindow_n::DialogSpec_s MakeCrashDialogSpec() {
  using K = vkWindow_n::DialogControl_s;
  // Laid out from the texts' own measures: paragraphs wrap to the dialog's
  // width and take the height of their lines, the box labels share a column
  // as wide as the wider one, and the buttons one as wide as the wider caption.
  constexpr int32_t k_nMargin = 10, k_nGap = 8;
  const int32_t nWidth = vkWindow_n::DialogUnitsX(442);
  const int32_t nLine = int32_t(std::ceil(vkWindow_n::DialogLineHeight()));
  auto measure = [](const char* text, int32_t width) { return vkWindow_n::MeasureDialogText(text, width); };
  auto wide = [&](const char* text) { return int32_t(std::ceil(measure(text, 0).m_fWidth)); };
  int32_t y = k_nMargin;
  std::vector<K> cControls;
  // Places the text at the current y and returns its height without moving y. The caller advances
  // it, which lets the closing note share its top with the first button. Position and size are
  // assigned afterwards because they are already measured and need no further handling by Control.
  auto paragraph = [&](const char* text, int32_t x, int32_t width) {
    const int32_t height = int32_t(std::ceil(measure(text, width).m_fHeight));
    cControls.push_back(Control(K::Label, -1, text, 0, 0, 0, 0));
    K& c = cControls.back();
    c.m_nX = x;
    c.m_nY = y;
    c.m_nWidth = width;
    c.m_nHeight = height;
    return height;
  };
  auto place = [&](K::Kind_e kind, int32_t id, const char* text, int32_t x, int32_t top, int32_t w, int32_t h) {
    cControls.push_back(Control(kind, id, text, 0, 0, 0, 0));
    K& c = cControls.back();
    c.m_nX = x;
    c.m_nY = top;
    c.m_nWidth = w;
    c.m_nHeight = h;
  };
  const int32_t nInner = nWidth - 2 * k_nMargin;
  const int32_t nLabel = std::max(wide("Comments"), wide("Email Address")) + 1;
  const int32_t nButton = std::max(wide("Send Report to Varnek"), wide("Do Not Send")) + 24;
  const int32_t nButtonHeight = nLine + 10;
  const int32_t nEditX = k_nMargin + nLabel + k_nGap;
  const int32_t nButtonX = nWidth - k_nMargin - nButton;
  // The edit boxes fill what the two columns leave. Suppose a width of 600, labels of 80 and
  // buttons of 164: the boxes start at 10 + 80 + 8 = 98, the buttons at 600 - 10 - 164 = 426, and
  // the boxes are 426 - 8 - 98 = 320 wide.
  const int32_t nEditWidth = nButtonX - k_nGap - nEditX;
  const int32_t nEditHeight = nLine + 8;

  y += paragraph(
           "Varnek is committed to constantly improving the quality of Quenmar.  To do this effectively, however, we "
           "need your help. Quenmar can automatically send information regarding this problem back to Varnek.",
           k_nMargin, nInner) +
       k_nGap;
  y += paragraph(
           "If you would like to add any additional details or comments regarding what you were doing when this "
           "problem was encountered please enter them in the box provided.",
           k_nMargin, nInner) +
       k_nGap;
  place(K::RightLabel, -1, "Comments", k_nMargin, y + 4, nLabel, nLine);
  const int32_t nCommentHeight = vkWindow_n::DialogUnitsY(66);
  place(K::MultiLineEdit, k_CrashBoxComment, "", nEditX, y, nEditWidth, nCommentHeight);
  y += nCommentHeight + k_nGap;
  y += paragraph(
           "We may need to contact you for further information concerning this problem. If this is ok, please enter "
           "your email address.",
           k_nMargin, nInner) +
       k_nGap;
  // The e-mail box is nLine + 8 high, so an offset of 4 centres the one-line label beside it.
  place(K::RightLabel, -1, "Email Address", k_nMargin, y + 4, nLabel, nLine);
  place(K::Edit, k_CrashBoxEmail, "", nEditX, y, nEditWidth, nEditHeight);
  y += nEditHeight + k_nGap;
  place(K::Button, k_CrashButtonSend, "Send Report to Varnek", nButtonX, y, nButton, nButtonHeight);
  place(K::Button, k_CrashButtonDoNotSend, "Do Not Send", nButtonX, y + nButtonHeight + 6, nButton, nButtonHeight);
  const int32_t nNote = paragraph(
      "Please note that the data sent to Varnek will not contain any personal information, nor will it be "
      "possible for Varnek to identify you from the information sent.",
      k_nMargin, nButtonX - k_nGap - k_nMargin);
  // The note and the two stacked buttons stand side by side, so the taller one sets the bottom.
  // With buttons of 30 the stack takes 66; a note of 80 would win.
  const int32_t nBottom = std::max(y + nNote, y + 2 * nButtonHeight + 6);

  vkWindow_n::DialogSpec_s spec;
  spec.m_sTitle = k_szCrashDialogTitle;
  spec.m_nWidth = nWidth;
  spec.m_nHeight = nBottom + k_nMargin;
  spec.m_nEscapeId = k_CrashButtonDoNotSend;
  spec.m_cControls = std::move(cControls);
  // Index 7 is "Send Report to Varnek", counting from 0 in the order the controls were added
  // above. Adding or removing a control before it means changing this number.
  spec.m_cControls[7].m_bDefault = true;
  // "Do Not Send" only while both boxes are empty.
  spec.m_fnEnabled = [](int32_t button, const std::vector<std::pair<int32_t, std::string>>& texts) {
    if (button != k_CrashButtonDoNotSend) return true;
    for (const auto& t : texts)
      if (!t.second.empty()) return false;
    return true;
  };
  return spec;
}

// Texts go in before the press, as Press both stores them and depends on them. A box missing from
// the outcome counts as empty.
int ApplyCrashDialogOutcome(const vkWindow_n::DialogOutcome_s& outcome) {
  CrashDialog_c dialog;
  if (const std::string* comment = outcome.GetText(k_CrashBoxComment)) dialog.SetComment(*comment);
  if (const std::string* email = outcome.GetText(k_CrashBoxEmail)) dialog.SetEmail(*email);
  return dialog.Press(outcome.m_nButton);
}

void SetCrashDialogProgram(const char* path) { s_Program = path ? path : ""; }

void SetCrashDialogWaitMs(int32_t ms) { s_nWaitMs = ms; }

int ShowCrashDialog() {
  const int requested = GetRequestedCrashAnswer();
  // A request skips the window. When the window is used, its result is returned as it is,
  // including a failure, which is logged as "none".
  if (requested == 0 && vkWindow_n::DialogDisplayAvailable()) {
    const int result = RunDialogProgram();
    dbPrint(DB_ERROR, "Crash", "%s Answer: %s\n", k_szCrashDialogTitle,
            result == k_CrashDialogSend        ? "Send Report"
            : result == k_CrashDialogDoNotSend ? "Do Not Send"
                                               : "none");
    return result;
  }
  CrashDialog_c dialog;
  // Anything but an explicit request to send, including no request on a machine without a display,
  // presses "Do Not Send" on a dialog whose boxes were never filled.
  const bool send = requested == k_CrashDialogSend;
  const int result = dialog.Press(send ? k_CrashButtonSend : k_CrashButtonDoNotSend);
  dbPrint(DB_ERROR, "Crash", "%s Answer: %s\n", k_szCrashDialogTitle,
          result == k_CrashDialogSend ? "Send Report" : "Do Not Send");
  return result;
}

}  // namespace patcher_n
