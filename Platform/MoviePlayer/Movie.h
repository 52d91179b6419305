#pragma once
// Loader, movie definitions and movies. A movie file is the player's XML form
// (MovieReader.h); the loader resolves its name through the URL builder, reads
// it through the file opener and refuses anything else (SWF files among them)
// with an ERROR log line naming the file. A movie holds `_global`, the root clip
// (`_level0`, also "this"), the clips on its stage and the objects of its
// scripts; it runs its signals and bindings, lays out its widgets, takes input
// and hands captured frames to the renderer. Main thread only.

#include <cstdarg>
#include <cstdint>
#include <functional>
#include <utility>

#include "Platform/MoviePlayer/Event.h"
#include "Platform/MoviePlayer/Kernel.h"
#include "Platform/MoviePlayer/MovieReader.h"
#include "Platform/MoviePlayer/State.h"
#include "Platform/MoviePlayer/Value.h"

namespace MoviePlayer_n {
namespace Render {
class Context;
}
namespace GFx {

class ClipData;
struct WidgetState_s;
class ScriptHeap;
class Image;
struct CaptureData;
class Movie;

// Heap parameters of a new movie: recorded only (a movie's objects come from the
// installed SysAlloc).
struct MemoryParams {
  unsigned HeapFlags = 0;
  size_t MinAlignment = 16;
  size_t Granularity = 8192;
  size_t Reserve = 8192;
  size_t Threshold = ~size_t(0);
  size_t Limit = 0;
  unsigned HeapId = 0;
  unsigned Arena = 0;
  float HeapLimitMultiplier = 0.25f;
  unsigned MaxCollectionRoots = ~0u;
  unsigned FramesBetweenCollections = ~0u;
};

class ActionControl;

// States shared by a loader and the definitions and movies it made.
class LoaderStates : public RefCountBase {
 public:
  StateBag Bag;
};

class MovieDef : public RefCountBase {
 public:
  float GetWidth() const { return m_Desc.fWidth; }
  float GetHeight() const { return m_Desc.fHeight; }
  float GetFrameRate() const { return m_Desc.fFrameRate; }
  const char* GetFileURL() const { return m_sURL.c_str(); }
  const MovieDesc_s& GetDesc() const { return m_Desc; }
  // A new movie of this definition. The first frame is set up either way (the
  // stage is built when the movie is made); action control is not used.
  Ptr<Movie> CreateInstance(const MemoryParams& params, bool initFirstFrame = false,
                            ActionControl* actionControl = nullptr);

 private:
  friend class Loader;
  MovieDef(const String& url, const MovieDesc_s& desc, const Ptr<LoaderStates>& states)
      : m_sURL(url), m_Desc(desc), m_pStates(states) {}
  String m_sURL;
  MovieDesc_s m_Desc;
  Ptr<LoaderStates> m_pStates;
};

// The bytes of a movie or image file by name: the URL builder, then the file
// opener, each the movie's state (`first`, may be null) or else the loader's.
bool ReadNamedFile(const StateBag* first, const StateBag& loader, const char* name, URLBuilder::FileUse use,
                   size_t maxSize, String* url, Array<uint8_t>* out);

class Loader {
 public:
  enum LoadFlags : unsigned { LoadAll = 0, LoadWaitFrame1 = 2 };
  Loader();
  Loader(FileOpener* opener, ZlibSupport* zlib);
  Loader(const Loader&) = delete;
  Loader& operator=(const Loader&) = delete;

  void SetState(StateType type, State* state);
  State* GetState(StateType type) const;
  // Null (with a log line) when the name is refused, the file cannot be read or
  // it is no movie of the player's form.
  Ptr<MovieDef> CreateMovie(const char* fileName, unsigned loadFlags = 0, unsigned memoryArena = 0);

 private:
  Ptr<LoaderStates> m_pStates;
};

// Which captured frame the renderer shows for one movie.
class MovieDisplayHandle {
 public:
  MovieDisplayHandle();
  MovieDisplayHandle(const MovieDisplayHandle& other);
  MovieDisplayHandle& operator=(const MovieDisplayHandle& other);
  ~MovieDisplayHandle();
  // True when the movie captured a frame since the last call; that frame is then
  // the one Display shows.
  bool NextCapture(Render::Context* context);
  const CaptureData* GetCapture() const;
  explicit operator bool() const { return bool(m_pData); }

  class Data;

 private:
  friend class Movie;
  explicit MovieDisplayHandle(const Ptr<Data>& data);
  Ptr<Data> m_pData;
};

class Movie : public RefCountBase {
 public:
  enum SetVarType { SV_Normal = 0, SV_Sticky = 1, SV_Permanent = 2 };

  // Dotted paths: a first component "_global", "_root", "_level0" or "this"
  // names that object; any other first component is a member of the root, else
  // of `_global`. Later components are members.
  bool GetVariable(Value* out, const char* path) const;
  // Sets the last component as a member of the object the rest names; a bare
  // name is set on the root. False when that object does not exist.
  bool SetVariable(const char* path, const Value& value, SetVarType type = SV_Sticky);
  // Calls the function at the path, with the object holding it as `this`.
  bool Invoke(const char* path, Value* result, const Value* args, unsigned count);
  // Arguments by format: "%s" (const char*), "%d" (int) and "%f" (double) only,
  // separated by nothing, blanks or commas; any other format text is refused.
  bool InvokeArgs(const char* path, Value* result, const char* format, ...);
  bool InvokeArgsV(const char* path, Value* result, const char* format, va_list args);

  void CreateString(Value* out, const char* text);
  void CreateStringW(Value* out, const char16_t* text);
  void CreateArray(Value* out);
  // A plain object without a class name; otherwise the class at that path (under
  // `_global`) constructs it; false and undefined when the class is not found.
  bool CreateObject(Value* out, const char* className = nullptr, const Value* args = nullptr, unsigned count = 0);
  void CreateFunction(Value* out, FunctionHandler* handler, void* userData = nullptr);

  // The value an external-interface call hands back to the movie.
  void SetExternalInterfaceRetVal(const Value& value) { m_ExternalRetVal = value; }
  const Value& GetExternalInterfaceRetVal() const { return m_ExternalRetVal; }

  void SetState(StateType type, State* state) { m_States.SetState(type, state); }
  // The movie's state of the kind, else the loader's.
  State* GetState(StateType type) const;

  void SetUserData(void* data) { m_pUserData = data; }
  void* GetUserData() const { return m_pUserData; }
  void SetBackgroundAlpha(float alpha);
  float GetBackgroundAlpha() const { return m_fBackgroundAlpha; }
  // 0xRRGGBB.
  void SetBackgroundColor(uint32_t rgb) { m_nBackgroundColor = rgb & 0xFFFFFF; }
  uint32_t GetBackgroundColor() const { return m_nBackgroundColor; }
  void SetViewport(const Viewport& viewport) { m_Viewport = viewport; }
  void GetViewport(Viewport* out) const { *out = m_Viewport; }
  float GetFrameRate() const;

  // Runs the requests the scripts queued (clip loads and unloads) and, with
  // `capture`, captures a frame for the renderer. Returns the time to the next frame.
  float Advance(float deltaSeconds, unsigned frameCatchUpCount = 2, bool capture = true);
  // Calls of Advance so far.
  unsigned GetAdvanceCount() const { return m_nAdvanceCount; }
  // Back to the first frame: every clip leaves the stage and `_global` and the
  // root are made afresh; what only the old ones reached becomes garbage.
  void Restart();
  void ForceCollectGarbage();
  void SetMouseCursorCount(unsigned count) { m_nMouseCursorCount = count; }
  unsigned GetMouseCursorCount() const { return m_nMouseCursorCount; }
  MovieDisplayHandle GetDisplayHandle() const;
  unsigned HandleEvent(const Event& event);
  // Sees every event HandleEvent is given, before the movie handles it; for
  // tools and tests (an empty function removes it).
  using EventListener_t = std::function<void(const Event&)>;
  void SetEventListener(EventListener_t listener) { m_EventListener = std::move(listener); }
  MovieDef* GetMovieDef() const { return m_pDef.GetPtr(); }

  // Player-internal from here on.
  bool CallFunction(const Value& function, const Value& thisValue, const Value* args, unsigned count, Value* result);
  uint32_t GetObjectCount() const;
  Ptr<Image> LoadImage(const char* name);
  const Value& GetGlobal() const { return m_Global; }
  const Value& GetRoot() const { return m_Root; }
  const Value& GetObjectPrototype() const { return m_ObjectProto; }
  void QueueLoad(const String& url, const String& name);
  void QueueUnload(const String& name);
  // Whether a visible widget of any clip covers the point (window coordinates).
  bool HitTestStage(float x, float y) const;
  // Applies the movie's translator to a text that begins with '$'.
  String TranslateText(const String& text);
  // Calls the external interface on behalf of the movie; the value it handed back.
  Value CallExternal(const char* method, const Value* args, unsigned count);
  // Writes a bound value into the binding's widget of the clip.
  void ApplyBinding(ClipData* clip, const BindingDef_s& binding, const Value& value);
  // Asks a list's methods for its rows again.
  void RefreshList(ClipData* clip, size_t widget);

 private:
  friend class MovieDef;
  Movie(const Ptr<MovieDef>& def, const Ptr<LoaderStates>& states);
  ~Movie() override;

  struct Request_s {
    bool bLoad;
    String sUrl;
    String sName;
  };

  // A reference that keeps the movie alive through program callbacks.
  Ptr<Movie> KeepAlive();
  void BuildStage();
  void TearDownStage();
  Ptr<ClipData> MakeClip(const String& path, const MovieDesc_s& desc);
  void ConnectBindings(ClipData* clip);
  Array<Value> MakeArgs(const Array<ClickArg_s>& args);
  // A list method for a row (`row` < 0: no row argument), with `extra` after it.
  Value CallListMethod(const WidgetDef_s& def, const String& method, int row, const Value* extra = nullptr);
  void ClickList(ClipData* clip, int widget, float y);
  // A list row chosen (Radio) or toggled (Check, unless locked), by click or key.
  void ChooseListRow(ClipData* clip, int widget, uint32_t row);
  // Buttons, and check and radio lists with a select method.
  static bool TakesFocus(const WidgetDef_s& def);
  // The arrow keys, Home and End move the focused list's cursor row.
  unsigned HandleListKey(const KeyEvent& key);
  void AdvanceSlides(float deltaSeconds);
  void CreateSignals(const MovieDesc_s& desc);
  void LoadClipNow(const Request_s& request);
  void UnloadClipNow(const String& name);
  void ReportClip(const char* function, const String& path, const Value* flag);
  bool Resolve(const char* path, Value* out, Value* owner) const;
  void Capture();
  // Clips in drawing order: the root, then the loaded clips in load order.
  void ForEachClip(const std::function<bool(ClipData*)>& f) const;
  void UpdateHover(float x, float y, unsigned mouseIndex);
  void SendCursor(unsigned shape, unsigned mouseIndex);
  // The topmost shown html text under the point (stage coordinates); false for none.
  bool HtmlTextAt(float x, float y, Ptr<ClipData>* o_clip, int* o_widget) const;
  // The html text that takes the scroll keys: the one last clicked or wheeled,
  // else the topmost shown one that can scroll; null for none.
  WidgetState_s* ScrollTarget();
  unsigned HandleTextMouse(const MouseEvent& mouse, float x, float y);
  unsigned HandleScrollKey(const KeyEvent& key);
  // Tab and Shift+Tab move the focus over the shown, enabled buttons and check
  // and radio lists of every clip (drawing order, wrapping round), and a click
  // gives it to what was clicked; Enter or Space presses the focused button or
  // chooses (toggles) the focused list's cursor row, which the arrow keys, Home
  // and End move; Escape presses the shown, enabled button marked `escape`;
  // other keys scroll.
  unsigned HandleKey(const KeyEvent& key);
  void MoveFocus(bool back);
  void SetFocus(const Ptr<ClipData>& clip, int widget);
  // A button's click: the group it shows, then its call.
  void PressButton(ClipData* clip, int widget);
  void OpenLink(const WidgetDef_s& def, const String& href);

  Ptr<MovieDef> m_pDef;
  Ptr<LoaderStates> m_pLoaderStates;
  Ptr<ScriptHeap> m_pHeap;
  StateBag m_States;
  Value m_Global;
  Value m_Root;
  Value m_ObjectProto;
  Value m_ArrayProto;
  Array<Value> m_Clips;
  Array<Request_s> m_Requests;
  Value m_ExternalRetVal;
  Viewport m_Viewport;
  void* m_pUserData = nullptr;
  float m_fBackgroundAlpha = 1.0f;
  uint32_t m_nBackgroundColor = 0xFFFFFF;
  unsigned m_nMouseCursorCount = 1;
  unsigned m_nCallDepth = 0;
  unsigned m_nAdvanceCount = 0;
  float m_fTime = 0;
  Ptr<MovieDisplayHandle::Data> m_pDisplay;
  Ptr<ClipData> m_pHoverClip;
  int m_nHoverWidget = -1;
  Ptr<ClipData> m_pPressedClip;
  int m_nPressedWidget = -1;
  Ptr<ClipData> m_pFocusClip;  // the button or list with the keyboard focus, if any
  int m_nFocusWidget = -1;
  unsigned m_nCursorShape = ~0u;
  Ptr<ClipData> m_pTextClip;  // the html text last clicked or wheeled
  int m_nTextWidget = -1;
  int m_nPressedLink = -1;    // of m_pTextClip, while the button is down on it
  bool m_bThumbDrag = false;  // the scroll bar's thumb of m_pTextClip follows the pointer
  float m_fThumbGrab = 0;     // where in the thumb it was taken
  EventListener_t m_EventListener;
};

}  // namespace GFx
}  // namespace MoviePlayer_n
