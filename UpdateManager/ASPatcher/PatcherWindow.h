#pragma once
// The interface window as the patcher's functions use it: the screen, its
// full-screen modes and the few window operations the movie asks for. The
// interface window fills it through DefaultPatcherWindow_c. Main thread only.

#include <cstdint>
#include <vector>

// A full-screen mode of 32 bits per pixel.
struct PatcherDisplayMode_s {
  uint32_t m_nWidth = 0;
  uint32_t m_nHeight = 0;
  uint32_t m_nRefreshRate = 0;  // Hz; 0 when unknown
};

class PatcherWindow_i {
 public:
  virtual ~PatcherWindow_i() = default;
  // The primary screen's size in pixels.
  virtual void GetScreenSize(int32_t& o_nWidth, int32_t& o_nHeight) = 0;
  // The default adapter's modes of 32 bits per pixel, in the adapter's order.
  virtual std::vector<PatcherDisplayMode_s> GetDisplayModes() = 0;
  // Pointer capture on (a move begins) or off.
  virtual void SetCapture(bool bOn) = 0;
  // Moves the window by the offset, keeping its size, and repaints it.
  virtual void MoveBy(int32_t nDX, int32_t nDY) = 0;
  virtual void Minimize() = 0;
  // Asks the window to close (which ends the main loop).
  virtual void PostClose() = 0;
};

// The message pump's screen and its modes, and the interface window
// (g_ScaleformGUI) for the window operations. Without a window these do
// nothing, and a close goes to the main loop as a close for no window.
class DefaultPatcherWindow_c : public PatcherWindow_i {
 public:
  static DefaultPatcherWindow_c& GetInstance();
  void GetScreenSize(int32_t& o_nWidth, int32_t& o_nHeight) override;
  std::vector<PatcherDisplayMode_s> GetDisplayModes() override;
  void SetCapture(bool bOn) override;
  void MoveBy(int32_t nDX, int32_t nDY) override;
  void Minimize() override;
  void PostClose() override;
};
