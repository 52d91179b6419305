/*
 * Checks what a missed text leaves behind: a line in the log and, under the right settings, a
 * report posted over HTTP. The fixture loads a database with a single text and points the bug
 * report host and port at a local test server. Each test sets the developer universe switch before
 * its first miss, then compares the log lines with the requests the server received.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "CoreDebugReport/HTTPSubmit.h"
#include "LDBTestSetup.h"
#include "TestSupport/HttpTestServer.h"
#include "TestSupport/RecordingPrintBackend.h"

using namespace ldbtest;
using namespace std::chrono_literals;

namespace {

class LDBMissingTextTest : public TextFolderTest {
 protected:
  void SetUp() override {
    TextFolderTest::SetUp();
    testsupport::LanguageSpec_s en;
    en.categories = {{3, 1}};
    WriteLanguage(en);
    WriteCategory({3, 0, {{1, "present"}}});
    ASSERT_EQ(LDB_n::Initialise(false, ""), 0);
    SetBugReportServer("127.0.0.1");
    SetBugReportPort(m_Server.Port());
    // Accepted reports leave the senders nothing to log.
    m_Server.SetContent("/bugs/bugsubmit.php", "ok");
  }
  void TearDown() override {
    TextFolderTest::TearDown();
    // Removes the override the tests set, so that it does not carry over into later tests.
    LDB_n::SetDeveloperUniverseForTests(std::nullopt);
    // Only the fields a finished sender no longer reads (its reply wait may still run).
    SetBugReportServer("");
    SetBugReportPort(80);
  }
  // Counts log calls, not occurrences: a call that holds the text twice adds one.
  size_t LinesWith(const std::string& text) {
    size_t n = 0;
    for (const auto& call : m_Log.Calls()) n += call.text.find(text) != std::string::npos;
    return n;
  }

  testsupport::HttpTestServer_c m_Server;
  testsupport::RecordingPrintBackend_c m_Log;
};

TEST_F(LDBMissingTextTest, EachMissIsLoggedAndReportedOnce) {
  LDB_n::SetDeveloperUniverseForTests(true);
  EXPECT_EQ(LDB_n::GetText(3, 7), "");
  EXPECT_EQ(LDB_n::GetTextByToken(3, "SomeToken"), "");
  EXPECT_EQ(LDB_n::GetText(3, 7), "");
  EXPECT_EQ(LDB_n::GetTextOrDefault(3, 8, "dflt"), "dflt");  // told of the miss: neither logged nor reported
  EXPECT_EQ(LinesWith("LDB: (3:7) not found.\n"), 1u);
  EXPECT_EQ(LinesWith("(3:8)"), 0u);
  // Reports arrive asynchronously, so wait for them. Two are due, for 3:7 and for the token; the
  // repeated miss and the defaulted one add none.
  ASSERT_TRUE(m_Server.Log().WaitForIdle(2, 5s));
  const auto requests = m_Server.Log().Requests();
  ASSERT_EQ(requests.size(), 2u);

  const std::string* first = nullptr;
  const std::string* second = nullptr;
  // The two reports may arrive in either order, so they are told apart by id: category 3 in the
  // upper 16 bits and text 7 in the lower give 00030007. If both fell on the same side, the other
  // pointer would stay null and the assertion below would fail.
  for (const auto& r : requests)
    (r.body.find("<UniqueID>00030007</UniqueID>") != std::string::npos ? first : second) = &r.body;
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->find("<Type>LDBError</Type>"), std::string::npos);
  const char* inOrder[] = {"<Category>3</Category>", "<Instance>7</Instance>", "<Error>LDB: (3:7) not found</Error>",
                           "RawCallstack.txt"};
  // Each search starts where the previous piece was found, which checks the order as well as the
  // presence.
  size_t at = 0;
  for (const char* piece : inOrder) {
    const size_t found = first->find(piece, at);
    EXPECT_NE(found, std::string::npos) << piece;
    at = found == std::string::npos ? at : found;
  }
  const uint32_t tokenId = LDB_n::HashToken("SomeToken");
  EXPECT_NE(second->find("<UniqueID>" + FormatHex8((3u << 16) + tokenId) + "</UniqueID>"), std::string::npos);
}

TEST_F(LDBMissingTextTest, OutsideADeveloperUniverseNothingIsSent) {
  LDB_n::SetDeveloperUniverseForTests(false);
  EXPECT_EQ(LDB_n::GetText(3, 9), "");
  EXPECT_EQ(LDB_n::GetText(3, 9), "");
  EXPECT_EQ(LinesWith("LDB: (3:9) not found.\n"), 1u);
  // The absence of a report gives no event to wait for, so allow time for an unwanted one to
  // arrive.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(m_Server.Log().Count(), 0u);
}

TEST_F(LDBMissingTextTest, NoReportWithoutAReportHost) {
  LDB_n::SetDeveloperUniverseForTests(true);
  // The universe would permit a report here, which leaves the empty host as the one reason for
  // none being sent.
  SetBugReportServer("");
  EXPECT_EQ(LDB_n::GetText(3, 10), "");
  EXPECT_EQ(LinesWith("LDB: (3:10) not found.\n"), 1u);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(m_Server.Log().Count(), 0u);
}

}  // namespace
