#pragma once
// The update manager's interface window: a borderless window with per-pixel
// alpha whose content is the interface movie. It is the clip manager, plus
// the window, a Direct3D 9 device drawing into an off-screen render target,
// the read-back of each frame through a system-memory texture into the frame
// copy (the DIB) that the window shows, and the routing of the window's input
// to the movies.
//
// Created empty; Init makes the window, the device and the movies and draws
// the first frame; the next frame maps the window. A lost device skips
// frames; a device that wants a reset is reset (its surfaces rebuilt, the
// window kept) by the next RenderFrame. Where
// the movie has nothing, a left press drags the window (the caption). The
// movie's cursor requests set the window's pointer shape. Main thread only.

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "CoreGUIToolkit/Scaleform/FlashClipManager.h"
#include "CorePtr/Ptr.h"
#include "Platform/Renderer/Direct3D9.h"
#include "Platform/Window/Window.h"
#include "Platform/Window/WindowEvent.h"

class PatcherCursorProvider_i;

class PatcherScaleformGUI : public FlashClipManager {
 public:
  // Results of the hit test at a press, as the window system's.
  static constexpr intptr_t k_nHitClient = 1;
  static constexpr intptr_t k_nHitCaption = 2;

  // Builds the patcher object and registers it with the movie binding, during
  // Init once the window exists. Without one, the movie has no patcher object.
  using PatcherObjectFactory_t = std::function<void(PatcherScaleformGUI&)>;
  static void SetPatcherObjectFactory(PatcherObjectFactory_t fnFactory);

  PatcherScaleformGUI();
  // Releases the device and surfaces, the registered script classes and the
  // window (without a quit), then the clip manager's movies.
  ~PatcherScaleformGUI() override;

  // Direct3D, the window, the patcher object, the script classes, the device,
  // the movies and one frame; the window is shown by the next frame (the main
  // loop's first, with the patcher's first state), never before it is drawn.
  // False at the first failure.
  bool Init(uint64_t nIcon = 0);
  // One frame (DrawFrame), then the window is mapped if Init left it to this frame.
  void RenderFrame();
  // The device test, clear, advance, capture and draw, read-back, show.
  void DrawFrame();
  // Rebuilds the surfaces for the new size; with `bCentre` the window keeps its centre.
  void SetSize(int32_t nWidth, int32_t nHeight, bool bCentre);
  // "Patcher.swf" gives the size; then "GUIFramework.swf" and the clip "Patcher.swf".
  bool LoadMovies();
  // A window of the current size centred on the screen (a point before LoadMovies).
  bool CreatePatcherWindow(uint64_t nIcon);
  bool CreateDevice();
  void CreateRenderSurfaces();
  void ReleaseRenderSurfaces();
  void ResetDevice();
  void CopyFrameToDIB();
  // The window's events. A left press answers the hit test (k_nHitClient where
  // the movie has something, else k_nHitCaption); everything else answers 0.
  intptr_t WndProc(const vkWindow_n::WindowEvent_s& cEvent);
  // Destroys the window; its end asks the main loop to quit with 0.
  void DestroyWindow();

  // The movie's key code of a Windows virtual-key code: letters, keypad digits,
  // F1 to F15 and the listed control and punctuation keys pass, all else is 0.
  static int32_t MapKey(int32_t nVirtualKey);

  // Null once destroyed (and before CreatePatcherWindow).
  vkWindow_n::Window_c* GetWindow() const { return m_pWindow.get(); }
  Direct3D9_n::Direct3D9_c* GetD3D() const { return m_pD3D; }
  Direct3D9_n::Device_c* GetDevice() const { return m_pDevice; }
  int32_t GetWidth() const { return m_nWidth; }
  int32_t GetHeight() const { return m_nHeight; }
  const uint8_t* GetDIBBits() const { return m_pDIBBits; }

 private:
  void ReleaseDevice();
  void ReleaseD3D();
  Scaleform::Render::RenderTarget_s CurrentTarget() const;

  Direct3D9_n::Direct3D9_c* m_pD3D = nullptr;
  Direct3D9_n::Device_c* m_pDevice = nullptr;
  Direct3D9_n::PresentParameters_s m_PresentParams;
  Scaleform::Ptr<Scaleform::Render::D3D9::HAL> m_pHAL;
  int32_t m_nWidth = 0;
  int32_t m_nHeight = 0;
  Direct3D9_n::Surface_c* m_pRenderTarget = nullptr;
  Direct3D9_n::Texture_c* m_pSystemTexture = nullptr;
  Direct3D9_n::Surface_c* m_pDepthStencil = nullptr;
  std::vector<uint8_t> m_cDIB;  // top-down rows of m_nWidth * 4 bytes
  uint8_t* m_pDIBBits = nullptr;
  std::unique_ptr<vkWindow_n::Window_c> m_pWindow;
  bool m_bShowPending = false;  // Init drew the first frame: the next frame shows the window
  std::unique_ptr<SFKeyStateSource_i> m_pKeyState;
  std::unique_ptr<PatcherCursorProvider_i> m_pCursors;  // the movie's cursor requests reach the window
};

// Null when the allocation fails.
Ptr_c<PatcherScaleformGUI> CreatePatcherScaleformGUI();

// The interface window while the program runs (null before and after).
extern Ptr_c<PatcherScaleformGUI> g_ScaleformGUI;
