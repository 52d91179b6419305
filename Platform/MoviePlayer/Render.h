#pragma once
// The renderer: draws captured movie frames into the device's frame buffer
// (premultiplied BGRA, top-down rows) with cairo. The cache parameters of the
// kit's renderer are kept and can be read back; this renderer has no caches,
// so they change nothing.

#include <cstdint>

#include "Platform/MoviePlayer/Kernel.h"

namespace MoviePlayer_n {
namespace GFx {
class MovieDisplayHandle;
struct WidgetDef_s;
}  // namespace GFx
namespace Render {

// A frame buffer owned by the device (the window layer).
struct RenderTarget_s {
  uint8_t* pPixels = nullptr;
  int nWidth = 0;
  int nHeight = 0;
  int nPitch = 0;  // bytes per row, at least nWidth * 4
};

// A plain text as a text widget draws it: its lines, each line's advance, and
// the font size (smaller than the widget's when it fits its text) with its
// line height and ascent.
struct TextLayout_s {
  Array<String> cLines;
  Array<double> cWidths;
  double fSize = 0, fLineHeight = 0, fAscent = 0;
};
TextLayout_s LayOutTextWidget(const GFx::WidgetDef_s& def, const String& text);

// The token a display handle's NextCapture is given.
class Context {};

struct MeshCacheParams {
  size_t MemReserve = 0;
  size_t MemLimit = 0;
  size_t MemGranularity = 0;
  size_t LRUTailSize = 0;
  size_t StagingBufferSize = 0;
  // The remaining six budget values, in the kit's order.
  size_t Tuning[6] = {};
};

struct GlyphCacheParams {
  unsigned TextureWidth = 1024, TextureHeight = 1024, NumTextures = 1;
  unsigned MaxSlotHeight = 48, SlotPadding = 2;
  unsigned TexUpdWidth = 256, TexUpdHeight = 512;
  float MaxRasterScale = 1.0f;
  unsigned MaxVectorCacheSize = 500;
  float FauxItalicAngle = 0.25f, FauxBoldRatio = 0.045f, OutlineRatio = 0.01f, ShadowQuality = 1.0f;
  bool Switches[3] = {true, false, true};
};

class MeshCacheConfig {
 public:
  void SetParams(const MeshCacheParams& params) { m_Params = params; }
  const MeshCacheParams& GetParams() const { return m_Params; }

 private:
  MeshCacheParams m_Params;
};

class GlyphCacheConfig {
 public:
  void SetParams(const GlyphCacheParams& params) { m_Params = params; }
  const GlyphCacheParams& GetParams() const { return m_Params; }

 private:
  GlyphCacheParams m_Params;
};

namespace D3D9 {

struct HALInitParams {
  RenderTarget_s Target;
  unsigned ConfigFlags = 0;
};

// The render back end on the device's frame buffer.
class HAL : public RefCountBase {
 public:
  bool InitHAL(const HALInitParams& params);
  bool ShutdownHAL();
  bool IsInitialized() const { return m_bInitialized; }
  // A new frame buffer (after the device changed size).
  void SetRenderTarget(const RenderTarget_s& target) { m_Target = target; }
  const RenderTarget_s& GetRenderTarget() const { return m_Target; }
  // Around a device reset: the target is dropped, then set again.
  void PrepareForReset();
  bool RestoreAfterReset(const RenderTarget_s& target);
  unsigned GetConfigFlags() const { return m_nConfigFlags; }

 private:
  RenderTarget_s m_Target;
  unsigned m_nConfigFlags = 0;
  bool m_bInitialized = false;
};

}  // namespace D3D9

class Renderer2D : public RefCountBase {
 public:
  explicit Renderer2D(D3D9::HAL* hal);
  Context* GetContext() { return &m_Context; }
  MeshCacheConfig* GetMeshCacheConfig() { return &m_MeshCache; }
  GlyphCacheConfig* GetGlyphCacheConfig() { return &m_GlyphCache; }
  // False without an initialised HAL with a frame buffer.
  bool BeginFrame();
  void EndFrame();
  // Draws the capture the handle's last NextCapture took, over what the frame holds.
  void Display(const GFx::MovieDisplayHandle& handle);
  unsigned GetFrameCount() const { return m_nFrames; }
  // Widgets whose drawing left cairo in error (each logged the first time only).
  unsigned GetDrawErrorCount() const { return m_nDrawErrors; }

 private:
  Ptr<D3D9::HAL> m_pHAL;
  Context m_Context;
  MeshCacheConfig m_MeshCache;
  GlyphCacheConfig m_GlyphCache;
  bool m_bInFrame = false;
  unsigned m_nFrames = 0;
  unsigned m_nDrawErrors = 0;
};

}  // namespace Render
}  // namespace MoviePlayer_n
