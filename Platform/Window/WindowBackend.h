#pragma once
// The window system under the message pump. A backend makes the windows,
// brings the display's events into the pump's queue and names a descriptor the
// pump's wait watches. It tracks the keys held (and the lock keys toggled) from
// the key events it translates. The headless backend (HeadlessBackend.h) has no
// display; the X11 backend (X11Backend.h) draws on an X server.

#include <cstdint>
#include <memory>
#include <vector>

#include "Platform/Window/Window.h"

namespace vkWindow_n {

class MessagePump_c;

struct DisplayMode_s {
  int32_t m_nWidth = 0;
  int32_t m_nHeight = 0;
  int32_t m_nRefreshRate = 0;  // Hz; 0 when unknown
};

class WindowBackend_c {
 public:
  virtual ~WindowBackend_c() = default;
  virtual const char* GetName() const = 0;
  virtual bool IsHeadless() const = 0;
  // A descriptor that turns readable when the display has events; -1 for none.
  virtual int GetEventFd() const { return -1; }
  // Moves the display's pending events into the pump's queue, stopping after a
  // left-button press so that the press is handled (a drag may begin) before
  // the pointer's next moves are translated. Main thread only.
  virtual void CollectEvents(MessagePump_c& cPump) { (void)cPump; }
  // Events already read from the display and not yet collected.
  virtual bool HasPendingEvents() { return false; }
  virtual void GetScreenSize(int32_t& o_nWidth, int32_t& o_nHeight) const = 0;
  // The screen's modes, largest first.
  virtual std::vector<DisplayMode_s> GetDisplayModes() const = 0;
  // Null when the window cannot be made.
  virtual std::unique_ptr<Window_c> CreateWindow(const WindowParams_s& cParams) = 0;
  // As the Windows call: 0x8000 while held, 0x0001 while toggled on.
  uint16_t GetKeyState(int32_t nVirtualKey) const;

 protected:
  // Tracks a key event; generic modifier codes follow their left and right keys.
  void TrackKey(int32_t nVirtualKey, bool bDown);
  // Lets go of every held key (the window lost the keyboard).
  void ReleaseAllKeys();

 private:
  uint16_t m_nKeyState[256] = {};
};

// The backend the program uses: headless when VK_WINDOW_BACKEND is "headless"
// or no display is asked for ($DISPLAY unset or empty, VK_WINDOW_BACKEND not
// "x11"), else X11. Null, with an error log line, when a display was asked for
// and does not open. The headless screen is VK_SCREEN_SIZE ("<width>x<height>",
// default 1920x1080).
std::unique_ptr<WindowBackend_c> CreateDefaultBackend();

}  // namespace vkWindow_n
