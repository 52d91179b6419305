#pragma once
// A list of named, typed fields, each one value or an array of values of one
// kind, with a self-describing little-endian byte form:
//   u32 total length (these 4 bytes included), then the field records.
// Each record: u32 x2 unused (written 0), u32 record length, u32 element size
// (0 for variable-size kinds), u32 element count, u32 kind, u8 name length,
// 3 unused bytes, the name, then the elements (fixed-size back to back,
// variable-size as a u32 byte count and the bytes).
// New and grown fields go to the front; flattening writes from the front;
// reading bytes back and copying reverse the order. Operations that fail
// return -1 and, where stated, set errno.

#include <cstdint>
#include <string>

#include "CoreDebug/Assert.h"
#include "CoreString/String.h"
#include "CoreUtils/GeometricTypes.h"

class Variant;

// Field kinds that are not Variant kinds: raw 4-byte and 8-byte elements.
enum MessageFieldKind_e : uint32_t {
  e_MessageData4 = 22,
  e_MessageData8 = 23,
};

class Message {
 public:
  Message();
  // Reads the byte form (see Unflatten); a malformed buffer gives an empty message.
  Message(const void* pBuffer, uint32_t nSize);
  // Copies hold the fields in reverse order.
  Message(const Message& cOther);
  Message& operator=(const Message& cOther);
  virtual ~Message();

  bool IsEmpty() const { return m_pFirstField == nullptr; }
  uint32_t GetFlattenedLength() const { return m_nFlattenedLength; }

  // Appends one element to the field of that name and kind, or makes the field.
  // Refused (-1): a null name or data, a name over 255 bytes (EINVAL), a
  // fixed-size field of another element size, an allocation failure.
  int AddData(const char* pzName, uint32_t eKind, const void* pData, uint32_t nElementSize, bool bFixedSize,
              uint32_t nNumItems = 1);
  int AddInt8(const char* pzName, int8_t nValue);
  int AddInt16(const char* pzName, int16_t nValue);
  int AddInt32(const char* pzName, int32_t nValue);
  int AddInt64(const char* pzName, int64_t nValue);
  int AddBool(const char* pzName, bool bValue);
  int AddFloat(const char* pzName, float fValue);
  int AddDouble(const char* pzName, double dValue);
  int AddString(const char* pzName, const char* pzValue);
  int AddString(const char* pzName, const String& cValue);
  int AddIRect(const char* pzName, const IRect& cValue);
  int AddIPoint(const char* pzName, const IPoint& cValue);
  int AddRect(const char* pzName, const Rect& cValue);
  int AddPoint(const char* pzName, const Point& cValue);
  int AddIdentity(const char* pzName, const Identity& cValue);
  int AddVector3(const char* pzName, const Vector3& cValue);
  int AddData4(const char* pzName, const void* pData);
  int AddData8(const char* pzName, const void* pData);
  // The flattened message as one more element of a T_ARCHIVE field; ENOMEM when
  // a record cannot be allocated.
  int AddMessage(const char* pzName, const Message& cMessage);
  // The value under its own kind (a resource identity as an Identity field);
  // -1 for a kind that has no field form or when the adder fails.
  int AddVariant(const char* pzName, const Variant& cValue);

  // The first field of that name, of any kind; ENOENT when missing.
  int RemoveField(const char* pzName);
  // ENOENT for a missing name, EINVAL for an index out of range; the last
  // element takes the whole field with it.
  int RemoveElement(const char* pzName, uint32_t nIndex);

  // Kind and element count of the first field of that name; -1 when missing.
  int GetFieldInfo(const char* pzName, uint32_t* peKind, uint32_t* pnCount) const;
  uint32_t GetFieldCount() const;
  // The name of the field at that position from the front; empty past the end.
  String GetFieldName(uint32_t nIndex) const;

  // Element nIndex of the first field of that name and kind (kind 0: any kind):
  // its bytes and size (for variable-size elements the bytes after the count).
  int FindData(const char* pzName, uint32_t eKind, const void** ppData, uint32_t* pnSize, uint32_t nIndex = 0) const;

  // Numeric finders accept a field of any numeric kind and convert the element.
  int FindInt8(const char* pzName, int8_t* pnVal, uint32_t nIndex = 0) const {
    vkAssert(pnVal != NULL);
    return FindNumeric(pzName, T_Int8, pnVal, nIndex);
  }
  int FindInt16(const char* pzName, int16_t* pnVal, uint32_t nIndex = 0) const {
    vkAssert(pnVal != NULL);
    return FindNumeric(pzName, T_Int16, pnVal, nIndex);
  }
  int FindInt32(const char* pzName, int32_t* pnVal, uint32_t nIndex = 0) const {
    vkAssert(pnVal != NULL);
    return FindNumeric(pzName, T_Int32, pnVal, nIndex);
  }
  int FindInt64(const char* pzName, int64_t* pnVal, uint32_t nIndex = 0) const {
    vkAssert(pnVal != NULL);
    return FindNumeric(pzName, T_Int64, pnVal, nIndex);
  }
  int FindBool(const char* pzName, bool* pnVal, uint32_t nIndex = 0) const {
    vkAssert(pnVal != NULL);
    return FindNumeric(pzName, T_Bool, pnVal, nIndex);
  }
  int FindFloat(const char* pzName, float* pnVal, uint32_t nIndex = 0) const {
    vkAssert(pnVal != NULL);
    return FindNumeric(pzName, T_Float, pnVal, nIndex);
  }
  int FindDouble(const char* pzName, double* pnVal, uint32_t nIndex = 0) const {
    vkAssert(pnVal != NULL);
    return FindNumeric(pzName, T_Double, pnVal, nIndex);
  }

  int FindRect(const char* pzName, Rect* pcVal, uint32_t nIndex = 0) const;
  int FindIRect(const char* pzName, IRect* pcVal, uint32_t nIndex = 0) const;
  int FindPoint(const char* pzName, Point* pcVal, uint32_t nIndex = 0) const;
  int FindIPoint(const char* pzName, IPoint* pcVal, uint32_t nIndex = 0) const;
  int FindVector3(const char* pzName, Vector3* pcVal, uint32_t nIndex = 0) const;
  int FindIdentity(const char* pzName, Identity* pcVal, uint32_t nIndex = 0) const;
  int FindData4(const char* pzName, void* pcVal, uint32_t nIndex = 0) const;
  int FindData8(const char* pzName, void* pcVal, uint32_t nIndex = 0) const;
  int FindString(const char* pzName, const char** ppzVal, uint32_t nIndex = 0) const;
  int FindString(const char* pzName, String* pcVal, uint32_t nIndex = 0) const;
  int FindString(const char* pzName, std::string* pcVal, uint32_t nIndex = 0) const;
  // Rebuilds that element of a T_ARCHIVE field into pcMessage.
  int FindMessage(const char* pzName, Message* pcMessage, uint32_t nIndex = 0) const;
  // The element as a Variant of the field's kind; past the end the kind's zero
  // value. -1 for a missing name.
  int GetVariant(const char* pzName, Variant* pcValue, uint32_t nIndex = 0) const;
  // The same by position from the front, for fields that share a name; -1 past the end.
  int GetFieldInfoAt(uint32_t nField, uint32_t* peKind, uint32_t* pnCount) const;
  int GetVariantAt(uint32_t nField, Variant* pcValue, uint32_t nIndex = 0) const;

  // Writes the byte form; E2BIG when it does not fit in nCapacity bytes.
  int Flatten(void* pBuffer, uint32_t nCapacity) const;
  // Replaces the fields with those of the byte form in the first nSize bytes of
  // pBuffer. Every length is checked against the buffer: a malformed or
  // truncated form leaves an empty message, sets EINVAL and returns -1.
  int Unflatten(const void* pBuffer, uint32_t nSize);

  // Same number of fields and, pairwise in list order, the same names and data.
  bool operator==(const Message& cOther) const;
  bool operator!=(const Message& cOther) const { return !(*this == cOther); }

 private:
  struct Field_s;
  enum NumericTarget_e { T_Int8, T_Int16, T_Int32, T_Int64, T_Bool, T_Float, T_Double };

  void Clear();
  Field_s* FindField(const char* pzName, uint32_t eKind) const;
  Field_s* FieldAt(uint32_t nField) const;
  static int FieldVariant(const Field_s* f, Variant* pcValue, uint32_t nIndex);
  int FindNumeric(const char* pzName, NumericTarget_e eTarget, void* pOut, uint32_t nIndex) const;
  int FindFixed(const char* pzName, uint32_t eKindA, uint32_t eKindB, const uint8_t** ppElement, uint32_t* peKind,
                uint32_t nIndex) const;

  uint32_t m_nFlattenedLength;
  Field_s* m_pFirstField;
};
