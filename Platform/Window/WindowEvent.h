#pragma once
// Events of the main thread's queue: what the window system and other threads
// post to the main loop, in the roles the program gives window messages.

#include <cstdint>

namespace vkWindow_n {

enum WindowEventType_e : int32_t {
  e_WindowEventNone = 0,
  e_WindowEventClose,       // a request to close the window (the window's close, SIGTERM, SIGINT)
  e_WindowEventEndSession,  // the session ends
  e_WindowEventQuit,        // ends the main loop; m_nCode is the quit code
  e_WindowEventMouseMove,   // m_fX, m_fY in window pixels
  e_WindowEventMouseDown,   // m_nCode is the button (0 left)
  e_WindowEventMouseUp,
  e_WindowEventMouseWheel,  // m_nCode is the signed wheel delta (120 a notch)
  e_WindowEventKeyDown,     // m_nCode is the virtual key code
  e_WindowEventKeyUp,
  e_WindowEventChar,  // m_nCode is the code point typed
  e_WindowEventUser,  // m_nCode is the program's own
};

struct WindowEvent_s {
  WindowEventType_e m_eType = e_WindowEventNone;
  uint64_t m_nWindow = 0;  // the window it is for; 0 for the thread (no window)
  int32_t m_nCode = 0;
  float m_fX = 0.0f;
  float m_fY = 0.0f;
};

}  // namespace vkWindow_n
