// The crash and assertion dialogs as windows on an X server of their own
// (Xvfb), answered through synthetic key events; the crash dialog also from
// the dialog program, as a crashed process shows it.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "CoreDebug/AppServices.h"
#include "CoreDebug/Assert.h"
#include "CoreDebugReport/ErrorHandler.h"
#include "TestSupport/ScopedEnv.h"
#include "TestSupport/XvfbServer.h"
#include "UpdateManager/Dialogs/AssertDialog.h"
#include "UpdateManager/Dialogs/CrashDialog.h"

// Last: Xlib's macros clash with the headers above.
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <poll.h>

using namespace patcher_n;

namespace {

constexpr int32_t k_nBoundMs = 20000;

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
  void Key(unsigned long window, KeySym sym) {
    XEvent e{};
    e.xkey.type = KeyPress;
    e.xkey.display = m_pSender;
    e.xkey.window = window;
    e.xkey.root = DefaultRootWindow(m_pSender);
    e.xkey.same_screen = True;
    e.xkey.keycode = XKeysymToKeycode(m_pSender, sym);
    XSendEvent(m_pSender, window, True, KeyPressMask, &e);
    XFlush(m_pSender);
  }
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
  const Window root = DefaultRootWindow(m_pSender);
  XSelectInput(m_pSender, root, SubstructureNotifyMask);
  XSync(m_pSender, False);
  int result = 0;
  std::thread crashed([&] { result = patcher_n::ShowCrashDialog(); });
  // The dialog program's window appears on the server.
  Window dialog = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(k_nBoundMs);
  while (dialog == 0 && std::chrono::steady_clock::now() < deadline) {
    while (dialog == 0 && XPending(m_pSender) > 0) {
      XEvent e;
      XNextEvent(m_pSender, &e);
      if (e.type == MapNotify) dialog = e.xmap.window;
    }
    if (dialog != 0) break;
    pollfd p{ConnectionNumber(m_pSender), POLLIN, 0};
    poll(&p, 1, 200);
  }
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

}  // namespace
