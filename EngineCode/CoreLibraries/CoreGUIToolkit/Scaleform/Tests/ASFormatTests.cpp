// The script format class: Format objects, Printf and FormatNumeric as the
// movie calls them, and formats that must neither fail nor run away.
#include <gtest/gtest.h>

#include <vector>

#include "BindingFixture.h"
#include "CoreGUIToolkit/Scaleform/ASClasses/ASFormat.h"
#include "CoreString/LocaleNumberFormat.h"
#include "CoreString/String.h"

using Scaleform::GFx::Value;

namespace {

// What FakeReader hands out. The reader is a plain function without a context argument, so the
// tests steer it through these two globals, and SetUp resets both before every test.
LocaleNumberFormat_t g_Format;
bool g_bReadOk = true;
bool FakeReader(LocaleNumberFormat_t& out) {
  out = g_Format;
  return g_bReadOk;
}

class FormatTest : public bindingtest::BindingTest {
 protected:
  void SetUp() override {
    BindingTest::SetUp();
    asc::ASFormat::RegisterClass();
    m_pMovie = MakeCurrentMovie();
    ASSERT_TRUE(m_pMovie);
    m_Class = Get("_global.com.Utils.Format");
    ASSERT_TRUE(m_Class.IsObject());
    // The setter returns the reader it replaces. TearDown puts that one back, so the fake does not
    // outlast the test.
    m_pPreviousReader = SetLocaleNumberFormatReader(&FakeReader);
    // Groups of three digits and a leading minus: 1234567 reads "1,234,567" and -5 reads "-5".
    g_Format = {".", ",", "3;0", "1"};
    g_bReadOk = true;
  }
  // The class value is released while the fixture still holds the movie it came from; the movie
  // pointer goes last.
  void TearDown() override {
    SetLocaleNumberFormatReader(m_pPreviousReader);
    m_Class.SetUndefined();
    BindingTest::TearDown();
    m_pMovie = Scaleform::Ptr<Scaleform::GFx::Movie>();
  }
  Value Str(const char* text) {
    Value v;
    ActionScriptClass::CreateString(&v, text);
    return v;
  }
  Value NewFormat(const char* format) {
    Value out, arg = Str(format);
    EXPECT_TRUE(m_pMovie->CreateObject(&out, "com.Utils.Format", &arg, 1));
    return out;
  }
  static void Add(Value& object, const Value& value) { EXPECT_TRUE(object.Invoke("AddData", nullptr, &value, 1)); }
  static std::string Text(Value& object) {
    Value result;
    EXPECT_TRUE(object.Invoke("GetString", &result));
    EXPECT_TRUE(result.IsString());
    return result.GetString();
  }
  // The script function takes the format as its first argument, so it is put in front of the
  // values. The vector is passed by value, which leaves the caller's table untouched.
  std::string Printf(const char* format, std::vector<Value> values) {
    values.insert(values.begin(), Str(format));
    Value result;
    EXPECT_TRUE(m_Class.Invoke("Printf", &result, values.data(), unsigned(values.size())));
    return result.GetString();
  }
  std::string FormatNumeric(const Value& number) {
    Value result;
    EXPECT_TRUE(m_Class.Invoke("FormatNumeric", &result, &number, 1));
    return result.GetString();
  }

  Scaleform::Ptr<Scaleform::GFx::Movie> m_pMovie;
  Value m_Class;
  LocaleNumberFormatReader_t m_pPreviousReader = nullptr;
};

}  // namespace

// Values fill the arguments in the order they are added. An argument without a value prints as
// nothing, and a value without an argument is dropped.
TEST_F(FormatTest, FormatObjectBindsInOrderAndRestartsAfterItsTextWasTaken) {
  Value both = NewFormat("%1% and %2%");
  Add(both, Value(1.0));
  Add(both, Str("x"));
  EXPECT_EQ(Text(both), "1 and x");

  Value one = NewFormat("%1% and %2%");
  Add(one, Value(1.0));
  EXPECT_EQ(Text(one), "1 and ");
  EXPECT_EQ(Text(one), "1 and ");  // taking the text again changes nothing

  // After the text was taken the next value is argument 1 again.
  Add(both, Value(7.0));
  // The earlier "x" must not show up again: 7 starts a new round, so the second argument is empty.
  EXPECT_EQ(Text(both), "7 and ");

  Value surplus = NewFormat("[%1%]");
  Add(surplus, Str("a"));
  Add(surplus, Str("b"));
  EXPECT_EQ(Text(surplus), "[a]");

  Value empty;
  ASSERT_TRUE(m_pMovie->CreateObject(&empty, "com.Utils.Format"));  // no argument: an empty format
  Add(empty, Value(1.0));
  EXPECT_EQ(Text(empty), "");
}

// The number of values decides whether the format is parsed at all. With none it comes back as
// written, "100%%" included; with one, even unused, "%%" shrinks to "%". The last row shows that
// inserted text is not scanned for directives again.
TEST_F(FormatTest, PrintfFeedsEveryKindOfValue) {
  Value object = ActionScriptClass::CreateObject(nullptr);
  struct Case {
    const char* name;
    const char* format;
    std::vector<Value> values;
    const char* text;
  } cases[] = {
      {"no value keeps the format", "100%%", {}, "100%%"},
      {"an unused value formats it", "100%%", {Value(1.0)}, "100%"},
      {"no value, lone percent", "50% %1%", {}, "50% %1%"},
      {"undefined", "%s", {Value()}, "undefined"},
      {"null", "%s", {Value::Null()}, "null"},
      {"true", "%s", {Value(true)}, "1"},
      {"false", "%s", {Value(false)}, "0"},
      {"number", "%s", {Value(2.5)}, "2.5"},
      {"integral number", "%d", {Value(3.0)}, "3"},
      {"string", "<%1%>", {Str("text")}, "<text>"},
      {"object", "%s", {object}, "[object Object]"},
      {"printf width", "[%5s]", {Str("ab")}, "[   ab]"},
      {"precision", "%.2f", {Value(3.14159)}, "3.14"},
      {"missing second", "%1%-%2%", {Str("a")}, "a-"},
      {"argument text is no format", "%1%", {Str("%s%n%2%")}, "%s%n%2%"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Printf(c.format, c.values), c.text);
  }
}

// Broken or huge directives must still give a text of bounded length, since a movie's script may
// pass any format.
TEST_F(FormatTest, IllFormedAndOversizedDirectivesNeitherFailNorRunAway) {
  const char* const formats[] = {
      "%", "abc%", "%1", "%|", "%|5", "%5$", "%.", "%-", "%99999999999999999999%", "%1$99999999999999999999d"};
  for (const char* format : formats) {
    SCOPED_TRACE(format);
    // One value is passed because without it Printf would return the format unparsed and the
    // directives would go untested.
    std::string text = Printf(format, {Value(1.0)});
    // The field width stops at 1024; the rest is room for text around the directive.
    EXPECT_LE(text.size(), 1100u);
  }
  struct Case {
    const char* format;
    size_t length;
  } capped[] = {
      {"%2000000000d", 1024}, {"%|2000000000t|", 1024}, {"%02000000000d", 1024}, {"%1024d", 1024}, {"%1023d", 1023},
  };
  // The value 1 prints as a single digit, so the length of the result is the width itself. The row
  // with 1023 shows that a width just under the cap is not altered.
  for (const Case& c : capped) {
    SCOPED_TRACE(c.format);
    EXPECT_EQ(Printf(c.format, {Value(1.0)}).size(), c.length);
  }
  // Precision is capped too: at most 1024 digits after the point.
  std::string precise = Printf("%.900000000f", {Value(0.5)});
  // "0." takes two characters, followed by the capped 1024 digits, 1026 in all.
  EXPECT_EQ(precise.size(), 2u + 1024u);
  EXPECT_EQ(precise.substr(0, 3), "0.5");
}

TEST_F(FormatTest, FormatNumericUsesTheLocaleSeparators) {
  // The fraction is cut off, not rounded, which would have given "1,234,568".
  EXPECT_EQ(FormatNumeric(Value(1234567.9)), "1,234,567");
  EXPECT_EQ(FormatNumeric(Value(-5.0)), "-5");
  // This order puts a negative number in parentheses and drops the minus sign.
  g_Format.m_NegativeOrder = "0";
  EXPECT_EQ(FormatNumeric(Value(-1234.0)), "(1,234)");
  // g_Format still holds its separators, so their absence from the result shows that the reader's
  // false return is obeyed.
  g_bReadOk = false;  // no locale: plain digits
  EXPECT_EQ(FormatNumeric(Value(1234567.0)), "1234567");
}
