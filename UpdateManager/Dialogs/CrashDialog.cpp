#include "UpdateManager/Dialogs/CrashDialog.h"

#include "CoreDebug/DebugPrint.h"
#include "CoreDebugReport/ErrorHandler.h"
#include "UpdateManager/Dialogs/DialogAnswers.h"

namespace patcher_n {

int CrashDialog_c::Press(int button) {
  if (button == k_CrashButtonSend) {
    SetErrorUserComment(m_Comment.substr(0, k_CrashDialogTextCap - 1).c_str());
    SetErrorUserEmail(m_Email.substr(0, k_CrashDialogTextCap - 1).c_str());
    return k_CrashDialogSend;
  }
  if (button == k_CrashButtonDoNotSend && IsDoNotSendEnabled()) return k_CrashDialogDoNotSend;
  return 0;
}

int ShowCrashDialog() {
  CrashDialog_c dialog;
  const bool send = GetRequestedCrashAnswer() == k_CrashDialogSend;
  const int result = dialog.Press(send ? k_CrashButtonSend : k_CrashButtonDoNotSend);
  dbPrint(DB_ERROR, "Crash", "The Update Manager has encountered a problem and needs to close... Answer: %s\n",
          result == k_CrashDialogSend ? "Send Report" : "Do Not Send");
  return result;
}

}  // namespace patcher_n
