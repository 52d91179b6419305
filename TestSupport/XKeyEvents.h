#pragma once
// Key events sent to a window through a test's own X connection, as the server
// would deliver them to the program that owns the window. Include it after the
// headers that Xlib's macros (None, Bool, Status) would break.

#include <X11/Xlib.h>

namespace testsupport {

// One key press (or release) of `sym` sent to `window`; flushed when `flush`.
inline void SendKeyEvent(Display* display, Window window, KeySym sym, bool release = false, bool flush = true) {
  XEvent e{};
  e.xkey.type = release ? KeyRelease : KeyPress;
  e.xkey.display = display;
  e.xkey.window = window;
  e.xkey.root = DefaultRootWindow(display);
  e.xkey.same_screen = True;
  e.xkey.keycode = XKeysymToKeycode(display, sym);
  XSendEvent(display, window, True, release ? KeyReleaseMask : KeyPressMask, &e);
  if (flush) XFlush(display);
}

}  // namespace testsupport
