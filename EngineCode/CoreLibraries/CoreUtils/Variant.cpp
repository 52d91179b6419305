// The tagged value, in order:
//   unaligned loads and integer widths; the empty value, assignment, the heap
//   block behind large values and the setters;
//   the getters: integers of any width, floats, booleans, points, rectangles,
//   identities, resource ids, vectors, texts and archives;
//   text: ToString, FromString (the kind guessed from the text), GetAsString;
//   comparison (equality, then the ordered comparisons);
//   arithmetic and bitwise operators;
//   Flatten and Unflatten: size, tag and the value's words, little-endian.

#include "CoreUtils/Variant.h"

#include <strings.h>

#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "CoreDebug/DebugPrint.h"
#include "CoreUtils/ByteOrder.h"
#include "CoreUtils/Message.h"

// ---- unaligned loads and integer widths; the empty value, assignment and the setters ----
namespace {

// Copies the bytes into a local T, so p needs no alignment; casting p to T* and reading through it
// could fault or break aliasing rules. The caller must make sure sizeof(T) bytes are there and
// that T can be copied bytewise.
template <typename T>
T Load(const void* p) {
  T v;
  std::memcpy(&v, p, sizeof(T));
  return v;
}

// Booleans are left out on purpose: callers that accept them test T_BOOL separately, since they
// read as 0 or 1 and follow their own arithmetic rules.
bool IsIntegerKind(uint32_t e) { return e == T_INT8 || e == T_INT16 || e == T_INT32 || e == T_INT64; }
bool IsFloatKind(uint32_t e) { return e == T_FLOAT || e == T_DOUBLE; }
// The kinds whose arithmetic is done in 32 bits; T_INT64 has its own branch beside each use in the
// operators.
bool IsSmallIntegerKind(uint32_t e) { return e == T_INT8 || e == T_INT16 || e == T_INT32; }

// Width in bits of an integer kind.
int IntegerBits(uint32_t e) {
  // The default stands for T_INT64, so call this with integer kinds only.
  switch (e) {
    case T_INT8:
      return 8;
    case T_INT16:
      return 16;
    case T_INT32:
      return 32;
    default:
      return 64;
  }
}

// Decimal of all 64 bits of an integer text, clamped on overflow; 0 without digits.
int64_t ScanInt64(const char* pz) { return std::strtoll(pz, nullptr, 10); }
// strtoull accepts a minus sign and negates in unsigned arithmetic, so "-1" gives
// 18446744073709551615.
uint64_t ScanUInt64(const char* pz) { return std::strtoull(pz, nullptr, 10); }

}  // namespace

// The shared empty value is built on the first call, so other static initialisers may use it
// whatever their order.
const Variant& Variant::GetEmpty() {
  static const Variant s_Empty;
  return s_Empty;
}

Variant::Variant(const String& cValue) { SetString(cValue.GetCString()); }

void Variant::SetString(const String& cValue) { SetString(cValue.GetCString()); }

// Works through the std::string overload, and cOut keeps its old text when that one returns false.
bool Variant::ToString(String& cOut) const {
  std::string cText;
  if (!ToString(cText)) return false;
  cOut = std::move(cText);
  return true;
}

// Reserve calls Clear, which reads m_nSize before this constructor has stored anything, so the
// members must already describe a void value at this point.
Variant::Variant(const Variant& cOther) { SetBytes(cOther.GetType(), cOther.GetData(), cOther.m_nSize); }

Variant& Variant::operator=(const Variant& cOther) {
  if (this != &cOther) SetBytes(cOther.GetType(), cOther.GetData(), cOther.m_nSize);
  return *this;
}

Variant::~Variant() { Clear(); }

// m_nSize alone tells whether m_pHeap is a live block, so the free has to come before the size is
// reset. Resetting it also makes a second Clear harmless.
void Variant::Clear() {
  if (m_nSize > k_nInlineSize) std::free(m_Data.m_pHeap);
  m_nTag = T_VOID;
  m_nSize = 0;
  std::memset(m_Data.m_aInline, 0, sizeof(m_Data.m_aInline));
}

// Makes room for i_nSize bytes and returns where to write them. The old contents are gone on
// return, even on failure, so callers must first copy out any source bytes that lie inside this
// value. Sizes up to k_nInlineSize stay in the object; larger ones get a block that this value
// owns until Clear.
void* Variant::Reserve(uint16_t eType, size_t i_nSize) {
  vkAssertMsg(i_nSize <= std::numeric_limits<uint32_t>::max(), "i_nSize <= std::numeric_limits<uint32>::max()");
  Clear();
  // m_nSize has 32 bits. A larger request would be cut by the cast below, and Clear and the
  // getters would then work from the wrong size.
  if (i_nSize > std::numeric_limits<uint32_t>::max()) return nullptr;
  if (i_nSize > k_nInlineSize) {
    void* p = std::malloc(i_nSize);
    if (p == nullptr) return nullptr;  // stays void
    m_Data.m_pHeap = p;
  }
  // Tag and size are set only once the block exists; a large size without one would make Clear
  // free a pointer that malloc never returned.
  m_nTag = eType;
  m_nSize = static_cast<uint32_t>(i_nSize);
  return MutableData();
}

// Stores a copy of nSize bytes under the given tag. A large source must lie outside this value or
// be the start of its own heap block, because Reserve frees that block before the copy at the end.
void Variant::SetBytes(uint16_t eType, const void* pData, uint32_t nSize) {
  if (nSize > k_nInlineSize && m_nSize > k_nInlineSize && pData == m_Data.m_pHeap) {
    // Storing our own heap bytes: copy them out first.
    std::string cCopy(static_cast<const char*>(pData), nSize);
    // The copy has a different address, so the nested call passes the test above and goes on to
    // the normal path.
    SetBytes(eType, cCopy.data(), nSize);
    return;
  }
  // A small source may lie in the inline bytes or heap block that Reserve is about to wipe, so it
  // is moved to the stack first.
  uint8_t aTemp[k_nInlineSize];
  if (nSize <= k_nInlineSize && nSize > 0) {
    std::memcpy(aTemp, pData, nSize);
    pData = aTemp;
  }
  void* p = Reserve(eType, nSize);
  // With nSize 0 the source is never touched and may be null. If Reserve failed, the value stays
  // void.
  if (p != nullptr && nSize > 0) std::memcpy(p, pData, nSize);
}

void Variant::SetString(const std::string& cValue) {
  // The bytes up to the first NUL, stored with a terminator.
  SetString(cValue.c_str());
}

// The terminator counts in the stored size, so "abc" takes 4 bytes and an empty text takes 1.
// GetCString can therefore hand out the stored bytes directly. A null pointer is stored as an
// empty text.
void Variant::SetString(const char* pzValue) {
  if (pzValue == nullptr) pzValue = "";
  size_t n = std::strlen(pzValue);
  if (n + 1 <= k_nInlineSize) {
    SetBytes(T_STRING, pzValue, static_cast<uint32_t>(n + 1));
    return;
  }
  std::string cCopy(pzValue, n);  // pzValue may point into this value
  char* p = static_cast<char*>(Reserve(T_STRING, n + 1));
  if (p != nullptr) std::memcpy(p, cCopy.c_str(), n + 1);
}

void Variant::SetArchive(const Message& cMessage) {
  // A message owns its records, so this value's old bytes may go first.
  uint32_t n = cMessage.GetFlattenedLength();
  // The length was taken before this call and must match what Flatten writes. If no memory is
  // available the value stays void.
  void* p = Reserve(T_ARCHIVE, n);
  if (p != nullptr) cMessage.Flatten(p, n);
}

// ---- the getters ----
bool Variant::IsNumeric() const {
  // Texts are not numeric here even though the number getters parse them, so operator== never
  // equates the text "5" with the integer 5.
  uint32_t e = GetType();
  return IsIntegerKind(e) || e == T_BOOL || IsFloatKind(e);
}

// Common reader for the integer getters: bUnsigned and nBits describe the type the caller wants,
// and the result carries its bits in 64. Kinds without a numeric reading give 0.
uint64_t Variant::GetInt64Bits(bool bUnsigned, int nBits) const {
  uint32_t e = GetType();
  const void* p = GetData();
  switch (e) {
    case T_INT8:
    case T_INT16:
    case T_INT32:
    case T_INT64: {
      int nWidth = IntegerBits(e);
      int64_t n = nWidth == 8    ? Load<int8_t>(p)
                  : nWidth == 16 ? Load<int16_t>(p)
                  : nWidth == 32 ? Load<int32_t>(p)
                                 : Load<int64_t>(p);
      uint64_t u = static_cast<uint64_t>(n);
      // The load above sign-extends. For a wider unsigned result the extension is masked off
      // again: an int8 of -1 read as unsigned 32 bits gives 255, not 4294967295.
      if (bUnsigned && nWidth < nBits) u &= (uint64_t(1) << nWidth) - 1;
      return u;
    }
    case T_BOOL:
      return Load<uint8_t>(p) != 0 ? 1 : 0;
    case T_FLOAT:
    case T_DOUBLE: {
      double d = e == T_FLOAT ? Load<float>(p) : Load<double>(p);
      // Values from 2^63 up do not fit int64_t, so they are converted straight to unsigned: 1e19
      // gives 10000000000000000000. The upper literal rounds to 2^64 as a double, and anything
      // from there up is held at UINT64_MAX, because casting it would be undefined.
      if (bUnsigned && nBits == 64 && d >= 9223372036854775808.0)
        return d >= 18446744073709551615.0 ? UINT64_MAX : static_cast<uint64_t>(d);
      return static_cast<uint64_t>(TruncateToInt64(d));
    }
    case T_STRING: {
      const char* pz = static_cast<const char*>(p);
      // Parsing stops at the first character that is no digit, so "12.7" gives 12 and "abc" gives
      // 0. The text "4294967297" keeps its value at 64 bits, but at narrower widths it gives 1
      // where long has 64 bits.
      if (nBits == 64) return bUnsigned ? ScanUInt64(pz) : static_cast<uint64_t>(ScanInt64(pz));
      // "%d" and "%u" keep the low 32 bits of what they scan.
      return bUnsigned
                 ? static_cast<uint32_t>(std::strtoul(pz, nullptr, 10))
                 : static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(std::strtol(pz, nullptr, 10))));
    }
    default:
      return 0;
  }
}

// A text yields its leading number, so "1.5abc" gives 1.5, and 0 if it has none. Integers pass
// through int64_t and round above 2^24: 16777217 becomes 16777216.
float Variant::GetFloat() const {
  uint32_t e = GetType();
  if (e == T_FLOAT) return Load<float>(GetData());
  if (e == T_DOUBLE) return static_cast<float>(Load<double>(GetData()));
  if (e == T_STRING) {
    float f = 0.0f;
    if (std::sscanf(GetCString(), "%f", &f) != 1) return 0.0f;
    return f;
  }
  if (e == T_BOOL || IsIntegerKind(e)) return static_cast<float>(GetInt64());
  return 0.0f;
}

// Follows the same rules as GetFloat, but 8-, 16- and 32-bit integers and floats convert exactly;
// 64-bit integers may round once they pass 2^53.
double Variant::GetDouble() const {
  uint32_t e = GetType();
  if (e == T_FLOAT) return Load<float>(GetData());
  if (e == T_DOUBLE) return Load<double>(GetData());
  if (e == T_STRING) {
    double d = 0.0;
    if (std::sscanf(GetCString(), "%lf", &d) != 1) return 0.0;
    return d;
  }
  if (e == T_BOOL || IsIntegerKind(e)) return static_cast<double>(GetInt64());
  return 0.0;
}

// Texts are matched against the two words without regard to case, then read as an integer: "-3" is
// true, while "yes" and "0.5" are false. A float of 0.5 is true, and so is NaN, because it does
// not equal 0.0.
bool Variant::GetBool() const {
  uint32_t e = GetType();
  if (IsIntegerKind(e)) return GetInt64() != 0;
  if (e == T_BOOL) return Load<uint8_t>(GetData()) != 0;
  if (IsFloatKind(e)) return !(GetDouble() == 0.0);
  if (e == T_STRING) {
    const char* pz = static_cast<const char*>(GetData());
    if (strcasecmp(pz, "false") == 0) return false;
    if (strcasecmp(pz, "true") == 0) return true;
    char* pzEnd = nullptr;
    long long n = std::strtoll(pz, &pzEnd, 10);
    return pzEnd != pz && n != 0;
  }
  return false;
}

// A rectangle answers with its left and top values, and an integer kind is converted to float.
// Kinds without a position give a default Point.
Point Variant::GetPoint() const {
  switch (GetType()) {
    case T_IRECT: {
      IRect r = Load<IRect>(GetData());
      return Point(static_cast<float>(r.left), static_cast<float>(r.top));
    }
    case T_IPOINT:
      return Point(Load<IPoint>(GetData()));
    case T_RECT: {
      Rect r = Load<Rect>(GetData());
      return Point(r.left, r.top);
    }
    case T_POINT:
      return Load<Point>(GetData());
    default:
      return Point();
  }
}

IPoint Variant::GetIPoint() const {
  switch (GetType()) {
    case T_IRECT: {
      IRect r = Load<IRect>(GetData());
      return IPoint(r.left, r.top);
    }
    case T_IPOINT:
      return Load<IPoint>(GetData());
    case T_RECT: {
      Rect r = Load<Rect>(GetData());
      return IPoint(Point(r.left, r.top));
    }
    case T_POINT:
      return IPoint(Load<Point>(GetData()));
    default:
      return IPoint();
  }
}

// A point becomes a rectangle with both corners on it. The fallback differs from that, as its last
// two numbers are below its first two, so callers can tell "no rectangle" from a single point.
Rect Variant::GetRect() const {
  switch (GetType()) {
    case T_IRECT:
      return Rect(Load<IRect>(GetData()));
    case T_IPOINT: {
      Point p(Load<IPoint>(GetData()));
      return Rect(p, p);
    }
    case T_RECT:
      return Load<Rect>(GetData());
    case T_POINT: {
      Point p = Load<Point>(GetData());
      return Rect(p, p);
    }
    default:
      return Rect(0.0f, 0.0f, -1.0f, -1.0f);
  }
}

// The integer twin of GetRect, with the same fallback pattern; float kinds go through the
// converting constructors of IRect and IPoint.
IRect Variant::GetIRect() const {
  switch (GetType()) {
    case T_IRECT:
      return Load<IRect>(GetData());
    case T_IPOINT: {
      IPoint p = Load<IPoint>(GetData());
      return IRect(p, p);
    }
    case T_RECT:
      return IRect(Load<Rect>(GetData()));
    case T_POINT: {
      IPoint p(Load<Point>(GetData()));
      return IRect(p, p);
    }
    default:
      return IRect(0, 0, -1, -1);
  }
}

// Returns a reference into this value's own bytes, valid until the value is changed or destroyed.
// The size is tested as well as the tag, because Unflatten takes both from its input
// independently. An Identity must fit the inline bytes for this to hold.
const Identity& Variant::GetIdentity() const {
  if (GetType() == T_IDENTITY && m_nSize == sizeof(Identity))
    return *reinterpret_cast<const Identity*>(m_Data.m_aInline);
  return Identity::zero();
}

// Reads through m_pHeap without asking where the bytes are, so sizeof(ResourceID_t) must stay
// above k_nInlineSize. If the inline space grew to hold one, this line would take id bytes for a
// pointer. The reference lasts only until the value changes.
const ResourceID_t& Variant::GetResourceID() const {
  if (GetType() == T_RESOURCEID && m_nSize == sizeof(ResourceID_t))
    return *static_cast<const ResourceID_t*>(m_Data.m_pHeap);
  return ResourceID_t::zero();
}

Vector3 Variant::GetVector3() const {
  if (GetType() == T_VECTOR3 && m_nSize == sizeof(Vector3)) return Load<Vector3>(GetData());
  return Vector3();
}

// The pointer goes stale as soon as the value is changed or destroyed. A T_STRING of size 0, which
// Unflatten can produce, has no terminator of its own and is answered with the literal.
const char* Variant::GetCString() const {
  vkAssert(GetType() == T_STRING);
  if (GetType() != T_STRING || m_nSize == 0) return "";
  return static_cast<const char*>(GetData());
}

// Builds a new Message from the stored bytes on every call, so keep the result when several fields
// are needed.
Message Variant::GetArchive() const {
  if (GetType() != T_ARCHIVE) return Message();
  return Message(GetData(), m_nSize);
}

// ---- text: ToString, FromString, GetAsString ----
bool Variant::ToString(std::string& cOut) const {
  // Writes forms that FromString recognises, though the exact kind may change on the way back: an
  // int8 returns as an int32 and a double as a float. Archives and unknown tags return false and
  // leave cOut alone.
  switch (GetType()) {
    case T_VOID:
      cOut = "void";
      return true;
    case T_INT8:
    case T_INT16:
    case T_INT32:
      cOut = FormatStdString("%d", GetInt32());
      return true;
    case T_INT64:
      cOut = FormatStdString("%" PRId64, GetInt64());
      return true;
    case T_BOOL:
      cOut = GetBool() ? "true" : "false";
      return true;
    case T_FLOAT:
    case T_DOUBLE:
      // "%f" writes six decimals, so 0.0000001 comes out as 0.000000.
      cOut = FormatStdString("%f", GetDouble());
      return true;
    case T_STRING:
      // The quotes keep the kind: the text 12 is written as "12", which FromString takes as text,
      // while a bare 12 would become an integer. Inner quotes need no escaping, since only the
      // outermost pair is stripped.
      cOut = std::string("\"") + GetCString() + "\"";
      return true;
    case T_IRECT:
      cOut = ToTypedText(Load<IRect>(GetData()));
      return true;
    case T_IPOINT:
      cOut = ToTypedText(Load<IPoint>(GetData()));
      return true;
    case T_RECT:
      cOut = ToTypedText(Load<Rect>(GetData()));
      return true;
    case T_POINT:
      cOut = ToTypedText(Load<Point>(GetData()));
      return true;
    case T_IDENTITY:
      cOut = ToTypedText(GetIdentity());
      return true;
    case T_VECTOR3:
      cOut = ToTypedText(GetVector3());
      return true;
    case T_RESOURCEID: {
      const ResourceID_t& id = GetResourceID();
      cOut = FormatStdString("ResourceID(%u,%u)", id.m_nType, id.m_nInstance);
      return true;
    }
    default:
      return false;
  }
}

// Tries the forms in a fixed order and takes the first that fits, so a text that looks like a
// number or boolean becomes one. Any text that matches nothing is stored as it is, so every path
// returns true.
bool Variant::FromString(const char* pzText) {
  if (pzText == nullptr) pzText = "";
  // 1. Booleans.
  if (strcasecmp(pzText, "false") == 0 || strcasecmp(pzText, "true") == 0) {
    SetBool(strcasecmp(pzText, "true") == 0);
    return true;
  }
  // 2. Numbers: an optional sign, lower-case "0x" for hexadecimal, then only
  // digits and at most one '.' (never in hexadecimal).
  {
    // The prefix is looked for at the very start, so "-0x10" is not hexadecimal: the sign is
    // skipped, the x fails the digit test and the whole remains text.
    bool bHex = pzText[0] == '0' && pzText[1] == 'x';
    const char* p = bHex ? pzText + 2 : pzText + ((pzText[0] == '+' || pzText[0] == '-') ? 1 : 0);
    int nDots = 0;
    bool bNumber = true;
    // A text with no characters to test passes as a number, so an empty text, "+" and "0x" all
    // become the integer 0. An exponent does not pass: "1e5" stays text.
    for (; *p != '\0'; ++p) {
      if (*p == '.') {
        if (bHex || ++nDots > 1) {
          bNumber = false;
          break;
        }
      } else if (!(bHex ? std::isxdigit(static_cast<unsigned char>(*p))
                        : std::isdigit(static_cast<unsigned char>(*p)))) {
        bNumber = false;
        break;
      }
    }
    if (bNumber) {
      if (nDots == 1) {
        // One dot is enough to choose float, even in "3.". A lone "." has no digits for sscanf and
        // gives 0.
        float f = 0.0f;
        if (std::sscanf(pzText, "%f", &f) != 1) f = 0.0f;
        SetFloat(f);
      } else {
        int64_t n = bHex ? static_cast<int64_t>(std::strtoull(pzText + 2, nullptr, 16)) : ScanInt64(pzText);
        // Takes the 32-bit kind when the number fits: 2147483647 becomes an int32 and 2147483648
        // an int64. Hexadecimal is judged after the cast to signed, so "0xFFFFFFFF" is 4294967295
        // in an int64, while sixteen F digits are -1 in an int32.
        if (n >= INT32_MIN && n <= INT32_MAX)
          SetInt32(static_cast<int32_t>(n));
        else
          SetInt64(n);
      }
      return true;
    }
  }
  // 3. Quoted text.
  if (pzText[0] == '"') {
    // Drops the first and last characters. With n at 2 or less nothing lies between them, and n -
    // 2 would wrap for a single quote.
    size_t n = std::strlen(pzText);
    SetString(n <= 2 ? std::string() : std::string(pzText + 1, n - 2));
    return true;
  }
  // 4 to 10. Typed records.
  {
    // Each form is parsed into a local, so this value is unchanged until one of them matches.
    Rect r;
    if (FromTypedText(pzText, &r)) {
      SetRect(r);
      return true;
    }
    Point pt;
    if (FromTypedText(pzText, &pt)) {
      SetPoint(pt);
      return true;
    }
    Identity id;
    if (FromTypedText(pzText, &id)) {
      SetIdentity(id);
      return true;
    }
    unsigned nType = 0, nInstance = 0;
    // Reads back the form ToString writes; a result of 2 means that both numbers were converted.
    if (std::sscanf(pzText, "ResourceID(%u,%u)", &nType, &nInstance) == 2) {
      SetResourceID(ResourceID_t(nType, nInstance));
      return true;
    }
    Vector3 v;
    if (FromTypedText(pzText, &v)) {
      SetVector3(v);
      return true;
    }
    IRect ir;
    if (FromTypedText(pzText, &ir)) {
      SetIRect(ir);
      return true;
    }
    IPoint ip;
    if (FromTypedText(pzText, &ip)) {
      SetIPoint(ip);
      return true;
    }
  }
  // 11. Void.
  if (strcasecmp(pzText, "void") == 0) {
    Clear();
    return true;
  }
  // 12. Any other text.
  SetString(pzText);
  return true;
}

// The plain form, used for joining and ordering texts. Unlike ToString it puts no quotes around a
// text, names an archive by a placeholder, and gives an empty String for points, rectangles,
// identities, resource ids and vectors.
String Variant::GetAsString() const {
  uint32_t e = GetType();
  switch (e) {
    case T_VOID:
      return "void";
    case T_INT8:
    case T_INT16:
    case T_INT32:
      return String(FormatStdString("%d", GetInt32()));
    case T_INT64:
      return String(FormatStdString("%" PRId64, GetInt64()));
    case T_BOOL:
      return String(GetBool() ? "true" : "false");
    case T_FLOAT:
    case T_DOUBLE:
      return String(FormatStdString("%f", GetDouble()));
    case T_STRING:
      return String(GetCString());
    case T_ARCHIVE:
      return String("[Archive]");
    default:
      return String();
  }
}

// ---- comparison ----
bool Variant::operator==(const Variant& o) const {
  // The left value's kind selects the rule. For points and rectangles it also selects the units:
  // an integer kind on the left compares both sides as integers, a float kind compares both as
  // floats, so swapping the sides can change the answer.
  uint32_t e = GetType();
  uint32_t f = o.GetType();
  switch (e) {
    case T_VOID:
      return f == T_VOID;
    case T_INT8:
    case T_INT16:
    case T_INT32:
    case T_INT64:
    case T_BOOL:
    case T_FLOAT:
    case T_DOUBLE:
      if (!o.IsNumeric()) return false;
      // A boolean on either side reduces both to true or false, so true equals 5.
      if (e == T_BOOL || f == T_BOOL) return GetBool() == o.GetBool();
      // Integers are compared in 64 bits, so an int8 of 5 equals an int64 of 5. Once a float is
      // involved both sides become doubles, and a float 0.1 differs from a double 0.1 because
      // widening keeps its rounding error.
      if (IsIntegerKind(e) && IsIntegerKind(f)) return GetInt64() == o.GetInt64();
      return GetDouble() == o.GetDouble();
    case T_STRING:
      // The sizes include the terminator, and comparing them first keeps memcmp within both
      // buffers.
      return f == T_STRING && m_nSize == o.m_nSize && std::memcmp(GetData(), o.GetData(), m_nSize) == 0;
    case T_IRECT:
      return (f == T_IRECT || f == T_RECT) && GetIRect() == o.GetIRect();
    case T_RECT:
      return (f == T_RECT || f == T_IRECT) && GetRect() == o.GetRect();
    case T_IPOINT:
      return (f == T_IPOINT || f == T_POINT) && GetIPoint() == o.GetIPoint();
    case T_POINT:
      return (f == T_POINT || f == T_IPOINT) && GetPoint() == o.GetPoint();
    case T_ARCHIVE:
      return f == T_ARCHIVE && GetArchive() == o.GetArchive();
    case T_IDENTITY:
      return f == T_IDENTITY && GetIdentity() == o.GetIdentity();
    case T_VECTOR3:
      return f == T_VECTOR3 && GetVector3() == o.GetVector3();
    case T_RESOURCEID:
      return f == T_RESOURCEID && GetResourceID() == o.GetResourceID();
    default:
      return false;
  }
}

namespace {
enum CompareOp_e { e_Greater, e_GreaterEqual, e_Less, e_LessEqual };

// The default case is e_LessEqual. With a NaN on either side all four comparisons are false.
template <typename T>
bool Compare(T a, T b, int eOp) {
  switch (eOp) {
    case e_Greater:
      return a > b;
    case e_GreaterEqual:
      return a >= b;
    case e_Less:
      return a < b;
    default:
      return a <= b;
  }
}
}  // namespace

// The left value's kind decides how the right one is read. The integer 9 is less than the text
// "10", because the text is parsed; the text "9" is not less than the integer 10, because that is
// turned into text and '9' sorts after '1'. Kinds without a case are unordered: even >= between
// two equal points is false.
bool Variant::CompareOrdered(const Variant& o, int eOp) const {
  switch (GetType()) {
    case T_VOID:
      return (eOp == e_Greater || eOp == e_GreaterEqual) ? o.GetType() != T_VOID : o.GetType() == T_VOID;
    case T_INT8:
    case T_INT16:
    case T_INT32:
      return Compare(GetInt32(), o.GetInt32(), eOp);
    case T_INT64:
      return Compare(GetInt64(), o.GetInt64(), eOp);
    case T_BOOL:
      return Compare(GetBool() ? 1 : 0, o.GetBool() ? 1 : 0, eOp);
    case T_FLOAT:
      return Compare(GetFloat(), o.GetFloat(), eOp);
    case T_DOUBLE:
      return Compare(GetDouble(), o.GetDouble(), eOp);
    case T_STRING: {
      int n = o.GetType() == T_STRING ? std::strcmp(GetCString(), o.GetCString())
                                      : std::strcmp(GetAsString().GetCString(), o.GetAsString().GetCString());
      // strcmp gives only a sign, so comparing it with 0 applies the requested operator to the
      // texts.
      return Compare(n, 0, eOp);
    }
    default:
      return false;
  }
}

bool Variant::operator>(const Variant& o) const { return CompareOrdered(o, e_Greater); }
bool Variant::operator>=(const Variant& o) const { return CompareOrdered(o, e_GreaterEqual); }
bool Variant::operator<(const Variant& o) const { return CompareOrdered(o, e_Less); }
bool Variant::operator<=(const Variant& o) const { return CompareOrdered(o, e_LessEqual); }

// ---- arithmetic and bitwise operators ----
namespace {

// Signed overflow is undefined in C++, so the operators compute in unsigned and cast back here:
// 2147483647 + 1 becomes -2147483648.
int32_t Int32Of(uint32_t u) { return static_cast<int32_t>(u); }
int64_t Int64Of(uint64_t u) { return static_cast<int64_t>(u); }

}  // namespace

// Small integers are negated in 32 bits, and the lowest value maps to itself. A boolean is
// inverted logically; kinds without a negation give a void value.
Variant Variant::operator-() const {
  uint32_t e = GetType();
  if (IsSmallIntegerKind(e)) return Variant(Int32Of(0u - static_cast<uint32_t>(GetInt32())));
  if (e == T_INT64) return Variant(Int64Of(0u - static_cast<uint64_t>(GetInt64())));
  if (e == T_BOOL) return Variant(!GetBool());
  if (e == T_FLOAT) return Variant(-GetFloat());
  if (e == T_DOUBLE) return Variant(-GetDouble());
  if (e == T_VECTOR3) return Variant(-GetVector3());
  return Variant();
}

// Only integers have their bits flipped. Everything else goes to unary minus, so ~ on a boolean is
// a logical not and on a float a sign change.
Variant Variant::operator~() const {
  uint32_t e = GetType();
  if (IsSmallIntegerKind(e)) return Variant(~GetInt32());
  if (e == T_INT64) return Variant(~GetInt64());
  return -*this;
}

// The left value's kind decides both the operation and the result: integer 5 plus text "7" is 12,
// while text "5" plus integer 7 is "57". Small kinds add in 32 bits, so two int8 values of 100
// give 200. Vectors need a vector on the right, and unsupported pairs give a void value.
Variant Variant::operator+(const Variant& o) const {
  uint32_t e = GetType();
  if (IsSmallIntegerKind(e))
    return Variant(Int32Of(static_cast<uint32_t>(GetInt32()) + static_cast<uint32_t>(o.GetInt32())));
  if (e == T_INT64) return Variant(Int64Of(static_cast<uint64_t>(GetInt64()) + static_cast<uint64_t>(o.GetInt64())));
  // Booleans add as integers, so true + true is 2.
  if (e == T_BOOL) return Variant(int32_t((GetBool() ? 1 : 0) + (o.GetBool() ? 1 : 0)));
  if (e == T_FLOAT) return Variant(GetFloat() + o.GetFloat());
  if (e == T_DOUBLE) return Variant(GetDouble() + o.GetDouble());
  if (e == T_STRING) return Variant(GetAsString() + o.GetAsString());
  if (e == T_VECTOR3 && o.GetType() == T_VECTOR3) return Variant(GetVector3() + o.GetVector3());
  return Variant();
}

// Same scheme as addition, but texts have no difference and give a void value. For booleans, false
// - true is -1.
Variant Variant::operator-(const Variant& o) const {
  uint32_t e = GetType();
  if (IsSmallIntegerKind(e))
    return Variant(Int32Of(static_cast<uint32_t>(GetInt32()) - static_cast<uint32_t>(o.GetInt32())));
  if (e == T_INT64) return Variant(Int64Of(static_cast<uint64_t>(GetInt64()) - static_cast<uint64_t>(o.GetInt64())));
  if (e == T_BOOL) return Variant(int32_t((GetBool() ? 1 : 0) - (o.GetBool() ? 1 : 0)));
  if (e == T_FLOAT) return Variant(GetFloat() - o.GetFloat());
  if (e == T_DOUBLE) return Variant(GetDouble() - o.GetDouble());
  if (e == T_VECTOR3 && o.GetType() == T_VECTOR3) return Variant(GetVector3() - o.GetVector3());
  return Variant();
}

// Keeps the low bits of the product: 65536 * 65536 in the small kinds is 0. Vectors have no
// product here and give a void value.
Variant Variant::operator*(const Variant& o) const {
  uint32_t e = GetType();
  if (IsSmallIntegerKind(e))
    return Variant(Int32Of(static_cast<uint32_t>(GetInt32()) * static_cast<uint32_t>(o.GetInt32())));
  if (e == T_INT64) return Variant(Int64Of(static_cast<uint64_t>(GetInt64()) * static_cast<uint64_t>(o.GetInt64())));
  if (e == T_BOOL) return Variant(int32_t((GetBool() ? 1 : 0) * (o.GetBool() ? 1 : 0)));
  if (e == T_FLOAT) return Variant(GetFloat() * o.GetFloat());
  if (e == T_DOUBLE) return Variant(GetDouble() * o.GetDouble());
  return Variant();
}

// A zero divisor, judged after conversion to the left kind, gives a void value instead of a trap
// or an infinity. Integer quotients round toward zero, so -7 / 2 is -3.
Variant Variant::operator/(const Variant& o) const {
  uint32_t e = GetType();
  if (IsSmallIntegerKind(e)) {
    int32_t a = GetInt32(), b = o.GetInt32();
    if (b == 0) return Variant();
    if (b == -1) return Variant(Int32Of(0u - static_cast<uint32_t>(a)));  // the lowest value wraps
    return Variant(int32_t(a / b));
  }
  if (e == T_INT64) {
    int64_t a = GetInt64(), b = o.GetInt64();
    if (b == 0) return Variant();
    if (b == -1) return Variant(Int64Of(0u - static_cast<uint64_t>(a)));
    return Variant(int64_t(a / b));
  }
  if (e == T_BOOL) return Variant(false);
  if (e == T_FLOAT) {
    float b = o.GetFloat();
    if (b == 0.0f) return Variant();
    return Variant(GetFloat() / b);
  }
  if (e == T_DOUBLE) {
    double b = o.GetDouble();
    if (b == 0.0) return Variant();
    return Variant(GetDouble() / b);
  }
  return Variant();
}

// The remainder takes the sign of the left value: -7 % 3 is -1. Only integer kinds have one;
// others give a void value.
Variant Variant::operator%(const Variant& o) const {
  uint32_t e = GetType();
  if (IsSmallIntegerKind(e)) {
    int32_t a = GetInt32(), b = o.GetInt32();
    if (b == 0) return Variant();
    // The remainder by -1 is 0 for every number, but computing it for the lowest value overflows
    // and can trap on some processors.
    if (b == -1) return Variant(int32_t(0));
    return Variant(int32_t(a % b));
  }
  if (e == T_INT64) {
    int64_t a = GetInt64(), b = o.GetInt64();
    if (b == 0) return Variant();
    if (b == -1) return Variant(int64_t(0));
    return Variant(int64_t(a % b));
  }
  return Variant();
}

// One 64-bit side is enough to work in 64 bits. A negative int32 is sign-extended on the way, so
// -1 keeps all 64 bits of the other side.
Variant Variant::operator&(const Variant& o) const {
  if (GetType() == T_INT64 || o.GetType() == T_INT64) return Variant(GetInt64() & o.GetInt64());
  return Variant(GetInt32() & o.GetInt32());
}

Variant Variant::operator|(const Variant& o) const {
  if (GetType() == T_INT64 || o.GetType() == T_INT64) return Variant(GetInt64() | o.GetInt64());
  return Variant(GetInt32() | o.GetInt32());
}

// Only the left kind sets the width. C++ leaves shifts by the full width or more undefined, so the
// count is limited first: in 32 bits it wraps, and 1 << 33 gives 2; in 64 bits its low eight bits
// count, and 64 to 255 shift everything out.
Variant Variant::operator<<(const Variant& o) const {
  if (GetType() == T_INT64) {
    uint32_t nCount = static_cast<uint32_t>(o.GetInt32()) & 0xFF;
    if (nCount >= 64) return Variant(int64_t(0));
    return Variant(Int64Of(static_cast<uint64_t>(GetInt64()) << nCount));
  }
  uint32_t nCount = static_cast<uint32_t>(o.GetInt32()) & 31;
  return Variant(Int32Of(static_cast<uint32_t>(GetInt32()) << nCount));
}

Variant Variant::operator>>(const Variant& o) const {
  if (GetType() == T_INT64) {
    uint32_t nCount = static_cast<uint32_t>(o.GetInt32()) & 0xFF;
    int64_t n = GetInt64();
    // A count past the width leaves only copies of the sign: -1 for negative numbers, 0 for the
    // rest.
    if (nCount >= 64) return Variant(int64_t(n < 0 ? -1 : 0));
    return Variant(int64_t(n >> nCount));
  }
  uint32_t nCount = static_cast<uint32_t>(o.GetInt32()) & 31;
  return Variant(int32_t(GetInt32() >> nCount));
}

// ---- Flatten and Unflatten ----
namespace {

// Width of the little-endian words a kind's value bytes are made of.
uint32_t WordWidth(uint32_t e) {
  // Flatten and Unflatten both ask here, so the two directions agree. The default covers int32,
  // float and the records, which are treated as rows of 4-byte words.
  switch (e) {
    case T_INT8:
    case T_BOOL:
    case T_STRING:
    case T_ARCHIVE:
      return 1;
    case T_INT16:
      return 2;
    case T_INT64:
    case T_DOUBLE:
      return 8;
    default:
      return 4;
  }
}

using ByteOrder_n::ReadLE32;
using ByteOrder_n::WriteLE32;

// Copies value bytes between memory and the little-endian byte form, word by word.
void CopyWords(uint8_t* pTo, const uint8_t* pFrom, uint32_t nSize, uint32_t nWidth) {
  uint32_t i = 0;
  for (; nWidth > 1 && i + nWidth <= nSize; i += nWidth) {
    uint64_t n = 0;
    std::memcpy(&n, pFrom + i, nWidth);  // host order
    for (uint32_t b = 0; b < nWidth; ++b) pTo[i + b] = static_cast<uint8_t>(n >> (8 * b));
  }
  // Handles width 1 entirely, and the tail when the size is no multiple of the width: 6 bytes at
  // width 4 are one word and two single bytes.
  for (; i < nSize; ++i) pTo[i] = pFrom[i];
}

void CopyWordsIn(uint8_t* pTo, const uint8_t* pFrom, uint32_t nSize, uint32_t nWidth) {
  uint32_t i = 0;
  for (; nWidth > 1 && i + nWidth <= nSize; i += nWidth) {
    // Must start at zero because the bytes are ORed in: 78 56 34 12 in hexadecimal builds
    // 0x12345678.
    uint64_t n = 0;
    for (uint32_t b = 0; b < nWidth; ++b) n |= uint64_t(pFrom[i + b]) << (8 * b);
    std::memcpy(pTo + i, &n, nWidth);
  }
  for (; i < nSize; ++i) pTo[i] = pFrom[i];
}

}  // namespace

// Writes the value size at offset 0, the tag at 4 and the value from 8. The result counts only the
// value, so an int32 fills 12 bytes and returns 4.
int Variant::Flatten(void* pBuffer, uint32_t nCapacity) const {
  // Testing for 8 first keeps the subtraction from wrapping, and subtracting from the capacity
  // avoids an overflow that m_nSize + 8 could have.
  if (pBuffer == nullptr || nCapacity < 8 || nCapacity - 8 < m_nSize) {
    errno = EINVAL;
    return -1;
  }
  uint8_t* p = static_cast<uint8_t*>(pBuffer);
  WriteLE32(p, m_nSize);
  WriteLE32(p + 4, m_nTag);
  CopyWords(p + 8, static_cast<const uint8_t*>(GetData()), m_nSize, WordWidth(GetType()));
  return static_cast<int>(m_nSize);
}

// Clears first, so rejected input leaves a void value rather than the old one.
int Variant::Unflatten(const void* pBuffer, uint32_t nSize) {
  Clear();
  const uint8_t* p = static_cast<const uint8_t*>(pBuffer);
  // The order matters: the size word may be read only after the pointer and the 8 header bytes are
  // known to be there.
  if (p == nullptr || nSize < 8 || nSize - 8 < ReadLE32(p)) {
    errno = EINVAL;
    return -1;
  }
  uint32_t nValueSize = ReadLE32(p);
  uint32_t nTag = ReadLE32(p + 4);
  void* pData = Reserve(static_cast<uint16_t>(nTag), nValueSize);
  if (pData == nullptr && nValueSize > 0) return 0;
  // Reserve takes just 16 bits of the tag, so the full word is stored afterwards, and before
  // GetType picks the word width below.
  m_nTag = nTag;
  CopyWordsIn(static_cast<uint8_t*>(pData), p + 8, nValueSize, WordWidth(GetType()));
  return 0;
}
