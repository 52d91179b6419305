/*
 * Publishes engine classes to the current interface movie and offers the helpers through which
 * engine code creates values, reads and writes variables and calls functions in it. The registry
 * outlives any one movie: RegisterClass installs a class at once if a movie is set, and SetMovie
 * uninstalls the registered classes from the old movie and installs them in the new one.
 * Installing publishes the constructor first and then hangs the functions on it and its prototype.
 * The helpers share the one current movie and fall back to an error log and an empty or false
 * result without it.
 */
#include "CoreGUIToolkit/Scaleform/ActionScriptClass.h"

#include "CoreDebug/DebugPrint.h"
#include "CoreGUIToolkit/Scaleform/Fpu53Scope.h"
#include "CoreGUIToolkit/Scaleform/SFFunctionObject.h"

using Scaleform::GFx::Value;

namespace {

const char k_szLog[] = "Scaleform";

// Slots called during a walk over this list may register classes and so reallocate it, or clear
// it. The walks in SetMovie therefore go by index and hold a counted copy of the class they are
// working on.
std::vector<Ptr_c<ActionScriptClass>>& Registry() {
  static std::vector<Ptr_c<ActionScriptClass>> s_RegisteredClasses;
  return s_RegisteredClasses;
}

Scaleform::Ptr<Scaleform::GFx::Movie>& CurrentMovie() {
  static Scaleform::Ptr<Scaleform::GFx::Movie> s_pMovie;
  return s_pMovie;
}

void LogError(const String& text) { dbPrint(DB_ERROR, k_szLog, "%s", text.GetCString()); }

// Callers test this first so that no message is formatted when the log would drop it.
bool ShouldLogError() { return dbShouldPrint(DB_ERROR, k_szLog); }

// The constructor of a class declared without one: does nothing.
class DefaultConstructor final : public Scaleform::GFx::FunctionHandler {
 public:
  void Call(const Params&) override {}
};

}  // namespace

ActionScriptClass::ActionScriptClass(const String& classPath) : m_sClassPath(classPath) {
  m_ClassProxy.SetTarget(this);
}

ActionScriptClass::~ActionScriptClass() {
  m_cStaticFunctions.clear();
  m_cMethods.clear();
  m_pConstructorObject = Scaleform::Ptr<Scaleform::GFx::FunctionHandler>();
}

// Installs the whole class again, because the functions hang on the constructor value and its
// prototype, and both are made anew. Without a movie the handler is just stored, and a later
// Install uses it.
void ActionScriptClass::SetConstructorObject(Scaleform::GFx::FunctionHandler* pConstructor) {
  m_pConstructorObject = Scaleform::Ptr<Scaleform::GFx::FunctionHandler>::Share(pConstructor);
  Install(true);
}

// InstallConstructor has to come first: it creates the prototype and constructor values that the
// two loops add functions to. The signal comes last so that its slots find the class complete.
// SetMovie passes false because it emits the signal itself, once all classes are in place. Without
// a movie nothing happens and no signal is sent.
void ActionScriptClass::Install(bool bEmitInstalled) {
  if (!CurrentMovie()) return;
  InstallConstructor();
  for (size_t i = 0; i < m_cMethods.size(); ++i) {
    // This reference is the one InstallFunction releases at its end; without it each install would
    // use up a reference belonging to the list.
    m_cMethods[i]->AddRef();
    InstallFunction(m_PrototypeValue, m_cMethods[i].GetPtr());
  }
  for (size_t i = 0; i < m_cStaticFunctions.size(); ++i) {
    m_cStaticFunctions[i]->AddRef();
    InstallFunction(m_ConstructorValue, m_cStaticFunctions[i].GetPtr());
  }
  if (bEmitInstalled) SignalInstalled.Emit(&m_ClassProxy);
}

// Publishes a new constructor function and prototype at the class path:
// "com.Utils.Format" becomes _global.com.Utils.Format, with com and Utils made
// as plain objects where missing and reused where present. A path that runs
// into something that is no object stops with an ERROR log.
void ActionScriptClass::InstallConstructor() {
  Scaleform::GFx::Movie* movie = CurrentMovie().GetPtr();
  if (movie == nullptr) return;
  Scaleform::Ptr<Scaleform::GFx::FunctionHandler> ctor = m_pConstructorObject;
  if (!ctor) ctor = Scaleform::Ptr<Scaleform::GFx::FunctionHandler>(new DefaultConstructor());
  movie->CreateFunction(&m_ConstructorValue, ctor.GetPtr(), nullptr);
  // The proxy and prototype are set before the path is walked. If the walk below stops early,
  // Install still adds the functions and can emit the signal, so engine code has a usable class
  // value although scripts cannot find the class by its path.
  m_ClassProxy.SetValue(m_ConstructorValue);
  m_PrototypeValue = CreateObject(nullptr);
  m_ConstructorValue.SetMember("prototype", m_PrototypeValue);

  std::vector<String> parts;
  m_sClassPath.Tokenize(parts, 0, String("."));
  if (parts.empty()) return;
  Value current;
  if (!GetVariable(&current, "_global") || !current.IsObject()) {
    if (ShouldLogError())
      LogError(
          String::Formatted("ActionScriptClass::InstallConstructor(): _global is not an object; \"%s\" not "
                            "installed.\n",
                            m_sClassPath.GetCString()));
    return;
  }
  // Stops one short of the end: for "com.Utils.Format" it steps through "com" and "Utils", and the
  // last part, "Format", is set after the loop on the object reached.
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    const char* name = parts[i].GetCString();
    Value next;
    // Reusing an existing package object is what lets classes share one: installing
    // "com.Utils.WeakPtr" with a fresh "Utils" would drop the "com.Utils.Format" put there before.
    if (current.HasMember(name)) {
      current.GetMember(name, &next);
      if (!next.IsObject()) {
        if (ShouldLogError())
          LogError(
              String::Formatted("ActionScriptClass::InstallConstructor(): \"%s\" of \"%s\" is not an object; "
                                "the class is not installed.\n",
                                name, m_sClassPath.GetCString()));
        return;
      }
    } else {
      next = CreateObject(nullptr);
      current.SetMember(name, next);
    }
    current = next;
  }
  current.SetMember(parts.back().GetCString(), m_ConstructorValue);
}

// Takes over one reference to the function from the caller and releases it at the end, whether or
// not there is a movie. The caller must therefore add a reference first if it wants to keep its
// own.
void ActionScriptClass::InstallFunction(Value& target, SFFunctionObjectBase* pFunction) {
  if (Scaleform::GFx::Movie* movie = CurrentMovie().GetPtr()) {
    Value function;
    movie->CreateFunction(&function, pFunction, nullptr);
    target.SetMember(pFunction->GetName().GetCString(), function);
  }
  pFunction->Release();
}

// Lets go of the values that belong to the movie while that movie is still current, as SetMovie
// calls this before replacing it. The signal is sent last, so its slots see the class proxy
// already emptied. The names set under _global are left as they are.
void ActionScriptClass::Uninstall() {
  m_PrototypeValue.SetUndefined();
  m_ConstructorValue.SetUndefined();
  m_ClassProxy.SetValue(Value());
  SignalUninstalled.Emit();
}

void ActionScriptClass::RegisterClass(const Ptr_c<ActionScriptClass>& pClass) {
  if (!pClass) return;
  // The class joins the registry even when no movie is set, and is then installed by the next
  // SetMovie. Duplicates are not filtered: a class registered twice is installed twice for each
  // movie.
  Registry().push_back(pClass);
  pClass->Install(true);
}

// Switches movies in a fixed order: uninstall from the old one, replace it, install every class
// known at that point, advance once, then signal each class. Installing all of them before the
// first signal means that a slot of one class can already use the others. Passing null just
// uninstalls, and passing the movie already set does nothing.
void ActionScriptClass::SetMovie(Scaleform::GFx::Movie* pMovie) {
  Scaleform::Ptr<Scaleform::GFx::Movie>& current = CurrentMovie();
  if (current.GetPtr() == pMovie) return;
  std::vector<Ptr_c<ActionScriptClass>>& registry = Registry();
  if (current) {
    for (size_t i = 0; i < registry.size(); ++i) Ptr_c<ActionScriptClass>(registry[i])->Uninstall();
  }
  current = Scaleform::Ptr<Scaleform::GFx::Movie>::Share(pMovie);
  if (!current) return;
  // Classes registered by a slot below are installed and signalled by RegisterClass.
  size_t count = registry.size();
  // The second bound matters when the registry shrinks during the loop, for instance through
  // ClearRegisteredClasses; count alone would then index past its end.
  for (size_t i = 0; i < count && i < registry.size(); ++i) Ptr_c<ActionScriptClass>(registry[i])->Install(false);
  // This extra reference keeps the movie alive through its own Advance, even if something called
  // from there sets a different current movie.
  Scaleform::Ptr<Scaleform::GFx::Movie> movie = current;
  // Advances by zero time, after the installs so that scripts run by it can find the classes, and
  // before the signals so that slots meet a movie that has already been advanced once.
  movie->Advance(0.0f, 0, true);
  for (size_t i = 0; i < count && i < registry.size(); ++i) {
    Ptr_c<ActionScriptClass> pClass = registry[i];
    pClass->SignalInstalled.Emit(&pClass->m_ClassProxy);
  }
}

// Swaps the list out before the classes are released, so a destructor that reaches the registry
// finds it empty and not half destroyed. Nothing is uninstalled and no signal is sent here.
void ActionScriptClass::ClearRegisteredClasses() {
  std::vector<Ptr_c<ActionScriptClass>> classes;
  classes.swap(Registry());
}

Scaleform::Ptr<Scaleform::GFx::Movie> ActionScriptClass::GetMovie() { return CurrentMovie(); }

// False has two meanings: there is no movie, which is logged, or the movie could not supply the
// variable, which is left to the caller to report.
bool ActionScriptClass::GetVariable(Value* out, const char* path) {
  if (Scaleform::GFx::Movie* movie = CurrentMovie().GetPtr()) return movie->GetVariable(out, path);
  if (ShouldLogError())
    LogError(String::Formatted("ActionScriptClass::GetVariable. No SFMovieWrapper pointer to get variable :\"%s\".\n",
                               path ? path : ""));
  return false;
}

// Logs both kinds of failure, a missing movie and a path the movie rejects, with the value that
// was to be set. The value is turned into text only if the error would be printed.
bool ActionScriptClass::SetVariable(const char* path, const Value& value) {
  Scaleform::GFx::Movie* movie = CurrentMovie().GetPtr();
  if (movie != nullptr && movie->SetVariable(path, value, Scaleform::GFx::Movie::SV_Normal)) return true;
  if (ShouldLogError()) {
    String text;
    FormatValue(text, value);
    LogError(String::Formatted("%s\"%s\" Value:\"%s\".\n",
                               movie ? "ActionScriptClass::SetVariable. The path was not found :"
                                     : "ActionScriptClass::SetVariable. No SFMovieWrapper pointer to set variable :",
                               path ? path : "", text.GetCString()));
  }
  return false;
}

bool ActionScriptClass::CreateString(Value* out, const char* text) {
  if (Scaleform::GFx::Movie* movie = CurrentMovie().GetPtr()) {
    movie->CreateString(out, text);
    return true;
  }
  if (ShouldLogError())
    LogError(String("ActionScriptClass::CreateString. No SFMovieWrapper pointer create variable in.\n"));
  return false;
}

// Without a movie the output value is left untouched and false returned. ASLog::GetMsgCache relies
// on that result to leave its lines in the cache.
bool ActionScriptClass::CreateArray(Value* out) {
  if (Scaleform::GFx::Movie* movie = CurrentMovie().GetPtr()) {
    movie->CreateArray(out);
    return true;
  }
  if (ShouldLogError())
    LogError(String("ActionScriptClass::CreateArray. No SFMovieWrapper pointer create variable in.\n"));
  return false;
}

Value ActionScriptClass::CreateObjectWith(const char* className, const Value* args, unsigned count) {
  Value result;
  Scaleform::GFx::Movie* movie = CurrentMovie().GetPtr();
  if (movie == nullptr) {
    if (ShouldLogError()) LogError(String("ActionScriptClass::CreateObject(): Framework clip not loaded.\n"));
    return result;
  }
  // Declared before the call so that its scope covers whatever the movie runs while creating the
  // object.
  Fpu53Scope precision;
  movie->CreateObject(&result, className, args, count);
  return result;
}

Value ActionScriptClass::CreateObject(const char* className) { return CreateObjectWith(className, nullptr, 0); }

Value ActionScriptClass::CreateObject(const char* className, float a, float b) {
  Value args[] = {Value(double(a)), Value(double(b))};
  return CreateObjectWith(className, args, 2);
}

Value ActionScriptClass::CreateObject(const char* className, float a, float b, float c) {
  Value args[] = {Value(double(a)), Value(double(b)), Value(double(c))};
  return CreateObjectWith(className, args, 3);
}

Value ActionScriptClass::CreateObject(const char* className, float a, float b, float c, float d) {
  Value args[] = {Value(double(a)), Value(double(b)), Value(double(c)), Value(double(d))};
  return CreateObjectWith(className, args, 4);
}

// Both integers go through double, which holds every 32-bit value exactly, including an unsigned
// 4294967295.
Value ActionScriptClass::CreateObject(const char* className, int a, unsigned int b) {
  Value args[] = {Value(double(a)), Value(double(b))};
  return CreateObjectWith(className, args, 2);
}

Value ActionScriptClass::InvokeFunctionValues(const char* path, const Value* args, unsigned count) {
  Fpu53Scope precision;
  Value result;
  // A counted copy, because the invoked script may lead to SetMovie and so drop the global
  // reference while the call is still running.
  Scaleform::Ptr<Scaleform::GFx::Movie> movie = CurrentMovie();
  if (!movie) {
    if (ShouldLogError())
      dbPrint(DB_ERROR, k_szLog,
              "ActionScriptClass::InvokeFunction(): Attempting to execute function %s before the framework clip was "
              "loaded.\n",
              path ? path : "");
    return result;
  }
  int64_t start = sf_convert::NowMs();
  movie->Invoke(path, &result, args, count);
  int64_t elapsed = sf_convert::NowMs() - start;
  // Times are whole milliseconds, so a call measured at 10 is not reported and one at 11 is. The
  // call text is built after the measurement and only when it will be printed, so it adds nothing
  // to the time shown.
  if (elapsed > 10 && dbShouldPrint(DB_IMPORTANT, k_szLog)) {
    String call;
    FormatInvocation(call, String(), String(path ? path : ""), args, count);
    dbPrint(DB_IMPORTANT, k_szLog, "InvokeFunction: %s took %dmS", call.GetCString(), int(elapsed));
  }
  return result;
}

// Text is quoted and numbers are not, so a log tells them apart: the number 5 gives 5.000000, the
// string 5 gives "5". Objects appear in braces as the player's text of them.
void ActionScriptClass::FormatValue(String& out, const Value& value) {
  switch (value.GetKind()) {
    case Value::VT_Undefined:
      out = "undefined";
      break;
    case Value::VT_Null:
      out = "NULL";
      break;
    case Value::VT_Boolean:
      out = value.GetBool() ? "true" : "false";
      break;
    case Value::VT_Number:
      out.Format("%f", value.GetNumber());
      break;
    case Value::VT_String:  // appended, so a text of any length is shown whole
      out = "\"";
      out += value.GetString();
      out += "\"";
      break;
    case Value::VT_Object:
    case Value::VT_DisplayObject:
      out = "{";
      out += value.ToString().c_str();
      out += "}";
      break;
    default:
      out.Format("unknown type: %d", int(value.GetKind()));
      break;
  }
}

// Class "com.Utils.Format", function "AddData" and the argument 5 give
// com.Utils.Format.AddData(5.000000). If either name is empty the dot is left out too;
// InvokeFunctionValues uses this to show its path alone.
void ActionScriptClass::FormatInvocation(String& out, const String& className, const String& functionName,
                                         const Value* args, unsigned count) {
  if (className.IsEmpty()) {
    out = functionName;
  } else if (functionName.IsEmpty()) {
    out = className;
  } else {
    out = className;
    out += ".";
    out += functionName;
  }
  out += "(";
  for (unsigned i = 0; i < count; ++i) {
    if (i > 0) out += ", ";
    // FormatValue replaces what its output string holds, so each argument needs its own string;
    // writing straight into the result would erase the names and earlier arguments.
    String text;
    FormatValue(text, args[i]);
    out += text;
  }
  out += ")";
}

void ActionScriptClass::FormatInvocation(String& out, const String& functionName, const Value* args,
                                         unsigned count) const {
  FormatInvocation(out, m_sClassPath, functionName, args, count);
}
