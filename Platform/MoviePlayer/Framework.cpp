/*
 * Gives a movie's scripts their built-in classes and the root functions that load, unload and
 * hit-test clips, all as native C++ callbacks. InstallBuiltins creates the classes under the
 * global object, with methods on the prototypes and data on each instance; InstallFramework adds
 * the root functions. A script call arrives as Params, is read through Arg, and leaves its answer
 * in pRetVal. Signals keep their listeners in a script array on the instance, which connecting,
 * disconnecting and emitting share.
 */
#include "Platform/MoviePlayer/Framework.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "Platform/Kernel/DiagnosticLog.h"
#include "Platform/MoviePlayer/ObjectModel.h"

namespace MoviePlayer_n {
namespace GFx {
namespace {

using Params = FunctionHandler::Params;

// Adapts a plain function pointer to the handler interface. It carries no state of its own, so a
// callback finds its movie, object and arguments in Params.
class NativeFunction final : public FunctionHandler {
 public:
  explicit NativeFunction(void (*fn)(const Params&)) : m_pFn(fn) {}
  void Call(const Params& params) override { m_pFn(params); }

 private:
  void (*m_pFn)(const Params&);
};

const Value& Arg(const Params& p, unsigned i) {
  // Static, so the reference returned for a missing argument stays valid after the call.
  static const Value undefined;
  return i < p.ArgCount ? p.pArgs[i] : undefined;
}

double ArgNumber(const Params& p, unsigned i) {
  const Value& v = Arg(p, i);
  // A missing argument and an explicit undefined both give 0, so a Point built with only 3 gets x
  // = 3 and y = 0. Text that is not a number still gives NaN.
  return v.IsUndefined() ? 0.0 : ToNumber(v);
}

// Makes the class function at `path` (under _global) with a prototype object.
Value DefineClass(Movie* movie, const char* path, void (*ctor)(const Params&)) {
  Value current = movie->GetGlobal();
  const char* p = path;
  // Each part before a dot is a package object, made when absent or not an object. For
  // "flash.geom.Point" the loop steps through flash and geom and leaves p at "Point"; a later
  // "flash.geom.Rectangle" reuses both.
  for (const char* dot; (dot = strchr(p, '.')) != nullptr; p = dot + 1) {
    String part(p, size_t(dot - p));
    Value next;
    if (!current.GetMember(part.c_str(), &next) || !next.IsObject()) {
      movie->CreateObject(&next);
      current.SetMember(part.c_str(), next);
    }
    current = next;
  }
  Ptr<NativeFunction> handler(new NativeFunction(ctor));
  Value cls, proto;
  movie->CreateFunction(&cls, handler.GetPtr());
  movie->CreateObject(&proto);
  cls.SetMember("prototype", proto);
  current.SetMember(p, cls);
  // Returned so that the caller can add methods, which instances then find through the prototype.
  return proto;
}

void NoOp(const Params&) {}

void IsPrototypeOf(const Params& p) {
  // A `this` that is no object has no cell and answers false.
  ObjectCell* self = ValueAccess::Cell(*p.pThis);
  *p.pRetVal = Value(self != nullptr && self->IsPrototypeOf(ValueAccess::Cell(Arg(p, 0))));
}

void PointCtor(const Params& p) {
  p.pThis->SetMember("x", Value(ArgNumber(p, 0)));
  p.pThis->SetMember("y", Value(ArgNumber(p, 1)));
}

void RectangleCtor(const Params& p) {
  p.pThis->SetMember("x", Value(ArgNumber(p, 0)));
  p.pThis->SetMember("y", Value(ArgNumber(p, 1)));
  p.pThis->SetMember("width", Value(ArgNumber(p, 2)));
  p.pThis->SetMember("height", Value(ArgNumber(p, 3)));
}

double Member(const Params& p, const char* name) {
  Value v;
  p.pThis->GetMember(name, &v);
  return ToNumber(v);
}
void RectLeft(const Params& p) { *p.pRetVal = Value(Member(p, "x")); }
void RectTop(const Params& p) { *p.pRetVal = Value(Member(p, "y")); }
// The edges are worked out from the members at each call, so a script may change x or width
// without updating anything else: x = 10 and width = 30 give 40.
void RectRight(const Params& p) { *p.pRetVal = Value(Member(p, "x") + Member(p, "width")); }
void RectBottom(const Params& p) { *p.pRetVal = Value(Member(p, "y") + Member(p, "height")); }

void Vector3Ctor(const Params& p) {
  p.pThis->SetMember("x", Value(ArgNumber(p, 0)));
  p.pThis->SetMember("y", Value(ArgNumber(p, 1)));
  p.pThis->SetMember("z", Value(ArgNumber(p, 2)));
}

void ID32Ctor(const Params& p) {
  p.pThis->SetMember("m_Type", Value(ArgNumber(p, 0)));
  p.pThis->SetMember("m_Instance", Value(ArgNumber(p, 1)));
}

void ArchiveCtor(const Params& p) {
  Value dictionary;
  p.pMovie->CreateObject(&dictionary);
  // Made for each instance; on the prototype, one dictionary would be shared by all archives.
  p.pThis->SetMember("m_Dictionary", dictionary);
}

// A signal keeps its listeners in m_Listeners, an array of {f, o} objects
// (function and its `this`), called in connection order.
void SignalCtor(const Params& p) {
  Value listeners;
  p.pMovie->CreateArray(&listeners);
  p.pThis->SetMember("m_Listeners", listeners);
}

// Returns the index of the first match, or -1. With anyScope the `this` object is ignored and the
// function alone decides.
int FindListener(const Value& listeners, const Value& fn, const Value& scope, bool anyScope) {
  for (unsigned i = 0; i < listeners.GetArraySize(); ++i) {
    Value entry, f, o;
    listeners.GetElement(i, &entry);
    entry.GetMember("f", &f);
    entry.GetMember("o", &o);
    if (f == fn && (anyScope || o == scope)) return int(i);
  }
  return -1;
}

void SignalConnect(const Params& p) {
  Value listeners;
  const Value& fn = Arg(p, 0);
  // Refused with false: no listener array, something that is not a function, or a pair already
  // connected. The same function with another `this` object is a separate listener.
  if (!p.pThis->GetMember("m_Listeners", &listeners) || !listeners.IsArray() || !fn.IsFunction() ||
      FindListener(listeners, fn, Arg(p, 1), false) >= 0) {
    *p.pRetVal = Value(false);
    return;
  }
  Value entry;
  p.pMovie->CreateObject(&entry);
  entry.SetMember("f", fn);
  entry.SetMember("o", Arg(p, 1));
  listeners.PushBack(entry);
  *p.pRetVal = Value(true);
}

void SignalDisconnect(const Params& p) {
  Value listeners;
  *p.pRetVal = Value(false);
  if (!p.pThis->GetMember("m_Listeners", &listeners) || !listeners.IsArray()) return;
  // Called with the function alone, as ClipData::Detach does, it matches whatever `this` the
  // listener was connected with. One call removes one entry, the earliest match.
  int i = FindListener(listeners, Arg(p, 0), Arg(p, 1), p.ArgCount < 2);
  if (i < 0) return;
  ObjectCell* cell = ValueAccess::Cell(listeners);
  // Holds the entry across the erase, so that whatever its release sets off happens after the
  // array is whole again.
  Value gone = cell->GetElements()[size_t(i)];
  cell->GetElements().erase(cell->GetElements().begin() + i);
  *p.pRetVal = Value(true);
}

void SignalEmit(const Params& p) {
  Value listeners;
  if (!p.pThis->GetMember("m_Listeners", &listeners) || !listeners.IsArray()) return;
  // A copy: listeners may connect and disconnect while the signal runs.
  Array<Value> entries = ValueAccess::Cell(listeners)->GetElements();
  // Because the walk is over the copy, a listener disconnected during the run is still called this
  // time, and one connected during it waits for the next Emit.
  for (const Value& entry : entries) {
    Value f, o;
    entry.GetMember("f", &f);
    entry.GetMember("o", &o);
    p.pMovie->CallFunction(f, o, p.pArgs, p.ArgCount, nullptr);
  }
}

// Accepts 1 to 128 bytes. A dot is refused because clip paths are split at dots: ClipData::GetName
// would return only the part after the last one.
bool ValidClipName(const String& name) {
  if (name.empty() || name.size() > 128) return false;
  for (char c : name)
    if (c == '.' || c == '/' || c == '\\' || c == ':' || static_cast<unsigned char>(c) < 0x20) return false;
  return true;
}

void LoadFlash(const Params& p) {
  String url = Arg(p, 0).ToString(), name = Arg(p, 1).ToString();
  // The url must really be a string, while the name may be any value whose text form is valid.
  if (!Arg(p, 0).IsString() || url.empty() || !ValidClipName(name)) {
    vkKernel_n::LogLine(vkKernel_n::e_LogError, "MoviePlayer", "LoadFlash: refused (url \"%s\", name \"%s\").\n",
                        url.c_str(), name.c_str());
    *p.pRetVal = Value(false);
    return;
  }
  // True means the request was accepted and handed to the movie, not that the clip has loaded.
  p.pMovie->QueueLoad(url, name);
  *p.pRetVal = Value(true);
}

void UnloadFlash(const Params& p) {
  String name = Arg(p, 0).ToString();
  if (!ValidClipName(name)) {
    *p.pRetVal = Value(false);
    return;
  }
  // Whether a clip of that name exists is not checked here, so true only says that the name was
  // well formed.
  p.pMovie->QueueUnload(name);
  *p.pRetVal = Value(true);
}

void CustomHitTest(const Params& p) {
  Value x, y;
  const Value& point = Arg(p, 0);
  // Any object with x and y will do, a flash.geom.Point or a plain one; without both members the
  // answer is false.
  if (!point.GetMember("x", &x) || !point.GetMember("y", &y)) {
    *p.pRetVal = Value(false);
    return;
  }
  *p.pRetVal = Value(p.pMovie->HitTestStage(float(ToNumber(x)), float(ToNumber(y))));
}

}  // namespace

double ToNumber(const Value& v) {
  switch (v.GetKind()) {
    case Value::VT_Number:
      return v.GetNumber();
    case Value::VT_Int:
      return v.GetInt();
    case Value::VT_UInt:
      return v.GetUInt();
    case Value::VT_Boolean:
      return v.GetBool() ? 1.0 : 0.0;
    case Value::VT_String: {
      const char* text = v.GetString();
      char* end = nullptr;
      double d = strtod(text, &end);
      while (end && (*end == ' ' || *end == '\t')) ++end;
      // The whole text must be a number, apart from blanks after it: "12 " gives 12, while "12px"
      // and the empty string give NaN.
      return end == text || *end != 0 ? NAN : d;
    }
    default:
      // Undefined, objects and other kinds without a numeric form count as 0, not NaN.
      return 0.0;
  }
}

void DefineFunction(Movie* movie, Value& target, const char* name, void (*fn)(const Params&)) {
  Ptr<NativeFunction> handler(new NativeFunction(fn));
  Value f;
  movie->CreateFunction(&f, handler.GetPtr());
  target.SetMember(name, f);
}

void InstallBuiltins(Movie* movie) {
  Value global = movie->GetGlobal();
  Value object;
  Ptr<NativeFunction> handler(new NativeFunction(NoOp));
  movie->CreateFunction(&object, handler.GetPtr());
  // The movie's existing prototype is used instead of a new one, so isPrototypeOf, added to it
  // below, is found by objects already linked to it as well.
  Value objectProto = movie->GetObjectPrototype();
  object.SetMember("prototype", objectProto);
  global.SetMember("Object", object);
  DefineFunction(movie, objectProto, "isPrototypeOf", IsPrototypeOf);

  DefineClass(movie, "flash.geom.Point", PointCtor);
  Value rect = DefineClass(movie, "flash.geom.Rectangle", RectangleCtor);
  DefineFunction(movie, rect, "__get__left", RectLeft);
  DefineFunction(movie, rect, "__get__top", RectTop);
  DefineFunction(movie, rect, "__get__right", RectRight);
  DefineFunction(movie, rect, "__get__bottom", RectBottom);
  DefineClass(movie, "com.GameInterface.MathLib.Vector3", Vector3Ctor);
  DefineClass(movie, "com.Utils.ID32", ID32Ctor);
  DefineClass(movie, "com.Utils.Archive", ArchiveCtor);
  // Connect, Disconnect and Emit are shared through the prototype, while SignalCtor gives each
  // instance its own m_Listeners.
  Value signal = DefineClass(movie, "com.Utils.Signal", SignalCtor);
  DefineFunction(movie, signal, "Connect", SignalConnect);
  DefineFunction(movie, signal, "Disconnect", SignalDisconnect);
  DefineFunction(movie, signal, "Emit", SignalEmit);
}

void InstallFramework(Movie* movie) {
  // These go on the root object, not under the global one, so scripts reach them as members of the
  // root.
  Value root = movie->GetRoot();
  DefineFunction(movie, root, "LoadFlash", LoadFlash);
  DefineFunction(movie, root, "UnloadFlash", UnloadFlash);
  DefineFunction(movie, root, "CustomHitTest", CustomHitTest);
}

}  // namespace GFx
}  // namespace MoviePlayer_n
