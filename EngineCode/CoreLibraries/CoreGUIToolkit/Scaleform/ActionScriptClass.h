#pragma once
// Engine classes published as script classes of the current movie.
//
// A declaration carries a dotted class path ("com.Utils.Format"), a constructor
// function object and lists of method and static-function objects. Every
// declaration goes into one registry; there is at most one current movie (the
// framework clip's). While a movie is current every registered class is
// installed in it: a script function under `_global` at the class path, whose
// "prototype" member carries the methods and whose own members are the static
// functions. Changing the movie uninstalls every class from the old one and
// installs it into the new one.
//
// The class also holds the helpers through which the binding touches the
// current movie (variables, strings, arrays, objects) and the log texts of
// values and calls. Main thread only; nothing here is locked.

#include <vector>

#include "CoreGUIToolkit/Scaleform/ActionScriptObjectProxy.h"
#include "CoreGUIToolkit/Scaleform/Fpu53Scope.h"
#include "CoreGUIToolkit/Scaleform/ScaleformKit.h"
#include "CoreGUIToolkit/Scaleform/sf_convert.h"
#include "CorePtr/Ptr.h"
#include "CorePtr/PtrTarget.h"
#include "CoreSignals/Signal.h"
#include "CoreString/String.h"

class ObsoleteActionScriptClass;
class SFFunctionObjectBase;

class ActionScriptClass : public PtrTarget_c, public SignalTarget {
 public:
  // Emitted after the class was installed into a movie, with the class proxy.
  Signal<void, ActionScriptObjectProxy*> SignalInstalled;
  // Emitted when the class is taken out of the movie.
  Signal<void> SignalUninstalled;

  explicit ActionScriptClass(const String& classPath);
  ~ActionScriptClass() override;

  const String& GetClassPath() const { return m_sClassPath; }
  // Undefined while not installed.
  const Scaleform::GFx::Value& GetConstructorValue() const { return m_ConstructorValue; }
  const Scaleform::GFx::Value& GetPrototypeValue() const { return m_PrototypeValue; }
  ActionScriptObjectProxy* GetClassProxy() { return &m_ClassProxy; }

  // Stores a ready constructor object (taking a reference) and installs.
  void SetConstructorObject(Scaleform::GFx::FunctionHandler* pConstructor);

  // With a movie: the constructor, then the methods and static functions in
  // list order, then (with the flag) SignalInstalled. Nothing without a movie.
  void Install(bool bEmitInstalled);
  // With a movie, a script function for the function object becomes the member
  // of `target` named after it. Always releases the reference the caller added.
  void InstallFunction(Scaleform::GFx::Value& target, SFFunctionObjectBase* pFunction);
  // Drops the script values and emits SignalUninstalled; what was published
  // under `_global` stays in the old movie.
  void Uninstall();

  // Stores the class and installs it when a movie is current.
  static void RegisterClass(const Ptr_c<ActionScriptClass>& pClass);
  // Switches the current movie (null: none). Setting the current one again does nothing.
  static void SetMovie(Scaleform::GFx::Movie* pMovie);
  // Empties the registry without uninstalling.
  static void ClearRegisteredClasses();
  static Scaleform::Ptr<Scaleform::GFx::Movie> GetMovie();

  // Without a movie these log at ERROR and return false (out unchanged).
  static bool GetVariable(Scaleform::GFx::Value* out, const char* path);
  static bool SetVariable(const char* path, const Scaleform::GFx::Value& value);
  static bool CreateString(Scaleform::GFx::Value* out, const char* text);
  static bool CreateArray(Scaleform::GFx::Value* out);
  // An instance of the script class (a plain object for a null name), every
  // argument passed as a Number. Undefined and an ERROR log without a movie.
  static Scaleform::GFx::Value CreateObject(const char* className);
  static Scaleform::GFx::Value CreateObject(const char* className, float a, float b);
  static Scaleform::GFx::Value CreateObject(const char* className, float a, float b, float c);
  static Scaleform::GFx::Value CreateObject(const char* className, float a, float b, float c, float d);
  static Scaleform::GFx::Value CreateObject(const char* className, int a, unsigned int b);

  // Calls the current movie's function at path with the arguments converted to
  // script values (sf_convert::CPPtoAS) and returns its result. Without a
  // current movie nothing is called (ERROR log) and the result is undefined.
  // Calls over 10 ms are logged at IMPORTANT with their call text.
  template <class... A>
  static Scaleform::GFx::Value InvokeFunction(const char* path, const A&... args) {
    Fpu53Scope precision;
    Scaleform::GFx::Value values[sizeof...(A) + 1] = {sf_convert::CPPtoAS(args)...};
    return InvokeFunctionValues(path, values, unsigned(sizeof...(A)));
  }
  static Scaleform::GFx::Value InvokeFunctionValues(const char* path, const Scaleform::GFx::Value* args,
                                                    unsigned count);

  // Log texts: "undefined", "NULL", "true", 2.000000, "text", {object}, ...
  static void FormatValue(String& out, const Scaleform::GFx::Value& value);
  // className.functionName(arg, arg); either name may be empty.
  static void FormatInvocation(String& out, const String& className, const String& functionName,
                               const Scaleform::GFx::Value* args, unsigned count);
  // The same with this class's path as the class name.
  void FormatInvocation(String& out, const String& functionName, const Scaleform::GFx::Value* args,
                        unsigned count) const;

  // The name-based route of the external interface (ObsoleteActionScriptClass.cpp):
  // classes by script class name, in name order.
  // Stores the class under the name, releasing any class stored there before.
  static void RegisterObsoleteClass(const String& name, const Ptr_c<ObsoleteActionScriptClass>& pClass);
  // False when no class had the name.
  static bool UnregisterObsoleteClass(const String& name);
  // Null when no class has the name.
  static Ptr_c<ObsoleteActionScriptClass> GetObsoleteClass(const String& name);
  static void ClearObsoleteClasses();
  // Every class and the names of its interface's functions, in name order.
  static void DumpObsoleteClasses(String& out);
  // An external call from the movie: args[0] names the class, the rest are the
  // function's arguments. Refusals are logged at ERROR; false when nothing ran,
  // else the callback's result.
  static bool DispatchCall(Scaleform::GFx::Movie* movie, const char* functionName, const Scaleform::GFx::Value* args,
                           unsigned count);
  // The call text of the dispatch logs: Patcher.F( 2.000000 ,3.000000 ) with a trailing blank.
  static void FormatDispatchCall(String& out, const char* functionName, const Scaleform::GFx::Value* args,
                                 unsigned count);
  // "undefined", "NULL", "true", "2.000000", "\"text\"", else "unknown type: <kind>".
  static void FormatDispatchValue(String& out, const Scaleform::GFx::Value& value);

 protected:
  // Publishes the constructor function at the class path (see the .cpp).
  void InstallConstructor();

  String m_sClassPath;
  Scaleform::GFx::Value m_ConstructorValue;
  Scaleform::GFx::Value m_PrototypeValue;
  ActionScriptObjectProxy m_ClassProxy;
  Scaleform::Ptr<Scaleform::GFx::FunctionHandler> m_pConstructorObject;
  std::vector<Scaleform::Ptr<SFFunctionObjectBase>> m_cMethods;
  std::vector<Scaleform::Ptr<SFFunctionObjectBase>> m_cStaticFunctions;

 private:
  static Scaleform::GFx::Value CreateObjectWith(const char* className, const Scaleform::GFx::Value* args,
                                                unsigned count);
};
