#include "CoreGUIToolkit/Scaleform/FlashClipManager.h"

#include "CoreGUIToolkit/Scaleform/ScaleformAllocator.h"
#include "CoreGUIToolkit/Scaleform/ScaleformURLBuilder.h"

namespace {
FlashClipManager* s_pInstance = nullptr;
}

FlashClipManager::FlashClipManager() {
  s_pInstance = this;
  m_pSystem = new Scaleform::System(&g_ScaleformAllocator);
  using namespace Scaleform::GFx;
  Scaleform::Ptr<FileOpener> opener(new FileOpener());
  Scaleform::Ptr<ZlibSupport> zlib(new ZlibSupport());
  m_pLoader = new Loader(opener.GetPtr(), zlib.GetPtr());
  Scaleform::Ptr<ScaleformURLBuilder> urls(new ScaleformURLBuilder());
  m_pLoader->SetState(State_URLBuilder, urls.GetPtr());
  Scaleform::Ptr<XMLSupport> xml(new XMLSupport());
  m_pLoader->SetState(State_XMLSupport, xml.GetPtr());
  // TGA and DDS images are not read by this player.
  Scaleform::Ptr<ImageFileHandlerRegistry> images(new ImageFileHandlerRegistry());
  images->AddHandler(CreateJPEGSupport());
  images->AddHandler(CreatePNGSupport());
  m_pLoader->SetState(State_ImageFileHandlerRegistry, images.GetPtr());
  Scaleform::Ptr<AS2Support> as2(new AS2Support());
  m_pLoader->SetState(State_AS2Support, as2.GetPtr());
  Scaleform::Ptr<AS3Support> as3(new AS3Support());
  m_pLoader->SetState(State_AS3Support, as3.GetPtr());
  Scaleform::Ptr<ParseControl> parse(new ParseControl(0));
  m_pLoader->SetState(State_ParseControl, parse.GetPtr());
}

FlashClipManager::~FlashClipManager() {
  if (s_pInstance == this) s_pInstance = nullptr;
  delete m_pLoader;
  m_pLoader = nullptr;
  m_pRenderHAL = Scaleform::Ptr<Scaleform::Render::D3D9::HAL>();
  m_pRenderer = Scaleform::Ptr<Scaleform::Render::Renderer2D>();
  delete m_pSystem;
  m_pSystem = nullptr;
}

FlashClipManager* FlashClipManager::GetInstance() { return s_pInstance; }

Scaleform::Render::MeshCacheParams FlashClipManager::MakeMeshCacheParams() {
  Scaleform::Render::MeshCacheParams p;
  p.MemReserve = 0x300000;
  p.MemLimit = 0xC00000;
  p.MemGranularity = 0x300000;
  p.LRUTailSize = 0x400000;
  p.StagingBufferSize = 0x200000;
  const size_t tuning[6] = {0x40000, 24, 5, 8192, 0x4000, 6144};
  for (int i = 0; i < 6; ++i) p.Tuning[i] = tuning[i];
  return p;
}

Scaleform::Render::GlyphCacheParams FlashClipManager::MakeGlyphCacheParams() {
  Scaleform::Render::GlyphCacheParams p;
  p.TextureWidth = 1024;
  p.TextureHeight = 1024;
  p.NumTextures = 1;
  p.MaxSlotHeight = 48;
  p.SlotPadding = 2;
  p.TexUpdWidth = 256;
  p.TexUpdHeight = 512;
  p.MaxRasterScale = 1.0f;
  p.MaxVectorCacheSize = 500;
  p.FauxItalicAngle = 0.25f;
  p.FauxBoldRatio = 0.045f;
  p.OutlineRatio = 0.01f;
  p.ShadowQuality = 1.0f;
  p.Switches[0] = true;
  p.Switches[1] = false;
  p.Switches[2] = true;
  return p;
}

void FlashClipManager::InitRenderer(Scaleform::Render::D3D9::HAL* hal) {
  m_pRenderHAL = Scaleform::Ptr<Scaleform::Render::D3D9::HAL>::Share(hal);
  m_pRenderer = Scaleform::Ptr<Scaleform::Render::Renderer2D>(new Scaleform::Render::Renderer2D(hal));
  m_pRenderer->GetMeshCacheConfig()->SetParams(MakeMeshCacheParams());
  m_pRenderer->GetGlyphCacheConfig()->SetParams(MakeGlyphCacheParams());
}
