// The program's icon on an X window (_NET_WM_ICON), on an Xvfb of its own.
#include <gtest/gtest.h>

#include <memory>

#include "Platform/Window/WindowIcon.h"
#include "Platform/Window/X11Backend.h"
#include "TestSupport/XvfbServer.h"

// Last: Xlib's macros clash with the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

using namespace vkWindow_n;

TEST(X11Icon, TheWindowCarriesTheProgramIcon) {
  const std::vector<uint32_t> icon = DrawProgramIcon();
  ASSERT_EQ(icon.size(), size_t(2 + 16 * 16 + 2 + 32 * 32 + 2 + 48 * 48));
  EXPECT_EQ(icon[0], 16u);
  EXPECT_EQ(icon[1], 16u);
  // Straight alpha: transparent rounded corners, an opaque blue edge.
  EXPECT_LT(icon[2] >> 24, 0x20u) << "the rounded corner";
  const uint32_t edge = icon[2 + 8 * 16 + 1];
  EXPECT_EQ(edge >> 24, 0xFFu);
  EXPECT_GT(edge & 0xFF, (edge >> 16) & 0xFF) << "blue";

  testsupport::XvfbServer_c xvfb;
  if (xvfb.GetDisplay().empty()) GTEST_SKIP() << "Xvfb could not start";
  std::unique_ptr<X11Backend_c> backend = X11Backend_c::Open(xvfb.GetDisplay().c_str());
  ASSERT_TRUE(backend);
  WindowParams_s params;
  params.m_sTitle = "Update Manager";
  params.m_Rect = {10, 10, 64, 48};
  std::unique_ptr<Window_c> window = backend->CreateWindow(params);
  ASSERT_TRUE(window);
  window->SetIcon(icon);

  Display* d = XOpenDisplay(xvfb.GetDisplay().c_str());
  ASSERT_NE(d, nullptr);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  ASSERT_EQ(XGetWindowProperty(d, Window(window->GetId()), XInternAtom(d, "_NET_WM_ICON", False), 0, 1 << 20, False,
                               XA_CARDINAL, &type, &format, &count, &after, &data),
            Success);
  EXPECT_EQ(type, XA_CARDINAL);
  EXPECT_EQ(format, 32);
  ASSERT_EQ(count, icon.size());
  const long* values = reinterpret_cast<const long*>(data);
  bool same = true;
  for (size_t i = 0; i < count; ++i) same = same && uint32_t(values[i]) == icon[i];
  EXPECT_TRUE(same);
  XFree(data);
  // The title as the window manager reads it.
  char* name = nullptr;
  ASSERT_NE(XFetchName(d, Window(window->GetId()), &name), 0);
  EXPECT_STREQ(name, "Update Manager");
  XFree(name);
  XCloseDisplay(d);
}
