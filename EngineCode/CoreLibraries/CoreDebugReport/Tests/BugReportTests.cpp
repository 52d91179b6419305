/*
 * Checks the text helpers, the process-wide settings and the HTTP submission of bug reports,
 * mostly by comparing exact bytes. A typical test sets server, port or path first, fills an
 * HTTPSubmit_c with properties and attachments, then reads its document or sends it to a
 * LoopbackServer_c and examines the request that arrived. Settings outlive a report and a test, so
 * the tests that depend on them run in a fixture that resets them on both sides, while the pure
 * text tests do without it.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "BugReportDocument.h"
#include "CoreDebugReport/CrashHandler.h"
#include "CoreDebugReport/HTTPSubmit.h"
#include "CoreDebugReport/ReportSettings.h"
#include "LoopbackServer.h"
#include "TestSupport/ClosedPort.h"
#include "TestSupport/RecordingPrintBackend.h"
#include "TestSupport/TempDir.h"

using crashtest::LoopbackServer_c;
using crashtest::Reply_e;

namespace {

using testsupport::DecodeBase64;
using testsupport::ElementData;

class BugReportTest : public ::testing::Test {
 protected:
  // Resetting here as well as in TearDown keeps a test independent of settings that tests outside
  // this fixture left behind.
  void SetUp() override { ResetBugReportSettings(); }
  void TearDown() override { ResetBugReportSettings(); }
};

TEST(BugReportText, Base64EdgeSizes) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"M", "TQ==\r\n"},
      {"Ma", "TWE=\r\n"},
      {"Man", "TWFu\r\n"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(EncodeBase64Lines(reinterpret_cast<const uint8_t*>(c.in.data()), c.in.size()), c.out) << c.in;
  // 57 bytes are 19 groups of three, so 76 characters and one full line, 78 with its CR LF. The
  // 58th byte must start a second line. With all bits set, each full group encodes as "////",
  // which makes the line break the first character that is not a slash.
  std::vector<uint8_t> bytes(58, 0xFF);
  std::string b57 = EncodeBase64Lines(bytes.data(), 57);
  ASSERT_EQ(b57.size(), 78u);
  EXPECT_EQ(b57.substr(76), "\r\n");
  EXPECT_EQ(b57.find_first_not_of("/"), 76u);
  std::string b58 = EncodeBase64Lines(bytes.data(), 58);
  EXPECT_EQ(b58, b57 + "/w==\r\n");
  // DecodeBase64 skips the line breaks and the padding. The last "/w" holds 12 bits, of which 8
  // give the final byte and 4 are dropped.
  EXPECT_EQ(DecodeBase64(b58), std::string(58, '\xFF'));
}

TEST(BugReportText, EscapingAndAddressFilter) {
  EXPECT_EQ(EscapeXMLText("a<b&c>d"), "a&lt;b&amp;c&gt;d");
  // The bytes above 0x7F are dropped, not escaped. The literal is split because "e" is a hex digit
  // and would otherwise be read as part of the \x9F escape.
  EXPECT_EQ(EscapeXMLText("Gr\xC3\xBC\xC3\x9F"
                          "e"),
            "Gre");
  // Tab, line feed and carriage return stay; the other control characters here, and 0x7F, go.
  EXPECT_EQ(EscapeXMLText("t\tn\nr\r v\x0B"
                          "f\x0C"
                          "z\x01\x7F"),
            "t\tn\nr\r vfz");
  EXPECT_EQ(EscapeXMLText(nullptr), "");
  // Spaces, angle brackets and semicolons are removed without a separator in their place, so a
  // display name runs straight into its address.
  EXPECT_EQ(KeepAddressCharacters("John Doe <john.doe-1@mail.example>; x"), "JohnDoejohn.doe-1@mail.examplex");
  EXPECT_EQ(FormatHex8(0x1A), "0000001A");
  EXPECT_EQ(FormatHex8(0xDEADBABE), "DEADBABE");
}

TEST_F(BugReportTest, DocumentLayout) {
  SetBugReportProject("Proj ect!");
  AddBugReportCC("a@b.c");
  AddBugReportCC("d e@f");
  HTTPSubmit_c* r = HTTPSubmit_c::Create(0xABC, "me <me@x.org>", "Crash", "Cat/1");
  // Neither an empty nor a null value may leave an element. The later search for "Empty" covers
  // both names, as "Empty2" contains it.
  r->AddProperty("Empty", "");
  r->AddProperty("Empty2", nullptr);
  r->AddProperty("Note", "1 < 2 & 3 > 2");
  // Neither this password's value nor the token's element name may appear in the document.
  r->AddProperty("LoginPassword", "hunter2");
  r->AddProperty("LaunchToken", "abc");
  const std::string doc = r->GetDocument();
  delete r;
  // The user name depends on the machine, so this part ends at its opening tag and the next check
  // resumes at its closing tag. rfind with position 0 matches at the very start only.
  const std::string head =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n\r\n<BugReport>\r\n<UniqueID>00000ABC</UniqueID>\r\n<UserName>";
  EXPECT_EQ(doc.rfind(head, 0), 0u) << doc.substr(0, 200);
  EXPECT_NE(doc.find("</UserName>\r\n<Type>Crash</Type>\r\n<Project>Project</Project>\r\n<Email>meme@x.org</Email>\r\n"
                     "<Category>Cat1</Category>\r\n<ExtraCCs>\r\n<CC>a@b.c</CC>\r\n<CC>de@f</CC>\r\n</ExtraCCs>\r\n"
                     "<Body>\r\n"),
            std::string::npos);
  EXPECT_NE(doc.find("\r\n<MemoryUsed>"), std::string::npos);
  EXPECT_NE(doc.find("\r\n<MemoryAvailable>"), std::string::npos);
  EXPECT_NE(doc.find("\r\n<RunningTime>"), std::string::npos);
  EXPECT_NE(doc.find("\r\n<Note>1 &lt; 2 &amp; 3 &gt; 2</Note>\r\n"), std::string::npos);
  EXPECT_EQ(doc.find("Empty"), std::string::npos);
  EXPECT_EQ(doc.find("hunter2"), std::string::npos);
  EXPECT_EQ(doc.find("LaunchToken"), std::string::npos);
  const std::string tail = "</Body>\r\n<Attachments>\r\n</Attachments>\r\n</BugReport>\r\n";
  EXPECT_EQ(doc.substr(doc.size() - tail.size()), tail);
}

// The bug-report host as people write it: what is sent where, and what is
// refused (logged with the value, nothing sent).
TEST_F(BugReportTest, TheHostSettingInEachForm) {
  const struct {
    const char* m_pText;
    bool m_bAccepted;
    const char* m_pHost;
    uint16_t m_nPort;
  } cases[] = {
      {"", true, "", 80},
      {"reports.example.com", true, "reports.example.com", 80},
      {"reports.example.com:8080", true, "reports.example.com", 8080},
      {"10.0.0.1:1", true, "10.0.0.1", 1},
      {"10.0.0.1:65535", true, "10.0.0.1", 65535},
      {"[::1]:8080", true, "::1", 8080},
      {"[2001:db8::2]", true, "2001:db8::2", 80},
      {"reports.example.com:70000", false, "", 80},
      {"reports.example.com:0", false, "", 80},
      {"reports.example.com:", false, "", 80},
      {"reports.example.com:80x", false, "", 80},
      {"reports.example.com:-1", false, "", 80},
      {"::1", false, "", 80},
      {"[::1]:", false, "", 80},
      {"[::1]80", false, "", 80},
      {"[host]:80", false, "", 80},
      {"[::1", false, "", 80},
      {":8080", false, "", 80},
      {"http://reports.example.com", false, "", 80},
      {"user@reports.example.com", false, "", 80},
      {"reports example.com", false, "", 80},
  };
  for (const auto& c : cases) {
    testsupport::RecordingPrintBackend_c log;
    // A refused text must clear this earlier host and put the port back to 80, not leave the old
    // setting in force.
    SetBugReportServer("before");
    EXPECT_EQ(ApplyBugReportHost(c.m_pText), c.m_bAccepted) << c.m_pText;
    EXPECT_EQ(GetBugReportServer(), c.m_pHost) << c.m_pText;
    EXPECT_EQ(GetBugReportPort(), c.m_nPort) << c.m_pText;
    // The log is new for each case, so a message from an earlier refusal cannot satisfy this
    // check.
    EXPECT_EQ(log.Contains(std::string("BugReportHost \"") + c.m_pText + "\" is not"), !c.m_bAccepted) << c.m_pText;
  }
}

// "[v6]:port" sends to that IPv6 address, its Host header in brackets.
TEST_F(BugReportTest, AnIPv6HostGetsTheReport) {
  LoopbackServer_c server(Reply_e::Status200, true);
  if (server.Port() == 0) GTEST_SKIP() << "no IPv6 loopback";
  ASSERT_TRUE(ApplyBugReportHost("[::1]:" + std::to_string(server.Port())));
  HTTPSubmit_c report;
  report.Begin("1", "", "Test", nullptr);
  EXPECT_EQ(report.Send(), e_BugReportOk);
  ASSERT_TRUE(server.WaitForRequests(1));
  EXPECT_NE(server.Requests()[0].find("\r\nHost: [::1]\r\n"), std::string::npos) << server.Requests()[0];
}

// "MemoryUsed" can be another process's (a crash helper's crashed process).
TEST_F(BugReportTest, MemoryUsedIsTheNamedProcesss) {
  // The pipe tells the parent when the child has filled its memory; without that wait the report
  // could measure the child too early.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  if (child == 0) {
    constexpr size_t k_Bytes = 96u << 20;
    char* block = static_cast<char*>(malloc(k_Bytes));
    // Writing one byte in each 4096-byte step makes the pages resident; malloc alone may only
    // reserve addresses.
    for (size_t i = 0; block != nullptr && i < k_Bytes; i += 4096) block[i] = 1;
    (void)!write(ready[1], "r", 1);
    pause();
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  SetBugReportMemoryProcess(child);
  HTTPSubmit_c report;
  report.Begin("1", "", "Test", nullptr);
  const std::string doc = report.GetDocument();
  // The child has to live until the document is made, since its memory is measured while it runs.
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  close(ready[0]);
  close(ready[1]);
  const size_t at = doc.find("<MemoryUsed>");
  ASSERT_NE(at, std::string::npos);
  // 12 is the length of "<MemoryUsed>", and strtoul stops at the closing tag. The bound takes the
  // value as megabytes: the child touched 96 of them.
  EXPECT_GE(strtoul(doc.c_str() + at + 12, nullptr, 10), 96u) << doc.substr(at, 40);
}

TEST_F(BugReportTest, AttachmentsCapsTailsAndFiles) {
  testsupport::TempDir_c dir;
  std::string big(300000, '\0');
  // The i / 251 term shifts the pattern from one 256-byte stretch to the next, so a tail cut at a
  // wrong offset does not compare equal.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 251);
  ASSERT_TRUE(testsupport::WriteFile(dir.File("Big.log"), big));
  HTTPSubmit_c* r = HTTPSubmit_c::CreateWithId("id", nullptr, nullptr, nullptr);
  // A file over its cap keeps its end: of 300000 bytes the last 200000 remain, from offset 100000.
  EXPECT_TRUE(r->AttachFile(dir.File("Big.log").c_str(), 200000, nullptr, false));
  // The flag after the name picks which end survives the cap: false keeps bytes 0 to 9, true in
  // the next call keeps 990 to 999. Data shorter than the cap is kept whole, and a cap of 0 still
  // succeeds with an empty element.
  EXPECT_TRUE(r->AttachMemory(big.data(), 1000, "Head.bin", false, 10, "application/octetstream"));
  EXPECT_TRUE(r->AttachMemory(big.data(), 1000, "Tail.bin", true, 10, nullptr));
  EXPECT_TRUE(r->AttachMemory(big.data(), 5, "Small.bin", true, 10, nullptr));
  EXPECT_TRUE(r->AttachMemory(big.data(), 1000, "None.bin", true, 0, nullptr));
  EXPECT_FALSE(r->AttachFile(dir.File("Missing.txt").c_str(), 100, nullptr, false));
  ASSERT_TRUE(testsupport::WriteFile(dir.File("Gone.txt"), "bye"));
  // The last argument deletes the file once attached. Its content must already be in the report,
  // because the document is built after the file is gone.
  EXPECT_TRUE(r->AttachFile(dir.File("Gone.txt").c_str(), 100, nullptr, true));
  EXPECT_NE(access(dir.File("Gone.txt").c_str(), F_OK), 0);
  const std::string doc = r->GetDocument();
  delete r;
  EXPECT_EQ(DecodeBase64(ElementData(doc, "Big.log")), big.substr(100000));
  EXPECT_NE(doc.find("<Head.bin mimeType=\"application/octetstream\">\r\n<![CDATA["), std::string::npos);
  EXPECT_EQ(DecodeBase64(ElementData(doc, "Head.bin")), big.substr(0, 10));
  EXPECT_EQ(DecodeBase64(ElementData(doc, "Tail.bin")), big.substr(990, 10));
  EXPECT_EQ(DecodeBase64(ElementData(doc, "Small.bin")), big.substr(0, 5));
  EXPECT_NE(doc.find("<None.bin>\r\n<![CDATA[]]>\r\n</None.bin>\r\n"), std::string::npos);
  EXPECT_EQ(doc.find("Missing"), std::string::npos);
  EXPECT_EQ(DecodeBase64(ElementData(doc, "Gone.txt")), "bye");
}

TEST_F(BugReportTest, SendAgainstLoopbackReplies) {
  // A redirect counts as delivered like a 200; an error status or an unreadable reply gives 2, and
  // no reply within the timeout gives 1.
  struct Case {
    Reply_e reply;
    int result;
  } cases[] = {{Reply_e::Status200, 0},
               {Reply_e::Status302, 0},
               {Reply_e::Status500, 2},
               {Reply_e::Garbage, 2},
               {Reply_e::Never, 1}};
  SetBugReportServer("127.0.0.1");
  SetBugReportPath("/submit/here");
  // Keeps the case that gets no reply short.
  SetBugReportReplyTimeoutMs(300);
  for (const Case& c : cases) {
    LoopbackServer_c server(c.reply);
    SetBugReportPort(server.Port());
    HTTPSubmit_c* r = HTTPSubmit_c::CreateWithId("42", "a@b", nullptr, nullptr);
    r->AddProperty("P", "v");
    r->AttachMemory("xyz", 3, "X.txt", false, 100, nullptr);
    EXPECT_EQ(r->Send(), c.result) << static_cast<int>(c.reply);
    // Read after Send, this must be the same text that went out: its size is compared with
    // Content-Length and its bytes with the end of the request.
    const std::string doc = r->GetDocument();
    delete r;
    // Must be an ASSERT, as Requests()[0] below needs an entry.
    ASSERT_TRUE(server.WaitForRequests(1));
    const std::string request = server.Requests()[0];
    const std::string headers = "POST /submit/here HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nFrom: ";
    EXPECT_EQ(request.rfind(headers, 0), 0u);
    EXPECT_NE(request.find("User-Agent: OVTRClient/1.0\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                           std::to_string(doc.size()) + "\r\n\r\n"),
              std::string::npos);
    EXPECT_EQ(request.substr(request.size() - doc.size()), doc);
  }
}

TEST_F(BugReportTest, ConnectAndLookupFailures) {
  testsupport::RecordingPrintBackend_c log;
  SetBugReportServer("127.0.0.1");
  SetBugReportPort(testsupport::ClosedPort());
  HTTPSubmit_c* r = HTTPSubmit_c::CreateWithId("1", nullptr, nullptr, nullptr);
  EXPECT_EQ(r->Send(), e_BugReportConnectError);
  int attempts = 0;
  // Each comparison adds 1 or 0. One Send makes five connection attempts, counted before
  // SendBugReportNow below can log more.
  for (const auto& c : log.Calls()) attempts += c.text == "Couldn't connect to bug report server.\n";
  EXPECT_EQ(attempts, 5);
  // The caller still owns the report after a failed send; it is sent again below and deleted at
  // the end.
  EXPECT_FALSE(SendBugReportNow(r));
  EXPECT_TRUE(log.Contains("Failed sending bug report: Error connecting to bug report server."));
  SetBugReportServer("");
  EXPECT_EQ(r->Send(), e_BugReportLookupError);
  EXPECT_TRUE(log.Contains("Error looking up host for sending bug report.\n"));
  // The "invalid" top-level domain is reserved and never resolves, so this fails in the lookup,
  // not in the connection.
  SetBugReportServer("no-such-host.invalid");
  EXPECT_EQ(r->Send(), e_BugReportLookupError);
  delete r;
}

TEST_F(BugReportTest, BackgroundSendDeliversAndFrees) {
  LoopbackServer_c server(Reply_e::Status200);
  SetBugReportServer("127.0.0.1");
  SetBugReportPort(server.Port());
  HTTPSubmit_c* r = HTTPSubmit_c::CreateWithId("7", nullptr, nullptr, nullptr);
  r->AddProperty("Where", "background");
  // From here the report belongs to the background send: the test neither touches nor deletes it,
  // and learns of the delivery from the server alone.
  EXPECT_EQ(r->SendInBackground(), 0);
  ASSERT_TRUE(server.WaitForRequests(1));
  EXPECT_NE(server.Requests()[0].find("<Where>background</Where>"), std::string::npos);
}

}  // namespace
