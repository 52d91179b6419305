#pragma once
// Script values of the movie player. A Value is one of twelve kinds; strings made
// by a movie and every object kind are "managed": copies share the movie's
// counted data and the last copy releases it. Unmanaged strings point at text
// the caller keeps alive. Objects keep their members in insertion order and
// reach further members through their prototype chain.

#include <cstdint>

#include "Platform/MoviePlayer/Kernel.h"

namespace MoviePlayer_n {
namespace GFx {

class Movie;
class ObjectCell;

// Appends code point `c` (at most U+10FFFF) to `out` as UTF-8.
void AppendUtf8CodePoint(String& out, uint32_t c);

// `text` as well-formed UTF-8 of at most `maxBytes` bytes: every ill-formed
// sequence (its maximal subpart) becomes U+FFFD, and a cut falls between
// characters. Text handed to cairo goes through here first.
String ToValidUtf8(const String& text, size_t maxBytes = String::npos);

struct StringNode;
struct ValueAccess;

class Value {
 public:
  enum ValueType : uint32_t {
    VT_Undefined = 0,
    VT_Null = 1,
    VT_Boolean = 2,
    VT_Int = 3,
    VT_UInt = 4,
    VT_Number = 5,
    VT_String = 6,
    VT_StringW = 7,
    VT_Object = 8,
    VT_Array = 9,
    VT_DisplayObject = 10,
    VT_Closure = 11,
    VT_ManagedBit = 0x40,
    VT_ConvertBit = 0x80,
    // The kind of a value: its type without the managed bit.
    VT_TypeMask = VT_ConvertBit | 0x0F,
  };

  class ObjectInterface {
   public:
    // Visits an object's own members in insertion order.
    class ObjVisitor {
     public:
      virtual ~ObjVisitor() = default;
      virtual bool IncludeAS3PublicMembers() const { return false; }
      virtual void Visit(const char* name, const Value& value) = 0;
    };
  };

  Value() = default;
  Value(bool b) : m_eType(VT_Boolean) { m_Data.b = b; }
  Value(double d) : m_eType(VT_Number) { m_Data.d = d; }
  Value(int32_t i) : m_eType(VT_Int) { m_Data.i = i; }
  Value(uint32_t u) : m_eType(VT_UInt) { m_Data.u = u; }
  // Unmanaged: `text` must outlive the value (null gives VT_Null).
  Value(const char* text);
  Value(const char16_t* text);
  Value(const Value& other);
  Value(Value&& other) noexcept;
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept;
  ~Value() { Release(); }
  static Value Null();

  // Same kind and contents; objects by identity, strings by text.
  bool operator==(const Value& other) const;
  bool operator!=(const Value& other) const { return !(*this == other); }

  ValueType GetType() const { return m_eType; }
  ValueType GetKind() const { return ValueType(m_eType & VT_TypeMask); }
  bool IsManagedValue() const { return (m_eType & VT_ManagedBit) != 0; }
  bool IsUndefined() const { return GetKind() == VT_Undefined; }
  bool IsNull() const { return GetKind() == VT_Null; }
  bool IsBool() const { return GetKind() == VT_Boolean; }
  bool IsNumber() const { return GetKind() == VT_Number; }
  bool IsInt() const { return GetKind() == VT_Int; }
  bool IsUInt() const { return GetKind() == VT_UInt; }
  bool IsString() const { return GetKind() == VT_String; }
  bool IsStringW() const { return GetKind() == VT_StringW; }
  // Objects, arrays and display objects.
  bool IsObject() const;
  bool IsArray() const { return GetKind() == VT_Array; }
  bool IsDisplayObject() const { return GetKind() == VT_DisplayObject; }
  // True for an object whose call runs a function handler.
  bool IsFunction() const;

  bool GetBool() const { return IsBool() && m_Data.b; }
  double GetNumber() const { return IsNumber() ? m_Data.d : 0.0; }
  int32_t GetInt() const { return IsInt() ? m_Data.i : 0; }
  uint32_t GetUInt() const { return IsUInt() ? m_Data.u : 0; }
  // "" for a value of another kind.
  const char* GetString() const;
  const char16_t* GetStringW() const;

  void SetUndefined();
  void SetNull();
  void SetBoolean(bool b);
  void SetNumber(double d);
  void SetInt(int32_t i);
  void SetUInt(uint32_t u);
  void SetString(const char* text);
  void SetStringW(const char16_t* text);

  // Object operations; false (and outputs left alone) on a value of no object kind
  // or an object whose movie is gone.
  bool HasMember(const char* name) const;
  bool GetMember(const char* name, Value* out) const;
  bool SetMember(const char* name, const Value& value);
  bool DeleteMember(const char* name);
  // Calls the member function `name` with this value as `this`; false when the
  // member is missing or not a function. `result` may be null.
  bool Invoke(const char* name, Value* result, const Value* args, unsigned count);
  bool Invoke(const char* name, Value* result = nullptr) { return Invoke(name, result, nullptr, 0); }
  unsigned GetArraySize() const;
  bool GetElement(unsigned index, Value* out) const;
  bool SetElement(unsigned index, const Value& value);
  bool PushBack(const Value& value);
  void VisitMembers(ObjectInterface::ObjVisitor* visitor) const;
  // Binds counted user data to the object (a reference is kept while it lives).
  bool SetUserData(class ASUserData* data);
  class ASUserData* GetUserData() const;

  // The script text of the value ("undefined", "true", "12.5", "[object Object]", ...).
  String ToString() const;

 private:
  friend struct ValueAccess;
  void AddRefData();
  void Release();

  ValueType m_eType = VT_Undefined;
  union Data {
    bool b;
    double d;
    int32_t i;
    uint32_t u;
    const char* psz;
    const char16_t* pwsz;
    StringNode* pString;
    ObjectCell* pObject;
  } m_Data{};
};

// Program data bound to a script object; told once when that object dies.
class ASUserData : public RefCountBase {
 public:
  ASUserData() = default;
  // `object` identifies the dying script object; it can no longer be reached.
  virtual void OnDestroy(Movie* movie, void* object) = 0;
  // The script object this was last bound to, while that object lives (a managed
  // value); false and `out` undefined once it has died.
  bool GetLastObjectValue(Value* out) const;

 protected:
  ~ASUserData() override;

 private:
  friend class ObjectCell;
  ObjectCell* m_pLastObject = nullptr;
};

// A native script function. The player calls it with the script's arguments;
// it writes its result to *pRetVal (undefined when it leaves it).
class FunctionHandler : public RefCountBase {
 public:
  struct Params {
    Value* pRetVal;
    Movie* pMovie;
    Value* pThis;
    Value* pArgsWithThis;
    Value* pArgs;
    unsigned ArgCount;
    void* pUserData;
  };
  virtual void Call(const Params& params) = 0;
};

}  // namespace GFx
}  // namespace MoviePlayer_n
