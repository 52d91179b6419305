/*
 * Pins how String compares, searches, edits, splits and converts text that mixes plain bytes,
 * UTF-8 sequences and HTML references. Positions are byte offsets, yet many operations treat a
 * reference such as "&amp;" as the one character it stands for, and the tables show where that
 * holds and where the reference stays as written. Misuse, such as a null text or an iterator of
 * another String, is checked through AssertRecorder_c, which collects the assertions raised while
 * it is in scope.
 */
#include <gtest/gtest.h>

#include "CoreString/String.h"
#include "TestSupport/RecordingPrintBackend.h"

namespace {

// The UTF-8 bytes of U+00E9 and, below, its capital U+00C9; the two differ in the second byte
// only.
const char* kEAcute = "\xC3\xA9";
const char* kCapitalEAcute = "\xC3\x89";

// A limit of -1 compares the whole texts, while a limit of 3 makes "abcdef" and "ABCxyz" equal.
TEST(StringEdit, CompareNoCase) {
  struct Case_s {
    String a;
    String b;
    int limit;
    int sign;
  } cases[] = {
      {"abc", "ABC", -1, 0},
      {"abc", "ABD", -1, -1},
      {"abd", "ABC", -1, 1},
      {"&amp;", "&", -1, 0},
      {"ab", "abc", -1, -1},
      {"abcdef", "ABCxyz", 3, 0},
      {"ab", "abc", 2, 0},  // the limit counts this text only
      {String("caf") + kEAcute, String("CAF") + kCapitalEAcute, -1, 0},
      {"\xC3\xB6", "\xC3\x96", -1, 0},              // o and O with diaeresis
      {"\xD0\xB4", "\xD0\x94", -1, 0},              // Cyrillic de
      {"\xF0\x9F\x98\x80", "\xEF\x98\x80", -1, 1},  // U+1F600 is not U+F600
  };
  for (const Case_s& c : cases) {
    int r = c.a.CompareNoCase(c.b, c.limit);
    // Reduces the result to -1, 0 or 1, as the table fixes only its sign.
    EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a << " / " << c.b;
  }
  EXPECT_EQ(String("ABD").CompareNoCase("abc"), 'D' - 'C');
  EXPECT_TRUE(String("ABCdef").StartsWithNoCase("abc"));
  EXPECT_FALSE(String("ab").StartsWithNoCase("abc"));
  // Text after the argument's length is ignored, so a header line equals its bare name; a text
  // shorter than the argument does not match.
  EXPECT_TRUE(String("Content-Type: x").EqualsNoCase("content-type"));
  EXPECT_FALSE(String("Content").EqualsNoCase("content-type"));
}

TEST(StringEdit, CompareNoCaseWithNullAsserts) {
  testsupport::AssertRecorder_c rec;
  const char* none = nullptr;
  EXPECT_EQ(String().CompareNoCase(none), 0);
  ASSERT_EQ(rec.Count(), 1u);
  EXPECT_EQ(rec.Calls()[0].line, 912);
}

// An end of -1 means no bound; otherwise the match must finish before it, so "bc" at bytes 1 and 2
// of "abc" is not found with end 2. A maxLength of 2 compares only "ab" of "abc", which is why
// "abxd" matches at 0.
TEST(StringEdit, Find) {
  struct Case_s {
    const char* text;
    const char* other;
    int start, end, maxLength;
    int found;
  } cases[] = {
      {"abc", "bc", 0, -1, -1, 1},     {"abc", "bc", 0, 2, -1, -1},    {"abc", "", 0, -1, -1, 0},
      {"aab", "ab", 0, -1, -1, 1},     {"abcabc", "bc", 2, -1, -1, 4}, {"abc", "c", 3, -1, -1, -1},
      {"abc", "c", 4, -1, -1, -1},     {"abc", "b", 2, 1, -1, -1},     {"abxd", "abc", 0, -1, 2, 0},
      {"a&amp;b", "&b", 0, -1, -1, 1},  // a reference reads as its character
      {"x&amp;y", "&", 4, -1, -1, 1},   // the start moves back to its character
  };
  for (const Case_s& c : cases)
    EXPECT_EQ(String(c.text).Find(c.other, c.start, c.end, c.maxLength), c.found) << c.text << " / " << c.other;
  EXPECT_EQ(String("abc").FindNoCase("BC"), 1);
  EXPECT_EQ(String(std::string("X") + kEAcute + "T").FindNoCase(String(kCapitalEAcute) + "t"), 1);
  EXPECT_EQ(String("abc").Find("BC"), -1);
  EXPECT_TRUE(String("abc").EndsWith("bc"));
  EXPECT_FALSE(String("abc").EndsWith("abcd"));
  EXPECT_FALSE(String("abc").EndsWith("ab"));
  EXPECT_TRUE(String("file.TXT").EndsWithNoCase(".txt"));
  EXPECT_FALSE(String("txt").EndsWithNoCase(".txt"));
}

TEST(StringEdit, FindCodePoint) {
  // "a" is byte 0, the reference takes bytes 1 to 5, "b" is byte 6 and the accented letter starts
  // at 7.
  String s(std::string("a&amp;b") + kEAcute);
  EXPECT_EQ(s.Find('&').GetPosition(), 1);  // found inside the reference
  EXPECT_EQ(s.Find(0xE9).GetPosition(), 7);
  EXPECT_EQ(s.Find('b', s.IteratorAt(7)), s.End());
  EXPECT_EQ(s.Find('z'), s.End());
  // A search for 0 hands back its start, even one in the middle of a reference.
  EXPECT_EQ(s.Find(0, s.IteratorAt(2)).GetPosition(), 2);
  String empty;
  EXPECT_EQ(empty.Find('a'), empty.End());
  String aaa("aaa");
  EXPECT_TRUE(aaa.FindFirstNotOf("a", aaa.Begin()).IsEnd());
  String t("  x");
  EXPECT_EQ(t.FindFirstNotOf(" ", t.Begin()).GetPosition(), 2);
  // With an empty set the very first character already counts as not listed, so the start comes
  // back.
  EXPECT_EQ(t.FindFirstNotOf("", t.IteratorAt(1)).GetPosition(), 1);
}

TEST(StringEdit, IteratorEditing) {
  String s("abcd");
  // The second iterator is included in the range: "b" and "c" both go, and the result stands on
  // "d".
  String::Iterator r = s.Erase(s.IteratorAt(1), s.IteratorAt(2));
  EXPECT_EQ(s, "ad");
  EXPECT_EQ(r.GetPosition(), 1);
  r = s.Insert(s.IteratorAt(1), 0xE9);
  EXPECT_EQ(s.GetStdString(), std::string("a") + kEAcute + "d");
  // Insert returns the position after the new character, here 1 plus its two bytes.
  EXPECT_EQ(r.GetPosition(), 3);
  // One byte replaces two, so the text shrinks and the returned position after the new character
  // is 2, not 3.
  r = s.SetCharAt(s.IteratorAt(1), 'E');
  EXPECT_EQ(s, "aEd");
  EXPECT_EQ(r.GetPosition(), 2);
  r = s.SetCharAt(s.IteratorAt(1), 'e');
  EXPECT_EQ(s, "aed");
  EXPECT_EQ(r.GetChar(), static_cast<uint32_t>('d'));
  // Setting at the end changes nothing; the "ed" left by the next erase confirms that no "x" was
  // added.
  EXPECT_EQ(s.SetCharAt(s.End(), 'x'), s.End());
  r = s.Erase(s.Begin());
  EXPECT_EQ(s, "ed");
  EXPECT_EQ(r.GetPosition(), 0);
}

TEST(StringEdit, IteratorOfAnotherTextAsserts) {
  testsupport::AssertRecorder_c rec;
  // Equal contents do not help: an iterator counts as foreign unless it came from the very String
  // it is passed to.
  String a("abc"), b("abc");
  a.Erase(b.Begin());
  a.Erase(b.Begin(), b.Begin());
  a.Insert(b.Begin(), 'x');
  a.SetCharAt(b.Begin(), 'x');
  a.Find('a', b.Begin());
  a.FindFirstNotOf("a", b.Begin());
  std::vector<int> lines;
  for (auto& c : rec.Calls()) lines.push_back(c.line);
  // Comparing the whole list requires exactly one assertion from each call, in call order.
  EXPECT_EQ(lines, (std::vector<int>{1951, 1965, 2113, 1423, 970, 1370}));
}

TEST(StringEdit, CaseMapping) {
  // Case mapping writes the decoded character, so the reference comes back as a bare "&".
  EXPECT_EQ(String("a&amp;b").ToUpper(), "A&B");
  EXPECT_EQ(String(std::string("caf") + kEAcute).GetUpper().GetStdString(), std::string("CAF") + kCapitalEAcute);
  EXPECT_EQ(String("MiXeD").GetLower(), "mixed");
  EXPECT_EQ(String("\xF0\x9F\x98\x80x").ToUpper(), "\xF0\x9F\x98\x80X");  // supplementary kept whole
  EXPECT_EQ(String("hello").CapitalizeFirst(), "Hello");
  EXPECT_EQ(String(kEAcute).CapitalizeFirst().GetStdString(), kCapitalEAcute);
  EXPECT_TRUE(String().CapitalizeFirst().IsEmpty());
  EXPECT_EQ(String("a,b;c").ReplaceChars(",;", ' '), "a b c");
  // A reference that is not in the set keeps its spelling, whereas in the next case "&lt;" counts
  // as "<" and is replaced whole.
  EXPECT_EQ(String("a&amp;b").ReplaceChars("b", 0xE9).GetStdString(), std::string("a&amp;") + kEAcute);
  EXPECT_EQ(String("x&lt;y").ReplaceChars("<", '_'), "x_y");
}

struct TokenCase_s {
  const char* text;
  // Zero means no limit; otherwise the last token takes the unsplit rest, as in "b c" for a limit
  // of 2.
  int maxCount;
  // An empty text selects the default splitting, which the cases show at spaces and which respects
  // quotes.
  const char* delimiters;
  bool keepEmpty;
  std::vector<std::string> tokens;
  // Byte offsets into the source text, counting references as spelled: in "a&#32;b" the second
  // token starts at 6.
  std::vector<int> offsets;
};

TEST(StringEdit, Tokenize) {
  // A quotation mark groups words only at the start of a token, whether written plainly or as
  // "&quot;", and stays part of the token.
  TokenCase_s cases[] = {
      {"a  b", 0, "", true, {"a", "", "b"}, {0, 2, 3}},
      {"a  b", 0, "", false, {"a", "b"}, {0, 3}},
      {"a b c", 2, "", false, {"a", "b c"}, {0, 2}},
      {"a b c", 1, "", false, {"a b c"}, {0}},
      {"a \"b c\" d", 0, "", false, {"a", "\"b c\"", "d"}, {0, 2, 8}},
      {"\"a \"\"b\" c", 0, "", false, {"\"a \"\"b\"", "c"}, {0, 8}},  // doubled quotes stay
      {"x \"open run", 0, "", false, {"x", "\"open run"}, {0, 2}},
      {"a&quot;b c&quot; d", 0, "", false, {"a&quot;b", "c&quot;", "d"}, {0, 9, 17}},
      {"&quot;b c&quot; d", 0, "", false, {"&quot;b c&quot;", "d"}, {0, 16}},
      {"a&#32;b", 0, "", false, {"a", "b"}, {0, 6}},
      {"a.b..c", 0, ".", false, {"a", "b", "c"}, {0, 2, 5}},
      {"a|b,c", 0, "|,", false, {"a", "b", "c"}, {0, 2, 4}},
      {"a ", 0, "", true, {"a", ""}, {0, 2}},
      {"   ", 0, "", false, {}, {}},
  };
  for (const TokenCase_s& c : cases) {
    std::vector<String::Token_t> tokens;
    int n = String(c.text).Tokenize(tokens, c.maxCount, c.delimiters, c.keepEmpty);
    std::vector<std::string> texts;
    std::vector<int> offsets;
    for (auto& t : tokens) {
      texts.push_back(t.m_Text.GetStdString());
      offsets.push_back(t.m_nOffset);
    }
    EXPECT_EQ(n, static_cast<int>(c.tokens.size())) << c.text;
    EXPECT_EQ(texts, c.tokens) << c.text;
    EXPECT_EQ(offsets, c.offsets) << c.text;
  }
}

TEST(StringEdit, TokenizeAppendsAndLimitsThisCallOnly) {
  std::vector<String> tokens = {"old", "older"};
  // The return value is the size of the vector, 2 old plus 2 new tokens, although the limit of 2
  // covers the new ones only.
  EXPECT_EQ(String("a b c").Tokenize(tokens, 2), 4);
  EXPECT_EQ(tokens[2], "a");
  EXPECT_EQ(tokens[3], "b c");
  EXPECT_EQ(String().Tokenize(tokens), 0);
  EXPECT_EQ(tokens.size(), 4u);
  std::vector<String> all;
  EXPECT_EQ(String("x y z").Tokenize(all, -1), 3);
}

// Without the raw flag an existing reference is taken as its character and is not escaped twice;
// with it each "&" is plain text, giving "&amp;amp;". Decoding accepts decimal numbers and
// lower-case names here, and leaves "&#0;", hexadecimal and unterminated forms as they are.
TEST(StringEdit, HTMLEntities) {
  struct Case_s {
    const char* in;
    const char* set;
    bool raw;
    const char* out;
  } encode[] = {
      {"a<b", "<>&", false, "a&lt;b"},
      {"a\r\nb", "<", false, "a\nb"},
      {"caf\xC3\xA9", "\xC3\xA9", false, "caf&#233;"},
      {"a&amp;b", "&", false, "a&amp;b"},
      {"a&amp;b", "&", true, "a&amp;amp;b"},
      {"\"q\"", "\"", false, "&quot;q&quot;"},
      {"x\xC2\xA0y", "\xC2\xA0", false, "x&nbsp;y"},
      {"a&lt;b", "&", false, "a&lt;b"},
  };
  for (const Case_s& c : encode) EXPECT_EQ(String(c.in).EncodeHTMLEntities(c.set, c.raw), c.out) << c.in;
  struct Decode_s {
    const char* in;
    const char* out;
  } decode[] = {
      {"&lt;&#233;&bogus;", "<\xC3\xA9&bogus;"},
      {"&#0;&#x41;&AMP;", "&#0;&#x41;&AMP;"},
      {"&mdash;", "\xE2\x80\x94"},
      {"&#128512;", "\xF0\x9F\x98\x80"},
      {"a&amp", "a&amp"},
  };
  for (const Decode_s& c : decode) EXPECT_EQ(String(c.in).DecodeHTMLEntities(), c.out) << c.in;
  // Round trip through the named references.
  String plain("<a & \"b\">\xC2\xA0\xE2\x80\x94");
  String encoded = plain.EncodeHTMLEntities("<>&\"\xC2\xA0\xE2\x80\x94");
  EXPECT_EQ(encoded, "&lt;a &amp; &quot;b&quot;&gt;&nbsp;&mdash;");
  EXPECT_EQ(encoded.DecodeHTMLEntities(), plain);
}

TEST(StringEdit, StripMarkup) {
  // A ">" inside quotes does not close the tag, and a tag that is never closed stays in the text.
  EXPECT_EQ(String("a<b title=\">\">c").StripTags(), "ac");
  EXPECT_EQ(String("a<b").StripTags(), "a<b");
  EXPECT_EQ(String("<i>x</i> y").StripTags(), "x y");
  EXPECT_EQ(String("a[b]c[d").StripBracketed(), "ac[d");
  EXPECT_EQ(String("a[\"]\"]c").StripBracketed(), "ac");
}

}  // namespace
