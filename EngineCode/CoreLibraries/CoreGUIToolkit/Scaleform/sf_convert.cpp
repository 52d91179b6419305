/*
 * Converts between Scaleform script Values and engine types. The ASToCPP overloads switch on the
 * kind of the Value: the numeric and bool ones write zero or false for a kind they do not handle,
 * while the String, structure and Variant ones leave the target as it was. Structures are read
 * member by member through GetMemberAs, and the Variant overload asks IsOfType for the script
 * class first. CPPtoAS goes the other way and builds script objects through ActionScriptClass, so
 * it needs a current movie. Message and Variant call each other in both directions, which carries
 * nested archives.
 */
#include "CoreGUIToolkit/Scaleform/sf_convert.h"

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdlib>

#include "CoreDebug/DebugPrint.h"
#include "CoreGUIToolkit/Scaleform/ActionScriptClass.h"
#include "CoreGUIToolkit/Scaleform/Fpu53Scope.h"
#include "CoreUtils/PeakSensor.h"

using Scaleform::GFx::Value;

namespace sf_convert {
namespace {

const char k_szLog[] = "Scaleform";

// Truncation toward zero of a Number, saturating at the int64 range; NaN gives 0.
int64_t NumberToInt64(double d) {
  if (std::isnan(d)) return 0;
  // The limit is 2^63, because INT64_MAX itself has no exact double. The range is tested before
  // the cast, since casting a double outside it is undefined behaviour.
  if (d >= 9223372036854775808.0) return INT64_MAX;
  if (d <= -9223372036854775808.0) return INT64_MIN;
  return static_cast<int64_t>(d);
}

// Takes a long long so that both callers, the 64-bit Number path and strtol, are narrowed only
// after the comparison.
int ClampToInt(long long n) { return n > INT_MAX ? INT_MAX : n < INT_MIN ? INT_MIN : static_cast<int>(n); }

// atoi: saturating at the int range.
int TextToInt(const char* text) { return ClampToInt(strtol(text, nullptr, 10)); }

int64_t TextToInt64(const char* text) { return strtoll(text, nullptr, 10); }

bool IsObjectKind(const Value& v) { return v.IsObject(); }

}  // namespace

// Text counts as its leading integer: "1" is true, while "0", "true" and "" are false because they
// parse to 0.
void ASToCPP(const Value& value, bool& out) {
  switch (value.GetKind()) {
    case Value::VT_Boolean:
      out = value.GetBool();
      break;
    case Value::VT_Number:
      out = value.GetNumber() != 0.0;  // NaN counts as true
      break;
    case Value::VT_String:
      out = TextToInt(value.GetString()) != 0;
      break;
    default:
      out = false;
      break;
  }
}

void ASToCPP(const Value& value, double& out) {
  switch (value.GetKind()) {
    case Value::VT_Boolean:
      out = value.GetBool() ? 1.0 : 0.0;
      break;
    case Value::VT_Number:
      out = value.GetNumber();
      break;
    case Value::VT_String:
      out = strtod(value.GetString(), nullptr);
      break;
    default:
      out = 0.0;
      break;
  }
}

// Goes through the double overload, so kinds and text follow its rules. Infinity and NaN skip the
// range test and are cast directly, which keeps them.
void ASToCPP(const Value& value, float& out) {
  double d = 0.0;
  ASToCPP(value, d);
  // Beyond the float range: infinity of the same sign, without an out-of-range conversion.
  if (std::isfinite(d) && std::fabs(d) > FLT_MAX)
    out = d > 0 ? INFINITY : -INFINITY;
  else
    out = static_cast<float>(d);
}

void ASToCPP(const Value& value, int& out) {
  switch (value.GetKind()) {
    case Value::VT_Boolean:
      out = value.GetBool() ? 1 : 0;
      break;
    case Value::VT_Number:
      out = ClampToInt(NumberToInt64(value.GetNumber()));
      break;
    case Value::VT_String:
      out = TextToInt(value.GetString());
      break;
    default:
      out = 0;
      break;
  }
}

// Text passes through the signed int first: "-1" gives 4294967295, but "3000000000" stops at
// 2147483647. As a Number, 3000000000 is kept.
void ASToCPP(const Value& value, unsigned int& out) {
  switch (value.GetKind()) {
    case Value::VT_Boolean:
      out = value.GetBool() ? 1u : 0u;
      break;
    case Value::VT_Number:  // the low 32 bits of the 64-bit integer: -1 gives 4294967295
      out = static_cast<unsigned int>(static_cast<uint64_t>(NumberToInt64(value.GetNumber())));
      break;
    case Value::VT_String:
      out = static_cast<unsigned int>(TextToInt(value.GetString()));
      break;
    default:
      out = 0;
      break;
  }
}

void ASToCPP(const Value& value, int64_t& out) {
  switch (value.GetKind()) {
    case Value::VT_Boolean:
      out = value.GetBool() ? 1 : 0;
      break;
    case Value::VT_Number:
      out = NumberToInt64(value.GetNumber());
      break;
    case Value::VT_String:
      out = TextToInt64(value.GetString());
      break;
    default:
      out = 0;
      break;
  }
}

void ASToCPP(const Value& value, uint64_t& out) {
  switch (value.GetKind()) {
    case Value::VT_Boolean:
      out = value.GetBool() ? 1 : 0;
      break;
    case Value::VT_Number: {
      // Three ranges are needed. From 2^64 up the result saturates; from 2^63 up the double is
      // cast directly, as int64 could not hold it; below that it goes through int64, so -1 wraps
      // to UINT64_MAX. NaN fails both comparisons and ends as 0.
      double d = value.GetNumber();
      if (d >= 18446744073709551616.0)
        out = UINT64_MAX;
      else if (d >= 9223372036854775808.0)
        out = static_cast<uint64_t>(d);
      else
        out = static_cast<uint64_t>(NumberToInt64(d));
      break;
    }
    case Value::VT_String:
      out = static_cast<uint64_t>(TextToInt64(value.GetString()));
      break;
    default:
      out = 0;
      break;
  }
}

// A Number is written with six decimals, 3 as "3.000000", and a bool as a digit, so that the text
// can be parsed back by the numeric overloads.
void ASToCPP(const Value& value, String& out) {
  switch (value.GetKind()) {
    case Value::VT_Boolean:
      out = value.GetBool() ? "1" : "0";
      break;
    case Value::VT_Number:
      out.Format("%f", value.GetNumber());
      break;
    case Value::VT_String:
      out = value.GetString();
      break;
    default:
      break;
  }
}

void ASToCPP(const Value& value, Point& out) {
  float x = 0, y = 0;
  // The point is written only when both members were read, so a failure never leaves half of it
  // changed.
  if (IsObjectKind(value) && GetMemberFloat(value, "x", x) && GetMemberFloat(value, "y", y)) out = Point(x, y);
}

void ASToCPP(const Value& value, Rect& out) {
  float left = 0, top = 0, width = 0, height = 0;
  if (!IsObjectKind(value)) return;
  bool ok = GetMemberFloat(value, "left", left);
  ok = GetMemberFloat(value, "top", top) && ok;
  ok = GetMemberFloat(value, "width", width) && ok;
  ok = GetMemberFloat(value, "height", height) && ok;
  // The engine's right and bottom edges are inclusive: left 10 with width 5 gives right 14.
  // CPPtoAS for Rect adds the 1 back, 14 - 10 + 1 = 5.
  if (ok) out = Rect(left, top, left + width - 1, top + height - 1);
}

void ASToCPP(const Value& value, Vector3& out) {
  float x = 0, y = 0, z = 0;
  if (IsObjectKind(value) && GetMemberFloat(value, "x", x) && GetMemberFloat(value, "y", y) &&
      GetMemberFloat(value, "z", z))
    out = Vector3(x, y, z);
}

void ASToCPP(const Value& value, Identity& out) {
  unsigned int type = 0, instance = 0;
  if (IsObjectKind(value) && GetMemberUInt(value, "m_Type", type) && GetMemberUInt(value, "m_Instance", instance)) {
    out.m_nType = type;
    out.m_nInstance = instance;
  }
}

// Called for each member of an archive's dictionary. The member is an array with the values of one
// field, and adding them under the same name in index order rebuilds the repeated field. An
// element of an unknown class is still added, as a default Variant.
void MemberVisitor::Visit(const char* name, const Value& value) {
  // The size is read again before each element: a conversion may run script.
  for (unsigned i = 0; i < value.GetArraySize(); ++i) {
    Value element;
    value.GetElement(i, &element);
    Variant v;
    ASToCPP(element, v);
    m_Target.AddVariant(name, v);
  }
}

// Fields are added to out, and those it already has are not cleared. Without a dictionary object
// out stays unchanged.
void ASToCPP(const Value& value, Message& out) {
  if (!IsObjectKind(value)) return;
  Value dictionary;
  if (!value.GetMember("m_Dictionary", &dictionary) || !IsObjectKind(dictionary)) return;
  MemberVisitor visitor(out);
  dictionary.VisitMembers(&visitor);
}

void ASToCPP(const Value& value, Variant& out) {
  switch (value.GetKind()) {
    case Value::VT_Undefined:
      out = Variant();
      return;
    case Value::VT_Boolean:
      out = Variant(value.GetBool());
      return;
    case Value::VT_Number:
      out = Variant(value.GetNumber());
      return;
    case Value::VT_String:
      out = Variant(value.GetString());
      return;
    case Value::VT_StringW:
      out = Variant(String(value.GetStringW()));
      return;
    case Value::VT_Object:
    case Value::VT_Array:
    case Value::VT_DisplayObject:
      // The classes are tried in turn, and each test looks up a prototype and calls script, so a
      // late match costs more. The dictionary elements of an archive come back through this
      // function.
      if (IsOfType("com.Utils.ID32.prototype", value)) {
        out = Variant(ASToCPP<Identity>(value));
      } else if (IsOfType("com.Utils.Archive.prototype", value)) {
        out = Variant(ASToCPP<Message>(value));
      } else if (IsOfType("flash.geom.Point.prototype", value)) {
        out = Variant(ASToCPP<Point>(value));
      } else if (IsOfType("flash.geom.Rectangle.prototype", value)) {
        out = Variant(ASToCPP<Rect>(value));
      } else if (IsOfType("com.GameInterface.MathLib.Vector3.prototype", value)) {
        out = Variant(ASToCPP<Vector3>(value));
      } else {
        dbPrint(DB_ERROR, k_szLog, "ASToCPP<Variant>(): Unknown class");
      }
      return;
    default:
      dbPrint(DB_ERROR, k_szLog, "ASToCPP<Variant>(): Unknown type");
      return;
  }
}

Value CPPtoAS(bool value) { return Value(value); }
// Script has a single Number type, a double, which holds every 32-bit integer exactly.
Value CPPtoAS(int value) { return Value(double(value)); }
Value CPPtoAS(unsigned int value) { return Value(double(value)); }
Value CPPtoAS(double value) { return Value(value); }

// Null becomes an empty script string and not undefined.
Value CPPtoAS(const char* value) {
  Value out;
  ActionScriptClass::CreateString(&out, value ? value : "");
  return out;
}

// Passed on as a C string, so text after an embedded zero character is lost.
Value CPPtoAS(const String& value) { return CPPtoAS(value.GetCString()); }
Value CPPtoAS(const std::string& value) { return CPPtoAS(value.c_str()); }

Value CPPtoAS(const Point& value) { return ActionScriptClass::CreateObject("flash.geom.Point", value.x, value.y); }

Value CPPtoAS(const Rect& value) {
  return ActionScriptClass::CreateObject("flash.geom.Rectangle", value.left, value.top, value.right - value.left + 1,
                                         value.bottom - value.top + 1);
}

Value CPPtoAS(const Vector3& value) {
  return ActionScriptClass::CreateObject("com.GameInterface.MathLib.Vector3", value.x, value.y, value.z);
}

Value CPPtoAS(const Identity& value) {
  // A type above INT_MAX reaches script as a negative number. Reading it back as unsigned keeps
  // the low 32 bits, so -1 becomes 4294967295 again.
  return ActionScriptClass::CreateObject("com.Utils.ID32", static_cast<int>(value.m_nType), value.m_nInstance);
}

Value CPPtoAS(const ResourceID_t& value) {
  return ActionScriptClass::CreateObject("com.Utils.ID32", static_cast<int>(value.GetType()), value.GetInstance());
}

Value CPPtoAS(const Message& value) {
  Value out = ActionScriptClass::CreateObject("com.Utils.Archive");
  Value dictionary;
  // Without a movie, or when the class makes no dictionary, there is nothing to fill.
  if (!out.GetMember("m_Dictionary", &dictionary) || !IsObjectKind(dictionary)) return out;
  for (uint32_t field = 0; field < value.GetFieldCount(); ++field) {
    String name = value.GetFieldName(field);
    uint32_t kind = 0, count = 0;
    // A field whose information cannot be read is skipped, and the others are still converted.
    if (value.GetFieldInfo(name.GetCString(), &kind, &count) < 0) continue;
    // A field becomes an array even when it holds one value, because MemberVisitor::Visit reads
    // the members as arrays.
    Value array;
    ActionScriptClass::CreateArray(&array);
    for (uint32_t i = 0; i < count; ++i) {
      Variant element;
      value.GetVariant(name.GetCString(), &element, i);
      array.PushBack(CPPtoAS(element));
    }
    dictionary.SetMember(name.GetCString(), array);
  }
  return out;
}

Value CPPtoAS(const Variant& value) {
  switch (value.GetType()) {
    case T_VOID:
      return Value();
    case T_INT8:
    case T_INT16:
    case T_INT32:
    case T_INT64:
    case T_FLOAT:
    case T_DOUBLE:
      // Integers go through double as well, so a 64-bit value beyond 2^53 may be rounded.
      return Value(value.GetDouble());
    case T_BOOL:
      return Value(value.GetBool());
    case T_STRING:
      return CPPtoAS(value.GetCString());
    case T_IRECT:
    case T_RECT:
      return CPPtoAS(value.GetRect());
    case T_IPOINT:
    case T_POINT:
      return CPPtoAS(value.GetPoint());
    case T_ARCHIVE:
      return CPPtoAS(value.GetArchive());
    case T_IDENTITY:
      return CPPtoAS(value.GetIdentity());
    case T_RESOURCEID:
      return CPPtoAS(value.GetResourceID());
    default:
      dbPrint(DB_ERROR, k_szLog, "sf_convert::CPPtoAS(): Unknown Variant type %d", int(value.GetType()));
      return Value();
  }
}

namespace {

// Reads a plain member first. If there is none, it calls the getter method of that name,
// "__get__x" for "x". False means that neither worked and out is untouched; true says only that a
// value was found, so an undefined member read as a float gives 0.
template <class T>
bool GetMemberAs(const Value& object, const char* name, T& out) {
  Fpu53Scope precision;
  Value member;
  if (object.GetMember(name, &member)) {
    ASToCPP(member, out);
    return true;
  }
  String getter("__get__");
  getter += name;
  // Invoke is called on a copy because object is a const reference.
  Value self(object), result;
  if (!self.Invoke(getter.GetCString(), &result, nullptr, 0)) return false;
  ASToCPP(result, out);
  return true;
}

}  // namespace

bool GetMemberFloat(const Value& object, const char* name, float& out) { return GetMemberAs(object, name, out); }

bool GetMemberUInt(const Value& object, const char* name, unsigned int& out) { return GetMemberAs(object, name, out); }

// Asks the prototype through isPrototypeOf, so objects of derived classes match too. A class the
// movie does not have gives false.
bool IsOfType(const char* prototypePath, const Value& value) {
  Value prototype;
  if (!ActionScriptClass::GetVariable(&prototype, prototypePath) || !prototype.IsObject()) return false;
  Value result;
  InvokeMember(result, String("sf_convert.IsOfType"), prototype, "isPrototypeOf", value);
  // If the call fails, result stays undefined, and the IsBool test turns that into false.
  return result.IsBool() && result.GetBool();
}

// Gives the stopwatch's start stamp. Only the difference between two such readings is used.
int64_t NowMs() {
  Stopwatch_t watch;
  watch.Start();
  return watch.m_nStart;
}

}  // namespace sf_convert

// The return value tells whether the call was made; the method's own result is in out. The
// argument is taken by value because Invoke needs the address of a Value.
bool InvokeMember(Value& out, const String& logName, const Value& object, const char* method, Value argument) {
  Fpu53Scope precision;
  int64_t start = sf_convert::NowMs();
  Value self(object);
  bool ok = self.Invoke(method, &out, &argument, 1);
  int64_t elapsed = sf_convert::NowMs() - start;
  // Calls of up to 10 ms are silent, and 11 is the first value logged. The log level is tested
  // before the text is built, so a muted log costs no formatting.
  if (elapsed > 10 && dbShouldPrint(DB_IMPORTANT, "Scaleform")) {
    String call;
    ActionScriptClass::FormatInvocation(call, String(), logName, &argument, 1);
    dbPrint(DB_IMPORTANT, "Scaleform", "InvokeMember: %s took %dmS", call.GetCString(), int(elapsed));
  }
  return ok;
}
