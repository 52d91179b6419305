/*
 * Checks the printf-style methods of String, the grouping of whole numbers by the user's locale,
 * and Roman numerals. The formatting tests centre on the output limit and on keeping the old text
 * when a call is refused. The locale tests run against FakeReader, which serves g_Format in place
 * of the system's settings, so each test can change the format and see it in the next call.
 */
#include <gtest/gtest.h>

#include "CoreString/LocaleNumberFormat.h"
#include "CoreString/String.h"
#include "TestSupport/RecordingPrintBackend.h"

namespace {

// 8191 characters are the longest output taken; from 8192 on the old text stays. The limit applies
// to the formatted part alone, so appending 8191 to "xyz" gives 8194 characters.
TEST(StringFormat, OutputLengthLimits) {
  struct Case_s {
    int length;
    bool taken;
  } cases[] = {{0, true}, {4095, true}, {4096, true}, {8191, true}, {8192, false}, {10000, false}};
  for (const Case_s& c : cases) {
    std::string arg(static_cast<size_t>(c.length), 'a');
    String s("xyz");
    s.Format("%s", arg.c_str());
    EXPECT_EQ(s.GetStdString(), c.taken ? arg : "xyz") << c.length;
    String appended("xyz");
    appended.AppendFormat("%s", arg.c_str());
    EXPECT_EQ(appended.GetStdString(), c.taken ? "xyz" + arg : "xyz") << c.length;
  }
}

// The retry formats the same arguments again: both attempts must see them.
TEST(StringFormat, RetryReadsTheArgumentsAfresh) {
  std::string big(5000, 'b');
  String s = String::Formatted("%d:%s:%d", 12, big.c_str(), 34);
  EXPECT_EQ(s.GetStdString(), "12:" + big + ":34");
}

TEST(StringFormat, SpecifiersAndWidths) {
  struct Case_s {
    String text;
    const char* expected;
  } cases[] = {
      {String::Formatted("%5d|%-5d|%05d", 42, 42, -42), "   42|42   |-0042"},
      {String::Formatted("%x %X %o", 255, 255, 8), "ff FF 10"},
      {String::Formatted("%.3f %e", 3.14159, 1000.0), "3.142 1.000000e+03"},
      {String::Formatted("%-4s|%4s|%.2s", "ab", "ab", "abc"), "ab  |  ab|ab"},
      {String::Formatted("%lld %u", -9000000000LL, 4000000000u), "-9000000000 4000000000"},
      {String::Formatted("%%"), "%"},
      {String::Formatted("a%cb", 0), "a"},  // a NUL in the output ends the text
  };
  for (const Case_s& c : cases) EXPECT_EQ(c.text, c.expected);
  String s("old");
  EXPECT_EQ(s.AppendFormat("-%d", 5), "old-5");
  EXPECT_EQ(s.Format("%s", "new"), "new");
}

TEST(StringFormat, NullFormatAssertsAndKeepsText) {
  testsupport::AssertRecorder_c rec;
  const char* none = nullptr;
  String s("keep");
  EXPECT_EQ(s.Format(none), "keep");
  EXPECT_EQ(s.AppendFormat(none), "keep");
  EXPECT_TRUE(String::Formatted(none).IsEmpty());
  std::vector<int> lines;
  for (auto& c : rec.Calls()) {
    EXPECT_EQ(c.message, "( pzFormat != NULL )");
    lines.push_back(c.line);
  }
  // One assertion per call, in the order Format, AppendFormat, Formatted.
  EXPECT_EQ(lines, (std::vector<int>{556, 588, 603}));
}

LocaleNumberFormat_t g_Format;
bool g_bReadOk = true;
bool FakeReader(LocaleNumberFormat_t& out) {
  out = g_Format;
  return g_bReadOk;
}

// Installs the fake reader for one test and puts the previous one back, as the reader outlives the
// fixture and LocaleNumberDefault needs the real one. SetUp also resets the globals, which the
// tests overwrite.
class LocaleNumber : public ::testing::Test {
 protected:
  void SetUp() override {
    m_Previous = SetLocaleNumberFormatReader(&FakeReader);
    g_Format = {".", ",", "3;0", "1"};
    g_bReadOk = true;
  }
  void TearDown() override { SetLocaleNumberFormatReader(m_Previous); }
  LocaleNumberFormatReader_t m_Previous = nullptr;
};

TEST_F(LocaleNumber, GroupsAndNegativeOrders) {
  EXPECT_EQ(String::FormatLocaleNumber(1234567), "1,234,567");
  EXPECT_EQ(String::FormatLocaleNumber(-5), "-5");
  EXPECT_EQ(String::FormatLocaleNumber(-1234), "-1,234");
  EXPECT_EQ(String::FormatLocaleNumber(123), "123");
  EXPECT_EQ(String::FormatLocaleNumber(0), "0");
  // The magnitude of this value does not fit in an int32_t, so simply negating it would overflow.
  EXPECT_EQ(String::FormatLocaleNumber(INT32_MIN), "-2,147,483,648");
  // Sizes count from the right and the one before the final 0 repeats: three digits, then pairs,
  // giving "12,34,567". A lone "0" turns grouping off.
  g_Format.m_Grouping = "3;2;0";
  EXPECT_EQ(String::FormatLocaleNumber(1234567), "12,34,567");
  g_Format.m_Grouping = "3";
  EXPECT_EQ(String::FormatLocaleNumber(1234567), "1,234,567");
  g_Format.m_Grouping = "0";
  EXPECT_EQ(String::FormatLocaleNumber(1234567), "1234567");
  // Orders 0 to 4 write minus one as "(1)", "-1", "- 1", "1-" and "1 -".
  g_Format = {",", ".", "3;0", "0"};
  EXPECT_EQ(String::FormatLocaleNumber(-1234), "(1.234)");
  g_Format.m_NegativeOrder = "2";
  EXPECT_EQ(String::FormatLocaleNumber(-1), "- 1");
  g_Format.m_NegativeOrder = "3";
  EXPECT_EQ(String::FormatLocaleNumber(-1), "1-");
  g_Format.m_NegativeOrder = "4";
  EXPECT_EQ(String::FormatLocaleNumber(-1), "1 -");
  g_Format.m_ThousandSeparator = "\xC2\xA0";  // a no-break space
  // The literal is split because a hex escape takes every hex digit that follows, so the zeros
  // would become part of "\xA0".
  EXPECT_EQ(String::FormatLocaleNumber(1000),
            "1\xC2\xA0"
            "000");
}

TEST_F(LocaleNumber, UnreadableFormatGivesPlainDigits) {
  // FakeReader still fills in the format, so this shows that the returned false alone decides.
  g_bReadOk = false;
  EXPECT_EQ(String::FormatLocaleNumber(1234567), "1234567");
  g_bReadOk = true;
  // An order that is not a known digit drops the grouping too, leaving a leading minus and bare
  // digits.
  g_Format.m_NegativeOrder = "x";
  EXPECT_EQ(String::FormatLocaleNumber(-1234567), "-1234567");
  g_Format.m_NegativeOrder = "7";
  EXPECT_EQ(String::FormatLocaleNumber(-1234567), "-1234567");
}

TEST(LocaleNumberDefault, ReadsAFormatWithoutChangingTheProcessLocale) {
  LocaleNumberFormat_t f;
  // The real settings vary by machine, so little is asserted about them, and the grouping only if
  // they could be read.
  if (ReadUserLocaleNumberFormat(f)) {
    EXPECT_FALSE(f.m_Grouping.empty());
  }
  EXPECT_FALSE(String::FormatLocaleNumber(42).IsEmpty());
  EXPECT_EQ(String::Formatted("%.1f", 1.5), "1.5");  // the process locale is still "C"
}

TEST(RomanNumeral, Values) {
  struct Case_s {
    int value;
    const char* text;
  } cases[] = {{1994, "MCMXCIV"}, {3999, "MMMCMXCIX"}, {4000, "MMMM"}, {4, "IV"}, {1, "I"}, {0, ""}, {-1, ""}};
  // Values above 3999 go on repeating "M", while zero and negative numbers have no numeral and
  // give an empty text.
  for (const Case_s& c : cases) EXPECT_EQ(FormatRomanNumeral(c.value), c.text) << c.value;
}

}  // namespace
