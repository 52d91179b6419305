/*
 * Checks the path from markup to text: a tag is split into attributes, the attributes make a
 * remote or string entry, and the entry yields a record's wording or its own literal. The
 * tokenizer and key tests run without a fixture, while the entry tests look up records such as
 * "common one" in category 100 and so build on CommonTextsTest. Logged messages count as results
 * too, so a recording print backend is in place wherever they are checked.
 */
#include <gtest/gtest.h>

#include <array>

#include "LDBTestSetup.h"
#include "TestSupport/RecordingPrintBackend.h"
#include "TextDatabase/FlagEntry.h"

using namespace ldbtest;

namespace {

// Twenty characters, four groups of five, one group per 32-bit word of a key. GetMarkup writes
// this key for entries whose markup gave none.
const char k_DefaultKey[] = "!!!!!!!!!!!!!!!!!!!!";

TEST(TokenizeHTMLTagTest, NamesAndAttributes) {
  struct Case_s {
    const char* tag;
    const char* name;
    HTMLAttributes_t attributes;
    // Whether the malformed-tag message is expected; the name and the attributes read before the
    // fault are still returned.
    bool malformed;
  } cases[] = {
      {"<x a=1 b='2'/>", "x", {{"a", "1"}, {"b", "2"}}, false},
      {"<localized id=\"5\" Category=\"100\">", "localized", {{"id", "5"}, {"category", "100"}}, false},
      {"<x a=\"q r\" c=u\\ v d=w>", "x", {{"a", "q r"}, {"c", "u\\ v"}, {"d", "w"}}, false},
      {"<x a=\"say \\\"hi\\\"\">", "x", {{"a", "say \\\"hi\\\""}}, false},
      {"<x a = 1 a=2>", "x", {{"a", "2"}}, false},
      {"<x a b=1>", "x", {{"a", "1"}}, false},        // the name ends at the blank; the value is the next one
      {"<x a=\"open>", "x", {{"a", "open"}}, false},  // runs to the end of the inside
      {"<x a=&amp;>", "x", {{"a", "&amp;"}}, false},  // entities as written
      {"<x a=>", "x", {}, true},
      {"<x a=1 b>", "x", {{"a", "1"}}, true},
      {"<ab>", "ab", {}, false},
      {"<>", "", {}, false},
      {"<\xC3\xA9t\xC3\xA9 v=1>", "\xC3\xA9t\xC3\xA9", {{"v", "1"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag);
    // A new recorder for each case, so a message from an earlier tag cannot satisfy a later check.
    testsupport::RecordingPrintBackend_c log;
    HTMLAttributes_t attributes;
    EXPECT_EQ(TokenizeHTMLTag(c.tag, &attributes), c.name);
    EXPECT_EQ(attributes, c.attributes);
    // Comparing with the flag tests both directions: a well-formed tag must not log the message
    // either.
    EXPECT_EQ(log.Contains(std::string("TokenizeHTMLTag(): Malformed tag ") + c.tag), c.malformed);
  }
  EXPECT_EQ(TokenizeHTMLTag("<x a=>"), "x");  // without a map nothing is read
}

TEST(KeyTextTest, WordsRoundTripAndASpaceEndsAGroup) {
  // 84 is the largest value one base-85 digit holds and 85 the first that needs a second digit;
  // the last value has all 32 bits set.
  for (uint32_t word : {0u, 1u, 25u, 29u, 84u, 85u, 0x12345678u, 0xFFFFFFFFu}) {
    char group[5];
    KeyTextEncodeWord(word, group);
    // From '!' to 'z' there are 90 characters; leaving out the five from ':' to '>' gives the 85
    // digits and keeps angle brackets out of encoded keys.
    for (char c : group) EXPECT_TRUE(c >= '!' && c <= 'z' && !(c >= ':' && c <= '>')) << c;
    EXPECT_EQ(KeyTextDecodeWord(group), word);
  }
  const std::array<uint32_t, 4> key = {0x01234567, 0x89ABCDEF, 0xFEDCBA98, 0x76543210};
  uint8_t bytes[16];
  KeyTextToBytes(testsupport::KeyText(key).c_str(), bytes);
  // Each word is stored low byte first, so 0x01234567 starts with 0x67 and the last word,
  // 0x76543210, ends with 0x76.
  EXPECT_EQ(bytes[0], 0x67);
  EXPECT_EQ(bytes[15], 0x76);
  // Digits count from '!', so '#' is 2 and '$' is 3. The space ends the group without scaling for
  // the unused places, and the characters after it are ignored.
  EXPECT_EQ(KeyTextDecodeWord("#$ xx"), 2u * 85 + 3);
  EXPECT_EQ(KeyTextDecodeWord(k_DefaultKey), 0u);
}

class LDBEntryTest : public CommonTextsTest {
 protected:
  testsupport::RecordingPrintBackend_c m_Log;
};

TEST_F(LDBEntryTest, RemoteEntriesFromMarkup) {
  Ptr_c<RemoteEntry> e = RemoteEntry::FromMarkup("<localized id=\"7\" token=\"x\">", 0);
  EXPECT_EQ(e->GetId(), 7u);
  // An id takes precedence: the token beside it is dropped.
  EXPECT_EQ(e->GetToken(), "");
  EXPECT_EQ(e->GetCategory(), 100u);

  e = RemoteEntry::FromMarkup("<localized token=\"a&amp;b\" flags=\"f\">", FlagLetterBit('m'));
  EXPECT_EQ(e->GetToken(), "a&b");
  EXPECT_EQ(e->GetId(), LDB_n::HashToken("a&b"));
  // Flags in the markup are added to the caller's, they do not replace them.
  EXPECT_EQ(e->GetFlags(), FlagLetterBit('m') | FlagLetterBit('f'));
  EXPECT_EQ(e->GetMarkup(),
            String("<localized token=\"a&amp;b\" category=\"100\" flags=\"fm\" key=\"") + k_DefaultKey + "\" >");

  EXPECT_EQ(RemoteEntry::FromMarkup("<localized token=\"x\" category=\"Patcher\">", 0)->GetCategory(), 14000u);
  // Clearing first ties the next check to this one call.
  m_Log.Clear();
  EXPECT_EQ(RemoteEntry::FromMarkup("<localized token=\"x\" category=\"0\">", 0)->GetCategory(), 0u);
  EXPECT_TRUE(m_Log.Contains("LDB: category 0 not found"));

  e = RemoteEntry::FromMarkup("<localized id=\"1\">", 0);
  EXPECT_EQ(e->GetMarkup(), String("<localized id=\"1\" category=\"100\" flags=\"\" key=\"") + k_DefaultKey + "\" >");
  EXPECT_EQ(e->GetText(), "common one");
  EXPECT_TRUE(e->IsResolvable());
  EXPECT_FALSE(RemoteEntry(100, 99u, 0).IsResolvable());

  // A key with markup characters is written encoded and read back.
  e = RemoteEntry::FromMarkup("<localized id=\"1\" key=\"&lt;&quot;&amp;\">", 0);
  EXPECT_EQ(e->GetKey(), "<\"&");
  EXPECT_EQ(RemoteEntry::FromMarkup(e->GetMarkup(), 0)->GetKey(), "<\"&");

  m_Log.Clear();
  e = RemoteEntry::FromMarkup("<localized category=\"5\">", 0);
  // With neither id nor token the caller still gets an entry, not null, but one without markup
  // that cannot be resolved.
  EXPECT_TRUE(
      m_Log.Contains("Error creating RemoteEntry from HTML. Missing ID/Token in '<localized category=\"5\">'.\n"));
  EXPECT_FALSE(e->HasMarkup());
  EXPECT_FALSE(e->IsResolvable());
  EXPECT_EQ(e->GetCategory(), 0u);

  // Text that is no tag is taken whole as a token of category 100.
  e = RemoteEntry::FromMarkup("TimeFormatDays", 0);
  EXPECT_EQ(e->GetCategory(), 100u);
  EXPECT_EQ(e->GetToken(), "TimeFormatDays");
  EXPECT_EQ(e->GetText(), "%u days");
}

TEST_F(LDBEntryTest, StringEntriesAndEmbeddedEntries) {
  StringEntry literal("<stringentry string=\"a &amp; b\" flags=\"f\">", 0);
  // The literal keeps its entities as written, unlike a remote entry's token, which is decoded.
  EXPECT_EQ(literal.GetText(), "a &amp; b");
  EXPECT_EQ(literal.GetFlags(), FlagLetterBit('f'));
  EXPECT_EQ(literal.GetMarkup(), "<stringentry string=\"a &amp; b\" flags=\"f\" >");
  // 0xFF can never occur in UTF-8 and comes out as a question mark.
  EXPECT_EQ(StringEntry("plain \xFF", 0).GetText(), "plain ?");

  EXPECT_EQ(ParseEmbeddedEntry("<localized id=\"1\">", 0)->GetEntryType(), 1);
  EXPECT_EQ(ParseEmbeddedEntry("<stringentry string=\"s\">", 0)->GetEntryType(), 2);
  // Anything else gives the shared empty entry itself, hence the pointer comparison. Tag names are
  // case-sensitive here, whereas ResolveEmbeddedMarkup accepts LOCALIZED in capitals.
  for (const char* text : {"", "plain", "<Localized id=\"1\">", "<b>"})
    EXPECT_EQ(ParseEmbeddedEntry(text, 0).Get(), g_pEmptyEntry.Get()) << text;
  // A bound entry's record flags choose the wording.
  EXPECT_EQ(LDBformat("#1{m:him|f:her}").BindString("<stringentry string=\"x\" flags=\"f\">").GetString(), "her");
}

TEST_F(LDBEntryTest, ResolvingEmbeddedMarkup) {
  struct Case_s {
    const char* text;
    const char* resolved;
  } cases[] = {
      {"Hello <stringentry string=\"you\"> there", "Hello you there"},
      {"<b>bold</b>", "<b>bold</b>"},
      {"a <LOCALIZED id=\"1\"> b", "a common one b"},
      {"<stringentry string=\"a>b\">!", "a>b!"},
      {"x <parameter value=\"1;2\" /> y", "x  y"},
      {"n=<remoteformat id=\"5\" category=\"7\"> <parameter value=\"1;3\" /></remoteformat>.", "n= 3 apples."},
      {"</remoteformat>tail", "tail"},
      {"<stringentry string=\"s\"> <localized id=\"1\"", "s <localized id=\"1\""},
      {"my {name} <stringentry string=\"x\">", "my x"},
  };
  // Unknown tags and an unclosed last tag stay as written, while a stray parameter or closing
  // remoteformat tag vanishes. A '>' inside quotes does not end a tag.
  for (const auto& c : cases) EXPECT_EQ(ResolveEmbeddedMarkup(c.text), c.resolved) << c.text;
}

}  // namespace
