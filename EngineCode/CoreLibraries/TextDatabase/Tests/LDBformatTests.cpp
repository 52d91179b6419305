/*
 * Checks the formatter on its own: how a text is split into tokens, how bound values fill the
 * numbered markers, and how tags and choices are resolved. A test builds an LDBformat, binds
 * arguments in order or sets tags by name, and compares the joined output. Blank runs are folded
 * in that output, while a token's own text still shows the full padding. The plural tests are the
 * ones that need the database, because the plural rule belongs to the current language.
 */
#include <gtest/gtest.h>

#include "CoreUtils/DistributedValue.h"
#include "TestSupport/RecordingPrintBackend.h"
#include "TextDatabase/FlagEntry.h"
#include "TextDatabase/LDBformat.h"
#include "TextDatabase/ldbface.h"

namespace {

std::string Out(LDBformat& format) { return format.GetString().GetStdString(); }

// Directive texts bound with one int (42) and one string ("s").
struct DirectiveCase_s {
  const char* text;
  const char* withInt;
  const char* withString;
};

// Each text gets a single argument, so a second marker stays as written. Precision has no effect
// on an int or a string: "%05.2f" gives "00042" and "0000s". A second '.' makes the directive
// invalid and its text stays literal; in "%%d" the first '%' is literal and the second starts the
// directive.
TEST(LDBformatTest, DirectiveTextsCompleteInvalidOrLiteral) {
  const DirectiveCase_s cases[] = {
      {"%d", "42", "s"},
      {"%05.2f", "00042", "0000s"},
      {"%-10s", "42", "s"},  // 's' second byte only for "%s": here the directive applies
      {"%lu", "42", "s"},
      {"%x", "2a", "s"},
      {"%10.2f", "        42", "         s"},
      {"%.3e", "42", "s"},
      {"%5.2.1f", "%5.2.1f", "%5.2.1f"},
      {"%q", "%q", "%q"},
      {"%1$d", "%1$d", "%1$d"},
      {"Save 50%", "Save 50%", "Save 50%"},
      {"100% sure", "100% sure", "100% sure"},
      {"%%d", "%42", "%s"},
      {"#1%d", "42", "s"},
      {"&#37;d", "&#37;d", "&#37;d"},  // an entity for '%' starts nothing
      {"%\xC3\xA9", "%\xC3\xA9", "%\xC3\xA9"},
      {"%t and %D", "42 and %D", "s and %D"},  // date letters take the binding's default
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    LDBformat a(c.text);
    a.BindInt(42);
    LDBformat b(c.text);
    b.BindString("s");
    // Width-padded outputs are compared on the value part only where boost pads.
    const std::string ai = Out(a), bs = Out(b);
    // The output folds a run of blanks into one, so the eight padding spaces after "42" show as
    // one. Zero padding is not folded.
    if (std::string(c.text) == "%-10s") {
      EXPECT_EQ(ai, "42 ");  // "42" and its padding spaces folded to one
      continue;
    }
    if (std::string(c.text) == "%10.2f") {
      EXPECT_EQ(ai, " 42");
      EXPECT_EQ(bs, " s");
      continue;
    }
    EXPECT_EQ(ai, c.withInt);
    EXPECT_EQ(bs, c.withString);
  }
}

TEST(LDBformatTest, PositionalAndNumberedArguments) {
  // Markers without a number take arguments in the order they stand.
  LDBformat two("%s and %s");
  two.BindString("a").BindString("b");
  EXPECT_EQ(Out(two), "a and b");

  LDBformat swapped("#2%s #1%s");
  swapped.BindString("a").BindString("b");
  EXPECT_EQ(Out(swapped), "b a");

  // The whole piece from '#' through the letter belongs to argument 5.
  LDBformat item("Item #5 costs %d");
  ASSERT_EQ(item.GetTokens().size(), 3u);
  EXPECT_EQ(item.GetTokens()[1].m_Index, 5);
  // Arguments 1 to 4 have no marker and leave no trace. The fifth replaces all of "#5 costs %d",
  // so the words inside that piece disappear too.
  item.BindInt(1).BindInt(2).BindInt(3).BindInt(4).BindInt(99);
  EXPECT_EQ(Out(item), "Item 99");

  // A directive sharing its number with a '#N%' directive receives the same value.
  LDBformat shared("%d=#1%x");
  shared.BindInt(255);
  EXPECT_EQ(Out(shared), "255=ff");

  // A numbered marker with several '%' formats with its last directive only.
  LDBformat repeated("#1%-01%%-4s|");
  // "%-4s" pads "ab" to four characters on the right, and folding leaves one of the two blanks.
  repeated.BindString("ab");
  EXPECT_EQ(Out(repeated), "ab |");

  // Unbound markers stay as written; RestartArguments binds from 1 again.
  LDBformat unbound("%d of %d");
  unbound.BindInt(1);
  EXPECT_EQ(Out(unbound), "1 of %d");
  // The restart does not bring the markers back; the new values overwrite what was bound earlier,
  // so 1 becomes 7.
  unbound.RestartArguments().BindInt(7).BindInt(8);
  EXPECT_EQ(Out(unbound), "7 of 8");
}

TEST(LDBformatTest, WidthAndPrecisionAreCapped) {
  LDBformat wide("%999999999d");
  wide.BindInt(5);
  // Token 0 is the literal before the directive, here empty. The token text is read directly
  // because folding in the joined output would hide the padding.
  const std::string text = wide.GetTokens()[1].m_Text.GetStdString();
  EXPECT_EQ(text.size(), LDBformat::k_nMaxDirectiveNumber);
  EXPECT_EQ(text.back(), '5');
  LDBformat precise("%.99999999f");
  precise.BindFloat(1.5f);
  // The two extra characters are the "1." in front of the capped decimals.
  EXPECT_LE(precise.GetTokens()[1].m_Text.GetStdString().size(), LDBformat::k_nMaxDirectiveNumber + 2);
}

TEST(LDBformatTest, TagsAntitagsAndSpaceFolding) {
  LDBformat hello("Hello  {name}  !");
  // With an empty tag text the blanks on both sides meet, and all four fold into one.
  hello.SetTagText("name", "", 0);
  EXPECT_EQ(Out(hello), "Hello !");

  LDBformat tagged("{b Hello} there");
  // A tag view leaves out the braces and the leading "b ". Antitag 0 is the text before the first
  // tag, antitag 1 the text after it.
  EXPECT_EQ(String(tagged.GetTag(0).GetBuffer(), tagged.GetTag(0).GetLength()), "Hello");
  EXPECT_TRUE(tagged.GetAntiTag(0).IsEmpty());
  EXPECT_EQ(String(tagged.GetAntiTag(1).GetBuffer(), tagged.GetAntiTag(1).GetLength()), " there");

  testsupport::RecordingPrintBackend_c log;
  // Asking for a tag that does not exist is no failure: it gives an empty view and prints a
  // message.
  EXPECT_TRUE(tagged.GetTag(3).IsEmpty());
  EXPECT_TRUE(log.Contains("Asked for Tag 3, when only 1 are available.\n"));

  // "{%name}" names the tag without its first character and adds no tag view.
  LDBformat percent("x{%who}y");
  percent.SetTagText("who", "Ann", 0);
  EXPECT_EQ(Out(percent), "xAnny");
  EXPECT_TRUE(percent.GetTag(0).IsEmpty());

  // Markup is one literal token; a '<' without its '>' is plain text.
  LDBformat markup("<font color=#ff0000>%d</font> a < b");
  // The "#ff0000" inside the markup starts no marker, so the int goes to "%d".
  markup.BindInt(3);
  EXPECT_EQ(Out(markup), "<font color=#ff0000>3</font> a < b");
}

// The alternative sharing the most flags with the selector wins. For 'f', both "mf" and "f" share
// one bit, so the later one is taken; with selector 0 all tie and the last is taken. A choice
// without its closing brace stays literal even when a matching tag is set.
TEST(LDBformatTest, ChoicesAndUnfinishedMarkers) {
  struct Case_s {
    const char* text;
    const char* tag;
    uint32_t flags;
    const char* expected;
  } cases[] = {
      {"#name{m:him|f:her}", "name", FlagLetterBit('f'), "her"},
      {"#name{m:him|f:her}", "name", FlagLetterBit('m'), "him"},
      {"#name{m:him|f:her}", "name", 0, "her"},                     // selector 0: the last alternative
      {"#name{mf:they|f:her}", "name", FlagLetterBit('f'), "her"},  // a tie goes to the later one
      {"#name{m:x", "name", 0, "#name{m:x"},
      {"{a:x|b:y", "a:x|b:y", 0, "{a:x|b:y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    LDBformat f(c.text);
    f.SetTagText(c.tag, "ignored", c.flags);
    EXPECT_EQ(Out(f), c.expected);
  }
  LDBformat onFloat("#1{0:one|1:two}");
  // An unbound choice shows its source text, as unbound directives do.
  EXPECT_EQ(Out(onFloat), "#1{0:one|1:two}");
  onFloat.BindFloat(1.0f);
  EXPECT_EQ(Out(onFloat), "two");
}

class LDBformatPluralTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Drops any database left by an earlier test, so GetInstance below creates a new one.
    LDB_n::Shutdown();
    LDB_n::ScopedLock lock;
    // The rule maps 1 to index 0, 55 to index 5 and any other number to index 1. The index selects
    // the alternative with that digit: 3 gives index 1, hence "items".
    LDB_c::GetInstance().m_CurrentLanguage.m_PluralExpression = "(N == 1) /? 0 /: ((N == 55) /? 5 /: 1)";
  }
  void TearDown() override { LDB_n::Shutdown(); }
};

TEST_F(LDBformatPluralTest, PluralFlagsPickAlternatives) {
  LDBformat items("#1{0:item|1:items}");
  items.BindInt(1);
  EXPECT_EQ(Out(items), "item");
  items.RestartArguments().BindInt(3);
  EXPECT_EQ(Out(items), "items");
  items.RestartArguments().BindUInt64(1);
  EXPECT_EQ(Out(items), "item");

  // Index 5 has its flag for signed values only.
  LDBformat five("#1{5:five|1:other|0:zero}");
  five.BindInt(55);
  EXPECT_EQ(Out(five), "five");
  // Without a flag for index 5 no alternative matches, and the last one, "zero", is taken.
  five.RestartArguments().BindUInt(55);
  EXPECT_EQ(Out(five), "zero");
}

TEST(LDBformatTest, CopyCarriesBoundValues) {
  LDBformat source(String("a %d b"));
  source.BindInt(7);
  LDBformat copy(source);
  EXPECT_EQ(Out(copy), "a 7 b");
  // A formatter that owns its text gives the copy a buffer of its own.
  EXPECT_NE(copy.GetSource().GetBuffer(), source.GetSource().GetBuffer());

  const char buffer[] = "x %s";
  LDBformat inPlace;
  // The span is 5 bytes with the terminator and the text 4. The formatter views the buffer without
  // copying, and so does its copy, so the buffer must outlive both.
  inPlace.SetText(buffer, sizeof buffer, 4);
  LDBformat viewCopy(inPlace);
  EXPECT_EQ(viewCopy.GetSource().GetBuffer(), buffer);

  LDBformat empty;
  LDBformat emptyCopy(empty);
  EXPECT_TRUE(emptyCopy.GetTokens().empty());
  EXPECT_EQ(Out(emptyCopy), "");
}

// Letters take bits 0 to 25 regardless of case, and digits 0 to 5 take bits 26 to 31. That fills
// 32 bits, so '6' and other characters have none. Writing back goes in bit order and lower case:
// "Mf05" becomes "fm05".
TEST(LDBformatTest, FlagLetters) {
  EXPECT_EQ(FlagLetterBit('a'), 1u);
  EXPECT_EQ(FlagLetterBit('Z'), 1u << 25);
  EXPECT_EQ(FlagLetterBit('0'), 1u << 26);
  EXPECT_EQ(FlagLetterBit('5'), 1u << 31);
  EXPECT_EQ(FlagLetterBit('6'), 0u);
  EXPECT_EQ(FlagLetterBit('\xE9'), 0u);
  EXPECT_EQ(FlagsToLetters(FlagsFromLetters("Mf05")), "fm05");
}

TEST(LDBformatTest, StringEntriesBindTheirTextAndFlags) {
  class Literal_c : public FlagEntry {
   public:
    Literal_c() : FlagEntry("<stringentry string=\"x\" flags=\"f\" >", FlagLetterBit('f')) {}
    String GetText() const override { return "Ann"; }
    int32_t GetEntryType() const override { return 2; }
  };
  // Adopt takes over the reference of the new object, so the pointer releases it at the end.
  Ptr_c<FlagEntry> ann = Ptr_c<FlagEntry>::Adopt(new Literal_c());
  LDBformat f("#1{m:him|f:her}: %s");
  f.BindEntry(ann).BindEntry(ann);
  // The entry's flags select the alternative and its GetText fills the directive.
  EXPECT_EQ(Out(f), "her: Ann");
  LDBformat none("[%s]");
  // The empty entry counts as a bound value: the marker vanishes instead of staying as written.
  none.BindEntry(g_pEmptyEntry);
  EXPECT_EQ(Out(none), "[]");
}

}  // namespace
