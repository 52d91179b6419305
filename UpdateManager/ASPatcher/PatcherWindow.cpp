/*
 * Backs the patcher's window interface with the live platform objects. The screen size and the
 * display modes are asked of the message pump's backend on each call, while capture, moving and
 * minimising go to the window that g_ScaleformGUI returns. That window is looked up again for each
 * operation, so no pointer to it is kept between calls. A close is not carried out here but posted
 * to the pump as an event.
 */
#include "UpdateManager/ASPatcher/PatcherWindow.h"

#include "Platform/Window/MessagePump.h"
#include "Platform/Window/Window.h"
#include "UpdateManager/Window/PatcherScaleformGUI.h"

namespace {

vkWindow_n::Window_c* InterfaceWindow() { return g_ScaleformGUI ? g_ScaleformGUI->GetWindow() : nullptr; }

}  // namespace

DefaultPatcherWindow_c& DefaultPatcherWindow_c::GetInstance() {
  static DefaultPatcherWindow_c s_Window;
  return s_Window;
}

void DefaultPatcherWindow_c::GetScreenSize(int32_t& o_nWidth, int32_t& o_nHeight) {
  vkWindow_n::MessagePump_c::GetInstance().GetBackend().GetScreenSize(o_nWidth, o_nHeight);
}

// The backends keep to 32-bit modes.
std::vector<PatcherDisplayMode_s> DefaultPatcherWindow_c::GetDisplayModes() {
  std::vector<PatcherDisplayMode_s> cModes;
  // A width or height of zero or less is dropped before the cast to unsigned, which would turn -1
  // into 4294967295.
  for (const vkWindow_n::DisplayMode_s& m : vkWindow_n::MessagePump_c::GetInstance().GetBackend().GetDisplayModes())
    if (m.m_nWidth > 0 && m.m_nHeight > 0)
      cModes.push_back(
          {uint32_t(m.m_nWidth), uint32_t(m.m_nHeight), uint32_t(m.m_nRefreshRate > 0 ? m.m_nRefreshRate : 0)});
  return cModes;
}

void DefaultPatcherWindow_c::SetCapture(bool bOn) {
  if (vkWindow_n::Window_c* pWindow = InterfaceWindow()) pWindow->SetCapture(bOn);
}

void DefaultPatcherWindow_c::MoveBy(int32_t nDX, int32_t nDY) {
  vkWindow_n::Window_c* pWindow = InterfaceWindow();
  if (pWindow == nullptr) return;
  vkWindow_n::WindowRect_s cRect = pWindow->GetRect();
  cRect.m_nX += nDX;
  cRect.m_nY += nDY;
  pWindow->Move(cRect);
}

void DefaultPatcherWindow_c::Minimize() {
  if (vkWindow_n::Window_c* pWindow = InterfaceWindow()) pWindow->Minimize();
}

void DefaultPatcherWindow_c::PostClose() {
  vkWindow_n::WindowEvent_s cEvent;
  cEvent.m_eType = vkWindow_n::e_WindowEventClose;
  if (vkWindow_n::Window_c* pWindow = InterfaceWindow()) cEvent.m_nWindow = pWindow->GetId();
  vkWindow_n::MessagePump_c::GetInstance().PostEvent(cEvent);
}
