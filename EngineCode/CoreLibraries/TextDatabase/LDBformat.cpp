// The localized-text formatter, in order:
//   helpers: numbers from a text view, capped directives, a value through
//   boost.format, flag letters and bits, plural selectors, the choice of a
//   wording;
//   the directive classifier, set-up (SetText, SetString, Clear) and tokens;
//   parsing: ParseScan_s and one scanner per state (text, directive, brace,
//   hash, hash choice, markup), then Parse;
//   binding: plural index, numbers, strings, texts, entries and tags by name;
//   reading back: GetString, the tags, CopyFrom.

#include "TextDatabase/LDBformat.h"

#include <algorithm>
#include <bit>
#include <boost/format.hpp>
#include <cctype>
#include <cstring>
#include <limits>
#include <string>

#include "CoreDebug/LogFormat.h"
#include "CoreIO/Expression/ExpressionParser.h"
#include "CoreMemoryManager/CodeName.h"
#include "TextDatabase/FlagEntry.h"
#include "TextDatabase/ldbface.h"

// ---- helpers ----
namespace {

// The states of Parse's loop, each handled by its own Scan method. The scan starts in e_Text and
// comes back to it whenever a piece is finished or given up.
enum ParseState_e { e_Text, e_Directive, e_Brace, e_Hash, e_HashChoice, e_Markup };

// The leading decimal value of a view as atoi reads it (blanks, a sign, digits),
// saturated to the int32 range.
int32_t ViewToInt(const char* p, int32_t length) {
  int32_t i = 0;
  while (i < length && std::isspace(static_cast<uint8_t>(p[i]))) ++i;
  bool negative = false;
  if (i < length && (p[i] == '+' || p[i] == '-')) negative = p[i++] == '-';
  int64_t value = 0;
  for (; i < length && p[i] >= '0' && p[i] <= '9'; ++i) {
    value = value * 10 + (p[i] - '0');
    // Once past the maximum, the value is held at 2147483648, so more digits cannot overflow the
    // 64-bit sum. That is one above the maximum so that a negated value still reaches -2147483648,
    // while the clamp below brings a positive one to 2147483647. A view without digits gives 0.
    if (value > std::numeric_limits<int32_t>::max()) value = int64_t(std::numeric_limits<int32_t>::max()) + 1;
  }
  if (negative) value = -value;
  return static_cast<int32_t>(
      std::clamp<int64_t>(value, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

// The directive ("%-08.3lf") rebuilt with its width and precision capped; empty
// when the text is not exactly one directive of the grammar.
std::string CapDirective(const char* p, int32_t length) {
  std::string out;
  int32_t i = 0;
  if (i >= length || p[i] != '%') return std::string();
  out += p[i++];
  while (i < length && (p[i] == '-' || p[i] == '+' || p[i] == '0')) out += p[i++];
  // Copies a run of digits as a number: leading zeros go, and a long run stays at the cap instead
  // of growing. Without digits nothing is added, so "%.f" keeps its bare point.
  auto number = [&]() {
    uint32_t value = 0;
    bool any = false;
    for (; i < length && p[i] >= '0' && p[i] <= '9'; ++i) {
      any = true;
      value = std::min<uint32_t>(value * 10 + (p[i] - '0'), LDBformat::k_nMaxDirectiveNumber);
    }
    if (any) out += std::to_string(value);
  };
  number();
  if (i < length && p[i] == '.') {
    out += p[i++];
    number();
  }
  while (i < length && p[i] == 'l') out += p[i++];
  // The conversion letter has to be the last character. strchr also matches the terminator of its
  // own string, so a zero byte is ruled out separately.
  if (i != length - 1 || std::strchr("dioxXucsfeEgG", p[i]) == nullptr || p[i] == 0) return std::string();
  out += p[i];
  return out;
}

template <class Value>
String FormatValue(const std::string& directive, const Value& value) {
  boost::format format;
  // Without error bits boost.format does not throw on a bad directive or on an argument that does
  // not fit. This has to be set before parse, which could already throw.
  format.exceptions(boost::io::no_error_bits);
  format.parse(directive);
  format % value;
  return String(format.str());
}

const InplaceString k_EmptyView;

}  // namespace

// Maps 'a' or 'A' to bit 0 and 'z' to bit 25. The digit '0' has code 48, and 48 - 22 = 26, so '0'
// to '5' take bits 26 to 31; '6' to '9' fall outside and give no bit.
uint32_t FlagLetterBit(char c) {
  const int32_t upper = std::toupper(static_cast<uint8_t>(c));
  const int32_t bit = upper >= 'A' ? upper - 'A' : upper - 22;
  return bit >= 0 && bit <= 31 ? 1u << bit : 0u;
}

uint32_t FlagsFromLetters(const char* letters) {
  uint32_t flags = 0;
  // A null pointer gives no flags; the order of the letters and repeats make no difference.
  for (const char* p = letters; p && *p; ++p) flags |= FlagLetterBit(*p);
  return flags;
}

uint32_t FlagsFromLetters(const String& letters) {
  uint32_t flags = 0;
  for (char c : letters) flags |= FlagLetterBit(c);
  return flags;
}

// The reverse of FlagsFromLetters, in lower case and in bit order: 0x04000001 has bits 0 and 26
// and gives "a0".
String FlagsToLetters(uint32_t flags) {
  String letters;
  for (int bit = 0; bit < 32; ++bit)
    if (flags & (1u << bit)) letters += static_cast<char>(bit < 26 ? 'a' + bit : '0' + (bit - 26));
  return letters;
}

uint32_t PluralSelector(int32_t index, int32_t maxIndex) {
  // Index n sets the bit that FlagLetterBit gives for the digit n, which is how a wording marked
  // "1:" is found for plural index 1. An index of -1, when no plural form is known, sets no bit.
  // maxIndex must not exceed 5, as 26 + 5 is the top bit.
  return index >= 0 && index <= maxIndex ? 1u << (26 + index) : 0u;
}

// Scores each wording by how many of its letters are set in the selector and copies the best one.
// For "#1{0:file|1:files}" and plural index 1 the selector is bit 27: "file" scores 0, "files"
// scores 1 and is taken. On false, out is left unchanged, so a binder keeps the token's previous
// text.
bool ChooseAlternative(const InplaceString& source, uint32_t selector, String& out) {
  const char* p = source.GetBuffer();
  const int32_t length = source.GetLength();
  if (length <= 0) return false;
  const void* brace = std::memchr(p, '{', static_cast<size_t>(length));
  if (brace == nullptr) return false;
  int32_t i = static_cast<int32_t>(static_cast<const char*>(brace) - p) + 1;
  int32_t bestScore = -1;
  int32_t bestFirst = 0, bestEnd = 0;
  while (i < length) {
    // The letters end at ':' or a blank. The colon is dropped, while a blank stays as the first
    // character of the wording.
    uint32_t mask = 0;
    while (i < length && p[i] != ':' && p[i] != ' ') mask |= FlagLetterBit(p[i++]);
    if (i >= length) return false;
    if (p[i] == ':') ++i;
    const int32_t first = i;
    while (i < length && p[i] != '|' && p[i] != '}') ++i;
    if (i >= length) return false;
    const int32_t score = std::popcount(mask & selector);
    // On a tie the later wording wins, so a selector of 0 takes the last one in the list.
    if (score >= bestScore) {
      bestScore = score;
      bestFirst = first;
      bestEnd = i;
    }
    ++i;
  }
  if (bestScore < 0) return false;
  out = String(p + bestFirst, bestEnd - bestFirst);
  return true;
}

// ---- the directive classifier, set-up and tokens ----
LDBformat::DirectiveState_e LDBformat::ClassifyDirectiveChar(DirectiveState_e state, uint32_t c, bool plain) {
  // Directives consist of single-byte characters, so a longer character breaks one off.
  if (!plain) return e_DirectiveInvalid;
  // A conversion letter ends the directive in whatever state it is. The test for 0 is needed
  // because strchr would find the string's terminator.
  if (c != 0 && std::strchr("tdDioxXucsfeEgG", static_cast<int>(c)) != nullptr) return e_DirectiveComplete;
  // The states move forward from flags to width, precision and length, and may skip some.
  // "%-08.3lf" stays in flags for '-' and '0', goes to width at '8', precision at '.' and '3',
  // length at 'l', and is complete at 'f'.
  switch (state) {
    case e_DirectiveFlags:
      if (c == '-' || c == '+' || c == '0') return e_DirectiveFlags;
      if (c >= '1' && c <= '9') return e_DirectiveWidth;
      if (c == '.') return e_DirectivePrecision;
      if (c == 'l') return e_DirectiveLength;
      return e_DirectiveInvalid;
    case e_DirectiveWidth:
      if (c >= '0' && c <= '9') return e_DirectiveWidth;
      if (c == '.') return e_DirectivePrecision;
      if (c == 'l') return e_DirectiveLength;
      return e_DirectiveInvalid;
    case e_DirectivePrecision:
      if (c >= '0' && c <= '9') return e_DirectivePrecision;
      if (c == 'l') return e_DirectiveLength;
      return e_DirectiveInvalid;
    case e_DirectiveLength:
      return c == 'l' ? e_DirectiveLength : e_DirectiveInvalid;
    default:
      return e_DirectiveInvalid;
  }
}

LDBformat::LDBformat() = default;

LDBformat::LDBformat(const String& text) { SetString(text); }

LDBformat::LDBformat(const char* text) { SetString(String(text)); }

LDBformat::LDBformat(const LDBformat& other) { CopyFrom(other); }

LDBformat& LDBformat::operator=(const LDBformat& other) {
  if (this != &other) CopyFrom(other);
  return *this;
}

void LDBformat::SetText(const char* buffer, uint32_t capacity, uint32_t length) {
  // An empty m_OwnedText marks the text as borrowed, which CopyFrom relies on. The tokens and tags
  // then point into the caller's buffer, so it has to outlive their use.
  m_OwnedText.clear();
  m_Source = InplaceString(buffer, static_cast<int32_t>(length));
  m_Source.m_nSize = static_cast<int32_t>(capacity);
  Parse();
}

void LDBformat::SetString(const String& text) {
  m_OwnedText.assign(text.begin(), text.end());
  // The terminator makes m_OwnedText non-empty even for an empty string, so owned text can be told
  // from borrowed. It is added before the view is taken, because growing the vector may move the
  // bytes.
  m_OwnedText.push_back('\0');
  m_Source = InplaceString(m_OwnedText.data(), text.GetLength());
  m_Source.m_nSize = static_cast<int32_t>(m_OwnedText.size());
  Parse();
}

void LDBformat::Clear() {
  m_Source = InplaceString();
  m_OwnedText.clear();
  m_Tokens.clear();
  m_Tags.clear();
  m_AntiTags.clear();
  m_Result.Clear();
  m_NextArgument = 1;
}

// Lets the same format be bound again from argument 1 without a new parse; texts bound earlier
// stay until a new value replaces them.
LDBformat& LDBformat::RestartArguments() {
  m_NextArgument = 1;
  return *this;
}

InplaceString LDBformat::View(int32_t first, int32_t end) const {
  InplaceString view(m_Source.GetBuffer() + first, end - first);
  return view;
}

void LDBformat::AddToken(int32_t index, int32_t first, int32_t end, bool choice, InplaceString tagName) {
  Token token;
  // The index decides who may fill the token: 0 is literal text, a positive number is an argument,
  // and -1 is a tag found by name. Binding counts arguments from 1, so it passes over the other
  // two kinds.
  token.m_Index = index;
  token.m_Source = View(first, end);
  // The text starts as a copy of the source, so a directive that is never bound shows up as it was
  // written.
  token.m_Text = String(m_Source.GetBuffer() + first, end - first);
  token.m_TagName = tagName;
  token.m_IsChoice = choice ? 1 : 0;
  m_Tokens.push_back(std::move(token));
}

// ---- parsing ----
// Where the scan is: the character at m_nPos, the one after it at m_nNext (a
// step may move that), the start of the piece being read, and what a directive,
// brace or hash piece has remembered so far.
struct LDBformat::ParseScan_s {
  ParseState_e m_eState = e_Text;
  DirectiveState_e m_eSub = e_DirectiveNone;
  int32_t m_nPos = 0;
  int32_t m_nNext = 0;
  int32_t m_nPieceStart = 0;
  // Where the text since the last plain brace tag begins; it becomes the next anti-tag.
  int32_t m_nAntitagStart = 0;
  // Counts plain '%' directives. Those written "#n%" name their argument and do not advance it.
  int32_t m_nDirectiveNumber = 1;
  int32_t m_nRememberedNumber = 0;
  InplaceString m_RememberedName;
  bool m_bBraceHasPercent = false;

  // Back to the piece start, which stays literal text.
  void Rescan() {
    // Going on one byte after the start steps over the opening character, which would otherwise
    // open the same piece again without end. In "5% x" the blank after '%' is invalid, the scan
    // resumes at that blank, and "% x" becomes one literal.
    m_nNext = m_nPieceStart + 1;
    m_eState = e_Text;
  }
  // The piece, ended by the character just read, is a token: the scan goes on as text.
  void EndPiece() {
    // The closing character belongs to the token, so the next piece starts after it.
    m_nPieceStart = m_nNext;
    m_eState = e_Text;
  }
};

// The text before the current character is a literal token.
void LDBformat::EmitLiteral(ParseScan_s& s) {
  // The token may be empty, for example when the text begins with a directive. The opening
  // character is left out and starts the next piece.
  AddToken(0, s.m_nPieceStart, s.m_nPos);
  s.m_nPieceStart = s.m_nPos;
}

void LDBformat::ScanText(ParseScan_s& s, uint32_t c, bool plain) {
  if (!plain) return;
  if (c == '#') {
    EmitLiteral(s);
    // In the hash state, e_DirectiveNone means that no '%' has been seen yet.
    s.m_eSub = e_DirectiveNone;
    s.m_eState = e_Hash;
  } else if (c == '%') {
    EmitLiteral(s);
    s.m_eSub = e_DirectiveFlags;
    s.m_eState = e_Directive;
  } else if (c == '<') {
    EmitLiteral(s);
    s.m_eState = e_Markup;
  } else if (c == '{') {
    EmitLiteral(s);
    s.m_bBraceHasPercent = false;
    s.m_eState = e_Brace;
  }
}

// A '%' directive, numbered in order of appearance.
void LDBformat::ScanDirective(ParseScan_s& s, uint32_t c, bool plain) {
  s.m_eSub = ClassifyDirectiveChar(s.m_eSub, c, plain);
  if (s.m_eSub == e_DirectiveComplete) {
    AddToken(s.m_nDirectiveNumber++, s.m_nPieceStart, s.m_nNext);
    s.m_eSub = e_DirectiveNone;
    s.EndPiece();
  } else if (s.m_eSub == e_DirectiveInvalid) {
    s.m_eSub = e_DirectiveNone;
    s.Rescan();
  }
}

// A brace tag "{name}" (its tag after the first blank, the text before it an
// anti-tag), or a brace with a '%' in it, named from its second character on.
void LDBformat::ScanBrace(ParseScan_s& s, uint32_t c) {
  if (c == '%') {
    // One '%' anywhere before the closing brace switches the whole brace to the second form.
    s.m_bBraceHasPercent = true;
    return;
  }
  if (c != '}') return;
  const char* text = m_Source.GetBuffer();
  const int32_t p = s.m_nPieceStart, e = s.m_nPos;
  InplaceString name;
  // In "Hit {b red} now" the name is "b red", the tag is "red", and the anti-tags are "Hit " and "
  // now". Without a blank an empty tag is still added, which keeps tags and anti-tags in step.
  if (!s.m_bBraceHasPercent) {
    name = View(p + 1, e);
    m_AntiTags.push_back(View(s.m_nAntitagStart, p));
    const void* space = std::memchr(text + p, ' ', static_cast<size_t>(e - p));
    const int32_t tagStart = space ? static_cast<int32_t>(static_cast<const char*>(space) - text) + 1 : e;
    m_Tags.push_back(View(tagStart, e));
    s.m_nAntitagStart = s.m_nNext;
  } else {
    // Skips one whole character after the brace, however many bytes it has: "{%name}" is named
    // "name". No tag or anti-tag is added, so this brace stays inside the surrounding anti-tag.
    const int32_t first = p + 1 < e ? p + 1 + m_Source.CharLengthAt(p + 1) : e;
    name = View(std::min(first, e), e);
  }
  AddToken(-1, p, s.m_nNext, false, name);
  s.EndPiece();
}

// "#n%..." (a directive of argument n) or "#{" (a choice, rescanned from its brace).
void LDBformat::ScanHash(ParseScan_s& s, uint32_t c, bool plain) {
  if (c == '{') {
    // Going back to the character after '#' lets ScanHashChoice meet the brace itself and take the
    // text before it as number or name.
    s.m_nNext = s.m_nPieceStart + 1;
    s.m_eState = e_HashChoice;
  } else if (c == '%') {
    // "#2%d" gives 2, whatever its place in the text. Without a number the result is 0, and the
    // token is left as literal text by the binders.
    s.m_nRememberedNumber = ViewToInt(m_Source.GetBuffer() + s.m_nPieceStart + 1, s.m_nPos - s.m_nPieceStart - 1);
    s.m_eSub = e_DirectiveFlags;
  } else if (s.m_eSub != e_DirectiveNone) {
    s.m_eSub = ClassifyDirectiveChar(s.m_eSub, c, plain);
    if (s.m_eSub == e_DirectiveComplete) {
      AddToken(s.m_nRememberedNumber, s.m_nPieceStart, s.m_nNext);
      s.m_eSub = e_DirectiveNone;
      s.EndPiece();
    } else if (s.m_eSub == e_DirectiveInvalid) {
      s.m_eSub = e_DirectiveNone;
      s.Rescan();
    }
  }
}

// "#n{...}" or "#name{...}": a choice of argument n, or of the tag of that name.
void LDBformat::ScanHashChoice(ParseScan_s& s, uint32_t c) {
  if (c == '{') {
    s.m_RememberedName = View(s.m_nPieceStart + 1, s.m_nPos);
    s.m_nRememberedNumber = ViewToInt(m_Source.GetBuffer() + s.m_nPieceStart + 1, s.m_nPos - s.m_nPieceStart - 1);
  } else if (c == '}') {
    // A leading number other than 0 selects an argument, so "#2{...}" belongs to argument 2;
    // "#item{...}" reads as 0 and is bound by the name "item".
    if (s.m_nRememberedNumber != 0)
      AddToken(s.m_nRememberedNumber, s.m_nPieceStart, s.m_nNext, true);
    else
      AddToken(-1, s.m_nPieceStart, s.m_nNext, true, s.m_RememberedName);
    s.EndPiece();
  }
}

// "<...>" markup, a literal token of its own; a '%' in it starts a directive, and
// a '<' after it (or the end of the text) makes it plain text.
void LDBformat::ScanMarkup(ParseScan_s& s, uint32_t c) {
  if (c == '>') {
    AddToken(0, s.m_nPieceStart, s.m_nNext);
    s.EndPiece();
  } else if (c == '%') {
    // "<a href=%s>" becomes the literal "<a href=", a directive, and then ">" as ordinary text.
    EmitLiteral(s);
    s.m_eSub = e_DirectiveFlags;
    s.m_eState = e_Directive;
  } else if (int32_t nextLength = 0;
             s.m_nNext >= m_Source.GetLength() || m_Source.DecodeCharAt(s.m_nNext, &nextLength) == '<') {
    s.Rescan();
  }
}

void LDBformat::Parse() {
  CodeNameScope_c codeName(e_CodeName_LDBInitInplace);
  m_Tokens.clear();
  m_Tags.clear();
  m_AntiTags.clear();
  m_Tokens.reserve(5);
  m_Tags.reserve(1);
  m_AntiTags.reserve(1);
  m_NextArgument = 1;

  const int32_t length = m_Source.GetLength();
  ParseScan_s s;
  while (s.m_nPos < length) {
    int32_t charLength = 1;
    const uint32_t c = m_Source.DecodeCharAt(s.m_nPos, &charLength);
    // The scan has to advance by at least one byte, even if decoding reports no length.
    if (charLength < 1) charLength = 1;
    const bool plain = charLength == 1;
    s.m_nNext = s.m_nPos + charLength;
    switch (s.m_eState) {
      case e_Text:
        ScanText(s, c, plain);
        break;
      case e_Directive:
        ScanDirective(s, c, plain);
        break;
      case e_Brace:
        ScanBrace(s, c);
        break;
      case e_Hash:
        ScanHash(s, c, plain);
        break;
      case e_HashChoice:
        ScanHashChoice(s, c);
        break;
      case e_Markup:
        ScanMarkup(s, c);
        break;
    }
    // A Scan method may have set m_nNext back to read part of the text again, so the position is
    // taken from there.
    s.m_nPos = s.m_nNext;
  }
  // The rest of the text, possibly empty, is a literal token. It also takes in a piece the text
  // ended in the middle of: "50%" gives "50" and "%".
  AddToken(0, s.m_nPieceStart, length);
  // The text after the last tag closes the list, so there is one more anti-tag than there are
  // tags.
  m_AntiTags.push_back(View(s.m_nAntitagStart, length));
  m_Tokens.shrink_to_fit();
  m_Tags.shrink_to_fit();
  m_AntiTags.shrink_to_fit();
}

// ---- binding ----
int32_t LDBformat::GetPluralIndex(int64_t number) {
  // The variable N is shared by everyone who uses the expression parser, so the lock is held from
  // setting it until the expression has been evaluated. Without an expression, or when it fails,
  // the result is -1, which selects no plural form.
  LDB_n::ScopedLock lock;
  const LanguageEntry language = LDB_n::GetCurrentLanguage();
  if (language.m_PluralExpression.IsEmpty()) return -1;
  ExpressionParser::SetVariable("N", Variant(number));
  Variant result;
  if (!ExpressionParser::Evaluate(language.m_PluralExpression, &result)) return -1;
  return result.GetInt32();
}

template <class Value>
LDBformat& LDBformat::BindNumber(const Value& value, const char* defaultDirective, uint32_t selector) {
  // All tokens are visited, because one argument can appear more than once. In "%d
  // #1{0:file|1:files}" both pieces belong to argument 1: bound to 3 with plural index 1, the
  // result is "3 files".
  for (Token& token : m_Tokens) {
    if (token.m_Index != m_NextArgument) continue;
    if (token.m_IsChoice) {
      ChooseAlternative(token.m_Source, selector, token.m_Text);
      continue;
    }
    // The directive starts at the token's (last) '%'; the view stays cut there.
    const char* p = token.m_Source.GetBuffer();
    const int32_t length = token.m_Source.GetLength();
    int32_t percent = length - 1;
    while (percent >= 0 && p[percent] != '%') --percent;
    // "#2%05d" is cut to "%05d". A later bind finds the '%' at the front and leaves the view as it
    // is.
    token.m_Source = percent >= 0 ? InplaceString(p + percent, length - percent) : InplaceString();
    // Date letters ('t', 'D') and anything but one whole directive take the default.
    const InplaceString& directive = token.m_Source;
    // A "%s" bound to a number also takes the default directive, so BindInt(7) writes "7" through
    // "%d".
    const std::string capped = directive.IsEmpty() || directive.GetByteAt(1) == 's'
                                   ? std::string()
                                   : CapDirective(directive.GetBuffer(), directive.GetLength());
    token.m_Text = FormatValue(capped.empty() ? std::string(defaultDirective) : capped, value);
  }
  // The count advances even if no token used the value, so later values keep their places.
  ++m_NextArgument;
  return *this;
}

LDBformat& LDBformat::BindInt(int32_t value) {
  return BindNumber(value, "%d", PluralSelector(GetPluralIndex(value), 5));
}

LDBformat& LDBformat::BindUInt(uint32_t value) {
  // The cast to 64 bits keeps 4294967295 positive for the plural expression.
  return BindNumber(value, "%u", PluralSelector(GetPluralIndex(static_cast<int64_t>(value)), 4));
}

LDBformat& LDBformat::BindUInt64(uint64_t value) {
  // Zero-extended into the signed 64-bit variable, as the expression sees it.
  return BindNumber(value, "%llu", PluralSelector(GetPluralIndex(static_cast<int64_t>(value)), 4));
}

// The selector is 0, so a choice on a float takes its last wording.
LDBformat& LDBformat::BindFloat(float value) { return BindNumber(value, "%f", 0); }

LDBformat& LDBformat::BindString(const String& value) {
  // An embedded entry is bound as an entry so that its own flags can drive the choices. If parsing
  // gives the shared empty entry, the string is treated as ordinary text below.
  if (!value.IsEmpty() && value.GetCString()[0] == '<' &&
      (value.CompareN("<localized", 10) == 0 || value.CompareN("<stringentry", 12) == 0)) {
    Ptr_c<FlagEntry> entry = ParseEmbeddedEntry(value, 0);
    if (entry.Get() != g_pEmptyEntry.Get()) return BindEntry(entry);
  }
  // Going through BindNumber lets a width such as the one in "%10s" apply to the string.
  return BindNumber(std::string(ResolveEmbeddedMarkup(value).GetStdString()), "%s", 0);
}

LDBformat& LDBformat::BindCString(const char* value) { return BindString(String(value)); }

void LDBformat::EntryTextAndSelector(const Ptr_c<FlagEntry>& entry, String& text, uint32_t& selector) {
  // Both outputs are reset first, so a null entry or an entry type not handled below gives empty
  // text and no flags.
  text.Clear();
  selector = 0;
  if (entry.Get() == nullptr) return;
  switch (entry->GetEntryType()) {
    case 1: {
      // The lock is held while the record is read; text and flags are copied out before it is
      // released.
      LDB_n::ScopedLock lock;
      const LDBString_t* record =
          LDB_n::GetRecord(entry->GetCategory(), entry->GetId(), entry->GetFlags(), entry->GetKey());
      text = record->GetStoredText();
      selector = record->m_nFlags;
      break;
    }
    case 2:
      text = entry->GetText();
      selector = entry->GetFlags();
      break;
    default:
      break;
  }
}

LDBformat& LDBformat::BindText(const String& text, uint32_t selector) {
  for (Token& token : m_Tokens) {
    if (token.m_Index != m_NextArgument) continue;
    if (token.m_IsChoice)
      ChooseAlternative(token.m_Source, selector, token.m_Text);
    else
      token.m_Text = text;
  }
  ++m_NextArgument;
  return *this;
}

LDBformat& LDBformat::BindEntry(const Ptr_c<FlagEntry>& entry) {
  String text;
  uint32_t selector = 0;
  EntryTextAndSelector(entry, text, selector);
  return BindText(text, selector);
}

LDBformat& LDBformat::BindFlaggedText(const char* text, uint32_t flags) { return BindText(String(text), flags); }

LDBformat& LDBformat::BindTag(const String& name, const String& text, uint32_t selector) {
  for (Token& token : m_Tokens) {
    // Views carry no terminator, so the lengths are compared before the bytes. Literals and
    // numbered tokens have empty names and are ruled out, even when the name asked for is empty.
    // The argument count is not touched, so tags can be bound in any order.
    if (token.m_TagName.GetLength() != name.GetLength() || token.m_TagName.IsEmpty() ||
        std::memcmp(token.m_TagName.GetBuffer(), name.GetCString(), static_cast<size_t>(name.GetLength())) != 0)
      continue;
    if (token.m_IsChoice)
      ChooseAlternative(token.m_Source, selector, token.m_Text);
    else
      token.m_Text = text;
  }
  return *this;
}

LDBformat& LDBformat::SetTagValue(const String& name, const Ptr_c<FlagEntry>& entry) {
  String text;
  uint32_t selector = 0;
  EntryTextAndSelector(entry, text, selector);
  return BindTag(name, text, selector);
}

LDBformat& LDBformat::SetTagText(const String& name, const String& text, uint32_t flags) {
  if (!text.IsEmpty() && text.GetCString()[0] == '<' &&
      (text.CompareN("<localized", 10) == 0 || text.CompareN("<stringentry", 12) == 0)) {
    Ptr_c<FlagEntry> entry = ParseEmbeddedEntry(text, 0);
    // The entry's own flags are used in this case and the flags argument is ignored.
    if (entry.Get() != g_pEmptyEntry.Get()) return SetTagValue(name, entry);
  }
  return BindTag(name, ResolveEmbeddedMarkup(text), flags);
}

// ---- reading back ----
const String& LDBformat::GetString() {
  m_Result.Clear();
  std::string& out = m_Result.GetMutableStdString();
  for (const Token& token : m_Tokens)
    for (char c : token.m_Text) {
      // Runs of blanks shrink to one, also across tokens: "a ", an empty value and " b" give "a
      // b", so an empty argument leaves no double gap.
      if (c == ' ' && !out.empty() && out.back() == ' ') continue;
      out += c;
    }
  // The reference is to a member that the next call rewrites.
  return m_Result;
}

InplaceString LDBformat::GetTag(uint32_t index) const {
  if (index < m_Tags.size()) return m_Tags[index];
  LogFormat2(DB_ERROR, "LDB", "Asked for Tag %u, when only %u are available.\n", index,
             static_cast<uint32_t>(m_Tags.size()));
  return k_EmptyView;
}

InplaceString LDBformat::GetAntiTag(uint32_t index) const {
  if (index < m_AntiTags.size()) return m_AntiTags[index];
  LogFormat2(DB_ERROR, "LDB", "Asked for AntiTag %u, when only %u are available.\n", index,
             static_cast<uint32_t>(m_AntiTags.size()));
  return k_EmptyView;
}

void LDBformat::CopyFrom(const LDBformat& source) {
  if (source.m_Source.GetBuffer() == nullptr) {
    Clear();
    return;
  }
  // Borrowed text stays borrowed: the copy looks at the same outside buffer as the source.
  if (source.m_OwnedText.empty()) {
    const InplaceString view = source.m_Source;
    SetText(view.GetBuffer(), static_cast<uint32_t>(view.GetSize()), static_cast<uint32_t>(view.GetLength()));
  } else {
    m_OwnedText = source.m_OwnedText;
    // The view and the tokens have to point into this object's copy, not the source's, which is
    // why the text is parsed again instead of copying the tokens.
    m_Source = InplaceString(m_OwnedText.data(), source.m_Source.GetLength());
    m_Source.m_nSize = static_cast<int32_t>(m_OwnedText.size());
    Parse();
  }
  // Parsing put the unbound texts back, so the values already bound are copied over, matched by
  // position in the token list.
  if (m_Tokens.size() == source.m_Tokens.size()) {
    for (size_t i = 0; i < m_Tokens.size(); ++i) m_Tokens[i].m_Text = source.m_Tokens[i].m_Text;
  } else {
    LogFormat3(DB_ERROR, "LDB", "LDBformat failed copying, token number inconsistent: %u != %u. Source: %s.\n",
               static_cast<uint32_t>(m_Tokens.size()), static_cast<uint32_t>(source.m_Tokens.size()),
               std::string(source.m_Source.GetBuffer() ? source.m_Source.GetBuffer() : "",
                           static_cast<size_t>(source.m_Source.GetLength())));
  }
}
