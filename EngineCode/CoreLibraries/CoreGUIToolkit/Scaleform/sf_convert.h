#pragma once
// Conversions between script values and engine values.
//
// ASToCPP reads a script value into an engine value and never fails: a value of
// a kind the target does not take gives the target's default (false, 0, an
// unchanged String). Numbers become integers without undefined behaviour: NaN
// gives 0 and values beyond the range saturate before they are truncated.
// Texts are read as C numbers (strtol, strtoll, strtod). Structured targets are
// left unchanged unless the value is an object whose listed members can all be
// read. CPPtoAS makes script values; those that need a movie (strings, objects,
// messages) are undefined while no movie is current.
//
// Structured values travel as instances of classes the movie defines:
//   Point     flash.geom.Point(x, y)
//   Rect      flash.geom.Rectangle(left, top, right - left + 1, bottom - top + 1)
//   Vector3   com.GameInterface.MathLib.Vector3(x, y, z)
//   Identity  com.Utils.ID32(type, instance); members m_Type, m_Instance
//   Message   com.Utils.Archive; m_Dictionary holds an array per field

#include <cstdint>
#include <string>

#include "CoreGUIToolkit/Scaleform/ScaleformKit.h"
#include "CoreString/String.h"
#include "CoreUtils/GeometricTypes.h"
#include "CoreUtils/Message.h"
#include "CoreUtils/ResourceID.h"
#include "CoreUtils/Variant.h"

namespace sf_convert {

void ASToCPP(const Scaleform::GFx::Value& value, bool& out);
void ASToCPP(const Scaleform::GFx::Value& value, double& out);
void ASToCPP(const Scaleform::GFx::Value& value, float& out);
void ASToCPP(const Scaleform::GFx::Value& value, int& out);
void ASToCPP(const Scaleform::GFx::Value& value, unsigned int& out);
void ASToCPP(const Scaleform::GFx::Value& value, int64_t& out);
void ASToCPP(const Scaleform::GFx::Value& value, uint64_t& out);
void ASToCPP(const Scaleform::GFx::Value& value, String& out);
void ASToCPP(const Scaleform::GFx::Value& value, Point& out);
void ASToCPP(const Scaleform::GFx::Value& value, Rect& out);
void ASToCPP(const Scaleform::GFx::Value& value, Vector3& out);
void ASToCPP(const Scaleform::GFx::Value& value, Identity& out);
void ASToCPP(const Scaleform::GFx::Value& value, Message& out);
void ASToCPP(const Scaleform::GFx::Value& value, Variant& out);

// The returning form starts from T's default: (0, 0) points, the empty
// rectangle, a zero vector and identity, an empty Message, a void Variant.
template <class T>
T ASToCPP(const Scaleform::GFx::Value& value) {
  T out{};
  ASToCPP(value, out);
  return out;
}

Scaleform::GFx::Value CPPtoAS(bool value);
Scaleform::GFx::Value CPPtoAS(int value);
Scaleform::GFx::Value CPPtoAS(unsigned int value);
Scaleform::GFx::Value CPPtoAS(double value);
Scaleform::GFx::Value CPPtoAS(const char* value);
Scaleform::GFx::Value CPPtoAS(const String& value);
Scaleform::GFx::Value CPPtoAS(const std::string& value);
Scaleform::GFx::Value CPPtoAS(const Point& value);
Scaleform::GFx::Value CPPtoAS(const Rect& value);
Scaleform::GFx::Value CPPtoAS(const Vector3& value);
Scaleform::GFx::Value CPPtoAS(const Identity& value);
Scaleform::GFx::Value CPPtoAS(const ResourceID_t& value);
Scaleform::GFx::Value CPPtoAS(const Message& value);
// Unknown tags (Vector3 among them) give undefined and an ERROR log.
Scaleform::GFx::Value CPPtoAS(const Variant& value);
inline Scaleform::GFx::Value CPPtoAS(const Scaleform::GFx::Value& value) { return value; }

// One member of an object: the member itself, else the result of its getter
// "__get__" + name called without arguments. False (out unchanged) when neither works.
bool GetMemberFloat(const Scaleform::GFx::Value& object, const char* name, float& out);
bool GetMemberUInt(const Scaleform::GFx::Value& object, const char* name, unsigned int& out);

// True when the object at prototypePath ("com.Utils.ID32.prototype") is on the
// value's prototype chain, by the script's own "isPrototypeOf".
bool IsOfType(const char* prototypePath, const Scaleform::GFx::Value& value);

// Visits the members of an archive's dictionary into a Message: every element
// of a member's array is appended under the member's name.
class MemberVisitor : public Scaleform::GFx::Value::ObjectInterface::ObjVisitor {
 public:
  explicit MemberVisitor(Message& target) : m_Target(target) {}
  bool IncludeAS3PublicMembers() const override { return false; }
  void Visit(const char* name, const Scaleform::GFx::Value& value) override;

 private:
  Message& m_Target;
};

// The clock timed script calls (InvokeMember, InvokeFunction) read, in
// milliseconds: the process clock (tests replace the kernel's monotonic clock).
int64_t NowMs();

}  // namespace sf_convert

// Calls method of object with one argument; the result goes to out. Calls over
// 10 ms are logged at IMPORTANT. False when the object has no such function.
bool InvokeMember(Scaleform::GFx::Value& out, const String& logName, const Scaleform::GFx::Value& object,
                  const char* method, Scaleform::GFx::Value argument);
