#include <gtest/gtest.h>
#include <sys/stat.h>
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
#include "TestSupport/ScopedEnv.h"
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

// Every text of a dialog shows in full: each label's lines, as the dialog
// draws them, fit its box and keep every word, each caption fits its button,
// and the controls lie inside the dialog without overlapping.
void ExpectEveryTextInFull(const vkWindow_n::DialogSpec_s& spec, const char* name) {
  using K = vkWindow_n::DialogControl_s;
  auto words = [](const std::string& text) {
    std::vector<std::string> out;
    std::string word;
    for (char c : text + " ") {
      if (c == ' ' || c == '\r' || c == '\n') {
        if (!word.empty()) out.push_back(word);
        word.clear();
      } else {
        word += c;
      }
    }
    return out;
  };
  for (size_t i = 0; i < spec.m_cControls.size(); ++i) {
    const K& c = spec.m_cControls[i];
    const std::string where = std::string(name) + ": \"" + c.m_sText.substr(0, 40) + "\"";
    EXPECT_TRUE(c.m_nX >= 0 && c.m_nY >= 0 && c.m_nX + c.m_nWidth <= spec.m_nWidth &&
                c.m_nY + c.m_nHeight <= spec.m_nHeight)
        << where << " lies outside the dialog";
    for (size_t j = i + 1; j < spec.m_cControls.size(); ++j) {
      const K& o = spec.m_cControls[j];
      const bool apart = c.m_nX + c.m_nWidth <= o.m_nX || o.m_nX + o.m_nWidth <= c.m_nX ||
                         c.m_nY + c.m_nHeight <= o.m_nY || o.m_nY + o.m_nHeight <= c.m_nY;
      EXPECT_TRUE(apart) << where << " overlaps \"" << o.m_sText.substr(0, 40) << "\"";
    }
    if (c.m_eKind == K::Label || c.m_eKind == K::RightLabel || c.m_eKind == K::CheckBox) {
      const double width = c.m_nWidth - (c.m_eKind == K::CheckBox ? vkWindow_n::k_nDialogCheckBoxIndent : 0);
      const vkWindow_n::DialogTextSize_s size = vkWindow_n::MeasureDialogText(c.m_sText, width);
      EXPECT_LE(size.m_fWidth, width) << where;
      EXPECT_LE(size.m_fHeight, c.m_nHeight) << where << ": " << size.m_cLines.size() << " lines";
      std::string joined;
      for (const std::string& line : size.m_cLines) joined += line + " ";
      EXPECT_EQ(words(joined), words(c.m_sText)) << where;
    } else if (c.m_eKind == K::Button) {
      const vkWindow_n::DialogTextSize_s size = vkWindow_n::MeasureDialogText(c.m_sText, 0);
      EXPECT_LE(size.m_fWidth, c.m_nWidth) << where;
      EXPECT_LE(size.m_fHeight, c.m_nHeight) << where;
    }
  }
}

TEST_F(DialogTest, CrashDialogShowsEveryTextInFull) {
  const vkWindow_n::DialogSpec_s spec = MakeCrashDialogSpec();
  ExpectEveryTextInFull(spec, "crash dialog");
  // The controls keep their order (focus and the default button follow it).
  ASSERT_EQ(spec.m_cControls.size(), 10u);
  EXPECT_EQ(spec.m_cControls[2].m_sText, "Comments");
  EXPECT_EQ(spec.m_cControls[3].m_nId, k_CrashBoxComment);
  EXPECT_EQ(spec.m_cControls[5].m_sText, "Email Address");
  EXPECT_EQ(spec.m_cControls[6].m_nId, k_CrashBoxEmail);
  EXPECT_TRUE(spec.m_cControls[7].m_bDefault);
  EXPECT_EQ(spec.m_cControls[7].m_nId, k_CrashButtonSend);
  EXPECT_EQ(spec.m_cControls[8].m_nId, k_CrashButtonDoNotSend);
}

// With a tracer attached the check box is drawn, whole; without, it is not there.
TEST_F(DialogTest, AssertDialogDrawsTheCheckBoxWithATracer) {
  for (bool debugger : {false, true}) {
    const vkWindow_n::DialogSpec_s spec = AssertDialog_c(0, debugger).MakeSpec("f (1)", "m", "");
    int boxes = 0;
    for (const vkWindow_n::DialogControl_s& c : spec.m_cControls)
      if (c.m_eKind == vkWindow_n::DialogControl_s::CheckBox) {
        ++boxes;
        EXPECT_EQ(c.m_nId, k_AssertCheckNoReport);
        EXPECT_EQ(c.m_sText, "Don't generate bug report.");
        EXPECT_FALSE(c.m_bChecked);
        vkWindow_n::DialogSpec_s one = spec;
        one.m_cControls = {c};
        ExpectEveryTextInFull(one, "check box");
      }
    EXPECT_EQ(boxes, debugger ? 1 : 0) << debugger;
  }
  // A check box's state goes to the parent and back.
  vkWindow_n::DialogOutcome_s outcome;
  outcome.m_nButton = k_AssertButtonContinue;
  outcome.m_cChecks = {{k_AssertCheckNoReport, true}, {7, false}};
  vkWindow_n::DialogOutcome_s back;
  ASSERT_TRUE(vkWindow_n::ParseDialogOutcome(vkWindow_n::FormatDialogOutcome(outcome), &back));
  EXPECT_TRUE(back.IsChecked(k_AssertCheckNoReport));
  EXPECT_FALSE(back.IsChecked(7));
  EXPECT_FALSE(back.IsChecked(8));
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
    // No helper program: the report runs in this process (without one beside
    // the program, a crash would end with its raw files only).
    SetCrashReportHelper(nullptr, 0);
    SetAppServices(
        AppServices_s{&app::HandleAssert, &RecordingCrashDialog, &app::AddPatcherCrashInfo, &app::PatcherCrash});
  }
  testsupport::TempDir_c m_Dir;
  static std::string s_Seen;

 public:
  static const std::string& Seen() { return s_Seen; }

 protected:
  static void (*s_pHold)();
};
std::string PatcherCrashTest::s_Seen;
const char* PatcherCrashTestSeen() { return PatcherCrashTest::Seen().c_str(); }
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

// A thread that crashes while the first crash is reported never reports a
// second one: it blocks, or is parked with the others before the dialog.
TEST_F(PatcherCrashTest, SecondCrashingThreadBlocks) {
  EXPECT_EXIT(
      {
        InstallRecording();
        std::thread second([] {
          s_bSecondStarted = true;
          while (!IsCrashInProgress()) std::this_thread::yield();
          ReadNull(nullptr);
        });
        second.detach();
        while (!s_bSecondStarted.load()) std::this_thread::yield();
        ReadNull(nullptr);
      },
      ::testing::ExitedWithCode(128 + SIGSEGV), "");
  EXPECT_EQ(Read("seen.txt"), "Crashed;");
}

// The dialog of a crash that checks whether the others still go on.
std::atomic<uint64_t> s_nBusyTurns{0};
void RecordWhetherOthersRun() {
  const uint64_t before = s_nBusyTurns.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  FILE* f = fopen(PatcherCrashTestSeen(), "ab");
  if (f) {
    fputs(s_nBusyTurns.load() == before ? "parked;" : "running;", f);
    fclose(f);
  }
}

// Once a crash is reported nothing else goes on: a busy thread, a thread that
// writes the run state (as the end of a run does) and one asleep are all
// stopped before the dialog, "Crashed" stays, and the process ends with the
// crash's status.
//
// The crash comes once every thread runs its loop: one still starting may be
// parked inside the allocator with its lock held, and with no report helper beside
// the test program the report runs in this process, allocates, and waits for that
// lock until the report's guard ends it (the helper is there for this). The
// report runs here beside three busy threads, which a loaded machine may give
// most of the CPU: the guard is the test's own, long enough for what it checks.
std::atomic<int> s_nLoopsRunning{0};
TEST_F(PatcherCrashTest, OtherThreadsStopBeforeTheDialogAndCrashedStays) {
  EXPECT_EXIT(
      {
        InstallRecording();
        SetCrashReportPrepareSecondsForTests(120);
        s_pHold = &RecordWhetherOthersRun;
        std::thread busy([] {
          s_nLoopsRunning.fetch_add(1);
          for (;;) s_nBusyTurns.fetch_add(1);
        });
        std::thread status([] {
          s_nLoopsRunning.fetch_add(1);
          for (;;) {
            WriteStatusFile(e_RunStateUnpatched);
            DeleteStatusFile();
            s_nBusyTurns.fetch_add(1);
          }
        });
        std::thread asleep([] {
          s_nLoopsRunning.fetch_add(1);
          for (;;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            s_nBusyTurns.fetch_add(1);
          }
        });
        busy.detach();
        status.detach();
        asleep.detach();
        while (s_nLoopsRunning.load() < 3 || s_nBusyTurns.load() < 1000) std::this_thread::yield();
        ReadNull(nullptr);
      },
      ::testing::ExitedWithCode(128 + SIGSEGV), "");
  EXPECT_EQ(Read("seen.txt"), "Crashed;parked;");
  EXPECT_EQ(Read("status.bin"), std::string("Crashed\0", 8));
}

// The crash dialog's own wait ends an unanswered dialog, well before the
// crash's last guard: the dialog program is ended and the time-out logged.
TEST_F(DialogTest, UnansweredCrashDialogEndsByItsOwnWait) {
  testsupport::TempDir_c dir;
  const std::string program = dir.File("silent-dialog"), pidFile = dir.File("pid");
  testsupport::WriteFile(program, "#!/bin/sh\necho $$ > '" + pidFile + "'\nexec sleep 60\n");
  ASSERT_EQ(chmod(program.c_str(), 0755), 0);
  testsupport::ScopedEnv_c display("DISPLAY", ":97");
  testsupport::ScopedEnv_c backend("VK_WINDOW_BACKEND", "x11");
  SetCrashDialogProgram(program.c_str());
  SetCrashDialogWaitMs(1000);
  testsupport::RecordingPrintBackend_c log;
  EXPECT_EQ(app::ShowCrashDialog(), k_CrashDialogFailed);
  SetCrashDialogProgram(nullptr);
  SetCrashDialogWaitMs(k_CrashDialogWaitMs);
  EXPECT_TRUE(log.Contains("The crash dialog gave no answer in time."));
  const std::string pid = testsupport::ReadFile(pidFile);
  ASSERT_FALSE(pid.empty()) << "the dialog program did not run";
  EXPECT_EQ(kill(std::stoi(pid), 0), -1) << "the dialog program still runs";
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
  // A password in a URL across the log's cut (cut unmasked, "e:hunter2@h/" would show), and one inside it.
  const std::string tail = "\r\nGET http://joe:hunter2@h/x\r\nLAST";
  testsupport::WriteFile(dir.File("Patcher.log"), std::string(1000, 'a') + "http://joe:hunter2@h/" +
                                                      std::string(32768 - tail.size() - 12, 'a') + tail);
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
  const std::string log = AttachmentText(doc, "Patcher.log");
  EXPECT_EQ(log.size(), 32768u);
  EXPECT_EQ(log.find("hunter2"), std::string::npos);
  EXPECT_NE(log.find("GET http://********@h/x\r\nLAST"), std::string::npos);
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
