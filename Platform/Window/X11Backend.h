#pragma once
// The backend on an X server (libX11, XRandR for the screen). Windows are
// borderless (Motif hints), on a 32-bit TrueColor (ARGB) visual when the screen
// has one, with their own colormap; frames go up with XPutImage and are put
// up again on Expose and on a new size. Once a window has a size, its size hints
// fix it (minimum = maximum); a size the server reports otherwise (a window
// manager that ignores the hints) is asked back, and any part of the window
// beyond the frame is drawn transparent black. A size forced on the window
// goes back together with the place the window had at its own size, and a
// window manager's maximised or fullscreen state is asked off again. Without a
// compositor (or a 32-bit visual) the window's shape (the Shape extension) is
// the frame's pixels of at least half alpha, so that transparent corners show
// the desktop, not black. Pointer events are in window coordinates (button 1 is
// button 0, buttons 4 and 5 the wheel at +120 and -120); keysyms become the
// Windows virtual-key codes; WM_DELETE_WINDOW is a close request. The caption
// drag moves the window with XMoveWindow under the press's implicit grab, so it
// works with or without a window manager. When the X server goes away the
// backend posts a close request for no window (e_WindowEventClose, window 0)
// once, as a closed window ends the program, and leaves the connection alone;
// Xlib never gets to call exit().

#include <memory>
#include <string>

#include "Platform/Window/WindowBackend.h"

namespace vkWindow_n {

class X11Backend_c : public WindowBackend_c {
 public:
  // Null when the display (null: $DISPLAY) does not open.
  static std::unique_ptr<X11Backend_c> Open(const char* pzDisplay);
  ~X11Backend_c() override;

  const char* GetName() const override { return "x11"; }
  bool IsHeadless() const override { return false; }
  int GetEventFd() const override;
  void CollectEvents(MessagePump_c& cPump) override;
  bool HasPendingEvents() override;
  // The primary output's size (else the first active output's, else the screen's).
  void GetScreenSize(int32_t& o_nWidth, int32_t& o_nHeight) const override;
  std::vector<DisplayMode_s> GetDisplayModes() const override;
  std::unique_ptr<Window_c> CreateWindow(const WindowParams_s& cParams) override;

  // The screen offers a 32-bit visual, so windows get per-pixel alpha.
  bool HasArgbVisual() const;
  // A compositor holds the screen's _NET_WM_CM_S selection.
  bool HasCompositor() const;
  // The window's shape follows its frame's alpha.
  bool IsShapedWindow(const Window_c& cWindow) const;
  // The Xlib Display, for tests.
  void* GetNativeDisplay() const;
  // The connection to the X server broke.
  bool IsDisplayLost() const;
  // The Windows virtual-key code of a keysym (0 for none); with `o_pnTracked`
  // the code whose state it keeps (left and right modifiers apart).
  static int32_t KeysymToVirtualKey(unsigned long nKeysym, int32_t* o_pnTracked = nullptr);

  struct Impl_s;

 private:
  explicit X11Backend_c(std::shared_ptr<Impl_s> pImpl);
  std::shared_ptr<Impl_s> m_pImpl;  // windows share it: they may outlive the backend
};

// Makes a broken X connection a logged event instead of the end of the
// process, for every display the process opens; each display then needs an
// exit handler of its own (XSetIOErrorExitHandler), which X11 windows and
// dialogs set. Idempotent.
void InstallX11IOErrorHandler();

}  // namespace vkWindow_n
