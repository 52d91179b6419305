/*
 * Checks String and its free UTF-8 and UTF-16 functions: construction, editing, comparison,
 * trimming, decoding, iteration and conversion in both directions. Many tests push a table of
 * inputs through several related functions and print the input when one fails, so the tables
 * double as the specification for malformed text. The same bytes can be read in two ways, either
 * raw or with HTML references such as &amp; counted as one character, and the tests pin down both
 * views. Where an assert is part of the expected behaviour, an AssertRecorder_c collects it and
 * its message and line are compared too.
 */
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "CoreString/String.h"
#include "TestSupport/RecordingPrintBackend.h"

namespace {

// Appends one value at a time, so a zero byte is kept and a hex value can't swallow the letters
// after it, as "\xA9b" would in a literal. The cast keeps the bit pattern: 0xC3 becomes -61 where
// char is signed, but is still the byte 0xC3.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s += static_cast<char>(c);
  return s;
}

TEST(String, NullPointersGiveOrAppendNothing) {
  // The typed variable selects the const char* overloads. A bare nullptr would be ambiguous, since
  // String can also be built from const char16_t*.
  const char* none = nullptr;
  String a(none);
  EXPECT_TRUE(a.IsEmpty());
  String b("xyz");
  b = none;
  EXPECT_TRUE(b.IsEmpty());
  String c("ab");
  c += none;
  c.Insert(1, none);
  EXPECT_EQ(c, "ab");
  EXPECT_EQ(none + String("q"), "q");
  EXPECT_EQ(String("q") + none, "q");
  String d(static_cast<const char16_t*>(nullptr));
  EXPECT_TRUE(d.IsEmpty());
}

TEST(String, ConstructorsAndEditing) {
  EXPECT_EQ(String("abcdef", 3), "abc");
  EXPECT_EQ(String(3, 'x'), "xxx");
  String s("hello world");
  // A start offset alone runs to the end of the text: byte 6 of "hello world" is the 'w'.
  EXPECT_EQ(String(s, 6), "world");
  EXPECT_EQ(String(s, 0, 5), "hello");
  EXPECT_EQ(String(s.begin() + 2, s.begin() + 4), "ll");
  EXPECT_EQ(String(s.IteratorAt(6), s.End()), "world");
  // A negative offset counts back from the end, so -1 is byte 10 of the 11.
  EXPECT_EQ(*s.GetBuffer(-1), 'd');
  EXPECT_EQ(String("abc").SetLength(5).GetSize(), 5);
  EXPECT_EQ(String("abcdef").Erase(1, 2), "adef");
  EXPECT_EQ(String("abcdef").Erase(2), "ab");
  String t("ad");
  // The last argument limits how many bytes of the source are taken, so the 'X' is left out and
  // "ad" becomes "a" + "bc" + "d".
  t.Insert(1, "bcX", 2);
  EXPECT_EQ(t, "abcd");
  const char* src = "XYZ";
  // Ranges are half open: src + 2 points at the 'Z', which stays out.
  t.Insert(t.begin() + 1, src, src + 2);
  EXPECT_EQ(t, "aXYbcd");
  String other("123");
  t.Append(other.IteratorAt(1), other.End());
  EXPECT_EQ(t, "aXYbcd23");
}

TEST(String, IteratorsOfDifferentTextsAssert) {
  testsupport::AssertRecorder_c rec;
  // Both texts hold the same bytes on purpose: the asserts compare the addresses of the String
  // objects, so equal content doesn't make two iterators compatible.
  String a("abc"), b("abc");
  // This range triggers the first assert and the assignment below the second. Only the asserts are
  // checked, not what joined ends up holding.
  String joined(a.Begin(), b.End());
  String::Iterator it = a.Begin();
  it = b.Begin();
  auto calls = rec.Calls();
  // The fatal ASSERT form ends the test here if a call is missing, before calls[0] and calls[1]
  // would index past the end.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].message, "&cBegin.m_String == &cEnd.m_String");
  EXPECT_EQ(calls[0].line, 307);
  EXPECT_EQ(calls[1].message, "&m_String == &cOther.m_String");
  EXPECT_EQ(calls[1].file, "CoreString\\String");
  EXPECT_EQ(calls[1].line, 113);
}

TEST(String, ByteWiseOrderIsUnsigned) {
  EXPECT_LT(String("a"), String("b"));
  EXPECT_LT(String("ab"), String("abc"));
  // As unsigned bytes 0xC3 is 195 and 'z' is 122. A comparison of signed chars would see -61 and
  // put the accented letter first, which would also change the order of a map keyed by String.
  EXPECT_LT(String("z"), String(Bytes({0xC3, 0xA9})));  // 0xC3 sorts after ASCII
  std::map<String, int> m{{"b", 1}, {"a", 2}};
  EXPECT_EQ(m.begin()->first, "a");
  EXPECT_TRUE("abc" == String("abc"));
  EXPECT_TRUE(String("abc") != std::string("abd"));
  // Only the first 3 bytes count here, so 'd' against 'X' is not reached. With 4 bytes in the next
  // call, 'd' against 'z' decides.
  EXPECT_EQ(String("abcd").CompareN("abcX", 3), 0);
  EXPECT_LT(String("abcd").CompareN("abcz", 4), 0);
  EXPECT_TRUE(String("abcd").StartsWith("ab"));
  EXPECT_FALSE(String("a").StartsWith("ab"));
  std::ostringstream os;
  os << String("out");
  EXPECT_EQ(os.str(), "out");
}

TEST(String, NullComparisonAssertsAndComparesAsEmpty) {
  testsupport::AssertRecorder_c rec;
  const char* none = nullptr;
  // Each of these five comparisons records one assert, and the list of lines below follows their
  // order. Moving, adding or removing one means changing that list to match.
  EXPECT_TRUE(String() == none);
  EXPECT_TRUE(String("a") != none);
  EXPECT_TRUE(String("a") > none);
  EXPECT_FALSE(String("a") < none);
  EXPECT_GT(String("a").CompareN(none, 1), 0);
  std::vector<int> lines;
  for (auto& c : rec.Calls()) {
    EXPECT_EQ(c.message, "( pzString != NULL )");
    lines.push_back(c.line);
  }
  EXPECT_EQ(lines, (std::vector<int>{1606, 1637, 1699, 1668, 881}));
}

TEST(String, Trimming) {
  // The four results differ in reach: trimming works on the ends and keeps the space inside "a b",
  // while RemoveWhiteSpace takes that one out as well.
  struct Case_s {
    const char* in;
    const char* trimmed;
    const char* left;
    const char* right;
    const char* noSpace;
  } cases[] = {
      {" \t a b \r\n", "a b", "a b \r\n", " \t a b", "ab"},
      {" \t\v\f ", "", "", "", ""},
      {"", "", "", "", ""},
      {"x", "x", "x", "x", "x"},
  };
  for (const Case_s& c : cases) {
    EXPECT_EQ(String(c.in).Trim(), c.trimmed) << c.in;
    EXPECT_EQ(String(c.in).TrimLeft(), c.left) << c.in;
    EXPECT_EQ(String(c.in).TrimRight(), c.right) << c.in;
    EXPECT_EQ(String(c.in).RemoveWhiteSpace(), c.noSpace) << c.in;
  }
  // 0xA0 is a no-break space in Latin-1 but a continuation byte in UTF-8. Trimming it would cut a
  // character such as U+00E0 (0xC3 0xA0) in half.
  std::string nbsp = "a" + Bytes({0xA0});
  EXPECT_EQ(String(nbsp).TrimRight().GetStdString(), nbsp);
}

TEST(String, UTF8LeadByteTable) {
  // The lead byte alone fixes the length, and the bytes after it give six bits each without being
  // checked. For 0xE2 0x82 0xAC that is 0x2000 + 0x80 + 0x2C = 0x20AC. A single 0xE2 still reports
  // length 3, so a caller that steps by the length must clamp it to the end of the text.
  struct Case_s {
    std::string bytes;
    int length;
    uint32_t cp;
  } cases[] = {
      {"A", 1, 0x41},
      {Bytes({0x80}), 1, 0},
      {Bytes({0xBF}), 1, 0x3F},
      {Bytes({0xC3, 0xA9}), 2, 0xE9},
      {Bytes({0xE2, 0x82, 0xAC}), 3, 0x20AC},
      {Bytes({0xF0, 0x9F, 0x98, 0x80}), 4, 0x1F600},
      {Bytes({0xC0, 0x80}), 2, 0},             // overlong taken as it comes
      {Bytes({0xED, 0xA0, 0x80}), 3, 0xD800},  // surrogate value taken as it comes
      {Bytes({0xE2}), 3, 0x2000},              // cut short: missing bytes read as 0
      {Bytes({0xF8, 0x88, 0x80, 0x80}), 4, 0x8000},
  };
  for (const Case_s& c : cases) {
    String s(c.bytes);
    int32_t len = 0;
    // Passing true selects the raw view, in which an '&' is an ordinary byte.
    EXPECT_EQ(s.DecodeCharAt(0, &len, true), c.cp) << c.bytes;
    EXPECT_EQ(len, c.length) << c.bytes;
    EXPECT_EQ(DecodeUTF8Char(c.bytes.c_str()), c.cp);
  }
  EXPECT_EQ(DecodeUTF8Char(nullptr), 0u);
  EXPECT_FALSE(IsUTF8CharStart(0x80));
  EXPECT_TRUE(IsUTF8CharStart(0xC0));
  // Four bytes hold the longest sequence with no room for a terminator, hence the explicit length
  // when the buffer is compared.
  char buf[4];
  EXPECT_EQ(EncodeUTF8Char(buf, 0x1F600), 4);
  EXPECT_EQ(std::string(buf, 4), Bytes({0xF0, 0x9F, 0x98, 0x80}));
  // 0x1F600 - 0x10000 = 0xF600. Its upper ten bits, 0x3D, give 0xD83D and its lower ten, 0x200,
  // give 0xDE00. The high surrogate sits in the upper 16 bits of the result.
  EXPECT_EQ(CodePointToSurrogates(0x1F600), 0xD83DDE00u);
  EXPECT_EQ(SurrogatesToCodePoint(0xD83D, 0xDE00), 0x1F600u);
}

TEST(String, CharacterViewReadsReferencesAsOneCharacter) {
  // Anything that is not a complete, known reference falls back to a plain '&' of length 1, so
  // decoding still moves forward. Names are case-sensitive, the closing ';' is required, and
  // numbers are decimal with at most ten digits and a value other than 0.
  struct Case_s {
    const char* text;
    uint32_t cp;
    int length;
  } cases[] = {
      {"&amp;", 38, 5},
      {"&AMP;", '&', 1},
      {"&#65;", 65, 5},
      {"&#0;", '&', 1},
      {"&#12345678901;", '&', 1},  // 11 digits
      {"&#1234567890;", 1234567890, 13},
      {"&#9999999999;", 2147483647, 13},  // read as a saturating 32-bit number
      {"&#x41;", '&', 1},
      {"&mdash;", 8212, 7},
      {"&nbsp;", 160, 6},
      {"&quot;", 34, 6},
      {"&lt;", 60, 4},
      {"&gt;", 62, 4},
      {"&amp", '&', 1},
      {"&;", '&', 1},
      {"&#;", '&', 1},
      {"&#6 5;", '&', 1},
      {"&", '&', 1},
  };
  for (const Case_s& c : cases) {
    String s(c.text);
    int32_t len = 0;
    EXPECT_EQ(s.DecodeCharAt(0, &len), c.cp) << c.text;
    EXPECT_EQ(len, c.length) << c.text;
    // In the raw view the same position is just the one-byte '&'.
    EXPECT_EQ(s.CharLengthAt(0, true), 1) << c.text;
  }
  // The longest name is "mdash": the '&' and the ';' are not counted.
  EXPECT_EQ(GetMaxHTMLEntityNameLength(), 5);
  const auto& table = GetHTMLEntityTable();
  ASSERT_EQ(table.size(), 6u);
  EXPECT_EQ(table.front().m_Name, "amp");
  EXPECT_EQ(table.back().m_Name, "quot");
}

TEST(String, BoundedEntityParseStopsAtTheEnd) {
  const char text[] = "&amp;";
  int32_t len = 0;
  // The end pointer is exclusive. With text + 4 the ';' lies outside the range, so the reference
  // counts as incomplete although the byte is there in memory. A result of 0 means no reference
  // was found.
  EXPECT_EQ(ParseHTMLEntity(text, text + 4, &len), 0u);
  EXPECT_EQ(ParseHTMLEntity(text, text + 5, &len), 38u);
  EXPECT_EQ(len, 5);
  const char num[] = "&#65;";
  EXPECT_EQ(ParseHTMLEntity(num, num + 4, &len), 0u);
}

TEST(String, GetCharStart) {
  String s("x&amp;y");
  // The reference covers bytes 1 to 5, so any position inside it, the ';' included, maps back to
  // its '&' at 1. In the raw view byte 4 is a character of its own.
  EXPECT_EQ(s.GetCharStart(4), 1);
  EXPECT_EQ(s.GetCharStart(5), 1);
  EXPECT_EQ(s.GetCharStart(1), 1);
  EXPECT_EQ(s.GetCharStart(6), 6);
  EXPECT_EQ(s.GetCharStart(4, true), 4);
  EXPECT_EQ(s.GetCharStart(0), 0);
  String e("a" + Bytes({0xE2, 0x82, 0xAC}) + "b");
  EXPECT_EQ(e.GetCharStart(3), 1);
  EXPECT_EQ(e.GetCharStart(2), 1);
  EXPECT_EQ(e.GetCharStart(4), 4);
}

TEST(String, IteratorWalksForwardAndBack) {
  // The characters take 1, 4, 2 and 4 bytes, which puts their starts at 0, 1, 5 and 7 and the end
  // at 11.
  String s("a&lt;" + Bytes({0xC3, 0xA9}) + Bytes({0xF0, 0x9F, 0x98, 0x80}));
  std::vector<uint32_t> forward;
  std::vector<int32_t> positions;
  for (String::Iterator it = s.Begin(); !it.IsEnd(); it.Advance()) {
    forward.push_back(it.GetChar());
    positions.push_back(it.GetPosition());
  }
  EXPECT_EQ(forward, (std::vector<uint32_t>{'a', '<', 0xE9, 0x1F600}));
  EXPECT_EQ(positions, (std::vector<int32_t>{0, 1, 5, 7}));
  String::Iterator end = s.End();
  EXPECT_EQ(end.GetChar(), 0u);
  EXPECT_EQ(end.GetCharLength(), 1);
  // The end reports a length of 1, yet advancing from it must not move past the text.
  end.Advance();
  EXPECT_EQ(end, s.End());
  std::vector<int32_t> back;
  // Stepping back must find the same boundaries as stepping forward, so the positions are the
  // forward ones reversed. The loop stops at 0, before Retreat would be called at the start.
  for (String::Iterator it = s.End(); it.GetPosition() > 0;) {
    it.Retreat();
    back.push_back(it.GetPosition());
  }
  EXPECT_EQ(back, (std::vector<int32_t>{7, 5, 1, 0}));
  // A sequence cut short by the end clamps to the end.
  String cut(Bytes({'a', 0xF0, 0x9F}));
  String::Iterator it = cut.IteratorAt(1);
  // The lead byte announces 4 bytes but only 2 remain, so Advance goes to 3 and not to 1 + 4 = 5.
  EXPECT_EQ(it.GetCharLength(), 4);
  it.Advance();
  EXPECT_TRUE(it.IsEnd());
  EXPECT_EQ(it.GetPosition(), 3);
  // Both iterators stand at position 0; they differ because they belong to different texts.
  EXPECT_NE(String("ab").Begin(), s.Begin());
}

TEST(String, CountChars) {
  // Nine bytes count as eight characters: 'a', the two-byte letter, the five bytes of the
  // reference one by one, and the stray continuation byte.
  String s("a" + Bytes({0xC3, 0xA9}) + "&amp;" + Bytes({0x80}));
  EXPECT_EQ(s.CountChars(), 8);  // references are not decoded here
  EXPECT_EQ(s.CountChars(0, 3), 2);
  // An end beyond the text is clamped, and a start equal to the size, as in the next call, counts
  // nothing.
  EXPECT_EQ(s.CountChars(1, 100), 7);
  EXPECT_EQ(s.CountChars(9), 0);
}

// One text in both encodings. The name labels a failure, since the raw bytes would be hard to read
// in a message.
struct RoundTrip_s {
  const char* name;
  std::string utf8;
  std::u16string utf16;
};

TEST(String, UTF8AndUTF16RoundTrips) {
  RoundTrip_s cases[] = {
      {"ascii", "abc", u"abc"},
      {"two-byte", Bytes({0xC3, 0xA9}), u"\u00E9"},
      {"three-byte", Bytes({0xE2, 0x82, 0xAC}), u"\u20AC"},
      {"surrogate pair", Bytes({0xF0, 0x9F, 0x98, 0x80}), u"\U0001F600"},
      {"mixed", "x" + Bytes({0xF0, 0x90, 0x80, 0x80}) + "y" + Bytes({0xC3, 0xA9}), u"x\U00010000y\u00E9"},
      {"empty", "", u""},
  };
  for (const RoundTrip_s& c : cases) {
    String s(c.utf8);
    EXPECT_EQ(s.GetWideString(), c.utf16) << c.name;
    // The length is in 16-bit units and not in characters: a surrogate pair counts as 2.
    EXPECT_EQ(s.GetUTF16Length(), static_cast<int32_t>(c.utf16.size())) << c.name;
    EXPECT_EQ(String(c.utf16.c_str()).GetStdString(), c.utf8) << c.name;
    String back;
    back = c.utf16.c_str();
    EXPECT_EQ(back.GetStdString(), c.utf8) << c.name;

    char16_t wide[64];
    char16_t* wend = ConvertUTF8ToUTF16(wide, 64, c.utf8.c_str());
    EXPECT_EQ(std::u16string(wide), c.utf16) << c.name;
    EXPECT_EQ(*wend, 0);
    char narrow[64];
    char* nend = ConvertUTF16ToUTF8(narrow, 64, c.utf16.c_str());
    EXPECT_EQ(std::string(narrow), c.utf8) << c.name;
    EXPECT_EQ(*nend, 0);
  }
}

TEST(String, InvalidSequencesConvertByTheLeadByteRules) {
  // A stray continuation byte: one unit with its sign carried upwards.
  char16_t wide[16];
  ConvertUTF8ToUTF16(wide, 16, Bytes({'a', 0x80, 0xBF}).c_str());
  EXPECT_EQ(wide[0], u'a');
  // 0x80 is -128 as a signed char and widens to 0xFF80. DecodeUTF8Char gives 0 for the same byte,
  // so the two paths differ on malformed input.
  EXPECT_EQ(wide[1], 0xFF80);
  EXPECT_EQ(wide[2], 0xFFBF);
  EXPECT_EQ(wide[3], 0);
  // A lead byte cut short by the NUL never reads past it.
  std::string cut = Bytes({0xE2, 0x82});
  ConvertUTF8ToUTF16(wide, 16, cut.c_str());
  // 0x2000 from the lead byte plus 0x80 from the second; the absent third byte adds 0.
  EXPECT_EQ(wide[0], 0x2080);
  EXPECT_EQ(wide[1], 0);
  // A lone high surrogate with a count of 1 appends nothing; at the end of the text too.
  const char16_t lone[] = {0xD83D, 0};
  EXPECT_TRUE(String().InsertUTF16(0, lone, 1).IsEmpty());
  EXPECT_TRUE(String().InsertUTF16(0, lone, -1).IsEmpty());
  char narrow[16];
  ConvertUTF16ToUTF8(narrow, 16, lone);
  EXPECT_EQ(narrow[0], 0);
  // A low surrogate first still combines with the next unit (no pairing check).
  const char16_t swapped[] = {0xDE00, 0xD83D, 0};
  EXPECT_EQ(String(swapped).GetSize(), 4);
  // The pair itself.
  const char16_t pair[] = {0xD83D, 0xDE00, 0};
  EXPECT_EQ(String().InsertUTF16(0, pair, 2).GetStdString(), Bytes({0xF0, 0x9F, 0x98, 0x80}));
  EXPECT_EQ(String().InsertUTF16(0, pair).GetStdString(), Bytes({0xF0, 0x9F, 0x98, 0x80}));
  // U+0000 inside the text cuts the wide string short.
  EXPECT_EQ(String(std::string("ab\0c", 4)).GetWideString(), u"ab");
}

TEST(String, GetUTF16StopsAtCount) {
  String s(Bytes({0xF0, 0x9F, 0x98, 0x80}) + "z");
  char16_t out[4] = {0, 0, 0, 0};
  EXPECT_EQ(s.GetUTF16(0, out, 1), 1);
  // A count of 1 cuts the pair in half: the high surrogate is delivered alone and the next unit
  // stays untouched.
  EXPECT_EQ(out[0], 0xD83D);
  EXPECT_EQ(out[1], 0);
  EXPECT_EQ(s.GetUTF16(0, out, 4), 3);
  EXPECT_EQ(out[2], u'z');
  // The start is a byte offset: 4 skips the whole emoji and leaves only the 'z'.
  EXPECT_EQ(s.GetUTF16(4, out, 4), 1);
}

TEST(String, InsertUTF16InChunks) {
  std::u16string units(10000, u'q');
  // Distinct first and last units show whether an end gets lost, doubled or moved when the input
  // is converted piece by piece.
  units[0] = u'a';
  units[9999] = u'z';
  String s("[]");
  s.InsertUTF16(1, units.c_str(), static_cast<int32_t>(units.size()));
  ASSERT_EQ(s.GetSize(), 10002);
  EXPECT_EQ(s.GetStdString().substr(0, 3), "[aq");
  EXPECT_EQ(s.GetStdString().substr(9999), "qz]");
  std::u16string wide(5000, u'\u00E9');  // 2 bytes each: chunk boundaries mid-run
  EXPECT_EQ(String(wide.c_str()).GetWideString(), wide);
}

TEST(String, BufferConvertersKeepToTheirCapacity) {
  char16_t wide[8];
  // The fill value marks units that the converter must leave alone.
  for (char16_t& w : wide) w = 0x7777;
  // Four units of capacity yield one character and a terminator: conversion stops while there is
  // still room, so callers must not size the buffer to the exact length.
  char16_t* end = ConvertUTF8ToUTF16(wide, 4, "abcdef");
  EXPECT_EQ(wide[0], u'a');
  EXPECT_EQ(wide[1], 0);
  EXPECT_EQ(end, wide + 1);
  EXPECT_EQ(wide[2], 0x7777);
  EXPECT_EQ(ConvertUTF8ToUTF16(wide, 0, "abc"), wide);
  EXPECT_EQ(ConvertUTF8ToUTF16(nullptr, 4, "abc"), nullptr);
  // With room for one unit only the terminator is written.
  EXPECT_EQ(ConvertUTF8ToUTF16(wide, 1, "abc"), wide);
  EXPECT_EQ(wide[0], 0);

  char narrow[12];
  memset(narrow, 'Z', sizeof narrow);
  char* nend = ConvertUTF16ToUTF8(narrow, 8, u"abcdefgh");
  EXPECT_EQ(std::string(narrow), "abc");  // stops once 5 bytes or fewer remain
  EXPECT_EQ(nend, narrow + 3);
  EXPECT_EQ(narrow[4], 'Z');
  EXPECT_EQ(ConvertUTF16ToUTF8(narrow, 8, nullptr), narrow);
  // The copied terminator, then one more: the result points at the last.
  char16_t small[8];
  EXPECT_EQ(ConvertUTF8ToUTF16(small, 8, "ab"), small + 3);
}

TEST(String, SanitizeUTF8) {
  // Each rejected byte becomes one '?', so the length of the text never changes in these cases.
  struct Case_s {
    std::string in;
    std::string out;
  } cases[] = {
      {Bytes({0x80}), "?"},
      {"abc", "abc"},
      {Bytes({0xC3, 0xA9}), Bytes({0xC3, 0xA9})},
      {Bytes({0xC3, 'a'}), "?a"},
      {Bytes({0xC3}), "?"},
      {Bytes({0xE2, 0x82}), "??"},
      {Bytes({0xF8, 0x80}), "??"},
      {Bytes({0xC3, 0xC3, 0xA9}), Bytes({0xC3, 0xC3, '?'})},  // a lead byte passes the top-bit test
  };
  for (const Case_s& c : cases) {
    std::string s = c.in;
    SanitizeUTF8(s);
    EXPECT_EQ(s, c.out);
    String text(c.in);
    SanitizeUTF8(text);
    EXPECT_EQ(text.GetStdString(), c.out);
  }
}

}  // namespace
