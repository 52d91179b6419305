// The movie player's loader and movies, in sections marked "// ----":
//   helpers     path splitting, UTF-8 to UTF-16, truth of a value, the binding
//               and list-refresh function handlers;
//   states      the state bag, translation results, the file opener's read,
//               the URL builder and the image reader registry;
//   loader      reading a named file through the states, CreateMovie;
//   display handle  the display handle's frame capture;
//   movie       the stage's build and tear-down, variables by path and calls
//               (Invoke, InvokeArgs), values, objects and functions made for
//               scripts, translation and images, clips with their signals,
//               bindings and list widgets, slides, clip loading, Advance and
//               Capture, hit tests and hover, the scrolling of HTML texts
//               (keys, scroll-bar drags, pressed links), links and external
//               calls, then the events, keys and focus.

#include "Platform/MoviePlayer/Movie.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "Platform/Kernel/DiagnosticLog.h"
#include "Platform/Kernel/FileLayer.h"
#include "Platform/MoviePlayer/Capture.h"
#include "Platform/MoviePlayer/Clip.h"
#include "Platform/MoviePlayer/Framework.h"
#include "Platform/MoviePlayer/ObjectModel.h"

namespace MoviePlayer_n {
namespace GFx {

// ---- helpers

namespace {

constexpr const char* k_szLog = "MoviePlayer";
// Bounds how deeply CallFunction may nest, so runaway script recursion is refused before it
// exhausts the native stack.
constexpr unsigned k_MaxCallDepth = 64;
constexpr unsigned k_MaxFormatArgs = 16;
constexpr size_t k_MaxImageFile = 16 << 20;

// Splits a dotted path into its names: "a.b.c" gives three parts. An empty part anywhere, as in
// "a..b", ".a" or "a.", makes the whole path invalid and returns an empty array, as do a null path
// and one longer than 1024 bytes. Callers take an empty array as "no such path".
Array<String> SplitPath(const char* path) {
  Array<String> parts;
  if (path == nullptr || strlen(path) > 1024) return parts;
  const char* p = path;
  for (;;) {
    const char* dot = strchr(p, '.');
    size_t n = dot ? size_t(dot - p) : strlen(p);
    if (n == 0) return Array<String>();
    parts.emplace_back(p, n);
    if (!dot) break;
    p = dot + 1;
  }
  return parts;
}

// Decodes each lead byte, then its continuation bytes. E2 82 AC has two extra bytes: 0xE2 & 0x0F
// is 2, and adding six bits twice gives 0x20AC. The inner loop stops at the first byte that is no
// continuation, which includes the terminating zero, so a cut sequence is not read past the end.
StringW Utf8ToUtf16(const char* s) {
  StringW out;
  const uint8_t* p = reinterpret_cast<const uint8_t*>(s);
  while (*p) {
    uint32_t c = *p++;
    int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
    if (extra) c &= (0x3F >> extra);
    for (int i = 0; i < extra && (*p & 0xC0) == 0x80; ++i) c = (c << 6) | (*p++ & 0x3F);
    // Characters above 0xFFFF need two units. For 0x1F600 the remainder is 0xF600, which gives
    // 0xD83D and 0xDE00.
    if (c >= 0x10000) {
      c -= 0x10000;
      out += char16_t(0xD800 + (c >> 10));
      out += char16_t(0xDC00 + (c & 0x3FF));
    } else {
      out += char16_t(c);
    }
  }
  return out;
}

// Script truth of a value: zero, NaN, empty text, null and undefined are false. Other kinds, such
// as objects, arrays and functions, are true. Note that the text "0" or "false" is not empty and
// so counts as true.
bool Truthy(const Value& v) {
  switch (v.GetKind()) {
    case Value::VT_Boolean:
      return v.GetBool();
    case Value::VT_Number:
      return v.GetNumber() != 0 && !std::isnan(v.GetNumber());
    case Value::VT_Int:
      return v.GetInt() != 0;
    case Value::VT_UInt:
      return v.GetUInt() != 0;
    case Value::VT_String:
      return v.GetString()[0] != 0;
    case Value::VT_StringW:
      return v.GetStringW()[0] != 0;
    case Value::VT_Undefined:
    case Value::VT_Null:
      return false;
    default:
      return true;
  }
}

// Listener that writes one signal argument into one widget property.
class BindingHandler final : public FunctionHandler {
 public:
  // The handler holds a counted pointer to the clip, so a signal fired late meets a detached clip
  // rather than freed memory; Call then stops at the IsAlive test.
  BindingHandler(ClipData* clip, const BindingDef_s& binding)
      : m_pClip(Ptr<ClipData>::Share(clip)), m_Binding(binding) {}
  void Call(const Params& params) override {
    if (!m_pClip->IsAlive() || params.pMovie == nullptr) return;
    // When the signal passes fewer arguments than the binding asks for, the value stays undefined
    // and is applied as such.
    Value arg;
    if (m_Binding.nArg < params.ArgCount) arg = params.pArgs[m_Binding.nArg];
    params.pMovie->ApplyBinding(m_pClip.GetPtr(), m_Binding, arg);
  }

 private:
  Ptr<ClipData> m_pClip;
  BindingDef_s m_Binding;
};

// Listener that asks a list for its rows again.
class ListRefreshHandler final : public FunctionHandler {
 public:
  // The widget is remembered by index, not by address. RefreshList checks that index again on
  // every call.
  ListRefreshHandler(ClipData* clip, size_t widget) : m_pClip(Ptr<ClipData>::Share(clip)), m_nWidget(widget) {}
  void Call(const Params& params) override {
    if (m_pClip->IsAlive() && params.pMovie != nullptr) params.pMovie->RefreshList(m_pClip.GetPtr(), m_nWidget);
  }

 private:
  Ptr<ClipData> m_pClip;
  size_t m_nWidget;
};

constexpr float k_fDefaultSlideTime = 5.0f;

}  // namespace

// ---- states

void StateBag::SetState(StateType type, State* state) {
  // State_None and out-of-range types are ignored here and read as null in GetState, so the type
  // can index the array directly. Storing a null state empties the slot.
  if (type <= State_None || type >= State_Count) return;
  m_States[type] = Ptr<State>::Share(state);
}

State* StateBag::GetState(StateType type) const {
  if (type <= State_None || type >= State_Count) return nullptr;
  return m_States[type].GetPtr();
}

void Translator::TranslateInfo::SetResult(const char* text, size_t length) {
  if (text == nullptr) return;
  // A length of ~0 means the text is zero-terminated. With a given length, the text may hold any
  // bytes and needs no terminator.
  m_sResult.assign(text, length == ~size_t(0) ? strlen(text) : length);
  m_nFlags |= Flag_Translated;
}

void Translator::TranslateInfo::SetResultHtml(const char* text, size_t length) {
  SetResult(text, length);
  m_nFlags |= Flag_ResultHtml;
}

bool FileOpener::ReadFile(const char* url, size_t maxSize, Array<uint8_t>* out) {
  // Names with these prefixes refer to resources rather than disk files, so they are refused
  // before the file layer is asked.
  if (strncmp(url, "rdb:", 4) == 0 || strncmp(url, "img://", 6) == 0) {
    vkKernel_n::LogLine(vkKernel_n::e_LogError, k_szLog, "File opener: \"%s\" names no file on disk.\n", url);
    return false;
  }
  // The file layer takes engine paths ('\\' separators, case-insensitive fallback).
  int fd = vkKernel_n::FileOpen(url, vkKernel_n::e_FileRead);
  if (fd == vkKernel_n::k_FileInvalidHandle) {
    vkKernel_n::LogLine(vkKernel_n::e_LogError, k_szLog, "File opener: cannot open \"%s\".\n", url);
    return false;
  }
  int64_t size = vkKernel_n::FileGetSize(fd);
  // The size is tested before the buffer grows, so a huge file costs no memory. An empty file
  // within the limit succeeds without a read call.
  bool ok = size >= 0 && uint64_t(size) <= maxSize;
  if (!ok) {
    vkKernel_n::LogLine(vkKernel_n::e_LogError, k_szLog, "File opener: \"%s\" is larger than %zu bytes.\n", url,
                        maxSize);
  } else {
    out->resize(size_t(size));
    ok = size == 0 || vkKernel_n::FileRead(fd, out->data(), uint32_t(size)) == size;
    if (!ok) vkKernel_n::LogLine(vkKernel_n::e_LogError, k_szLog, "File opener: cannot read \"%s\".\n", url);
  }
  // Reached on success and on failure alike, so the descriptor is not leaked. On failure the
  // buffer is emptied too, so no partly read bytes reach the caller.
  vkKernel_n::FileClose(fd);
  if (!ok) out->clear();
  return ok;
}

void URLBuilder::BuildURL(String* result, const LocationInfo& location) {
  const String& name = location.FileName;
  // A name is relative unless it starts with a slash or contains a colon. With the parent path
  // "ui", "a.xml" becomes "ui/a.xml", while "/a.xml" and "x:a.xml" are kept as they are.
  bool relative = !name.empty() && name[0] != '/' && name.find(':') == String::npos;
  if (relative && !location.ParentPath.empty()) {
    *result = location.ParentPath;
    if (result->back() != '/') *result += '/';
    *result += name;
  } else {
    *result = name;
  }
}

ImageFileReader* ImageFileHandlerRegistry::FindReader(const uint8_t* data, size_t size) const {
  // Readers are asked in their stored order and the first match wins. The returned pointer is
  // still owned by the registry.
  for (const auto& r : m_Readers)
    if (r->MatchFormat(data, size)) return r.GetPtr();
  return nullptr;
}

// ---- loader

bool ReadNamedFile(const StateBag* first, const StateBag& loader, const char* name, URLBuilder::FileUse use,
                   size_t maxSize, String* url, Array<uint8_t>* out) {
  // Looks a state up in the first bag, if there is one, and then in the loader's. Movies pass
  // their own bag first, so they can override single states; CreateMovie passes null because no
  // movie exists yet.
  auto state = [&](StateType t) -> State* {
    State* s = first ? first->GetState(t) : nullptr;
    return s ? s : loader.GetState(t);
  };
  URLBuilder::LocationInfo location{use, String(name ? name : ""), String()};
  // The slot's type decides the class behind the State pointer, so these casts hold only if the
  // matching kind of object was stored there. Without a builder the name itself serves as the URL.
  if (auto* builder = static_cast<URLBuilder*>(state(State_URLBuilder)))
    builder->BuildURL(url, location);
  else
    *url = location.FileName;
  if (url->empty()) {
    vkKernel_n::LogLine(vkKernel_n::e_LogError, k_szLog, "No file name for \"%s\".\n", name ? name : "");
    return false;
  }
  auto* opener = static_cast<FileOpener*>(state(State_FileOpener));
  if (opener == nullptr) {
    vkKernel_n::LogLine(vkKernel_n::e_LogError, k_szLog, "No file opener to read \"%s\".\n", url->c_str());
    return false;
  }
  return opener->ReadFile(url->c_str(), maxSize, out);
}

Loader::Loader() : m_pStates(new LoaderStates()) {}

// Delegating to the default constructor creates the shared state bag first, which SetState needs.
Loader::Loader(FileOpener* opener, ZlibSupport* zlib) : Loader() {
  SetState(State_FileOpener, opener);
  SetState(State_ZlibSupport, zlib);
}

void Loader::SetState(StateType type, State* state) { m_pStates->Bag.SetState(type, state); }
State* Loader::GetState(StateType type) const { return m_pStates->Bag.GetState(type); }

// Reads the file, tells its kind from its bytes rather than its name, and parses only the XML
// form. Each failure yields an empty Ptr. The definition shares the loader's states, so a state
// set on the loader afterwards is seen by its movies as well.
Ptr<MovieDef> Loader::CreateMovie(const char* fileName, unsigned, unsigned) {
  String url;
  Array<uint8_t> bytes;
  if (!ReadNamedFile(nullptr, m_pStates->Bag, fileName, URLBuilder::File_Regular, MovieLimits::k_MaxFileSize, &url,
                     &bytes))
    return Ptr<MovieDef>();
  switch (SniffMovieFile(bytes.data(), bytes.size())) {
    case MovieFileKind_e::SWF:
      vkKernel_n::LogLine(vkKernel_n::e_LogError, k_szLog,
                          "Movie \"%s\" is an SWF file; this player reads only its XML movie form.\n", url.c_str());
      return Ptr<MovieDef>();
    case MovieFileKind_e::Unknown:
      vkKernel_n::LogLine(vkKernel_n::e_LogError, k_szLog, "Movie \"%s\" is not a movie file.\n", url.c_str());
      return Ptr<MovieDef>();
    case MovieFileKind_e::XML:
      break;
  }
  MovieDesc_s desc;
  if (!ReadMovieXML(bytes.data(), bytes.size(), url.c_str(), &desc)) return Ptr<MovieDef>();
  return Ptr<MovieDef>(new MovieDef(url, desc, m_pStates));
}

Ptr<Movie> MovieDef::CreateInstance(const MemoryParams&, bool, ActionControl*) {
  // The new movie takes its own reference to the definition, which therefore outlives every movie
  // made from it.
  return Ptr<Movie>(new Movie(Ptr<MovieDef>::Share(this), m_pStates));
}

// ---- display handle

MovieDisplayHandle::MovieDisplayHandle() = default;
MovieDisplayHandle::MovieDisplayHandle(const Ptr<Data>& data) : m_pData(data) {}
MovieDisplayHandle::MovieDisplayHandle(const MovieDisplayHandle& other) = default;
MovieDisplayHandle& MovieDisplayHandle::operator=(const MovieDisplayHandle& other) = default;
MovieDisplayHandle::~MovieDisplayHandle() = default;

// Moves the handle on to the newest capture and reports whether there was one. With the serial at
// 3 and 1 taken, captures 2 and 3 are settled in one step: the latest is used and the one between
// is skipped. Copies of a handle share the same data, so a capture taken through one is taken for
// all.
bool MovieDisplayHandle::NextCapture(Render::Context*) {
  if (!m_pData || m_pData->nSerial == m_pData->nTaken) return false;
  m_pData->nTaken = m_pData->nSerial;
  m_pData->pCurrent = m_pData->pLatest;
  return true;
}

const CaptureData* MovieDisplayHandle::GetCapture() const { return m_pData ? m_pData->pCurrent.GetPtr() : nullptr; }

// ---- movie

Movie::Movie(const Ptr<MovieDef>& def, const Ptr<LoaderStates>& states)
    : m_pDef(def), m_pLoaderStates(states), m_pHeap(new ScriptHeap(this)), m_pDisplay(new MovieDisplayHandle::Data()) {
  // The viewport starts at the movie's own size and has to be known before the stage is built.
  const MovieDesc_s& d = def->GetDesc();
  m_Viewport = Viewport(int(d.fWidth), int(d.fHeight), 0, 0, int(d.fWidth), int(d.fHeight));
  BuildStage();
}

Movie::~Movie() {
  // The order matters: the stage's values and the last external result are let go while the heap
  // still works, and only then is the heap shut down.
  TearDownStage();
  m_ExternalRetVal.SetUndefined();
  m_pHeap->Shutdown();
}

Ptr<Movie> Movie::KeepAlive() {
  // Not while the movie is being destroyed: the count is 0 then.
  return GetRefCount() > 0 ? Ptr<Movie>::Share(this) : Ptr<Movie>();
}

// Builds the script world from the bottom up. The object prototype comes first because the other
// cells inherit from it, and the globals and root exist before the built-ins are installed into
// them. Signals need their class to be resolvable, and ConnectBindings needs the signals, so these
// two come last and in this order. The clip is attached to the root before any binding can call
// out.
void Movie::BuildStage() {
  m_ObjectProto = m_pHeap->NewCell(Value::VT_Object, nullptr);
  ObjectCell* objectProto = ValueAccess::Cell(m_ObjectProto);
  m_ArrayProto = m_pHeap->NewCell(Value::VT_Object, objectProto);
  m_Global = m_pHeap->NewCell(Value::VT_Object, objectProto);
  m_Root = m_pHeap->NewCell(Value::VT_DisplayObject, objectProto);
  InstallBuiltins(this);
  const MovieDesc_s& desc = m_pDef->GetDesc();
  if (desc.bFramework) InstallFramework(this);
  Ptr<ClipData> clip = MakeClip(String("_level0"), desc);
  ValueAccess::Cell(m_Root)->SetClip(clip.GetPtr());
  CreateSignals(desc);
  ConnectBindings(clip.GetPtr());
}

// Undoes BuildStage. Pending requests and the hover, press and focus pointers go first, so nothing
// refers to a clip that is about to be detached.
void Movie::TearDownStage() {
  m_Requests.clear();
  m_pHoverClip = Ptr<ClipData>();
  m_pPressedClip = Ptr<ClipData>();
  m_pFocusClip = Ptr<ClipData>();
  m_nHoverWidget = m_nPressedWidget = m_nFocusWidget = -1;
  Array<Value> clips;
  // The list is swapped out before the clips are detached, so m_Clips is already empty if
  // detaching leads back into the movie.
  clips.swap(m_Clips);
  for (Value& c : clips)
    if (ObjectCell* cell = ValueAccess::Cell(c))
      if (cell->GetClip()) cell->GetClip()->Detach();
  if (ObjectCell* root = ValueAccess::Cell(m_Root))
    if (root->GetClip()) root->GetClip()->Detach();
  clips.clear();
  // The stage's roots are released after the clips, in the reverse order of their creation.
  m_Root.SetUndefined();
  m_Global.SetUndefined();
  m_ArrayProto.SetUndefined();
  m_ObjectProto.SetUndefined();
}

// Rebuilds the stage from the same definition. The viewport, the movie's states and the display
// data are left alone, so existing display handles remain connected and show the last capture
// until a new one is made.
void Movie::Restart() {
  TearDownStage();
  m_fTime = 0;
  BuildStage();
}

void Movie::ForceCollectGarbage() { m_pHeap->Collect(); }

uint32_t Movie::GetObjectCount() const { return m_pHeap->GetCellCount(); }

float Movie::GetFrameRate() const { return m_pDef->GetFrameRate(); }

void Movie::SetBackgroundAlpha(float alpha) {
  // NaN is tested first because it would fail both range comparisons and be stored unchanged.
  // Otherwise the value is clamped: 1.5 becomes 1 and -0.2 becomes 0.
  m_fBackgroundAlpha = std::isnan(alpha) ? 0.0f : alpha < 0 ? 0.0f : alpha > 1 ? 1.0f : alpha;
}

State* Movie::GetState(StateType type) const {
  // The movie's own state wins over the loader's, in line with ReadNamedFile.
  State* s = m_States.GetState(type);
  return s ? s : m_pLoaderStates->Bag.GetState(type);
}

// Walks a dotted path to a value and also reports the object that holds it. The first name is a
// fixed root name, or else a member of the root, or else a member of the globals, so a root member
// hides a global of the same name. For "a.b.c" the owner is the value at "a.b". For a bare root
// name such as "_global" the owner stays undefined. Both outputs are optional and are written only
// on success.
bool Movie::Resolve(const char* path, Value* out, Value* owner) const {
  Array<String> parts = SplitPath(path);
  if (parts.empty()) return false;
  Value current, parent;
  const String& first = parts[0];
  if (first == "_global") {
    current = m_Global;
  } else if (first == "_root" || first == "_level0" || first == "this") {
    current = m_Root;
  } else if (m_Root.GetMember(first.c_str(), &current)) {
    parent = m_Root;
  } else if (m_Global.GetMember(first.c_str(), &current)) {
    parent = m_Global;
  } else {
    return false;
  }
  for (size_t i = 1; i < parts.size(); ++i) {
    Value next;
    if (!current.GetMember(parts[i].c_str(), &next)) return false;
    parent = std::move(current);
    current = std::move(next);
  }
  if (out) *out = current;
  if (owner) *owner = parent;
  return true;
}

bool Movie::GetVariable(Value* out, const char* path) const {
  Value v;
  if (!Resolve(path, &v, nullptr)) return false;
  if (out) *out = v;
  return true;
}

// Splits at the last dot: for "_root.a.b" the prefix "_root.a" must already resolve to an object,
// and "b" is set on it. Missing objects along the way are not created, and a trailing dot is
// refused.
bool Movie::SetVariable(const char* path, const Value& value, SetVarType) {
  if (path == nullptr) return false;
  const char* dot = strrchr(path, '.');
  Value target;
  if (dot == nullptr) {
    // These names are resolved as fixed roots, so a root member stored under one of them could not
    // be read back by path.
    if (*path == 0 || strcmp(path, "_global") == 0 || strcmp(path, "this") == 0 || strcmp(path, "_root") == 0 ||
        strcmp(path, "_level0") == 0)
      return false;
    target = m_Root;
    return target.SetMember(path, value);
  }
  String prefix(path, size_t(dot - path));
  if (dot[1] == 0 || !Resolve(prefix.c_str(), &target, nullptr) || !target.IsObject()) return false;
  return target.SetMember(dot + 1, value);
}

// The common way into every handler. It returns false when the value has no live function behind
// it or when calls nest too deeply, and the result is then left untouched.
bool Movie::CallFunction(const Value& function, const Value& thisValue, const Value* args, unsigned count,
                         Value* result) {
  ObjectCell* cell = ValueAccess::Cell(function);
  if (cell == nullptr || cell->IsDead() || cell->GetHandler() == nullptr) return false;
  if (m_nCallDepth >= k_MaxCallDepth) {
    vkKernel_n::LogLine(vkKernel_n::e_LogError, k_szLog, "Script calls nested deeper than %u; call refused.\n",
                        k_MaxCallDepth);
    return false;
  }
  // The handler may release the movie, the function value or the object holding it. These
  // references keep all three usable until the call has returned.
  Ptr<Movie> self = KeepAlive();
  Value keep(function);
  Ptr<FunctionHandler> handler = Ptr<FunctionHandler>::Share(cell->GetHandler());
  // One array serves both argument views: slot 0 holds the this value and the arguments follow
  // from slot 1. With two arguments it has three slots, so it is never empty and &all[0] is valid
  // even without arguments.
  Array<Value> all(size_t(count) + 1);
  all[0] = thisValue;
  for (unsigned i = 0; i < count; ++i) all[i + 1] = args[i];
  // The result is collected in a local and stored after the call, so an output that is also one of
  // the arguments is not disturbed while the handler runs.
  Value ret;
  FunctionHandler::Params params{&ret, this, &all[0], all.data(), all.data() + 1, count, cell->GetHandlerData()};
  ++m_nCallDepth;
  handler->Call(params);
  --m_nCallDepth;
  if (result) *result = std::move(ret);
  return true;
}

bool Movie::Invoke(const char* path, Value* result, const Value* args, unsigned count) {
  Value function, owner;
  if (!Resolve(path, &function, &owner) || !function.IsFunction()) {
    vkKernel_n::LogLine(vkKernel_n::e_LogWarning, k_szLog, "Invoke: no function at \"%s\".\n", path ? path : "");
    return false;
  }
  // A bare root name has no owner, so the call runs with the root as its this value.
  if (owner.IsUndefined()) owner = m_Root;
  return CallFunction(function, owner, args, count, result);
}

bool Movie::InvokeArgs(const char* path, Value* result, const char* format, ...) {
  va_list args;
  va_start(args, format);
  bool ok = InvokeArgsV(path, result, format, args);
  va_end(args);
  return ok;
}

// Turns a format such as "%s, %d" into values and passes them to Invoke. Blanks, tabs and commas
// separate; apart from these only %s, %d and %f are accepted, 16 at most. Anything else refuses
// the whole call before the function is looked up. A null %s argument becomes a null value, and %d
// is stored as a number.
bool Movie::InvokeArgsV(const char* path, Value* result, const char* format, va_list args) {
  Array<Value> values;
  for (const char* p = format ? format : ""; *p;) {
    if (*p == ' ' || *p == ',' || *p == '\t') {
      ++p;
      continue;
    }
    if (p[0] != '%' || (p[1] != 's' && p[1] != 'd' && p[1] != 'f') || values.size() >= k_MaxFormatArgs) {
      vkKernel_n::LogLine(vkKernel_n::e_LogError, k_szLog, "InvokeArgs: argument format \"%s\" refused for \"%s\".\n",
                          format, path ? path : "");
      return false;
    }
    Value v;
    if (p[1] == 's') {
      const char* text = va_arg(args, const char*);
      if (text)
        CreateString(&v, text);
      else
        v.SetNull();
    } else if (p[1] == 'd') {
      v.SetNumber(double(va_arg(args, int)));
    } else {
      // A float passed through variable arguments arrives as a double, so double is the type to
      // fetch.
      v.SetNumber(va_arg(args, double));
    }
    values.push_back(std::move(v));
    p += 2;
  }
  return Invoke(path, result, values.data(), unsigned(values.size()));
}

void Movie::CreateString(Value* out, const char* text) {
  if (text == nullptr) text = "";
  *out = ValueAccess::FromString(StringNode::Make(text, strlen(text)));
}

void Movie::CreateStringW(Value* out, const char16_t* text) {
  if (text == nullptr) text = u"";
  size_t n = std::char_traits<char16_t>::length(text);
  *out = ValueAccess::FromString(StringNode::MakeW(text, n));
}

void Movie::CreateArray(Value* out) { *out = m_pHeap->NewCell(Value::VT_Array, ValueAccess::Cell(m_ArrayProto)); }

// Without a class name this makes a plain object. Otherwise the name is looked up below _global,
// so "com.Utils.Signal" and "_global.com.Utils.Signal" mean the same class. The new object gets
// the class's prototype, or the plain object prototype if the class has none, and then the class
// function runs with it as the this value.
bool Movie::CreateObject(Value* out, const char* className, const Value* args, unsigned count) {
  if (className == nullptr || *className == 0) {
    *out = m_pHeap->NewCell(Value::VT_Object, ValueAccess::Cell(m_ObjectProto));
    return true;
  }
  String path = strncmp(className, "_global.", 8) == 0 ? String(className) : String("_global.") + className;
  // An unknown class leaves the output undefined and returns false, which callers such as
  // CreateSignals use to skip the entry.
  Value function;
  if (!Resolve(path.c_str(), &function, nullptr) || !function.IsFunction()) {
    vkKernel_n::LogLine(vkKernel_n::e_LogError, k_szLog, "CreateObject: no class \"%s\".\n", className);
    out->SetUndefined();
    return false;
  }
  Value proto;
  ObjectCell* protoCell = function.GetMember("prototype", &proto) && proto.IsObject()
                              ? ValueAccess::Cell(proto)
                              : ValueAccess::Cell(m_ObjectProto);
  Value object = m_pHeap->NewCell(Value::VT_Object, protoCell);
  // The constructor's return value is dropped; the object made here is the result whatever the
  // function returns.
  CallFunction(function, object, args, count, nullptr);
  *out = std::move(object);
  return true;
}

void Movie::CreateFunction(Value* out, FunctionHandler* handler, void* userData) {
  // A function is an ordinary object cell that carries a handler, so scripts can also give it
  // members such as "prototype".
  Value f = m_pHeap->NewCell(Value::VT_Object, ValueAccess::Cell(m_ObjectProto));
  ValueAccess::Cell(f)->SetHandler(handler, userData);
  *out = std::move(f);
}

String Movie::TranslateText(const String& text) {
  // Only text starting with '$' is treated as a key. Everything else, and a key that the
  // translator does not know, comes back unchanged, so a missing translation shows its key.
  if (text.empty() || text[0] != '$') return text;
  auto* translator = static_cast<Translator*>(GetState(State_Translator));
  if (translator == nullptr) return text;
  StringW key = Utf8ToUtf16(text.c_str());
  Translator::TranslateInfo info(key.c_str(), 0);
  translator->Translate(&info);
  return info.IsTranslated() ? info.GetResult() : text;
}

// The bytes are read through the movie's states, and the reader is picked by content, so the
// file's extension plays no part. Every failure returns an empty Ptr, which leaves the widget
// without an image.
Ptr<Image> Movie::LoadImage(const char* name) {
  String url;
  Array<uint8_t> bytes;
  if (!ReadNamedFile(&m_States, m_pLoaderStates->Bag, name, URLBuilder::File_Image, k_MaxImageFile, &url, &bytes))
    return Ptr<Image>();
  auto* registry = static_cast<ImageFileHandlerRegistry*>(GetState(State_ImageFileHandlerRegistry));
  ImageFileReader* reader = registry ? registry->FindReader(bytes.data(), bytes.size()) : nullptr;
  if (reader == nullptr) {
    vkKernel_n::LogLine(vkKernel_n::e_LogError, k_szLog, "Image \"%s\": no image reader for its format.\n",
                        url.c_str());
    return Ptr<Image>();
  }
  return reader->Read(bytes.data(), bytes.size(), url.c_str());
}

// Builds a clip's widgets from their definitions, translating their text and loading their images.
// The clip is not yet on the stage; the caller has to attach it and connect its bindings.
Ptr<ClipData> Movie::MakeClip(const String& path, const MovieDesc_s& desc) {
  Ptr<ClipData> clip(new ClipData(path, desc));
  for (WidgetState_s& w : clip->GetWidgets()) {
    w.def.sText = TranslateText(w.def.sText);
    if (w.def.eKind == WidgetKind_e::Image && !w.def.sSrc.empty()) w.pImage = LoadImage(w.def.sSrc.c_str());
  }
  return clip;
}

void Movie::CreateSignals(const MovieDesc_s& desc) {
  for (const String& path : desc.cSignals) {
    Value existing;
    // An existing object is kept. When a second clip names the same signal, or a clip is loaded
    // again, the listeners already connected to it are not lost.
    if (GetVariable(&existing, path.c_str()) && existing.IsObject()) continue;
    Array<String> parts = SplitPath(path.c_str());
    if (parts.empty()) continue;
    Value current;
    // i is the first part that is still to be looked up: 1 after a root name, 0 when the path
    // starts directly with a member of the root.
    size_t i = 1;
    if (parts[0] == "_global")
      current = m_Global;
    else if (parts[0] == "_root" || parts[0] == "_level0" || parts[0] == "this")
      current = m_Root;
    else {
      current = m_Root;
      i = 0;
    }
    bool ok = i < parts.size();
    // Creates the missing objects between the root and the signal. For "_global.A.B" the loop
    // handles only A, and B is set below as the signal. A bare "_global" has no part left, so it
    // is skipped.
    for (; ok && i + 1 < parts.size(); ++i) {
      Value next;
      if (!current.GetMember(parts[i].c_str(), &next) || !next.IsObject()) {
        CreateObject(&next);
        current.SetMember(parts[i].c_str(), next);
      }
      current = std::move(next);
    }
    Value signal;
    if (!ok || !CreateObject(&signal, "com.Utils.Signal")) continue;
    current.SetMember(parts.back().c_str(), signal);
  }
}

// Connects a clip to the outside in three steps: listeners on its signals, a first fill of its
// lists, then the calls that give bindings their starting values. Listening first means that a
// signal fired during the later steps is not missed.
void Movie::ConnectBindings(ClipData* clip) {
  Ptr<ClipData> keep = Ptr<ClipData>::Share(clip);
  auto connect = [&](const String& path, FunctionHandler* handler) {
    Value signal;
    if (!GetVariable(&signal, path.c_str()) || !signal.IsObject()) {
      vkKernel_n::LogLine(vkKernel_n::e_LogError, k_szLog, "Clip %s: binding to \"%s\", which is no signal object.\n",
                          clip->GetPath().c_str(), path.c_str());
      return;
    }
    Value listener;
    CreateFunction(&listener, handler);
    Value connected;
    if (!signal.Invoke("Connect", &connected, &listener, 1)) {
      vkKernel_n::LogLine(vkKernel_n::e_LogError, k_szLog, "Clip %s: \"%s\" cannot be connected to.\n",
                          clip->GetPath().c_str(), path.c_str());
      return;
    }
    // The signal and its listener are recorded as a pair on the clip, since both are needed to
    // disconnect them again.
    clip->GetBindings().push_back({signal, listener});
  };
  for (const BindingDef_s& b : clip->GetDesc().cBindings) {
    if (b.sSignal.empty()) continue;
    Ptr<BindingHandler> handler(new BindingHandler(clip, b));
    connect(b.sSignal, handler.GetPtr());
  }
  const Array<WidgetDef_s>& widgets = clip->GetDesc().cWidgets;
  for (size_t i = 0; i < widgets.size(); ++i) {
    if (widgets[i].eKind != WidgetKind_e::List || widgets[i].sRefreshSignal.empty()) continue;
    Ptr<ListRefreshHandler> handler(new ListRefreshHandler(clip, i));
    connect(widgets[i].sRefreshSignal, handler.GetPtr());
  }
  // Then what the external interface answers now, in file order.
  for (size_t i = 0; i < widgets.size() && clip->IsAlive(); ++i)
    if (widgets[i].eKind == WidgetKind_e::List) RefreshList(clip, i);
  for (const BindingDef_s& b : clip->GetDesc().cBindings) {
    if (b.sCall.empty() || !clip->IsAlive()) continue;
    Array<Value> args = MakeArgs(b.cCallArgs);
    Value result = CallExternal(b.sCall.c_str(), args.data(), unsigned(args.size()));
    // A call nobody answered changes nothing.
    if (b.nWidget != BindingDef_s::k_NoWidget && !result.IsUndefined() && clip->IsAlive())
      ApplyBinding(clip, b, result);
  }
}

// Writes one value into one property of one widget. It serves both signal listeners and the
// starting calls, so a value is converted the same way on both paths. An index beyond the clip's
// widgets is ignored.
void Movie::ApplyBinding(ClipData* clip, const BindingDef_s& b, const Value& arg) {
  if (b.nWidget >= clip->GetWidgets().size()) return;
  WidgetState_s& w = clip->GetWidgets()[b.nWidget];
  switch (b.eProp) {
    case WidgetProp_e::Text:
    case WidgetProp_e::Data: {
      const size_t cap =
          w.def.bHtml && b.eProp == WidgetProp_e::Text ? HtmlLimits::k_MaxPageText : MovieLimits::k_MaxText;
      (b.eProp == WidgetProp_e::Text ? w.def.sText : w.def.sData) = ToValidUtf8(arg.ToString(), cap);
      break;
    }
    case WidgetProp_e::Value: {
      double d = ToNumber(arg);
      // Kept within 0 to 1, with NaN taken as 0, so 1.7 is stored as 1 and text that is no number
      // empties the widget.
      w.def.fValue = std::isnan(d) ? 0.0 : d < 0 ? 0.0 : d > 1 ? 1.0 : d;
      break;
    }
    case WidgetProp_e::Visible:
      // The comparison works as an exclusive or: a true argument shows the widget, and with
      // bInvert set the same argument hides it.
      w.def.bVisible = Truthy(arg) != b.bInvert;
      break;
    case WidgetProp_e::Enabled:
      w.def.bEnabled = Truthy(arg) != b.bInvert;
      break;
    case WidgetProp_e::Show:
      // A false value does nothing here: groups are switched by showing one, not by hiding the
      // current one.
      if (Truthy(arg) != b.bInvert) clip->ShowGroup(w.def.sGroup);
      break;
    case WidgetProp_e::Src: {
      String src = arg.ToString();
      // The same name again leaves the image alone, which spares a file read and a decode on each
      // repeated signal.
      if (src == w.def.sSrc) break;
      w.def.sSrc = src;
      w.pImage = src.empty() ? Ptr<Image>() : LoadImage(src.c_str());
      break;
    }
  }
}

Array<Value> Movie::MakeArgs(const Array<ClickArg_s>& args) {
  Array<Value> values;
  for (const ClickArg_s& a : args) {
    Value v;
    if (a.eKind == ClickArg_s::String)
      CreateString(&v, a.sText.c_str());
    else if (a.eKind == ClickArg_s::Number)
      v.SetNumber(a.fNumber);
    else
      v.SetBoolean(a.bValue);
    values.push_back(std::move(v));
  }
  return values;
}

// Builds the argument list every list method shares: the list object's name if there is one, the
// row if it is not negative, then the extra value. At most three slots are used. An empty method
// name gives undefined without a call, so optional methods need no test at the caller.
Value Movie::CallListMethod(const WidgetDef_s& def, const String& method, int row, const Value* extra) {
  if (method.empty()) return Value();
  Value args[3];
  unsigned n = 0;
  if (!def.sListObject.empty()) CreateString(&args[n++], def.sListObject.c_str());
  if (row >= 0) args[n++].SetNumber(double(row));
  if (extra) args[n++] = *extra;
  return CallExternal(method.c_str(), args, n);
}

// Asks the program for a list's rows and replaces them as a whole. The new rows are collected in a
// local array, so a method that reaches back into the movie still finds the old, complete list.
void Movie::RefreshList(ClipData* clip, size_t widget) {
  if (widget >= clip->GetWidgets().size()) return;
  // A copy: the methods may reach the movie again.
  WidgetDef_s def = clip->GetWidgets()[widget].def;
  if (def.eKind != WidgetKind_e::List) return;
  Ptr<ClipData> keep = Ptr<ClipData>::Share(clip);
  double count = ToNumber(CallListMethod(def, def.sCountCall, -1));
  // NaN and negative counts mean no rows, and large ones are cut to k_MaxListRows before the
  // conversion. A fraction is dropped, so 3.7 gives 3 rows.
  uint32_t rows = std::isnan(count) || count < 0       ? 0
                  : count > MovieLimits::k_MaxListRows ? MovieLimits::k_MaxListRows
                                                       : uint32_t(count);
  // A radio list asks once, without a row, for the chosen index. The -1 of the other modes matches
  // no row, and neither does the NaN of an unusable answer.
  double chosen = def.eListMode == ListMode_e::Radio ? ToNumber(CallListMethod(def, def.sStateCall, -1)) : -1;
  Array<ListRow_s> cRows(rows);
  for (uint32_t i = 0; i < rows; ++i) {
    ListRow_s& r = cRows[i];
    r.sText = ToValidUtf8(CallListMethod(def, def.sItemCall, int(i)).ToString(), MovieLimits::k_MaxText);
    if (def.eListMode == ListMode_e::Check) {
      r.bMarked = Truthy(CallListMethod(def, def.sStateCall, int(i)));
      r.bLocked = Truthy(CallListMethod(def, def.sLockCall, int(i)));
    } else if (def.eListMode == ListMode_e::Radio) {
      r.bMarked = chosen == double(i);
    } else {
      r.sLink = CallListMethod(def, def.sLinkCall, int(i)).ToString();
      double t = ToNumber(CallListMethod(def, def.sTimeCall, int(i)));
      // A time that is NaN, zero, negative or above 3600 falls back to five seconds; 3600 itself
      // is still accepted.
      r.fTime = std::isnan(t) || t <= 0 || t > 3600 ? k_fDefaultSlideTime : float(t);
    }
  }
  // The calls above may have unloaded the clip, so it is checked again before the widget is looked
  // up and written.
  if (!clip->IsAlive() || widget >= clip->GetWidgets().size()) return;
  WidgetState_s& w = clip->GetWidgets()[widget];
  if (def.eListMode == ListMode_e::Slides) {
    // Rows keep their images while the name stays.
    for (uint32_t i = 0; i < rows; ++i) {
      if (i < w.cRows.size() && w.cRows[i].sText == cRows[i].sText)
        cRows[i].pImage = w.cRows[i].pImage;
      else if (!cRows[i].sText.empty())
        cRows[i].pImage = LoadImage(cRows[i].sText.c_str());
    }
    // Keeps nSlide a valid index for the shortened list, which AdvanceSlides relies on. With no
    // rows it becomes 0, and users of the index then have to test for an empty list.
    if (w.nSlide >= rows) w.nSlide = 0, w.fSlideTime = 0;
  }
  w.cRows.swap(cRows);
}

// For slides the click reports the link of the slide on show, without a row number. In the other
// modes the height decides the row.
void Movie::ClickList(ClipData* clip, int widget, float y) {
  WidgetState_s& w = clip->GetWidgets()[size_t(widget)];
  WidgetDef_s def = w.def;
  if (def.eListMode == ListMode_e::Slides) {
    if (w.nSlide >= w.cRows.size()) return;
    Value link;
    CreateString(&link, w.cRows[w.nSlide].sLink.c_str());
    CallListMethod(def, def.sSelectCall, -1, &link);
    return;
  }
  // With a list top of 20, a row height of 12 and a click at 50, 30 / 12 is 2.5 and row 2 is
  // meant. Floor keeps a point just above the list negative, where a plain cast would turn -0.5
  // into row 0. The range is tested as a double, before the conversion to an index.
  const double row = std::floor((y - def.fY) / def.fRowHeight);
  if (row < 0 || row >= double(w.cRows.size())) return;
  ChooseListRow(clip, widget, uint32_t(row));
}

void Movie::ChooseListRow(ClipData* clip, int widget, uint32_t row) {
  WidgetState_s& w = clip->GetWidgets()[size_t(widget)];
  // Copied, because the select call may change the widget while the definition is still needed.
  const WidgetDef_s def = w.def;
  // Also catches a keyboard cursor left beyond the end after the list has become shorter.
  if (row >= w.cRows.size()) return;
  const ListRow_s& r = w.cRows[row];
  if (def.eListMode == ListMode_e::Check) {
    if (r.bLocked) return;
    // The wanted new state is sent, not the current one, and the row itself is not changed here.
    // The refresh below reads back what the program accepted, so a refused change leaves the mark
    // as it was.
    Value marked(!r.bMarked);
    CallListMethod(def, def.sSelectCall, int(row), &marked);
  } else {
    CallListMethod(def, def.sSelectCall, int(row));
  }
  if (clip->IsAlive()) RefreshList(clip, size_t(widget));
}

void Movie::AdvanceSlides(float deltaSeconds) {
  // Written as a negated comparison so that NaN is turned away together with zero and negative
  // times.
  if (!(deltaSeconds > 0) || !std::isfinite(deltaSeconds)) return;
  ForEachClip([&](ClipData* clip) {
    for (WidgetState_s& w : clip->GetWidgets()) {
      if (w.def.eKind != WidgetKind_e::List || w.def.eListMode != ListMode_e::Slides || w.cRows.empty()) continue;
      w.fSlideTime += deltaSeconds;
      // At most one slide is stepped per call, and the surplus time is dropped: after a pause of
      // 12 seconds, a list of five-second slides moves on by one and starts that slide from 0.
      if (w.fSlideTime < w.cRows[w.nSlide].fTime) continue;
      w.fSlideTime = 0;
      // Wraps round: with three rows, slide 2 is followed by (2 + 1) % 3 = 0.
      w.nSlide = (w.nSlide + 1) % uint32_t(w.cRows.size());
    }
    return true;
  });
}

// Loads and unloads are only noted here and carried out in order by the next Advance, so a script
// or callback does not change the clip list in the middle of its own call.
void Movie::QueueLoad(const String& url, const String& name) { m_Requests.push_back({true, url, name}); }
void Movie::QueueUnload(const String& name) { m_Requests.push_back({false, String(), name}); }

// Tells the framework's loader class about a clip by calling the named function with the clip's
// path and, when given, a flag. A movie without that class just logs a warning.
void Movie::ReportClip(const char* function, const String& path, const Value* flag) {
  Value loader;
  if (!GetVariable(&loader, "_global.GUIFramework.SFClipLoaderBase") || !loader.IsObject()) {
    vkKernel_n::LogLine(vkKernel_n::e_LogWarning, k_szLog, "No clip loader class to tell %s(%s).\n", function,
                        path.c_str());
    return;
  }
  Value args[2];
  CreateString(&args[0], path.c_str());
  if (flag) args[1] = *flag;
  loader.Invoke(function, nullptr, args, flag ? 2 : 1);
}

void Movie::LoadClipNow(const Request_s& request) {
  String path = String("_level0.") + request.sName;
  // A clip of the same name is unloaded first, which also sends its ClipUnloaded. The loop must
  // stop there, because unloading erases from the list being walked.
  for (const Value& c : m_Clips)
    if (ValueAccess::Cell(c)->GetClip()->GetName() == request.sName) {
      UnloadClipNow(request.sName);
      break;
    }
  String url;
  Array<uint8_t> bytes;
  MovieDesc_s desc;
  bool ok = ReadNamedFile(&m_States, m_pLoaderStates->Bag, request.sUrl.c_str(), URLBuilder::File_Regular,
                          MovieLimits::k_MaxFileSize, &url, &bytes);
  if (ok) {
    MovieFileKind_e kind = SniffMovieFile(bytes.data(), bytes.size());
    if (kind == MovieFileKind_e::SWF)
      vkKernel_n::LogLine(vkKernel_n::e_LogError, k_szLog,
                          "Clip \"%s\" is an SWF file; this player reads only its XML movie form.\n", url.c_str());
    else if (kind == MovieFileKind_e::Unknown)
      vkKernel_n::LogLine(vkKernel_n::e_LogError, k_szLog, "Clip \"%s\" is not a movie file.\n", url.c_str());
    ok = kind == MovieFileKind_e::XML && ReadMovieXML(bytes.data(), bytes.size(), url.c_str(), &desc);
  }
  if (ok) {
    Ptr<ClipData> clip = MakeClip(path, desc);
    Value object = m_pHeap->NewCell(Value::VT_DisplayObject, ValueAccess::Cell(m_ObjectProto));
    ValueAccess::Cell(object)->SetClip(clip.GetPtr());
    // The clip has to be reachable from the root and listed in m_Clips before its signals and
    // bindings are set up, since those may call scripts that look for it. Being added last also
    // puts it on top of the earlier clips.
    m_Root.SetMember(request.sName.c_str(), object);
    m_Clips.push_back(object);
    CreateSignals(desc);
    ConnectBindings(clip.GetPtr());
  }
  Value flag(ok);
  // Sent for failed loads as well, with the flag false, so whoever asked for the clip gets an
  // answer in either case.
  ReportClip("ClipLoaded", path, &flag);
}

void Movie::UnloadClipNow(const String& name) {
  for (auto it = m_Clips.begin(); it != m_Clips.end(); ++it) {
    ObjectCell* cell = ValueAccess::Cell(*it);
    ClipData* clip = cell->GetClip();
    if (clip->GetName() != name) continue;
    // Copied now, because the path is still needed for the report after the clip has left the
    // list.
    String path = clip->GetPath();
    clip->Detach();
    // Hover, press and focus are dropped together with their index, so a clip pointer and its
    // widget number do not go out of step.
    if (m_pHoverClip.GetPtr() == clip) m_pHoverClip = Ptr<ClipData>(), m_nHoverWidget = -1;
    if (m_pPressedClip.GetPtr() == clip) m_pPressedClip = Ptr<ClipData>(), m_nPressedWidget = -1;
    if (m_pFocusClip.GetPtr() == clip) m_pFocusClip = Ptr<ClipData>(), m_nFocusWidget = -1;
    Value member;
    // The root member is removed only if it still is this clip; a script may have stored something
    // else under the name.
    if (m_Root.GetMember(name.c_str(), &member) && member == *it) m_Root.DeleteMember(name.c_str());
    // Holds the clip's value while the list entry is erased. The report comes after that, so the
    // code it calls finds the clip already gone.
    Value gone = std::move(*it);
    m_Clips.erase(it);
    ReportClip("ClipUnloaded", path, nullptr);
    return;
  }
  vkKernel_n::LogLine(vkKernel_n::e_LogWarning, k_szLog, "UnloadFlash: no clip \"%s\".\n", name.c_str());
}

// One step of the movie: clock, queued loads and unloads, slides, then the capture, which
// therefore shows the result of all of them. It returns the length of one frame in seconds, about
// 0.033 at 30 frames a second.
float Movie::Advance(float deltaSeconds, unsigned, bool capture) {
  Ptr<Movie> self = KeepAlive();
  ++m_nAdvanceCount;
  if (deltaSeconds > 0 && std::isfinite(deltaSeconds)) m_fTime += deltaSeconds;
  Array<Request_s> requests;
  // The queue is swapped out, so a request made while a clip loads waits for the next Advance
  // instead of changing the list in use here.
  requests.swap(m_Requests);
  for (const Request_s& r : requests) {
    if (r.bLoad)
      LoadClipNow(r);
    else
      UnloadClipNow(r.sName);
  }
  AdvanceSlides(deltaSeconds);
  if (capture) Capture();
  return 1.0f / m_pDef->GetFrameRate();
}

// Visits the root's clip and then the loaded ones in drawing order, so later clips lie on top.
// Returning false from f ends the walk. f must not load or unload clips, as that would change the
// list being walked.
void Movie::ForEachClip(const std::function<bool(ClipData*)>& f) const {
  if (ObjectCell* root = ValueAccess::Cell(m_Root))
    if (root->GetClip() && !f(root->GetClip())) return;
  for (const Value& c : m_Clips)
    if (!f(ValueAccess::Cell(c)->GetClip())) return;
}

void Movie::Capture() {
  Ptr<CaptureData> data(new CaptureData());
  data->viewport = m_Viewport;
  data->nBackgroundColor = m_nBackgroundColor;
  data->fBackgroundAlpha = m_fBackgroundAlpha;
  ForEachClip([&](ClipData* clip) {
    for (WidgetState_s& w : clip->GetWidgets()) {
      if (!clip->IsShown(w.def)) continue;
      // The layout is made before the widget is copied, so the capture carries it along and it is
      // not built again for each capture.
      if (w.def.eKind == WidgetKind_e::Text && w.def.bHtml) w.EnsureHtml();
      data->cItems.push_back(w);
    }
    return true;
  });
  m_pDisplay->pLatest = data;
  // The raised serial is what NextCapture compares with. The capture is not changed after this
  // point; each one is a new object, so a handle may still hold an older one.
  ++m_pDisplay->nSerial;
}

MovieDisplayHandle Movie::GetDisplayHandle() const { return MovieDisplayHandle(m_pDisplay); }

bool Movie::HitTestStage(float x, float y) const {
  // The point is moved from view coordinates to the viewport's origin, as HandleEvent does before
  // it calls the other hit tests.
  float sx = x - float(m_Viewport.Left), sy = y - float(m_Viewport.Top);
  bool hit = false;
  ForEachClip([&](ClipData* clip) {
    hit = clip->WidgetAt(sx, sy, false) >= 0;
    return !hit;
  });
  return hit;
}

void Movie::SendCursor(unsigned shape, unsigned mouseIndex) {
  // The handler hears only of changes, so moving the mouse within one button sends a single event.
  // Mice beyond the configured count are ignored.
  if (mouseIndex >= m_nMouseCursorCount || shape == m_nCursorShape) return;
  m_nCursorShape = shape;
  if (auto* handler = static_cast<UserEventHandler*>(GetState(State_UserEventHandler)))
    handler->HandleEvent(this, MouseCursorEvent(shape, mouseIndex));
}

// Finds the topmost widget under the point, moves the hover flag to it and picks the cursor. Clip
// and index are compared together, because the same index in another clip is another widget.
void Movie::UpdateHover(float x, float y, unsigned mouseIndex) {
  Ptr<ClipData> hoverClip;
  int hoverWidget = -1;
  ForEachClip([&](ClipData* clip) {
    int n = clip->WidgetAt(x, y, true);
    if (n >= 0) {
      hoverClip = Ptr<ClipData>::Share(clip);
      hoverWidget = n;
    }
    return true;  // later clips lie on top
  });
  if (hoverClip.GetPtr() != m_pHoverClip.GetPtr() || hoverWidget != m_nHoverWidget) {
    // The old widget's index is tested against the current widget count before its flag is
    // cleared.
    if (m_pHoverClip && m_nHoverWidget < int(m_pHoverClip->GetWidgets().size()))
      m_pHoverClip->GetWidgets()[m_nHoverWidget].bHover = false;
    m_pHoverClip = hoverClip;
    m_nHoverWidget = hoverWidget;
    if (m_pHoverClip) m_pHoverClip->GetWidgets()[m_nHoverWidget].bHover = true;
  }
  bool overLink = false;
  Ptr<ClipData> textClip;
  int text = -1;
  // Links count only where no widget takes the mouse, so a button lying over a text wins.
  if (!m_pHoverClip && HtmlTextAt(x, y, &textClip, &text)) {
    WidgetState_s& w = textClip->GetWidgets()[size_t(text)];
    overLink = w.EnsureHtml().LinkAt(x - w.def.fX, y - w.def.fY, w.fScroll) >= 0;
  }
  SendCursor(m_pHoverClip || overLink ? MouseCursorEvent::HAND : MouseCursorEvent::ARROW, mouseIndex);
}

bool Movie::HtmlTextAt(float x, float y, Ptr<ClipData>* o_clip, int* o_widget) const {
  bool found = false;
  ForEachClip([&](ClipData* clip) {
    Array<WidgetState_s>& widgets = clip->GetWidgets();
    // Walks backwards, so the first hit is the topmost in its clip; a hit in a later clip then
    // replaces it. The box includes its left and top edges but not its right and bottom ones, so
    // two touching texts do not both claim a point.
    for (size_t n = widgets.size(); n-- > 0;) {
      const WidgetDef_s& d = widgets[n].def;
      if (d.eKind != WidgetKind_e::Text || !d.bHtml || !clip->IsShown(d)) continue;
      if (x >= d.fX && y >= d.fY && x < d.fX + d.fW && y < d.fY + d.fH) {
        *o_clip = Ptr<ClipData>::Share(clip);
        *o_widget = int(n);
        found = true;
        break;
      }
    }
    return true;  // later clips lie on top
  });
  return found;
}

// Picks the text that the scroll keys move: the one last used with the mouse while it is still
// shown, or else the topmost text that is taller than its box. The remembered clip may have been
// unloaded in the meantime, hence the IsAlive and index tests. It returns null when there is
// nothing to scroll.
WidgetState_s* Movie::ScrollTarget() {
  if (m_pTextClip && m_pTextClip->IsAlive() && m_nTextWidget < int(m_pTextClip->GetWidgets().size())) {
    WidgetState_s& w = m_pTextClip->GetWidgets()[size_t(m_nTextWidget)];
    if (m_pTextClip->IsShown(w.def)) return &w;
  }
  WidgetState_s* target = nullptr;
  ForEachClip([&](ClipData* clip) {
    for (WidgetState_s& w : clip->GetWidgets())
      if (w.def.eKind == WidgetKind_e::Text && w.def.bHtml && clip->IsShown(w.def) && w.EnsureHtml().GetMaxScroll() > 0)
        target = &w;
    return true;
  });
  return target;
}

unsigned Movie::HandleScrollKey(const KeyEvent& key) {
  constexpr unsigned k_PageUp = 33, k_PageDown = 34, k_End = 35, k_Home = 36, k_Up = 38, k_Down = 40;
  if (key.KeyCode != k_PageUp && key.KeyCode != k_PageDown && key.KeyCode != k_End && key.KeyCode != k_Home &&
      key.KeyCode != k_Up && key.KeyCode != k_Down)
    return HE_NotHandled;
  WidgetState_s* w = ScrollTarget();
  if (w == nullptr) return HE_NotHandled;
  const HtmlLayout& layout = w->EnsureHtml();
  // A page is the box less one line, so that one line stays in view, but at least one line: a box
  // of 200 with a step of 16 moves 184, and a box of 20 moves 16.
  const float page = std::max(layout.GetLineStep(), w->def.fH - layout.GetLineStep());
  switch (key.KeyCode) {
    case k_PageUp:
      w->ScrollBy(-page);
      break;
    case k_PageDown:
      w->ScrollBy(page);
      break;
    case k_Home:
      // Moving by the whole scroll range reaches the end from any offset; stopping there is left
      // to ScrollBy.
      w->ScrollBy(-layout.GetMaxScroll());
      break;
    case k_End:
      w->ScrollBy(layout.GetMaxScroll());
      break;
    case k_Up:
      w->ScrollBy(-layout.GetLineStep());
      break;
    default:
      w->ScrollBy(layout.GetLineStep());
      break;
  }
  return HE_Handled;
}

// Drives scrolling and links with the mouse. A press notes the text and starts either a thumb drag
// or a link press, moves carry the drag on, and the release ends both. Moves and releases go to
// the noted text even when the pointer has left it.
unsigned Movie::HandleTextMouse(const MouseEvent& mouse, float x, float y) {
  if (mouse.Type == Event::MouseMove || mouse.Type == Event::MouseUp) {
    WidgetState_s* w = m_pTextClip && m_pTextClip->IsAlive() && m_nTextWidget < int(m_pTextClip->GetWidgets().size())
                           ? &m_pTextClip->GetWidgets()[size_t(m_nTextWidget)]
                           : nullptr;
    if (m_bThumbDrag && w != nullptr) {
      const HtmlLayout& layout = w->EnsureHtml();
      float top = 0, height = 0;
      layout.GetThumb(w->fScroll, &top, &height);
      const float room = w->def.fH - height;
      // Turns the pointer's place into a scroll offset. In a box of 200 with a thumb of 50 the
      // thumb has 150 of room; with its top at 75 and a scroll range of 600, the offset is 75 /
      // 150 * 600 = 300. ScrollBy takes a difference, so the present offset is subtracted. Without
      // room there is nothing to drag and the division is skipped.
      if (room > 0) w->ScrollBy((y - w->def.fY - m_fThumbGrab) / room * layout.GetMaxScroll() - w->fScroll);
    }
    if (mouse.Type == Event::MouseMove) return m_bThumbDrag ? HE_Handled : HE_NotHandled;
    // The drag and link state is cleared before the link is opened, since that call may lead back
    // into the movie.
    const int link = m_nPressedLink;
    const bool wasPressed = m_bThumbDrag || link >= 0;
    m_bThumbDrag = false;
    m_nPressedLink = -1;
    // A link opens only when the release falls on the link that was pressed, so dragging off it
    // cancels the click.
    if (link >= 0 && w != nullptr && m_pTextClip->IsShown(w->def) && x >= w->def.fX && y >= w->def.fY &&
        w->EnsureHtml().LinkAt(x - w->def.fX, y - w->def.fY, w->fScroll) == link) {
      // GetLink returns a reference into the layout, so this counted pointer has to keep the
      // layout alive during the call.
      const Ptr<HtmlLayout> layout = w->pHtml;  // the call may change the text
      const WidgetDef_s def = w->def;
      OpenLink(def, layout->GetLink(link));
    }
    return wasPressed ? HE_Handled : HE_NotHandled;
  }
  Ptr<ClipData> clip;
  int index = -1;
  if (!HtmlTextAt(x, y, &clip, &index)) return HE_NotHandled;
  // Remembered for presses and for the wheel, so the scroll keys afterwards move the text the user
  // last touched.
  m_pTextClip = clip;
  m_nTextWidget = index;
  WidgetState_s& w = clip->GetWidgets()[size_t(index)];
  const HtmlLayout& layout = w.EnsureHtml();
  const float lx = x - w.def.fX, ly = y - w.def.fY;
  if (mouse.Type == Event::MouseWheel) {
    // One wheel notch of 120 moves three lines: with a step of 16 that is -48, towards the top.
    w.ScrollBy(-mouse.ScrollDelta / 120.0f * 3 * layout.GetLineStep());
    return HE_Handled;
  }
  if (layout.HasScrollBar() && lx >= w.def.fW - HtmlLimits::k_ScrollBarWidth) {
    float top = 0, height = 0;
    layout.GetThumb(w.fScroll, &top, &height);
    const float page = std::max(layout.GetLineStep(), w.def.fH - layout.GetLineStep());
    // A press above the thumb goes back a page and one below it goes forward a page. On the thumb
    // itself, the distance from its top is kept, so that the thumb does not jump when the drag
    // begins.
    if (ly < top) {
      w.ScrollBy(-page);
    } else if (ly >= top + height) {
      w.ScrollBy(page);
    } else {
      m_bThumbDrag = true;
      m_fThumbGrab = ly - top;
    }
    return HE_Handled;
  }
  m_nPressedLink = layout.LinkAt(lx, ly, w.fScroll);
  // A press on the text counts as handled even where there is no link; the stored -1 then makes
  // the release do nothing.
  return HE_Handled;
}

// Whether `href` starts with "http://" or "https://", in any case.
static bool IsWebLink(const String& href) {
  const auto starts = [&href](const char* scheme) {
    const size_t n = strlen(scheme);
    if (href.size() < n) return false;
    for (size_t i = 0; i < n; ++i)
      if (std::tolower(static_cast<unsigned char>(href[i])) != scheme[i]) return false;
    return true;
  };
  return starts("http://") || starts("https://");
}

void Movie::OpenLink(const WidgetDef_s& def, const String& href) {
  // Pages are data: a link opens a web page or nothing, never a movie method.
  if (!IsWebLink(href)) {
    vkKernel_n::LogLine(vkKernel_n::e_LogInfo, k_szLog, "A link that is not http or https was not followed.\n");
    return;
  }
  // Without a select method there is nobody to tell, so the click has no effect.
  if (def.sSelectCall.empty()) return;
  Value args[2];
  unsigned count = 0;
  if (!def.sListObject.empty()) CreateString(&args[count++], def.sListObject.c_str());
  CreateString(&args[count++], href.c_str());
  CallExternal(def.sSelectCall.c_str(), args, count);
}

// Calls the program and returns what it left in m_ExternalRetVal. That value is cleared first, so
// a call nobody answers gives undefined, which ConnectBindings takes as "change nothing".
Value Movie::CallExternal(const char* method, const Value* args, unsigned count) {
  auto* external = static_cast<ExternalInterface*>(GetState(State_ExternalInterface));
  if (external == nullptr) {
    vkKernel_n::LogLine(vkKernel_n::e_LogWarning, k_szLog, "No external interface for the call \"%s\".\n", method);
    return Value();
  }
  // The callback may drop the last outside references to the movie or to the interface, so both
  // are held until the return value has been copied out.
  Ptr<Movie> self = KeepAlive();
  m_ExternalRetVal.SetUndefined();
  Ptr<ExternalInterface> keep = Ptr<ExternalInterface>::Share(external);
  external->Callback(this, method, args, count);
  return m_ExternalRetVal;
}

// The entry point for input. The listener sees each event first; then keys go to HandleKey and the
// mouse to hover, widgets and texts. Widgets that take the mouse come before HTML texts, except
// that a drag or link press already begun in a text receives its release wherever that falls.
unsigned Movie::HandleEvent(const Event& event) {
  Ptr<Movie> self = KeepAlive();
  if (m_EventListener) m_EventListener(event);
  switch (event.Type) {
    case Event::MouseMove:
    case Event::MouseDown:
    case Event::MouseUp:
    case Event::MouseWheel:
      break;
    case Event::KeyDown:
      return HandleKey(static_cast<const KeyEvent&>(event));
    default:
      return HE_NotHandled;
  }
  // The switch above has let only the four mouse types through, so the cast is valid. The position
  // is then made relative to the viewport.
  const auto& mouse = static_cast<const MouseEvent&>(event);
  float x = mouse.x - float(m_Viewport.Left), y = mouse.y - float(m_Viewport.Top);
  // The wheel belongs to the text under the pointer and leaves hover and cursor as they are.
  if (event.Type == Event::MouseWheel) return HandleTextMouse(mouse, x, y);
  UpdateHover(x, y, mouse.MouseIndex);
  if (event.Type == Event::MouseMove) {
    const unsigned text = HandleTextMouse(mouse, x, y);
    // The text handler runs even over a hovered widget, so a thumb drag continues when the pointer
    // crosses a button.
    return m_pHoverClip ? HE_Handled : text;
  }
  if (mouse.Button != 0) return HE_NotHandled;
  if (event.Type == Event::MouseUp && (m_bThumbDrag || m_nPressedLink >= 0)) return HandleTextMouse(mouse, x, y);
  if (event.Type == Event::MouseDown) {
    if (!m_pHoverClip) return HandleTextMouse(mouse, x, y);
    // The press is remembered and acted on at release, so moving off the widget first cancels the
    // click.
    m_pPressedClip = m_pHoverClip;
    m_nPressedWidget = m_nHoverWidget;
    WidgetState_s& pressed = m_pPressedClip->GetWidgets()[m_nPressedWidget];
    pressed.bPressed = true;
    // The keyboard focus goes to what was clicked (a list's cursor to the row).
    if (TakesFocus(pressed.def)) {
      SetFocus(m_pPressedClip, m_nPressedWidget);
      if (pressed.def.eKind == WidgetKind_e::List) {
        const double row = std::floor((y - pressed.def.fY) / pressed.def.fRowHeight);
        if (row >= 0 && row < double(pressed.cRows.size())) pressed.nCursor = uint32_t(row);
      }
    }
    return HE_Handled;
  }
  if (!m_pPressedClip) return HE_NotHandled;
  // The press is taken out of the movie before anything is called, so a callback that sends more
  // input does not meet it again.
  Ptr<ClipData> clip = m_pPressedClip;
  int index = m_nPressedWidget;
  m_pPressedClip = Ptr<ClipData>();
  m_nPressedWidget = -1;
  if (!clip->IsAlive() || index >= int(clip->GetWidgets().size())) return HE_Handled;
  WidgetState_s& w = clip->GetWidgets()[index];
  w.bPressed = false;
  // A click counts only if the widget under the pointer, updated at the top of this method, is
  // still the pressed one. Otherwise the release is just consumed.
  if (clip.GetPtr() != m_pHoverClip.GetPtr() || index != m_nHoverWidget) return HE_Handled;
  if (w.def.eKind == WidgetKind_e::List) {
    ClickList(clip.GetPtr(), index, y);
    return HE_Handled;
  }
  PressButton(clip.GetPtr(), index);
  return HE_Handled;
}

// Shows the widget's group first and then calls the program, which thus finds the new group
// already on show.
void Movie::PressButton(ClipData* clip, int widget) {
  const WidgetDef_s& def = clip->GetWidgets()[size_t(widget)].def;
  if (!def.sClickShow.empty()) clip->ShowGroup(def.sClickShow);
  if (def.sClickCall.empty()) return;
  // The method name and arguments are copied out of the widget, because the call may change or
  // unload the clip they came from.
  String method = def.sClickCall;
  Array<Value> args = MakeArgs(def.cClickArgs);
  CallExternal(method.c_str(), args.data(), unsigned(args.size()));
}

// Clears the flag on the old widget before setting it on the new one, so at most one widget has
// the focus. An empty clip removes the focus, and its index is then stored as -1.
void Movie::SetFocus(const Ptr<ClipData>& clip, int widget) {
  if (m_pFocusClip && m_nFocusWidget < int(m_pFocusClip->GetWidgets().size()))
    m_pFocusClip->GetWidgets()[size_t(m_nFocusWidget)].bFocus = false;
  m_pFocusClip = clip;
  m_nFocusWidget = clip ? widget : -1;
  if (m_pFocusClip) m_pFocusClip->GetWidgets()[size_t(m_nFocusWidget)].bFocus = true;
}

void Movie::MoveFocus(bool back) {
  // The buttons that may take the focus and where the focus is, as places in
  // drawing order; a focus no longer takeable keeps its place.
  struct Place_s {
    Ptr<ClipData> clip;
    int widget;
    int place;
  };
  Array<Place_s> order;
  int place = 0, focus = -1;
  ForEachClip([&](ClipData* clip) {
    Array<WidgetState_s>& widgets = clip->GetWidgets();
    // Every widget counts as a place, takeable or not, so that a focus on a button since hidden or
    // disabled still has a position to move on from.
    for (size_t n = 0; n < widgets.size(); ++n, ++place) {
      const WidgetDef_s& d = widgets[n].def;
      if (clip == m_pFocusClip.GetPtr() && int(n) == m_nFocusWidget) focus = place;
      if (TakesFocus(d) && d.bEnabled && clip->IsShown(d)) order.push_back({Ptr<ClipData>::Share(clip), int(n), place});
    }
    return true;
  });
  if (order.empty()) return SetFocus(Ptr<ClipData>(), -1);
  // Forward picks the first place after the focus, backward the last one before it. With takeable
  // places 1, 4 and 6 and the focus on 4, Tab goes to 6 and Shift+Tab to 1. From 6, Tab finds
  // nothing further and keeps the preset front, place 1.
  const Place_s* next = back ? &order.back() : &order.front();  // wrapping round, or from no focus
  if (focus >= 0) {
    for (const Place_s& p : order)
      if (back ? p.place < focus : p.place > focus) {
        next = &p;
        // Going forward the first match is the nearest. Going back the loop has to run on, since
        // each later match is nearer to the focus.
        if (!back) break;
      }
  }
  SetFocus(next->clip, next->widget);
  // A radio list's cursor starts on the chosen row.
  WidgetState_s& w = next->clip->GetWidgets()[size_t(next->widget)];
  if (w.def.eKind == WidgetKind_e::List && w.def.eListMode == ListMode_e::Radio)
    for (size_t row = 0; row < w.cRows.size(); ++row)
      if (w.cRows[row].bMarked) w.nCursor = uint32_t(row);
}

// Tab moves the focus, Enter and Space use the focused widget, and Escape presses the widget
// marked for it. Other keys go to the focused list first and then to the scrolling text, so the
// arrows move a list's cursor before they scroll a page.
unsigned Movie::HandleKey(const KeyEvent& key) {
  constexpr unsigned k_Tab = 9, k_Enter = 13, k_Escape = 27, k_Space = 32;
  switch (key.KeyCode) {
    case k_Tab:
      MoveFocus((key.KeysState & KeyEvent::Shift) != 0);
      return HE_Handled;
    case k_Enter:
    case k_Space: {
      if (!m_pFocusClip || !m_pFocusClip->IsAlive()) return HE_NotHandled;
      Ptr<ClipData> clip = m_pFocusClip;
      const WidgetDef_s& d = clip->GetWidgets()[size_t(m_nFocusWidget)].def;
      // The widget may have been hidden or disabled since it got the focus, and must then not
      // react to keys.
      if (!d.bEnabled || !clip->IsShown(d)) return HE_NotHandled;
      if (d.eKind == WidgetKind_e::List) {
        ChooseListRow(clip.GetPtr(), m_nFocusWidget, clip->GetWidgets()[size_t(m_nFocusWidget)].nCursor);
        return HE_Handled;
      }
      PressButton(clip.GetPtr(), m_nFocusWidget);
      return HE_Handled;
    }
    case k_Escape: {
      Ptr<ClipData> target;
      int index = -1;
      // Takes the first shown and enabled widget marked for Escape, in drawing order; returning
      // false ends the walk once one is found. The press comes after the walk, because it may
      // change the clips.
      ForEachClip([&](ClipData* clip) {
        Array<WidgetState_s>& widgets = clip->GetWidgets();
        for (size_t n = 0; n < widgets.size() && index < 0; ++n) {
          const WidgetDef_s& d = widgets[n].def;
          if (d.bEscape && d.bEnabled && clip->IsShown(d)) target = Ptr<ClipData>::Share(clip), index = int(n);
        }
        return index < 0;
      });
      if (index < 0) return HE_NotHandled;
      PressButton(target.GetPtr(), index);
      return HE_Handled;
    }
    default:
      if (HandleListKey(key) == HE_Handled) return HE_Handled;
      return HandleScrollKey(key);
  }
}

bool Movie::TakesFocus(const WidgetDef_s& def) {
  // Slides and lists without a select method are left out, since the keyboard would have nothing
  // to choose in them.
  return def.eKind == WidgetKind_e::Button ||
         (def.eKind == WidgetKind_e::List && def.eListMode != ListMode_e::Slides && !def.sSelectCall.empty());
}

unsigned Movie::HandleListKey(const KeyEvent& key) {
  constexpr unsigned k_End = 35, k_Home = 36, k_Left = 37, k_Up = 38, k_Down = 40;  // Right (39) moves down
  // The five named keys and Right fill the range 35 to 40, so a range test is enough; Right ends
  // in the last branch below.
  if (!m_pFocusClip || !m_pFocusClip->IsAlive() || key.KeyCode < k_End || key.KeyCode > k_Down) return HE_NotHandled;
  WidgetState_s& w = m_pFocusClip->GetWidgets()[size_t(m_nFocusWidget)];
  if (w.def.eKind != WidgetKind_e::List || !m_pFocusClip->IsShown(w.def) || w.cRows.empty()) return HE_NotHandled;
  const uint32_t last = uint32_t(w.cRows.size() - 1);
  if (key.KeyCode == k_Home) {
    w.nCursor = 0;
  } else if (key.KeyCode == k_End) {
    w.nCursor = last;
  } else if (key.KeyCode == k_Up || key.KeyCode == k_Left) {
    // The cursor may lie beyond a list that has become shorter. With three rows and a cursor of 9,
    // min(9, 3) - 1 puts it on row 2, the last one. An ordinary 2 goes to 1, and 0 stays.
    w.nCursor = w.nCursor > 0 ? std::min(w.nCursor, last + 1) - 1 : 0;
  } else {
    // Stops at the last row instead of wrapping, and brings a cursor from beyond the end back to
    // it.
    w.nCursor = std::min(w.nCursor + 1, last);
  }
  return HE_Handled;
}

}  // namespace GFx
}  // namespace MoviePlayer_n
