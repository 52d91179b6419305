#pragma once
// LDBformat: one localized text parsed into tokens, filled with values and read
// back. Markers: printf-style directives ("%5.2f") bound to positional arguments
// in order, "#N%..." directives bound to argument N, choices "#N{a:x|b:y}" and
// "#name{m:him|f:her}" that pick a wording by flag letters or plural form, tags
// "{name}" filled by name, and markup "<...>" copied through. Malformed markers
// stay literal text, and a marker never bound shows as written.
//
// A text given with SetText is viewed in place (the buffer must outlive the
// formatter); one given as a String is copied first. Values reach boost.format
// only as one typed value under the directive of its token, with width and
// precision capped at k_nMaxDirectiveNumber. Not locked: one thread at a time.

#include <cstdint>
#include <vector>

#include "CorePtr/Ptr.h"
#include "CoreString/InplaceString.h"
#include "CoreString/String.h"

class FlagEntry;

// How a duration is written (any other value writes as e_TimeSpanFull).
enum TimeSpanStyle_e : uint32_t {
  e_TimeSpanFull = 0,          // every nonzero unit, long texts
  e_TimeSpanFullShort = 1,     // every nonzero unit, short texts
  e_TimeSpanRounded = 2,       // one unit rounded up, long texts
  e_TimeSpanClock = 3,         // dd:hh:mm:ss
  e_TimeSpanCompact = 4,       // total hours and minutes, or minutes and seconds
  e_TimeSpanRoundedShort = 5,  // one unit rounded up, short texts
  e_TimeSpanTwoUnits = 6,      // the first nonzero unit and the next one, short texts
};

// A number of seconds split into days, hours, minutes and seconds.
struct TimeSpan_t {
  TimeSpan_t(uint32_t totalSeconds = 0, uint32_t style = e_TimeSpanFull)
      : m_nDays(totalSeconds / 86400),
        m_nHours(totalSeconds % 86400 / 3600),
        m_nMinutes(totalSeconds % 3600 / 60),
        m_nSeconds(totalSeconds % 60),
        m_nTotal(totalSeconds),
        m_nStyle(style) {}
  uint32_t m_nDays;
  uint32_t m_nHours;
  uint32_t m_nMinutes;
  uint32_t m_nSeconds;
  uint32_t m_nTotal;
  uint32_t m_nStyle;
};

class LDBformat {
 public:
  static constexpr uint32_t k_nMaxDirectiveNumber = 1024;

  struct Token {
    int32_t m_Index = -1;    // 0 literal, N bound to argument N, -1 tag or tag choice
    String m_Text;           // current output: the source text until a value is bound
    InplaceString m_Source;  // the whole marker in the text
    InplaceString m_TagName;
    uint8_t m_IsChoice = 0;
  };

  // Steps of the directive grammar.
  enum DirectiveState_e : uint8_t {
    e_DirectiveNone,
    e_DirectiveFlags,
    e_DirectiveWidth,
    e_DirectivePrecision,
    e_DirectiveLength,
    e_DirectiveComplete,
    e_DirectiveInvalid,
  };
  // The next state after one character (only plain single-byte characters count).
  static DirectiveState_e ClassifyDirectiveChar(DirectiveState_e state, uint32_t c, bool plain);

  LDBformat();
  explicit LDBformat(const String& text);
  explicit LDBformat(const char* text);
  LDBformat(const LDBformat& other);
  LDBformat& operator=(const LDBformat& other);

  // Parses a buffer of `capacity` bytes holding a text of `length` bytes, in place.
  void SetText(const char* buffer, uint32_t capacity, uint32_t length);
  // Parses a private copy of the text.
  void SetString(const String& text);
  // Back to the empty formatter: no tokens, empty result.
  void Clear();
  // The next positional binding is argument 1 again.
  LDBformat& RestartArguments();

  LDBformat& BindInt(int32_t value);
  LDBformat& BindUInt(uint32_t value);
  LDBformat& BindUInt64(uint64_t value);
  LDBformat& BindFloat(float value);
  LDBformat& BindString(const String& value);
  LDBformat& BindCString(const char* value);
  LDBformat& BindEntry(const Ptr_c<FlagEntry>& entry);
  LDBformat& BindFlaggedText(const char* text, uint32_t flags);
  // A duration in words of the common category ("TimeFormatDays", ...).
  LDBformat& BindTimeSpan(const TimeSpan_t& span);
  // A local date for the markers '%t' (date and time), '%D' (date) and '%c' (date,
  // hour and minute); any other marker shows "time_value<low 32 bits>", and a time
  // the calendar cannot hold "<Illegal date>".
  LDBformat& BindDate(int64_t time);

  // Fills every tag token whose name equals `name` byte for byte.
  LDBformat& SetTagValue(const String& name, const Ptr_c<FlagEntry>& entry);
  LDBformat& SetTagText(const String& name, const String& text, uint32_t flags);

  // The tokens' texts in order, a space dropped after a space.
  const String& GetString();
  // The index-th brace tag text / plain text around brace tags; an empty view
  // (and an error line) past the end.
  InplaceString GetTag(uint32_t index) const;
  InplaceString GetAntiTag(uint32_t index) const;
  // Parses the source's text again and takes over its token texts.
  void CopyFrom(const LDBformat& source);

  const std::vector<Token>& GetTokens() const { return m_Tokens; }
  const InplaceString& GetSource() const { return m_Source; }

  // The current language's plural index of a number; -1 when the expression fails.
  static int32_t GetPluralIndex(int64_t number);

 private:
  void Parse();
  // Parse's scan, one step per state: each looks at the character at the scan's
  // position and may end the current piece as a token, change the state or send
  // the scan back (see LDBformat.cpp).
  struct ParseScan_s;
  void EmitLiteral(ParseScan_s& s);
  void ScanText(ParseScan_s& s, uint32_t c, bool plain);
  void ScanDirective(ParseScan_s& s, uint32_t c, bool plain);
  void ScanBrace(ParseScan_s& s, uint32_t c);
  void ScanHash(ParseScan_s& s, uint32_t c, bool plain);
  void ScanHashChoice(ParseScan_s& s, uint32_t c);
  void ScanMarkup(ParseScan_s& s, uint32_t c);
  void AddToken(int32_t index, int32_t first, int32_t end, bool choice = false, InplaceString tagName = {});
  InplaceString View(int32_t first, int32_t end) const;
  // Binds text (for plain tokens) and a selector (for choices) to argument m_NextArgument.
  template <class Value>
  LDBformat& BindNumber(const Value& value, const char* defaultDirective, uint32_t selector);
  LDBformat& BindText(const String& text, uint32_t selector);
  LDBformat& BindTag(const String& name, const String& text, uint32_t selector);
  static void EntryTextAndSelector(const Ptr_c<FlagEntry>& entry, String& text, uint32_t& selector);

  InplaceString m_Source;
  std::vector<char> m_OwnedText;
  std::vector<Token> m_Tokens;
  std::vector<InplaceString> m_Tags;
  std::vector<InplaceString> m_AntiTags;
  String m_Result;
  int32_t m_NextArgument = 1;
};

// Flag letters: 'a'..'z' (either case) are bits 0..25, '0'..'5' bits 26..31.
uint32_t FlagLetterBit(char c);
uint32_t FlagsFromLetters(const char* letters);
uint32_t FlagsFromLetters(const String& letters);
String FlagsToLetters(uint32_t flags);

// The selector of a plural index: the bit of the digit flag '0' + index, for
// indices 0..maxIndex, else 0.
uint32_t PluralSelector(int32_t index, int32_t maxIndex);
// Picks the wording of the choice marker `source` ("...{ab:x|c:y}") whose flag
// mask shares the most bits with the selector (the later one on a tie). False,
// and `out` untouched, when the marker has no complete alternative list.
bool ChooseAlternative(const InplaceString& source, uint32_t selector, String& out);
