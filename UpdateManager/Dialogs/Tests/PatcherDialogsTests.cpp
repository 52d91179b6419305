#include <gtest/gtest.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "CoreDebug/AppServices.h"
#include "CoreDebug/Assert.h"
#include "CoreDebug/StatusFile.h"
#include "CoreDebugReport/CrashHandler.h"
#include "CoreDebugReport/ErrorHandler.h"
#include "CoreDebugReport/HTTPSubmit.h"
#include "CoreIO/File/IOFile.h"
#include "TestSupport/RecordingPrintBackend.h"
#include "TestSupport/TempDir.h"
#include "UpdateManager/Dialogs/AssertDialog.h"
#include "UpdateManager/Dialogs/CrashDialog.h"
#include "UpdateManager/Dialogs/DialogAnswers.h"
#include "UpdateManager/Dialogs/PatcherCrash.h"

namespace {

using namespace patcher_n;
// The application's functions; the unqualified names are the core's dispatchers.
namespace app = patcher_n;

// Clears the answer sources around each test.
class DialogTest : public ::testing::Test {
 protected:
  void SetUp() override { Clear(); }
  void TearDown() override { Clear(); }
  static void Clear() {
    unsetenv("VK_CRASH_DIALOG_ANSWER");
    unsetenv("VK_ASSERT_ANSWER");
    // The answer policy, even where the session has a display.
    setenv("VK_WINDOW_BACKEND", "headless", 1);
    SetDialogAnswerSettings(nullptr, nullptr);
    SetErrorUserComment("");
    SetErrorUserEmail("");
  }
};

TEST_F(DialogTest, DoNotSendOnlyWhileBothBoxesAreEmpty) {
  const struct {
    const char* comment;
    const char* email;
    bool enabled;
  } steps[] = {
      {"", "", true},
      {"it froze while patching", "", false},
      {"it froze while patching", "me@example.org", false},
      {"", "me@example.org", false},
      {"", "", true},  // both cleared again
  };
  CrashDialog_c dialog;
  for (const auto& s : steps) {
    dialog.SetComment(s.comment);
    dialog.SetEmail(s.email);
    EXPECT_EQ(dialog.IsDoNotSendEnabled(), s.enabled) << s.comment << "|" << s.email;
    EXPECT_EQ(dialog.Press(k_CrashButtonDoNotSend), s.enabled ? k_CrashDialogDoNotSend : 0);
  }
  // "Send" stores the boxes, each cut to 8192 bytes.
  dialog.SetComment(std::string(9000, 'c'));
  dialog.SetEmail("me@example.org");
  EXPECT_EQ(dialog.Press(k_CrashButtonSend), k_CrashDialogSend);
  EXPECT_EQ(strlen(GetErrorUserComment()), k_CrashDialogTextCap - 1);
  EXPECT_STREQ(GetErrorUserEmail(), "me@example.org");
}

TEST_F(DialogTest, AssertButtonsFollowFlagsAndTracer) {
  const struct {
    uint32_t flags;
    bool debugger;
    bool continueVisible;
    int defaultResult;                            // the default button's result
    int continueAnswer, debugAnswer, quitAnswer;  // what each answer gives
  } cases[] = {
      {0, false, true, e_HandleAssertContinue, e_HandleAssertContinue, e_HandleAssertContinue, e_HandleAssertQuit},
      {0, true, true, e_HandleAssertContinue, e_HandleAssertContinue, e_HandleAssertDebug, e_HandleAssertQuit},
      {e_AssertFatal, false, false, e_HandleAssertQuit, e_HandleAssertQuit, e_HandleAssertQuit, e_HandleAssertQuit},
      {e_AssertFatal, true, false, e_HandleAssertQuit, e_HandleAssertQuit, e_HandleAssertDebug, e_HandleAssertQuit},
      {e_AssertNoContinue, false, false, e_HandleAssertQuit, e_HandleAssertQuit, e_HandleAssertQuit,
       e_HandleAssertQuit},
      {e_AssertNoBugReport, false, true, e_HandleAssertContinue, e_HandleAssertContinue, e_HandleAssertContinue,
       e_HandleAssertQuit},
  };
  for (const auto& c : cases) {
    const std::string name = std::to_string(c.flags) + (c.debugger ? " traced" : "");
    AssertDialog_c dialog(c.flags, c.debugger);
    EXPECT_EQ(dialog.IsContinueVisible(), c.continueVisible) << name;
    EXPECT_EQ(dialog.IsDebugVisible(), c.debugger) << name;
    EXPECT_EQ(dialog.Press(dialog.ButtonFor(0)), c.defaultResult) << name;
    EXPECT_EQ(dialog.Press(dialog.ButtonFor(e_HandleAssertContinue)), c.continueAnswer) << name;
    EXPECT_EQ(dialog.Press(dialog.ButtonFor(e_HandleAssertDebug)), c.debugAnswer) << name;
    EXPECT_EQ(dialog.Press(dialog.ButtonFor(e_HandleAssertQuit)), c.quitAnswer) << name;
    // Hidden buttons cannot be pressed at all.
    if (!c.continueVisible) {
      EXPECT_EQ(dialog.Press(k_AssertButtonContinue), 0) << name;
    }
    if (!c.debugger) {
      EXPECT_EQ(dialog.Press(k_AssertButtonDebug), 0) << name;
    }
  }
  EXPECT_EQ(AssertDialog_c::FileLineText("Patcher\\Stelvar.cpp", 42), "Patcher\\Stelvar.cpp (42)");
}

TEST_F(DialogTest, AnswersFromTheSettingAndTheEnvironment) {
  const struct {
    const char* setting;
    const char* environment;  // null: unset
    int crash;
  } crashCases[] = {
      {nullptr, nullptr, k_CrashDialogDoNotSend},    {"send", nullptr, k_CrashDialogSend},
      {"SEND", "donotsend", k_CrashDialogDoNotSend}, {"donotsend", "send", k_CrashDialogSend},
      {"nonsense", nullptr, k_CrashDialogDoNotSend},
  };
  for (const auto& c : crashCases) {
    SetDialogAnswerSettings(c.setting, nullptr);
    if (c.environment) setenv("VK_CRASH_DIALOG_ANSWER", c.environment, 1);
    testsupport::RecordingPrintBackend_c log;
    EXPECT_EQ(app::ShowCrashDialog(), c.crash) << (c.setting ? c.setting : "-");
    unsetenv("VK_CRASH_DIALOG_ANSWER");
  }
  SetDialogAnswerSettings(nullptr, "quit");
  EXPECT_EQ(GetRequestedAssertAnswer(), e_HandleAssertQuit);
  setenv("VK_ASSERT_ANSWER", "continue", 1);
  EXPECT_EQ(GetRequestedAssertAnswer(), e_HandleAssertContinue);
}

// A full assertion: the setting answers "Quit" and the process ends with the
// fatal-assertion code; without a setting a plain assertion continues.
TEST_F(DialogTest, AssertionAnsweredBySettingThroughTheReport) {
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT(
      {
        InstallAssertReporting();
        SetAppServices(AppServices_s{&app::HandleAssert, &app::ShowCrashDialog, &app::AddPatcherCrashInfo, nullptr});
        SetDialogAnswerSettings(nullptr, "quit");
        vkAssertFlags(false, e_AssertNoBugReport);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(k_FatalAssertExitCode), "Assertion Failed");
  EXPECT_EXIT(
      {
        InstallAssertReporting();
        SetAppServices(AppServices_s{&app::HandleAssert, &app::ShowCrashDialog, &app::AddPatcherCrashInfo, nullptr});
        vkAssertFlags(false, e_AssertNoBugReport);
        fprintf(stderr, "went on\n");
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "Assertion Failed(.|\n)*went on");
}

// The crash tests run in children; the child's dialog records what it saw.
class PatcherCrashTest : public DialogTest {
 protected:
  void SetUp() override {
    DialogTest::SetUp();
    GTEST_FLAG_SET(death_test_style, "fast");
    SetCrashFileFolder(m_Dir.Str().c_str());
    s_Seen = m_Dir.File("seen.txt");
  }
  void TearDown() override {
    SetCrashFileFolder("");
    DialogTest::TearDown();
  }
  std::string Read(const char* name) { return testsupport::ReadFile(m_Dir.File(name)); }

  // The crash dialog of the child: appends the run state it finds, then answers.
  static int RecordingCrashDialog() {
    FILE* f = fopen(s_Seen.c_str(), "ab");
    if (f) {
      fputs(ReadStatusFile() == e_RunStateCrashed ? "Crashed;" : "other;", f);
      fclose(f);
    }
    if (s_pHold) s_pHold();
    return app::ShowCrashDialog();
  }
  static void InstallRecording() {
    InstallPatcherCrashHandler();
    SetAppServices(
        AppServices_s{&app::HandleAssert, &RecordingCrashDialog, &app::AddPatcherCrashInfo, &app::PatcherCrash});
  }
  testsupport::TempDir_c m_Dir;
  static std::string s_Seen;
  static void (*s_pHold)();
};
std::string PatcherCrashTest::s_Seen;
void (*PatcherCrashTest::s_pHold)() = nullptr;

__attribute__((noinline)) int ReadNull(const int* p) {
  int value;
  asm volatile("movl (%1), %0" : "=r"(value) : "r"(p) : "memory");
  return value;
}

TEST_F(PatcherCrashTest, CrashWritesCrashedBeforeTheReportAndExitsNonZero) {
  EXPECT_EXIT(
      {
        InstallRecording();
        ReadNull(nullptr);
      },
      ::testing::ExitedWithCode(128 + SIGSEGV), "the program has crashed");
  EXPECT_EQ(Read("seen.txt"), "Crashed;");
  EXPECT_EQ(Read("status.bin"), std::string("Crashed\0", 8));
  EXPECT_NE(Read("CrashLog.txt").find("ReadNull"), std::string::npos);  // the symbolised log of the report

  // Called directly (no signal handler wrote anything): the run state still comes first.
  DeleteStatusFile();
  unlink(m_Dir.File("seen.txt").c_str());
  EXPECT_EXIT(
      {
        InstallRecording();
        ucontext_t uc;
        getcontext(&uc);
        ExceptionPointers_s e;
        memset(&e, 0, sizeof e);
        e.m_nCode = 0xC0000005;
        e.m_pContext = &uc;
        e.m_nAddress = static_cast<uint64_t>(uc.uc_mcontext.gregs[REG_RIP]);
        app::PatcherCrash(&e);
      },
      ::testing::ExitedWithCode(1), "");
  EXPECT_EQ(Read("seen.txt"), "Crashed;");
}

std::atomic<bool> s_bSecondStarted{false};
void WaitForSecondCrash() {
  while (!s_bSecondStarted.load()) std::this_thread::yield();
  // Time for the second thread to reach the crash lock; if it passed it, its
  // dialog would record a second entry.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
}

TEST_F(PatcherCrashTest, SecondCrashingThreadBlocks) {
  EXPECT_EXIT(
      {
        InstallRecording();
        s_pHold = &WaitForSecondCrash;
        std::thread second([] {
          while (!std::ifstream(s_Seen).good()) std::this_thread::yield();
          s_bSecondStarted = true;
          ExceptionPointers_s e;
          memset(&e, 0, sizeof e);
          app::PatcherCrash(&e);
        });
        second.detach();
        ReadNull(nullptr);
      },
      ::testing::ExitedWithCode(128 + SIGSEGV), "");
  EXPECT_EQ(Read("seen.txt"), "Crashed;");
}

// The decoded bytes of the report's attachment `name` (base64 inside CDATA).
std::string AttachmentText(const std::string& doc, const std::string& name) {
  const size_t open = doc.find("<" + name + ">");
  if (open == std::string::npos) return "<missing>";
  const size_t begin = doc.find("<![CDATA[", open) + 9;
  const size_t end = doc.find("]]>", begin);
  static const std::string k_Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  uint32_t bits = 0;
  int count = 0;
  for (size_t i = begin; i < end; ++i) {
    const size_t v = k_Alphabet.find(doc[i]);
    if (v == std::string::npos) continue;  // line breaks and padding
    bits = (bits << 6) | static_cast<uint32_t>(v);
    if ((count += 6) >= 8) out += static_cast<char>((bits >> (count -= 8)) & 0xFF);
  }
  return out;
}

TEST_F(DialogTest, CrashInfoAddsPatcherPropertyFilesAndDataSet) {
  testsupport::TempDir_c dir;
  testsupport::WriteFile(dir.File("Version.txt"), "1.2.3");
  testsupport::WriteFile(dir.File("Patcher.log"), std::string(40000, 'a') + "LAST");
  // Longer than its cap, with the key across the cut.
  testsupport::WriteFile(dir.File("LocalConfig.xml"), "<Universe><Client><LaunchKey>" + std::string(9990, '7') +
                                                          "c0ffee11</LaunchKey></Client></Universe>");
  ASSERT_TRUE(IOFile::AddSearchPath((dir.Str() + "/").c_str()));
  HTTPSubmit_c report;
  report.Begin("00000001", "", "Test", nullptr);
  app::AddPatcherCrashInfo(report);
  std::string doc = report.GetDocument();
  EXPECT_NE(doc.find("<IsPatcher>True</IsPatcher>"), std::string::npos);
  EXPECT_NE(doc.find("<Version.txt"), std::string::npos);
  EXPECT_NE(doc.find("<Patcher.log"), std::string::npos);
  const std::string config = AttachmentText(doc, "LocalConfig.xml");
  EXPECT_EQ(config, "<Universe><Client><LaunchKey>********</LaunchKey></Client></Universe>") << "masked, then cut";
  EXPECT_EQ(doc.find("<ClientLog.txt"), std::string::npos);  // missing files are left out
  EXPECT_EQ(doc.find("<DataSet>"), std::string::npos);       // no resource manager yet

  SetCrashInfoDataSet("", "");
  report.Begin("00000002", "", "Test", nullptr);
  app::AddPatcherCrashInfo(report);
  doc = report.GetDocument();
  EXPECT_NE(doc.find("<DataSet>/</DataSet>"), std::string::npos);
  ClearCrashInfoDataSet();
  IOFile::ClearSearchPaths();
}

}  // namespace
