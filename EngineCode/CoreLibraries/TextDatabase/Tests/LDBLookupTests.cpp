/*
 * Looks texts up in a database loaded from files the fixture writes and, in the last test, in one
 * fed by an in-process server object. SetUp writes the language record and the category files and
 * only then initialises the database, so each test starts from a configured one. Tests judge a
 * lookup by its result and by the lines caught in the recording log, which they clear just before
 * the calls whose lines they check. Database internals are read under the scoped lock, while the
 * plain lookup calls are made without it.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "LDBTestSetup.h"
#include "TestSupport/RecordingPrintBackend.h"

using namespace ldbtest;
using testsupport::CategoryBlobSpec_s;
using testsupport::LanguageSpec_s;

namespace {

const std::array<uint32_t, 4> k_Key = {0x01234567, 0x89ABCDEF, 0xFEDCBA98, 0x76543210};

class LDBLookupTest : public TextFolderTest {
 protected:
  void SetUp() override {
    TextFolderTest::SetUp();
    LanguageSpec_s en;
    // Each pair is a category and the instance number of its resource.
    en.categories = {{100, 1}, {5, 2}, {9, 3}, {12, 4}};
    // Category 9 gets its bracketed parts removed. Category 42 below is folded and has no file of
    // its own.
    en.strip = std::vector<uint32_t>{9};
    en.folded = std::vector<uint32_t>{42};
    WriteLanguage(en);
    WriteCategory({100, 0, {{1, "common one"}, {2, "Hello {name}!"}}});
    WriteCategory({5, 0, {{5, "five"}, {7, "seven"}}});
    WriteCategory({9, 0, {{1, "[x] Hello [y]  "}, {2, "[only]"}, {3, "a]b"}, {4, "   "}}});
    CategoryBlobSpec_s secret{12, 1, {{1, "secret text!"}, {2, "0123456789abcdef"}}};
    secret.key = k_Key;
    WriteCategory(secret);
    ASSERT_EQ(LDB_n::Initialise(false, ""), 0);
  }
  testsupport::RecordingPrintBackend_c m_Log;
};

TEST_F(LDBLookupTest, FoldedCategoriesAnswerFromTheCommonCategory) {
  EXPECT_EQ(LDB_n::GetText(42, 1), "common one");
  m_Log.Clear();
  EXPECT_EQ(LDB_n::GetText(42, 9), "");
  // The miss names 100, not 42, because the lookup has already been redirected when it fails.
  EXPECT_TRUE(m_Log.Contains("LDB: (100:9) not found."));
}

TEST_F(LDBLookupTest, RangeLookups) {
  bool missing = true;
  // Id 6 lies in the range but has no text, so a draw may only land on 5 or 7. Repeating it makes
  // a wrong pick likely to show.
  for (int i = 0; i < 20; ++i) {
    const String text = LDB_n::GetRawTextInRange(5, 5, 7, &missing);
    EXPECT_TRUE(text == "five" || text == "seven") << text.GetCString();
    EXPECT_FALSE(missing);
  }
  m_Log.Clear();
  // The loop left the flag false, so the true checked below was set by this call.
  EXPECT_EQ(LDB_n::GetRawTextInRange(5, 8, 20, &missing), "");
  EXPECT_TRUE(missing);
  const auto calls = m_Log.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].level, DB_DATAERROR);
  EXPECT_EQ(calls[0].text, "LDB: (5:8-20) not found\n");
}

TEST_F(LDBLookupTest, MissesLogOnceAndDefaultsStaySilent) {
  m_Log.Clear();
  // This silent miss must not mark 5:6 as already reported, since the GetText call below still has
  // to log it.
  EXPECT_EQ(LDB_n::GetTextOrDefault(5, 6, "fallback"), "fallback");
  EXPECT_EQ(LDB_n::GetTextOrDefault(5, 5, "fallback"), "five");
  EXPECT_TRUE(m_Log.Calls().empty());
  EXPECT_EQ(LDB_n::GetText(5, 6), "");
  EXPECT_EQ(LDB_n::GetText(5, 6), "");
  EXPECT_EQ(LDB_n::GetText(5, 8), "");
  // The lines of the text database (the first miss may also load the configuration).
  std::vector<testsupport::LogCall_s> calls;
  for (const auto& call : m_Log.Calls())
    if (call.type == "LDB") calls.push_back(call);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].text, "LDB: (5:6) not found.\n");
  EXPECT_EQ(calls[1].text, "LDB: (5:8) not found.\n");
  // The raw lookup returns the not-found message as its text, where GetText returns an empty one.
  EXPECT_EQ(LDB_n::GetRawText(5, 6), "LDB: (5:6) not found");
}

TEST_F(LDBLookupTest, CategoryIdsFromDigitsAndNames) {
  struct Case_s {
    const char* text;
    // Leading zeros do not mean octal: "00105" gives 105, not 69.
    uint32_t category;
  } cases[] = {{"00105", 105}, {"", 0}, {"0", 0}, {"Patcher", 14000}, {"Common", 100}, {"NoSuchName", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    m_Log.Clear();
    EXPECT_EQ(LDB_n::GetCategoryId(c.text), c.category);
    // The log line is expected exactly when the result is 0, so the empty name and "0" count as
    // not found too.
    EXPECT_EQ(m_Log.Contains(std::string("LDB: category ") + c.text + " not found\n"), c.category == 0);
  }
  LDB_n::ScopedLock lock;
  // An unknown name is entered in the name table as well.
  EXPECT_EQ(LDB_c::GetInstance().m_CategoryNames.count("NoSuchName"), 1u);
}

TEST_F(LDBLookupTest, StripCategoriesDropBracketedParts) {
  struct Case_s {
    uint32_t id;
    const char* text;
    // Length the record holds after stripping. "[x] Hello [y]  " loses both bracketed parts and
    // the outer spaces and keeps 5 characters; "a]b" loses just the unmatched bracket and keeps 2.
    uint32_t length;
  } cases[] = {{1, "Hello", 5}, {2, "", 0}, {3, "ab", 2}, {4, "", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(LDB_n::GetText(9, c.id), c.text);
    LDB_n::ScopedLock lock;
    EXPECT_EQ(LDB_n::GetRecord(9, c.id, 0, "")->m_nLength, c.length);
  }
}

TEST_F(LDBLookupTest, EncipheredTextsOpenWithTheirKey) {
  EXPECT_EQ(LDB_n::GetText(12, 1), "");
  {
    LDB_n::ScopedLock lock;
    // A key that does not fit leaves the record enciphered and intact, so the right key still
    // opens it afterwards.
    EXPECT_TRUE(LDB_n::GetRecord(12, 1, 0, "short key")->m_bEnciphered);
    LDBString_t* record = LDB_n::GetRecord(12, 1, 0, testsupport::KeyText(k_Key).c_str());
    EXPECT_FALSE(record->m_bEnciphered);
    EXPECT_EQ(record->GetStoredText(), "secret text!");
    // A 16-byte text fills its blocks; its terminator and the span's last byte follow.
    EXPECT_EQ(LDB_n::GetRecord(12, 2, 0, testsupport::KeyText(k_Key).c_str())->GetStoredText(), "0123456789abcdef");
  }
  // Deciphered for good.
  EXPECT_EQ(LDB_n::GetText(12, 1), "secret text!");
}

TEST_F(LDBLookupTest, ServerDownEmptiesFormattedTextsOnly) {
  // The flag hides texts without unloading them, which is why clearing it is enough to bring
  // "five" back.
  LDB_n::SetTextServerDown();
  EXPECT_EQ(LDB_n::GetText(5, 5), "");
  EXPECT_EQ(LDB_n::GetRawText(5, 5), "five");
  LDB_n::ClearTextServerDown();
  EXPECT_EQ(LDB_n::GetText(5, 5), "five");
}

TEST_F(LDBLookupTest, LanguageSelection) {
  int signals = 0;
  struct Observer_c : SignalTarget {
    int* m_pCount;
    void On(const String&, const String&) { ++*m_pCount; }
  } observer;
  observer.m_pCount = &signals;
  {
    LDB_n::ScopedLock lock;
    LDB_c::GetInstance().m_SignalLanguageChanged.Connect(&observer, &Observer_c::On);
  }
  EXPECT_EQ(LDB_n::GetText(5, 5), "five");
  // Choosing the current language again succeeds but emits no signal and keeps the loaded text
  // blocks.
  EXPECT_EQ(LDB_n::SetTextLanguage("en"), 0);
  EXPECT_EQ(signals, 0);
  {
    LDB_n::ScopedLock lock;
    EXPECT_FALSE(LDB_c::GetInstance().m_TextBlocks.empty());
  }
  // An unknown code returns 31 and leaves the current language in place.
  EXPECT_EQ(LDB_n::SetTextLanguage("xx"), 31);
  EXPECT_EQ(LDB_n::GetCurrentLanguage().m_Code, "en");
  EXPECT_TRUE(m_Log.Contains("Could not find language with code xx.\n"));
}

// Texts from a scripted server: the category list is "loaded" once asked for.
class FakeServer_c : public LDBTextServer_c {
 public:
  ConnectResult_e Connect(const String&, uint16_t) override { return m_bUp ? e_Connected : e_ConnectFailed; }
  void Close() override {}
  // Returns true even without a reply; the failure travels through the last-error text instead. A
  // reply is copied with its zero byte, so "from server" is added with size 12, and the block then
  // goes to the database. Moving the pointer does not change the address AddText was given.
  bool RequestString(LDB_c& db, uint32_t category, uint32_t id) override {
    auto it = m_Replies.find({category, id});
    if (it == m_Replies.end()) {
      LDB_c::SetLastError("SOCKET_ERROR encountered. Length of response could not be read.");
      return true;
    }
    std::unique_ptr<char[]> block(new char[it->second.size() + 1]);
    std::memcpy(block.get(), it->second.c_str(), it->second.size() + 1);
    db.AddText(category, id, block.get(), static_cast<uint32_t>(it->second.size() + 1), 0, false, false);
    db.AddTextBlock(std::move(block));
    return true;
  }
  bool RequestCategory(LDB_c& db, uint32_t category) override {
    // Marks the category without adding texts, so each id looked up in it is missing.
    db.MarkCategoryLoaded(category);
    return true;
  }
  bool m_bUp = true;
  std::map<std::pair<uint32_t, uint32_t>, std::string> m_Replies;
};

TEST_F(LDBLookupTest, ServerModeLookups) {
  FakeServer_c server;
  server.m_Replies[{7, 1}] = "from server";
  server.m_Replies[{7, 2}] = "Error text not found in DB (7:2)";
  LDB_n::SetTextServer(&server);
  // Category 8 has to be registered before LoadAllCategories so that the pass requests it.
  // Category 7 is not registered and is answered text by text.
  LDB_n::AddServerCategory(8);
  {
    LDB_n::ScopedLock lock;
    ASSERT_TRUE(LDB_c::GetInstance().ConnectTextServer());
    LDB_c::GetInstance().LoadAllCategories();
  }
  m_Log.Clear();
  EXPECT_EQ(LDB_n::GetText(7, 1), "from server");
  // The server's own not-found text is a miss and is reported.
  EXPECT_EQ(LDB_n::GetText(7, 2), "Error text not found in DB (7:2)");
  EXPECT_TRUE(m_Log.Contains("Error text not found in DB (7:2)."));
  // A loaded category answers a missing id with the not-found text; the default wins.
  EXPECT_EQ(LDB_n::GetText(8, 3), "Error text not found in DB (8:3)");
  EXPECT_EQ(LDB_n::GetTextOrDefault(8, 3, "dflt"), "dflt");
  // A socket failure is a miss without a report.
  m_Log.Clear();
  EXPECT_EQ(LDB_n::GetText(7, 9), "");
  EXPECT_FALSE(m_Log.Contains("SOCKET_ERROR"));

  server.m_bUp = false;
  // Drops the working connection so that the next attempt has to go through Connect, which now
  // fails.
  LDB_n::Shutdown();
  {
    LDB_n::ScopedLock lock;
    EXPECT_FALSE(LDB_c::GetInstance().ConnectTextServer());
  }
  EXPECT_TRUE(LDB_n::IsTextServerDown());
  // The server object dies with this test body, before TearDown shuts the database down, so it
  // must be detached here.
  LDB_n::SetTextServer(nullptr);
}

}  // namespace
