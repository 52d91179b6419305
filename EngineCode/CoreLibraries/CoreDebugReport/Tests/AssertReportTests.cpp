/*
 * Runs assertions through the installed reporting and checks what the user would be asked, what is
 * posted and what state remains. The fixture swaps the dialog for a counting stub and points the
 * reports at a loopback server, so each test can compare dialog calls with received requests.
 * File-level variables carry the stub's answer and count. Fatal cases run in a forked child, whose
 * changes to those variables are lost; the parent sees only its exit code, its error output, the
 * status file and the requests.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "CoreDebug/AppServices.h"
#include "CoreDebug/Assert.h"
#include "CoreDebug/StatusFile.h"
#include "CoreDebugReport/ErrorHandler.h"
#include "CoreDebugReport/HTTPSubmit.h"
#include "CoreMemoryManager/MemoryManager.h"
#include "LoopbackServer.h"
#include "TestSupport/TempDir.h"

namespace {

int s_nDialogCalls = 0;
int s_nDialogAnswer = 1;
bool s_bTickNoReport = false;
// Stands in for the user: the comment is set before the answer is returned, so the report sent
// afterwards can carry it.
int CountingDialog() {
  ++s_nDialogCalls;
  SetErrorUserComment("what I did");
  if (s_bTickNoReport) DisableBugReport();
  return s_nDialogAnswer;
}

class AssertReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fast style forks without starting the program again, so the child keeps the handler,
    // folder and server port set here.
    GTEST_FLAG_SET(death_test_style, "fast");
    SetCrashFileFolder(m_Dir.Str().c_str());
    m_pPrevious = InstallAssertReporting();
    m_PreviousServices = SetAppServices(AppServices_s{&CountingDialog, nullptr, nullptr, nullptr});
    s_nDialogCalls = 0;
    s_nDialogAnswer = 1;
    s_bTickNoReport = false;
    SetBugReportServer("127.0.0.1");
    SetBugReportPort(m_Server.Port());
    // An answer in the environment is taken instead of the dialog's, which would leave the stub
    // uncalled.
    unsetenv("VK_ASSERT_ANSWER");
    // A site that has already fired stays quiet, so remembered sites must not carry over from an
    // earlier test.
    AssertResetSites();
  }
  void TearDown() override {
    // Runs before the members are destroyed, so the handler and settings stop pointing at the
    // server and folder while both still exist.
    SetAssertHandler(m_pPrevious);
    SetAppServices(m_PreviousServices);
    ResetBugReportSettings();
    SetCrashFileFolder("");
    unsetenv("VK_ASSERT_ANSWER");
  }
  testsupport::TempDir_c m_Dir;
  crashtest::LoopbackServer_c m_Server{crashtest::Reply_e::Status200};
  AssertHandler_t m_pPrevious = nullptr;
  AppServices_s m_PreviousServices{};
};

// Only the line argument tells the two sites apart. Without inlining, the function can show up as
// a frame of its own, which the call-stack check allows for.
__attribute__((noinline)) int FailAt(int which) {
  // Two sites with the same text.
  if (which == 0) return AssertFailed("same text", "Tests\\Site", 1, e_AssertReturnOnDebug);
  return AssertFailed("same text", "Tests\\Site", 2, e_AssertReturnOnDebug);
}

// Two functions whose checks name one file and line, as shared site texts do.
__attribute__((noinline)) void PopBackCheck(bool ok) {
  vkCheckAt(ok, "PopBack on an empty vector", "Tests\\Shared", 99);
}
__attribute__((noinline)) void IndexCheck(bool ok) { vkCheckAt(ok, "index out of range", "Tests\\Shared", 99); }

TEST_F(AssertReportTest, ChecksSharingAFileAndLineReportApartAndARepeatIsStored) {
  PopBackCheck(false);
  IndexCheck(false);
  // File and line are equal here, yet both checks ask and report, so a site's identity must take
  // in more than those two.
  EXPECT_EQ(s_nDialogCalls, 2);
  EXPECT_EQ(m_Server.Requests().size(), 2u);
  EXPECT_STREQ(GetAssertMessage(), "index out of range");
  // The first check again: no dialog and no report, but the state describes it.
  PopBackCheck(false);
  EXPECT_EQ(s_nDialogCalls, 2);
  EXPECT_EQ(m_Server.Requests().size(), 2u);
  EXPECT_STREQ(GetAssertMessage(), "PopBack on an empty vector");
  EXPECT_GT(GetAssertCallstackCount(), 0);
}

TEST_F(AssertReportTest, OneDialogAndReportPerSite) {
  EXPECT_EQ(FailAt(0), 1);
  EXPECT_EQ(FailAt(0), 1);
  EXPECT_EQ(s_nDialogCalls, 1);
  // Stops the test here on a wrong count, since the next line indexes the first request.
  ASSERT_EQ(m_Server.Requests().size(), 1u);
  const std::string report = m_Server.Requests()[0];
  EXPECT_NE(report.find("<UserComment>what I did</UserComment>"), std::string::npos);
  EXPECT_NE(report.find("<RawCallstack.txt>"), std::string::npos);
  EXPECT_NE(report.find("<Assert.log>"), std::string::npos);
  EXPECT_NE(report.find("<MiniDump.dmp mimeType=\"application/octetstream\">"), std::string::npos);
  EXPECT_STREQ(GetAssertMessage(), "same text");
  EXPECT_STREQ(GetAssertFile(), "Tests\\Site");
  EXPECT_GT(GetAssertCallstackCount(), 0);
  // The first frame is the test body, or FailAt where its tail call is not optimised.
  const std::string first = GetAssertCallstackLine(0);
  // The count is tested as well because a line past the end is null, and a std::string must not be
  // built from null.
  const bool inFailAt = first.find("FailAt") != std::string::npos && GetAssertCallstackCount() > 1;
  const std::string body = inFailAt ? GetAssertCallstackLine(1) : first;
  EXPECT_NE(body.find("OneDialogAndReportPerSite"), std::string::npos) << first << "\n" << body;
  // The count itself is the first index out of range: it gives null text and a zero address.
  EXPECT_EQ(GetAssertCallstackLine(GetAssertCallstackCount()), nullptr);
  EXPECT_EQ(GetAssertCallstackAddress(GetAssertCallstackCount()), 0u);
  EXPECT_FALSE(IsInAssertion());
  EXPECT_EQ(FailAt(1), 1);
  EXPECT_EQ(s_nDialogCalls, 2);
  EXPECT_EQ(m_Server.Requests().size(), 2u);
}

TEST_F(AssertReportTest, SilentAssertionReportsInTheBackground) {
  EXPECT_EQ(AssertFailed("quiet", nullptr, 10, e_AssertSilent), 1);
  EXPECT_EQ(s_nDialogCalls, 0);
  EXPECT_STREQ(GetAssertFile(), "Unknown File");
  // This report is sent from another thread, so the test must wait for it before reading the list.
  ASSERT_TRUE(m_Server.WaitForRequests(1));
  const std::string report = m_Server.Requests()[0];
  EXPECT_NE(report.find("<IsSilentAssert>Yes</IsSilentAssert>"), std::string::npos);
}

TEST_F(AssertReportTest, DebugAnswerAndSuppressedReport) {
  setenv("VK_ASSERT_ANSWER", "debug", 1);
  // With the flag the debug answer comes back as 2; the next call, without the flag, gets 1 for
  // the same answer.
  EXPECT_EQ(AssertFailed("dbg", "Tests\\Debug", 1, e_AssertReturnOnDebug), 2);
  EXPECT_EQ(AssertFailed("dbg", "Tests\\Debug", 2, 0), 1);
  EXPECT_EQ(s_nDialogCalls, 0);
  unsetenv("VK_ASSERT_ANSWER");
  s_bTickNoReport = true;
  EXPECT_EQ(AssertFailed("no report", "Tests\\NoReport", 1, e_AssertReturnOnDebug), 1);
  s_bTickNoReport = false;
  EXPECT_EQ(AssertFailed("report", "Tests\\NoReport", 2, e_AssertReturnOnDebug), 1);
  // One request for four assertions: neither the two debug answers nor the ticked one adds any,
  // and the tick does not last into the next assertion.
  ASSERT_EQ(m_Server.Requests().size(), 1u);
}

TEST_F(AssertReportTest, FatalAssertionExitsNonZeroWithAZeroByteStatus) {
  // The _exit(0) is reached only if the assertion returns, and its code then fails the
  // expectation.
  EXPECT_EXIT(
      {
        s_nDialogAnswer = 3;
        AssertFailed("fatal", "Tests\\Fatal", 1, e_AssertFatal);
        _exit(0);
      },
      ::testing::ExitedWithCode(k_FatalAssertExitCode), "fatal");
  // The length is given because a plain "\0" literal would make an empty string, while the file
  // must hold exactly one zero byte.
  EXPECT_EQ(testsupport::ReadFile(m_Dir.File("status.bin")), std::string("\0", 1));
  ASSERT_TRUE(m_Server.WaitForRequests(1));
  // The fatal report carries a fixed id in signed decimal, not the hex digits of a call-stack
  // signature.
  EXPECT_NE(m_Server.Requests()[0].find("<UniqueID>-559039810</UniqueID>"), std::string::npos);
  // An answer other than continue or debug ends a fatal assertion too; continue goes on.
  EXPECT_EXIT(
      {
        s_nDialogAnswer = 4;
        AssertFailed("fatal", "Tests\\Fatal", 2, e_AssertFatal);
        _exit(0);
      },
      ::testing::ExitedWithCode(k_FatalAssertExitCode), "");
  // Runs in the test process itself, where the answer is still 1 because the children changed only
  // their own copies.
  EXPECT_EQ(AssertFailed("fatal", "Tests\\Fatal", 3, e_AssertFatal), 1);
}

// Without a dialog the answer for an assertion that hides "Attempt to Continue"
// is Quit: out of memory never hands null to a caller that was promised a block.
TEST_F(AssertReportTest, HeadlessFatalAssertionQuits) {
  struct Case {
    const char* name;
    const char* answer;  // VK_ASSERT_ANSWER, or null for the headless default
    uint32_t flags;      // 0: out of memory in AllocateAligned
  } cases[] = {{"out of memory", nullptr, 0},
               {"continue named for a fatal assertion", "continue", e_AssertFatal},
               {"no continue button", nullptr, e_AssertNoContinue}};
  for (const Case& c : cases) {
    // The services are emptied in the child only, so the parent keeps the stub until the loop
    // ends.
    EXPECT_EXIT(
        {
          SetAppServices(AppServices_s{});
          if (c.answer) setenv("VK_ASSERT_ANSWER", c.answer, 1);
          if (c.flags == 0) {
            MemoryManager_n::SetHeapFailuresForTesting(-1);
            void* p = MemoryManager_n::AllocateAligned(5000, 8, 0);
            // Reached only if the allocation returns; the two codes tell in the failure output
            // whether it gave null or a block.
            _exit(p == nullptr ? 10 : 11);
          }
          AssertFailed("hidden continue", "Tests\\Headless", 1, c.flags);
          _exit(0);
        },
        ::testing::ExitedWithCode(k_FatalAssertExitCode), "")
        << c.name;
    EXPECT_EQ(testsupport::ReadFile(m_Dir.File("status.bin")), std::string("\0", 1)) << c.name;
    // Removed so that the next case has to write its own file and cannot pass on this one's.
    unlink(m_Dir.File("status.bin").c_str());
  }
  // Where the button is shown, the headless default continues.
  SetAppServices(AppServices_s{});
  EXPECT_EQ(AssertFailed("shown continue", "Tests\\Headless", 2, 0), 1);
}

TEST(DialogAnswerPolicy, WordsNumbersAndFallback) {
  // Uses a variable of its own, and a fallback of 9 that differs from the answers 5 and 3, so a
  // fallback cannot be mistaken for a parsed value. "maybe" and an unset variable both give 9.
  setenv("VK_TEST_ANSWER", "Send", 1);
  EXPECT_EQ(GetDialogAnswer("VK_TEST_ANSWER", 9), 5);
  setenv("VK_TEST_ANSWER", "3", 1);
  EXPECT_EQ(GetDialogAnswer("VK_TEST_ANSWER", 9), 3);
  setenv("VK_TEST_ANSWER", "maybe", 1);
  EXPECT_EQ(GetDialogAnswer("VK_TEST_ANSWER", 9), 9);
  unsetenv("VK_TEST_ANSWER");
  EXPECT_EQ(GetDialogAnswer("VK_TEST_ANSWER", 9), 9);
}

}  // namespace
