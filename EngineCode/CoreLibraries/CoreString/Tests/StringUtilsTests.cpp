/*
 * Checks the StringUtils_n helpers for paths, URLs, splitting, number and hex parsing, readable
 * formatting, searching, argument parsing and natural ordering. Most tests are tables that pair an
 * input with its exact result, with emphasis on empty, malformed and over-long input. Output
 * parameters often start with a stale value, which shows whether a function clears, overwrites or
 * leaves them. Helpers that return pointers are checked by position, because callers continue from
 * the place returned.
 */
#include <gtest/gtest.h>

#include "CoreString/StringUtils.h"
#include "TestSupport/RecordingPrintBackend.h"

using namespace StringUtils_n;

namespace {

TEST(StringUtils, PathParts) {
  // Both slash kinds separate, and the last one splits the path. Without any slash the whole text
  // is both directory and file name. The extension starts at the last dot of the file name, so the
  // dot in "dir.d" doesn't count.
  struct Case_s {
    const char* path;
    const char* directory;
    const char* file;
    const char* extension;
  } cases[] = {
      {"C:\\a/b.txt", "C:\\a", "b.txt", ".txt"},
      {"archive", "archive", "archive", ""},
      {"Data\\Gui\\x.tar.gz", "Data\\Gui", "x.tar.gz", ".gz"},
      {"dir.d/file", "dir.d", "file", ""},
      {"a/", "a", "", ""},
      {"", "", "", ""},
  };
  for (const Case_s& c : cases) {
    EXPECT_EQ(GetDirectory(c.path), c.directory) << c.path;
    EXPECT_EQ(GetFileName(c.path), c.file) << c.path;
    EXPECT_EQ(GetExtension(c.path), c.extension) << c.path;
  }
}

TEST(StringUtils, JoinAndSlashes) {
  struct Case_s {
    const char* a;
    const char* b;
    const char* joined;
  } joins[] = {{"a\\", "\\b", "a\\b"}, {"a", "b", "a\\b"}, {"a/", "b", "a/b"}, {"a", "/b", "a/b"}, {"", "b", "\\b"}};
  for (const Case_s& c : joins) EXPECT_EQ(JoinPath(c.a, c.b), c.joined) << c.a << " + " << c.b;
  EXPECT_EQ(AddTrailingSlash(""), "/");
  EXPECT_EQ(AddTrailingSlash("a/"), "a/");
  // Only '/' counts as a trailing slash here, so a backslash gets one added after it.
  EXPECT_EQ(AddTrailingSlash("a\\"), "a\\/");
  std::string rest = "stale";
  // The prefix matches regardless of case and slash kind. On a mismatch the output is emptied, so
  // it can't keep the remainder of an earlier call.
  EXPECT_TRUE(StripPathPrefix("data/gui/", "Data\\GUI\\x.xml", rest));
  EXPECT_EQ(rest, "x.xml");
  EXPECT_FALSE(StripPathPrefix("data/gui/", "Data\\", rest));
  EXPECT_EQ(rest, "");
}

TEST(StringUtils, HostFromURL) {
  // The host starts after "//" if there is one, so the ':' of "http:" is not taken for a port.
  // From there the first ':' ends the host, and '/' does so only when no ':' follows.
  struct Case_s {
    const char* url;
    const char* host;
  } cases[] = {
      {"http://patch.example.net:8080/path/x", "patch.example.net"},
      {"https://host/path", "host"},
      {"host:99/x", "host"},
      {"host/x:y", "host/x"},  // a ":" anywhere after the host start wins over "/"
      {"host", "host"},
      {"//h", "h"},
      {"", ""},
  };
  for (const Case_s& c : cases) EXPECT_EQ(GetHostFromURL(c.url), c.host) << c.url;
}

TEST(StringUtils, EditingHelpers) {
  EXPECT_EQ(Trim("..a.b..", "."), "a.b");
  EXPECT_EQ(Trim("....", "."), "");
  EXPECT_EQ(Right("abc", 2), "bc");
  EXPECT_EQ(Right("abc", 9), "abc");
  EXPECT_EQ(Unquote("\"a\""), "a");
  // Each end is stripped on its own, so an unpaired quote goes too. In the next case one character
  // is both first and last and must be removed only once.
  EXPECT_EQ(Unquote("\"a"), "a");
  EXPECT_EQ(Unquote("\""), "");
  EXPECT_EQ(Unquote(""), "");
  std::string text = "key=value=x";
  // Returns the part before the first separator and leaves the rest in the argument, so repeated
  // calls walk through a list. Without a separator everything is returned and the argument becomes
  // empty.
  EXPECT_EQ(SplitAtChar(text, '='), "key");
  EXPECT_EQ(text, "value=x");
  text = "none";
  EXPECT_EQ(SplitAtChar(text, '='), "none");
  EXPECT_EQ(text, "");
  EXPECT_EQ(AppendChar("ab", 'c'), "abc");
  EXPECT_EQ(KeepChars("a1b2c3", "0123456789"), "123");
  EXPECT_EQ(RemoveChars("a1b2c3", "0123456789"), "abc");
  text = "a.b.c";
  EXPECT_EQ(ReplaceChar(text, '.', '/'), 2);
  EXPECT_EQ(text, "a/b/c");
  text = "aaa";
  // Inserted text is not searched again; otherwise "a" to "aa" would never end. Three letters
  // become six, and the result is -1, not the number of replacements.
  EXPECT_EQ(ReplaceAll(text, "a", "aa"), -1);
  EXPECT_EQ(text, "aaaaaa");
  text = "abc";
  ReplaceAll(text, "", "x");  // an empty search changes nothing (and ends)
  EXPECT_EQ(text, "abc");
  ReplaceAll(text, "", "");
  EXPECT_EQ(text, "abc");
  // The last argument chooses between replacing only the first match and replacing all of them.
  EXPECT_EQ(ReplaceString("a-b-c", "-", "+", false), "a+b-c");
  EXPECT_EQ(ReplaceString("a-b-c", "-", "--", true), "a--b--c");
  EXPECT_EQ(ReplaceString("abc", "", "x", true), "abc");
  EXPECT_EQ(GetUpper("aB\xC3\xA9"), "AB\xC3\xA9");  // bytes only
  EXPECT_EQ(GetLower("AbC"), "abc");
  EXPECT_EQ(EscapeSingleQuotes("it's"), "it''s");
  // "\r\n" counts as one line break. The reverse below writes "\r\n" for each <br>, drops other
  // tags but keeps the text between them, and leaves a '<' that is never closed.
  EXPECT_EQ(NewlinesToBR("a\r\nb\nc"), "a<br>b<br>c");
  EXPECT_EQ(BRToNewlines("a<br>b<i>c</i>d<e"), "a\r\nbcd<e");
}

TEST(StringUtils, Split) {
  // Each character of the delimiter text separates by itself. With e_SplitKeepEmpty the leading
  // and inner empty parts of ",a,,b," are kept, but the final comma doesn't add another one.
  struct Case_s {
    const char* text;
    const char* delimiters;
    uint32_t flags;
    std::vector<std::string> parts;
  } cases[] = {
      {",a,,b,", ",", 0, {"a", "b"}},
      {",a,,b,", ",", e_SplitKeepEmpty, {"", "a", "", "b"}},
      {",,,", ",", 0, {}},
      {"", ",", 0, {}},
      {"a;b,c", ";,", 0, {"a", "b", "c"}},
      {"abc", ",", 0, {"abc"}},
  };
  for (const Case_s& c : cases) {
    // The stale entry shows that Split empties the vector first, even when nothing is found.
    std::vector<std::string> parts = {"stale"};
    EXPECT_EQ(Split(c.text, c.delimiters, parts, c.flags), static_cast<int32_t>(c.parts.size())) << c.text;
    EXPECT_EQ(parts, c.parts) << c.text;
  }
  std::vector<std::string> lines;
  EXPECT_EQ(SplitLines("a\n\nb\n", lines), 2);
  // The result is the position in the semicolon-separated list, counted from 0 and matched without
  // regard to case.
  EXPECT_EQ(FindSuffixIndex("Texture.DDS", ".png;.dds;.jpg"), 1);
  EXPECT_EQ(FindSuffixIndex("x", ".png;.dds"), -1);
  EXPECT_EQ(FindSuffixIndex("a.png", ""), -1);
}

TEST(StringUtils, Numbers) {
  std::vector<int32_t> values;
  EXPECT_TRUE(ParseIntList("1,-2, 3", values));
  EXPECT_EQ(values, (std::vector<int32_t>{1, -2, 3}));
  // Parsing stops at the first bad element and keeps the values before it, so a false result can
  // still leave a partly filled vector.
  EXPECT_FALSE(ParseIntList("1,2x,3", values));
  EXPECT_EQ(values, (std::vector<int32_t>{1}));
  EXPECT_FALSE(ParseIntList(",,", values));
  EXPECT_TRUE(IsIntList("4,5"));
  EXPECT_FALSE(IsIntList(""));

  // ToInt reads as many digits as it can, gives 0 when there are none and saturates on overflow.
  // StringToInt below is strict: the whole text must be a number, and on failure the output keeps
  // its old value.
  EXPECT_EQ(ToInt("12abc"), 12);
  EXPECT_EQ(ToInt("zz"), 0);
  EXPECT_EQ(ToInt("99999999999"), INT32_MAX);
  EXPECT_DOUBLE_EQ(ToDouble("2.5x"), 2.5);
  int32_t v = 7;
  EXPECT_FALSE(StringToInt("", v));
  EXPECT_FALSE(StringToInt("12 ", v));
  EXPECT_EQ(v, 7);
  EXPECT_TRUE(StringToInt("-12", v));
  EXPECT_EQ(v, -12);
  EXPECT_TRUE(IsInteger("0"));
  EXPECT_FALSE(IsInteger("1.0"));

  // A text that is not a number can still be four characters packed with the first one in the
  // highest byte: "ABCD" is 0x41, 0x42, 0x43, 0x44. An empty text succeeds with 0.
  struct FourCC_s {
    const char* text;
    bool ok;
    int32_t value;
  } fourcc[] = {
      {"-12", true, -12}, {"ABCD", true, 0x41424344}, {"12a", false, 0}, {"", true, 0}, {"RDX1", true, 0x52445831}};
  for (const FourCC_s& c : fourcc) {
    int32_t out = 0;
    EXPECT_EQ(ParseIntOrFourCC(c.text, out), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(out, c.value) << c.text;
    }
  }
  EXPECT_EQ(FloatToString(1.5f), "1.500000");
  EXPECT_EQ(IntToString(42), "42");
  EXPECT_EQ(IntToString(42, 5, false), "   42");
  EXPECT_EQ(IntToString(42, 5, true), "00042");
  EXPECT_EQ(CompareNoCase("ABC", "abc"), 0);
  EXPECT_LT(CompareNoCase("abc", "ABD"), 0);
  // The longer second text doesn't count as a difference here, since "abc" matches its beginning.
  EXPECT_EQ(CompareNoCaseN("abc", "ABCDEF"), 0);
}

TEST(StringUtils, HexParsing) {
  // The count is in output bytes and the text must have exactly twice as many digits. Since a bad
  // digit is found only while writing, a failed call may already have changed the buffer.
  struct Case_s {
    const char* hex;
    size_t count;
    bool ok;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"0aFF", 2, true, {0x0A, 0xFF}},
      {"0aFF", 1, false, {}},      // wrong length
      {"0aF", 2, false, {}},       // odd length
      {"0g12", 2, false, {}},      // not a digit
      {"12zz", 2, false, {0x12}},  // bytes before the bad one stay written
      {"", 0, true, {}},
  };
  for (const Case_s& c : cases) {
    uint8_t out[4] = {0, 0, 0, 0};
    EXPECT_EQ(HexToBytes(out, c.hex, c.count), c.ok) << c.hex;
    for (size_t i = 0; i < c.bytes.size(); ++i) EXPECT_EQ(out[i], c.bytes[i]) << c.hex;
  }
  testsupport::AssertRecorder_c rec;
  EXPECT_FALSE(HexToBytes(nullptr, "00", 1));
  ASSERT_EQ(rec.Count(), 1u);
  EXPECT_EQ(rec.Calls()[0].message, "pData");
  EXPECT_EQ(rec.Calls()[0].file, "CoreString\\StringUtils");
  EXPECT_EQ(rec.Calls()[0].line, 1179);

  std::string hex = "old";
  // The leading zero byte must appear as "00", and the old content of the string is replaced, not
  // extended.
  const uint8_t bytes[] = {0x00, 0xAB, 0x7F};
  BytesToHex(hex, bytes, 3);
  EXPECT_EQ(hex, "00AB7F");

  struct Hex64_s {
    const char* text;
    // Only a lower-case "0x" is skipped, so "0X1F" reads the 0 and stops at the 'X'. In the
    // 17-digit case the leading 1 is shifted out of the 64 bits and sixteen F digits remain.
    uint64_t value;
  } hex64[] = {{"0x1F", 0x1F},
               {"1f", 0x1F},
               {"0X1F", 0},
               {"", 0},
               {"ffz9", 0xFF},
               {"0x", 0},
               {"g", 0},
               {"FFFFFFFFFFFFFFFF", ~0ull},
               {"1FFFFFFFFFFFFFFFF", ~0ull}};  // overflow wraps
  for (const Hex64_s& c : hex64) EXPECT_EQ(ParseHex64(c.text), c.value) << c.text;
  EXPECT_EQ(ParseHex64(nullptr), 0u);
}

TEST(StringUtils, ReadableTexts) {
  // 90061 is 86400 + 3600 + 60 + 1. Units that are zero are left out, except the seconds, which
  // appear even as "0 seconds".
  struct Span_s {
    int64_t seconds;
    const char* text;
  } spans[] = {
      {0, "0 seconds"},
      {1, "1 second"},
      {61, "1 minute, 1 second"},
      {90061, "1 day, 1 hour, 1 minute, 1 second"},
      {3600, "1 hour, 0 seconds"},
      {2 * 86400 + 7200 + 120 + 2, "2 days, 2 hours, 2 minutes, 2 seconds"},
  };
  for (const Span_s& c : spans) EXPECT_EQ(FormatTimeSpan(c.seconds), c.text) << c.seconds;
  // Units step by 1024 and end at TB, so the largest value shows as 2^64 / 2^40 = 16777216 TB.
  struct Size_s {
    uint64_t bytes;
    const char* text;
  } sizes[] = {
      {0, "0.00B"},           {512, "512.00B"},         {1023, "1023.00B"},
      {1536, "1.50KB"},       {1048576, "1.00MB"},      {(1ull << 30) * 3 / 2, "1.50GB"},
      {1ull << 40, "1.00TB"}, {~0ull, "16777216.00TB"},
  };
  for (const Size_s& c : sizes) EXPECT_EQ(FormatByteSize(c.bytes), c.text) << c.bytes;
  EXPECT_EQ(FormatPercent(1, 3), "33.33%");
  // A total of zero has its own result, so nothing is divided by it.
  EXPECT_EQ(FormatPercent(1, 0), "0%");
  EXPECT_EQ(FormatPercent(3, 3), "100.00%");
}

TEST(StringUtils, EscapingAndPatterns) {
  EXPECT_EQ(URLEncode("a b/c"), "a%20b%2Fc");
  EXPECT_EQ(URLEncode("\xC3\xA9-_"), "%C3%A9%2D%5F");
  // Each letter becomes a class of both cases, which makes the pattern ignore case without a regex
  // flag.
  EXPECT_EQ(WildcardToRegex("*.txt"), "^.*.[tT][xX][tT]");
  EXPECT_EQ(WildcardToRegex(""), "");
}

TEST(StringUtils, ZeroTerminatedSearches) {
  const char* text = "Hello World";
  EXPECT_EQ(StrFindNoCase(text, "WORLD"), text + 6);
  EXPECT_EQ(StrFindNoCase(text, ""), text);
  EXPECT_EQ(StrFindNoCase(text, "worlds"), nullptr);
  const char* aab = "aab";
  // The attempt at index 0 fails on the second letter, and the match starts at index 1, inside the
  // part already compared. A search that skipped the compared characters would miss it.
  EXPECT_EQ(StrFindNoCase(aab, "AB"), aab + 1);
  // Pairs "-_" and "./": after the first byte, '-' matches '_' and '.' matches '/'.
  const char* path = "my_file/txt";
  EXPECT_EQ(StrFindNoCaseEquivalent(path, "MY-FILE.TXT", "-_./"), path);
  EXPECT_EQ(StrFindNoCaseEquivalent(path, "_FILE", "-_./"), path + 2);
  EXPECT_EQ(StrFindNoCaseEquivalent(path, "-FILE", "-_./"), nullptr);  // not for the first byte
  EXPECT_EQ(StrFindNoCaseEquivalent("a_b", "a.b", "_-./"), nullptr);   // '_' and '.' are no pair
}

TEST(StringUtils, TrimInPlace) {
  // A writable array, because the function ends the trimmed text inside the buffer and returns a
  // pointer into it.
  char text[] = " \t abc \t\r\n";
  char* r = TrimInPlace(text);
  EXPECT_STREQ(r, "abc");
  EXPECT_EQ(r, text + 3);
  char blank[] = " \t ";
  EXPECT_STREQ(TrimInPlace(blank), "");
  // The vertical tab is not trimmed here, unlike in String::Trim.
  char vt[] = "\vx";
  EXPECT_STREQ(TrimInPlace(vt), "\vx");
}

TEST(StringUtils, GetNextArgument) {
  char out[32];
  const char* line = "   \"a b\" c";
  // The result is where the next call should continue. At the end of the line it points at the
  // terminator and the argument is empty; a null result means an error, such as an open quote.
  const char* next = GetNextArgument(out, sizeof out, line);
  EXPECT_STREQ(out, "a b");
  EXPECT_EQ(next, line + 8);  // the space before c
  next = GetNextArgument(out, sizeof out, next);
  EXPECT_STREQ(out, "c");
  EXPECT_EQ(*next, '\0');
  next = GetNextArgument(out, sizeof out, next);
  EXPECT_STREQ(out, "");
  EXPECT_STREQ(next, "");
  const char* rest = GetNextArgument(out, sizeof out, "x \"open");
  EXPECT_EQ(GetNextArgument(out, sizeof out, rest), nullptr);  // ends inside quotes
  EXPECT_STREQ(GetNextArgument(out, sizeof out, "pre\"mid dle\"post tail"), " tail");
  EXPECT_STREQ(out, "premid dlepost");
  // An argument longer than the buffer is refused; nothing is written past it.
  char small[5];
  memset(small, 'Q', sizeof small);
  EXPECT_EQ(GetNextArgument(small, 4, "abcdef g"), nullptr);
  EXPECT_STREQ(small, "abc");
  EXPECT_EQ(small[4], 'Q');
  EXPECT_NE(GetNextArgument(small, 4, "abc g"), nullptr);
}

TEST(StringUtils, NaturalOrder) {
  // Digit runs compare by value, so 2 comes before 10, but a run with a leading zero compares
  // digit by digit like a fraction, which puts "1.05" before "1.5" and "x01" before "x1". Spaces
  // are skipped. Bytes are signed here, so 0xC3 sorts before 'z', the reverse of String's own
  // order.
  struct Case_s {
    const char* a;
    const char* b;
    int result;
  } cases[] = {
      {"file2", "file10", -1},
      {"file10", "file2", 1},
      {"1.05", "1.5", -1},
      {"abc", "abc", 0},
      {"a  1", "a1", 0},
      {"x01", "x1", -1},
      {"b", "a", 1},
      {"\xC3\xA9", "z", -1},  // signed bytes
      {"", "", 0},
      {"a", "", 1},
  };
  for (const Case_s& c : cases) EXPECT_EQ(NaturalCompare(c.a, c.b), c.result) << c.a << " / " << c.b;
  EXPECT_EQ(NaturalCompareNoCase("FILE2", "file10"), -1);
  EXPECT_EQ(NaturalCompareNoCase("ABC", "abc"), 0);
  EXPECT_EQ(NaturalCompare("ABC", "abc"), -1);
}

}  // namespace
