#pragma once
// The one clip manager: owns the movie player kit's system object, the loader
// with its states and the renderer; loads top-level movies (index 0 of the list
// is the front movie), makes "GUIFramework.swf" (in any case) the framework
// movie that hosts the inner clips and the script classes, asks the framework
// to load and unload clips, feeds input to the movies, advances them at most
// once between two frames drawn and draws their captured frames back to front.
//
// Main thread only. m_RenderLock guards only the captured render list, so the
// movie list can change while a frame is drawn.

#include <map>
#include <mutex>
#include <vector>

#include "CoreGUIToolkit/Scaleform/FlashEnumRegistry.h"
#include "CoreGUIToolkit/Scaleform/SFMovieClip.h"
#include "CoreGUIToolkit/Scaleform/SFMovieWrapper.h"
#include "CoreGUIToolkit/Scaleform/ScaleformKit.h"
#include "CorePtr/Ptr.h"
#include "CorePtr/PtrTarget.h"
#include "CoreSignals/Signal.h"
#include "CoreString/String.h"
#include "CoreUtils/GeometricTypes.h"

class FlashClipManager : public PtrTarget_c, public SignalTarget {
 public:
  // Double-click time published to the framework when no "DoubleClickTime" setting says otherwise.
  static constexpr uint32_t k_nDefaultDoubleClickTimeMs = 500;

  // Emitted when the framework movie is unloaded, and when a new framework movie replaces a loaded one.
  Signal<void> SignalFrameworkUnloaded;
  // Emitted after a framework movie has been loaded and set up.
  Signal<void> SignalFrameworkLoaded;
  // The flag the framework's script passes to FlashKeyboardFocusChanged.
  Signal<void, bool> SignalKeyboardFocusChanged;

  // Makes the kit's system object with g_ScaleformAllocator, then the loader with
  // its states in order: the plain file opener and zlib support, the URL
  // builder, XML support, the image readers (JPEG, PNG), ActionScript 2 and 3
  // support, parse control 0. The enumeration tables are held from the start;
  // then the script class GUIFramework.SFClipLoaderBase is declared.
  FlashClipManager();
  // Unloads "GUIFramework.swf" first.
  ~FlashClipManager() override;

  // Null when there is none.
  static FlashClipManager* GetInstance();
  // Replaces the delivery of weak pointers' death notices that runs after
  // every advance and in the framework's final sweep (null: the real one). Tests.
  using DispatchObjectDied_t = bool (*)();
  static void SetDispatchObjectDiedForTests(DispatchObjectDied_t dispatch);
  // The "DoubleClickTime" setting when it is a positive number, else 500.
  static uint32_t GetDoubleClickTime();

  // Keeps the HAL and makes a renderer on it (releasing earlier ones), with the
  // mesh-cache and glyph-cache parameters. Must precede the first frame drawn.
  void InitRenderer(Scaleform::Render::D3D9::HAL* hal);

  // A movie already loaded under the path is dropped first. Null when the file
  // does not load.
  Ptr_c<SFMovieWrapper> LoadMovie(const String& path);
  // The first movie loaded under exactly this path (case-sensitive), if any.
  void UnloadMovie(const String& path);
  // Unloads every clip of the framework, restarts it and sweeps its garbage.
  void UnloadAllClips();
  // "rdb:12:34" -> "rdb_12_34"; otherwise '.' and '/' become '_', lower case,
  // a trailing "_swf" dropped ("GUI/Main.SWF" -> "gui_main").
  static String MakeInstanceName(const String& url);
  // The clip under url's instance name; a new one asks the framework to load
  // it. Null without a framework movie.
  Ptr_c<SFMovieClip> LoadClip(const String& url, bool flag, int a, int b, const Scaleform::GFx::Value& initObject);
  // LoadClip, then SFMovieClip::WaitUntilLoaded.
  Ptr_c<SFMovieClip> LoadClipAndWait(const String& url, bool flag, int a, int b,
                                     const Scaleform::GFx::Value& initObject);
  // An entry exists under the instance name and has reported loaded.
  bool IsClipLoaded(const String& url) const;
  void UnloadClip(const String& url);

  // The framework's reports; the clip name is the text after the path's last '.'.
  void OnClipLoaded(const String& path, bool success);
  void OnClipUnloaded(const String& path);

  // Advances every movie once between two Render calls, after emitting the
  // settings changes that other threads queued (ASDistributedValue).
  void Advance(float deltaSeconds);
  // Takes the movie list as the one the next Render draws.
  void CaptureFrame();
  // Draws the captured movies, the front movie last.
  void Render();

  void SetViewportSize(const Point& size);

  // Input in window pixels. Each does nothing (false) while input is disabled.
  void OnMouseMove(const Point& point);
  // Brings the first movie hit to the front; true when one was hit.
  bool OnMouseDown(const Point& point, int button);
  bool OnMouseUp(const Point& point, int button);
  bool OnMouseWheel(const Point& point, float delta);
  // Key (and with down, the text as a character) to the front movie only.
  bool OnKey(int keyCode, const String& text, bool down);
  // False when IsHitTestEnabled is false; else whether any movie is hit.
  bool HitTest(const Point& point);

  virtual void UserHook(uint32_t value);
  virtual bool IsHitTestEnabled();

  const Ptr_c<SFMovieWrapper>& GetFrameworkClip() const { return m_pFrameworkClip; }
  Ptr_c<SFMovieWrapper> GetFrontClip() const;
  const std::vector<Ptr_c<SFMovieWrapper>>& GetClips() const { return m_cClips; }
  Ptr_c<SFMovieClip> FindClip(const String& instanceName) const;
  void SetMouseEnabled(bool enabled);
  // The cursor-request flag of the first movie hit, else 0.
  int GetCursorRequestAt(const Point& point);
  void ReloadFramework();
  // The interface's named integer tables (FlashEnumRegistry.h), published into
  // the framework movie. AddEnum stores an entry and publishes it at once;
  // nothing is published while no framework movie is loaded. LoadMovie calls
  // PublishAllEnums when a framework movie has loaded.
  void AddEnum(const String& table, const String& qualifiedName, int32_t value);
  void PublishEnum(const String& table, const String& name, int32_t value);
  void PublishAllEnums();
  FlashEnumRegistry& GetEnums() { return m_cEnums; }
  const Point& GetViewportSize() const { return m_ViewportSize; }

  Scaleform::GFx::Loader* GetLoader() const { return m_pLoader; }
  Scaleform::Render::Renderer2D* GetRenderer() const { return m_pRenderer.GetPtr(); }
  Scaleform::Render::D3D9::HAL* GetRenderHAL() const { return m_pRenderHAL.GetPtr(); }

  // The renderer's cache parameters.
  static Scaleform::Render::MeshCacheParams MakeMeshCacheParams();
  static Scaleform::Render::GlyphCacheParams MakeGlyphCacheParams();

 protected:
  void DeclareClipLoaderClass();
  bool DispatchObjectDied();

  Scaleform::Ptr<Scaleform::Render::D3D9::HAL> m_pRenderHAL;
  Scaleform::Ptr<Scaleform::Render::Renderer2D> m_pRenderer;
  Scaleform::System* m_pSystem = nullptr;
  int m_bRenderDisabled = 0;
  int m_bInputDisabled = 0;
  Scaleform::GFx::Loader* m_pLoader = nullptr;
  Point m_ViewportSize;
  Ptr_c<SFMovieWrapper> m_pFrameworkClip;
  std::vector<Ptr_c<SFMovieWrapper>> m_cClips;
  std::vector<Ptr_c<SFMovieWrapper>> m_cRenderList;
  std::mutex m_RenderLock;
  uint8_t m_bAdvanced = 0;
  std::map<String, Ptr_c<SFMovieClip>> m_cClipsByName;
  FlashEnumRegistry m_cEnums;
};
