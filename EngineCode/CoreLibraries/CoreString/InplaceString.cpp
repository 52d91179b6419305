/*
 * Implements a view that reads text in a borrowed buffer and narrows itself by moving its start
 * pointer. Character decoding, boundary search and caseless comparison are handed to charview_n
 * with the view's pointer and length. An Iterator refers to its view and caches the decoded
 * character, so each change of position must be followed by Decode. CopyTo is the step that moves
 * the bytes into a String.
 */
#include "CoreString/InplaceString.h"

#include <algorithm>
#include <cstring>

#include "CoreDebug/Assert.h"
#include "CoreString/CharView.h"

namespace {
// Site names of this file's assertions, the same on every build.
constexpr const char* k_SrcString = "CoreString\\String";
constexpr const char* k_SrcInplaceString = "CoreString\\InplaceString";
}  // namespace

// ---- Iterator ----------------------------------------------------------------

InplaceString::Iterator::Iterator(const InplaceString& view, int32_t position)
    : m_String(view), m_nPos(position), m_nChar(0), m_nLength(1) {
  Decode();
}

InplaceString::Iterator& InplaceString::Iterator::operator=(const Iterator& cOther) {
  // The m_String reference cannot be rebound, so assignment takes over only the position and
  // decodes again.
  vkCheckAt(&m_String == &cOther.m_String, "&m_String == &cOther.m_String", k_SrcString, 113);
  m_nPos = cOther.m_nPos;
  Decode();
  return *this;
}

void InplaceString::Iterator::Decode() {
  // Clamping here lets Advance and Retreat set a position without checking it. Advancing at the
  // end adds 1 and is pulled back to the length.
  if (m_nPos < 0) m_nPos = 0;
  if (m_nPos >= m_String.m_nLength) {
    m_nPos = m_String.m_nLength;
    m_nChar = 0;
    m_nLength = 1;
    return;
  }
  m_nChar = m_String.DecodeCharAt(m_nPos, &m_nLength, false);
}

void InplaceString::Iterator::Advance() {
  m_nPos += m_nLength;
  Decode();
}

void InplaceString::Iterator::Retreat() {
  if (m_nPos <= 0) return;
  // Position - 1 is the last byte of the previous character. In "a&lt;", retreating from 5 looks
  // at byte 4 and lands on 1.
  m_nPos = m_String.GetCharStart(m_nPos - 1, false);
  Decode();
}

// ---- InplaceString -------------------------------------------------------------

InplaceString::InplaceString(const char* buffer, int32_t length)
    : m_Buffer(buffer), m_nSize(buffer ? std::max(length, 0) : 0), m_nLength(buffer ? std::max(length, 0) : 0) {}

InplaceString::InplaceString(const Iterator& first, const Iterator& last) {
  const InplaceString& source = first.m_String;
  int32_t from = std::min(std::max(first.m_nPos, 0), source.m_nLength);
  // The end is raised to at least the start, so a reversed pair gives an empty view. The character
  // at last is not included.
  int32_t to = std::min(std::max(last.m_nPos, from), source.m_nLength);
  m_Buffer = source.m_Buffer ? source.m_Buffer + from : nullptr;
  m_nSize = to - from;
  m_nLength = to - from;
}

void InplaceString::CopyTo(String& out) const {
  out.Clear();
  if (m_nLength > 0) out.Insert(0, m_Buffer, m_nLength);
}

bool InplaceString::operator==(const InplaceString& other) const {
  // The length test keeps memcmp away from the null buffer of an empty view.
  return m_nLength == other.m_nLength && (m_nLength == 0 || memcmp(m_Buffer, other.m_Buffer, m_nLength) == 0);
}

bool InplaceString::operator==(const String& other) const {
  return m_nLength == other.GetLength() && (m_nLength == 0 || memcmp(m_Buffer, other.GetCString(), m_nLength) == 0);
}

bool InplaceString::StartsWithNoCase(const char* text) const {
  if (text == nullptr) text = "";
  int32_t n = static_cast<int32_t>(strlen(text));
  // A view shorter than the text decodes as 0 where the text still has a character, so it does not
  // match. Empty text matches any view.
  return charview_n::CompareNoCase(m_Buffer, m_nLength, text, n, n) == 0;
}

char InplaceString::GetByteAt(int32_t position) const {
  if (position < 0) position += m_nLength;
  if (position < 0 || position >= m_nLength) return '\0';
  return m_Buffer[position];
}

uint32_t InplaceString::DecodeCharAt(int32_t position, int32_t* outLength, bool raw) const {
  return charview_n::DecodeAt(m_Buffer, m_nLength, position, outLength, raw);
}

int32_t InplaceString::CharLengthAt(int32_t position, bool raw) const {
  // Answers 0 at the end, whereas String::CharLengthAt answers 1.
  if (position < 0 || position >= m_nLength) return 0;
  int32_t length = 0;
  charview_n::DecodeAt(m_Buffer, m_nLength, position, &length, raw);
  return length;
}

int32_t InplaceString::GetCharStart(int32_t position, bool raw) const {
  return charview_n::CharStart(m_Buffer, m_nLength, position, raw);
}

int32_t InplaceString::CompareNoCase(const InplaceString& other, int32_t limit) const {
  return charview_n::CompareNoCase(m_Buffer, m_nLength, other.m_Buffer, other.m_nLength, limit);
}

InplaceString::Iterator InplaceString::Find(uint32_t codePoint, const Iterator& start) const {
  if (IsEmpty()) return End();
  char pattern[4];
  int32_t n = EncodeUTF8Char(pattern, codePoint);
  for (int32_t s = std::max(start.m_nPos, 0); s <= m_nLength - n; ++s) {
    // The search compares raw bytes, so looking for "<" passes over "&lt;". Looking for "&" stops
    // there, and the returned iterator decodes it as "<".
    if (memcmp(m_Buffer + s, pattern, static_cast<size_t>(n)) == 0) return Iterator(*this, s);
  }
  return End();
}

void InplaceString::EraseThrough(Iterator& lastChar) {
  vkCheckAt(lastChar.m_String.m_Buffer == m_Buffer, "lastChar.m_String.m_Buffer == m_Buffer", k_SrcInplaceString, 26);
  // The end state has length 1, so the sum can exceed the view and is cut back to empty it.
  int32_t k = std::min(std::max(lastChar.m_nPos + lastChar.m_nLength, 0), m_nLength);
  if (m_Buffer) m_Buffer += k;
  m_nSize -= k;
  m_nLength -= k;
  // This must follow the pointer change, because Begin decodes the new first character. Other
  // iterators on the view keep offsets that now count from the new start.
  lastChar = Begin();
}
