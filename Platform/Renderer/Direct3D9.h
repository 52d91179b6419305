#pragma once
// Stand-in for the Direct3D 9 runtime as the interface window uses it: the
// runtime object, one device per window, lockable surfaces and system-memory
// textures, all of them CPU buffers of 32-bit pixels (premultiplied BGRA in
// memory, the A8R8G8B8 layout on little-endian).
//
// The device draws nothing itself: the movie renderer draws into the current
// render target's pixels. A device can be made lost or "not reset" by a test
// hook; Reset brings a not-reset device back, and fails while surfaces of the
// default pool made by the device are still alive, as the real runtime does.
// Objects are reference counted; the creator holds the first reference.

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

namespace Direct3D9_n {

constexpr uint32_t k_nSdkVersion = 32;

constexpr int32_t k_nOK = 0;
constexpr int32_t k_nDeviceLost = static_cast<int32_t>(0x88760868);
constexpr int32_t k_nDeviceNotReset = static_cast<int32_t>(0x88760869);
constexpr int32_t k_nNotAvailable = static_cast<int32_t>(0x8876086A);
constexpr int32_t k_nInvalidCall = static_cast<int32_t>(0x8876086C);

enum Format_e : uint32_t {
  e_FormatUnknown = 0,
  e_FormatA8R8G8B8 = 21,
  e_FormatX8R8G8B8 = 22,
  e_FormatD24S8 = 75,
};

enum Pool_e : uint32_t { e_PoolDefault = 0, e_PoolManaged = 1, e_PoolSystemMem = 2 };

enum DeviceType_e : uint32_t { e_DeviceTypeHAL = 1, e_DeviceTypeREF = 2 };

enum CreateFlags_e : uint32_t {
  e_CreateSoftwareVertexProcessing = 0x20,
  e_CreateHardwareVertexProcessing = 0x40,
};

enum ClearFlags_e : uint32_t { e_ClearTarget = 1, e_ClearZBuffer = 2, e_ClearStencil = 4 };

constexpr uint32_t k_nSwapEffectCopy = 3;
constexpr uint32_t k_nPresentIntervalImmediate = 0x80000000u;

struct DisplayMode_s {
  uint32_t Width = 0;
  uint32_t Height = 0;
  uint32_t RefreshRate = 0;
  Format_e Format = e_FormatUnknown;
};

struct PresentParameters_s {
  uint32_t BackBufferWidth = 0;
  uint32_t BackBufferHeight = 0;
  Format_e BackBufferFormat = e_FormatUnknown;
  uint32_t BackBufferCount = 0;
  uint32_t MultiSampleType = 0;
  uint32_t MultiSampleQuality = 0;
  uint32_t SwapEffect = 0;
  uint64_t hDeviceWindow = 0;
  bool Windowed = false;
  bool EnableAutoDepthStencil = false;
  Format_e AutoDepthStencilFormat = e_FormatUnknown;
  uint32_t Flags = 0;
  uint32_t FullScreen_RefreshRateInHz = 0;
  uint32_t PresentationInterval = 0;
};

struct Viewport_s {
  uint32_t X = 0, Y = 0, Width = 0, Height = 0;
  float MinZ = 0.0f, MaxZ = 1.0f;
};

struct LockedRect_s {
  int32_t Pitch = 0;
  uint8_t* pBits = nullptr;
};

class Unknown_c {
 public:
  uint32_t AddRef() { return ++m_nRefs; }
  uint32_t Release();

 protected:
  Unknown_c();
  virtual ~Unknown_c();

 private:
  uint32_t m_nRefs = 1;
};

class Device_c;

// A width x height buffer of 32-bit pixels; rows are GetPitch() bytes apart
// (a multiple of 64, so never assume width * 4).
class Surface_c : public Unknown_c {
 public:
  int32_t LockRect(LockedRect_s* out);
  int32_t UnlockRect();
  uint32_t GetWidth() const { return m_nWidth; }
  uint32_t GetHeight() const { return m_nHeight; }
  int32_t GetPitch() const { return m_nPitch; }
  Format_e GetFormat() const { return m_eFormat; }
  Pool_e GetPool() const { return m_ePool; }
  uint8_t* GetPixels() { return m_pPixels.get(); }

 private:
  friend class Device_c;
  friend class Texture_c;
  Surface_c(Device_c* owner, uint32_t width, uint32_t height, Format_e format, Pool_e pool);
  ~Surface_c() override;

  Device_c* m_pOwner;  // counts the default-pool surfaces it made; null once released
  uint32_t m_nWidth, m_nHeight;
  int32_t m_nPitch;
  Format_e m_eFormat;
  Pool_e m_ePool;
  bool m_bLocked = false;
  // Zeroed by calloc: fresh pages stay untouched until drawn on.
  struct FreePixels_s {
    void operator()(uint8_t* pixels) const { std::free(pixels); }
  };
  std::unique_ptr<uint8_t[], FreePixels_s> m_pPixels;
};

// A one-level texture.
class Texture_c : public Unknown_c {
 public:
  // Level 0 only; the caller releases the surface.
  int32_t GetSurfaceLevel(uint32_t level, Surface_c** out);

 private:
  friend class Device_c;
  explicit Texture_c(Surface_c* level0) : m_pLevel0(level0) {}
  ~Texture_c() override;
  Surface_c* m_pLevel0;
};

class Device_c : public Unknown_c {
 public:
  // k_nOK, or what the test hook says (lost, not reset).
  int32_t TestCooperativeLevel();
  // Fails with k_nDeviceLost while lost, k_nInvalidCall while default-pool
  // surfaces are alive or for a bad size; else sizes the back buffer anew.
  int32_t Reset(PresentParameters_s* params);
  int32_t BeginScene();
  int32_t EndScene();
  // Fills the viewport of the render target with `color` (ARGB, premultiplied).
  int32_t Clear(uint32_t count, const void* rects, uint32_t flags, uint32_t color, float z, uint32_t stencil);
  int32_t SetViewport(const Viewport_s* viewport);
  int32_t GetViewport(Viewport_s* out) const;
  int32_t CreateRenderTarget(uint32_t width, uint32_t height, Format_e format, uint32_t multiSample, uint32_t quality,
                             bool lockable, Surface_c** out, void* shared);
  int32_t CreateDepthStencilSurface(uint32_t width, uint32_t height, Format_e format, uint32_t multiSample,
                                    uint32_t quality, bool discard, Surface_c** out, void* shared);
  int32_t CreateTexture(uint32_t width, uint32_t height, uint32_t levels, uint32_t usage, Format_e format, Pool_e pool,
                        Texture_c** out, void* shared);
  // Index 0 only. Null restores the back buffer.
  int32_t SetRenderTarget(uint32_t index, Surface_c* surface);
  int32_t SetDepthStencilSurface(Surface_c* surface);
  // The current render target (not counted), the back buffer when none was set.
  Surface_c* GetCurrentRenderTarget();
  // Copies a default-pool render target into a system-memory surface of the same size and format.
  int32_t GetRenderTargetData(Surface_c* target, Surface_c* dest);

  const PresentParameters_s& GetPresentParameters() const { return m_Params; }
  uint64_t GetFocusWindow() const { return m_nFocusWindow; }
  int32_t GetLiveDefaultPoolSurfaces() const { return m_nDefaultPoolSurfaces; }
  uint32_t GetResetCount() const { return m_nResets; }

  // The state TestCooperativeLevel reports for every device (k_nOK,
  // k_nDeviceLost or k_nDeviceNotReset). A Reset of a not-reset device sets it to OK.
  static void SetCooperativeLevelForTests(int32_t level);

 private:
  friend class Direct3D9_c;
  friend class Surface_c;
  Device_c(uint64_t window, const PresentParameters_s& params);
  ~Device_c() override;
  void MakeBackBuffer();

  uint64_t m_nFocusWindow;
  PresentParameters_s m_Params;
  Surface_c* m_pBackBuffer = nullptr;
  Surface_c* m_pRenderTarget = nullptr;  // counted
  Surface_c* m_pDepthStencil = nullptr;  // counted
  Viewport_s m_Viewport;
  std::vector<Surface_c*> m_cDefaultPool;  // alive default-pool surfaces, told when the device goes
  int32_t m_nDefaultPoolSurfaces = 0;
  bool m_bInScene = false;
  uint32_t m_nResets = 0;
};

class Direct3D9_c : public Unknown_c {
 public:
  // Adapter 0 only.
  int32_t GetAdapterDisplayMode(uint32_t adapter, DisplayMode_s* out) const;
  // Fails with k_nNotAvailable for the device types the test hook refuses.
  int32_t CreateDevice(uint32_t adapter, DeviceType_e type, uint64_t focusWindow, uint32_t flags,
                       PresentParameters_s* params, Device_c** out);

  // The mode adapter 0 reports (the window layer gives it the screen size).
  static void SetAdapterDisplayMode(const DisplayMode_s& mode);
  // CreateDevice fails for the first `count` attempts (tests of the fallbacks).
  static void FailDeviceCreationsForTests(int count);

 private:
  friend Direct3D9_c* Direct3DCreate9(uint32_t sdkVersion);
  Direct3D9_c() = default;
};

// Null for another SDK version.
Direct3D9_c* Direct3DCreate9(uint32_t sdkVersion);

// Runtime objects alive, for checks that nothing is left behind.
int32_t GetLiveObjectCount();

}  // namespace Direct3D9_n
