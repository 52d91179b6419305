/*
 * Owns the open movies and the clips loaded inside the framework movie, and carries time, input
 * and drawing to them. The movie loaded under the framework path becomes the script binding's
 * current movie and hosts the named clips. A frame goes through Advance, CaptureFrame and Render:
 * Advance works once until Render clears its flag, and CaptureFrame hands Render a copy of the
 * movie list under the render lock. Scripts may load or unload movies during a call, so event
 * delivery walks copies of the list that hold references.
 */
#include "CoreGUIToolkit/Scaleform/FlashClipManager.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "CoreDebug/Assert.h"
#include "CoreGUIToolkit/Scaleform/ASClasses/ASDistributedValue.h"
#include "CoreGUIToolkit/Scaleform/ASClasses/ASWeakPtr.h"
#include "CoreGUIToolkit/Scaleform/ActionScriptClass.h"
#include "CoreGUIToolkit/Scaleform/Fpu53Scope.h"
#include "CoreGUIToolkit/Scaleform/SFClipLoader.h"
#include "CoreGUIToolkit/Scaleform/SFMember.h"
#include "CoreGUIToolkit/Scaleform/ScaleformAllocator.h"
#include "CoreGUIToolkit/Scaleform/ScaleformURLBuilder.h"
#include "CoreUtils/DistributedValue.h"

using Scaleform::GFx::Value;

namespace {

FlashClipManager* s_pInstance = nullptr;
FlashClipManager::DispatchObjectDied_t s_pDispatchForTests = nullptr;

const char k_szFramework[] = "GUIFramework.swf";
constexpr unsigned k_nSweepPasses = 100;
constexpr float k_fSweepStepSeconds = 0.02f;

// The whole path must match, in any letter case: "guiframework.SWF" counts, "gui/GUIFramework.swf"
// does not.
bool IsFrameworkPath(const String& path) {
  String framework(k_szFramework);
  return path.GetLength() == framework.GetLength() && path.CompareNoCase(framework) == 0;
}

// One "%d" of a scanf: optional white space, sign and digits; clamped to int.
bool ScanInt(const char*& p, int& out) {
  char* end = nullptr;
  long value = strtol(p, &end, 10);
  // strtol leaves end at the start when it finds no digits; p and out then stay as they were.
  if (end == p) return false;
  out = int(std::clamp<long>(value, INT_MIN, INT_MAX));
  p = end;
  return true;
}

// The text after the path's last '.', or the whole path.
String ClipNameOf(const String& path) {
  // "_root.rdb_1_2" gives "rdb_1_2", the key that MakeInstanceName builds for the same clip.
  const std::string& text = path.GetStdString();
  size_t dot = text.rfind('.');
  return dot == std::string::npos ? path : String(text.substr(dot + 1));
}

}  // namespace

FlashClipManager::FlashClipManager() {
  s_pInstance = this;
  // Created first and deleted last, because the kit objects made in between use its allocator.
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
  // While no movie is current this only enters the class in the registry; SetMovie installs it
  // once the framework is loaded.
  SFClipLoader::RegisterClass();
}

FlashClipManager::~FlashClipManager() {
  UnloadMovie(String(k_szFramework));
  // A framework loaded under another spelling is still the current movie.
  if (m_pFrameworkClip && ActionScriptClass::GetMovie().GetPtr() == m_pFrameworkClip->GetMovie())
    ActionScriptClass::SetMovie(nullptr);
  // A manager constructed later has already replaced the pointer, and must not be cleared by the
  // older one.
  if (s_pInstance == this) s_pInstance = nullptr;
  delete m_pLoader;
  m_pLoader = nullptr;
  m_pRenderHAL = Scaleform::Ptr<Scaleform::Render::D3D9::HAL>();
  m_pRenderer = Scaleform::Ptr<Scaleform::Render::Renderer2D>();
  // The movies go before the system object whose allocator they came from.
  m_cClipsByName.clear();
  {
    // The captured list holds references too, so it has to be emptied for the movies to be freed
    // before the system object.
    std::lock_guard<std::mutex> lock(m_RenderLock);
    m_cRenderList.clear();
  }
  m_cClips.clear();
  m_pFrameworkClip = nullptr;
  delete m_pSystem;
  m_pSystem = nullptr;
}

FlashClipManager* FlashClipManager::GetInstance() { return s_pInstance; }

void FlashClipManager::SetDispatchObjectDiedForTests(DispatchObjectDied_t dispatch) { s_pDispatchForTests = dispatch; }

uint32_t FlashClipManager::GetDoubleClickTime() {
  String name("DoubleClickTime");
  if (DistributedValue_c::DoesVariableExist(name)) {
    double ms = DistributedValue_c::GetDValue(name).GetDouble();
    // The range is checked before the cast because converting an out-of-range double is undefined.
    // 250.7 gives 250; 0.5, negative values and NaN fall through to the default.
    if (ms >= 1.0 && ms <= double(UINT32_MAX)) return uint32_t(ms);
  }
  return k_nDefaultDoubleClickTimeMs;
}

Ptr_c<SFMovieWrapper> FlashClipManager::LoadMovie(const String& path) {
  // An open movie of the same name goes first, so it is gone even when the load below fails.
  UnloadMovie(path);
  Scaleform::Ptr<Scaleform::GFx::MovieDef> def =
      m_pLoader->CreateMovie(path.GetCString(), Scaleform::GFx::Loader::LoadWaitFrame1, 0);
  if (!def) return Ptr_c<SFMovieWrapper>();
  Scaleform::GFx::MemoryParams params;
  params.HeapFlags = 0;
  params.MinAlignment = 16;
  params.Granularity = 8192;
  params.Reserve = 8192;
  params.Threshold = ~size_t(0);
  params.Limit = 0;
  params.HeapId = 0;
  params.Arena = 0;
  params.HeapLimitMultiplier = 0.25f;
  // With both collection triggers at their largest value, garbage is in practice collected by
  // explicit ForceCollectGarbage calls, such as those in UnloadAllClips and OnClipUnloaded.
  params.MaxCollectionRoots = ~0u;
  params.FramesBetweenCollections = ~0u;
  // False leaves the first frame unrun at creation, which gives time to publish the classes, the
  // double-click speed and the enums its scripts may use.
  Scaleform::Ptr<Scaleform::GFx::Movie> movie = def->CreateInstance(params, false, nullptr);
  if (!movie) {
    vkCheckAt(false, "flashMovie", "FlashClipManager", 257);
    return Ptr_c<SFMovieWrapper>();
  }
  Ptr_c<SFMovieWrapper> wrapper = Ptr_c<SFMovieWrapper>::Adopt(new SFMovieWrapper(movie.GetPtr(), path));
  // A new movie joins at the back: it is drawn beneath the others and gets no keys while another
  // movie is in front.
  m_cClips.push_back(wrapper);
  wrapper->SetViewport(m_ViewportSize);
  if (IsFrameworkPath(path)) {
    // UnloadMovie compares names exactly, so a framework opened under a different letter case is
    // still set here. Its listeners hear of the unload before the pointer changes.
    if (m_pFrameworkClip) SignalFrameworkUnloaded.Emit();
    m_pFrameworkClip = wrapper;
    // The order matters: the movie must be current before variables are set in it, and listeners
    // are told last, when classes and enums are in place.
    ActionScriptClass::SetMovie(movie.GetPtr());
    SFSetVariableNumber("_global.s_DoubleClickSpeed", GetDoubleClickTime());
    PublishAllEnums();
    SignalFrameworkLoaded.Emit();
  }
  return wrapper;
}

void FlashClipManager::AddEnum(const String& table, const String& qualifiedName, int32_t value) {
  // Without a framework the registry is given a null movie; LoadMovie publishes the whole registry
  // when a framework arrives.
  m_cEnums.AddEnum(m_pFrameworkClip ? m_pFrameworkClip->GetMovie() : nullptr, table, qualifiedName, value);
}

void FlashClipManager::PublishEnum(const String& table, const String& name, int32_t value) {
  FlashEnumRegistry::PublishEnum(m_pFrameworkClip ? m_pFrameworkClip->GetMovie() : nullptr, table, name, value);
}

void FlashClipManager::PublishAllEnums() {
  m_cEnums.PublishAllEnums(m_pFrameworkClip ? m_pFrameworkClip->GetMovie() : nullptr);
}

void FlashClipManager::UnloadMovie(const String& path) {
  auto it = std::find_if(m_cClips.begin(), m_cClips.end(),
                         [&](const Ptr_c<SFMovieWrapper>& clip) { return clip->GetName() == path; });
  if (it == m_cClips.end()) return;
  // This reference keeps the wrapper alive through the scripts and signals below, after which the
  // iterator can no longer be trusted.
  Ptr_c<SFMovieWrapper> wrapper = *it;
  if (wrapper == m_pFrameworkClip) {
    // The clips live inside the framework movie, so they are unloaded while it is still set and
    // current. Listeners of the signal already see no framework, but the script classes stay
    // installed until SetMovie(nullptr) after it.
    UnloadAllClips();
    m_cClipsByName.clear();
    m_pFrameworkClip = nullptr;
    SignalFrameworkUnloaded.Emit();
    ActionScriptClass::SetMovie(nullptr);
  }
  // Scripts run above may have changed the list.
  it = std::find(m_cClips.begin(), m_cClips.end(), wrapper);
  if (it != m_cClips.end()) m_cClips.erase(it);
}

void FlashClipManager::UnloadAllClips() {
  // Unloading a clip can lead to OnClipUnloaded, which erases from the map, so the loop walks a
  // copy.
  std::map<String, Ptr_c<SFMovieClip>> clips = m_cClipsByName;
  for (auto& entry : clips) entry.second->UnloadFlash();
  Ptr_c<SFMovieWrapper> framework = m_pFrameworkClip;
  if (!framework || framework->GetMovie() == nullptr) return;
  framework->GetMovie()->Restart();
  // Each pass advances the movie, collects garbage and reports dead objects; handlers of those
  // deaths may release more, hence the repeats. The loop ends once nothing is reported, or after
  // 100 passes of 0.02 s, which is 2 s of movie time.
  for (unsigned pass = 0; pass < k_nSweepPasses; ++pass) {
    framework->Advance(k_fSweepStepSeconds);
    framework->GetMovie()->ForceCollectGarbage();
    if (!DispatchObjectDied()) break;
  }
}

// "rdb:1000:42" becomes "rdb_1000_42", and text after the second number is ignored. Other urls
// become lower case with dots and slashes replaced: "Gui/Login.swf" gives "gui_login". A dot left
// in the name would make ClipNameOf cut it short.
String FlashClipManager::MakeInstanceName(const String& url) {
  const char* p = url.GetCString();
  int type = 0, instance = 0;
  if (strncmp(p, "rdb:", 4) == 0) {
    p += 4;
    if (ScanInt(p, type) && *p == ':' && (++p, ScanInt(p, instance)))
      return String::Formatted("rdb_%d_%d", type, instance);
  }
  String name = url.ReplaceChars(String("."), '_').ReplaceChars(String("/"), '_');
  name.ToLower();
  // Runs after the lowering, so ".SWF" is dropped as well.
  if (name.EndsWith(String("_swf"))) name = String(name.GetStdString().substr(0, size_t(name.GetLength() - 4)));
  return name;
}

Ptr_c<SFMovieClip> FlashClipManager::LoadClip(const String& url, bool flag, int a, int b, const Value& initObject) {
  String name = MakeInstanceName(url);
  auto it = m_cClipsByName.find(name);
  // A clip already known is returned as it is, loaded or not; the other arguments are then
  // ignored.
  if (it != m_cClipsByName.end()) return it->second;
  if (!m_pFrameworkClip) return Ptr_c<SFMovieClip>();
  Ptr_c<SFMovieClip> clip = Ptr_c<SFMovieClip>::Adopt(new SFMovieClip(m_pFrameworkClip, name));
  // Stored before the load starts, so that an OnClipLoaded arriving during LoadFlash finds this
  // clip instead of making a second one.
  m_cClipsByName[name] = clip;
  clip->LoadFlash(url, flag, a, b, initObject);
  return clip;
}

Ptr_c<SFMovieClip> FlashClipManager::LoadClipAndWait(const String& url, bool flag, int a, int b,
                                                     const Value& initObject) {
  Ptr_c<SFMovieClip> clip = LoadClip(url, flag, a, b, initObject);
  if (clip) clip->WaitUntilLoaded();
  return clip;
}

bool FlashClipManager::IsClipLoaded(const String& url) const {
  auto it = m_cClipsByName.find(MakeInstanceName(url));
  return it != m_cClipsByName.end() && it->second->IsLoaded();
}

void FlashClipManager::UnloadClip(const String& url) {
  auto it = m_cClipsByName.find(MakeInstanceName(url));
  if (it == m_cClipsByName.end()) return;
  Ptr_c<SFMovieClip> clip = it->second;
  // The map entry stays until OnClipUnloaded removes it; the local reference keeps the clip alive
  // if that happens during the call.
  clip->UnloadFlash();
}

Ptr_c<SFMovieClip> FlashClipManager::FindClip(const String& instanceName) const {
  auto it = m_cClipsByName.find(instanceName);
  return it == m_cClipsByName.end() ? Ptr_c<SFMovieClip>() : it->second;
}

void FlashClipManager::OnClipLoaded(const String& path, bool success) {
  String name = ClipNameOf(path);
  // A clip that did not come through LoadClip has no entry yet and gets one here.
  Ptr_c<SFMovieClip>& entry = m_cClipsByName[name];
  if (!entry) entry = Ptr_c<SFMovieClip>::Adopt(new SFMovieClip(m_pFrameworkClip, name));
  // OnLoaded may change the map and leave the entry reference dangling, so the work goes on with a
  // counted copy.
  Ptr_c<SFMovieClip> clip = entry;
  clip->OnLoaded(success);
  if (!success) {
    auto it = m_cClipsByName.find(name);
    // Erased only if the name still belongs to this clip, since a listener may have stored a new
    // one. With the failed clip gone, the next LoadClip tries again.
    if (it != m_cClipsByName.end() && it->second == clip) m_cClipsByName.erase(it);
  }
}

void FlashClipManager::OnClipUnloaded(const String& path) {
  String name = ClipNameOf(path);
  auto it = m_cClipsByName.find(name);
  if (it != m_cClipsByName.end()) {
    Ptr_c<SFMovieClip> clip = it->second;
    clip->SignalUnloaded.Emit(clip.Get());
    // Listeners may have erased or replaced the entry, so the old iterator is not reused.
    it = m_cClipsByName.find(name);
    if (it != m_cClipsByName.end() && it->second == clip) m_cClipsByName.erase(it);
  }
  if (m_pFrameworkClip && m_pFrameworkClip->GetMovie()) m_pFrameworkClip->GetMovie()->ForceCollectGarbage();
}

bool FlashClipManager::DispatchObjectDied() {
  return s_pDispatchForTests != nullptr ? s_pDispatchForTests() : asc::ASWeakPtr::DispatchObjectDied();
}

void FlashClipManager::Advance(float deltaSeconds) {
  // Further calls before the next Render do nothing, so movie time moves at most once per rendered
  // frame.
  if (m_bAdvanced) return;
  m_bAdvanced = 1;
  Fpu53Scope precision;
  // Settings changed on other threads reach the scripts before they advance.
  asc::ASDistributedValue::DispatchChanges();
  std::vector<Ptr_c<SFMovieWrapper>> clips = m_cClips;
  for (const Ptr_c<SFMovieWrapper>& clip : clips) clip->Advance(deltaSeconds);
  DispatchObjectDied();
}

void FlashClipManager::CaptureFrame() {
  std::lock_guard<std::mutex> lock(m_RenderLock);
  // The copied references keep a movie alive until Render has drawn it, even if it is unloaded in
  // between.
  m_cRenderList = m_cClips;
}

void FlashClipManager::Render() {
  // Cleared even when drawing is disabled; otherwise Advance would stay blocked.
  m_bAdvanced = 0;
  std::vector<Ptr_c<SFMovieWrapper>> list;
  {
    std::lock_guard<std::mutex> lock(m_RenderLock);
    // Swapping keeps the lock short and empties the list: a second Render without a new
    // CaptureFrame draws no movie.
    list.swap(m_cRenderList);
  }
  if (m_bRenderDisabled == 0 && m_pRenderer) {
    m_pRenderer->BeginFrame();
    // Drawn from back to front, so the first movie in the list ends up on top.
    for (size_t i = list.size(); i-- > 0;) {
      Scaleform::GFx::Movie* movie = list[i]->GetMovie();
      if (movie == nullptr) continue;
      Scaleform::GFx::MovieDisplayHandle handle = movie->GetDisplayHandle();
      if (handle.NextCapture(m_pRenderer->GetContext())) m_pRenderer->Display(handle);
    }
    m_pRenderer->EndFrame();
  }
}

void FlashClipManager::SetViewportSize(const Point& size) {
  // Kept for movies loaded later, which get it in LoadMovie.
  m_ViewportSize = size;
  for (const Ptr_c<SFMovieWrapper>& clip : std::vector<Ptr_c<SFMovieWrapper>>(m_cClips)) clip->SetViewport(size);
}

void FlashClipManager::OnMouseMove(const Point& point) {
  if (m_bInputDisabled) return;
  for (const Ptr_c<SFMovieWrapper>& clip : std::vector<Ptr_c<SFMovieWrapper>>(m_cClips)) clip->SendMouseMove(point);
}

bool FlashClipManager::OnMouseDown(const Point& point, int button) {
  if (m_bInputDisabled) return false;
  bool hit = false;
  for (size_t i = 0; i < m_cClips.size(); ++i) {
    Ptr_c<SFMovieWrapper> clip = m_cClips[i];
    if (!clip->HitTest(point)) continue;
    hit = true;
    // The hit test runs script: find the movie again before moving it to the front.
    auto it = std::find(m_cClips.begin(), m_cClips.end(), clip);
    // Only the two places are exchanged: with A, B, C and a hit on C the order becomes C, B, A.
    // The movie is now drawn on top and receives the keys.
    if (it != m_cClips.end() && it != m_cClips.begin()) std::iter_swap(m_cClips.begin(), it);
    break;
  }
  // Every movie gets the press, not just the one hit; the result only tells whether the point was
  // over one.
  for (const Ptr_c<SFMovieWrapper>& clip : std::vector<Ptr_c<SFMovieWrapper>>(m_cClips))
    clip->SendMouseDown(point, button);
  return hit;
}

bool FlashClipManager::OnMouseUp(const Point& point, int button) {
  if (m_bInputDisabled) return false;
  // Tested before delivery, because handling the release may change what lies under the point.
  bool hit = HitTest(point);
  for (const Ptr_c<SFMovieWrapper>& clip : std::vector<Ptr_c<SFMovieWrapper>>(m_cClips))
    clip->SendMouseUp(point, button);
  return hit;
}

bool FlashClipManager::OnMouseWheel(const Point& point, float delta) {
  if (m_bInputDisabled) return false;
  bool hit = false;
  // Unlike the buttons, the wheel reaches only movies under the point, but all of them rather than
  // just the frontmost.
  for (const Ptr_c<SFMovieWrapper>& clip : std::vector<Ptr_c<SFMovieWrapper>>(m_cClips)) {
    if (!clip->HitTest(point)) continue;
    hit = true;
    clip->SendMouseWheel(point, delta);
  }
  return hit;
}

bool FlashClipManager::OnKey(int keyCode, const String& text, bool down) {
  if (m_bInputDisabled) return false;
  // Keys go to the front movie alone. True means that there was one, not that it used the key.
  Ptr_c<SFMovieWrapper> front = GetFrontClip();
  if (!front) return false;
  front->SendKey(keyCode, down);
  if (down && !text.IsEmpty()) front->SendChar(text);
  return true;
}

bool FlashClipManager::HitTest(const Point& point) {
  if (m_bInputDisabled) return false;
  if (!IsHitTestEnabled()) return false;
  for (const Ptr_c<SFMovieWrapper>& clip : std::vector<Ptr_c<SFMovieWrapper>>(m_cClips))
    if (clip->HitTest(point)) return true;
  return false;
}

void FlashClipManager::UserHook(uint32_t) {}

bool FlashClipManager::IsHitTestEnabled() { return true; }

Ptr_c<SFMovieWrapper> FlashClipManager::GetFrontClip() const {
  return m_cClips.empty() ? Ptr_c<SFMovieWrapper>() : m_cClips.front();
}

void FlashClipManager::SetMouseEnabled(bool enabled) {
  // The kit handles the mouse by number of cursors, so a count of 0 turns it off for the movie.
  for (const Ptr_c<SFMovieWrapper>& clip : m_cClips)
    if (clip->GetMovie()) clip->GetMovie()->SetMouseCursorCount(enabled ? 1 : 0);
}

int FlashClipManager::GetCursorRequestAt(const Point& point) {
  // The first hit in list order is the frontmost movie, and it alone decides the cursor.
  for (const Ptr_c<SFMovieWrapper>& clip : std::vector<Ptr_c<SFMovieWrapper>>(m_cClips))
    if (clip->HitTest(point)) return clip->GetCursorRequested();
  return 0;
}

void FlashClipManager::ReloadFramework() {
  // Clips that were open in the old framework are unloaded with it and are not reopened here.
  UnloadMovie(String(k_szFramework));
  LoadMovie(String(k_szFramework));
}

Scaleform::Render::MeshCacheParams FlashClipManager::MakeMeshCacheParams() {
  Scaleform::Render::MeshCacheParams p;
  // Reserve and granularity are 3 MB and the limit is 12 MB, so there is room for three more steps
  // of growth.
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
  // One update area covers 256 by 512 texels, an eighth of the single 1024 by 1024 texture.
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
  // Share adds a reference beside the caller's own, whereas the new renderer's first reference is
  // taken over by its pointer. The cache sizes are set before any frame is drawn.
  m_pRenderHAL = Scaleform::Ptr<Scaleform::Render::D3D9::HAL>::Share(hal);
  m_pRenderer = Scaleform::Ptr<Scaleform::Render::Renderer2D>(new Scaleform::Render::Renderer2D(hal));
  m_pRenderer->GetMeshCacheConfig()->SetParams(MakeMeshCacheParams());
  m_pRenderer->GetGlyphCacheConfig()->SetParams(MakeGlyphCacheParams());
}
