/*
 * Connects the entry function's services to the interface window held in g_ScaleformGUI.
 * CreateWindow picks the backend and makes the empty GUI object, InitWindow builds the window and
 * its movies, and the loop then calls DispatchEvent and RenderFrame until ReleaseWindow. The
 * window can end before the GUI object does, so both are checked separately.
 */
#include "UpdateManager/Window/PatcherWindowServices.h"

#include <cstdio>

#include "CoreDebug/DebugPrint.h"
#include "Platform/Kernel/Environment.h"
#include "Platform/Window/MessagePump.h"
#include "UpdateManager/Window/PatcherScaleformGUI.h"

void PatcherWindowServices_c::SetCursor(PatcherCursor_e eCursor) {
  vkWindow_n::Window_c* pWindow = g_ScaleformGUI ? g_ScaleformGUI->GetWindow() : nullptr;
  if (pWindow == nullptr) return;
  // The hand and the I-beam don't pass through here; the movie's own requests for them go to the
  // cursor provider that the GUI registers.
  pWindow->SetCursor(eCursor == e_PatcherCursorAppStarting ? vkWindow_n::e_WindowCursorBusy
                                                           : vkWindow_n::e_WindowCursorArrow);
}

bool PatcherWindowServices_c::CreateWindow() {
  vkWindow_n::MessagePump_c& cPump = vkWindow_n::MessagePump_c::GetInstance();
  // The old object's destructor also clears the shared key source, so it has to run before the new
  // constructor sets its own.
  g_ScaleformGUI = nullptr;  // a window of the backend being replaced goes first
  m_bNoDisplay = false;
  if (m_bChooseBackend) {
    std::unique_ptr<vkWindow_n::WindowBackend_c> pcBackend = vkWindow_n::CreateDefaultBackend();
    if (!pcBackend) {
      // A display was asked for and does not open: no window would be seen, so the
      // window's start fails (and the run ends) instead of a run no one sees.
      const char* pzDisplay = vkKernel_n::GetEnvironmentValue("DISPLAY");
      std::fprintf(stderr, "The X display \"%s\" cannot be opened: the window cannot be shown.\n",
                   pzDisplay != nullptr ? pzDisplay : "");
      // The GUI object is still created below and CreateWindow can return true; this flag then
      // makes InitWindow fail without calling Init.
      m_bNoDisplay = true;
    } else {
      cPump.SetBackend(std::move(pcBackend));
    }
  }
  dbPrint(DB_INFO1, "Main", "Window backend: %s\n", cPump.GetBackend().GetName());
  g_ScaleformGUI = CreatePatcherScaleformGUI();
  return static_cast<bool>(g_ScaleformGUI);
}

bool PatcherWindowServices_c::InitWindow() { return !m_bNoDisplay && g_ScaleformGUI && g_ScaleformGUI->Init(0); }

bool PatcherWindowServices_c::HasWindow() { return static_cast<bool>(g_ScaleformGUI); }

void PatcherWindowServices_c::DispatchEvent(const vkWindow_n::WindowEvent_s& cEvent) {
  vkWindow_n::Window_c* pWindow = g_ScaleformGUI ? g_ScaleformGUI->GetWindow() : nullptr;
  if (pWindow == nullptr) {
    // Before Init and after DestroyWindow there is no window to match, so the base class takes the
    // event.
    UpdateManagerServices_c::DispatchEvent(cEvent);
    return;
  }
  // Events carrying another window's id are dropped. Id 0 means no particular window, and of those
  // events only a close or an end of session has an effect.
  if (cEvent.m_nWindow == pWindow->GetId()) {
    g_ScaleformGUI->WndProc(cEvent);
  } else if (cEvent.m_nWindow == 0 && (cEvent.m_eType == vkWindow_n::e_WindowEventClose ||
                                       cEvent.m_eType == vkWindow_n::e_WindowEventEndSession)) {
    g_ScaleformGUI->DestroyWindow();
  }
}

void PatcherWindowServices_c::RenderFrame() {
  if (g_ScaleformGUI) g_ScaleformGUI->RenderFrame();
}

void PatcherWindowServices_c::ReleaseWindow() {
  // Drops this reference to the GUI before the base class does its own release.
  g_ScaleformGUI = nullptr;
  UpdateManagerServices_c::ReleaseWindow();
}
