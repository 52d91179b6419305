#pragma once
// A top-level window of a backend: a borderless rectangle on the screen that
// shows frames of premultiplied BGRA pixels (top-down rows) with per-pixel
// alpha where the display can. Its events reach the pump's queue with its id.
//
// A caption drag (BeginDrag during the left button's press) moves the window
// with the pointer until the button is released; the backend does the moving,
// and the pointer moves of the drag are not queued. Main thread only.

#include <cstdint>
#include <string>
#include <vector>

namespace vkWindow_n {

struct WindowRect_s {
  int32_t m_nX = 0;
  int32_t m_nY = 0;
  int32_t m_nWidth = 0;
  int32_t m_nHeight = 0;
  bool operator==(const WindowRect_s& o) const {
    return m_nX == o.m_nX && m_nY == o.m_nY && m_nWidth == o.m_nWidth && m_nHeight == o.m_nHeight;
  }
};

// The pointer's shapes over a window.
enum WindowCursor_e : int32_t {
  e_WindowCursorArrow = 0,
  e_WindowCursorHand = 1,
  e_WindowCursorIBeam = 2,  // text
  e_WindowCursorBusy = 3,   // working, still usable
};

struct WindowParams_s {
  std::string m_sTitle;      // UTF-8
  std::string m_sClassName;  // the window class, for the window manager
  WindowRect_s m_Rect;       // a zero size is a point
};

class Window_c {
 public:
  // Destroys the native window.
  virtual ~Window_c() = default;

  // Never 0 (0 addresses the thread in events).
  virtual uint64_t GetId() const = 0;
  // Position on the screen and size.
  virtual WindowRect_s GetRect() const = 0;
  virtual void Move(const WindowRect_s& cRect) = 0;
  virtual void Show() = 0;
  virtual void Minimize() = 0;
  virtual bool IsShown() const = 0;
  virtual bool IsMinimized() const = 0;
  // Pointer capture: the pointer's events come to this window wherever it is.
  virtual void SetCapture(bool bOn) = 0;
  virtual bool HasCapture() const = 0;
  // Starts a caption drag from the last left-button press in this window.
  virtual void BeginDrag() = 0;
  virtual bool IsDragging() const = 0;
  // The pointer's shape while over this window (the arrow at first).
  virtual void SetCursor(WindowCursor_e eCursor) = 0;
  virtual WindowCursor_e GetCursor() const = 0;
  // The window's icon, sizes as WindowIcon.h describes them (headless: kept nowhere).
  virtual void SetIcon(const std::vector<uint32_t>& cIcon) { (void)cIcon; }
  // Shows a frame of `nWidth` x `nHeight` pixels, rows `nPitch` bytes apart.
  virtual void Present(const uint8_t* pPixels, int32_t nWidth, int32_t nHeight, int32_t nPitch) = 0;
};

}  // namespace vkWindow_n
