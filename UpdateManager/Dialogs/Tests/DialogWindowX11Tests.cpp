// The crash and assertion dialogs as windows on an X server of their own
// (Xvfb), answered through synthetic key events; the crash dialog also from
// the dialog program, as a crashed process shows it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "CoreDebug/AppServices.h"
#include "CoreDebug/Assert.h"
#include "CoreDebugReport/ErrorHandler.h"
#include "TestSupport/ScopedEnv.h"
#include "TestSupport/XKeyEvents.h"
#include "TestSupport/XvfbServer.h"
#include "UpdateManager/Dialogs/AssertDialog.h"
#include "UpdateManager/Dialogs/CrashDialog.h"
#include "UpdateManager/Dialogs/MessageBoxDialog.h"

// Last: Xlib's macros clash with the headers above.
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <poll.h>

using namespace patcher_n;

namespace {

constexpr int32_t k_nBoundMs = 20000;
constexpr std::chrono::milliseconds k_Bound{k_nBoundMs};

class DialogX11Test : public ::testing::Test {
 protected:
  void SetUp() override {
    m_pXvfb.reset(new testsupport::XvfbServer_c);
    if (m_pXvfb->GetDisplay().empty()) GTEST_SKIP() << "Xvfb could not start";
    m_pSender = XOpenDisplay(m_pXvfb->GetDisplay().c_str());
    ASSERT_NE(m_pSender, nullptr);
    SetErrorUserComment("");
    SetErrorUserEmail("");
  }
  void TearDown() override {
    if (m_pSender != nullptr) XCloseDisplay(m_pSender);
    m_pSender = nullptr;
    m_pXvfb.reset();
  }
  void Key(unsigned long window, KeySym sym) { testsupport::SendKeyEvent(m_pSender, window, sym); }
  // Lower-case letters, digits, '.' and ' '.
  void Type(unsigned long window, const char* text) {
    for (const char* p = text; *p; ++p)
      Key(window, *p == ' ' ? XK_space : *p == '.' ? XK_period : XStringToKeysym(std::string(1, *p).c_str()));
  }
  // Shows the dialog in this process; `keys` runs once it is on the screen.
  int Run(const vkWindow_n::DialogSpec_s& spec, vkWindow_n::DialogOutcome_s* outcome,
          const std::function<void(unsigned long)>& keys) {
    return vkWindow_n::RunDialogWindow(spec, outcome, m_pXvfb->GetDisplay().c_str(), k_nBoundMs, keys);
  }

  // Watches the root for windows mapped from now on.
  void WatchMaps() {
    XSelectInput(m_pSender, DefaultRootWindow(m_pSender), SubstructureNotifyMask);
    XSync(m_pSender, False);
  }
  // The next window mapped on the server, or 0 at the bound.
  Window NextMapped() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(k_nBoundMs);
    while (std::chrono::steady_clock::now() < deadline) {
      while (XPending(m_pSender) > 0) {
        XEvent e;
        XNextEvent(m_pSender, &e);
        if (e.type == MapNotify) return e.xmap.window;
      }
      pollfd p{ConnectionNumber(m_pSender), POLLIN, 0};
      poll(&p, 1, 200);
    }
    return 0;
  }

  // Ends every other client's windows on this test's server (XKillClient).
  void KillClientsOfTheServer() {
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(m_pSender, DefaultRootWindow(m_pSender), &root, &parent, &children, &count) == 0) return;
    for (unsigned int i = 0; i < count; ++i) XKillClient(m_pSender, children[i]);
    if (children != nullptr) XFree(children);
    XSync(m_pSender, False);
  }

  std::unique_ptr<testsupport::XvfbServer_c> m_pXvfb;
  Display* m_pSender = nullptr;
};

TEST_F(DialogX11Test, CrashDialogTakesTypingTabEnterAndEscape) {
  vkWindow_n::DialogOutcome_s outcome;
  // Focus starts in the comment box; Tab moves to the e-mail box; Enter there sends.
  ASSERT_EQ(Run(MakeCrashDialogSpec(), &outcome,
                [&](unsigned long w) {
                  Type(w, "it broke");
                  Key(w, XK_Tab);
                  Type(w, "me.example");
                  Key(w, XK_Return);
                }),
            0);
  EXPECT_EQ(outcome.m_nButton, k_CrashButtonSend);
  ASSERT_NE(outcome.GetText(k_CrashBoxComment), nullptr);
  EXPECT_EQ(*outcome.GetText(k_CrashBoxComment), "it broke");
  EXPECT_EQ(*outcome.GetText(k_CrashBoxEmail), "me.example");
  EXPECT_EQ(ApplyCrashDialogOutcome(outcome), k_CrashDialogSend);
  EXPECT_STREQ(GetErrorUserComment(), "it broke");
  EXPECT_STREQ(GetErrorUserEmail(), "me.example");

  // Escape with both boxes empty: "Do Not Send".
  ASSERT_EQ(Run(MakeCrashDialogSpec(), &outcome, [&](unsigned long w) { Key(w, XK_Escape); }), 0);
  EXPECT_EQ(ApplyCrashDialogOutcome(outcome), k_CrashDialogDoNotSend);

  // With a comment typed "Do Not Send" is disabled: Escape does nothing, Tab
  // skips it, and Enter in the multi-line box is a new line, not a press.
  ASSERT_EQ(Run(MakeCrashDialogSpec(), &outcome,
                [&](unsigned long w) {
                  Type(w, "x");
                  Key(w, XK_Return);
                  Type(w, "y");
                  Key(w, XK_Escape);
                  for (int i = 0; i < 5; ++i) Key(w, XK_Tab);
                  Key(w, XK_space);
                }),
            0);
  EXPECT_EQ(outcome.m_nButton, k_CrashButtonSend) << "e-mail, Send, the comment again, e-mail, Send";
  EXPECT_EQ(*outcome.GetText(k_CrashBoxComment), "x\r\ny");
}

TEST_F(DialogX11Test, AssertDialogAnswersWithItsDefaultButton) {
  vkWindow_n::DialogOutcome_s outcome;
  AssertDialog_c dialog(0, false);
  ASSERT_EQ(Run(dialog.MakeSpec("file.cpp (12)", "x > 0", "frame 0\r\n"), &outcome,
                [&](unsigned long w) { Key(w, XK_Escape); }),
            0);
  EXPECT_EQ(dialog.Press(outcome.m_nButton), e_HandleAssertContinue);
  // A fatal assertion has no "Attempt to Continue": past the two boxes the
  // focus reaches "Quit", and Enter presses it.
  AssertDialog_c fatal(e_AssertFatal, false);
  ASSERT_EQ(Run(fatal.MakeSpec("file.cpp (12)", "x > 0", ""), &outcome,
                [&](unsigned long w) {
                  Key(w, XK_Tab);
                  Key(w, XK_Tab);
                  Key(w, XK_Return);
                }),
            0);
  EXPECT_EQ(outcome.m_nButton, k_AssertButtonQuit);
  EXPECT_EQ(fatal.Press(outcome.m_nButton), e_HandleAssertQuit);
  // Unanswered: the bound ends it.
  EXPECT_EQ(vkWindow_n::RunDialogWindow(fatal.MakeSpec("f", "m", ""), &outcome, m_pXvfb->GetDisplay().c_str(), 50),
            ETIMEDOUT);
}

// Traced, the check box follows the two boxes in the focus order; Space ticks it.
TEST_F(DialogX11Test, AssertDialogCheckBoxTicksWithSpace) {
  vkWindow_n::DialogOutcome_s outcome;
  AssertDialog_c dialog(0, true);
  ASSERT_EQ(Run(dialog.MakeSpec("file.cpp (12)", "x > 0", ""), &outcome,
                [&](unsigned long w) {
                  Key(w, XK_Tab);
                  Key(w, XK_Tab);
                  Key(w, XK_space);
                  Key(w, XK_Escape);
                }),
            0);
  EXPECT_EQ(outcome.m_nButton, k_AssertButtonContinue);
  EXPECT_TRUE(outcome.IsChecked(k_AssertCheckNoReport));
}

TEST_F(DialogX11Test, CrashDialogProgramAnswersWithTheComment) {
  testsupport::ScopedEnv_c display("DISPLAY", m_pXvfb->GetDisplay());
  testsupport::ScopedEnv_c backend("VK_WINDOW_BACKEND", "x11");
  unsetenv("VK_CRASH_DIALOG_ANSWER");
  SetCrashDialogProgram(UPDATE_MANAGER_DIALOG_PROGRAM);
  SetCrashDialogWaitMs(k_nBoundMs);
  WatchMaps();
  int result = 0;
  std::thread crashed([&] { result = patcher_n::ShowCrashDialog(); });
  // The dialog program's window appears on the server.
  const Window dialog = NextMapped();
  if (dialog != 0) {
    Type(dialog, "crashed while patching");
    Key(dialog, XK_Tab);
    Key(dialog, XK_Return);
  }
  crashed.join();
  SetCrashDialogProgram(nullptr);
  SetCrashDialogWaitMs(k_CrashDialogWaitMs);
  ASSERT_NE(dialog, 0u) << "the dialog program showed no window";
  EXPECT_EQ(result, k_CrashDialogSend);
  EXPECT_STREQ(GetErrorUserComment(), "crashed while patching");

  // A dialog program that cannot start: no answer, no report.
  SetCrashDialogProgram("/nonexistent/UpdateManagerDialog");
  EXPECT_EQ(patcher_n::ShowCrashDialog(), k_CrashDialogFailed);
  SetCrashDialogProgram(nullptr);
}

// A message box from the dialog program: its caption as the title, all of its
// text within the window, and the answer of the button pressed (Enter: the
// first; Tab, then Enter: No).
TEST_F(DialogX11Test, MessageBoxProgramShowsTheBoxAndAnswers) {
  testsupport::ScopedEnv_c display("DISPLAY", m_pXvfb->GetDisplay());
  SetMessageBoxProgram(UPDATE_MANAGER_DIALOG_PROGRAM);
  const std::string text =
      "This game install is already running.\n\nThis game only supports running multiple sessions from different "
      "install locations, a line long enough to wrap in the box.";
  const struct {
    uint32_t flags;
    bool tab;
    int answer;
  } cases[] = {
      {0x10, false, k_nMessageBoxOk}, {0x4 | 0x30, false, k_nMessageBoxYes}, {0x4 | 0x30, true, k_nMessageBoxNo}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    WatchMaps();
    std::atomic<int> answer{-1};
    std::thread shown([&] { answer = ShowMessageBoxWindow("Stelvar", text, c.flags); });
    const Window box = NextMapped();
    if (box != 0) {
      char* name = nullptr;
      XFetchName(m_pSender, box, &name);
      EXPECT_STREQ(name, "Stelvar");
      if (name != nullptr) XFree(name);
      if (c.tab) Key(box, XK_Tab);
      Key(box, XK_Return);
    }
    // The box waits for its player without a limit: one left unanswered is ended
    // through its connection to this test's own server, so that the test fails.
    const auto deadline = std::chrono::steady_clock::now() + k_Bound;
    while (answer.load() == -1 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const bool answered = answer.load() != -1;
    if (!answered) KillClientsOfTheServer();
    shown.join();
    ASSERT_NE(box, 0u) << "no message box on the screen";
    EXPECT_TRUE(answered) << "the box took no answer within the bound";
    EXPECT_EQ(answer.load(), c.answer);
  }
  // Laid out from the text: every line of it fits above the buttons (a narrow screen wraps it).
  const vkWindow_n::DialogSpec_s spec = MakeMessageBoxSpec("Stelvar", text, 0x10, 640);
  ASSERT_EQ(spec.m_cControls.size(), 3u) << "the text, OK and the error icon";
  const vkWindow_n::DialogControl_s& label = spec.m_cControls[0];
  EXPECT_GE(label.m_nHeight, vkWindow_n::MeasureDialogText(text, label.m_nWidth).m_fHeight);
  EXPECT_GT(vkWindow_n::MeasureDialogText(text, label.m_nWidth).m_cLines.size(), 3u) << "wrapped";
  EXPECT_LE(label.m_nY + label.m_nHeight, spec.m_cControls[1].m_nY);
  EXPECT_LE(spec.m_cControls[1].m_nY + spec.m_cControls[1].m_nHeight, spec.m_nHeight);
  // No program: no answer.
  SetMessageBoxProgram("/nonexistent/UpdateManagerDialog");
  EXPECT_EQ(ShowMessageBoxWindow("Stelvar", text, 0), 0);
  SetMessageBoxProgram(nullptr);
}

}  // namespace
