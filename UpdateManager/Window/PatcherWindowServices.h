#pragma once
// The entry function's services with the interface window: the window is
// g_ScaleformGUI on the backend the display allows (X11, else headless), it
// draws one frame per pass of the loop and receives the events of its window;
// a close request for the thread (SIGTERM, SIGINT) closes the window as the
// player would. Where a display was asked for and does not open, that is
// said on stderr and in the log, and InitWindow fails: the run ends as any
// failed start of the window does.

#include "UpdateManager/Application/UpdateManagerServices.h"

class PatcherWindowServices_c : public UpdateManagerServices_c {
 public:
  // With `bChooseBackend` CreateWindow puts the default backend under the pump
  // first; without, the backend already there is used (tests).
  explicit PatcherWindowServices_c(bool bChooseBackend = true) : m_bChooseBackend(bChooseBackend) {}

  // The interface window's pointer; without the window there is none to shape.
  void SetCursor(PatcherCursor_e eCursor) override;
  bool CreateWindow() override;
  bool InitWindow() override;
  bool HasWindow() override;
  void DispatchEvent(const vkWindow_n::WindowEvent_s& cEvent) override;
  void RenderFrame() override;
  void ReleaseWindow() override;

 private:
  bool m_bChooseBackend;
  bool m_bNoDisplay = false;  // the display asked for did not open
};
