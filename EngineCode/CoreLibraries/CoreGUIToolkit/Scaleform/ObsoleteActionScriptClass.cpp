/*
 * Keeps a process-wide registry of engine classes by name and routes calls from the movie to them.
 * DispatchCall takes the class name from the first argument, looks the class up and passes the
 * unchanged argument list to the class's interface, which picks the callback by function name.
 * Calls that can't be routed are logged and return false. The registry holds references, so a
 * registered class stays alive until it is replaced, unregistered or cleared, and code that
 * removes an entry detaches it from the map before releasing it.
 */
#include "CoreGUIToolkit/Scaleform/ObsoleteActionScriptClass.h"

#include <map>

#include "CoreDebug/DebugPrint.h"
#include "CoreGUIToolkit/Scaleform/ActionScriptClass.h"

using Scaleform::GFx::Value;

namespace {

const char k_szLog[] = "Scaleform";

using ObsoleteMap_t = std::map<String, Ptr_c<ObsoleteActionScriptClass>>;

ObsoleteMap_t& ObsoleteClasses() {
  // Built on first use, so a class can register during static initialisation in another source
  // file without depending on the order of initialisation.
  static ObsoleteMap_t s_ObsoleteClasses;
  return s_ObsoleteClasses;
}

// "<head><call text>\n" at the level, built only when it would be printed.
void LogDispatch(int32_t level, const String& head, const char* functionName, const Value* args, unsigned count) {
  if (!dbShouldPrint(level, k_szLog)) return;
  String text(head);
  String call;
  ActionScriptClass::FormatDispatchCall(call, functionName, args, count);
  text += call;
  text += "\n";
  // The text contains strings from the script, so it is passed as an argument; a percent sign in
  // it is not read as a format.
  dbPrint(level, k_szLog, "%s", text.GetCString());
}

}  // namespace

ObsoleteActionScriptClass::ObsoleteActionScriptClass()
    : m_pInterface(Ptr_c<SFActionScriptInterface>::Adopt(new SFActionScriptInterface())) {}

ObsoleteActionScriptClass::~ObsoleteActionScriptClass() = default;

void ActionScriptClass::RegisterObsoleteClass(const String& name, const Ptr_c<ObsoleteActionScriptClass>& pClass) {
  Ptr_c<ObsoleteActionScriptClass> pOld;  // released after the map holds the new one
  Ptr_c<ObsoleteActionScriptClass>& slot = ObsoleteClasses()[name];
  pOld = std::move(slot);
  slot = pClass;
}

bool ActionScriptClass::UnregisterObsoleteClass(const String& name) {
  ObsoleteMap_t& classes = ObsoleteClasses();
  auto it = classes.find(name);
  if (it == classes.end()) return false;
  // Moved out before the erase, so the class is released on return, when the map no longer has the
  // entry and a destructor can use the registry again.
  Ptr_c<ObsoleteActionScriptClass> pOld = std::move(it->second);
  classes.erase(it);
  return true;
}

Ptr_c<ObsoleteActionScriptClass> ActionScriptClass::GetObsoleteClass(const String& name) {
  ObsoleteMap_t& classes = ObsoleteClasses();
  auto it = classes.find(name);
  // Returns a reference of its own, which keeps the class alive even if it is unregistered
  // meanwhile. An entry registered as null looks the same as an unknown name.
  return it == classes.end() ? Ptr_c<ObsoleteActionScriptClass>() : it->second;
}

void ActionScriptClass::ClearObsoleteClasses() {
  // Emptied first: a class released here may reach the registry again.
  ObsoleteMap_t old;
  old.swap(ObsoleteClasses());
}

void ActionScriptClass::DumpObsoleteClasses(String& out) {
  for (const auto& [name, pClass] : ObsoleteClasses()) {
    out += " Class: '";
    out += name;
    out += "' \n";
    // Text is appended to what out already holds. A null class still gets its heading, but no
    // callback lines.
    if (pClass && pClass->GetInterface()) {
      for (const auto& entry : pClass->GetInterface()->GetCallbacks()) {
        out += "    ";
        out += name;
        out += ".";
        out += entry.first;
        out += "' \n";
      }
    }
    out += "\n";
  }
}

bool ActionScriptClass::DispatchCall(Scaleform::GFx::Movie* movie, const char* functionName, const Value* args,
                                     unsigned count) {
  if (count == 0 || args == nullptr) {
    // Passes a count of 0 so the formatter doesn't touch args, which may be null here.
    LogDispatch(DB_ERROR, String("ActionScriptClass::DispatchCall. Zero arguments passed. Function: "), functionName,
                args, 0);
    return false;
  }
  if (!args[0].IsString()) {
    LogDispatch(DB_ERROR, String("ActionScriptClass::DispatchCall. First param is not a string classname! Funtion: "),
                functionName, args, count);
    return false;
  }
  String className(args[0].GetString());
  Ptr_c<ObsoleteActionScriptClass> pClass = GetObsoleteClass(className);
  if (!pClass) {
    String head("ActionScriptClass::DispatchCall. Class ");
    head += className;
    head += " not registered! Function: ";
    LogDispatch(DB_ERROR, head, functionName, args, count);
    return false;
  }
  LogDispatch(DB_INFO1, String("ActionScriptClass::DispatchCall. Funtion: "), functionName, args, count);
  // The class and its interface are held for the call: a callback may unregister the class.
  Ptr_c<SFActionScriptInterface> pInterface = pClass->GetInterface();
  return pInterface ? pInterface->Callback(movie, functionName, args, count) : false;
}

void ActionScriptClass::FormatDispatchCall(String& out, const char* functionName, const Value* args, unsigned count) {
  // Replaces the old contents of out. For class Foo, function Bar and two values shown as a and b,
  // the result is "Foo.Bar( a ,b ) "; with no values it is "Foo.Bar() ".
  out = (count != 0 && args != nullptr && args[0].IsString()) ? args[0].GetString() : "undefined";
  out += ".";
  out += functionName ? functionName : "undefined";
  out += "(";
  for (unsigned i = 1; args != nullptr && i < count; ++i) {
    out += i == 1 ? " " : ",";
    String value;
    FormatDispatchValue(value, args[i]);
    out += value;
    out += " ";
  }
  out += ") ";
}

void ActionScriptClass::FormatDispatchValue(String& out, const Value& value) {
  // The call log shows objects by their kind only; every other value as FormatValue does.
  const Value::ValueType kind = value.GetKind();
  if (kind == Value::VT_Object || kind == Value::VT_DisplayObject) {
    out = String::Formatted("unknown type: %d", int(kind));
    return;
  }
  FormatValue(out, value);
}
