/*
 * Lays out a message box from its measured text, and has a child process show it.
 * ShowMessageBoxWindow passes the flags, caption and text as arguments, waits, and parses the
 * outcome the child left in a temporary file; the child builds the layout with MakeMessageBoxSpec.
 * A failure on the way ends as answer 0, which is no button's id. The program path is a global
 * without a lock, so set it while no other thread shows a box.
 */
#include "UpdateManager/Dialogs/MessageBoxDialog.h"

#include <algorithm>
#include <cmath>

#include "CoreDebug/DebugPrint.h"
#include "Platform/Kernel/Environment.h"
#include "Platform/Kernel/Process.h"
#include "Platform/Kernel/TempFile.h"

namespace patcher_n {
namespace {

std::string s_Program;
constexpr int32_t k_nFallbackScreenWidth = 1024;  // a screen that cannot be asked

// The dialog program beside this one, unless a path was set.
std::string DialogProgram() {
  if (!s_Program.empty()) return s_Program;
  std::string self;
  if (vkKernel_n::GetExecutablePath(self) != 0) return std::string();
  // The + 1 keeps the slash: "/opt/um/Updater" gives "/opt/um/UpdateManagerDialog". Without a
  // slash, npos + 1 wraps to 0 and the bare name remains.
  return self.substr(0, self.find_last_of('/') + 1) + "UpdateManagerDialog";
}

// Runs the program with `arguments`, its output in a file no one else sees; the
// outcome it printed, or false.
bool RunForOutcome(const std::vector<std::string>& arguments, vkWindow_n::DialogOutcome_s* o_pOutcome) {
  int fd = -1;
  if (vkKernel_n::CreateNamelessTempFile("message-box-", &fd) != 0) return false;
  vkKernel_n::SpawnOptions_s options;
  options.m_nOutputFd = fd;
  vkKernel_n::ProcessId_t id = 0;
  vkKernel_n::ProcessExit_s exit;
  std::string text;
  const int error = vkKernel_n::SpawnProcess(arguments, options, &id);
  if (error != 0) dbPrint(DB_ERROR, "Main", "The message box could not be started (error %d).\n", error);
  // The order matters: the exit state is read only after a successful wait, and the file only
  // after the child has ended, when its output is complete.
  const bool ok = error == 0 && vkKernel_n::WaitForProcess(id, -1, &exit) == 0 && !exit.m_bSignaled &&
                  exit.m_nCode == 0 && vkKernel_n::ReadAllFromStart(fd, text) == 0 &&
                  vkWindow_n::ParseDialogOutcome(text, o_pOutcome);
  vkKernel_n::CloseFileDescriptor(fd);
  return ok;
}

}  // namespace

// The icon is one value in bits 4 to 7, not separate flags: 0x34 gives 0x30, while 0x50 matches
// none and gives 0.
int32_t MessageBoxIcon(uint32_t flags) {
  const uint32_t icon = flags & 0xF0;
  return icon == 0x10 || icon == 0x20 || icon == 0x30 || icon == 0x40 ? int32_t(icon) : 0;
}

vkWindow_n::DialogSpec_s MakeMessageBoxSpec(const std::string& caption, const std::string& text, uint32_t flags,
                                            int32_t screenWidth) {
  using K = vkWindow_n::DialogControl_s;
  constexpr int32_t k_nMargin = 16, k_nGap = 14, k_nButtonWidth = 88, k_nMinInner = 260, k_nIcon = 32;
  constexpr int32_t k_nIconGap = 12, k_nFrame = 16;  // room a window manager's frame may take
  const int32_t nLine = int32_t(std::ceil(vkWindow_n::DialogLineHeight()));
  const int32_t nButtonHeight = nLine + 10;
  const bool yesNo = (flags & k_nMessageBoxYesNo) != 0;
  const int32_t nIcon = MessageBoxIcon(flags);
  const int32_t nTextX = k_nMargin + (nIcon != 0 ? k_nIcon + k_nIconGap : 0);
  if (screenWidth <= 0) screenWidth = vkWindow_n::DialogScreenWidth();
  if (screenWidth <= 0) screenWidth = k_nFallbackScreenWidth;
  // As wide as the text's longest line, up to the screen's width; the text wraps there.
  const int32_t nMaxInner = std::max(k_nMinInner, screenWidth - k_nFrame - nTextX - k_nMargin);
  // Width 0 measures the text before wrapping; a width of 299.2 becomes 301. On a 1024 screen with
  // an icon the limit is 1024 - 16 - 60 - 16 = 932. The limit never falls below 260, as clamp
  // needs ordered bounds.
  const int32_t nInner =
      std::clamp(int32_t(std::ceil(vkWindow_n::MeasureDialogText(text, 0).m_fWidth)) + 1, k_nMinInner, nMaxInner);
  // Measured again at the final width, since wrapping adds height; a short text still reserves the
  // icon's 32.
  const int32_t nText =
      std::max(int32_t(std::ceil(vkWindow_n::MeasureDialogText(text, nInner).m_fHeight)), nIcon != 0 ? k_nIcon : 0);
  vkWindow_n::DialogSpec_s spec;
  spec.m_sTitle = caption;
  spec.m_nWidth = nTextX + nInner + k_nMargin;
  spec.m_nHeight = k_nMargin + nText + k_nGap + nButtonHeight + k_nMargin;
  K label;
  label.m_eKind = K::Label;
  label.m_sText = text;
  label.m_nX = nTextX;
  label.m_nY = k_nMargin;
  label.m_nWidth = nInner;
  label.m_nHeight = nText;
  spec.m_cControls.push_back(label);
  const int32_t nTop = spec.m_nHeight - k_nMargin - nButtonHeight;
  // Yes and No take 2 * 88 + 8 = 184: in the narrowest box without an icon, 292 wide, they start
  // at 92 and 188 and end at the margin, 276.
  int32_t x = spec.m_nWidth - k_nMargin - (yesNo ? 2 * k_nButtonWidth + 8 : k_nButtonWidth);
  using Buttons_t = std::vector<std::pair<int, const char*>>;
  const Buttons_t buttons =
      yesNo ? Buttons_t{{k_nMessageBoxYes, "Yes"}, {k_nMessageBoxNo, "No"}} : Buttons_t{{k_nMessageBoxOk, "OK"}};
  for (const auto& [id, name] : buttons) {
    K button;
    button.m_eKind = K::Button;
    button.m_nId = id;
    button.m_sText = name;
    button.m_nX = x;
    button.m_nY = nTop;
    button.m_nWidth = k_nButtonWidth;
    button.m_nHeight = nButtonHeight;
    button.m_bDefault = id != k_nMessageBoxNo;
    spec.m_cControls.push_back(button);
    x += k_nButtonWidth + 8;
  }
  // Added last, so the text stays control 0 and the first button control 1 with or without an
  // icon.
  if (nIcon != 0) {
    K icon;
    icon.m_eKind = K::Icon;
    icon.m_nId = nIcon;
    icon.m_nX = icon.m_nY = k_nMargin;
    icon.m_nWidth = icon.m_nHeight = k_nIcon;
    spec.m_cControls.push_back(icon);
  }
  spec.m_nEscapeId = yesNo ? 0 : k_nMessageBoxOk;
  return spec;
}

void SetMessageBoxProgram(const char* path) { s_Program = path ? path : ""; }

int ShowMessageBoxWindow(const std::string& caption, const std::string& text, uint32_t flags) {
  const std::string program = DialogProgram();
  vkWindow_n::DialogOutcome_s outcome;
  if (program.empty() || !RunForOutcome({program, "message", std::to_string(flags), caption, text}, &outcome)) return 0;
  return outcome.m_nButton;
}

}  // namespace patcher_n
