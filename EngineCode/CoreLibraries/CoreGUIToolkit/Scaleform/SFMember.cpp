#include "CoreGUIToolkit/Scaleform/SFMember.h"

#include "CoreGUIToolkit/Scaleform/Fpu53Scope.h"
#include "CoreString/String.h"

using Scaleform::GFx::Value;

bool SFGetMember(const Value& object, const char* name, Value* out) {
  Fpu53Scope precision;
  if (object.GetMember(name, out)) return true;
  String getter("__get__");
  getter += name;
  Value self(object), result;
  if (!self.Invoke(getter.GetCString(), &result, nullptr, 0)) return false;
  if (out) *out = result;
  return true;
}

bool SFSetMember(Value& object, const char* name, const Value& value) {
  Fpu53Scope precision;
  String setter("__set__");
  setter += name;
  if (object.HasMember(setter.GetCString())) return object.Invoke(setter.GetCString(), nullptr, &value, 1);
  return object.SetMember(name, value);
}

bool SFSetMember(Value& object, const char* name, int value) { return SFSetMember(object, name, Value(double(value))); }
