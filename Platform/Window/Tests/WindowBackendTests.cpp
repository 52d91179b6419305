// The backends apart from a window class: the keysym table, key state, the
// headless screen from its settings and its frame saved as PNG, the choice of
// the default backend, and the text wrap the window layer draws with.
#include <X11/keysym.h>  // last: only macros
#include <cairo.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "Platform/Window/HeadlessBackend.h"
#include "Platform/Window/MessagePump.h"
#include "Platform/Window/TextWrap.h"
#include "Platform/Window/X11Backend.h"
#include "TestSupport/TempDir.h"

using namespace vkWindow_n;

// Each row holds a keysym, the returned code and the code written through the pointer. The two
// differ only in the shift, control and alt rows: the left shift returns 16 but is tracked as
// 0xA0, the right one as 0xA1, so the sides stay apart. A keysym without a virtual key, such as e
// acute, gives 0 for both.
TEST(X11KeysymTest, KeysymsBecomeWindowsVirtualKeys) {
  const struct {
    unsigned long nKeysym;
    int32_t nCode;
    int32_t nTracked;
  } cases[] = {
      {XK_a, 0x41, 0x41},     {XK_Z, 0x5A, 0x5A},
      {XK_1, 0x31, 0x31},     {XK_KP_1, 0x61, 0x61},
      {XK_KP_Home, 36, 36},   {XK_F1, 0x70, 0x70},
      {XK_F15, 0x7E, 0x7E},   {XK_Shift_L, 16, 0xA0},
      {XK_Shift_R, 16, 0xA1}, {XK_Control_R, 17, 0xA3},
      {XK_Alt_L, 18, 0xA4},   {XK_Return, 13, 13},
      {XK_KP_Enter, 13, 13},  {XK_Escape, 27, 27},
      {XK_comma, 188, 188},   {XK_period, 190, 190},
      {XK_minus, 189, 189},   {XK_KP_Decimal, 110, 110},
      {XK_less, 226, 226},    {XK_Num_Lock, 144, 144},
      {XK_eacute, 0, 0},      {0, 0, 0},
  };
  for (const auto& c : cases) {
    // Starts at -1 so that a row expecting 0 also proves that the function wrote the value.
    int32_t nTracked = -1;
    EXPECT_EQ(X11Backend_c::KeysymToVirtualKey(c.nKeysym, &nTracked), c.nCode) << std::hex << c.nKeysym;
    EXPECT_EQ(nTracked, c.nTracked) << std::hex << c.nKeysym;
  }
}

TEST(HeadlessBackendTest, KeyStateFollowsBothSidesAndLockKeysToggleOncePerPress) {
  HeadlessBackend_c backend;
  MessagePump_c pump;
  // Injects one event and collects it at once, so the key state can be read right after each call.
  // The pump only receives the events here; its own backend is a different object.
  auto key = [&](int32_t code, bool down) {
    WindowEvent_s e;
    e.m_eType = down ? e_WindowEventKeyDown : e_WindowEventKeyUp;
    e.m_nCode = code;
    backend.InjectEvent(e);
    backend.CollectEvents(pump);
  };
  key(0xA0, true);  // left shift
  key(0xA1, true);  // right shift
  key(0xA0, false);
  EXPECT_EQ(backend.GetKeyState(0x10), 0x8000) << "the right shift still holds it";
  key(0xA1, false);
  EXPECT_EQ(backend.GetKeyState(0x10), 0);
  key(0x14, true);
  key(0x14, true);  // a repeat
  // 0x8000 is the held bit and 0x0001 the toggle. The first press sets both and the repeat leaves
  // them alone; if it toggled again, this would read 0x8000.
  EXPECT_EQ(backend.GetKeyState(0x14), 0x8001);
  key(0x14, false);
  // The release clears only the held bit; the lock stays on until the next separate press, which
  // brings the state back to 0.
  EXPECT_EQ(backend.GetKeyState(0x14), 0x0001);
  key(0x14, true);
  key(0x14, false);
  EXPECT_EQ(backend.GetKeyState(0x14), 0);
  // Codes outside 0 to 255 read as 0 instead of indexing beyond the table.
  EXPECT_EQ(backend.GetKeyState(-1), 0);
  EXPECT_EQ(backend.GetKeyState(300), 0);
}

TEST(HeadlessBackendTest, TheDefaultBackendTakesItsSettings) {
  // A size counts only as a whole: "1280x" lacks a height, "0x10" has a zero width, "99999x10"
  // passes the limit of 16384 and "800x600x" has text after the height. Each of them falls back to
  // 1920x1080 in both directions, the same as an unset variable.
  const struct {
    const char* pzSize;
    int32_t nWidth, nHeight;
  } cases[] = {{"1280x720", 1280, 720}, {nullptr, 1920, 1080},    {"1280x", 1920, 1080},
               {"0x10", 1920, 1080},    {"99999x10", 1920, 1080}, {"800x600x", 1920, 1080}};
  // Chosen explicitly so that a DISPLAY in the environment of the test run cannot lead to the X11
  // backend.
  setenv("VK_WINDOW_BACKEND", "headless", 1);
  for (const auto& c : cases) {
    if (c.pzSize != nullptr)
      setenv("VK_SCREEN_SIZE", c.pzSize, 1);
    else
      unsetenv("VK_SCREEN_SIZE");
    std::unique_ptr<WindowBackend_c> backend = CreateDefaultBackend();
    ASSERT_TRUE(backend->IsHeadless());
    int32_t w = 0, h = 0;
    backend->GetScreenSize(w, h);
    EXPECT_EQ(w, c.nWidth) << (c.pzSize ? c.pzSize : "unset");
    EXPECT_EQ(h, c.nHeight) << (c.pzSize ? c.pzSize : "unset");
    EXPECT_EQ(backend->GetDisplayModes().front().m_nWidth, c.nWidth);
  }
  unsetenv("VK_SCREEN_SIZE");
  unsetenv("VK_WINDOW_BACKEND");
}

// Headless only where no display is asked for; a display asked for that does not
// open gives no backend (the program ends instead of running unseen).
TEST(HeadlessBackendTest, ADisplayAskedForThatDoesNotOpenGivesNoBackend) {
  // Null means the variable is unset. An explicit "headless" wins over a display that is named, an
  // empty choice counts as no choice, and "x11" asks for a display even without DISPLAY. The rows
  // with :4711 need that no X server answers there.
  const struct {
    const char* pzDisplay;
    const char* pzChoice;
    bool bHeadless;  // else null
  } cases[] = {{nullptr, nullptr, true},  {"", nullptr, true},  {":4711", "headless", true},
               {":4711", nullptr, false}, {":4711", "", false}, {nullptr, "x11", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pzDisplay ? c.pzDisplay : "unset") + " " + (c.pzChoice ? c.pzChoice : "unset"));
    c.pzDisplay ? setenv("DISPLAY", c.pzDisplay, 1) : unsetenv("DISPLAY");
    c.pzChoice ? setenv("VK_WINDOW_BACKEND", c.pzChoice, 1) : unsetenv("VK_WINDOW_BACKEND");
    std::unique_ptr<WindowBackend_c> backend = CreateDefaultBackend();
    EXPECT_EQ(backend != nullptr, c.bHeadless);
    EXPECT_TRUE(!backend || backend->IsHeadless());
  }
  unsetenv("DISPLAY");
  unsetenv("VK_WINDOW_BACKEND");
}

// Words wrap; a word wider than the line breaks between characters, never inside one.
TEST(TextWrapTest, LongWordsBreakBetweenCharacters) {
  // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so a two-byte e acute
  // measures 1 and the widths below are numbers of characters.
  const auto measure = [](const std::string& s) {
    double n = 0;  // one unit a character
    for (unsigned char c : s) n += (c & 0xC0) != 0x80 ? 1 : 0;
    return n;
  };
  const struct {
    const char* pzText;
    double fWidth;
    std::vector<std::string> cLines;
  } cases[] = {
      {"ab cd ef", 5, {"ab cd", "ef"}},
      {"see /a/b/c/d/e/f here", 6, {"see", "/a/b/c", "/d/e/f", "here"}},
      {"x\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9y", 2, {"x\xC3\xA9", "\xC3\xA9\xC3\xA9", "\xC3\xA9y"}},
      {"one\r\ntwo\rthree\nfour", 10, {"one", "two", "three", "four"}},
      {"abc", 0.5, {"a", "b", "c"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pzText);
    EXPECT_EQ(WrapText(c.pzText, c.fWidth, measure, 100), c.cLines);
  }
  // Ten characters at width 1 would need ten lines; the limit of 3 drops the other seven.
  EXPECT_EQ(WrapText("aaaaaaaaaa", 1, measure, 3).size(), 3u) << "at most the lines asked for";
}

TEST(HeadlessBackendTest, TheLastFrameIsKeptAndSavedAsPNG) {
  HeadlessBackend_c backend;
  std::unique_ptr<Window_c> window = backend.CreateWindow({"t", "c", {0, 0, 3, 2}});
  ASSERT_TRUE(window);
  auto* headless = backend.FindWindow(window->GetId());
  testsupport::TempDir_c dir;
  EXPECT_NE(headless->SaveFrameAsPNG(dir.File("none.png")), 0) << "no frame yet";
  // Two rows of three pixels, 16 bytes apart: opaque red, half-transparent green (premultiplied), clear.
  uint8_t pixels[32] = {};
  // Each pixel is a native 32-bit word, alpha in the top byte. Full green at alpha 0x80 is stored
  // as 0x80 because the colour is already multiplied by the alpha.
  const uint32_t row[3] = {0xFFFF0000u, 0x80008000u, 0u};
  // A row fills 12 of its 16 bytes. Code that took the rows as packed would read the second one
  // four bytes too early, which the checks on row 1 would show.
  std::memcpy(pixels, row, 12);
  std::memcpy(pixels + 16, row, 12);
  window->Present(pixels, 3, 2, 16);
  EXPECT_EQ(headless->GetPixel(1, 1), 0x80008000u);
  ASSERT_EQ(headless->SaveFrameAsPNG(dir.File("frame.png")), 0);
  // PNG stores straight alpha and cairo premultiplies again on loading, so equal pixels show that
  // the conversion was right in both directions. Green 0x80 at alpha 0x80 becomes 255 in the file
  // and comes back as 0x80.
  cairo_surface_t* png = cairo_image_surface_create_from_png(dir.File("frame.png").c_str());
  ASSERT_EQ(cairo_surface_status(png), CAIRO_STATUS_SUCCESS);
  EXPECT_EQ(cairo_image_surface_get_width(png), 3);
  const uint8_t* data = cairo_image_surface_get_data(png);
  const int stride = cairo_image_surface_get_stride(png);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x) {
      uint32_t pixel;
      std::memcpy(&pixel, data + y * stride + x * 4, 4);
      EXPECT_EQ(pixel, row[x]) << x << "," << y;
    }
  cairo_surface_destroy(png);
  window.reset();
  EXPECT_EQ(backend.FindWindow(1), nullptr);
}

// The window is moved and destroyed after the backend that made it is gone, so neither step may
// reach back into the backend's memory.
TEST(HeadlessBackendTest, AWindowMayOutliveItsBackend) {
  auto backend = std::make_unique<HeadlessBackend_c>();
  std::unique_ptr<Window_c> window = backend->CreateWindow({"t", "c", {5, 6, 7, 8}});
  ASSERT_TRUE(window);
  backend.reset();
  window->Move({1, 2, 3, 4});
  EXPECT_EQ(window->GetRect(), (WindowRect_s{1, 2, 3, 4}));
  window.reset();  // ASan watches this
}
