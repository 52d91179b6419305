#pragma once
// InplaceString: a read-only view of UTF-8 text in a buffer owned by someone
// else (start pointer and length; no terminating NUL needed). Never copies,
// frees or reads past the length: positions at or past it read as the end of
// the text (code point 0). Offers the character view of String: a recognised
// HTML character reference is one character, otherwise one UTF-8 sequence.

#include <cstdint>

#include "CoreString/String.h"

class InplaceString {
 public:
  // At or past the length: the end state (code point 0, length 1).
  class Iterator {
   public:
    Iterator(const InplaceString& view, int32_t position);
    Iterator(const Iterator&) = default;
    // Both iterators must belong to the same view.
    Iterator& operator=(const Iterator& cOther);
    bool operator==(const Iterator& other) const { return &m_String == &other.m_String && m_nPos == other.m_nPos; }
    bool operator!=(const Iterator& other) const { return !(*this == other); }
    void Advance();
    void Retreat();
    Iterator& operator++() {
      Advance();
      return *this;
    }
    int32_t GetPosition() const { return m_nPos; }
    uint32_t GetChar() const { return m_nChar; }
    uint32_t operator*() const { return m_nChar; }
    int32_t GetCharLength() const { return m_nLength; }
    bool IsEnd() const { return m_nPos >= m_String.m_nLength; }

    const InplaceString& m_String;
    int32_t m_nPos;
    uint32_t m_nChar;
    int32_t m_nLength;

   private:
    void Decode();
  };
  // Views are read-only, so the constant iterator is the same type.
  using ConstIterator = Iterator;

  InplaceString() = default;
  InplaceString(const char* buffer, int32_t length);
  explicit InplaceString(const String& text) : InplaceString(text.GetCString(), text.GetLength()) {}
  // The bytes from first's position up to last's position of the same view.
  InplaceString(const Iterator& first, const Iterator& last);

  const char* GetBuffer() const { return m_Buffer; }
  int32_t GetLength() const { return m_nLength; }
  int32_t GetSize() const { return m_nSize; }
  bool IsEmpty() const { return m_nLength == 0; }
  Iterator Begin() const { return Iterator(*this, 0); }
  Iterator End() const { return Iterator(*this, m_nLength); }
  Iterator IteratorAt(int32_t position) const { return Iterator(*this, position); }

  // Empties the String and inserts the viewed bytes.
  void CopyTo(String& out) const;
  bool operator==(const InplaceString& other) const;
  bool operator==(const String& other) const;
  bool operator!=(const InplaceString& other) const { return !(*this == other); }
  bool operator!=(const String& other) const { return !(*this == other); }
  // The view begins with the text ignoring case, compared over the text's byte length.
  bool StartsWithNoCase(const char* text) const;
  // The byte at position (negative: from the end); 0 outside the view.
  char GetByteAt(int32_t position) const;
  uint32_t DecodeCharAt(int32_t position, int32_t* outLength, bool raw = false) const;
  // 0 at or past the end.
  int32_t CharLengthAt(int32_t position, bool raw = false) const;
  int32_t GetCharStart(int32_t position, bool raw = false) const;
  int32_t CompareNoCase(const InplaceString& other, int32_t limit = -1) const;
  // Iterator at the first byte occurrence of the code point's UTF-8 bytes at or after start; End() when absent.
  Iterator Find(uint32_t codePoint, const Iterator& start) const;
  // Drops the front of the view through the iterator's character; the iterator
  // moves to the new beginning.
  void EraseThrough(Iterator& lastChar);

  const char* m_Buffer = nullptr;
  int32_t m_nSize = 0;
  int32_t m_nLength = 0;
};
