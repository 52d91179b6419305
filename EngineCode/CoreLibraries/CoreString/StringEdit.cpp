// Character-level operations of String: case-insensitive comparison and search,
// editing through iterators, case mapping, tokenizing and HTML references.

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>

#include "CoreDebug/Assert.h"
#include "CoreString/CharView.h"
#include "CoreString/String.h"

namespace {
// Site names of this file's assertions, the same on every build.
constexpr const char* k_SrcString = "CoreString\\String";
}  // namespace

namespace {

using charview_n::FoldUpper;

// Scans text character by character while q walks through other, and returns the byte offset of
// the first match or -1. An empty other gives 0 whatever start is. An end of -1 stands for the end
// of the text. maxLength limits how many bytes of other have to match, with -1 for the whole of
// it.
int32_t FindImpl(const String& text, const String& other, int32_t start, int32_t end, int32_t maxLength, bool noCase) {
  if (other.IsEmpty()) return 0;
  int32_t length = text.GetLength();
  if ((end != -1 && end < start) || start > length) return -1;
  if (maxLength == -1 || maxLength > other.GetLength()) maxLength = other.GetLength();
  if (end == -1 || end > length) end = length;
  int32_t p = text.GetCharStart(std::max(start, 0), false);
  if (p >= end) return -1;
  String::Iterator q = other.Begin();
  int32_t matchStart = -1;
  while (true) {
    int32_t n = 1;
    uint32_t c = text.DecodeCharAt(p, &n, false);
    // Each side is decoded and stepped by its own character length, so two forms that fold to the
    // same character match even if their byte counts differ.
    bool same = noCase ? FoldUpper(c) == FoldUpper(q.GetChar()) : c == q.GetChar();
    if (same) {
      if (matchStart < 0) matchStart = p;
      q.Advance();
      // maxLength counts bytes of other, so the match is complete once q has passed that many.
      if (q.GetPosition() >= maxLength) return matchStart;
      p += n;
    } else if (matchStart >= 0) {
      // A broken partial match starts again one character after its own start, not after the
      // mismatch, or an overlapping match would be lost. Searching "aab" in "aaab" fails at offset
      // 2, goes back to offset 1 and returns 1.
      q = other.Begin();
      p = matchStart + GetUTF8SequenceLength(static_cast<uint8_t>(*text.GetBuffer(matchStart)));
      matchStart = -1;
    } else {
      p += n;
    }
    if (p >= end) return -1;
  }
}

// The guards matter to std::string::append: it throws when the offset lies beyond the size, and a
// negative count would turn into a huge size_t. A count that reaches past the end of src is cut by
// append itself.
void AppendRange(std::string& out, const std::string& src, int32_t from, int32_t count) {
  if (from >= static_cast<int32_t>(src.size()) || count <= 0) return;
  out.append(src, static_cast<size_t>(from), static_cast<size_t>(count));
}

// Copies the bytes outside open and close, and drops the marks with what they enclose. A close
// inside double quotes does not end the tag. Tags do not nest: with square brackets, "[a[b]c]"
// ends its tag at the first close and leaves "c]".
String StripBetween(const String& text, char open, char close) {
  const std::string& s = text.GetStdString();
  std::string out;
  out.reserve(s.size());
  bool inTag = false;
  bool inQuote = false;
  size_t tagStart = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (!inTag) {
      if (c == open) {
        inTag = true;
        inQuote = false;
        tagStart = i;
      } else {
        out += c;
      }
    } else if (inQuote) {
      if (c == '"') inQuote = false;
    } else if (c == '"') {
      inQuote = true;
    } else if (c == close) {
      inTag = false;
    }
  }
  // A tag that was not closed before the end is taken as plain text, so everything from its
  // opening mark is put back.
  if (inTag) out.append(s, tagStart, std::string::npos);
  return String(std::move(out));
}

}  // namespace

// ---- Comparison and search ------------------------------------------------------

int32_t String::CompareNoCase(const String& other, int32_t limit) const {
  return charview_n::CompareNoCase(m_Str.data(), GetLength(), other.m_Str.data(), other.GetLength(), limit);
}

int32_t String::CompareNoCase(const char* pzString, int32_t limit) const {
  vkCheckAt(pzString != nullptr, "( pzString != NULL )", k_SrcString, 912);
  // A null argument is reported above and then compared as an empty text, so strlen does not
  // receive a null pointer.
  const char* other = pzString ? pzString : "";
  return charview_n::CompareNoCase(m_Str.data(), GetLength(), other, static_cast<int32_t>(strlen(other)), limit);
}

bool String::StartsWithNoCase(const String& other) const { return CompareNoCase(other, other.GetLength()) == 0; }

int32_t String::Find(const String& other, int32_t start, int32_t end, int32_t maxLength) const {
  return FindImpl(*this, other, start, end, maxLength, false);
}

int32_t String::FindNoCase(const String& other, int32_t start, int32_t end, int32_t maxLength) const {
  return FindImpl(*this, other, start, end, maxLength, true);
}

// Lengths are byte counts. The search begins where a suffix as long as other would start. An empty
// other gives true, because FindImpl answers 0 for it.
bool String::EndsWith(const String& other) const {
  if (GetLength() < other.GetLength()) return false;
  return Find(other, GetLength() - other.GetLength()) != -1;
}

bool String::EndsWithNoCase(const String& other) const {
  if (GetLength() < other.GetLength()) return false;
  return FindNoCase(other, GetLength() - other.GetLength()) != -1;
}

String::Iterator String::Find(uint32_t codePoint, const Iterator& cStart) const {
  vkCheckAt(&cStart.m_String == this, "&cStart.m_String == this", k_SrcString, 970);
  if (IsEmpty()) return End();
  char pattern[4];
  // Code point 0 becomes an empty pattern, which std::string::find matches at once, so the result
  // is then the start position itself.
  size_t n = codePoint == 0 ? 0 : static_cast<size_t>(EncodeUTF8Char(pattern, codePoint));
  size_t from = static_cast<size_t>(std::min(std::max(cStart.m_nPos, 0), GetLength()));
  // A plain byte search is enough here: in UTF-8 lead bytes and continuation bytes have separate
  // ranges, so an encoded character cannot match in the middle of another one.
  size_t found = m_Str.find(pattern, from, n);
  if (found == std::string::npos) return End();
  return Iterator(*this, static_cast<int32_t>(found));
}

String::Iterator String::Find(uint32_t codePoint) const { return Find(codePoint, Begin()); }

String::Iterator String::FindFirstNotOf(const String& set, const Iterator& cStart) const {
  vkCheckAt(&cStart.m_String == this, "&cStart.m_String == this", k_SrcString, 1370);
  // Works on its own iterator, so cStart stays where it is. The result is the first character
  // outside the set, or the end if there is none.
  Iterator it(*this, cStart.m_nPos);
  if (set.IsEmpty()) return it;
  while (!it.IsEnd() && set.Find(it.GetChar(), set.Begin()) != set.End()) it.Advance();
  return it;
}

// ---- Editing through iterators ------------------------------------------------------

String::Iterator String::Erase(const Iterator& i) {
  vkCheckAt(&i.m_String == this, "&i.m_String == this", k_SrcString, 1951);
  // The position is kept before the bytes go. After the removal the same offset belongs to the
  // character that followed, which lets a caller go on from the returned iterator.
  int32_t pos = i.m_nPos;
  Erase(pos, i.m_nLength);
  return Iterator(*this, pos);
}

String::Iterator String::Erase(const Iterator& cFirst, const Iterator& cLast) {
  vkCheckAt((&cFirst.m_String == this) && (&cLast.m_String == this),
            "(&cFirst.m_String == this) && (&cLast.m_String == this)", k_SrcString, 1965);
  int32_t from = cFirst.m_nPos;
  // The range includes the character at cLast. In "abcd" with cFirst at 1 and cLast at 2, to
  // becomes 3, and "ad" remains. If cLast lies far enough before cFirst that to is not greater
  // than from, nothing is erased.
  int32_t to = cLast.m_nPos + cLast.m_nLength;
  if (to > from) Erase(from, to - from);
  return Iterator(*this, from);
}

String::Iterator String::Insert(const Iterator& cPos, uint32_t codePoint) {
  vkCheckAt(&cPos.m_String == this, "&cPos.m_String == this", k_SrcString, 2113);
  char bytes[4];
  int32_t n = EncodeUTF8Char(bytes, codePoint);
  // The position is clamped to the text, since std::string::insert throws beyond the end. The
  // returned iterator stands behind the new character, so repeated inserts through it keep their
  // order.
  int32_t pos = std::min(std::max(cPos.m_nPos, 0), GetLength());
  m_Str.insert(static_cast<size_t>(pos), bytes, static_cast<size_t>(n));
  return Iterator(*this, pos + n);
}

// Replaces one character and returns the iterator behind the new one, which MapChars uses as its
// step forward. At or behind the end nothing is written.
String::Iterator String::SetCharAt(const Iterator& it, uint32_t codePoint) {
  vkCheckAt(&it.m_String == this, "&it.m_String == this", k_SrcString, 1423);
  int32_t pos = it.m_nPos;
  if (pos >= GetLength()) return Iterator(*this, pos);
  char bytes[4];
  int32_t n = EncodeUTF8Char(bytes, codePoint);
  // Bytes are overwritten in place when old and new encodings are equally long and lie wholly in
  // the text. Otherwise the old character is removed first and the new one inserted, which moves
  // the text behind it.
  if (n == it.m_nLength && pos + n <= GetLength()) {
    m_Str.replace(static_cast<size_t>(pos), static_cast<size_t>(n), bytes, static_cast<size_t>(n));
  } else {
    Erase(pos, it.m_nLength);
    m_Str.insert(static_cast<size_t>(pos), bytes, static_cast<size_t>(n));
  }
  return Iterator(*this, pos + n);
}

// ---- Case mapping and replacement -------------------------------------------------------

String& String::MapChars(uint16_t (*mapping)(uint16_t)) {
  // The loop header has no advance step. SetCharAt returns the position behind the character it
  // wrote, which stays right when the mapping changes the byte count.
  for (Iterator it = Begin(); !it.IsEnd();) {
    uint32_t c = it.GetChar();
    // Supplementary characters have no 16-bit mapping and keep their bytes.
    if (c > 0xFFFF) {
      it.Advance();
      continue;
    }
    it = SetCharAt(it, mapping(static_cast<uint16_t>(c)));
  }
  return *this;
}

String& String::ToLower() { return MapChars(&charview_n::ToLower16); }
String& String::ToUpper() { return MapChars(&charview_n::ToUpper16); }

String String::GetLower() const {
  String copy(*this);
  return copy.ToLower();
}

String String::GetUpper() const {
  String copy(*this);
  return copy.ToUpper();
}

String& String::CapitalizeFirst() {
  if (IsEmpty()) return *this;
  Iterator first = Begin();
  // Characters above 0xFFFF are left alone, as in MapChars, because the mapping takes 16 bits and
  // the cast would cut them.
  if (first.GetChar() <= 0xFFFF) SetCharAt(first, charview_n::ToUpper16(static_cast<uint16_t>(first.GetChar())));
  return *this;
}

String String::ReplaceChars(const String& set, uint32_t codePoint) const {
  std::string out;
  out.reserve(m_Str.size());
  char bytes[4];
  int32_t n = EncodeUTF8Char(bytes, codePoint);
  // copied marks the end of the source text already handled, so runs without a hit are appended in
  // one piece. Replacing "," by "-" in "a,b" appends "a" and "-" at offset 1, sets copied to 2,
  // and the call after the loop adds "b".
  int32_t copied = 0;
  for (Iterator it = Begin(); !it.IsEnd(); it.Advance()) {
    if (set.Find(it.GetChar(), set.Begin()) == set.End()) continue;
    AppendRange(out, m_Str, copied, it.m_nPos - copied);
    out.append(bytes, static_cast<size_t>(n));
    copied = it.m_nPos + it.m_nLength;
  }
  AppendRange(out, m_Str, copied, GetLength() - copied);
  return String(std::move(out));
}

// ---- Tokenizing -----------------------------------------------------------------------------

int32_t String::Tokenize(std::vector<Token_t>& tokens, int32_t maxCount, const String& delimiters,
                         bool keepEmpty) const {
  // New tokens are appended to what the vector already holds, and an empty text leaves it
  // untouched. Each token carries its text and the byte offset where it starts.
  if (IsEmpty()) return 0;
  std::vector<uint32_t> delims;
  for (Iterator it = delimiters.Begin(); !it.IsEnd(); it.Advance()) delims.push_back(it.GetChar());
  // Without delimiters the text is split at blanks, tabs and line ends.
  if (delims.empty()) delims = {' ', '\t', '\n', '\r'};
  auto isDelim = [&](uint32_t c) { return std::find(delims.begin(), delims.end(), c) != delims.end(); };

  const int32_t length = GetLength();
  int32_t added = 0;  // the limit counts the tokens of this call only
  auto emit = [&](int32_t from, int32_t to) {
    if (!keepEmpty && to <= from) return;
    tokens.push_back({String(*this, from, std::max(to - from, 0)), from});
    ++added;
  };
  int32_t p = 0;
  int32_t start = 0;
  bool inQuotes = false;
  while (true) {
    if (p >= length) {
      emit(start, length);
      break;
    }
    int32_t n = 1;
    uint32_t c = DecodeCharAt(p, &n, false);
    if (c == '"') {
      if (inQuotes) {
        int32_t next = p + n;
        int32_t nextLength = 1;
        // A quote closes the token only before a delimiter or the end of the text; elsewhere it is
        // an ordinary character of the token. The quotes stay in the token: "a b" in quotes
        // followed by c gives the quoted text with both marks, then c.
        if (next >= length || isDelim(DecodeCharAt(next, &nextLength, false))) {
          inQuotes = false;
          emit(start, std::min(next, length));
          p = next >= length ? next : next + nextLength;
          start = p;
        } else {
          p += n;
        }
      } else {
        // Quoting begins only with a quote at the very start of a token. One in the middle is
        // plain text, and delimiters behind it still split.
        if (p == start) inQuotes = true;
        p += n;
      }
    } else if (!inQuotes && isDelim(c)) {
      emit(start, p);
      p += n;
      start = p;
    } else {
      p += n;
    }
    // The last allowed token takes the rest of the text unsplit. With a limit of 2 and the
    // delimiter ",", "a,b c,d" gives "a" and "b c,d". A maxCount of 0 or less sets no limit.
    if (maxCount > 0 && added == maxCount - 1 && p < length) {
      tokens.push_back({String(*this, start), start});
      break;
    }
  }
  return static_cast<int32_t>(tokens.size());
}

int32_t String::Tokenize(std::vector<String>& tokens, int32_t maxCount, const String& delimiters,
                         bool keepEmpty) const {
  if (IsEmpty()) return 0;
  // Splits into a separate list first, so that only the texts are moved to the caller and the
  // offsets are dropped.
  std::vector<Token_t> found;
  Tokenize(found, maxCount, delimiters, keepEmpty);
  for (Token_t& t : found) tokens.push_back(std::move(t.m_Text));
  return static_cast<int32_t>(tokens.size());
}

// ---- HTML references and markup ---------------------------------------------------------------

String String::EncodeHTMLEntities(const String& set, bool raw) const {
  // The replacement of each character in set is worked out once, before the text is read. A name
  // from the entity table comes first, and a decimal reference is the fallback.
  std::map<uint32_t, std::string> replacements;
  const std::vector<HTMLEntity_t>& table = GetHTMLEntityTable();
  for (Iterator it = set.Begin(); !it.IsEnd(); it.Advance()) {
    uint32_t cp = it.GetChar();
    if (replacements.count(cp)) continue;
    auto named = std::find_if(table.begin(), table.end(), [cp](const HTMLEntity_t& e) { return e.m_nCodePoint == cp; });
    if (named != table.end()) {
      replacements[cp] = "&" + named->m_Name + ";";
    } else {
      // Sixteen bytes hold the longest 32-bit number, 11 characters with its sign, the three
      // characters around it and the terminator.
      char number[16];
      snprintf(number, sizeof number, "&#%d;", static_cast<int>(cp));
      replacements[cp] = number;
    }
  }
  std::string out;
  out.reserve(m_Str.size());
  const int32_t length = GetLength();
  for (int32_t p = 0; p < length;) {
    int32_t n = 1;
    uint32_t cp = DecodeCharAt(p, &n, raw);
    // Carriage returns are left out of the result, even when set contains them.
    if (cp != 13) {
      auto r = replacements.find(cp);
      if (r != replacements.end())
        out += r->second;
      else
        AppendRange(out, m_Str, p, std::min(n, length - p));
    }
    p += n;
  }
  return String(std::move(out));
}

String String::DecodeHTMLEntities() const {
  std::string out;
  out.reserve(m_Str.size());
  const int32_t length = GetLength();
  const char* base = m_Str.data();
  for (int32_t p = 0; p < length;) {
    int32_t n = 0;
    uint32_t cp = ParseHTMLEntity(base + p, base + length, &n);
    // A result of 0 means that no reference starts here, so the character is copied unchanged.
    // Decoded output is not read again: text that was encoded twice loses one level per call.
    if (cp != 0) {
      char bytes[4];
      out.append(bytes, static_cast<size_t>(EncodeUTF8Char(bytes, cp)));
    } else {
      // The length is cut at the end of the text, so that a character with missing last bytes does
      // not cause a read beyond it.
      n = std::min(GetUTF8SequenceLength(static_cast<uint8_t>(base[p])), length - p);
      out.append(base + p, static_cast<size_t>(n));
    }
    p += n;
  }
  return String(std::move(out));
}

String String::StripTags() const { return StripBetween(*this, '<', '>'); }

String String::StripBracketed() const { return StripBetween(*this, '[', ']'); }
