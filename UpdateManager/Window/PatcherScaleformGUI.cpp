/*
 * Shows the patcher's movies in a window by drawing with Direct3D 9 into an off-screen target,
 * copying the pixels back to plain memory and handing that copy to the window. Init builds
 * Direct3D, window, script classes, device and movies in that order; LoadMovies then learns the
 * real size and passes it to SetSize, which rebuilds the surfaces DrawFrame needs. The back
 * buffer, the surfaces, the frame copy and the window share m_nWidth and m_nHeight, so a new size
 * has to go through SetSize. Input runs the other way, from WndProc into the clip manager.
 */
#include "UpdateManager/Window/PatcherScaleformGUI.h"

#include <cstring>
#include <new>

#include "CoreDebug/DebugPrint.h"
#include "CoreGUIToolkit/Scaleform/ASClasses/ASDistributedValue.h"
#include "CoreGUIToolkit/Scaleform/ASClasses/ASFormat.h"
#include "CoreGUIToolkit/Scaleform/ASClasses/ASLog.h"
#include "CoreGUIToolkit/Scaleform/ASClasses/ASWeakPtr.h"
#include "CoreGUIToolkit/Scaleform/ActionScriptClass.h"
#include "CoreUtils/DeltaTimer.h"
#include "Platform/Window/MessagePump.h"
#include "Platform/Window/WindowIcon.h"
#include "UpdateManager/Application/PatcherTexts.h"
#include "UpdateManager/Interface/PatcherExternalInterface.h"
#include "UpdateManager/Interface/PatcherTranslator.h"
#include "UpdateManager/Interface/SFPatcherUserEventHandler.h"

using namespace Direct3D9_n;

Ptr_c<PatcherScaleformGUI> g_ScaleformGUI;

namespace {

constexpr const char* k_szWindowClass = "BrannocPatcherWindow";
constexpr uint32_t k_nTitleTextId = 400;
constexpr size_t k_nMaxTitleChars = 1023;  // the title buffer holds 1024 UTF-16 units with the terminator

PatcherScaleformGUI::PatcherObjectFactory_t g_fnPatcherFactory;

// The modifier keys as the backend under the pump tracks them.
class BackendKeyState_c : public SFKeyStateSource_i {
 public:
  // Asks the pump for its backend on every call instead of keeping a reference, because SetBackend
  // can put another one there.
  uint16_t GetKeyState(int nVirtualKey) const override {
    return vkWindow_n::MessagePump_c::GetInstance().GetBackend().GetKeyState(nVirtualKey);
  }
};

// The movie's cursor requests as the window's pointer shapes.
class WindowCursors_c : public PatcherCursorProvider_i {
 public:
  explicit WindowCursors_c(const PatcherScaleformGUI& cGUI) : m_cGUI(cGUI) {}
  void SetCursor(PatcherCursor_e eCursor) override {
    // Looked up at each request: this object is made in the constructor, before there is a window,
    // and outlives the window after DestroyWindow.
    vkWindow_n::Window_c* pWindow = m_cGUI.GetWindow();
    if (pWindow == nullptr) return;
    // A value without a case, such as e_PatcherCursorAppStarting, leaves the pointer shape as it
    // is.
    switch (eCursor) {
      case e_PatcherCursorArrow:
        pWindow->SetCursor(vkWindow_n::e_WindowCursorArrow);
        break;
      case e_PatcherCursorHand:
        pWindow->SetCursor(vkWindow_n::e_WindowCursorHand);
        break;
      case e_PatcherCursorIBeam:
        pWindow->SetCursor(vkWindow_n::e_WindowCursorIBeam);
        break;
    }
  }

 private:
  const PatcherScaleformGUI& m_cGUI;
};

// Cuts UTF-8 text after `nMax` code points (a code point is never split).
std::string CutCodePoints(const std::string& s, size_t nMax) {
  size_t nPoints = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a code point, so just the lead bytes are counted. With
    // "aéb" (61 C3 A9 62) and nMax 2, the lead byte 62 at index 3 is the third one and the result
    // is the first three bytes, "aé".
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    if (nPoints++ == nMax) return s.substr(0, i);
  }
  return s;
}

const bool* KeyTable() {
  // Built on first use, kept for the process.
  static const bool* s_pTable = [] {
    static bool table[256] = {};
    // The ranges are the letters A to Z, the keypad digits 0 to 9 and F1 to F15. The digits of the
    // main row (0x30 to 0x39) are in no range and not in the list, so MapKey turns them into 0.
    for (int c = 0x41; c <= 0x5A; ++c) table[c] = true;
    for (int c = 0x60; c <= 0x69; ++c) table[c] = true;
    for (int c = 0x70; c <= 0x7E; ++c) table[c] = true;
    const int k_Listed[] = {8,  9,  12, 13, 16,  17,  18,  19,  20,  27,  32,  33,  34,  35,  36,  37,  38,  39,
                            40, 45, 46, 47, 106, 107, 109, 110, 111, 144, 145, 188, 189, 190, 225, 226, 227, 228};
    for (int c : k_Listed) table[c] = true;
    return table;
  }();
  return s_pTable;
}

}  // namespace

void PatcherScaleformGUI::SetPatcherObjectFactory(PatcherObjectFactory_t fnFactory) {
  // Kept for the process rather than per window, and read once in each Init; a factory set after
  // Init has no effect on that window.
  g_fnPatcherFactory = std::move(fnFactory);
}

int32_t PatcherScaleformGUI::MapKey(int32_t nVirtualKey) {
  // The range test has to come before the lookup: the table has 256 entries, and -1 or 256 would
  // read outside it.
  return nVirtualKey >= 0 && nVirtualKey < 256 && KeyTable()[nVirtualKey] ? nVirtualKey : 0;
}

Ptr_c<PatcherScaleformGUI> CreatePatcherScaleformGUI() {
  // The nothrow form turns a failed allocation of the object into a null pointer, which
  // CreateWindow of the window services reports as false.
  return Ptr_c<PatcherScaleformGUI>::Adopt(new (std::nothrow) PatcherScaleformGUI());
}

// Prepares what needs no window or device. The renderer exists from here on but gets a target to
// draw into from CreateDevice. The handlers are set on the loader now because movies take their
// states from the loader that creates them, so they must be in place before LoadMovies.
PatcherScaleformGUI::PatcherScaleformGUI() : m_pHAL(new Scaleform::Render::D3D9::HAL()) {
  InitRenderer(m_pHAL.GetPtr());
  // The movie calls the program, has its "$" texts translated and asks for cursors through these.
  Scaleform::Ptr<PatcherExternalInterface> pExternal(new PatcherExternalInterface());
  GetLoader()->SetState(Scaleform::GFx::State_ExternalInterface, pExternal.GetPtr());
  Scaleform::Ptr<PatcherTranslator> pTranslator(new PatcherTranslator());
  GetLoader()->SetState(Scaleform::GFx::State_Translator, pTranslator.GetPtr());
  Scaleform::Ptr<SFPatcherUserEventHandler> pUserEvents(new SFPatcherUserEventHandler());
  GetLoader()->SetState(Scaleform::GFx::State_UserEventHandler, pUserEvents.GetPtr());
  m_pKeyState.reset(new BackendKeyState_c);
  SFMovieWrapper::SetKeyStateSource(m_pKeyState.get());
  m_pCursors.reset(new WindowCursors_c(*this));
  SFPatcherUserEventHandler::SetCursorProvider(m_pCursors.get());
}

PatcherScaleformGUI::~PatcherScaleformGUI() {
  ReleaseDevice();
  ReleaseD3D();
  ReleaseRenderSurfaces();
  ActionScriptClass::ClearObsoleteClasses();
  ActionScriptClass::ClearRegisteredClasses();
  // The key source and the cursor provider are registered as raw pointers to objects this instance
  // owns; they are withdrawn here, before the members are destroyed, or the static pointers would
  // dangle.
  SFMovieWrapper::SetKeyStateSource(nullptr);
  // Withdrawn only while it is still this object's own, so a provider someone else has set since
  // stays in place.
  if (SFPatcherUserEventHandler::GetCursorProvider() == m_pCursors.get())
    SFPatcherUserEventHandler::SetCursorProvider(nullptr);
  m_pWindow.reset();
}

void PatcherScaleformGUI::ReleaseDevice() {
  if (m_pDevice == nullptr) return;
  // The renderer lets go of the device while the device still exists.
  if (m_pHAL) m_pHAL->ShutdownHAL();
  m_pDevice->Release();
  m_pDevice = nullptr;
}

void PatcherScaleformGUI::ReleaseD3D() {
  if (m_pD3D == nullptr) return;
  m_pD3D->Release();
  m_pD3D = nullptr;
}

// Each failure releases the Direct3D objects made so far and returns false. A window already
// created stays until DestroyWindow or the destructor.
bool PatcherScaleformGUI::Init(uint64_t nIcon) {
  m_pD3D = Direct3DCreate9(k_nSdkVersion);
  if (m_pD3D == nullptr) return false;
  // The adapter shows the screen the window lives on.
  int32_t nScreenWidth = 0, nScreenHeight = 0;
  vkWindow_n::MessagePump_c::GetInstance().GetBackend().GetScreenSize(nScreenWidth, nScreenHeight);
  // Has to precede CreateDevice, which takes the back buffer's format from the adapter's display
  // mode.
  Direct3D9_c::SetAdapterDisplayMode(
      {static_cast<uint32_t>(nScreenWidth), static_cast<uint32_t>(nScreenHeight), 60, e_FormatX8R8G8B8});
  if (!CreatePatcherWindow(nIcon)) {
    ReleaseD3D();
    return false;
  }
  // Runs after the window exists and before LoadMovies, so the patcher object is there when the
  // movie's script starts.
  if (g_fnPatcherFactory) g_fnPatcherFactory(*this);
  asc::ASWeakPtr::RegisterClass();
  asc::ASFormat::RegisterClass();
  asc::ASLog::RegisterClass();
  asc::ASDistributedValue::RegisterClass();
  if (!CreateDevice()) {
    ReleaseD3D();
    return false;
  }
  if (!LoadMovies()) {
    ReleaseDevice();
    ReleaseD3D();
    return false;
  }
  DrawFrame();
  // Mapped by the next frame, the loop's first: by then the patcher's first tick
  // has given the movie its state, so the first frame on the screen is a full one.
  m_bShowPending = true;
  return true;
}

bool PatcherScaleformGUI::CreatePatcherWindow(uint64_t) {
  // There is no icon resource: the window takes the program's icon drawn in code.
  String cTitle;
  GetPatcherText(cTitle, k_nPatcherTextGroup, k_nTitleTextId);
  vkWindow_n::WindowBackend_c& cBackend = vkWindow_n::MessagePump_c::GetInstance().GetBackend();
  int32_t nScreenWidth = 0, nScreenHeight = 0;
  cBackend.GetScreenSize(nScreenWidth, nScreenHeight);
  vkWindow_n::WindowParams_s cParams;
  cParams.m_sTitle = CutCodePoints(cTitle.GetStdString(), k_nMaxTitleChars);
  cParams.m_sClassName = k_szWindowClass;
  // During Init the size is still 0 by 0, so this is a point in the middle of the screen: (960,
  // 540) on 1920 by 1080. SetSize with bCentre later spreads the window around that point.
  cParams.m_Rect = {(nScreenWidth - m_nWidth) >> 1, (nScreenHeight - m_nHeight) >> 1, m_nWidth, m_nHeight};
  m_pWindow = cBackend.CreateWindow(cParams);
  if (m_pWindow) m_pWindow->SetIcon(vkWindow_n::DrawProgramIcon());
  return m_pWindow != nullptr;
}

bool PatcherScaleformGUI::CreateDevice() {
  if (m_pD3D == nullptr || !m_pWindow) return false;
  DisplayMode_s cMode;
  m_pD3D->GetAdapterDisplayMode(0, &cMode);
  m_PresentParams = PresentParameters_s();
  m_PresentParams.BackBufferWidth = static_cast<uint32_t>(m_nWidth);
  m_PresentParams.BackBufferHeight = static_cast<uint32_t>(m_nHeight);
  m_PresentParams.BackBufferFormat = cMode.Format;
  m_PresentParams.SwapEffect = k_nSwapEffectCopy;
  m_PresentParams.hDeviceWindow = 0;
  m_PresentParams.Windowed = true;
  m_PresentParams.EnableAutoDepthStencil = true;
  m_PresentParams.AutoDepthStencilFormat = e_FormatD24S8;
  m_PresentParams.PresentationInterval = k_nPresentIntervalImmediate;
  // Tried in order of preference: hardware vertex processing, software vertex processing, then the
  // reference device. The first success ends the loop, and a pointer still null after it means
  // that all three failed.
  const struct {
    DeviceType_e eType;
    uint32_t nFlags;
  } k_Attempts[] = {
      {e_DeviceTypeHAL, e_CreateHardwareVertexProcessing},
      {e_DeviceTypeHAL, e_CreateSoftwareVertexProcessing},
      {e_DeviceTypeREF, e_CreateSoftwareVertexProcessing},
  };
  for (const auto& a : k_Attempts)
    if (m_pD3D->CreateDevice(0, a.eType, m_pWindow->GetId(), a.nFlags, &m_PresentParams, &m_pDevice) == k_nOK) break;
  if (m_pDevice == nullptr) return false;
  const Viewport_s cViewport{0, 0, static_cast<uint32_t>(m_nWidth), static_cast<uint32_t>(m_nHeight), 0.0f, 1.0f};
  m_pDevice->SetViewport(&cViewport);
  Scaleform::Render::D3D9::HALInitParams cInit;
  // No surfaces of our own exist yet, so the renderer starts on the device's current target;
  // CreateRenderSurfaces moves it to the off-screen one.
  cInit.Target = CurrentTarget();
  cInit.ConfigFlags = 1;
  m_pHAL->InitHAL(cInit);
  return true;
}

// Describes the bound surface by its raw pixel pointer, so the result goes stale when that surface
// is released or the device is reset. Callers fetch a new one and hand it to the renderer after
// such a change.
Scaleform::Render::RenderTarget_s PatcherScaleformGUI::CurrentTarget() const {
  Scaleform::Render::RenderTarget_s cTarget;
  if (m_pDevice == nullptr) return cTarget;
  Surface_c* pSurface = m_pDevice->GetCurrentRenderTarget();
  cTarget.pPixels = pSurface->GetPixels();
  cTarget.nWidth = static_cast<int>(pSurface->GetWidth());
  cTarget.nHeight = static_cast<int>(pSurface->GetHeight());
  cTarget.nPitch = pSurface->GetPitch();
  return cTarget;
}

// Needs a device and a positive size, else it leaves everything released. The target and the
// read-back texture are both required; if either is missing, or the target can't be bound, all is
// released again and m_pDIBBits stays null, which keeps DrawFrame from presenting.
void PatcherScaleformGUI::CreateRenderSurfaces() {
  if (m_pDevice == nullptr || m_nWidth <= 0 || m_nHeight <= 0) return;
  // The cast makes the product a size_t. At 800 by 600 this is 1,920,000 bytes, four per pixel.
  m_cDIB.assign(static_cast<size_t>(m_nWidth) * m_nHeight * 4, 0);
  m_pDIBBits = m_cDIB.data();
  const uint32_t w = static_cast<uint32_t>(m_nWidth), h = static_cast<uint32_t>(m_nHeight);
  m_pDevice->CreateRenderTarget(w, h, e_FormatA8R8G8B8, 0, 0, true, &m_pRenderTarget, nullptr);
  // In system memory because GetRenderTargetData copies a render target only into a system-memory
  // surface.
  m_pDevice->CreateTexture(w, h, 1, 0, e_FormatA8R8G8B8, e_PoolSystemMem, &m_pSystemTexture, nullptr);
  if (m_pDevice->CreateDepthStencilSurface(w, h, e_FormatD24S8, 0, 0, true, &m_pDepthStencil, nullptr) != k_nOK)
    m_pDepthStencil = nullptr;  // drawing goes on without depth
  if (m_pRenderTarget == nullptr || m_pSystemTexture == nullptr ||
      m_pDevice->SetRenderTarget(0, m_pRenderTarget) != k_nOK) {
    ReleaseRenderSurfaces();
    return;
  }
  m_pDevice->SetDepthStencilSurface(m_pDepthStencil);
  m_pHAL->SetRenderTarget(CurrentTarget());
}

void PatcherScaleformGUI::ReleaseRenderSurfaces() {
  // The renderer must not keep drawing into a freed target.
  if (m_pHAL) m_pHAL->SetRenderTarget(Scaleform::Render::RenderTarget_s());
  if (m_pDevice != nullptr) {
    // Unbound before the Release calls below, so the device doesn't go on using them as its
    // current target and depth buffer.
    m_pDevice->SetRenderTarget(0, nullptr);
    m_pDevice->SetDepthStencilSurface(nullptr);
  }
  m_cDIB.clear();
  m_cDIB.shrink_to_fit();
  m_pDIBBits = nullptr;
  if (m_pRenderTarget != nullptr) m_pRenderTarget->Release();
  if (m_pDepthStencil != nullptr) m_pDepthStencil->Release();
  if (m_pSystemTexture != nullptr) m_pSystemTexture->Release();
  // Nulling the pointers lets this run again with nothing to release, as when CreateRenderSurfaces
  // calls it after a failure.
  m_pRenderTarget = m_pDepthStencil = nullptr;
  m_pSystemTexture = nullptr;
}

void PatcherScaleformGUI::ResetDevice() {
  if (m_pDevice == nullptr) return;
  // Direct3D 9 refuses a Reset while render targets and depth surfaces made by the program still
  // exist, so they go first.
  ReleaseRenderSurfaces();
  m_pHAL->PrepareForReset();
  // After a failure the surfaces stay released. DrawFrame then sees a device that isn't ready and
  // skips the frame, and the next frame tries again.
  if (m_pDevice->Reset(&m_PresentParams) != k_nOK) return;
  CreateRenderSurfaces();
  m_pHAL->RestoreAfterReset(CurrentTarget());
}

void PatcherScaleformGUI::SetSize(int32_t nWidth, int32_t nHeight, bool bCentre) {
  ReleaseRenderSurfaces();
  // Half the change in size, taken from the old size before it is overwritten. From 0 by 0 at
  // (960, 540) to 800 by 600 the shift is (-400, -300), which puts the window at (560, 240),
  // centred on 1920 by 1080.
  const int32_t dx = bCentre ? (m_nWidth - nWidth) / 2 : 0;
  const int32_t dy = bCentre ? (m_nHeight - nHeight) / 2 : 0;
  m_nWidth = nWidth;
  m_nHeight = nHeight;
  m_PresentParams.BackBufferWidth = static_cast<uint32_t>(nWidth);
  m_PresentParams.BackBufferHeight = static_cast<uint32_t>(nHeight);
  if (m_pWindow) {
    const vkWindow_n::WindowRect_s cRect = m_pWindow->GetRect();
    m_pWindow->Move({cRect.m_nX + dx, cRect.m_nY + dy, nWidth, nHeight});
  }
  if (m_pDevice != nullptr) {
    m_pDevice->Reset(&m_PresentParams);  // a failure is mended by the next frame's reset
    const Viewport_s cViewport{0, 0, static_cast<uint32_t>(nWidth), static_cast<uint32_t>(nHeight), 0.0f, 1.0f};
    m_pDevice->SetViewport(&cViewport);
  }
  // Comes after the reset, which needs the old surfaces gone, and after the new size is stored,
  // which sets the dimensions here.
  CreateRenderSurfaces();
  // The movies' viewport is given by its last pixel: (799, 599) for 800 by 600.
  SetViewportSize(Point(static_cast<float>(nWidth - 1), static_cast<float>(nHeight - 1)));
}

bool PatcherScaleformGUI::LoadMovies() {
  Scaleform::Ptr<Scaleform::GFx::MovieDef> pDef =
      GetLoader()->CreateMovie("Patcher.swf", Scaleform::GFx::Loader::LoadWaitFrame1);
  if (!pDef) return false;
  // The definition is loaded ahead of the clip for its size, so that window, device and surfaces
  // have their final dimensions before any movie is put on show.
  SetSize(static_cast<int32_t>(pDef->GetWidth()), static_cast<int32_t>(pDef->GetHeight()), true);
  Ptr_c<SFMovieWrapper> pFramework = LoadMovie(String("GUIFramework.swf"));
  if (!pFramework) return false;
  pFramework->SetViewportFlags(3);
  Ptr_c<SFMovieClip> pClip = LoadClip(String("Patcher.swf"), true, 0, 0, Scaleform::GFx::Value());
  return static_cast<bool>(pClip);
}

void PatcherScaleformGUI::RenderFrame() {
  DrawFrame();
  if (m_bShowPending && m_pWindow) {
    m_bShowPending = false;
    m_pWindow->Show();
  }
}

// Draws nothing while the device is lost, since it can't be reset yet. Once it reports that it can
// be, it is reset here, and the second test catches a reset that failed.
void PatcherScaleformGUI::DrawFrame() {
  if (m_pDevice == nullptr) return;
  int32_t nLevel = m_pDevice->TestCooperativeLevel();
  if (nLevel == k_nDeviceLost) return;
  if (nLevel == k_nDeviceNotReset) ResetDevice();
  nLevel = m_pDevice->TestCooperativeLevel();
  if (nLevel != k_nOK) return;
  m_pDevice->BeginScene();
  // Colour 0 also has alpha 0, so pixels the movie doesn't cover stay transparent in the window.
  m_pDevice->Clear(0, nullptr, e_ClearTarget | e_ClearZBuffer, 0, 1.0f, 0);
  // The order matters: the movies advance first, the capture takes their new state, and Render
  // draws what was captured.
  Advance(DeltaTimer::GetInstance().GetDeltaSeconds());
  CaptureFrame();
  Render();
  m_pDevice->EndScene();
  CopyFrameToDIB();
  // The window is gone after DestroyWindow, and the pixel pointer is null when the surfaces could
  // not be built.
  if (m_pWindow && m_pDIBBits != nullptr) m_pWindow->Present(m_pDIBBits, m_nWidth, m_nHeight, m_nWidth * 4);
}

void PatcherScaleformGUI::CopyFrameToDIB() {
  if (m_pDevice == nullptr || m_pDIBBits == nullptr || m_pSystemTexture == nullptr) return;
  Surface_c* pSurface = nullptr;
  if (m_pSystemTexture->GetSurfaceLevel(0, &pSurface) != k_nOK) return;
  LockedRect_s cLocked;
  // The lock is tried only after a successful copy, and the unlock belongs to the lock alone. On
  // failure the frame copy keeps the previous picture.
  if (m_pDevice->GetRenderTargetData(m_pRenderTarget, pSurface) == k_nOK && pSurface->LockRect(&cLocked) == k_nOK) {
    const size_t nPitch = static_cast<size_t>(cLocked.Pitch) & ~size_t(3);
    const size_t nRow = static_cast<size_t>(m_nWidth) * 4;
    // Row by row because the locked surface may pad its rows while the frame copy has none: a
    // width of 3 takes 12 bytes here, even if the pitch is 16.
    for (int32_t y = 0; y < m_nHeight; ++y) std::memcpy(m_pDIBBits + y * nRow, cLocked.pBits + y * nPitch, nRow);
    pSurface->UnlockRect();
  }
  // GetSurfaceLevel added a reference, which is given back whether or not the copy worked.
  pSurface->Release();
}

void PatcherScaleformGUI::DestroyWindow() {
  // A second call ends here, so one window posts one quit.
  if (!m_pWindow) return;
  m_pWindow.reset();
  vkWindow_n::MessagePump_c::GetInstance().PostQuit(0);
}

intptr_t PatcherScaleformGUI::WndProc(const vkWindow_n::WindowEvent_s& e) {
  using namespace vkWindow_n;
  const Point cPoint(e.m_fX, e.m_fY);
  switch (e.m_eType) {
    case e_WindowEventClose:
      DestroyWindow();
      return 0;
    case e_WindowEventEndSession:
      if (m_pWindow) {
        WindowEvent_s cClose;
        cClose.m_eType = e_WindowEventClose;
        cClose.m_nWindow = m_pWindow->GetId();
        // Posted rather than carried out, so the window closes when the loop dispatches this
        // event; the window's id brings it back to this function.
        MessagePump_c::GetInstance().PostEvent(cClose);
      }
      return 0;
    case e_WindowEventMouseMove:
      OnMouseMove(cPoint);
      return 0;
    case e_WindowEventMouseDown: {
      if (e.m_nCode != 0) return 0;
      // Where the movie has nothing the press is on the caption: the window moves with the pointer.
      const intptr_t nHit = HitTest(cPoint) ? k_nHitClient : k_nHitCaption;
      OnMouseDown(cPoint, 0);
      if (nHit == k_nHitCaption && m_pWindow) m_pWindow->BeginDrag();
      return nHit;
    }
    case e_WindowEventMouseUp:
      if (e.m_nCode == 0) OnMouseUp(cPoint, 0);
      return 0;
    case e_WindowEventMouseWheel:
      // The low 16 bits are read as a signed number: 0xFF88 becomes -120, a turn in the other
      // direction from 120.
      OnMouseWheel(cPoint, static_cast<float>(static_cast<int16_t>(e.m_nCode)));
      return 0;
    case e_WindowEventKeyDown:
    case e_WindowEventKeyUp:
      // A key outside the table still reaches the movie, with code 0.
      OnKey(MapKey(e.m_nCode), String(), e.m_eType == e_WindowEventKeyDown);
      return 0;
    default:
      return 0;
  }
}
