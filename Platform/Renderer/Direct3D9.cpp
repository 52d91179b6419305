/*
 * Emulates a graphics device on the CPU: surfaces are pixel buffers, and clears and copies are
 * plain memory writes. Direct3DCreate9 gives the runtime object, which creates devices, and a
 * device creates surfaces and textures. Lifetimes run on reference counts, with bindings and
 * textures holding references of their own. A device also tracks the default-pool surfaces it
 * made, and Reset is refused until they are gone. The cooperative level, the adapter mode and the
 * number of creations to fail are shared by the whole process rather than kept per device.
 */
#include "Platform/Renderer/Direct3D9.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

namespace Direct3D9_n {
namespace {

std::atomic<int32_t> g_nLiveObjects{0};
std::atomic<int32_t> g_nCooperativeLevel{k_nOK};
std::atomic<int> g_nFailCreations{0};
DisplayMode_s g_AdapterMode{1920, 1080, 60, e_FormatX8R8G8B8};

// Bounds the size arithmetic: at 16384 a row takes 65536 bytes and a square surface 1 GiB, so the
// pitch fits an int32_t.
constexpr uint32_t k_nMaxSide = 16384;

// Rounds the row's bytes up to a multiple of 64: width 16 gives 64, width 17 needs 68 and gives
// 128. Callers limit the width to k_nMaxSide first, so width * 4 cannot overflow.
int32_t RowPitch(uint32_t width) { return static_cast<int32_t>((width * 4 + 63) & ~63u); }

}  // namespace

Unknown_c::Unknown_c() { ++g_nLiveObjects; }
Unknown_c::~Unknown_c() { --g_nLiveObjects; }

uint32_t Unknown_c::Release() {
  const uint32_t refs = --m_nRefs;
  if (refs == 0) delete this;
  return refs;
}

int32_t GetLiveObjectCount() { return g_nLiveObjects.load(); }

// Only default-pool surfaces keep their owner, so those of other pools do not hold up Reset. A
// zero side, which a back buffer may have, leaves the pixels null. The allocation reads m_nPitch,
// so that member must stay declared before m_pPixels.
Surface_c::Surface_c(Device_c* owner, uint32_t width, uint32_t height, Format_e format, Pool_e pool)
    : m_pOwner(pool == e_PoolDefault ? owner : nullptr),
      m_nWidth(width),
      m_nHeight(height),
      m_nPitch(RowPitch(width)),
      m_eFormat(format),
      m_ePool(pool),
      m_pPixels(width && height ? static_cast<uint8_t*>(std::calloc(static_cast<size_t>(m_nPitch) * height, 1))
                                : nullptr) {
  // Throwing before the surface is registered matters: its destructor will not run, and the device
  // would be left with a dangling entry.
  if (width && height && m_pPixels == nullptr) throw std::bad_alloc();
  if (m_pOwner != nullptr) {
    m_pOwner->m_cDefaultPool.push_back(this);
    ++m_pOwner->m_nDefaultPoolSurfaces;
  }
}

Surface_c::~Surface_c() {
  // The owner is null for other pools, for the back buffer, and once the device has been
  // destroyed.
  if (m_pOwner == nullptr) return;
  auto& pool = m_pOwner->m_cDefaultPool;
  pool.erase(std::remove(pool.begin(), pool.end(), this), pool.end());
  --m_pOwner->m_nDefaultPoolSurfaces;
}

// The lock only refuses a second LockRect; GetPixels still reaches the pixels meanwhile. Callers
// must step rows by the returned Pitch.
int32_t Surface_c::LockRect(LockedRect_s* out) {
  if (out == nullptr || m_bLocked) return k_nInvalidCall;
  m_bLocked = true;
  out->Pitch = m_nPitch;
  out->pBits = GetPixels();
  return k_nOK;
}

int32_t Surface_c::UnlockRect() {
  if (!m_bLocked) return k_nInvalidCall;
  m_bLocked = false;
  return k_nOK;
}

// Drops only the texture's own reference, so a surface obtained from GetSurfaceLevel can outlive
// the texture.
Texture_c::~Texture_c() { m_pLevel0->Release(); }

int32_t Texture_c::GetSurfaceLevel(uint32_t level, Surface_c** out) {
  if (out == nullptr || level != 0) return k_nInvalidCall;
  m_pLevel0->AddRef();
  *out = m_pLevel0;
  return k_nOK;
}

void Device_c::SetCooperativeLevelForTests(int32_t level) { g_nCooperativeLevel.store(level); }

Device_c::Device_c(uint64_t window, const PresentParameters_s& params) : m_nFocusWindow(window), m_Params(params) {
  MakeBackBuffer();
}

Device_c::~Device_c() {
  // These releases may destroy surfaces, which then remove themselves from m_cDefaultPool. They
  // must therefore come before the loop that walks it. The loop clears the owner of the survivors,
  // whose destructors would otherwise reach into a dead device.
  if (m_pRenderTarget != nullptr) m_pRenderTarget->Release();
  if (m_pDepthStencil != nullptr) m_pDepthStencil->Release();
  if (m_pBackBuffer != nullptr) m_pBackBuffer->Release();
  // Surfaces the caller still holds outlive the device.
  for (Surface_c* surface : m_cDefaultPool) surface->m_pOwner = nullptr;
}

void Device_c::MakeBackBuffer() {
  // The back buffer is the device's own: it does not count against Reset.
  m_pBackBuffer =
      new Surface_c(nullptr, m_Params.BackBufferWidth, m_Params.BackBufferHeight, e_FormatA8R8G8B8, e_PoolDefault);
  // The viewport has to follow the new size, or the one from before a Reset would stay in force.
  m_Viewport = Viewport_s{0, 0, m_Params.BackBufferWidth, m_Params.BackBufferHeight, 0.0f, 1.0f};
}

int32_t Device_c::TestCooperativeLevel() { return g_nCooperativeLevel.load(); }

// All checks come before the first release, so a refused Reset leaves the device as it was.
int32_t Device_c::Reset(PresentParameters_s* params) {
  if (params == nullptr || params->BackBufferWidth > k_nMaxSide || params->BackBufferHeight > k_nMaxSide)
    return k_nInvalidCall;
  if (g_nCooperativeLevel.load() == k_nDeviceLost) return k_nDeviceLost;
  // A binding holds a reference, so a surface made here and still bound counts as alive even after
  // the caller released it. Unbind it with a null SetRenderTarget or SetDepthStencilSurface first.
  if (m_nDefaultPoolSurfaces != 0 || m_bInScene) return k_nInvalidCall;
  if (m_pRenderTarget != nullptr) m_pRenderTarget->Release();
  if (m_pDepthStencil != nullptr) m_pDepthStencil->Release();
  m_pRenderTarget = m_pDepthStencil = nullptr;
  m_pBackBuffer->Release();
  m_Params = *params;
  MakeBackBuffer();
  ++m_nResets;
  int32_t expected = k_nDeviceNotReset;
  // Only the not-reset state turns into OK; a loss reported since the check above is kept.
  g_nCooperativeLevel.compare_exchange_strong(expected, k_nOK);
  return k_nOK;
}

// Scenes do not nest, and an open one makes Reset fail until EndScene.
int32_t Device_c::BeginScene() {
  if (m_bInScene) return k_nInvalidCall;
  m_bInScene = true;
  return k_nOK;
}

int32_t Device_c::EndScene() {
  if (!m_bInScene) return k_nInvalidCall;
  m_bInScene = false;
  return k_nOK;
}

int32_t Device_c::Clear(uint32_t count, const void* rects, uint32_t flags, uint32_t color, float, uint32_t) {
  if (count != 0 || rects != nullptr) return k_nInvalidCall;  // whole-viewport clears only
  // Depth and stencil clears are accepted but have no effect.
  if ((flags & e_ClearTarget) == 0) return k_nOK;
  Surface_c* target = GetCurrentRenderTarget();
  // Clips the viewport to the target: X 80 and Width 50 on a target 100 wide fill columns 80 to
  // 99. A viewport starting past the edge fills nothing.
  const uint32_t right = std::min(target->GetWidth(), m_Viewport.X + m_Viewport.Width);
  const uint32_t bottom = std::min(target->GetHeight(), m_Viewport.Y + m_Viewport.Height);
  for (uint32_t y = m_Viewport.Y; y < bottom; ++y) {
    uint8_t* row = target->GetPixels() + static_cast<size_t>(y) * target->GetPitch();
    for (uint32_t x = m_Viewport.X; x < right; ++x) std::memcpy(row + x * 4, &color, 4);
  }
  return k_nOK;
}

int32_t Device_c::SetViewport(const Viewport_s* viewport) {
  if (viewport == nullptr) return k_nInvalidCall;
  m_Viewport = *viewport;
  return k_nOK;
}

int32_t Device_c::GetViewport(Viewport_s* out) const {
  if (out == nullptr) return k_nInvalidCall;
  *out = m_Viewport;
  return k_nOK;
}

// The caller owns the first reference, and the surface blocks Reset until it is destroyed. Running
// out of memory throws std::bad_alloc rather than returning a code.
int32_t Device_c::CreateRenderTarget(uint32_t width, uint32_t height, Format_e format, uint32_t, uint32_t, bool,
                                     Surface_c** out, void*) {
  if (out == nullptr || width == 0 || height == 0 || width > k_nMaxSide || height > k_nMaxSide ||
      format != e_FormatA8R8G8B8)
    return k_nInvalidCall;
  *out = new Surface_c(this, width, height, format, e_PoolDefault);
  return k_nOK;
}

int32_t Device_c::CreateDepthStencilSurface(uint32_t width, uint32_t height, Format_e format, uint32_t, uint32_t, bool,
                                            Surface_c** out, void*) {
  if (out == nullptr || width == 0 || height == 0 || width > k_nMaxSide || height > k_nMaxSide ||
      format != e_FormatD24S8)
    return k_nInvalidCall;
  *out = new Surface_c(this, width, height, format, e_PoolDefault);
  return k_nOK;
}

// The pool is passed on to the level's surface, so a default-pool texture blocks Reset while a
// system-memory one does not.
int32_t Device_c::CreateTexture(uint32_t width, uint32_t height, uint32_t levels, uint32_t, Format_e format,
                                Pool_e pool, Texture_c** out, void*) {
  if (out == nullptr || levels != 1 || width == 0 || height == 0 || width > k_nMaxSide || height > k_nMaxSide ||
      format != e_FormatA8R8G8B8)
    return k_nInvalidCall;
  *out = new Texture_c(new Surface_c(this, width, height, format, pool));
  return k_nOK;
}

int32_t Device_c::SetRenderTarget(uint32_t index, Surface_c* surface) {
  if (index != 0) return k_nInvalidCall;
  if (surface != nullptr && (surface->GetPool() != e_PoolDefault || surface->GetFormat() != e_FormatA8R8G8B8))
    return k_nInvalidCall;
  // Taking the new reference before dropping the old one keeps the surface alive when it is set
  // again and the binding holds its last reference.
  if (surface != nullptr) surface->AddRef();
  if (m_pRenderTarget != nullptr) m_pRenderTarget->Release();
  m_pRenderTarget = surface;
  Surface_c* current = GetCurrentRenderTarget();
  // Each call resets the viewport to the whole target, so a custom one must be set afterwards.
  m_Viewport = Viewport_s{0, 0, current->GetWidth(), current->GetHeight(), 0.0f, 1.0f};
  return k_nOK;
}

int32_t Device_c::SetDepthStencilSurface(Surface_c* surface) {
  if (surface != nullptr) surface->AddRef();
  if (m_pDepthStencil != nullptr) m_pDepthStencil->Release();
  m_pDepthStencil = surface;
  return k_nOK;
}

Surface_c* Device_c::GetCurrentRenderTarget() { return m_pRenderTarget != nullptr ? m_pRenderTarget : m_pBackBuffer; }

int32_t Device_c::GetRenderTargetData(Surface_c* target, Surface_c* dest) {
  if (target == nullptr || dest == nullptr || target->GetPool() != e_PoolDefault ||
      dest->GetPool() != e_PoolSystemMem || target->GetWidth() != dest->GetWidth() ||
      target->GetHeight() != dest->GetHeight() || target->GetFormat() != dest->GetFormat())
    return k_nInvalidCall;
  // A device that is not reset is reported as lost here too.
  if (g_nCooperativeLevel.load() != k_nOK) return k_nDeviceLost;
  // Copies the pixels only, not the row padding: 68 of 128 bytes at width 17.
  const size_t row = static_cast<size_t>(target->GetWidth()) * 4;
  for (uint32_t y = 0; y < target->GetHeight(); ++y)
    std::memcpy(dest->GetPixels() + static_cast<size_t>(y) * dest->GetPitch(),
                target->GetPixels() + static_cast<size_t>(y) * target->GetPitch(), row);
  return k_nOK;
}

int32_t Direct3D9_c::GetAdapterDisplayMode(uint32_t adapter, DisplayMode_s* out) const {
  if (adapter != 0 || out == nullptr) return k_nInvalidCall;
  *out = g_AdapterMode;
  return k_nOK;
}

void Direct3D9_c::SetAdapterDisplayMode(const DisplayMode_s& mode) { g_AdapterMode = mode; }

void Direct3D9_c::FailDeviceCreationsForTests(int count) { g_nFailCreations.store(count); }

int32_t Direct3D9_c::CreateDevice(uint32_t adapter, DeviceType_e, uint64_t focusWindow, uint32_t,
                                  PresentParameters_s* params, Device_c** out) {
  if (adapter != 0 || params == nullptr || out == nullptr || params->BackBufferWidth > k_nMaxSide ||
      params->BackBufferHeight > k_nMaxSide)
    return k_nInvalidCall;
  // Invalid arguments are turned away above and do not use up a failure. With a count of 2, two
  // valid calls fail and the third creates a device.
  if (g_nFailCreations.load() > 0) {
    --g_nFailCreations;
    return k_nNotAvailable;
  }
  *out = new Device_c(focusWindow, *params);
  return k_nOK;
}

Direct3D9_c* Direct3DCreate9(uint32_t sdkVersion) { return sdkVersion == k_nSdkVersion ? new Direct3D9_c() : nullptr; }

}  // namespace Direct3D9_n
