#pragma once
// The engine's tagged value: one value of one of seventeen kinds. Values of up
// to 16 bytes live inside the Variant; larger ones (long texts, archives,
// resource identities) in a heap block the Variant owns and copies. Nothing
// here fails: impossible conversions give zero values, operations without a
// result give the empty (void) value, unmatched text becomes a string.

#include <cstdint>
#include <limits>
#include <string>

#include "CoreDebug/Assert.h"
#include "CoreString/String.h"
#include "CoreUtils/GeometricTypes.h"
#include "CoreUtils/ResourceID.h"

class Message;

// Kind numbers, shared with Message fields.
enum VariantType_e : uint16_t {
  T_VOID = 0,
  T_INT8 = 2,
  T_INT16 = 3,
  T_INT32 = 4,
  T_INT64 = 5,
  T_BOOL = 6,
  T_FLOAT = 7,
  T_DOUBLE = 8,
  T_STRING = 9,
  T_IRECT = 10,
  T_IPOINT = 11,
  T_ARCHIVE = 12,
  T_RECT = 16,
  T_POINT = 17,
  T_IDENTITY = 20,
  T_VECTOR3 = 21,
  T_RESOURCEID = 25,
};

class Variant {
 public:
  Variant() = default;
  Variant(const Variant& cOther);
  Variant& operator=(const Variant& cOther);
  ~Variant();

  Variant(int8_t nValue) { SetInt8(nValue); }
  Variant(uint8_t nValue) { SetInt8(nValue); }
  Variant(int16_t nValue) { SetInt16(nValue); }
  Variant(uint16_t nValue) { SetInt16(nValue); }
  Variant(int32_t nValue) { SetInt32(nValue); }
  Variant(uint32_t nValue) { SetInt32(nValue); }
  Variant(int64_t nValue) { SetInt64(nValue); }
  Variant(uint64_t nValue) { SetInt64(nValue); }
  Variant(long long nValue) { SetInt64(static_cast<int64_t>(nValue)); }
  Variant(unsigned long long nValue) { SetInt64(static_cast<uint64_t>(nValue)); }
  Variant(float fValue) { SetFloat(fValue); }
  Variant(double dValue) { SetDouble(dValue); }
  Variant(bool bValue) { SetBool(bValue); }
  Variant(const String& cValue);
  Variant(const std::string& cValue) { SetString(cValue); }
  // A null pointer gives the empty text.
  Variant(const char* pzValue) { SetString(pzValue); }
  Variant(const Point& cValue) { SetPoint(cValue); }
  Variant(const IPoint& cValue) { SetIPoint(cValue); }
  Variant(const Rect& cValue) { SetRect(cValue); }
  Variant(const IRect& cValue) { SetIRect(cValue); }
  Variant(const Message& cValue) { SetArchive(cValue); }
  Variant(const Identity& cValue) { SetIdentity(cValue); }
  Variant(const ResourceID_t& cValue) { SetResourceID(cValue); }
  Variant(const Vector3& cValue) { SetVector3(cValue); }

  // The process-wide empty value.
  static const Variant& GetEmpty();

  // Stores the bytes of a record under an explicit kind.
  template <typename T>
  void Set(uint32_t i_eType, const T& cValue) {
    vkAssert(i_eType <= std::numeric_limits<uint16_t>::max());
    SetBytes(static_cast<uint16_t>(i_eType), &cValue, sizeof(T));
  }

  void SetInt8(int8_t nValue) { SetBytes(T_INT8, &nValue, 1); }
  void SetInt8(uint8_t nValue) { SetBytes(T_INT8, &nValue, 1); }
  void SetInt16(int16_t nValue) { SetBytes(T_INT16, &nValue, 2); }
  void SetInt16(uint16_t nValue) { SetBytes(T_INT16, &nValue, 2); }
  void SetInt32(int32_t nValue) { SetBytes(T_INT32, &nValue, 4); }
  void SetInt32(uint32_t nValue) { SetBytes(T_INT32, &nValue, 4); }
  void SetInt64(int64_t nValue) { SetBytes(T_INT64, &nValue, 8); }
  void SetInt64(uint64_t nValue) { SetBytes(T_INT64, &nValue, 8); }
  void SetBool(bool bValue) {
    uint8_t n = bValue ? 1 : 0;
    SetBytes(T_BOOL, &n, 1);
  }
  void SetFloat(float fValue) { SetBytes(T_FLOAT, &fValue, 4); }
  void SetDouble(double dValue) { SetBytes(T_DOUBLE, &dValue, 8); }
  void SetString(const String& cValue);
  void SetString(const std::string& cValue);
  void SetString(const char* pzValue);
  void SetPoint(const Point& cValue) { SetBytes(T_POINT, &cValue, sizeof(cValue)); }
  void SetIPoint(const IPoint& cValue) { SetBytes(T_IPOINT, &cValue, sizeof(cValue)); }
  void SetRect(const Rect& cValue) { SetBytes(T_RECT, &cValue, sizeof(cValue)); }
  void SetIRect(const IRect& cValue) { SetBytes(T_IRECT, &cValue, sizeof(cValue)); }
  void SetIdentity(const Identity& cValue) { SetBytes(T_IDENTITY, &cValue, sizeof(cValue)); }
  void SetResourceID(const ResourceID_t& cValue) { SetBytes(T_RESOURCEID, &cValue, sizeof(cValue)); }
  void SetVector3(const Vector3& cValue) { SetBytes(T_VECTOR3, &cValue, sizeof(cValue)); }
  // The flattened byte form of the message.
  void SetArchive(const Message& cMessage);
  // Void, size 0.
  void Clear();

  VariantType_e GetType() const { return static_cast<VariantType_e>(m_nTag & 0xFFFF); }
  uint32_t GetSize() const { return m_nSize; }
  // The value bytes: inline up to 16 bytes, otherwise the heap block.
  const void* GetData() const { return m_nSize > k_nInlineSize ? m_Data.m_pHeap : m_Data.m_aInline; }
  // True when the value lives in a heap block.
  bool IsOnHeap() const { return m_nSize > k_nInlineSize; }

  int8_t GetInt8() const { return static_cast<int8_t>(GetInt64Bits(false, 8)); }
  uint8_t GetUInt8() const { return static_cast<uint8_t>(GetInt64Bits(true, 8)); }
  int16_t GetInt16() const { return static_cast<int16_t>(GetInt64Bits(false, 16)); }
  uint16_t GetUInt16() const { return static_cast<uint16_t>(GetInt64Bits(true, 16)); }
  int32_t GetInt32() const { return static_cast<int32_t>(GetInt64Bits(false, 32)); }
  uint32_t GetUInt32() const { return static_cast<uint32_t>(GetInt64Bits(true, 32)); }
  int64_t GetInt64() const { return static_cast<int64_t>(GetInt64Bits(false, 64)); }
  uint64_t GetUInt64() const { return GetInt64Bits(true, 64); }
  float GetFloat() const;
  double GetDouble() const;
  bool GetBool() const;
  Point GetPoint() const;
  IPoint GetIPoint() const;
  Rect GetRect() const;
  IRect GetIRect() const;
  const Identity& GetIdentity() const;
  const ResourceID_t& GetResourceID() const;
  Vector3 GetVector3() const;
  // The text of a T_STRING; "" (with an assertion) for any other kind.
  const char* GetCString() const;
  // The message of a T_ARCHIVE; an empty message for any other kind.
  Message GetArchive() const;

  // Typed text form; false (output unchanged) for kinds without one.
  bool ToString(String& cOut) const;
  bool ToString(std::string& cOut) const;
  // Reads a typed text form; anything unmatched becomes a T_STRING.
  bool FromString(const char* pzText);
  // Display text.
  String GetAsString() const;

  bool operator==(const Variant& o) const;
  bool operator!=(const Variant& o) const { return !(*this == o); }
  bool operator!() const { return !GetBool(); }
  bool operator>(const Variant& o) const;
  bool operator>=(const Variant& o) const;
  bool operator<(const Variant& o) const;
  bool operator<=(const Variant& o) const;
  Variant operator-() const;
  Variant operator~() const;
  Variant operator+(const Variant& o) const;
  Variant operator-(const Variant& o) const;
  Variant operator*(const Variant& o) const;
  Variant operator/(const Variant& o) const;
  Variant operator%(const Variant& o) const;
  Variant operator&(const Variant& o) const;
  Variant operator|(const Variant& o) const;
  Variant operator<<(const Variant& o) const;
  Variant operator>>(const Variant& o) const;

  // Byte form of one value: u32 size, u32 tag, the value bytes.
  uint32_t GetFlattenedLength() const { return m_nSize + 8; }
  // The size written, or -1 with EINVAL when the buffer is too small.
  int Flatten(void* pBuffer, uint32_t nCapacity) const;
  // 0, or -1 with EINVAL (the value left void) when the buffer is too short.
  int Unflatten(const void* pBuffer, uint32_t nSize);

 private:
  static constexpr uint32_t k_nInlineSize = 16;

  void SetBytes(uint16_t eType, const void* pData, uint32_t nSize);
  // Frees the heap block and makes room for nSize bytes under the kind; returns the storage.
  void* Reserve(uint16_t eType, size_t i_nSize);
  void* MutableData() { return m_nSize > k_nInlineSize ? m_Data.m_pHeap : m_Data.m_aInline; }
  uint64_t GetInt64Bits(bool bUnsigned, int nBits) const;
  bool IsNumeric() const;
  bool CompareOrdered(const Variant& o, int eOp) const;

  uint32_t m_nTag = T_VOID;
  uint32_t m_nSize = 0;
  union {
    uint8_t m_aInline[16];
    void* m_pHeap;
  } m_Data = {};
};
