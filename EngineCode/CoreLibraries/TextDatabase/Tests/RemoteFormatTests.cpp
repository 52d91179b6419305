/*
 * Checks remote formats, which carry a text's category and id or token together with its
 * parameters as markup, and turn into the finished text on the receiving side. The first test
 * covers the text form of single parameters. The others use the database fixture, because GetText
 * looks up the record, binds the parameters in order and then picks a tag or antitag if one is
 * set. A nested format travels as a parameter holding its own markup. Problems are reported
 * through the print log, which the fixture records.
 */
#include <gtest/gtest.h>

#include "LDBTestSetup.h"
#include "TestSupport/RecordingPrintBackend.h"
#include "TextDatabase/FlagEntry.h"
#include "TextDatabase/RemoteFormat.h"

using namespace ldbtest;
using Parameter = RemoteFormat::Parameter;

namespace {

// Formats read without a key attribute, or from a plain token, carry this key.
const String k_DefaultKey = "!!!!!!!!!!!!!!!!!!!!";

// The form is the type number, ';' and the value. Negative values appear as their unsigned
// pattern: -5 is 4294967291 in 32 bits, and a date of -1 uses all 64. Just the first ';'
// separates, so "a;b" survives the round trip. A null string becomes the empty type 0.
TEST(RemoteFormatParameterTest, TextForms) {
  struct Case_s {
    Parameter parameter;
    const char* text;
  } cases[] = {
      {Parameter(int32_t(-5)), "1;4294967291"},
      {Parameter(uint32_t(7)), "2;7"},
      {Parameter::Date(-1), "3;18446744073709551615"},
      {Parameter(uint64_t(1) << 40), "4;1099511627776"},
      {Parameter(2.5f), "5;2.500000"},
      {Parameter(0.125), "6;0.125000"},
      {Parameter("a;b"), "7;a;b"},
      {Parameter(TimeSpan_t(3600, e_TimeSpanRounded)), "8;3600,2"},
      {Parameter(), "0;"},
      {Parameter(static_cast<const char*>(nullptr)), "0;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.parameter.ToText(), c.text);
    Parameter back;
    back.FromText(c.text);
    EXPECT_EQ(back.GetType(), c.parameter.GetType());
    EXPECT_EQ(back.GetPayload(), c.parameter.GetPayload());
    EXPECT_EQ(back.GetText(), c.parameter.GetText());
  }
  struct Read_s {
    const char* text;
    uint32_t type;
    uint64_t payload;
  } reads[] = {{"no separator", 0, 0}, {"9;x", 9, 0}, {"1;x", 1, 0}, {"8;5", 8, 0}, {"5;", 5, 0}, {"2; 12", 2, 12}};
  for (const auto& r : reads) {
    SCOPED_TRACE(r.text);
    // Starting from 99 shows that reading replaces the old value even when the text is malformed.
    // The type number is kept, also an unknown one like 9, and an unreadable payload becomes 0.
    Parameter p(uint32_t(99));
    p.FromText(r.text);
    EXPECT_EQ(p.GetType(), r.type);
    EXPECT_EQ(p.GetPayload(), r.payload);
  }
}

class RemoteFormatTest : public CommonTextsTest {
 protected:
  testsupport::RecordingPrintBackend_c m_Log;
};

TEST_F(RemoteFormatTest, MarkupReadsAndWritesBack) {
  RemoteFormat format(String("<remoteformat id=\"5\"><parameter value=\"1;3\" /></remoteformat>"));
  // Markup without a category attribute falls back to the common category.
  EXPECT_EQ(format.m_Category, 100u);
  EXPECT_EQ(format.m_Id, 5u);
  ASSERT_EQ(format.m_Parameters.size(), 1u);
  EXPECT_EQ(format.m_Parameters[0].GetType(), RemoteFormat::e_ParamInt);
  EXPECT_EQ(format.m_Parameters[0].GetPayload(), 3u);
  EXPECT_EQ(format.ToMarkup(), "<remoteformat id=\"5\" category=\"100\" key=\"" + k_DefaultKey +
                                   "\" pelsok=\"0\"  ><parameter value=\"1;3\" /></remoteformat>");

  // The quotes, angle brackets, ampersand and tab in these values would break the markup if
  // written unescaped.
  RemoteFormat full(7, "a\"<b>&");
  full.m_Pelsok = 9;
  full.m_Key = "k\tey";
  full.SetAntiTag(2);
  full.AddParameter(String("x\"y<z>"));
  full.AddParameter(TimeSpan_t(61, 1));
  full.AddParameter(format);
  full.SetNamedParameter("item", "box");
  const String markup = full.ToMarkup();
  RemoteFormat back(markup);
  EXPECT_EQ(back.m_Token, "a\"<b>&");
  // The id is not independent of the token: it is the token's hash.
  EXPECT_EQ(back.m_Id, LDB_n::HashToken("a\"<b>&"));
  EXPECT_EQ(back.m_Category, 7u);
  EXPECT_EQ(back.m_Pelsok, 9u);
  EXPECT_EQ(back.m_Key, "k\tey");
  EXPECT_TRUE(back.m_HasTagIndex && back.m_IsAntiTag);
  EXPECT_EQ(back.m_TagIndex, 2u);
  ASSERT_EQ(back.m_Parameters.size(), 3u);
  EXPECT_EQ(back.m_Parameters[0].GetText(), "x\"y<z>");
  // The nested format is held as its complete markup, escaped once more inside the outer one.
  EXPECT_EQ(back.m_Parameters[2].GetText(), format.ToMarkup());
  EXPECT_EQ(back.m_NamedParameters.at("item").GetText(), "box");
  EXPECT_EQ(back.ToMarkup(), markup);

  // Text that is not markup is taken as a token of the common category.
  RemoteFormat token(String("PlainToken"));
  EXPECT_EQ(token.m_Category, 100u);
  EXPECT_EQ(token.m_Id, LDB_n::HashToken("PlainToken"));
  EXPECT_EQ(token.m_Key, k_DefaultKey);
}

TEST_F(RemoteFormatTest, MalformedMarkupIsReportedAndSkipped) {
  // The unknown tag and the parameter without a value are each reported and dropped; the valid
  // parameter after them is still read.
  RemoteFormat format(
      String("<remoteformat token=\"x\"><foo/><parameter /><parameter value=\"2;4\" /></remoteformat>"));
  EXPECT_EQ(format.m_Token, "x");
  EXPECT_EQ(format.m_Parameters.size(), 1u);
  EXPECT_TRUE(m_Log.Contains("Illegal tag 'foo' in RemoteFormat string '<remoteformat token=\"x\"><foo/>"));
  EXPECT_TRUE(m_Log.Contains("Empty parameter '<parameter />' in RemoteFormat string"));
  m_Log.Clear();
  // Without an id or token nothing is taken over: category 3 and the parameter are dropped and the
  // key stays empty.
  RemoteFormat missing(String("<remoteformat category=\"3\"><parameter value=\"2;4\" /></remoteformat>"));
  EXPECT_TRUE(m_Log.Contains("Error creating RemoteEntry from HTML. Missing ID/Token in '<remoteformat category"));
  EXPECT_EQ(missing.m_Category, 0u);
  EXPECT_EQ(missing.m_Key, "");
  EXPECT_TRUE(missing.m_Parameters.empty());
}

TEST_F(RemoteFormatTest, FormattingWithParametersTagsAndViews) {
  RemoteFormat format(7, 1u);
  format.AddParameter(3);
  format.AddParameter(Parameter());  // binds nothing, uses no argument
  // Entry markup in a string parameter is resolved, so the text shows "boxes" and not the tag.
  format.AddParameter("<stringentry string=\"boxes\">");
  EXPECT_EQ(format.GetText(), "3 of boxes");

  RemoteFormat tags(7, 4u);
  tags.SetNamedParameter("item", "<localized id=\"1\">");
  EXPECT_EQ(tags.GetText(), "{b Hello} there common one");
  tags.SetTag(0);
  EXPECT_EQ(tags.GetText(), "Hello");
  // Tag and antitag share one index, so this replaces the earlier SetTag. Antitag 1 is the text
  // between the two tags.
  tags.SetAntiTag(1);
  EXPECT_EQ(tags.GetText(), " there ");
  tags.SetTag(3);
  m_Log.Clear();
  EXPECT_EQ(tags.GetText(), "");
  EXPECT_TRUE(m_Log.Contains("Asked for Tag 3, when only 2 are available.\n"));
}

// Both formats use the same record, whose formatter holds one set of arguments. Formatting the
// inner one must not overwrite what the outer one has bound.
TEST_F(RemoteFormatTest, NestedFormatOfTheSameRecord) {
  RemoteFormat inner(7, 2u);
  inner.AddParameter("x");
  inner.AddParameter(2);
  RemoteFormat outer(7, 2u);
  outer.AddParameter(inner);
  outer.AddParameter(1);
  EXPECT_EQ(outer.GetText(), "((x 2) 1)");
  // The record's own formatter is free again afterwards.
  EXPECT_EQ(inner.GetText(), "(x 2)");
}

TEST_F(RemoteFormatTest, NestingStopsAtSixteenLevels) {
  // Level 1 is the format around "core"; each further level wraps the previous one.
  auto nested = [](int levels) {
    RemoteFormat format(7, 3u);
    format.AddParameter("core");
    for (int i = 1; i < levels; ++i) {
      RemoteFormat outer(7, 3u);
      outer.AddParameter(format);
      format = outer;
    }
    return format;
  };
  EXPECT_EQ(nested(RemoteFormat::k_nMaxNesting).GetText(), std::string(16, '(') + "core" + std::string(16, ')'));
  EXPECT_FALSE(m_Log.Contains("nested deeper"));
  // At 17 levels the innermost format is left out, and "core" with it, so 16 empty pairs remain.
  EXPECT_EQ(nested(RemoteFormat::k_nMaxNesting + 1).GetText(), std::string(16, '(') + std::string(16, ')'));
  EXPECT_TRUE(m_Log.Contains("RemoteFormat nested deeper than 16 levels"));
}

}  // namespace
