// The X server going away under a window or a dialog, on an Xvfb of its own
// that the test stops: each ends the way a close does, never through Xlib's
// exit(), and the process goes on.
#include <gtest/gtest.h>

#include <cerrno>
#include <memory>

#include "Platform/Window/DialogWindow.h"
#include "Platform/Window/MessagePump.h"
#include "Platform/Window/X11Backend.h"
#include "TestSupport/XvfbServer.h"

using namespace vkWindow_n;

TEST(X11DisplayLost, TheWindowIsAskedToCloseOnce) {
  auto xvfb = std::make_unique<testsupport::XvfbServer_c>();
  if (xvfb->GetDisplay().empty()) GTEST_SKIP() << "Xvfb could not start";
  std::unique_ptr<X11Backend_c> backend = X11Backend_c::Open(xvfb->GetDisplay().c_str());
  ASSERT_TRUE(backend);
  X11Backend_c* x11 = backend.get();
  WindowParams_s params;
  params.m_sTitle = "Update Manager";
  params.m_Rect = {10, 10, 64, 48};
  std::unique_ptr<Window_c> window = backend->CreateWindow(params);
  ASSERT_TRUE(window);
  window->Show();
  MessagePump_c pump;
  pump.SetBackend(std::move(backend));
  xvfb.reset();  // stops the server and waits for its end

  int closes = 0, rounds = 0;
  for (; rounds < 400 && closes == 0; ++rounds) {
    pump.Wait(50);
    WindowEvent_s e;
    while (pump.PeekEvent(e))
      if (e.m_eType == e_WindowEventClose && e.m_nWindow == 0) ++closes;
  }
  EXPECT_EQ(closes, 1) << "after " << rounds << " rounds";
  EXPECT_TRUE(x11->IsDisplayLost());
  // The window's calls after the loss change nothing and end nothing; no second request comes.
  window->Move({20, 20, 64, 48});
  window->GetRect();
  EXPECT_EQ(pump.GetBackend().GetEventFd(), -1);
  WindowEvent_s e;
  while (pump.PeekEvent(e)) EXPECT_NE(e.m_eType, e_WindowEventClose);
  window.reset();
  pump.SetBackend(nullptr);
}

TEST(X11DisplayLost, ADialogEndsUnanswered) {
  auto xvfb = std::make_unique<testsupport::XvfbServer_c>();
  if (xvfb->GetDisplay().empty()) GTEST_SKIP() << "Xvfb could not start";
  DialogSpec_s spec;
  spec.m_sTitle = "Dialog";
  spec.m_nWidth = 200;
  spec.m_nHeight = 100;
  spec.m_cControls = {MakeDialogControl(DialogControl_s::Button, 1, "OK", 10, 10, 50, 14, 0)};
  DialogOutcome_s outcome;
  bool shown = false;
  const std::string display = xvfb->GetDisplay();
  EXPECT_EQ(RunDialogWindow(spec, &outcome, display.c_str(), 20000,
                            [&](unsigned long) {
                              shown = true;
                              xvfb.reset();
                            }),
            ENXIO);
  EXPECT_TRUE(shown);
}
