// Script values and the objects behind them, in sections marked "// ----"
// after the text helpers (UTF-8 code points, well-formed UTF-8, numbers and
// values as text):
//   strings     the counted string nodes;
//   Value       construction, copies and release, comparison, members,
//               elements, calls and user data;
//   user data   the last object a user data was attached to;
//   ValueAccess values made from cells and string nodes;
//   cells       an object's members, prototype, handler, user data, clip,
//               death and the references it holds;
//   heap        the cell list, the cycle collector (counts less inner
//               references, marks from what is left) and the shutdown.

#include <cmath>
#include <cstdio>
#include <cstring>

#include "Platform/MoviePlayer/Clip.h"
#include "Platform/MoviePlayer/Movie.h"
#include "Platform/MoviePlayer/ObjectModel.h"

namespace MoviePlayer_n {
namespace GFx {

// Writes 1 to 4 bytes: the lead byte carries the length and the top bits, each later byte six
// more. 0x20AC becomes E2 82 AC. Surrogate values are not refused here and come out as three
// bytes.
void AppendUtf8CodePoint(String& out, uint32_t c) {
  if (c < 0x80) {
    out += char(c);
  } else if (c < 0x800) {
    out += char(0xC0 | (c >> 6));
    out += char(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += char(0xE0 | (c >> 12));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  } else {
    out += char(0xF0 | (c >> 18));
    out += char(0x80 | ((c >> 12) & 0x3F));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  }
}

namespace {

// Bytes of the well-formed sequence at text[i], 0 when it is ill-formed; then
// *o_bad is the length of its maximal subpart (at least 1).
size_t WellFormedLength(const char* text, size_t size, size_t i, size_t* o_bad) {
  // Read as unsigned: where char is signed, bytes from 0x80 up would be negative and fail the
  // range tests below.
  const auto at = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char b = at(i);
  *o_bad = 1;
  if (b < 0x80) return 1;
  size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
  // C0 and C1 are left out because they could only start overlong forms of ASCII. They fall to the
  // last branch with stray continuation bytes and F5 to FF, each a bad run of one byte.
  if (b >= 0xC2 && b <= 0xDF) {
    need = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    need = 3;
    if (b == 0xE0) lo = 0xA0;  // no overlong forms
    if (b == 0xED) hi = 0x9F;  // no surrogates
  } else if (b >= 0xF0 && b <= 0xF4) {
    need = 4;
    // A smaller second byte would encode a value below 0x10000, which belongs in three bytes.
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;  // nothing past U+10FFFF
  } else {
    return 0;
  }
  // Only the second byte has a special range. The size test comes before the read, so a sequence
  // cut off by the end of the text counts as ill-formed. For E2 82 41 the loop fails at k = 2, so
  // the bad part is two bytes and 41 is read afresh as a character.
  for (size_t k = 1; k < need; ++k) {
    const unsigned char lower = k == 1 ? lo : 0x80, upper = k == 1 ? hi : 0xBF;
    if (i + k >= size || at(i + k) < lower || at(i + k) > upper) {
      *o_bad = k;
      return 0;
    }
  }
  return need;
}

}  // namespace

String ToValidUtf8(const String& text, size_t maxBytes) {
  const char* p = text.data();
  const size_t size = text.size();
  size_t i = 0, bad = 0;
  // The common case: well-formed and short enough, returned as it is.
  while (i < size) {
    const size_t n = WellFormedLength(p, size, i, &bad);
    // Stops at the first ill-formed sequence or at the first character that would pass the limit.
    // Up to i the text is known to be good and to fit.
    if (n == 0 || i + n > maxBytes) break;
    i += n;
  }
  if (i == size) return text;
  // The checked prefix is copied whole and the second loop goes on from i, so nothing is examined
  // twice but the sequence that stopped the first loop.
  String out(text, 0, i);
  while (i < size) {
    const size_t n = WellFormedLength(p, size, i, &bad);
    const size_t add = n != 0 ? n : 3;  // U+FFFD is three bytes
    // Counts output bytes, not input bytes, since one bad byte grows to three. With maxBytes 4,
    // "abc" followed by a two-byte character gives "abc". Nothing after the first piece that does
    // not fit is tried, even if it is shorter.
    if (out.size() + add > maxBytes) break;
    if (n != 0) {
      out.append(p + i, n);
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      // The bad length is at least 1, so the loop moves on with every pass.
      i += bad;
    }
  }
  return out;
}

namespace {
// Prototype chains longer than this are treated as ending there.
constexpr int k_MaxProtoDepth = 64;

size_t WideLength(const char16_t* text) {
  size_t n = 0;
  while (text[n] != 0) ++n;
  return n;
}

// Whole numbers below 1e15 in size print without exponent or fraction, the rest with up to 15
// significant digits: 3.0 gives "3", 12.5 gives "12.5" and 1e15 gives "1e+15". NaN and the
// infinities are taken out first so that their text does not depend on the C library.
void FormatNumber(String& out, double d) {
  char text[40];
  if (std::isnan(d)) {
    out += "NaN";
    return;
  }
  if (std::isinf(d)) {
    out += d > 0 ? "Infinity" : "-Infinity";
    return;
  }
  if (d == std::floor(d) && std::fabs(d) < 1e15)
    snprintf(text, sizeof text, "%.0f", d);
  else
    snprintf(text, sizeof text, "%.15g", d);
  out += text;
}

void AppendText(String& out, const Value& v, int depth);

void AppendUtf8(String& out, const char16_t* w) {
  for (size_t i = 0; w[i] != 0; ++i) {
    uint32_t c = w[i];
    // Joins a surrogate pair: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. Looking at
    // w[i + 1] stays inside the text, because w[i] is not the terminator.
    if (c >= 0xD800 && c < 0xDC00 && w[i + 1] >= 0xDC00 && w[i + 1] < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (w[i + 1] - 0xDC00);
      ++i;
    }
    AppendUtf8CodePoint(out, c);
  }
}

void AppendText(String& out, const Value& v, int depth) {
  switch (v.GetKind()) {
    case Value::VT_Undefined:
      out += "undefined";
      break;
    case Value::VT_Null:
      out += "null";
      break;
    case Value::VT_Boolean:
      out += v.GetBool() ? "true" : "false";
      break;
    case Value::VT_Int:
      FormatNumber(out, v.GetInt());
      break;
    case Value::VT_UInt:
      FormatNumber(out, v.GetUInt());
      break;
    case Value::VT_Number:
      FormatNumber(out, v.GetNumber());
      break;
    case Value::VT_String:
      out += v.GetString();
      break;
    case Value::VT_StringW:
      AppendUtf8(out, v.GetStringW());
      break;
    case Value::VT_Array: {
      ObjectCell* cell = ValueAccess::Cell(v);
      // Arrays nested deeper than this add no text of their own. The limit also ends the recursion
      // for an array that contains itself.
      if (depth > 8) break;
      bool first = true;
      for (const Value& e : cell->GetElements()) {
        if (!first) out += ",";
        first = false;
        AppendText(out, e, depth + 1);
      }
      break;
    }
    case Value::VT_DisplayObject: {
      ClipData* clip = ValueAccess::Cell(v)->GetClip();
      out += clip ? clip->GetPath().c_str() : "_level0";
      break;
    }
    case Value::VT_Object:
      // Functions have no kind of their own; IsFunction tells them from plain objects by their
      // handler.
      out += v.IsFunction() ? "[type Function]" : "[object Object]";
      break;
    default:
      out += "[unknown]";
      break;
  }
}
}  // namespace

// ---- strings

StringNode* StringNode::Make(const char* text, size_t length) {
  // Node and text share one block, with room for a terminator: "abc" takes the header plus 4
  // bytes. The count starts at 1 and belongs to the caller, who can hand it to
  // ValueAccess::FromString.
  void* p = Memory::Alloc(sizeof(StringNode) + length + 1);
  StringNode* node = new (p) StringNode{1, uint32_t(length), false};
  memcpy(node->Text(), text, length);
  node->Text()[length] = 0;
  return node;
}

StringNode* StringNode::MakeW(const char16_t* text, size_t length) {
  void* p = Memory::Alloc(sizeof(StringNode) + (length + 1) * sizeof(char16_t));
  StringNode* node = new (p) StringNode{1, uint32_t(length), true};
  memcpy(node->TextW(), text, length * sizeof(char16_t));
  node->TextW()[length] = 0;
  return node;
}

void StringNode::Release() {
  if (--nRefCount != 0) return;
  // Memory::Free is given the block's size, so this sum must stay in step with the ones in Make
  // and MakeW.
  size_t bytes = sizeof(StringNode) + (nLength + 1) * (bWide ? sizeof(char16_t) : 1);
  Memory::Free(this, bytes);
}

// ---- Value

Value::Value(const char* text) {
  if (text == nullptr) {
    m_eType = VT_Null;
    return;
  }
  m_eType = VT_String;
  m_Data.psz = text;
}

Value::Value(const char16_t* text) {
  if (text == nullptr) {
    m_eType = VT_Null;
    return;
  }
  m_eType = VT_StringW;
  m_Data.pwsz = text;
}

Value Value::Null() {
  Value v;
  v.m_eType = VT_Null;
  return v;
}

Value::Value(const Value& other) : m_eType(other.m_eType), m_Data(other.m_Data) { AddRefData(); }

Value::Value(Value&& other) noexcept : m_eType(other.m_eType), m_Data(other.m_Data) {
  // The reference moves over without being counted again. The source must become undefined, or its
  // destructor would release the same data.
  other.m_eType = VT_Undefined;
  other.m_Data = {};
}

Value& Value::operator=(const Value& other) {
  if (this == &other) return *this;
  // The copy takes its reference before the old data is let go. This matters when `other` lives
  // inside an object that only this value keeps alive, as when a value is overwritten with one of
  // its own members.
  Value copy(other);
  *this = std::move(copy);
  return *this;
}

Value& Value::operator=(Value&& other) noexcept {
  if (this == &other) return *this;
  ValueType t = m_eType;
  Data d = m_Data;
  m_eType = other.m_eType;
  m_Data = other.m_Data;
  other.m_eType = VT_Undefined;
  other.m_Data = {};
  // Released last: the old data's destruction may run program code.
  Value old;
  old.m_eType = t;
  old.m_Data = d;
  return *this;
}

void Value::AddRefData() {
  // Plain values and unmanaged strings have no counted data; the bit decides, as the kind alone
  // cannot tell a managed string from an unmanaged one.
  if (!IsManagedValue()) return;
  if (IsObject())
    m_Data.pObject->AddRef();
  else if (IsString() || IsStringW())
    m_Data.pString->AddRef();
}

void Value::Release() {
  if (!IsManagedValue()) return;
  ValueType kind = GetKind();
  Data d = m_Data;
  // Emptied before the reference is dropped: the release may run program code, which then finds
  // this value undefined and cannot release the data twice.
  m_eType = VT_Undefined;
  m_Data = {};
  if (kind == VT_Object || kind == VT_Array || kind == VT_DisplayObject)
    d.pObject->Release();
  else if (kind == VT_String || kind == VT_StringW)
    d.pString->Release();
}

bool Value::operator==(const Value& other) const {
  // Kinds are compared without conversion, so the integer 1 and the number 1.0 differ. The managed
  // bit is masked out, so a managed and an unmanaged string with the same text are equal.
  if (GetKind() != other.GetKind()) return false;
  switch (GetKind()) {
    case VT_Undefined:
    case VT_Null:
      return true;
    case VT_Boolean:
      return GetBool() == other.GetBool();
    case VT_Int:
      return GetInt() == other.GetInt();
    case VT_UInt:
      return GetUInt() == other.GetUInt();
    // Follows floating-point rules: NaN is not equal to itself.
    case VT_Number:
      return GetNumber() == other.GetNumber();
    case VT_String:
      return strcmp(GetString(), other.GetString()) == 0;
    case VT_StringW:
      // The extra unit includes the terminator, so that "ab" and "abc" differ at the third
      // position and are not taken as equal.
      return std::char_traits<char16_t>::compare(GetStringW(), other.GetStringW(), WideLength(GetStringW()) + 1) == 0;
    default:
      return IsObject() && m_Data.pObject == other.m_Data.pObject;
  }
}

bool Value::IsObject() const {
  ValueType k = GetKind();
  return k == VT_Object || k == VT_Array || k == VT_DisplayObject;
}

bool Value::IsFunction() const { return IsObject() && m_Data.pObject->GetHandler() != nullptr; }

const char* Value::GetString() const {
  if (!IsString()) return "";
  return IsManagedValue() ? m_Data.pString->Text() : m_Data.psz;
}

const char16_t* Value::GetStringW() const {
  if (!IsStringW()) return u"";
  return IsManagedValue() ? m_Data.pString->TextW() : m_Data.pwsz;
}

void Value::SetUndefined() { *this = Value(); }
void Value::SetNull() { *this = Null(); }
void Value::SetBoolean(bool b) { *this = Value(b); }
void Value::SetNumber(double d) { *this = Value(d); }
void Value::SetInt(int32_t i) { *this = Value(i); }
void Value::SetUInt(uint32_t u) { *this = Value(u); }
void Value::SetString(const char* text) { *this = Value(text); }
void Value::SetStringW(const char16_t* text) { *this = Value(text); }

namespace {
// The common gate of the object operations: a value of no object kind and a cell already told of
// its death both give null, which the callers turn into false, 0 or nothing.
ObjectCell* LiveCell(const Value& v) {
  ObjectCell* cell = ValueAccess::Cell(v);
  return cell != nullptr && !cell->IsDead() ? cell : nullptr;
}
}  // namespace

bool Value::HasMember(const char* name) const {
  ObjectCell* cell = LiveCell(*this);
  return cell != nullptr && name != nullptr && cell->Find(name) != nullptr;
}

bool Value::GetMember(const char* name, Value* out) const {
  ObjectCell* cell = LiveCell(*this);
  if (cell == nullptr || name == nullptr) return false;
  const Value* v = cell->Find(name);
  if (v == nullptr) return false;
  // `out` may be this same value: the assignment counts the member before it releases the object
  // that holds it.
  if (out != nullptr) *out = *v;
  return true;
}

bool Value::SetMember(const char* name, const Value& value) {
  ObjectCell* cell = LiveCell(*this);
  return cell != nullptr && name != nullptr && cell->Set(name, value);
}

bool Value::DeleteMember(const char* name) {
  ObjectCell* cell = LiveCell(*this);
  return cell != nullptr && name != nullptr && cell->Delete(name);
}

bool Value::Invoke(const char* name, Value* result, const Value* args, unsigned count) {
  ObjectCell* cell = LiveCell(*this);
  if (cell == nullptr || name == nullptr) return false;
  const Value* fn = cell->Find(name);
  if (fn == nullptr || !fn->IsFunction()) return false;
  Movie* movie = cell->GetHeap()->GetMovie();
  if (movie == nullptr) return false;
  // A counted copy, because `fn` points into the member list. The call may replace or delete that
  // member, which would leave the pointer dangling and could free the function while it runs.
  Value function(*fn);
  return movie->CallFunction(function, *this, args, count, result);
}

unsigned Value::GetArraySize() const {
  ObjectCell* cell = LiveCell(*this);
  return cell != nullptr && IsArray() ? unsigned(cell->GetElements().size()) : 0;
}

bool Value::GetElement(unsigned index, Value* out) const {
  ObjectCell* cell = LiveCell(*this);
  if (cell == nullptr || !IsArray() || index >= cell->GetElements().size()) return false;
  if (out != nullptr) *out = cell->GetElements()[index];
  return true;
}

bool Value::SetElement(unsigned index, const Value& value) {
  ObjectCell* cell = LiveCell(*this);
  // Bounded so that a script index cannot make a huge array.
  if (cell == nullptr || !IsArray() || index > cell->GetElements().size() + 65536) return false;
  // Skipped positions are filled with undefined values. An array of 3 accepts index 65539 and
  // grows to 65540 elements; index 65540 is refused.
  if (index >= cell->GetElements().size()) cell->GetElements().resize(index + 1);
  cell->GetElements()[index] = value;
  return true;
}

bool Value::PushBack(const Value& value) {
  ObjectCell* cell = LiveCell(*this);
  if (cell == nullptr || !IsArray()) return false;
  cell->GetElements().push_back(value);
  return true;
}

void Value::VisitMembers(ObjectInterface::ObjVisitor* visitor) const {
  ObjectCell* cell = LiveCell(*this);
  if (cell == nullptr || visitor == nullptr) return;
  // A copy: the visitor may change the object.
  Array<ObjectCell::Member> members = cell->GetMembers();
  for (const auto& m : members) visitor->Visit(m.first.c_str(), m.second);
}

bool Value::SetUserData(ASUserData* data) {
  ObjectCell* cell = LiveCell(*this);
  if (cell == nullptr) return false;
  cell->SetUserData(data);
  return true;
}

ASUserData* Value::GetUserData() const {
  ObjectCell* cell = LiveCell(*this);
  return cell != nullptr ? cell->GetUserData() : nullptr;
}

String Value::ToString() const {
  String out;
  AppendText(out, *this, 0);
  return out;
}

// ---- user data

ASUserData::~ASUserData() = default;

bool ASUserData::GetLastObjectValue(Value* out) const {
  if (out == nullptr) return false;
  // The pointer is not counted, so user data does not keep its object alive. SetUserData and
  // NotifyDeath clear it when the binding ends.
  if (m_pLastObject == nullptr || m_pLastObject->IsDead()) {
    out->SetUndefined();
    return false;
  }
  *out = ValueAccess::ShareCell(m_pLastObject);
  return true;
}

// ---- ValueAccess

Value ValueAccess::FromCell(ObjectCell* cell) {
  Value v;
  v.m_eType = Value::ValueType(cell->GetKind() | Value::VT_ManagedBit);
  v.m_Data.pObject = cell;
  return v;
}

Value ValueAccess::ShareCell(ObjectCell* cell) {
  cell->AddRef();
  return FromCell(cell);
}

Value ValueAccess::FromString(StringNode* node) {
  Value v;
  v.m_eType = Value::ValueType((node->bWide ? Value::VT_StringW : Value::VT_String) | Value::VT_ManagedBit);
  v.m_Data.pString = node;
  return v;
}

// ---- cells

ObjectCell::ObjectCell(ScriptHeap* heap, Value::ValueType kind) : m_eKind(kind), m_pHeap(heap) {
  // Each cell holds a counted reference to its heap, so values kept after the movie has gone still
  // have a heap to return their cells to.
  heap->AddRef();
  heap->Link(this);
}

ObjectCell::~ObjectCell() {
  ScriptHeap* heap = m_pHeap;
  // Unlinked while the heap surely exists; the Release after it may destroy the heap.
  heap->Unlink(this);
  heap->Release();
}

void ObjectCell::Release() {
  // Cells are not deleted here: the heap queues them, tells their user data and clears them first.
  if (--m_nRefCount == 0) m_pHeap->Free(this);
}

Value* ObjectCell::FindOwn(const char* name) {
  for (auto& m : m_Members)
    if (m.first == name) return &m.second;
  return nullptr;
}

// Own members come first, then those of each prototype in turn, so a nearer member hides a farther
// one. The result points into a member list and is good only until that list changes.
const Value* ObjectCell::Find(const char* name) const {
  const ObjectCell* cell = this;
  // The object itself counts as depth 0, so at most 64 cells are searched. The limit also ends the
  // walk on a chain that loops.
  for (int depth = 0; cell != nullptr && depth < k_MaxProtoDepth; ++depth) {
    for (const auto& m : cell->m_Members)
      if (m.first == name) return &m.second;
    cell = cell->m_pProto;
  }
  return nullptr;
}

bool ObjectCell::Set(const char* name, const Value& value) {
  if (m_bDead) return false;
  // Only own members are looked up: setting a name found on a prototype adds a member here that
  // hides the inherited one and leaves the prototype unchanged.
  if (Value* v = FindOwn(name)) {
    *v = value;
    return true;
  }
  m_Members.emplace_back(String(name), value);
  return true;
}

bool ObjectCell::Delete(const char* name) {
  for (auto it = m_Members.begin(); it != m_Members.end(); ++it) {
    if (it->first == name) {
      // Moved out so that the value is released after the erase, when the list is whole again. Its
      // destruction may run program code that reaches this object.
      Member gone = std::move(*it);
      m_Members.erase(it);
      return true;
    }
  }
  return false;
}

void ObjectCell::SetPrototype(ObjectCell* proto) {
  if (m_bDead) return;
  // The new prototype is counted before the old one is released, so setting the same one again
  // cannot free it in between.
  if (proto) proto->AddRef();
  ObjectCell* old = m_pProto;
  m_pProto = proto;
  if (old) old->Release();
}

bool ObjectCell::IsPrototypeOf(const ObjectCell* cell) const {
  if (cell == nullptr) return false;
  const ObjectCell* p = cell->m_pProto;
  for (int depth = 0; p != nullptr && depth < k_MaxProtoDepth; ++depth) {
    if (p == this) return true;
    p = p->m_pProto;
  }
  return false;
}

void ObjectCell::SetHandler(FunctionHandler* handler, void* userData) {
  if (handler) handler->AddRef();
  FunctionHandler* old = m_pHandler;
  m_pHandler = handler;
  m_pHandlerData = userData;
  if (old) old->Release();
}

void ObjectCell::SetUserData(ASUserData* data) {
  if (m_bDead) return;
  if (data) {
    // Counted before the old data is released, so binding the same data again does not destroy it.
    data->AddRef();
    data->m_pLastObject = this;
  }
  ASUserData* old = m_pUserData;
  m_pUserData = data;
  // With the same data bound again, clearing would wipe the pointer set just above. Data since
  // bound to another object also keeps its newer pointer.
  if (old && old != data) {
    if (old->m_pLastObject == this) old->m_pLastObject = nullptr;
  }
  if (old) old->Release();
}

void ObjectCell::SetClip(ClipData* clip) {
  if (clip) clip->AddRef();
  ClipData* old = m_pClip;
  m_pClip = clip;
  if (old) {
    // Detach must come first, as Release may destroy the clip.
    old->Detach();
    old->Release();
  }
}

void ObjectCell::NotifyDeath() {
  // Kill calls this and Free calls it again when the count reaches zero; the flag makes the second
  // call do nothing, so user data is told once.
  if (m_bDead) return;
  // Set before OnDestroy runs, so program code called from there finds the object unreachable
  // through any Value operation.
  m_bDead = true;
  ASUserData* data = m_pUserData;
  m_pUserData = nullptr;
  if (data == nullptr) return;
  if (data->m_pLastObject == this) data->m_pLastObject = nullptr;
  data->OnDestroy(m_pHeap->GetMovie(), this);
  data->Release();
}

void ObjectCell::ClearReferences() {
  // The lists are swapped out first, so code run by the releases below sees an object that is
  // already empty. User data is not handled here; NotifyDeath must have let it go before.
  Array<Member> members;
  members.swap(m_Members);
  Array<Value> elements;
  elements.swap(m_Elements);
  SetClip(nullptr);
  SetHandler(nullptr, nullptr);
  ObjectCell* proto = m_pProto;
  m_pProto = nullptr;
  if (proto) proto->Release();
  // members and elements are released here, possibly queueing more cells.
}

// Calls f once per counted reference, not once per cell: an array holding the same object twice
// reports it twice. Collect relies on this to match the reference counts. References held by
// handlers, clips or user data are not reported, so cells they hold count as held from outside.
template <typename F>
void ObjectCell::ForEachChild(F f) const {
  for (const auto& m : m_Members)
    if (ObjectCell* c = ValueAccess::Cell(m.second)) f(c);
  for (const auto& e : m_Elements)
    if (ObjectCell* c = ValueAccess::Cell(e)) f(c);
  if (m_pProto) f(m_pProto);
}

// ---- heap

Value ScriptHeap::NewCell(Value::ValueType kind, ObjectCell* proto) {
  ObjectCell* cell = new ObjectCell(this, kind);
  // This first reference passes to the returned value, as FromCell does not add one.
  cell->m_nRefCount = 1;
  cell->SetPrototype(proto);
  return ValueAccess::FromCell(cell);
}

void ScriptHeap::Link(ObjectCell* cell) {
  cell->m_pNext = m_pFirst;
  if (m_pFirst) m_pFirst->m_pPrev = cell;
  m_pFirst = cell;
  ++m_nCells;
}

void ScriptHeap::Unlink(ObjectCell* cell) {
  if (cell->m_pPrev)
    cell->m_pPrev->m_pNext = cell->m_pNext;
  else
    m_pFirst = cell->m_pNext;
  if (cell->m_pNext) cell->m_pNext->m_pPrev = cell->m_pPrev;
  --m_nCells;
}

void ScriptHeap::Free(ObjectCell* cell) {
  m_Pending.push_back(cell);
  // A cell released while another is being cleared is only queued, and the loop of the outer call
  // takes it. A long chain of objects is thus freed by iteration and not by recursion that could
  // exhaust the stack.
  if (m_bFreeing) return;
  m_bFreeing = true;
  AddRef();  // the last cell may hold the last reference to the heap
  while (!m_Pending.empty()) {
    ObjectCell* c = m_Pending.back();
    m_Pending.pop_back();
    // The order matters: user data is told while the members are still in place, then the
    // references are dropped, and only then is the cell deleted.
    c->NotifyDeath();
    c->ClearReferences();
    delete c;
  }
  m_bFreeing = false;
  Release();
}

void ScriptHeap::Kill(Array<ObjectCell*>& cells) {
  // Pinned so that none is freed while the others are told and cleared.
  for (ObjectCell* c : cells) c->AddRef();
  for (ObjectCell* c : cells) c->NotifyDeath();
  for (ObjectCell* c : cells) c->ClearReferences();
  for (ObjectCell* c : cells) c->Release();
}

void ScriptHeap::Collect() {
  // Holds the heap through the sweep, since its cells may carry the last references to it.
  AddRef();
  for (ObjectCell* c = m_pFirst; c; c = c->m_pNext) {
    c->m_nGcRefs = c->m_nRefCount;
    c->m_bMarked = false;
  }
  // What is left counts the references from outside the cells. If A and B only hold each other,
  // both go from 1 to 0. If a native Value also holds A, A goes from 2 to 1.
  for (ObjectCell* c = m_pFirst; c; c = c->m_pNext) c->ForEachChild([](ObjectCell* child) { --child->m_nGcRefs; });
  Array<ObjectCell*> work;
  for (ObjectCell* c = m_pFirst; c; c = c->m_pNext) {
    // Cells with an outside holder are the roots of the marking.
    if (c->m_nGcRefs > 0) {
      c->m_bMarked = true;
      work.push_back(c);
    }
  }
  // Spreads the marks to all cells reachable from a root: in the example B is at 0 but is kept
  // because A refers to it. The mark is set on queueing, so a cell enters the list once and cycles
  // end.
  while (!work.empty()) {
    ObjectCell* c = work.back();
    work.pop_back();
    c->ForEachChild([&work](ObjectCell* child) {
      if (!child->m_bMarked) {
        child->m_bMarked = true;
        work.push_back(child);
      }
    });
  }
  // Gathered before anything is killed, as freeing unlinks cells and would upset the walk along
  // the list.
  Array<ObjectCell*> garbage;
  for (ObjectCell* c = m_pFirst; c; c = c->m_pNext)
    if (!c->m_bMarked) garbage.push_back(c);
  Kill(garbage);
  Release();
}

void ScriptHeap::Shutdown() {
  AddRef();
  Array<ObjectCell*> all;
  // Takes the living cells and dead ones that still hold a prototype or members. Values outside
  // may keep some of them afterwards, but their object operations then fail because the cells are
  // dead.
  for (ObjectCell* c = m_pFirst; c; c = c->m_pNext)
    if (!c->m_bDead || c->m_pProto || !c->m_Members.empty()) all.push_back(c);
  Kill(all);
  // Cleared only after Kill, so that OnDestroy is still given the movie.
  m_pMovie = nullptr;
  Release();
}

}  // namespace GFx
}  // namespace MoviePlayer_n
