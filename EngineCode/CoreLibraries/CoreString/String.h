#pragma once
// String: the engine's one text type. Holds UTF-8 bytes in a std::string (the
// bytes are UTF-8 by convention only; any byte sequence can be stored). Sizes,
// offsets and counts are bytes unless an operation says otherwise.
//
// The character view: at a byte position a character is either an HTML
// character reference that ParseHTMLEntity recognises (one character, its whole
// length) or one UTF-8 sequence whose length comes from its lead byte.

#include <cstdarg>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <utility>
#include <vector>

// ---- Free UTF-8 / UTF-16 helpers ------------------------------------------

// Length of the UTF-8 sequence that starts with `lead` (1 for a stray continuation byte).
int32_t GetUTF8SequenceLength(uint8_t lead);
// False only for continuation bytes 0x80-0xBF.
bool IsUTF8CharStart(uint8_t byte);
// Code point of the sequence at p by the lead-byte table; continuation bytes are
// not checked. Never reads past a NUL (missing bytes count as 0). Null gives 0.
uint32_t DecodeUTF8Char(const char* p);
// The same for a buffer that ends at `end` (bytes at or past it count as 0).
uint32_t DecodeUTF8Char(const char* p, const char* end);
// Writes 1-4 bytes (no range check, no NUL); returns the count.
int32_t EncodeUTF8Char(char* buffer, uint32_t codePoint);
// High unit in the upper 16 bits, low unit in the lower 16 bits.
uint32_t CodePointToSurrogates(uint32_t codePoint);
uint32_t SurrogatesToCodePoint(uint32_t high, uint32_t low);

// Recognises "&name;" (table names, case-sensitive) and "&#ddd;" (1-10 decimal
// digits, value not 0). Returns the code point and stores the reference's byte
// length, or returns 0 when no reference starts at p. The second form never
// reads at or past `end`.
uint32_t ParseHTMLEntity(const char* p, int32_t* outLength);
uint32_t ParseHTMLEntity(const char* p, const char* end, int32_t* outLength);

struct HTMLEntity_t {
  std::string m_Name;
  uint32_t m_nCodePoint;
};
// Process-wide table sorted by name, then code point; built on first use.
const std::vector<HTMLEntity_t>& GetHTMLEntityTable();
int32_t GetMaxHTMLEntityNameLength();

// Replaces every byte that does not start a well-formed UTF-8 sequence by '?'
// (only the top bit of following bytes is tested).
void SanitizeUTF8(std::string& text);
// The test for one position: replaces the byte at pos by '?' when it fails;
// returns how many bytes to move on.
int32_t SanitizeUTF8Char(std::string& text, size_t pos);

// Buffer converters. Each writes at most `capacity` units/bytes, always ends the
// output with a zero unit/NUL and returns a pointer to that last zero. A null
// buffer, zero capacity or null source returns `buffer` and writes nothing.
char16_t* ConvertUTF8ToUTF16(char16_t* buffer, int32_t capacity, const char* source);
char* ConvertUTF16ToUTF8(char* buffer, int32_t capacity, const char16_t* source);

// Roman numeral of a positive value; empty for 0 or below.
class String;
String FormatRomanNumeral(int32_t value);

// ---- String -----------------------------------------------------------------

class String {
 public:
  // Iterates characters of the character view. At the end the code point is 0
  // and the length 1. Stale after any change to the text not made through an
  // operation that returns a fresh iterator.
  class Iterator {
   public:
    Iterator(const String& text, int32_t position);
    Iterator(const Iterator&) = default;
    // Both iterators must belong to the same text.
    Iterator& operator=(const Iterator& cOther);
    bool operator==(const Iterator& other) const { return &m_String == &other.m_String && m_nPos == other.m_nPos; }
    bool operator!=(const Iterator& other) const { return !(*this == other); }

    // Moves to the next character; an end iterator stays at the end.
    void Advance();
    // Moves to the start of the previous character (a reference's "&", or over
    // continuation bytes); stays at 0 at the beginning.
    void Retreat();
    Iterator& operator++() {
      Advance();
      return *this;
    }
    Iterator& operator--() {
      Retreat();
      return *this;
    }

    int32_t GetPosition() const { return m_nPos; }
    uint32_t GetChar() const { return m_nChar; }
    uint32_t operator*() const { return m_nChar; }
    int32_t GetCharLength() const { return m_nLength; }
    bool IsEnd() const;

    const String& m_String;
    int32_t m_nPos;
    uint32_t m_nChar;
    int32_t m_nLength;

   private:
    void Decode();
  };

  // One tokenizer result: the token's text and the byte offset of its first byte.
  struct Token_t;

  // Construction and assignment.
  String() = default;
  String(const char* text);  // NOLINT: null gives the empty text
  String(const char* text, int32_t count);
  String(int32_t count, char byte);
  String(const std::string& text) : m_Str(text) {}        // NOLINT
  String(std::string&& text) : m_Str(std::move(text)) {}  // NOLINT
  String(const String& other, int32_t position, int32_t count = -1);
  String(const char* first, const char* last);
  String(const Iterator& cBegin, const Iterator& cEnd);
  explicit String(const char16_t* units, int32_t count = -1);
  String(const String&) = default;
  String(String&&) noexcept = default;

  String& operator=(const String&) = default;
  String& operator=(String&&) noexcept = default;
  String& operator=(const std::string& text);
  String& operator=(const char* text);
  String& operator=(const char16_t* units);
  String& Assign(const String& other, int32_t position, int32_t count = -1);
  String& Assign(const char* text, int32_t count);
  String& Assign(int32_t count, char byte);

  // Appending and inserting.
  String& operator+=(const String& other);
  String& operator+=(const std::string& other);
  String& operator+=(const char* text);
  String& operator+=(char byte);
  String operator+(const String& other) const;
  String operator+(const std::string& other) const;
  String operator+(const char* text) const;
  String& Append(const char* first, const char* last);
  String& Append(const Iterator& cBegin, const Iterator& cEnd);
  String& Insert(int32_t position, const char* text);
  String& Insert(int32_t position, const char* text, int32_t count);
  String& Insert(char* where, const char* first, const char* last);
  // Converts UTF-16 units to UTF-8 and inserts them; count -1 runs to the zero unit.
  String& InsertUTF16(int32_t position, const char16_t* units, int32_t count = -1);

  // Access and size.
  const std::string& GetStdString() const { return m_Str; }
  std::string& GetMutableStdString() { return m_Str; }
  std::string AsStdString() const { return m_Str; }
  const char* GetCString() const { return m_Str.c_str(); }
  int32_t GetSize() const { return static_cast<int32_t>(m_Str.size()); }
  int32_t GetLength() const { return static_cast<int32_t>(m_Str.size()); }
  bool IsEmpty() const { return m_Str.empty(); }
  // Pointer to the byte at offset; a negative offset counts back from the end.
  char* GetBuffer(int32_t offset = 0);
  const char* GetBuffer(int32_t offset = 0) const;
  char* begin() { return m_Str.data(); }
  char* end() { return m_Str.data() + m_Str.size(); }
  const char* begin() const { return m_Str.data(); }
  const char* end() const { return m_Str.data() + m_Str.size(); }
  // Cuts to n bytes or pads with NUL bytes.
  String& SetLength(int32_t n);
  void Resize(int32_t n);
  String& Erase(int32_t position, int32_t count = -1);
  void Reserve(int32_t n) { m_Str.reserve(n > 0 ? static_cast<size_t>(n) : 0); }
  void Clear() { m_Str.clear(); }

  // Byte-wise comparison (unsigned bytes, then the shorter first); the key order of maps.
  bool operator==(const String& other) const { return m_Str == other.m_Str; }
  bool operator!=(const String& other) const { return m_Str != other.m_Str; }
  bool operator<(const String& other) const { return m_Str < other.m_Str; }
  bool operator>(const String& other) const { return m_Str > other.m_Str; }
  bool operator<=(const String& other) const { return m_Str <= other.m_Str; }
  bool operator>=(const String& other) const { return m_Str >= other.m_Str; }
  bool operator==(const std::string& other) const { return m_Str == other; }
  bool operator!=(const std::string& other) const { return m_Str != other; }
  bool operator<(const std::string& other) const { return m_Str < other; }
  bool operator>(const std::string& other) const { return m_Str > other; }
  // A null text asserts and compares as the empty text.
  bool operator==(const char* text) const;
  bool operator!=(const char* text) const;
  bool operator<(const char* text) const;
  bool operator>(const char* text) const;
  // strncmp over at most n bytes.
  int32_t CompareN(const char* text, int32_t n) const;
  int32_t CompareN(const String& other, int32_t n) const;
  bool StartsWith(const String& other) const;

  // Trimming of ASCII white space (bytes 0x80 and above are never white space).
  String& TrimLeft();
  String& TrimRight();
  String& Trim();
  String& RemoveWhiteSpace();

  // UTF-16 and the character view.
  int32_t GetUTF16Length() const;
  // Writes at most count units from the byte offset; returns the units written.
  int32_t GetUTF16(int32_t offset, char16_t* buffer, int32_t count) const;
  std::u16string GetWideString() const;
  int32_t CountChars(int32_t position = 0, int32_t count = -1) const;
  uint32_t DecodeCharAt(int32_t position, int32_t* outLength, bool raw = false) const;
  int32_t CharLengthAt(int32_t position, bool raw = false) const;
  int32_t GetCharStart(int32_t position, bool raw = false) const;
  Iterator Begin() const { return Iterator(*this, 0); }
  Iterator End() const { return Iterator(*this, GetLength()); }
  Iterator IteratorAt(int32_t position) const { return Iterator(*this, position); }

  // Formatting (printf). Output of 8192 bytes or more leaves the text unchanged.
  String& FormatV(const char* pzFormat, va_list args);
  String& Format(const char* pzFormat, ...) __attribute__((format(printf, 2, 3)));
  String& AppendFormatV(const char* pzFormat, va_list args);
  String& AppendFormat(const char* pzFormat, ...) __attribute__((format(printf, 2, 3)));
  static String Formatted(const char* pzFormat, ...) __attribute__((format(printf, 1, 2)));
  // The value in the user's number format (separators, grouping, negative order).
  static String FormatLocaleNumber(int32_t value);

  // Case-insensitive comparison and search over the character view. Returns 0
  // when equal up to the limit (which counts bytes of this text only), else the
  // difference of the first unequal upper-cased 16-bit values.
  int32_t CompareNoCase(const String& other, int32_t limit = -1) const;
  int32_t CompareNoCase(const char* text, int32_t limit = -1) const;
  bool StartsWithNoCase(const String& other) const;
  // True when this text begins with the whole other text ignoring case.
  bool EqualsNoCase(const String& other) const { return StartsWithNoCase(other); }
  int32_t Find(const String& other, int32_t start = 0, int32_t end = -1, int32_t maxLength = -1) const;
  int32_t FindNoCase(const String& other, int32_t start = 0, int32_t end = -1, int32_t maxLength = -1) const;
  bool EndsWith(const String& other) const;
  bool EndsWithNoCase(const String& other) const;
  Iterator Find(uint32_t codePoint, const Iterator& cStart) const;
  Iterator Find(uint32_t codePoint) const;
  Iterator FindFirstNotOf(const String& set, const Iterator& cStart) const;

  // Editing through iterators of this text.
  Iterator Erase(const Iterator& i);
  Iterator Erase(const Iterator& cFirst, const Iterator& cLast);  // last's character included
  Iterator Insert(const Iterator& cPos, uint32_t codePoint);
  Iterator SetCharAt(const Iterator& it, uint32_t codePoint);

  // Case mapping and replacement.
  String& MapChars(uint16_t (*mapping)(uint16_t));
  String& ToLower();
  String& ToUpper();
  String GetLower() const;
  String GetUpper() const;
  String& CapitalizeFirst();
  String ReplaceChars(const String& set, uint32_t codePoint) const;

  // Splits at the delimiters (default: space, tab, LF, CR), keeping a quoted run
  // whole; appends to `tokens` and returns its size. maxCount <= 0: no limit.
  int32_t Tokenize(std::vector<Token_t>& tokens, int32_t maxCount = 0, const String& delimiters = String(),
                   bool keepEmpty = false) const;
  int32_t Tokenize(std::vector<String>& tokens, int32_t maxCount = 0, const String& delimiters = String(),
                   bool keepEmpty = false) const;

  // HTML references and markup.
  String EncodeHTMLEntities(const String& set, bool raw = false) const;
  String DecodeHTMLEntities() const;
  String StripTags() const;
  String StripBracketed() const;

 private:
  std::string m_Str;
};

// One tokenizer result: the token's text and the byte offset of its first byte in the source.
struct String::Token_t {
  String m_Text;
  int32_t m_nOffset = 0;
};

bool operator==(const char* text, const String& s);
bool operator!=(const char* text, const String& s);
bool operator<(const char* text, const String& s);
bool operator>(const char* text, const String& s);
String operator+(const char* text, const String& s);
// SanitizeUTF8 on a String's bytes, in place.
void SanitizeUTF8(String& text);
std::ostream& operator<<(std::ostream& os, const String& s);
