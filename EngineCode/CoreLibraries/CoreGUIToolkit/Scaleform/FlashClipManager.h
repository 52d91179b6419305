#pragma once
// The one clip manager: owns the movie player kit's system object, the loader
// with its states and the renderer. This holds the kit set-up; the movie list,
// clip loading, input and drawing build on it.

#include "CoreGUIToolkit/Scaleform/ScaleformKit.h"
#include "CorePtr/PtrTarget.h"
#include "CoreSignals/SignalBase.h"

class FlashClipManager : public PtrTarget_c, public SignalTarget {
 public:
  // Makes the kit's system object with g_ScaleformAllocator, then the loader with
  // its states in order: the plain file opener and zlib support, the URL
  // builder, XML support, the image readers (JPEG, PNG), ActionScript 2 and 3
  // support, parse control 0.
  FlashClipManager();
  ~FlashClipManager() override;

  // Null when there is none.
  static FlashClipManager* GetInstance();

  // Keeps the HAL and makes a renderer on it (releasing earlier ones), with the
  // mesh-cache and glyph-cache parameters. Must precede the first frame drawn.
  void InitRenderer(Scaleform::Render::D3D9::HAL* hal);

  Scaleform::GFx::Loader* GetLoader() const { return m_pLoader; }
  Scaleform::Render::Renderer2D* GetRenderer() const { return m_pRenderer.GetPtr(); }
  Scaleform::Render::D3D9::HAL* GetRenderHAL() const { return m_pRenderHAL.GetPtr(); }

  // The renderer's cache parameters.
  static Scaleform::Render::MeshCacheParams MakeMeshCacheParams();
  static Scaleform::Render::GlyphCacheParams MakeGlyphCacheParams();

 protected:
  Scaleform::Ptr<Scaleform::Render::D3D9::HAL> m_pRenderHAL;
  Scaleform::Ptr<Scaleform::Render::Renderer2D> m_pRenderer;
  Scaleform::System* m_pSystem = nullptr;
  Scaleform::GFx::Loader* m_pLoader = nullptr;
};
