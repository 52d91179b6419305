/*
 * Reads and writes script members with respect for accessor functions, and gives short forms for
 * movie variables and function calls. Reading and writing differ in order: SFGetMember tries the
 * plain member before the getter, while SFSetMember looks for the setter before it touches the
 * member.
 */
#include "CoreGUIToolkit/Scaleform/SFMember.h"

#include <cstdarg>

#include "CoreGUIToolkit/Scaleform/ActionScriptClass.h"
#include "CoreGUIToolkit/Scaleform/Fpu53Scope.h"
#include "CoreString/String.h"

using Scaleform::GFx::Value;

bool SFGetMember(const Value& object, const char* name, Value* out) {
  Fpu53Scope precision;
  if (object.GetMember(name, out)) return true;
  String getter("__get__");
  getter += name;
  // The getter is invoked on a copy because object is const.
  Value self(object), result;
  if (!self.Invoke(getter.GetCString(), &result, nullptr, 0)) return false;
  if (out) *out = result;
  return true;
}

bool SFSetMember(Value& object, const char* name, const Value& value) {
  Fpu53Scope precision;
  String setter("__set__");
  setter += name;
  // For "x" this looks for "__set__x"; when found, the result is that of the call and the plain
  // member is not written.
  if (object.HasMember(setter.GetCString())) return object.Invoke(setter.GetCString(), nullptr, &value, 1);
  return object.SetMember(name, value);
}

bool SFSetMember(Value& object, const char* name, int value) { return SFSetMember(object, name, Value(double(value))); }

bool SFGetVariable(Value& out, const char* path) {
  // Read into a local so that a failed lookup cannot touch out.
  Value value;
  if (!ActionScriptClass::GetVariable(&value, path)) return false;
  out = value;
  return true;
}

bool SFSetVariableNumber(const char* path, uint32_t value) {
  // A double holds each uint32_t exactly, up to 4294967295, so nothing is rounded.
  return ActionScriptClass::SetVariable(path, Value(double(value)));
}

bool SFInvokeArgs(Scaleform::GFx::Movie* pMovie, const char* path, const char* format, ...) {
  if (pMovie == nullptr) return false;
  Fpu53Scope precision;
  va_list args;
  va_start(args, format);
  bool ok = pMovie->InvokeArgsV(path, nullptr, format, args);
  va_end(args);
  return ok;
}
