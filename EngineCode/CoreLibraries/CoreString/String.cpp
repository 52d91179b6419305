// The engine's text type, in sections marked "// ----":
//   the free UTF-8 / UTF-16 helpers (sequence lengths, decoding and encoding,
//   surrogates, the HTML entity table and parser, sanitising, conversions);
//   String::Iterator; construction and assignment; appending and inserting;
//   access and size; comparison; trimming; UTF-16 and the character view.

#include "CoreString/String.h"

#include <algorithm>
#include <cstring>
#include <ostream>

#include "CoreDebug/Assert.h"
#include "CoreString/CharView.h"

namespace {
// Site names of this file's assertions, the same on every build.
constexpr const char* k_SrcString = "CoreString\\String";
}  // namespace

// ---- Free UTF-8 / UTF-16 helpers ------------------------------------------

int32_t GetUTF8SequenceLength(uint8_t lead) {
  // Continuation bytes count as length 1 like ASCII, and the result is at least 1, so loops that
  // step by it make progress even on malformed text.
  if (lead < 0xC0) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  return 4;
}

bool IsUTF8CharStart(uint8_t byte) { return byte < 0x80 || byte > 0xBF; }

namespace {

// Reads the sequence at p by the lead-byte table. Reading stops at a NUL or at
// `end` (null: unbounded); missing bytes count as 0. Stores how many bytes were
// present (lead byte included) in *consumed.
uint32_t DecodeSequence(const char* p, const char* end, int32_t* consumed) {
  // Bytes that are missing stay 0 and add nothing to the result. E2 82 without its third byte
  // decodes to 0x2080.
  uint8_t b[4] = {0, 0, 0, 0};
  b[0] = static_cast<uint8_t>(p[0]);
  int32_t length = GetUTF8SequenceLength(b[0]);
  int32_t present = 1;
  if (b[0] != 0) {
    for (int32_t k = 1; k < length; ++k) {
      // The bound is tested before the byte is read, so nothing at or past end is touched.
      if (end != nullptr && p + k >= end) break;
      uint8_t c = static_cast<uint8_t>(p[k]);
      if (c == 0) break;
      b[k] = c;
      ++present;
    }
  }
  if (consumed) *consumed = present;
  if (b[0] < 0x80) return b[0];
  // A stray continuation byte yields its low seven bits, so 0x85 decodes to 5.
  if (b[0] < 0xC0) return b[0] & 0x7F;
  if (b[0] < 0xE0) return ((b[0] & 0x1Fu) << 6) + (b[1] & 0x3Fu);
  if (b[0] < 0xF0) return ((b[0] & 0x0Fu) << 12) + ((b[1] & 0x3Fu) << 6) + (b[2] & 0x3Fu);
  return ((b[0] & 0x07u) << 18) + ((b[1] & 0x3Fu) << 12) + ((b[2] & 0x3Fu) << 6) + (b[3] & 0x3Fu);
}

// The range from tab to carriage return also takes in line feed, vertical tab and form feed.
bool IsSpaceByte(uint8_t c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

uint32_t DecodeUTF8Char(const char* p) {
  if (p == nullptr) return 0;
  // With no end given, the text must be NUL-terminated; DecodeSequence stops at the NUL if a
  // sequence is cut short.
  return DecodeSequence(p, nullptr, nullptr);
}

uint32_t DecodeUTF8Char(const char* p, const char* end) {
  if (p == nullptr || p >= end) return 0;
  return DecodeSequence(p, end, nullptr);
}

// The caller provides room for up to four bytes, and no NUL is added. The return value is the
// number of bytes written.
int32_t EncodeUTF8Char(char* buffer, uint32_t cp) {
  if (cp < 0x80) {
    buffer[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    buffer[0] = static_cast<char>(0xC0 + (cp >> 6));
    buffer[1] = static_cast<char>(0x80 + (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    // The 16 bits are split 4, 6 and 6, so 0x20AC becomes E2 82 AC.
    buffer[0] = static_cast<char>(0xE0 + (cp >> 12));
    buffer[1] = static_cast<char>(0x80 + ((cp >> 6) & 0x3F));
    buffer[2] = static_cast<char>(0x80 + (cp & 0x3F));
    return 3;
  }
  buffer[0] = static_cast<char>((cp >> 18) | 0xF0);
  buffer[1] = static_cast<char>(0x80 + ((cp >> 12) & 0x3F));
  buffer[2] = static_cast<char>(0x80 + ((cp >> 6) & 0x3F));
  buffer[3] = static_cast<char>(0x80 + (cp & 0x3F));
  return 4;
}

// Packs both halves into one value with the high surrogate in the upper 16 bits. 0x1F600 gives
// 0xD83DDE00. The input must be 0x10000 or above.
uint32_t CodePointToSurrogates(uint32_t cp) {
  uint32_t high = 0xD800 + (((cp - 0x10000) >> 10) & 0x3FF);
  uint32_t low = 0xDC00 + (cp & 0x3FF);
  return (high << 16) | low;
}

// 0xD7C0 is 0xD800 less 0x40, which adds the 0x10000 offset back in the same step. D83D and DE00
// give 0x1F400 + 0x200 = 0x1F600.
uint32_t SurrogatesToCodePoint(uint32_t high, uint32_t low) { return ((high - 0xD7C0) << 10) + (low & 0x3FF); }

const std::vector<HTMLEntity_t>& GetHTMLEntityTable() {
  // Function-local static: built once, safely, by the first caller of any thread.
  static const std::vector<HTMLEntity_t> s_Table = [] {
    std::vector<HTMLEntity_t> t = {{"amp", 38}, {"gt", 62}, {"lt", 60}, {"mdash", 8212}, {"nbsp", 160}, {"quot", 34}};
    // ParseHTMLEntity runs a binary search on the first letter, so the table must be ordered by
    // name wherever a new entry is put in the list.
    std::sort(t.begin(), t.end(), [](const HTMLEntity_t& a, const HTMLEntity_t& b) {
      return a.m_Name != b.m_Name ? a.m_Name < b.m_Name : a.m_nCodePoint < b.m_nCodePoint;
    });
    return t;
  }();
  return s_Table;
}

int32_t GetMaxHTMLEntityNameLength() {
  static const int32_t s_nMax = [] {
    size_t m = 0;
    // Derived from the table, so CharStart looks back far enough when a longer name is added. At
    // present "mdash" sets it to 5.
    for (const HTMLEntity_t& e : GetHTMLEntityTable()) m = std::max(m, e.m_Name.size());
    return static_cast<int32_t>(m);
  }();
  return s_nMax;
}

// Returns the code point of the reference at p, or 0 when there is none. The length is 0 on
// failure and covers the whole reference, from "&" to ";", on success.
uint32_t ParseHTMLEntity(const char* p, const char* end, int32_t* outLength) {
  if (outLength) *outLength = 0;
  if (p == nullptr) return 0;
  // Reads byte k; scanning is sequential, so no byte after a NUL is ever read.
  auto at = [&](int32_t k) -> uint8_t { return (end != nullptr && p + k >= end) ? 0 : static_cast<uint8_t>(p[k]); };
  if (at(0) != '&') return 0;
  uint8_t c1 = at(1);
  if (c1 == 0) return 0;
  if (c1 == '#') {
    int32_t digits = 0;
    int64_t value = 0;
    while (true) {
      uint8_t c = at(2 + digits);
      if (c < '0' || c > '9') break;
      // Ten digits fit easily in the 64-bit value, and an eleventh rejects the reference.
      if (++digits > 10) return 0;
      value = value * 10 + (c - '0');
    }
    if (digits == 0 || at(2 + digits) != ';') return 0;
    if (value > INT32_MAX) value = INT32_MAX;  // a 32-bit atol saturates
    // Zero is the result for "no reference", so "&#0;" is left as plain text.
    if (value == 0) return 0;
    // The extra 3 stands for "&", "#" and ";". "&#65;" has two digits, so it returns 65 with
    // length 5.
    if (outLength) *outLength = digits + 3;
    return static_cast<uint32_t>(value);
  }
  const std::vector<HTMLEntity_t>& table = GetHTMLEntityTable();
  // The search compares first letters only and lands on the first name with that letter; the loop
  // then tries each name that shares it.
  auto it = std::lower_bound(table.begin(), table.end(), static_cast<char>(c1),
                             [](const HTMLEntity_t& e, char first) { return e.m_Name[0] < first; });
  for (; it != table.end() && static_cast<uint8_t>(it->m_Name[0]) == c1; ++it) {
    const std::string& name = it->m_Name;
    int32_t n = static_cast<int32_t>(name.size());
    int32_t k = 1;
    while (k < n && at(1 + k) == static_cast<uint8_t>(name[k])) ++k;
    // The closing ";" is required and case matters, so neither "&lt" nor "&LT;" is recognised. For
    // "&lt;" the length is 2 + 2 = 4.
    if (k == n && at(1 + n) == ';') {
      if (outLength) *outLength = n + 2;
      return it->m_nCodePoint;
    }
  }
  return 0;
}

uint32_t ParseHTMLEntity(const char* p, int32_t* outLength) { return ParseHTMLEntity(p, nullptr, outLength); }

// Checks the character at pos, which must be inside the text, and returns how many bytes to step
// over. Replacement is byte for byte, so the text keeps its size.
int32_t SanitizeUTF8Char(std::string& text, size_t pos) {
  uint8_t b = static_cast<uint8_t>(text[pos]);
  if (b < 0x80) return 1;
  // The count of following bytes comes from the lead byte's high bits. Zero marks a byte that
  // cannot start a sequence.
  int32_t follow = (b & 0xE0) == 0xC0 ? 1 : (b & 0xF0) == 0xE0 ? 2 : (b & 0xF8) == 0xF0 ? 3 : 0;
  if (follow > 0) {
    bool ok = true;
    for (int32_t k = 1; k <= follow && ok; ++k)
      ok = pos + k < text.size() && (static_cast<uint8_t>(text[pos + k]) & 0x80) != 0;
    if (ok) return follow + 1;
  }
  text[pos] = '?';
  return 1;
}

void SanitizeUTF8(std::string& text) {
  for (size_t pos = 0; pos < text.size();) pos += SanitizeUTF8Char(text, pos);
}

void SanitizeUTF8(String& text) { SanitizeUTF8(text.GetMutableStdString()); }

// The source's NUL is converted like any other byte and a further zero is added. "A" with enough
// room gives 0x41, 0, 0 and returns buffer + 2; when space runs out first, the result points at
// the added zero.
char16_t* ConvertUTF8ToUTF16(char16_t* buffer, int32_t capacity, const char* source) {
  if (buffer == nullptr || capacity <= 0 || source == nullptr) return buffer;
  char16_t* w = buffer;
  char16_t* const end = buffer + capacity;
  const char* s = source;
  uint8_t last = 1;
  // A step writes at most two units, so more than three free ones leave room for the final zero. A
  // capacity of 3 or less yields an empty result.
  while (last != 0 && end - w > 3) {
    uint8_t lead = static_cast<uint8_t>(*s);
    if (lead >= 0xC0) {
      int32_t consumed = 1;
      uint32_t cp = DecodeSequence(s, nullptr, &consumed);
      if (lead >= 0xF0) {
        uint32_t v = cp - 0x10000;
        *w++ = static_cast<char16_t>(0xD800 + (v >> 10));
        *w++ = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
      } else {
        *w++ = static_cast<char16_t>(cp);
      }
      s += consumed;
      // DecodeSequence does not consume a NUL, so this byte is non-zero and the loop goes on to
      // meet the terminator itself.
      last = static_cast<uint8_t>(s[-1]);
    } else {
      // ASCII, NUL and stray continuation bytes: the byte, sign carried upwards.
      *w++ = static_cast<char16_t>(static_cast<int16_t>(static_cast<int8_t>(lead)));
      ++s;
      last = lead;
    }
  }
  *w = 0;
  return w;
}

// Mirrors ConvertUTF8ToUTF16: the zero unit is copied before the loop ends, so after a complete
// conversion the returned pointer is one past the first NUL.
char* ConvertUTF16ToUTF8(char* buffer, int32_t capacity, const char16_t* source) {
  if (buffer == nullptr || capacity <= 0 || source == nullptr) return buffer;
  char* w = buffer;
  char* const end = buffer + capacity;
  const char16_t* s = source;
  uint32_t last = 1;
  // One step writes up to four bytes, and the margin leaves space for the closing NUL.
  while (last != 0 && end - w > 5) {
    uint32_t unit = *s++;
    last = unit;
    if (unit <= 0x7F) {
      *w++ = static_cast<char>(unit);
    } else if (unit <= 0x7FF) {
      *w++ = static_cast<char>(0xC0 + (unit >> 6));
      *w++ = static_cast<char>(0x80 + (unit & 0x3F));
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      uint32_t next = *s;
      if (next == 0) break;  // a lone combining unit at the end is dropped
      ++s;
      last = next;
      // Adding 1 restores the 0x10000 offset that surrogates leave out. D83D DE00 gives u = 1 and
      // the bytes F0 9F 98 80.
      uint32_t u = ((unit >> 6) & 0xF) + 1;
      *w++ = static_cast<char>(0xF0 + (u >> 2));
      *w++ = static_cast<char>(0x80 + ((u & 3) << 4) + ((unit >> 2) & 0xF));
      *w++ = static_cast<char>(0x80 + ((unit & 3) << 4) + ((next >> 6) & 0xF));
      *w++ = static_cast<char>(0x80 + (next & 0x3F));
    } else {
      *w++ = static_cast<char>(0xE0 + (unit >> 12));
      *w++ = static_cast<char>(0x80 + ((unit >> 6) & 0x3F));
      *w++ = static_cast<char>(0x80 + (unit & 0x3F));
    }
  }
  *w = 0;
  return w;
}

// ---- String::Iterator --------------------------------------------------------

String::Iterator::Iterator(const String& text, int32_t position)
    : m_String(text), m_nPos(position), m_nChar(0), m_nLength(1) {
  Decode();
}

String::Iterator& String::Iterator::operator=(const Iterator& cOther) {
  // An iterator is tied to its string by reference, so only a position within the same string can
  // be taken over.
  vkCheckAt(&m_String == &cOther.m_String, "&m_String == &cOther.m_String", k_SrcString, 113);
  m_nPos = cOther.m_nPos;
  Decode();
  return *this;
}

void String::Iterator::Decode() {
  // The length is read on every decode, so a position left beyond a shortened text is pulled back
  // to its new end.
  int32_t length = m_String.GetLength();
  if (m_nPos < 0) m_nPos = 0;
  if (m_nPos >= length) {
    m_nPos = length;
    m_nChar = 0;
    m_nLength = 1;
    return;
  }
  m_nChar = m_String.DecodeCharAt(m_nPos, &m_nLength, false);
}

bool String::Iterator::IsEnd() const { return m_nPos >= m_String.GetLength(); }

void String::Iterator::Advance() {
  // At the end the length is 1, and Decode undoes the step, so advancing there changes nothing.
  m_nPos += m_nLength;
  Decode();
}

void String::Iterator::Retreat() {
  if (m_nPos <= 0) return;
  // Position - 1 lies inside the previous character, and GetCharStart finds its first byte,
  // treating an HTML reference as one unit.
  m_nPos = m_String.GetCharStart(m_nPos - 1, false);
  Decode();
}

// ---- Construction and assignment -------------------------------------------

String::String(const char* text) {
  if (text) m_Str = text;
}

String::String(const char* text, int32_t count) {
  if (text && count > 0) m_Str.assign(text, static_cast<size_t>(count));
}

String::String(int32_t count, char byte) {
  if (count > 0) m_Str.assign(static_cast<size_t>(count), byte);
}

String::String(const String& other, int32_t position, int32_t count) { Assign(other, position, count); }

String::String(const char* first, const char* last) {
  if (first && last > first) m_Str.assign(first, last);
}

String::String(const Iterator& cBegin, const Iterator& cEnd) {
  vkCheckAt(&cBegin.m_String == &cEnd.m_String, "&cBegin.m_String == &cEnd.m_String", k_SrcString, 307);
  const std::string& src = cBegin.m_String.m_Str;
  // Positions are clamped to the current size, since the string may have changed after the
  // iterators were made. A reversed range leaves the new string empty.
  size_t from = std::min(static_cast<size_t>(std::max(cBegin.m_nPos, 0)), src.size());
  size_t to = std::min(static_cast<size_t>(std::max(cEnd.m_nPos, 0)), src.size());
  if (to > from) m_Str.assign(src, from, to - from);
}

String::String(const char16_t* units, int32_t count) {
  if (units) InsertUTF16(0, units, count);
}

String& String::operator=(const std::string& text) {
  m_Str = text;
  return *this;
}

String& String::operator=(const char* text) {
  if (text)
    m_Str = text;
  else
    m_Str.clear();
  return *this;
}

String& String::operator=(const char16_t* units) {
  m_Str.clear();
  // A count of -1 makes InsertUTF16 read up to the zero unit, so the text must be zero-terminated.
  if (units) InsertUTF16(0, units, -1);
  return *this;
}

String& String::Assign(const String& other, int32_t position, int32_t count) {
  if (&other == this) {
    // Taking a part of the string itself goes through a copy. The nested call sees a different
    // object, so this happens once.
    String copy(other);
    return Assign(copy, position, count);
  }
  // std::string throws when the start lies beyond its size, so an excessive position becomes the
  // end and gives an empty result.
  size_t pos = std::min(static_cast<size_t>(std::max(position, 0)), other.m_Str.size());
  // A negative count takes everything from pos on; one that is too large is cut at the end of the
  // source.
  m_Str.assign(other.m_Str, pos, count < 0 ? std::string::npos : static_cast<size_t>(count));
  return *this;
}

String& String::Assign(const char* text, int32_t count) {
  if (text && count > 0)
    m_Str.assign(text, static_cast<size_t>(count));
  else
    m_Str.clear();
  return *this;
}

String& String::Assign(int32_t count, char byte) {
  m_Str.assign(count > 0 ? static_cast<size_t>(count) : 0, byte);
  return *this;
}

// ---- Appending and inserting -------------------------------------------------

String& String::operator+=(const String& other) {
  m_Str += other.m_Str;
  return *this;
}

String& String::operator+=(const std::string& other) {
  m_Str += other;
  return *this;
}

String& String::operator+=(const char* text) {
  if (text) m_Str += text;
  return *this;
}

String& String::operator+=(char byte) {
  m_Str += byte;
  return *this;
}

String String::operator+(const String& other) const {
  String r(*this);
  r += other;
  return r;
}

String String::operator+(const std::string& other) const {
  String r(*this);
  r += other;
  return r;
}

String String::operator+(const char* text) const {
  String r(*this);
  r += text;
  return r;
}

String operator+(const char* text, const String& s) {
  String r(text);
  r += s;
  return r;
}

String& String::Append(const char* first, const char* last) {
  // The range is copied first because it may point into this string's own buffer, which appending
  // can reallocate.
  if (first && last > first) m_Str.append(std::string(first, last));
  return *this;
}

String& String::Append(const Iterator& cBegin, const Iterator& cEnd) {
  vkCheckAt(&cBegin.m_String == &cEnd.m_String, "&cBegin.m_String == &cEnd.m_String", k_SrcString, 1453);
  // Building a separate String first also makes it possible to append a piece of this string to
  // itself.
  String part(cBegin, cEnd);
  m_Str += part.m_Str;
  return *this;
}

String& String::Insert(int32_t position, const char* text) {
  if (text == nullptr) return *this;
  return Insert(position, text, static_cast<int32_t>(strlen(text)));
}

String& String::Insert(int32_t position, const char* text, int32_t count) {
  if (text == nullptr || count <= 0) return *this;
  // A negative position inserts at the front and one past the end appends.
  size_t pos = std::min(static_cast<size_t>(std::max(position, 0)), m_Str.size());
  // The temporary keeps the bytes intact if text points into this string, whose contents move
  // during the insert.
  m_Str.insert(pos, std::string(text, static_cast<size_t>(count)));
  return *this;
}

String& String::Insert(char* where, const char* first, const char* last) {
  if (first == nullptr || last <= first) return *this;
  // A null position means append. Otherwise it must point into this string's buffer, as it is
  // turned into an offset before anything moves.
  int32_t pos = where ? static_cast<int32_t>(where - m_Str.data()) : GetLength();
  return Insert(pos, first, static_cast<int32_t>(last - first));
}

// Converts units to UTF-8 in a stack buffer and inserts it in blocks. A negative count reads to
// the zero unit, and a zero unit also ends a counted range.
String& String::InsertUTF16(int32_t position, const char16_t* units, int32_t count) {
  if (units == nullptr || count == 0) return *this;
  int32_t pos = std::min(std::max(position, 0), GetLength());
  char chunk[4096];
  int32_t used = 0;
  int32_t i = 0;
  while (count < 0 || i < count) {
    uint32_t unit = units[i];
    if (unit == 0) break;
    ++i;
    uint32_t cp = unit;
    if (unit >= 0xD800 && unit <= 0xDFFF) {
      // Combines with the next unit; dropped when nothing (or only the zero unit) follows.
      if (count >= 0 && i >= count) break;
      uint32_t next = units[i];
      if (next == 0) break;
      ++i;
      // The same arithmetic as SurrogatesToCodePoint, with 0xD7C0 covering the 0x10000 offset.
      cp = ((unit - 0xD7C0) << 10) + (next & 0x3FF);
    }
    used += EncodeUTF8Char(chunk + used, cp);
    // Flushing at 4092 leaves room for another four-byte character in the 4096-byte chunk.
    if (used >= 4092) {
      m_Str.insert(static_cast<size_t>(pos), chunk, static_cast<size_t>(used));
      // The insert position moves past the block just written, which keeps the blocks in order.
      pos += used;
      used = 0;
    }
  }
  if (used > 0) m_Str.insert(static_cast<size_t>(pos), chunk, static_cast<size_t>(used));
  return *this;
}

// ---- Access and size ---------------------------------------------------------

char* String::GetBuffer(int32_t offset) {
  // A negative offset counts from the end, so -1 is the last byte. The result is not
  // range-checked, so the caller must stay within the text.
  if (offset < 0) offset += GetLength();
  return m_Str.data() + offset;
}

const char* String::GetBuffer(int32_t offset) const {
  if (offset < 0) offset += GetLength();
  return m_Str.data() + offset;
}

String& String::SetLength(int32_t n) {
  // Growing fills with NUL bytes that count towards the length; a negative size empties the
  // string.
  m_Str.resize(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  return *this;
}

void String::Resize(int32_t n) { SetLength(n); }

String& String::Erase(int32_t position, int32_t count) {
  // Clamped because std::string::erase throws for a start beyond the size. With a negative count,
  // everything from there is removed.
  size_t pos = std::min(static_cast<size_t>(std::max(position, 0)), m_Str.size());
  m_Str.erase(pos, count < 0 ? std::string::npos : static_cast<size_t>(count));
  return *this;
}

// ---- Comparison --------------------------------------------------------------

bool String::operator==(const char* pzString) const {
  vkCheckAt(pzString != nullptr, "( pzString != NULL )", k_SrcString, 1606);
  // Should the check above return, null is compared as empty text, as in the other operators here.
  return m_Str == (pzString ? pzString : "");
}

bool String::operator!=(const char* pzString) const {
  vkCheckAt(pzString != nullptr, "( pzString != NULL )", k_SrcString, 1637);
  return m_Str != (pzString ? pzString : "");
}

bool String::operator<(const char* pzString) const {
  vkCheckAt(pzString != nullptr, "( pzString != NULL )", k_SrcString, 1668);
  return m_Str < (pzString ? pzString : "");
}

bool String::operator>(const char* pzString) const {
  vkCheckAt(pzString != nullptr, "( pzString != NULL )", k_SrcString, 1699);
  return m_Str > (pzString ? pzString : "");
}

bool operator==(const char* text, const String& s) { return s == text; }
bool operator!=(const char* text, const String& s) { return s != text; }
// The operands are swapped, so the comparison must be mirrored: text < s holds when s > text.
bool operator<(const char* text, const String& s) { return s > text; }
bool operator>(const char* text, const String& s) { return s < text; }

int32_t String::CompareN(const char* pzString, int32_t n) const {
  vkCheckAt(pzString != nullptr, "( pzString != NULL )", k_SrcString, 881);
  if (n <= 0) return 0;
  // strncmp stops at a NUL in both texts, so bytes after an embedded NUL are ignored here,
  // although operator== on two Strings may see them.
  return strncmp(m_Str.c_str(), pzString ? pzString : "", static_cast<size_t>(n));
}

int32_t String::CompareN(const String& other, int32_t n) const {
  if (n <= 0) return 0;
  return strncmp(m_Str.c_str(), other.m_Str.c_str(), static_cast<size_t>(n));
}

bool String::StartsWith(const String& other) const {
  // A byte comparison in which case matters; an empty prefix matches every string.
  return m_Str.size() >= other.m_Str.size() && m_Str.compare(0, other.m_Str.size(), other.m_Str) == 0;
}

std::ostream& operator<<(std::ostream& os, const String& s) {
  // Writing by size sends embedded NUL bytes too and ignores the stream's field width.
  return os.write(s.GetStdString().data(), static_cast<std::streamsize>(s.GetStdString().size()));
}

// ---- Trimming ------------------------------------------------------------------

String& String::TrimLeft() {
  size_t i = 0;
  while (i < m_Str.size() && IsSpaceByte(static_cast<uint8_t>(m_Str[i]))) ++i;
  // Erasing once after the count moves the remaining bytes a single time.
  m_Str.erase(0, i);
  return *this;
}

String& String::TrimRight() {
  size_t n = m_Str.size();
  while (n > 0 && IsSpaceByte(static_cast<uint8_t>(m_Str[n - 1]))) --n;
  m_Str.resize(n);
  return *this;
}

String& String::Trim() {
  // Cutting the end first leaves fewer bytes for TrimLeft to move.
  TrimRight();
  return TrimLeft();
}

String& String::RemoveWhiteSpace() {
  // Spaces inside the text go as well: remove_if packs the kept bytes to the front, and erase
  // drops the leftover tail.
  m_Str.erase(std::remove_if(m_Str.begin(), m_Str.end(), [](char c) { return IsSpaceByte(static_cast<uint8_t>(c)); }),
              m_Str.end());
  return *this;
}

// ---- UTF-16 and the character view ---------------------------------------------

int32_t String::GetUTF16Length() const {
  int32_t units = 0;
  for (size_t i = 0; i < m_Str.size();) {
    int32_t n = GetUTF8SequenceLength(static_cast<uint8_t>(m_Str[i]));
    // Only lead bytes are examined. A four-byte sequence needs a surrogate pair, so characters of
    // one, three and four bytes count 1 + 1 + 2 = 4 units.
    units += n == 4 ? 2 : 1;
    i += static_cast<size_t>(n);
  }
  return units;
}

// The offset counts bytes while count and the result count UTF-16 units. No terminating zero is
// written.
int32_t String::GetUTF16(int32_t offset, char16_t* buffer, int32_t count) const {
  if (buffer == nullptr) return 0;
  int32_t written = 0;
  int32_t length = GetLength();
  int32_t pos = std::max(offset, 0);
  while (written < count && pos < length) {
    const char* p = m_Str.data() + pos;
    uint32_t cp = DecodeUTF8Char(p, m_Str.data() + length);
    // The step follows the lead byte and may pass the end when a sequence is cut short; the loop
    // condition then stops.
    pos += GetUTF8SequenceLength(static_cast<uint8_t>(*p));
    if (cp > 0xFFFF) {
      buffer[written++] = static_cast<char16_t>((cp >> 10) + 0xD7C0);
      // If only one unit of space was left, the high surrogate stands alone at the end of the
      // buffer.
      if (written < count) buffer[written++] = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      buffer[written++] = static_cast<char16_t>(cp);
    }
  }
  return written;
}

std::u16string String::GetWideString() const {
  int32_t units = GetUTF16Length();
  std::u16string buffer(static_cast<size_t>(units) + 1, u'\0');
  GetUTF16(0, buffer.data(), units);
  // Cuts at the first zero unit, so an embedded NUL ends the wide string, and units left unfilled
  // by malformed text disappear.
  buffer.resize(std::char_traits<char16_t>::length(buffer.c_str()));
  return buffer;
}

int32_t String::CountChars(int32_t position, int32_t count) const {
  int32_t length = GetLength();
  int32_t pos = std::max(position, 0);
  // The sum is formed in 64 bits, since a position plus a very large count would overflow 32.
  int64_t end = count < 0 ? length : std::min<int64_t>(static_cast<int64_t>(pos) + count, length);
  int32_t chars = 0;
  while (pos < end) {
    ++chars;
    // A character that starts before the end counts in full, so a count of 1 on a three-byte
    // character gives 1.
    pos += GetUTF8SequenceLength(static_cast<uint8_t>(m_Str[static_cast<size_t>(pos)]));
  }
  return chars;
}

uint32_t String::DecodeCharAt(int32_t position, int32_t* outLength, bool raw) const {
  return charview_n::DecodeAt(m_Str.data(), GetLength(), position, outLength, raw);
}

int32_t String::CharLengthAt(int32_t position, bool raw) const {
  // DecodeAt reports 1 outside the text, so this method returns at least 1 where the InplaceString
  // version returns 0.
  int32_t length = 1;
  DecodeCharAt(position, &length, raw);
  return length;
}

int32_t String::GetCharStart(int32_t position, bool raw) const {
  // With raw set, HTML references are ignored and only UTF-8 continuation bytes are stepped over.
  return charview_n::CharStart(m_Str.data(), GetLength(), position, raw);
}
