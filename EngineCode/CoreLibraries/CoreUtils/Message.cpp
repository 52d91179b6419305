// The field list and its byte form, in order:
//   Field_s (a field's record image, kept as it is written) and the record
//   helpers: element sizes of the fixed kinds, the writes of a new record's
//   head, of an element and of the length and count, the n-th element, the
//   check of a record read back, the peek at the next record;
//   copies, Clear and the field look-up;
//   adding: AddData, the typed Add* calls, AddMessage, AddVariant;
//   removing a field or one element; field counts, names and information;
//   finding: raw data, fixed and numeric elements (converted to the type asked
//   for), rectangles, points, vectors, identities, strings, messages and
//   variants, by name or by field index;
//   Flatten, Unflatten and the comparison.

#include "CoreUtils/Message.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "CoreDebug/DebugPrint.h"
#include "CoreUtils/ByteOrder.h"
#include "CoreUtils/ByteReader.h"
#include "CoreUtils/ByteWriter.h"
#include "CoreUtils/Variant.h"

// ---- Field_s and the record helpers ----
// A field record in memory: the link and the block size stay here, outside the
// record image that follows the node; the image is exactly the bytes the byte
// form carries for the field, its first 8 bytes always zero.
struct Message::Field_s {
  // New fields are linked in at the front, so the list runs from the newest field to the oldest.
  Field_s* m_pNext;
  // May exceed the record length: AddData can reserve room for later elements, and RemoveElement
  // leaves the freed bytes in place.
  uint32_t m_nAllocated;  // bytes of image room in this block

  // The image starts directly behind the node in the same malloc block, so freeing the node frees
  // the record with it.
  uint8_t* Image() { return reinterpret_cast<uint8_t*>(this + 1); }
  const uint8_t* Image() const { return reinterpret_cast<const uint8_t*>(this + 1); }
};

namespace {

// Byte offsets within a record image. The name follows the header without a NUL, and the elements
// follow the name. One 32-bit integer under the name "id" makes a record of 28 + 2 + 4 = 34 bytes
// with its element at offset 30.
constexpr uint32_t k_nOffsetRecordLength = 8;
constexpr uint32_t k_nOffsetElementSize = 12;
constexpr uint32_t k_nOffsetCount = 16;
constexpr uint32_t k_nOffsetKind = 20;
constexpr uint32_t k_nOffsetNameLength = 24;
constexpr uint32_t k_nHeaderSize = 28;
// The name length is stored in a single byte.
constexpr uint32_t k_nMaxNameLength = 255;

using ByteOrder_n::ReadLE32;
using ByteOrder_n::ReadLE64;
using ByteOrder_n::ReadLEDouble;
using ByteOrder_n::ReadLEFloat;
int32_t GetI32(const uint8_t* p) { return static_cast<int32_t>(ReadLE32(p)); }

// Element size of the fixed-size kinds; 0 for the variable-size ones and for
// numbers that are no field kind.
uint32_t FixedElementSize(uint32_t eKind) {
  switch (eKind) {
    case T_INT8:
    case T_BOOL:
      return 1;
    case T_INT16:
      return 2;
    case T_INT32:
    case T_FLOAT:
    case e_MessageData4:
      return 4;
    case T_INT64:
    case T_DOUBLE:
    case T_IPOINT:
    case T_POINT:
    case T_IDENTITY:
    case e_MessageData8:
      return 8;
    case T_IRECT:
    case T_RECT:
    // Stored as four floats although Vector3 holds three; AddVector3 writes a zero as the fourth.
    case T_VECTOR3:
      return 16;
    default:
      return 0;
  }
}

bool IsVariableKind(uint32_t eKind) { return eKind == T_STRING || eKind == T_ARCHIVE; }
// Relies on the numeric kinds forming one unbroken range. ReadNumeric reads a kind it has no case
// for as a double, so another kind inside this range would be misread.
bool IsNumericKind(uint32_t eKind) { return eKind >= T_INT8 && eKind <= T_DOUBLE; }

uint32_t RecordLength(const uint8_t* pImage) { return ReadLE32(pImage + k_nOffsetRecordLength); }
uint32_t ElementSize(const uint8_t* pImage) { return ReadLE32(pImage + k_nOffsetElementSize); }
uint32_t ElementCount(const uint8_t* pImage) { return ReadLE32(pImage + k_nOffsetCount); }
uint32_t Kind(const uint8_t* pImage) { return ReadLE32(pImage + k_nOffsetKind); }
uint32_t NameLength(const uint8_t* pImage) { return pImage[k_nOffsetNameLength]; }
// The name can have any length, so elements are not aligned; they are read through the byte-order
// helpers or memcpy, not by casting the pointer to a wider type.
uint32_t DataOffset(const uint8_t* pImage) { return k_nHeaderSize + NameLength(pImage); }

// The header and name of a new record of one element: the in-memory words
// (zero), the record length, element size, count and kind, the name's length
// (one byte, then three unused) and the name.
void WriteRecordHead(ByteWriter_c& out, uint32_t nLength, uint32_t nElementSize, uint32_t eKind, const char* pzName,
                     size_t nNameLength) {
  out.Zeros(k_nOffsetRecordLength);
  out.U32(nLength);
  out.U32(nElementSize);
  out.U32(1);
  out.U32(eKind);
  out.U8(static_cast<uint8_t>(nNameLength));
  out.Zeros(k_nHeaderSize - k_nOffsetNameLength - 1);
  out.Bytes(pzName, nNameLength);
}

// One element; a variable-size one carries its size in front.
void WriteElement(ByteWriter_c& out, const void* pData, uint32_t nSize, bool bFixedSize) {
  if (!bFixedSize) out.U32(nSize);
  out.Bytes(pData, nSize);
}

// A record's length and element count, changed in place.
void SetLengthAndCount(uint8_t* pImage, uint32_t nLength, uint32_t nCount) {
  ByteWriter_c out(pImage, k_nHeaderSize);
  out.Skip(k_nOffsetRecordLength);
  out.U32(nLength);
  out.U32(ElementSize(pImage));  // unchanged
  out.U32(nCount);
}

// Locates element nIndex of a record that is known to be well formed.
bool ElementAt(const uint8_t* pImage, uint32_t nIndex, const uint8_t** ppElement, uint32_t* pnSize) {
  // Fixed-size elements are reached by multiplication. Variable-size ones have to be walked from
  // the first, so the cost grows with the index.
  if (nIndex >= ElementCount(pImage)) return false;
  const uint8_t* p = pImage + DataOffset(pImage);
  uint32_t nElementSize = ElementSize(pImage);
  if (nElementSize != 0) {
    *ppElement = p + static_cast<size_t>(nIndex) * nElementSize;
    *pnSize = nElementSize;
    return true;
  }
  // The strings "a" and "bcd" are stored as size 2, two bytes, size 4, four bytes. Index 1 skips
  // the first 4 + 2 bytes, reads the size 4 and returns the text behind it, NUL included in the
  // size.
  ByteReader_c in(p, RecordLength(pImage) - DataOffset(pImage));
  for (uint32_t i = 0; i < nIndex; ++i) in.Skip(in.U32());
  *pnSize = in.U32();
  *ppElement = in.Take(*pnSize);
  return !in.HasFailed();
}

// True when a record read from outside is consistent: its header, name and
// every element lie inside its record length, element sizes match the kind,
// and texts end with their NUL.
bool IsWellFormedRecord(const uint8_t* pImage, uint32_t nRecordLength) {
  // The header test must come first: DataOffset reads the name length from inside the header. The
  // caller guarantees that nRecordLength bytes can be read.
  if (nRecordLength < k_nHeaderSize || nRecordLength < DataOffset(pImage)) return false;
  uint32_t nCount = ElementCount(pImage);
  uint32_t nElementSize = ElementSize(pImage);
  uint32_t eKind = Kind(pImage);
  // A field has at least one element; RemoveElement keeps to this by removing the whole field with
  // its last one.
  if (nCount == 0) return false;
  uint64_t nDataLength = nRecordLength - DataOffset(pImage);
  uint32_t nExpected = FixedElementSize(eKind);
  // A kind number without a known size gets past this test and the next, and is then checked only
  // for its elements filling the record exactly.
  if (nExpected != 0 && nElementSize != nExpected) return false;
  if (IsVariableKind(eKind) && nElementSize != 0) return false;
  // The product is taken in 64 bits. A count of 0x40000000 with size 4 would wrap to 0 in 32 bits
  // and match an empty data area.
  if (nElementSize != 0) return nDataLength == uint64_t(nCount) * nElementSize;
  ByteReader_c in(pImage + DataOffset(pImage), nDataLength);
  for (uint32_t i = 0; i < nCount; ++i) {
    const uint32_t n = in.U32();
    const uint8_t* pElement = in.Take(n);
    if (in.HasFailed()) return false;
    // FindString hands out a pointer to these bytes as a C string, so the last one has to be the
    // NUL.
    if (eKind == T_STRING && (n == 0 || pElement[n - 1] != '\0')) return false;
  }
  // No bytes may be left over, because AddData puts the next element at the record's end and
  // ElementAt would look for it directly behind the previous one.
  return in.GetRemaining() == 0;
}

// The well-formed record that starts at the reader's position and fits in what is left of it,
// and its length; nullptr when there is none. The reader does not move.
const uint8_t* PeekRecord(const ByteReader_c& cIn, uint32_t* o_pnLength) {
  if (cIn.GetRemaining() < k_nHeaderSize) return nullptr;
  // Works on copies of the reader, so the caller's position stays put until it accepts the record
  // and skips it.
  ByteReader_c cHeader = cIn;
  cHeader.Skip(k_nOffsetRecordLength);
  const uint32_t nLength = cHeader.U32();
  ByteReader_c cRecord = cIn;
  const uint8_t* pRecord = cRecord.Take(nLength);
  // The null test covers a stated length that runs past the remaining bytes, and it must precede
  // the check that reads the record.
  if (pRecord == nullptr || !IsWellFormedRecord(pRecord, nLength)) return nullptr;
  *o_pnLength = nLength;
  return pRecord;
}

}  // namespace

// ---- copies, Clear and the field look-up ----
Message::Message() : m_nFlattenedLength(4), m_pFirstField(nullptr) {}

// The result of Unflatten is not available here: bytes that cannot be read leave an empty message,
// with errno set.
Message::Message(const void* pBuffer, uint32_t nSize) : Message() { Unflatten(pBuffer, nSize); }

Message::Message(const Message& cOther) : Message() { *this = cOther; }

Message& Message::operator=(const Message& cOther) {
  // Without this test Clear would free the records that are about to be copied.
  if (this == &cOther) return *this;
  Clear();
  for (const Field_s* f = cOther.m_pFirstField; f != nullptr; f = f->m_pNext) {
    uint32_t nLength = RecordLength(f->Image());
    // Sized to the record itself, so room reserved in the source block is not carried over.
    Field_s* g = static_cast<Field_s*>(std::malloc(sizeof(Field_s) + nLength));
    if (g == nullptr) continue;  // left out
    std::memcpy(g->Image(), f->Image(), nLength);
    g->m_nAllocated = nLength;
    // Linking at the front reverses the order: a source listed C, B, A becomes A, B, C.
    g->m_pNext = m_pFirstField;
    m_pFirstField = g;
    // Added per copied record, so the total stays right when a field is left out for lack of
    // memory.
    m_nFlattenedLength += nLength;
  }
  return *this;
}

Message::~Message() { Clear(); }

void Message::Clear() {
  while (m_pFirstField != nullptr) {
    Field_s* f = m_pFirstField;
    m_pFirstField = f->m_pNext;
    std::free(f);
  }
  // An empty message still has the 4 bytes of its total in the byte form. At all times the value
  // is 4 plus the lengths of the linked records.
  m_nFlattenedLength = 4;
}

// Returns the first match from the front of the list; kind 0 accepts every kind. A name may occur
// once per kind, since AddData looks up name and kind together, so a look-up with kind 0 finds
// whichever of them is listed first.
Message::Field_s* Message::FindField(const char* pzName, uint32_t eKind) const {
  if (pzName == nullptr) return nullptr;
  size_t nLength = std::strlen(pzName);
  for (Field_s* f = m_pFirstField; f != nullptr; f = f->m_pNext) {
    const uint8_t* p = f->Image();
    // Stored names have no NUL, so the lengths must agree before the bytes are compared.
    if (NameLength(p) == nLength && std::memcmp(p + k_nHeaderSize, pzName, nLength) == 0 &&
        (eKind == 0 || Kind(p) == eKind))
      return f;
  }
  return nullptr;
}

// ---- adding ----
int Message::AddData(const char* pzName, uint32_t eKind, const void* pData, uint32_t nElementSize, bool bFixedSize,
                     uint32_t nNumItems) {
  // Adds an element to the field with this name and kind, or makes a new field holding it. A
  // failure returns before any linked record changes, so the message stays as it was.
  vkAssert(pzName != NULL);
  vkAssert(pData != NULL);
  if (pzName == nullptr || pData == nullptr) return -1;
  size_t nNameLength = std::strlen(pzName);
  if (nNameLength > k_nMaxNameLength) {
    errno = EINVAL;
    return -1;
  }
  // A variable-size element takes 4 more bytes for the size in front of it. The next line catches
  // the wrap: a size of 0xFFFFFFFE would give 2.
  uint32_t nElementBytes = nElementSize + (bFixedSize ? 0 : 4);
  if (nElementBytes < nElementSize) return -1;

  Field_s* f = FindField(pzName, eKind);
  // Finds the link that leads to f, needed to unlink it should its block be replaced. With no such
  // field the walk ends at the final null link.
  Field_s** ppLink = &m_pFirstField;
  while (*ppLink != f) ppLink = &(*ppLink)->m_pNext;

  if (f == nullptr) {
    // nNumItems only reserves room. Ten expected 32-bit integers named "id" reserve 28 + 2 + 40 =
    // 70 bytes, while the record length starts at 34.
    uint64_t nRoom = k_nHeaderSize + nNameLength + uint64_t(nElementBytes) * (nNumItems > 0 ? nNumItems : 1);
    uint64_t nLength = k_nHeaderSize + nNameLength + uint64_t(nElementBytes);
    // Both the block with its node and the whole byte form must stay within 32 bits, as the
    // lengths are stored that way.
    if (nRoom > UINT32_MAX - sizeof(Field_s) || m_nFlattenedLength + nLength > UINT32_MAX) return -1;
    f = static_cast<Field_s*>(std::malloc(sizeof(Field_s) + nRoom));
    if (f == nullptr) return -1;
    ByteWriter_c out(f->Image(), static_cast<size_t>(nLength));
    WriteRecordHead(out, static_cast<uint32_t>(nLength), bFixedSize ? nElementSize : 0, eKind, pzName, nNameLength);
    WriteElement(out, pData, nElementSize, bFixedSize);
    // The head and the element must fill the computed length exactly; a difference means that the
    // layout constants and the writers disagree.
    vkAssert(out.IsFull());
    f->m_nAllocated = static_cast<uint32_t>(nRoom);
    f->m_pNext = m_pFirstField;
    m_pFirstField = f;
    m_nFlattenedLength += static_cast<uint32_t>(nLength);
    return 0;
  }

  uint8_t* p = f->Image();
  // The element size is stored once for the whole field, so elements of another size cannot join
  // it, nor can fixed-size and variable-size ones mix.
  if (bFixedSize && ElementSize(p) != nElementSize) return -1;
  if (!bFixedSize && ElementSize(p) != 0) return -1;
  uint32_t nOldLength = RecordLength(p);
  uint64_t nNewLength = uint64_t(nOldLength) + nElementBytes;
  if (nNewLength > UINT32_MAX - sizeof(Field_s) || uint64_t(m_nFlattenedLength) + nElementBytes > UINT32_MAX) return -1;
  // Without spare room a block of exactly the new length is made, so each further element costs
  // another copy unless room was reserved by the first one.
  if (f->m_nAllocated < nNewLength) {
    Field_s* g = static_cast<Field_s*>(std::malloc(sizeof(Field_s) + nNewLength));
    if (g == nullptr) return -1;
    std::memcpy(g->Image(), p, nOldLength);
    g->m_nAllocated = static_cast<uint32_t>(nNewLength);
    *ppLink = f->m_pNext;
    std::free(f);
    // The replacement goes to the front, not to the old place, so growing a field can change the
    // field indices used by GetFieldName, GetFieldInfoAt and GetVariantAt.
    g->m_pNext = m_pFirstField;
    m_pFirstField = g;
    f = g;
    p = f->Image();
  }
  // The element goes at the old end of the record; the length and count are raised only once it is
  // written.
  ByteWriter_c out(p + nOldLength, nElementBytes);
  WriteElement(out, pData, nElementSize, bFixedSize);
  vkAssert(out.IsFull());
  SetLengthAndCount(p, static_cast<uint32_t>(nNewLength), ElementCount(p) + 1);
  m_nFlattenedLength += nElementBytes;
  return 0;
}

int Message::AddInt8(const char* pzName, int8_t nValue) { return AddData(pzName, T_INT8, &nValue, 1, true); }

// The multi-byte Add calls write the value into a small byte array first, in the byte order that
// the ReadLE helpers expect, so the record does not depend on the machine's own order.
int Message::AddInt16(const char* pzName, int16_t nValue) {
  uint8_t a[2];
  ByteWriter_c(a, sizeof a).U16(static_cast<uint16_t>(nValue));
  return AddData(pzName, T_INT16, a, sizeof a, true);
}

int Message::AddInt32(const char* pzName, int32_t nValue) {
  uint8_t a[4];
  ByteWriter_c(a, sizeof a).U32(static_cast<uint32_t>(nValue));
  return AddData(pzName, T_INT32, a, sizeof a, true);
}

int Message::AddInt64(const char* pzName, int64_t nValue) {
  uint8_t a[8];
  ByteWriter_c(a, sizeof a).U64(static_cast<uint64_t>(nValue));
  return AddData(pzName, T_INT64, a, sizeof a, true);
}

int Message::AddBool(const char* pzName, bool bValue) {
  // Stored as exactly 0 or 1, whereas ReadNumeric accepts any nonzero byte as true.
  uint8_t n = bValue ? 1 : 0;
  return AddData(pzName, T_BOOL, &n, 1, true);
}

int Message::AddFloat(const char* pzName, float fValue) {
  uint8_t a[4];
  ByteWriter_c(a, sizeof a).Float(fValue);
  return AddData(pzName, T_FLOAT, a, sizeof a, true);
}

int Message::AddDouble(const char* pzName, double dValue) {
  uint8_t a[8];
  ByteWriter_c(a, sizeof a).Double(dValue);
  return AddData(pzName, T_DOUBLE, a, sizeof a, true);
}

int Message::AddString(const char* pzName, const char* pzValue) {
  // AddData refuses the null pointer, so a null text asserts and returns -1 instead of being
  // stored as an empty one.
  if (pzValue == nullptr) return AddData(pzName, T_STRING, nullptr, 0, false);
  // The NUL is counted and stored; an empty text is therefore one byte long, and FindString can
  // return the stored bytes directly.
  size_t n = std::strlen(pzValue) + 1;
  // Keeps the cast to 32 bits below from cutting off a longer length.
  if (n > UINT32_MAX - 64) return -1;
  return AddData(pzName, T_STRING, pzValue, static_cast<uint32_t>(n), false);
}

int Message::AddString(const char* pzName, const String& cValue) {
  // The text up to its first NUL, as the terminated form stores it.
  return AddString(pzName, cValue.GetCString());
}

// The order left, top, right, bottom is what ReadRect and ReadIRect expect at offsets 0, 4, 8 and
// 12. AddRect uses the same order with floats.
int Message::AddIRect(const char* pzName, const IRect& c) {
  uint8_t a[16];
  ByteWriter_c out(a, sizeof a);
  out.U32(static_cast<uint32_t>(c.left));
  out.U32(static_cast<uint32_t>(c.top));
  out.U32(static_cast<uint32_t>(c.right));
  out.U32(static_cast<uint32_t>(c.bottom));
  return AddData(pzName, T_IRECT, a, sizeof a, true);
}

int Message::AddIPoint(const char* pzName, const IPoint& c) {
  uint8_t a[8];
  ByteWriter_c out(a, sizeof a);
  out.U32(static_cast<uint32_t>(c.x));
  out.U32(static_cast<uint32_t>(c.y));
  return AddData(pzName, T_IPOINT, a, sizeof a, true);
}

int Message::AddRect(const char* pzName, const Rect& c) {
  uint8_t a[16];
  ByteWriter_c out(a, sizeof a);
  out.Float(c.left);
  out.Float(c.top);
  out.Float(c.right);
  out.Float(c.bottom);
  return AddData(pzName, T_RECT, a, sizeof a, true);
}

int Message::AddPoint(const char* pzName, const Point& c) {
  uint8_t a[8];
  ByteWriter_c out(a, sizeof a);
  out.Float(c.x);
  out.Float(c.y);
  return AddData(pzName, T_POINT, a, sizeof a, true);
}

int Message::AddIdentity(const char* pzName, const Identity& c) {
  uint8_t a[8];
  ByteWriter_c out(a, sizeof a);
  out.U32(c.m_nType);
  out.U32(c.m_nInstance);
  return AddData(pzName, T_IDENTITY, a, sizeof a, true);
}

int Message::AddVector3(const char* pzName, const Vector3& c) {
  uint8_t a[16];
  ByteWriter_c out(a, sizeof a);
  out.Float(c.x);
  out.Float(c.y);
  out.Float(c.z);
  // Brings the element to the 16 bytes that FixedElementSize requires. FindVector3 does not read
  // it.
  out.Float(0.0f);
  return AddData(pzName, T_VECTOR3, a, sizeof a, true);
}

// The bytes are stored as they lie in memory, without byte-order conversion, and FindData4 copies
// them back the same way. The 8-byte pair works alike.
int Message::AddData4(const char* pzName, const void* pData) { return AddData(pzName, e_MessageData4, pData, 4, true); }

int Message::AddData8(const char* pzName, const void* pData) { return AddData(pzName, e_MessageData8, pData, 8, true); }

// The nested message is flattened into a temporary buffer and stored as one variable-size element,
// its own 4-byte total included. Since the bytes are taken before anything is added, a message can
// be added to itself.
int Message::AddMessage(const char* pzName, const Message& cMessage) {
  vkAssert(pzName != NULL);
  if (pzName == nullptr) return -1;
  uint32_t n = cMessage.GetFlattenedLength();
  uint8_t* pBytes = static_cast<uint8_t*>(std::malloc(n));
  if (pBytes == nullptr) {
    errno = ENOMEM;
    return -1;
  }
  cMessage.Flatten(pBytes, n);
  int nResult = AddData(pzName, T_ARCHIVE, pBytes, n, false);
  std::free(pBytes);
  // AddData gives EINVAL for a name that is too long; any other failure means the record cannot be made.
  if (nResult != 0 && std::strlen(pzName) <= k_nMaxNameLength) errno = ENOMEM;
  return nResult;
}

// Passes the value to the Add call for its type, so adding variants of one type under one name
// extends a single field.
int Message::AddVariant(const char* pzName, const Variant& cValue) {
  switch (cValue.GetType()) {
    case T_INT8:
      return AddInt8(pzName, cValue.GetInt8());
    case T_INT16:
      return AddInt16(pzName, cValue.GetInt16());
    case T_INT32:
      return AddInt32(pzName, cValue.GetInt32());
    case T_INT64:
      return AddInt64(pzName, cValue.GetInt64());
    case T_BOOL:
      return AddBool(pzName, cValue.GetBool());
    case T_FLOAT:
      return AddFloat(pzName, cValue.GetFloat());
    case T_DOUBLE:
      return AddDouble(pzName, cValue.GetDouble());
    case T_STRING:
      return AddString(pzName, cValue.GetAsString());
    case T_IRECT:
      return AddIRect(pzName, cValue.GetIRect());
    case T_IPOINT:
      return AddIPoint(pzName, cValue.GetIPoint());
    case T_RECT:
      return AddRect(pzName, cValue.GetRect());
    case T_POINT:
      return AddPoint(pzName, cValue.GetPoint());
    case T_IDENTITY:
      return AddIdentity(pzName, cValue.GetIdentity());
    case T_ARCHIVE:
      return AddMessage(pzName, cValue.GetArchive());
    case T_VECTOR3:
      return AddVector3(pzName, cValue.GetVector3());
    // Only the type and instance numbers are stored, under the identity kind, so GetVariant later
    // gives back an identity and not a resource ID.
    case T_RESOURCEID: {
      const ResourceID_t& id = cValue.GetResourceID();
      return AddIdentity(pzName, Identity(id.m_nType, id.m_nInstance));
    }
    default: {
      // A type without a field kind is reported with its name, number and text, and nothing is
      // added.
      std::string cText;
      cValue.ToString(cText);
      char acMessage[1024];
      std::snprintf(acMessage, sizeof(acMessage),
                    "false\nCannot add variant '%s' of unsupported type %d. The value of the variant is '%s'.",
                    pzName != nullptr ? pzName : "", static_cast<int>(cValue.GetType()), cText.c_str());
      vkReportAt(acMessage, __FILE__, __LINE__, e_AssertReturnOnDebug);
      return -1;
    }
  }
}

// ---- removing a field or one element; field counts, names and information ----
int Message::RemoveField(const char* pzName) {
  // Kind 0 takes the first field with this name. A field of the same name but another kind stays.
  Field_s* f = FindField(pzName, 0);
  if (f == nullptr) {
    errno = ENOENT;
    return -1;
  }
  Field_s** ppLink = &m_pFirstField;
  while (*ppLink != f) ppLink = &(*ppLink)->m_pNext;
  *ppLink = f->m_pNext;
  // The length has to be read before the block is freed. Pointers obtained earlier from FindData
  // or FindString for this field end here as well.
  m_nFlattenedLength -= RecordLength(f->Image());
  std::free(f);
  return 0;
}

int Message::RemoveElement(const char* pzName, uint32_t nIndex) {
  Field_s* f = FindField(pzName, 0);
  if (f == nullptr) {
    errno = ENOENT;
    return -1;
  }
  uint8_t* p = f->Image();
  uint32_t nCount = ElementCount(p);
  // Taking out the only element removes the field, since a record with a count of 0 would be
  // refused by Unflatten.
  if (nIndex == 0 && nCount == 1) return RemoveField(pzName);
  const uint8_t* pElement = nullptr;
  uint32_t nSize = 0;
  if (!ElementAt(p, nIndex, &pElement, &nSize)) {
    errno = EINVAL;
    return -1;
  }
  uint32_t nBytes = ElementSize(p) != 0 ? nSize : nSize + 4;
  // ElementAt returns the position behind the size word, so for a variable-size element the start
  // is moved back 4 bytes to remove that word too.
  uint8_t* pStart = const_cast<uint8_t*>(pElement) - (ElementSize(p) != 0 ? 0 : 4);
  uint32_t nLength = RecordLength(p);
  // With three 32-bit integers named "id" the record has 42 bytes. Removing index 1 starts at
  // offset 34, moves the 4 bytes from 38 down and leaves a length of 38 and a count of 2.
  size_t nTail = static_cast<size_t>((p + nLength) - (pStart + nBytes));
  // Source and destination can overlap, which memcpy does not allow. The block keeps its size, so
  // a later AddData can use the freed bytes.
  std::memmove(pStart, pStart + nBytes, nTail);
  SetLengthAndCount(p, nLength - nBytes, nCount - 1);
  m_nFlattenedLength -= nBytes;
  return 0;
}

int Message::GetFieldInfo(const char* pzName, uint32_t* peKind, uint32_t* pnCount) const {
  const Field_s* f = FindField(pzName, 0);
  if (f == nullptr) return -1;
  // Either output may be null when the caller does not need it.
  if (peKind != nullptr) *peKind = Kind(f->Image());
  if (pnCount != nullptr) *pnCount = ElementCount(f->Image());
  return 0;
}

uint32_t Message::GetFieldCount() const {
  uint32_t n = 0;
  for (const Field_s* f = m_pFirstField; f != nullptr; f = f->m_pNext) ++n;
  return n;
}

// The index counts from the front of the list, newest first, and holds only until the message
// changes. An index past the end gives an empty string.
String Message::GetFieldName(uint32_t nIndex) const {
  const Field_s* f = m_pFirstField;
  for (uint32_t i = 0; f != nullptr && i < nIndex; ++i) f = f->m_pNext;
  if (f == nullptr) return String();
  // The length is passed because the stored name has no NUL behind it.
  return String(reinterpret_cast<const char*>(f->Image() + k_nHeaderSize),
                static_cast<int32_t>(NameLength(f->Image())));
}

// ---- finding ----
int Message::FindData(const char* pzName, uint32_t eKind, const void** ppData, uint32_t* pnSize,
                      uint32_t nIndex) const {
  // Gives a pointer into the record itself, without copy or conversion. It holds until the field
  // is changed or removed or the message is cleared. The size leaves out the size word of a
  // variable-size element but includes the NUL of a text.
  const Field_s* f = FindField(pzName, eKind);
  if (f == nullptr) return -1;
  const uint8_t* pElement = nullptr;
  uint32_t nSize = 0;
  if (!ElementAt(f->Image(), nIndex, &pElement, &nSize)) return -1;
  if (ppData != nullptr) *ppData = pElement;
  if (pnSize != nullptr) *pnSize = nSize;
  return 0;
}

int Message::FindFixed(const char* pzName, uint32_t eKindA, uint32_t eKindB, const uint8_t** ppElement,
                       uint32_t* peKind, uint32_t nIndex) const {
  // Does its own walk because FindField matches one kind or all, while this accepts either of two
  // kinds, or every numeric kind when eKindA is 0.
  if (pzName == nullptr) return -1;
  size_t nLength = std::strlen(pzName);
  for (const Field_s* f = m_pFirstField; f != nullptr; f = f->m_pNext) {
    const uint8_t* p = f->Image();
    uint32_t eKind = Kind(p);
    bool bKind = eKindA == 0 ? IsNumericKind(eKind) : (eKind == eKindA || eKind == eKindB);
    if (!bKind || NameLength(p) != nLength || std::memcmp(p + k_nHeaderSize, pzName, nLength) != 0) continue;
    uint32_t nSize = 0;
    // The first field that fits decides. If it has too few elements the search fails, even when a
    // later field of an accepted kind has enough.
    if (!ElementAt(p, nIndex, ppElement, &nSize)) return -1;
    *peKind = eKind;
    return 0;
  }
  return -1;
}

namespace {

// An element of a numeric kind as a signed integer, as a floating value, or as a bool.
struct Numeric_s {
  // Tells which of the two values below is filled; the other one is 0.
  bool m_bFloating;
  int64_t m_nInteger;
  double m_dFloating;
};

// The signed casts extend the sign, so a stored byte 0xFF of kind T_INT8 reads as -1. Callers pass
// numeric kinds only, which leaves T_DOUBLE for the default case.
Numeric_s ReadNumeric(uint32_t eKind, const uint8_t* p) {
  switch (eKind) {
    case T_INT8:
      return {false, static_cast<int8_t>(p[0]), 0.0};
    case T_INT16:
      return {false, static_cast<int16_t>(ByteOrder_n::ReadLE16(p)), 0.0};
    case T_INT32:
      return {false, GetI32(p), 0.0};
    case T_INT64:
      return {false, static_cast<int64_t>(ReadLE64(p)), 0.0};
    case T_BOOL:
      return {false, p[0] != 0 ? 1 : 0, 0.0};
    case T_FLOAT:
      return {true, 0, ReadLEFloat(p)};
    default:
      return {true, 0, ReadLEDouble(p)};
  }
}

}  // namespace

// The stored kind need not be the one asked for: the element is widened to a 64-bit integer and a
// double, and the target type picks one of them. On failure *pOut is left unchanged.
int Message::FindNumeric(const char* pzName, NumericTarget_e eTarget, void* pOut, uint32_t nIndex) const {
  if (pOut == nullptr) return -1;
  const uint8_t* pElement = nullptr;
  uint32_t eKind = 0;
  if (FindFixed(pzName, 0, 0, &pElement, &eKind, nIndex) != 0) return -1;
  Numeric_s v = ReadNumeric(eKind, pElement);
  // A stored 3.9 reads as 3, a NaN as 0. Clamping happens at the 64-bit limits only; narrower
  // targets then take the low bits, so a stored 300 read as an 8-bit integer gives 44.
  int64_t n = v.m_bFloating ? TruncateToInt64(v.m_dFloating) : v.m_nInteger;
  // Integers beyond 2 to the power 53 may be rounded here, which is why the integer targets use n.
  double d = v.m_bFloating ? v.m_dFloating : static_cast<double>(v.m_nInteger);
  switch (eTarget) {
    case T_Int8:
      *static_cast<int8_t*>(pOut) = static_cast<int8_t>(n);
      break;
    case T_Int16:
      *static_cast<int16_t*>(pOut) = static_cast<int16_t>(n);
      break;
    case T_Int32:
      *static_cast<int32_t*>(pOut) = static_cast<int32_t>(n);
      break;
    case T_Int64:
      *static_cast<int64_t*>(pOut) = n;
      break;
    // Tests the stored value and not the truncated one, so 0.5 is true although it reads as the
    // integer 0.
    case T_Bool:
      *static_cast<bool*>(pOut) = v.m_bFloating ? v.m_dFloating != 0.0 : v.m_nInteger != 0;
      break;
    case T_Float:
      *static_cast<float*>(pOut) = static_cast<float>(d);
      break;
    case T_Double:
      *static_cast<double*>(pOut) = d;
      break;
  }
  return 0;
}

namespace {

// eKind must be T_IRECT or T_RECT; whatever is not T_IRECT is read as floats. The three readers
// below follow the same pattern.
Rect ReadRect(uint32_t eKind, const uint8_t* p) {
  if (eKind == T_IRECT) return Rect(IRect(GetI32(p), GetI32(p + 4), GetI32(p + 8), GetI32(p + 12)));
  return Rect(ReadLEFloat(p), ReadLEFloat(p + 4), ReadLEFloat(p + 8), ReadLEFloat(p + 12));
}

IRect ReadIRect(uint32_t eKind, const uint8_t* p) {
  if (eKind == T_IRECT) return IRect(GetI32(p), GetI32(p + 4), GetI32(p + 8), GetI32(p + 12));
  // Goes through Rect so that the clamping truncation applies: 1.9 becomes 1, and -1.9 becomes -1.
  return IRect(Rect(ReadLEFloat(p), ReadLEFloat(p + 4), ReadLEFloat(p + 8), ReadLEFloat(p + 12)));
}

Point ReadPoint(uint32_t eKind, const uint8_t* p) {
  if (eKind == T_IPOINT) return Point(IPoint(GetI32(p), GetI32(p + 4)));
  return Point(ReadLEFloat(p), ReadLEFloat(p + 4));
}

IPoint ReadIPoint(uint32_t eKind, const uint8_t* p) {
  if (eKind == T_IPOINT) return IPoint(GetI32(p), GetI32(p + 4));
  return IPoint(Point(ReadLEFloat(p), ReadLEFloat(p + 4)));
}

}  // namespace

// Accepts both rectangle kinds and converts as needed. The order of the two kinds in the call
// gives no preference: if the name exists in both, the field nearer the front is used. On failure
// *pcVal stays unchanged. The integer rectangle and the two point calls work the same way.
int Message::FindRect(const char* pzName, Rect* pcVal, uint32_t nIndex) const {
  vkAssert(pcVal != NULL);
  const uint8_t* p = nullptr;
  uint32_t eKind = 0;
  if (pcVal == nullptr || FindFixed(pzName, T_RECT, T_IRECT, &p, &eKind, nIndex) != 0) return -1;
  *pcVal = ReadRect(eKind, p);
  return 0;
}

int Message::FindIRect(const char* pzName, IRect* pcVal, uint32_t nIndex) const {
  vkAssert(pcVal != NULL);
  const uint8_t* p = nullptr;
  uint32_t eKind = 0;
  if (pcVal == nullptr || FindFixed(pzName, T_IRECT, T_RECT, &p, &eKind, nIndex) != 0) return -1;
  *pcVal = ReadIRect(eKind, p);
  return 0;
}

int Message::FindPoint(const char* pzName, Point* pcVal, uint32_t nIndex) const {
  vkAssert(pcVal != NULL);
  const uint8_t* p = nullptr;
  uint32_t eKind = 0;
  if (pcVal == nullptr || FindFixed(pzName, T_POINT, T_IPOINT, &p, &eKind, nIndex) != 0) return -1;
  *pcVal = ReadPoint(eKind, p);
  return 0;
}

int Message::FindIPoint(const char* pzName, IPoint* pcVal, uint32_t nIndex) const {
  vkAssert(pcVal != NULL);
  const uint8_t* p = nullptr;
  uint32_t eKind = 0;
  if (pcVal == nullptr || FindFixed(pzName, T_IPOINT, T_POINT, &p, &eKind, nIndex) != 0) return -1;
  *pcVal = ReadIPoint(eKind, p);
  return 0;
}

int Message::FindVector3(const char* pzName, Vector3* pcVal, uint32_t nIndex) const {
  vkAssert(pcVal != NULL);
  const uint8_t* p = nullptr;
  uint32_t eKind = 0;
  // The kind is given twice because no second kind converts to a vector; eKind is then not needed.
  if (pcVal == nullptr || FindFixed(pzName, T_VECTOR3, T_VECTOR3, &p, &eKind, nIndex) != 0) return -1;
  *pcVal = Vector3(ReadLEFloat(p), ReadLEFloat(p + 4), ReadLEFloat(p + 8));
  return 0;
}

int Message::FindIdentity(const char* pzName, Identity* pcVal, uint32_t nIndex) const {
  vkAssert(pcVal != NULL);
  const uint8_t* p = nullptr;
  uint32_t eKind = 0;
  if (pcVal == nullptr || FindFixed(pzName, T_IDENTITY, T_IDENTITY, &p, &eKind, nIndex) != 0) return -1;
  *pcVal = Identity(ReadLE32(p), ReadLE32(p + 4));
  return 0;
}

int Message::FindData4(const char* pzName, void* pcVal, uint32_t nIndex) const {
  vkAssert(pcVal != NULL);
  const uint8_t* p = nullptr;
  uint32_t eKind = 0;
  if (pcVal == nullptr || FindFixed(pzName, e_MessageData4, e_MessageData4, &p, &eKind, nIndex) != 0) return -1;
  std::memcpy(pcVal, p, 4);
  return 0;
}

int Message::FindData8(const char* pzName, void* pcVal, uint32_t nIndex) const {
  vkAssert(pcVal != NULL);
  const uint8_t* p = nullptr;
  uint32_t eKind = 0;
  if (pcVal == nullptr || FindFixed(pzName, e_MessageData8, e_MessageData8, &p, &eKind, nIndex) != 0) return -1;
  std::memcpy(pcVal, p, 8);
  return 0;
}

// The returned pointer leads into the record and lasts only as long as the field stays untouched.
// The two overloads below assign the text to the caller's string instead.
int Message::FindString(const char* pzName, const char** ppzVal, uint32_t nIndex) const {
  const void* p = nullptr;
  if (ppzVal == nullptr || FindData(pzName, T_STRING, &p, nullptr, nIndex) != 0) return -1;
  *ppzVal = static_cast<const char*>(p);
  return 0;
}

int Message::FindString(const char* pzName, std::string* pcVal, uint32_t nIndex) const {
  const char* pz = nullptr;
  if (pcVal == nullptr || FindString(pzName, &pz, nIndex) != 0) return -1;
  *pcVal = pz;
  return 0;
}

int Message::FindString(const char* pzName, String* pcVal, uint32_t nIndex) const {
  const char* pz = nullptr;
  if (pcVal == nullptr || FindString(pzName, &pz, nIndex) != 0) return -1;
  *pcVal = pz;
  return 0;
}

// The target is emptied and refilled by Unflatten once the element is found, and is left as it was
// when it is not. A result of -1 can therefore also mean that the nested bytes did not parse, with
// the target then empty.
int Message::FindMessage(const char* pzName, Message* pcMessage, uint32_t nIndex) const {
  const void* p = nullptr;
  uint32_t nSize = 0;
  if (pcMessage == nullptr || FindData(pzName, T_ARCHIVE, &p, &nSize, nIndex) != 0) return -1;
  return pcMessage->Unflatten(p, nSize);
}

int Message::GetVariant(const char* pzName, Variant* pcValue, uint32_t nIndex) const {
  // Looks by name alone, so the variant's type follows from the first field with that name.
  return FieldVariant(FindField(pzName, 0), pcValue, nIndex);
}

// Counts from the front of the list, in the same order as GetFieldName, and gives null past the
// end, which both callers turn into -1.
Message::Field_s* Message::FieldAt(uint32_t nField) const {
  Field_s* f = m_pFirstField;
  for (uint32_t i = 0; f != nullptr && i < nField; ++i) f = f->m_pNext;
  return f;
}

int Message::GetFieldInfoAt(uint32_t nField, uint32_t* peKind, uint32_t* pnCount) const {
  const Field_s* f = FieldAt(nField);
  if (f == nullptr) return -1;
  if (peKind != nullptr) *peKind = Kind(f->Image());
  if (pnCount != nullptr) *pnCount = ElementCount(f->Image());
  return 0;
}

int Message::GetVariantAt(uint32_t nField, Variant* pcValue, uint32_t nIndex) const {
  return FieldVariant(FieldAt(nField), pcValue, nIndex);
}

// Shared by the look-ups by name and by index. A missing field gives -1, but an element index past
// the end of an existing field gives 0 and the default value of the field's kind, such as 0, an
// empty text or the empty rectangle.
int Message::FieldVariant(const Field_s* f, Variant* pcValue, uint32_t nIndex) {
  if (f == nullptr || pcValue == nullptr) return -1;
  const uint8_t* pImage = f->Image();
  uint32_t eKind = Kind(pImage);
  const uint8_t* p = nullptr;
  uint32_t nSize = 0;
  bool bFound = ElementAt(pImage, nIndex, &p, &nSize);
  switch (eKind) {
    case T_INT8:
    case T_INT16:
    case T_INT32:
    case T_INT64:
    case T_BOOL:
    case T_FLOAT:
    case T_DOUBLE: {
      // One of the seven tests below matches, and it reads the member that ReadNumeric filled for
      // that kind.
      Numeric_s v = bFound ? ReadNumeric(eKind, p) : Numeric_s{false, 0, 0.0};
      if (eKind == T_INT8) pcValue->SetInt8(static_cast<int8_t>(v.m_nInteger));
      if (eKind == T_INT16) pcValue->SetInt16(static_cast<int16_t>(v.m_nInteger));
      if (eKind == T_INT32) pcValue->SetInt32(static_cast<int32_t>(v.m_nInteger));
      if (eKind == T_INT64) pcValue->SetInt64(v.m_nInteger);
      if (eKind == T_BOOL) pcValue->SetBool(v.m_nInteger != 0);
      if (eKind == T_FLOAT) pcValue->SetFloat(static_cast<float>(v.m_dFloating));
      if (eKind == T_DOUBLE) pcValue->SetDouble(v.m_dFloating);
      break;
    }
    case T_STRING:
      pcValue->SetString(bFound ? reinterpret_cast<const char*>(p) : "");
      break;
    case T_IRECT:
      pcValue->SetIRect(bFound ? ReadIRect(eKind, p) : IRect());
      break;
    case T_RECT:
      pcValue->SetRect(bFound ? ReadRect(eKind, p) : Rect());
      break;
    case T_IPOINT:
      pcValue->SetIPoint(bFound ? ReadIPoint(eKind, p) : IPoint());
      break;
    case T_POINT:
      pcValue->SetPoint(bFound ? ReadPoint(eKind, p) : Point());
      break;
    case T_IDENTITY:
      pcValue->SetIdentity(bFound ? Identity(ReadLE32(p), ReadLE32(p + 4)) : Identity::zero());
      break;
    case T_VECTOR3:
      pcValue->SetVector3(bFound ? Vector3(ReadLEFloat(p), ReadLEFloat(p + 4), ReadLEFloat(p + 8)) : Vector3());
      break;
    case T_ARCHIVE:
      // Nested bytes that do not parse give an empty message here, as the constructor reports no
      // result.
      pcValue->SetArchive(bFound ? Message(p, nSize) : Message());
      break;
    default:
      break;  // no Variant kind: left unchanged
  }
  return 0;
}

// ---- Flatten, Unflatten and the comparison ----
int Message::Flatten(void* pBuffer, uint32_t nCapacity) const {
  vkAssert(pBuffer != NULL);
  // A missing buffer and one too small for the total are reported with the same error.
  if (pBuffer == nullptr || nCapacity < 4) {
    errno = E2BIG;
    return -1;
  }
  ByteWriter_c out(pBuffer, nCapacity);
  out.Skip(4);  // the total, written last
  for (const Field_s* f = m_pFirstField; f != nullptr; f = f->m_pNext) {
    // A record that does not fit ends the call with the earlier records already in the buffer and
    // the total still unwritten, so the contents are of no use after -1.
    if (!out.Bytes(f->Image(), RecordLength(f->Image()))) {
      errno = E2BIG;
      return -1;
    }
  }
  // The total counts its own 4 bytes: 4 for an empty message, 38 for one with the single 34-byte
  // record of a 32-bit integer named "id".
  ByteWriter_c(pBuffer, 4).U32(static_cast<uint32_t>(out.GetPos()));
  return 0;
}

int Message::Unflatten(const void* pBuffer, uint32_t nSize) {
  vkAssert(pBuffer != NULL);
  // The old contents go first, so a failed call leaves the message empty rather than as it was.
  Clear();
  const uint8_t* pIn = static_cast<const uint8_t*>(pBuffer);
  // A null buffer is given the size 0, so reading the total fails and no byte is touched.
  ByteReader_c in(pIn, pIn != nullptr ? nSize : 0);
  const uint32_t nTotal = in.U32();
  if (in.HasFailed()) {
    dbPrint(DB_WARNING, "Message", "Message::Unflatten() mismatch between size %ld, and bytes read %ld\n",
            static_cast<long>(nSize), 0L);
    errno = EINVAL;
    return -1;
  }
  // Records may not run past the total or past the buffer.
  const uint32_t nLimit = nTotal < nSize ? nTotal : nSize;
  // The total includes its own 4 bytes, which are taken off here. A total below 4 leaves no room
  // for records and fails the comparison at the end.
  ByteReader_c records(pIn + 4, nLimit > 4 ? nLimit - 4 : 0);
  uint32_t nLength = 0;
  // Stops without an error of its own at the first record that is cut short or inconsistent; the
  // comparison after the loop tells this from a proper end.
  while (const uint8_t* pRecord = PeekRecord(records, &nLength)) {
    Field_s* f = static_cast<Field_s*>(std::malloc(sizeof(Field_s) + nLength));
    if (f == nullptr) {
      dbPrint(DB_ERROR, "Message", "Message::Unflatten() out of memory\n");
      break;
    }
    std::memcpy(f->Image(), pRecord, nLength);
    std::memset(f->Image(), 0, 8);  // the in-memory words of the record stay out of the image
    f->m_nAllocated = nLength;
    // Each record goes to the front, so the fields end up in the reverse of their order in the
    // buffer.
    f->m_pNext = m_pFirstField;
    m_pFirstField = f;
    m_nFlattenedLength += nLength;
    records.Skip(nLength);
  }
  const uint32_t nOffset = 4 + static_cast<uint32_t>(records.GetPos());
  // One test covers a bad record, lack of memory and a short buffer. With a total of 38 and one
  // record of 34 bytes the offset reaches 38. If only 30 bytes were supplied, the remaining 26
  // cannot hold a header, the offset stays 4 and everything is cleared.
  if (nOffset != nTotal) {
    dbPrint(DB_WARNING, "Message", "Message::Unflatten() mismatch between size %ld, and bytes read %ld\n",
            static_cast<long>(nTotal), static_cast<long>(nOffset));
    Clear();
    errno = EINVAL;
    return -1;
  }
  m_nFlattenedLength = nTotal;
  return 0;
}

// Compares the two lists position by position, so the same fields in another order are not equal.
// For each pair the record lengths must agree, then every byte from the name to the end of the
// record.
bool Message::operator==(const Message& cOther) const {
  const Field_s* a = m_pFirstField;
  const Field_s* b = cOther.m_pFirstField;
  if (GetFieldCount() != cOther.GetFieldCount()) return false;
  for (; a != nullptr && b != nullptr; a = a->m_pNext, b = b->m_pNext) {
    uint32_t n = RecordLength(a->Image());
    if (n != RecordLength(b->Image())) return false;
    // The subtraction cannot wrap, since a record is at least as long as its header.
    if (std::memcmp(a->Image() + k_nHeaderSize, b->Image() + k_nHeaderSize, n - k_nHeaderSize) != 0) return false;
  }
  return true;
}
