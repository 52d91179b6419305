#pragma once
// The backend without a display. Its windows keep their rectangle, state and
// last frame (which can be saved as PNG); its screen has a configured size and
// a short mode list. Events come from InjectEvent, in window coordinates of
// the window's place when injected, and go through the same translation as a
// display's: key state tracking and the caption drag.

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "Platform/Window/WindowBackend.h"
#include "Platform/Window/WindowEvent.h"

namespace vkWindow_n {

class HeadlessBackend_c;

class HeadlessWindow_c : public Window_c {
 public:
  ~HeadlessWindow_c() override;
  uint64_t GetId() const override { return m_nId; }
  WindowRect_s GetRect() const override { return m_Rect; }
  void Move(const WindowRect_s& cRect) override { m_Rect = cRect; }
  void Show() override;
  void Minimize() override { m_bMinimized = true; }
  bool IsShown() const override { return m_bShown; }
  bool IsMinimized() const override { return m_bMinimized; }
  void SetCapture(bool bOn) override { m_bCapture = bOn; }
  bool HasCapture() const override { return m_bCapture; }
  void BeginDrag() override;
  bool IsDragging() const override { return m_bDragging; }
  void SetCursor(WindowCursor_e eCursor) override { m_eCursor = eCursor; }
  WindowCursor_e GetCursor() const override { return m_eCursor; }
  void Present(const uint8_t* pPixels, int32_t nWidth, int32_t nHeight, int32_t nPitch) override;

  const std::string& GetTitle() const { return m_sTitle; }
  // The last frame shown: rows of width * 4 bytes.
  const std::vector<uint8_t>& GetFrame() const { return m_cFrame; }
  int32_t GetFrameWidth() const { return m_nFrameWidth; }
  int32_t GetFrameHeight() const { return m_nFrameHeight; }
  uint32_t GetFrameCount() const { return m_nFrames; }
  // The pixel of the last frame as 0xAARRGGBB (premultiplied); 0 outside it.
  uint32_t GetPixel(int32_t nX, int32_t nY) const;
  // Writes the last frame as a PNG file. 0, or an error code.
  int SaveFrameAsPNG(const std::string& sPath) const;

 private:
  friend class HeadlessBackend_c;
  HeadlessWindow_c(HeadlessBackend_c* pcBackend, uint64_t nId, const WindowParams_s& cParams);

  HeadlessBackend_c* m_pcBackend;  // null once the backend is gone
  uint64_t m_nId;
  std::string m_sTitle;
  WindowRect_s m_Rect;
  bool m_bShown = false;
  bool m_bMinimized = false;
  bool m_bCapture = false;
  bool m_bDragging = false;
  WindowCursor_e m_eCursor = e_WindowCursorArrow;
  float m_fPressX = 0.0f, m_fPressY = 0.0f;  // screen point of the last left press
  WindowRect_s m_DragStart;
  std::vector<uint8_t> m_cFrame;
  int32_t m_nFrameWidth = 0;
  int32_t m_nFrameHeight = 0;
  uint32_t m_nFrames = 0;
};

class HeadlessBackend_c : public WindowBackend_c {
 public:
  explicit HeadlessBackend_c(int32_t nScreenWidth = 1920, int32_t nScreenHeight = 1080);
  // Windows still alive stay usable without their events.
  ~HeadlessBackend_c() override;
  const char* GetName() const override { return "headless"; }
  bool IsHeadless() const override { return true; }
  void CollectEvents(MessagePump_c& cPump) override;
  bool HasPendingEvents() override { return !m_cInjected.empty(); }
  void GetScreenSize(int32_t& o_nWidth, int32_t& o_nHeight) const override;
  // The screen size, then 1600x900, 1280x720 and 1024x768 where smaller.
  std::vector<DisplayMode_s> GetDisplayModes() const override;
  std::unique_ptr<Window_c> CreateWindow(const WindowParams_s& cParams) override;

  // Queues an event as the display would send it; m_nWindow names the window.
  void InjectEvent(const WindowEvent_s& cEvent);
  // Null when no such window is alive.
  HeadlessWindow_c* FindWindow(uint64_t nId) const;

 private:
  friend class HeadlessWindow_c;
  struct Injected_s {
    WindowEvent_s m_cEvent;
    float m_fScreenX, m_fScreenY;
  };
  int32_t m_nScreenWidth;
  int32_t m_nScreenHeight;
  uint64_t m_nNextId = 1;
  std::map<uint64_t, HeadlessWindow_c*> m_cWindows;
  std::deque<Injected_s> m_cInjected;
};

}  // namespace vkWindow_n
