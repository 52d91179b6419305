#include "UpdateManager/Dialogs/CrashDialog.h"

#include <cstdlib>

#include "CoreDebug/DebugPrint.h"
#include "CoreDebugReport/ErrorHandler.h"
#include "Platform/Kernel/Environment.h"
#include "Platform/Kernel/Process.h"
#include "Platform/Kernel/TempFile.h"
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

namespace {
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
    program = self.substr(0, self.find_last_of('/') + 1) + "UpdateManagerDialog";
  }
  const char* tmp = vkKernel_n::GetEnvironmentValue("TMPDIR");
  std::string folder = tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp";
  if (folder.back() != '/') folder += '/';
  std::string path;
  int fd = -1;
  if (vkKernel_n::CreateUniqueFile(folder, "crash-dialog-", path, &fd) != 0) return k_CrashDialogFailed;
  vkKernel_n::RemoveFileName(path.c_str());
  vkKernel_n::SpawnOptions_s options;
  options.m_nOutputFd = fd;
  vkKernel_n::ProcessId_t id = 0;
  int result = k_CrashDialogFailed;
  const int error = vkKernel_n::SpawnProcess({program, "crash"}, options, &id);
  if (error != 0) {
    dbPrint(DB_ERROR, "Crash", "The crash dialog could not be started (error %d).\n", error);
  } else {
    vkKernel_n::ProcessExit_s exit;
    if (vkKernel_n::WaitForProcess(id, s_nWaitMs, &exit) != 0) {
      dbPrint(DB_ERROR, "Crash", "The crash dialog gave no answer in time.\n");
      vkKernel_n::KillProcess(id, false);
      vkKernel_n::WaitForProcess(id, -1, &exit);
    } else {
      std::string text;
      vkWindow_n::DialogOutcome_s outcome;
      if (vkKernel_n::ReadAllFromStart(fd, text) == 0 && !exit.m_bSignaled && exit.m_nCode == 0 &&
          vkWindow_n::ParseDialogOutcome(text, &outcome))
        result = ApplyCrashDialogOutcome(outcome);
    }
  }
  vkKernel_n::CloseFileDescriptor(fd);
  return result == 0 ? k_CrashDialogFailed : result;
}
}  // namespace

vkWindow_n::DialogSpec_s MakeCrashDialogSpec() {
  using K = vkWindow_n::DialogControl_s;
  vkWindow_n::DialogSpec_s spec;
  spec.m_sTitle = k_szCrashDialogTitle;
  spec.m_nWidth = vkWindow_n::DialogUnitsX(442);
  spec.m_nHeight = vkWindow_n::DialogUnitsY(198);
  spec.m_nEscapeId = k_CrashButtonDoNotSend;
  spec.m_cControls = {
      Control(K::Label, -1,
              "Varnek is committed to constantly improving the quality of Quenmar.  To do this effectively, however, "
              "we need your help. Quenmar can automatically send information regarding this problem back to Varnek.",
              4, 4, 345, 17),
      Control(K::Label, -1,
              "If you would like to add any additional details or comments regarding what you were doing when this "
              "problem was encountered please enter them in the box provided.",
              4, 33, 334, 17),
      Control(K::Label, -1, "Comments", 23, 55, 34, 8),
      Control(K::MultiLineEdit, k_CrashBoxComment, "", 62, 53, 266, 66),
      Control(K::Label, -1,
              "We may need to contact you for further information concerning this problem. If this is ok, please "
              "enter your email address.",
              8, 128, 303, 17),
      Control(K::RightLabel, -1, "Email Address", 12, 150, 45, 8),
      Control(K::Edit, k_CrashBoxEmail, "", 62, 148, 266, 12),
      Control(K::Button, k_CrashButtonSend, "Send Report to Varnek", 338, 164, 100, 14),
      Control(K::Button, k_CrashButtonDoNotSend, "Do Not Send", 338, 180, 100, 14),
      Control(K::Label, -1,
              "Please note that the data sent to Varnek will not contain any personal information, nor will it be "
              "possible for Varnek to identify you from the information sent.",
              4, 176, 316, 17),
  };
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
  if (requested == 0 && vkWindow_n::DialogDisplayAvailable()) {
    const int result = RunDialogProgram();
    dbPrint(DB_ERROR, "Crash", "%s Answer: %s\n", k_szCrashDialogTitle,
            result == k_CrashDialogSend        ? "Send Report"
            : result == k_CrashDialogDoNotSend ? "Do Not Send"
                                               : "none");
    return result;
  }
  CrashDialog_c dialog;
  const bool send = requested == k_CrashDialogSend;
  const int result = dialog.Press(send ? k_CrashButtonSend : k_CrashButtonDoNotSend);
  dbPrint(DB_ERROR, "Crash", "%s Answer: %s\n", k_szCrashDialogTitle,
          result == k_CrashDialogSend ? "Send Report" : "Do Not Send");
  return result;
}

}  // namespace patcher_n
