// The interface window on an X server of its own (Xvfb): the ARGB visual, the
// frame on the server, and a click that arrives as an X event.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "Platform/Window/X11Backend.h"
#include "TestSupport/XvfbServer.h"
#include "WindowFixture.h"

// Last: Xlib's macros (None, Bool, Status) clash with the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

using namespace windowtest;
using namespace vkWindow_n;

namespace {

using Xvfb_c = testsupport::XvfbServer_c;

class X11WindowTest : public WindowTestBase {
 protected:
  void SetUp() override {
    if (access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "Xvfb is not installed";
    m_pXvfb.reset(new Xvfb_c);
    ASSERT_FALSE(m_pXvfb->GetDisplay().empty()) << "Xvfb did not start";
    std::unique_ptr<X11Backend_c> backend = X11Backend_c::Open(m_pXvfb->GetDisplay().c_str());
    ASSERT_TRUE(backend);
    m_pBackend = backend.get();
    MessagePump_c::GetInstance().SetBackend(std::move(backend));
    MessagePump_c::GetInstance().Clear();
    m_pPeer = XOpenDisplay(m_pXvfb->GetDisplay().c_str());
    ASSERT_NE(m_pPeer, nullptr);
    MakeGUI();
  }
  void TearDown() override {
    if (m_pPeer != nullptr) XCloseDisplay(m_pPeer);
    WindowTestBase::TearDown();  // the window goes before its backend
    m_pXvfb.reset();
  }

  // Pumps (and, with `draw`, draws) until `done` holds, for at most 5 s.
  template <typename Done>
  bool PumpUntil(Done done, bool draw = true) {
    for (int i = 0; i < 500 && !done(); ++i) {
      MessagePump_c::GetInstance().Wait(10);
      Pump();
      if (draw) m_pGUI->RenderFrame();
    }
    return done();
  }

  std::unique_ptr<Xvfb_c> m_pXvfb;
  X11Backend_c* m_pBackend = nullptr;
  Display* m_pPeer = nullptr;  // the test's own connection, as another client
};

}  // namespace

TEST_F(X11WindowTest, TheWindowMapsOnTheArgbVisualAndTheServerHoldsTheFrame) {
  EXPECT_TRUE(m_pBackend->HasArgbVisual());
  int32_t w = 0, h = 0;
  m_pBackend->GetScreenSize(w, h);
  EXPECT_EQ(w, 1280);
  EXPECT_EQ(h, 1024);
  ASSERT_FALSE(m_pBackend->GetDisplayModes().empty());
  EXPECT_EQ(m_pBackend->GetDisplayModes()[0].m_nWidth, 1280);

  ASSERT_TRUE(m_pGUI->Init());
  const Window id = static_cast<Window>(m_pGUI->GetWindow()->GetId());
  XWindowAttributes attributes{};
  ASSERT_TRUE(
      PumpUntil([&] { return XGetWindowAttributes(m_pPeer, id, &attributes) && attributes.map_state == IsViewable; }));
  EXPECT_EQ(attributes.depth, 32);
  EXPECT_EQ(attributes.width, 800);
  EXPECT_EQ(attributes.height, 600);
  EXPECT_EQ(m_pGUI->GetWindow()->GetRect(), (WindowRect_s{240, 212, 800, 600}));

  m_pGUI->RenderFrame();
  XImage* image = XGetImage(m_pPeer, id, 0, 0, 800, 600, AllPlanes, ZPixmap);
  ASSERT_NE(image, nullptr);
  const struct {
    float x, y;
  } probes[] = {{k_fSquareX, k_fSquareY}, {k_fButtonX, k_fButtonY}, {k_fEmptyX, k_fEmptyY}, {799, 599}, {700, 520}};
  for (const auto& p : probes) {
    const unsigned long pixel = XGetPixel(image, static_cast<int>(p.x), static_cast<int>(p.y));
    EXPECT_EQ(static_cast<uint32_t>(pixel), DIBPixel(p.x, p.y)) << p.x << "," << p.y;
  }
  EXPECT_EQ(DIBPixel(k_fSquareX, k_fSquareY), 0xFF0000FFu);
  XDestroyImage(image);
}

TEST_F(X11WindowTest, AClickSentAsXEventsReachesTheButtonAndAPressElsewhereDragsTheWindow) {
  ASSERT_TRUE(m_pGUI->Init());
  const Window id = static_cast<Window>(m_pGUI->GetWindow()->GetId());
  XWindowAttributes attributes{};
  ASSERT_TRUE(
      PumpUntil([&] { return XGetWindowAttributes(m_pPeer, id, &attributes) && attributes.map_state == IsViewable; }));
  const WindowRect_s before = m_pGUI->GetWindow()->GetRect();
  // Events as the server would send them, in window coordinates at the window's first place.
  auto send = [&](int type, float x, float y) {
    XEvent e{};
    e.type = type;
    e.xbutton.display = m_pPeer;
    e.xbutton.window = id;
    e.xbutton.root = DefaultRootWindow(m_pPeer);
    e.xbutton.x = static_cast<int>(x);
    e.xbutton.y = static_cast<int>(y);
    e.xbutton.x_root = before.m_nX + e.xbutton.x;
    e.xbutton.y_root = before.m_nY + e.xbutton.y;
    e.xbutton.button = Button1;
    e.xbutton.same_screen = True;
    const long mask = type == MotionNotify  ? PointerMotionMask
                      : type == ButtonPress ? ButtonPressMask
                                            : ButtonReleaseMask;
    ASSERT_NE(XSendEvent(m_pPeer, id, False, mask, &e), 0);
  };
  send(MotionNotify, k_fButtonX, k_fButtonY);
  send(ButtonPress, k_fButtonX, k_fButtonY);
  send(ButtonRelease, k_fButtonX, k_fButtonY);
  XFlush(m_pPeer);
  ASSERT_TRUE(PumpUntil([&] { return !m_pCalls->m_cCalls.empty(); }));
  EXPECT_EQ(m_pCalls->m_cCalls, std::vector<std::string>{"StartGame"});
  EXPECT_EQ(m_pGUI->GetWindow()->GetRect(), before) << "a press on the button does not drag";

  send(ButtonPress, k_fEmptyX, k_fEmptyY);
  send(MotionNotify, k_fEmptyX + 40, k_fEmptyY + 25);
  send(ButtonRelease, k_fEmptyX + 40, k_fEmptyY + 25);
  XFlush(m_pPeer);
  const WindowRect_s moved{before.m_nX + 40, before.m_nY + 25, 800, 600};
  EXPECT_TRUE(PumpUntil([&] { return m_pGUI->GetWindow()->GetRect() == moved && !m_pGUI->GetWindow()->IsDragging(); }));
  EXPECT_EQ(m_pCalls->m_cCalls.size(), 1u);
}

TEST_F(X11WindowTest, EveryPointerShapeIsAcceptedByTheServer) {
  ASSERT_TRUE(m_pGUI->Init());
  Window_c* window = m_pGUI->GetWindow();
  Display* display = static_cast<Display*>(m_pBackend->GetNativeDisplay());
  static int s_nErrors = 0;
  s_nErrors = 0;
  XErrorHandler previous = XSetErrorHandler([](Display*, XErrorEvent*) {
    ++s_nErrors;
    return 0;
  });
  // Twice each: the second time the kept cursor is defined again.
  for (int pass = 0; pass < 2; ++pass)
    for (WindowCursor_e e : {e_WindowCursorHand, e_WindowCursorIBeam, e_WindowCursorBusy, e_WindowCursorArrow}) {
      window->SetCursor(e);
      EXPECT_EQ(window->GetCursor(), e);
    }
  window->SetCursor(static_cast<WindowCursor_e>(7));
  EXPECT_EQ(window->GetCursor(), e_WindowCursorArrow) << "an unknown shape is ignored";
  XSync(display, False);
  XSetErrorHandler(previous);
  EXPECT_EQ(s_nErrors, 0);
}

// The size is fixed for a window manager (minimum = maximum = the movie's), and a
// resize that happens all the same (a window manager that ignores the hints) is
// undone by the window, which is drawn again in full from its events alone.
TEST_F(X11WindowTest, TheSizeIsFixedAndAResizeIsUndoneFullyDrawn) {
  ASSERT_TRUE(m_pGUI->Init());
  const Window id = static_cast<Window>(m_pGUI->GetWindow()->GetId());
  XWindowAttributes attributes{};
  ASSERT_TRUE(
      PumpUntil([&] { return XGetWindowAttributes(m_pPeer, id, &attributes) && attributes.map_state == IsViewable; }));
  XSizeHints hints{};
  long supplied = 0;
  ASSERT_TRUE(XGetWMNormalHints(m_pPeer, id, &hints, &supplied));
  EXPECT_EQ(hints.flags & (PMinSize | PMaxSize), PMinSize | PMaxSize);
  EXPECT_EQ(hints.min_width, 800);
  EXPECT_EQ(hints.max_width, 800);
  EXPECT_EQ(hints.min_height, 600);
  EXPECT_EQ(hints.max_height, 600);

  XResizeWindow(m_pPeer, id, 1000, 700);
  XSync(m_pPeer, False);
  ASSERT_TRUE(XGetWindowAttributes(m_pPeer, id, &attributes));
  EXPECT_EQ(attributes.width, 1000) << "no window manager: the request is granted at once";
  // Events only from here on: no new frame is drawn.
  ASSERT_TRUE(PumpUntil(
      [&] {
        return XGetWindowAttributes(m_pPeer, id, &attributes) && attributes.width == 800 && attributes.height == 600;
      },
      false));
  XSync(static_cast<Display*>(m_pBackend->GetNativeDisplay()), False);
  XImage* image = XGetImage(m_pPeer, id, 0, 0, 800, 600, AllPlanes, ZPixmap);
  ASSERT_NE(image, nullptr);
  int wrong = 0;
  for (int y = 0; y < 600; ++y)
    for (int x = 0; x < 800; ++x)
      if (static_cast<uint32_t>(XGetPixel(image, x, y)) != DIBPixel(float(x), float(y))) ++wrong;
  XDestroyImage(image);
  EXPECT_EQ(wrong, 0) << "pixels not of the frame";
  EXPECT_EQ(m_pGUI->GetWindow()->GetRect().m_nWidth, 800);
}
