// A whole run in the interface window on an X server of its own (Xvfb, 1280x800),
// clicked through as a player would: started without the login argument, the
// licence page comes up with "I Accept", the banners take turns on the news page,
// the notes page shows its text, the Options list the installed text database's
// languages and a bundle group is ticked, and I Accept starts the game. The
// choices (language, audio language, the tick) are saved, and the next run reads
// them back: it downloads the ticked group's resources and saves them again.
// Hostile licence pages (invalid UTF-8 with an asfunction link, 256 KiB of open
// tags) leave the window whole and the run going.
//
// The test is another X client: it finds the program's window, reads its pixels
// with XGetImage (each screen saved as PNG) and sends it pointer events. Every wait
// is bounded; without Xvfb the test is skipped.
#include <cairo.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport/CompressionFixtures.h"
#include "TestSupport/PayloadFixtures.h"
#include "TestSupport/TempDir.h"
#include "TestSupport/XvfbServer.h"
#include "tools/EndToEnd/EndToEnd.h"

// Last: Xlib's macros (None, Bool, Status) clash with the headers above.
#include <X11/Xlib.h>
#include <X11/Xproto.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include "TestSupport/XKeyEvents.h"

using namespace endtoend;
namespace fs = std::filesystem;

namespace {

// The demo's interface content: two banners of one colour each, both pages, three
// languages (no defaults file names one: the run takes English) and an optional
// bundle group "Extras" (resource 4:1).
const char k_Scenario[] = R"(patch-version 1.0.0
folder Demo
client Halvane.exe file ${GAME}
client Readme.txt text Halvane window test.\n
resource 1:1 text The first resource.
resource 2:7 random 30000 5
resource 4:1 random 15000 9
bundle Base mandatory 1:1 2:7
bundle Extras 4:1
bundle-group Extras Extras
text-language en English
text-language de Deutsch
text-language fr Français
banner red.png http://127.0.0.1/red 1 png 752 308 D02020
banner blue.png http://127.0.0.1/blue 1 png 752 308 2040D0
page eula text <p>Licence agreement of the window test.</p><p>Press <b>I Accept</b> to agree.</p>
page notes text <p><b>Notes</b></p><p>The window test's patch notes, a longer line than the licence has.</p>
)";

// An Xvfb with a laptop's screen (1280x800).
struct Xvfb_c : testsupport::XvfbServer_c {
  Xvfb_c() : XvfbServer_c("1280x800x24") {}
};

// Where the movie draws (window pixels: the window is the stage's size, 800x500).
constexpr int k_nWidth = 800, k_nHeight = 500;
constexpr int k_nPlayX = 626, k_nPlayY = 386;  // Play / I Accept face, off their labels
constexpr int k_nBannerX = 100, k_nBannerY = 100;
constexpr int k_nNewsTabX = 469, k_nNotesTabX = 557, k_nOptionsTabX = 734, k_nTabY = 30;
constexpr int k_nMarkX = 48, k_nFirstRowY = 103, k_nRow = 22;  // list rows: mark x, row 0's middle
constexpr int k_nLanguagesX = 40, k_nAudioLanguagesX = 280, k_nBundlesX = 520;

uint8_t Red(uint32_t rgb) { return uint8_t(rgb >> 16); }
uint8_t Green(uint32_t rgb) { return uint8_t(rgb >> 8); }
uint8_t Blue(uint32_t rgb) { return uint8_t(rgb); }

// One screen read from the server, as 0x00RRGGBB.
struct Screen_s {
  std::vector<uint32_t> m_Pixels;
  uint32_t At(int x, int y) const { return m_Pixels[size_t(y) * k_nWidth + size_t(x)]; }
  bool InkIn(int x0, int y0, int x1, int y1) const {
    for (int y = y0; y < y1; ++y)
      for (int x = x0 + 1; x < x1; ++x)
        if (At(x, y) != At(x0, y)) return true;
    return false;
  }
  bool SameIn(const Screen_s& other, int x0, int y0, int x1, int y1) const {
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < x1; ++x)
        if (At(x, y) != other.At(x, y)) return false;
    return true;
  }
  bool AcceptFace() const { return Blue(At(k_nPlayX, k_nPlayY)) > Green(At(k_nPlayX, k_nPlayY)); }
  bool ButtonEnabled() const {
    const uint32_t p = At(k_nPlayX, k_nPlayY);
    return std::max(Green(p), Blue(p)) > 0xA0;
  }
  bool Banner(uint32_t rgb) const {
    const uint32_t p = At(k_nBannerX, k_nBannerY);
    const auto near = [](uint8_t a, uint8_t b) { return (a > b ? a - b : b - a) < 0x20; };
    return near(Red(p), Red(rgb)) && near(Green(p), Green(rgb)) && near(Blue(p), Blue(rgb));
  }
  // Marks of chosen rows are filled with the list's blue.
  bool MarkFilled(int listX, int row) const {
    return Blue(At(listX + k_nMarkX - k_nLanguagesX, k_nFirstRowY + row * k_nRow)) > 0x60;
  }
  // Every widget drawn after the licence page: the status line's label, the
  // progress bar and Cancel.
  bool ControlsDrawn() const {
    const uint32_t cancel = At(620, 440);
    return InkIn(24, 452, 134, 470) && At(590, 412) != At(590, 402) && Red(cancel) > Green(cancel) + 0x20;
  }
  // The keyboard focus ring (white, inside the face's left edge) on Play / I Accept.
  bool PlayFocused() const {
    const uint32_t p = At(k_nPlayX - 8, k_nPlayY + 15);
    return std::min({Red(p), Green(p), Blue(p)}) > 0xC0;
  }
  bool RowHasText(int listX, int row) const {
    const int y = k_nFirstRowY + row * k_nRow;
    return InkIn(listX + 24, y - 8, listX + 200, y + 8);
  }
};

// The test's X requests that failed (Xlib's own handler would end the test process,
// and with it the program's log): their number and the last one's codes. An event
// sent to a window the program has destroyed meanwhile is not counted: a key that
// ends the program is pressed and released, and the server may let the program
// act on the press, and destroy its window, before it takes the release. Nor is a
// window that closed while a walk of the top-level windows read its attributes or name.
std::atomic<int> g_nXErrors{0};
std::atomic<int> g_nLastXError{0}, g_nLastXRequest{0};
int RecordXError(Display*, XErrorEvent* error) {
  const int request = error->request_code;
  if (error->error_code == BadWindow &&
      (request == X_SendEvent || request == X_GetWindowAttributes || request == X_GetProperty))
    return 0;
  g_nLastXError = error->error_code;
  g_nLastXRequest = error->request_code;
  ++g_nXErrors;
  return 0;
}

class WindowEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    g_nXErrors = 0;
    XSetErrorHandler(&RecordXError);
    if (access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "Xvfb is not installed";
    m_pXvfb = std::make_unique<Xvfb_c>();
    if (m_pXvfb->GetDisplay().empty()) GTEST_SKIP() << "Xvfb did not start";
    m_pPeer = XOpenDisplay(m_pXvfb->GetDisplay().c_str());
    if (m_pPeer == nullptr) GTEST_SKIP() << "cannot connect to Xvfb at " << m_pXvfb->GetDisplay();
    std::string error;
    ASSERT_TRUE(m_Harness.Generate(k_Scenario, error)) << error;
  }
  void TearDown() override {
    if (m_pPeer != nullptr) XSync(m_pPeer, False);
    EXPECT_EQ(g_nXErrors.load(), 0) << Failure("a request of the test failed");
    m_pChild.reset();  // the program goes before its X server
    if (m_pPeer != nullptr) XCloseDisplay(m_pPeer);
    m_pXvfb.reset();
  }

  // The program's top-level window once it is mapped at the stage's size.
  bool FindWindow(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline && !m_pChild->Ended()) {
      ::Window root = 0, parent = 0, *children = nullptr;
      unsigned count = 0;
      if (XQueryTree(m_pPeer, DefaultRootWindow(m_pPeer), &root, &parent, &children, &count)) {
        for (unsigned i = 0; i < count && m_nWindow == 0; ++i) {
          XWindowAttributes a{};
          if (XGetWindowAttributes(m_pPeer, children[i], &a) && a.map_state == IsViewable && a.width == k_nWidth &&
              a.height == k_nHeight)
            m_nWindow = children[i];
        }
        if (children != nullptr) XFree(children);
      }
      if (m_nWindow != 0) return true;
      m_pChild->Wait(std::chrono::milliseconds(50));  // notices an early end, bounds the poll
    }
    return false;
  }

  Screen_s Capture() {
    Screen_s s;
    s.m_Pixels.assign(size_t(k_nWidth) * k_nHeight, 0);
    XImage* image = XGetImage(m_pPeer, m_nWindow, 0, 0, k_nWidth, k_nHeight, AllPlanes, ZPixmap);
    if (image == nullptr) return s;
    for (int y = 0; y < k_nHeight; ++y)
      for (int x = 0; x < k_nWidth; ++x)
        s.m_Pixels[size_t(y) * k_nWidth + size_t(x)] = uint32_t(XGetPixel(image, x, y)) & 0xFFFFFFu;
    XDestroyImage(image);
    return s;
  }

  // Reads screens until `done` holds for one; false at the deadline or when the program ended.
  bool WaitForScreen(const std::function<bool(const Screen_s&)>& done, Screen_s& o_Screen,
                     std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      o_Screen = Capture();
      if (done(o_Screen)) return true;
      if (m_pChild->Ended() || std::chrono::steady_clock::now() >= deadline) return false;
      m_pChild->Wait(std::chrono::milliseconds(40));
    }
  }

  static std::string ScreensDir() {
    const char* dir = getenv("VK_SCREENS_DIR");
    return dir && *dir ? dir : VK_SCREENS_DEFAULT_DIR;
  }
  void Save(const Screen_s& s, const std::string& name) {
    fs::create_directories(ScreensDir());
    std::vector<uint32_t> pixels = s.m_Pixels;
    cairo_surface_t* surface = cairo_image_surface_create_for_data(
        reinterpret_cast<unsigned char*>(pixels.data()), CAIRO_FORMAT_RGB24, k_nWidth, k_nHeight, k_nWidth * 4);
    EXPECT_EQ(cairo_surface_write_to_png(surface, (fs::path(ScreensDir()) / ("screen-" + name + ".png")).c_str()),
              CAIRO_STATUS_SUCCESS)
        << name;
    cairo_surface_destroy(surface);
  }

  // Pointer events as the server would send them, in window coordinates.
  void Click(int x, int y) {
    int rootX = 0, rootY = 0;
    ::Window child = 0;
    XTranslateCoordinates(m_pPeer, m_nWindow, DefaultRootWindow(m_pPeer), x, y, &rootX, &rootY, &child);
    for (int type : {MotionNotify, ButtonPress, ButtonRelease}) {
      XEvent e{};
      e.type = type;
      e.xbutton.display = m_pPeer;
      e.xbutton.window = m_nWindow;
      e.xbutton.root = DefaultRootWindow(m_pPeer);
      e.xbutton.x = x;
      e.xbutton.y = y;
      e.xbutton.x_root = rootX;
      e.xbutton.y_root = rootY;
      e.xbutton.button = Button1;
      e.xbutton.same_screen = True;
      const long mask = type == MotionNotify  ? PointerMotionMask
                        : type == ButtonPress ? ButtonPressMask
                                              : ButtonReleaseMask;
      XSendEvent(m_pPeer, m_nWindow, False, mask, &e);
    }
    XFlush(m_pPeer);
  }

  // A run on the test's X server, as a player starts it (no login argument) unless `login`.
  RunOptions_s OnDisplay(bool login) const {
    RunOptions_s options;
    if (!login) options.m_Args.clear();
    options.m_Env = {{"DISPLAY", m_pXvfb->GetDisplay()}, {"VK_WINDOW_BACKEND", "x11"}};
    return options;
  }

  // A key's press and release as the server would send them, to `window` (0: the program's).
  void Key(KeySym sym, ::Window window = 0) {
    if (window == 0) window = m_nWindow;
    for (bool release : {false, true}) testsupport::SendKeyEvent(m_pPeer, window, sym, release, false);
    XFlush(m_pPeer);
  }

  // The window's top-left corner on the screen.
  std::pair<int, int> Origin() {
    int x = 0, y = 0;
    ::Window child = 0;
    XTranslateCoordinates(m_pPeer, m_nWindow, DefaultRootWindow(m_pPeer), 0, 0, &x, &y, &child);
    return {x, y};
  }

  // A left-button drag from (x, y) by (dx, dy), as the pointer's events of it.
  void Drag(int x, int y, int dx, int dy) {
    const auto [left, top] = Origin();
    const struct {
      int type, x, y;
    } steps[] = {{ButtonPress, x, y}, {MotionNotify, x + dx, y + dy}, {ButtonRelease, x + dx, y + dy}};
    for (const auto& step : steps) {
      XEvent e{};
      e.type = step.type;
      e.xbutton.display = m_pPeer;
      e.xbutton.window = m_nWindow;
      e.xbutton.root = DefaultRootWindow(m_pPeer);
      e.xbutton.x = step.x;
      e.xbutton.y = step.y;
      e.xbutton.x_root = left + step.x;
      e.xbutton.y_root = top + step.y;
      e.xbutton.button = Button1;
      e.xbutton.state = step.type == ButtonPress ? 0 : Button1Mask;
      e.xbutton.same_screen = True;
      const long mask = step.type == MotionNotify  ? PointerMotionMask
                        : step.type == ButtonPress ? ButtonPressMask
                                                   : ButtonReleaseMask;
      XSendEvent(m_pPeer, m_nWindow, False, mask, &e);
    }
    XFlush(m_pPeer);
  }

  std::string Failure(const std::string& what) {
    std::string x;
    if (g_nXErrors.load() != 0)
      x = "\n" + std::to_string(g_nXErrors.load()) + " X requests of the test failed, the last with error " +
          std::to_string(g_nLastXError.load()) + " on request " + std::to_string(g_nLastXRequest.load());
    return what + x + "\n--- the program's log:\n" + (m_pChild ? m_pChild->Log() : std::string());
  }

  // A run whose display names no server or (`gone`) goes away 0.05 s after the start.
  void RunWithoutDisplay(bool gone);

  std::unique_ptr<Xvfb_c> m_pXvfb;
  Display* m_pPeer = nullptr;
  Harness_c m_Harness;
  std::unique_ptr<Child_c> m_pChild;
  ::Window m_nWindow = 0;
};

// The request path of a resource published by its plain bytes.
std::string ResourcePath(const std::string& bytes) {
  const std::string hex = testsupport::Md5Hex(bytes);
  return "/rdb/res/" + hex.substr(0, 2) + "/" + hex.substr(2, 1) + "/" + hex.substr(3);
}

bool Requested(const std::vector<std::string>& paths, const std::string& path) {
  for (const std::string& p : paths)
    if (p.size() >= path.size() && p.compare(p.size() - path.size(), path.size(), path) == 0) return true;
  return false;
}

}  // namespace

TEST_F(WindowEndToEnd, LicenceBannersNotesOptionsThenIAcceptStartsTheGame) {
  RunOptions_s options;
  options.m_Args.clear();  // as a player starts it: no login argument
  options.m_Env = {{"DISPLAY", m_pXvfb->GetDisplay()}, {"VK_WINDOW_BACKEND", "x11"}};
  m_pChild = m_Harness.Start(options);
  ASSERT_TRUE(m_pChild);
  ASSERT_TRUE(FindWindow(std::chrono::seconds(60))) << Failure("no window");

  // The new hash index raises the licence flag: the licence page, and I Accept in place of Play.
  Screen_s licence;
  ASSERT_TRUE(WaitForScreen([](const Screen_s& s) { return s.AcceptFace() && s.InkIn(40, 94, 760, 120); }, licence))
      << Failure("the licence page did not come");
  Save(licence, "e2e-licence");
  EXPECT_TRUE(fs::exists(m_Harness.InstallFile("PatcherState.bin")));

  // The news page: the banners take turns, each for its display time.
  Click(k_nNewsTabX, k_nTabY);
  Screen_s first, second;
  ASSERT_TRUE(WaitForScreen([](const Screen_s& s) { return s.Banner(0xD02020) || s.Banner(0x2040D0); }, first))
      << Failure("no banner shown");
  Save(first, "e2e-banner-first");
  const uint32_t other = first.Banner(0xD02020) ? 0x2040D0 : 0xD02020;
  ASSERT_TRUE(WaitForScreen([&](const Screen_s& s) { return s.Banner(other); }, second, std::chrono::seconds(20)))
      << Failure("the banners did not change");
  Save(second, "e2e-banner-second");

  // The notes tab: the notes page's text, not the licence's.
  Click(k_nNotesTabX, k_nTabY);
  Screen_s notes;
  ASSERT_TRUE(WaitForScreen(
      [&](const Screen_s& s) { return s.InkIn(40, 94, 760, 140) && !s.SameIn(licence, 40, 94, 760, 140); }, notes))
      << Failure("the notes page did not show its text");
  Save(notes, "e2e-notes");

  // Options: the three languages of the text database, sorted by name (Deutsch,
  // English, Français); choose Français and tick the group once it is listed.
  Click(k_nOptionsTabX, k_nTabY);
  Screen_s options_;
  ASSERT_TRUE(WaitForScreen(
      [](const Screen_s& s) {
        // English marked: the run's language (the mark may come a frame after the rows).
        return s.RowHasText(k_nLanguagesX, 0) && s.RowHasText(k_nLanguagesX, 1) && s.RowHasText(k_nLanguagesX, 2) &&
               s.RowHasText(k_nBundlesX, 0) && s.MarkFilled(k_nLanguagesX, 1);
      },
      options_))
      << Failure("the options lists stayed empty or English was not marked");
  Save(options_, "e2e-options");
  EXPECT_FALSE(options_.RowHasText(k_nLanguagesX, 3)) << "three languages";
  // An optional group without a stored choice is not downloaded, so it shows unticked.
  EXPECT_FALSE(options_.MarkFilled(k_nBundlesX, 0));
  Click(k_nLanguagesX + 60, k_nFirstRowY + 2 * k_nRow);
  Click(k_nAudioLanguagesX + 60, k_nFirstRowY);  // Deutsch
  Click(k_nBundlesX + 60, k_nFirstRowY);
  ASSERT_TRUE(WaitForScreen([](const Screen_s& s) { return s.MarkFilled(k_nBundlesX, 0); }, options_))
      << Failure("the group was not ticked");
  Click(k_nBundlesX + 160, k_nFirstRowY);  // elsewhere on the row: not a double click
  ASSERT_TRUE(WaitForScreen([](const Screen_s& s) { return !s.MarkFilled(k_nBundlesX, 0); }, options_))
      << Failure("the group was not unticked");
  Click(k_nBundlesX + 60, k_nFirstRowY);
  ASSERT_TRUE(WaitForScreen(
      [](const Screen_s& s) {
        return s.MarkFilled(k_nLanguagesX, 2) && !s.MarkFilled(k_nLanguagesX, 1) &&
               s.MarkFilled(k_nAudioLanguagesX, 0) && s.MarkFilled(k_nBundlesX, 0);
      },
      options_))
      << Failure("the choices did not take");
  Save(options_, "e2e-options-chosen");

  // Patching done: I Accept enabled; pressing it accepts the licence and starts the game.
  Screen_s done;
  ASSERT_TRUE(WaitForScreen([](const Screen_s& s) { return s.AcceptFace() && s.ButtonEnabled(); }, done,
                            std::chrono::seconds(120)))
      << Failure("patching did not end");
  Save(done, "e2e-done");
  Click(k_nPlayX, k_nPlayY);
  ASSERT_TRUE(m_pChild->Wait(std::chrono::seconds(60))) << Failure("the program did not end after I Accept");
  EXPECT_TRUE(m_pChild->ExitedCleanly()) << Failure("exit");
  // Started without a process-id file here, the game may write its record after the program ended.
  testsupport::WaitFor([this] { return m_Harness.GameStarts() != 0; }, 10s, 50ms);
  EXPECT_EQ(m_Harness.GameStarts(), 1) << Failure("the game was not started");
  EXPECT_FALSE(fs::exists(m_Harness.InstallFile("PatcherState.bin"))) << "accepted";
  // The choices are saved in the player's file: the group ticked, the languages chosen.
  const std::string prefsPath = m_Harness.Root() + "/user/data/Varnek/HLV/Prefs/Prefs_3.xml";
  const auto expectChoices = [&prefsPath](const char* when) {
    const std::string prefs = testsupport::ReadFile(prefsPath);
    EXPECT_NE(prefs.find("name=\"Language\" value='&quot;fr&quot;'"), std::string::npos) << when << "\n" << prefs;
    EXPECT_NE(prefs.find("name=\"AudioLanguage\" value='&quot;de&quot;'"), std::string::npos) << when << "\n" << prefs;
    const size_t group = prefs.find("<Archive name=\"SelectedBundleGroups\">");
    ASSERT_NE(group, std::string::npos) << when << "\n" << prefs;
    EXPECT_NE(prefs.find("<Int32 name=\"Extras\" value=\"1\"", group), std::string::npos)
        << "the tick stuck " << when << ":\n"
        << prefs;
  };
  expectChoices("after the first run");

  // The next run (by itself, in login mode) reads the choices back: it downloads the
  // group's resources (unless the first one did already because the tick came before
  // its queueing) and saves the same choices again.
  std::string log;
  ASSERT_TRUE(m_Harness.RunToEnd(log)) << log;
  EXPECT_TRUE(Requested(m_Harness.RequestPaths(), ResourcePath(testsupport::RandomBytes(15000, uint32_t(9))))) << log;
  EXPECT_EQ(log.find("Selected language: en"), std::string::npos) << log;
  expectChoices("after the second run");
}

// Licence pages a hostile server could send: one Latin-1 byte and an asfunction
// link, and 256 KiB of unclosed tags. The page shows in full, every control is
// drawn after it, the link does nothing, and the run goes on to its end.
TEST_F(WindowEndToEnd, HostileLicencePagesLeaveTheWindowWholeAndTheirLinksInert) {
  std::string hostile;
  while (hostile.size() < 256 * 1024) hostile += "<a ";
  const struct Case_s {
    const char* m_pName;
    std::string m_sPage;
    bool m_bLink;  // an asfunction link on the first line
  } cases[] = {
      {"invalid-utf8",
       "<p><a href=\"asfunction:StartGame,Patcher\">MMMMMMMMMMMMMMMMMMMMMMMM</a></p>"
       "<p>Caf\xE9 terms of the window test.</p><p>The paragraph after the bad byte.</p>",
       true},
      {"open-tags", hostile, false},
  };
  bool first = true;
  for (const Case_s& c : cases) {
    SCOPED_TRACE(c.m_pName);
    if (!first) {
      m_pChild.reset();
      m_nWindow = 0;
      ASSERT_TRUE(m_Harness.ResetInstall());
    }
    first = false;
    m_Harness.SetContent("/pages/eula.html", c.m_sPage);
    const int starts = m_Harness.GameStarts();
    RunOptions_s options;
    options.m_Args.clear();
    options.m_Env = {{"DISPLAY", m_pXvfb->GetDisplay()}, {"VK_WINDOW_BACKEND", "x11"}};
    m_pChild = m_Harness.Start(options);
    ASSERT_TRUE(m_pChild);
    ASSERT_TRUE(FindWindow(std::chrono::seconds(60))) << Failure("no window");

    Screen_s licence;
    ASSERT_TRUE(WaitForScreen(
        [](const Screen_s& s) { return s.AcceptFace() && s.InkIn(40, 94, 760, 110) && s.ControlsDrawn(); }, licence))
        << Failure("the licence page or the controls after it were not drawn");
    Save(licence, std::string("e2e-hostile-") + c.m_pName);
    if (c.m_bLink) {
      EXPECT_TRUE(licence.InkIn(40, 134, 760, 152)) << "the paragraph after the bad byte";
      Click(60, 101);  // on the link
    }
    Screen_s done;
    ASSERT_TRUE(WaitForScreen([](const Screen_s& s) { return s.AcceptFace() && s.ButtonEnabled(); }, done,
                              std::chrono::seconds(120)))
        << Failure("patching did not end");
    EXPECT_FALSE(m_pChild->Ended()) << Failure("the link ended the program");
    EXPECT_EQ(m_Harness.GameStarts(), starts) << "the link started the game";
    EXPECT_TRUE(fs::exists(m_Harness.InstallFile("PatcherState.bin"))) << "the link accepted the licence";
    Click(k_nPlayX, k_nPlayY);
    ASSERT_TRUE(m_pChild->Wait(std::chrono::seconds(60))) << Failure("the program did not end after I Accept");
    EXPECT_TRUE(m_pChild->ExitedCleanly()) << Failure("exit");
    testsupport::WaitFor([&] { return m_Harness.GameStarts() != starts; }, 10s, 50ms);
    EXPECT_EQ(m_Harness.GameStarts(), starts + 1) << Failure("the game was not started");
  }
}

// The window as a player handles it: a drag on the title area moves it by the
// drag (one on the page does not), a resize request leaves it at its size fully
// drawn, and keys alone accept the licence and start the game: Tab to I Accept
// (its focus ring shows), then Enter.
TEST_F(WindowEndToEnd, TheTitleDragsTheWindowItKeepsItsSizeAndKeysAloneStartTheGame) {
  m_pChild = m_Harness.Start(OnDisplay(false));
  ASSERT_TRUE(m_pChild);
  ASSERT_TRUE(FindWindow(std::chrono::seconds(60))) << Failure("no window");
  Screen_s screen;
  ASSERT_TRUE(WaitForScreen([](const Screen_s& s) { return s.AcceptFace(); }, screen))
      << Failure("the licence page did not come");

  // On the page, then on the title: only the second moves the window, by the drag.
  const auto [left, top] = Origin();
  Drag(400, 200, 100, 70);
  Drag(300, 8, 60, 40);
  const auto moved = [&] { return Origin() == std::make_pair(left + 60, top + 40); };
  for (int i = 0; i < 200 && !moved() && !m_pChild->Ended(); ++i) m_pChild->Wait(std::chrono::milliseconds(20));
  EXPECT_TRUE(moved()) << Failure("the drag moved the window to " + std::to_string(Origin().first) + "," +
                                  std::to_string(Origin().second) + " from " + std::to_string(left) + "," +
                                  std::to_string(top));

  // The size is fixed for a window manager, and a resize all the same is undone, fully drawn.
  XSizeHints hints{};
  long supplied = 0;
  ASSERT_TRUE(XGetWMNormalHints(m_pPeer, m_nWindow, &hints, &supplied));
  EXPECT_EQ(hints.flags & (PMinSize | PMaxSize), PMinSize | PMaxSize);
  EXPECT_EQ(std::make_pair(hints.min_width, hints.min_height), std::make_pair(k_nWidth, k_nHeight));
  EXPECT_EQ(std::make_pair(hints.max_width, hints.max_height), std::make_pair(k_nWidth, k_nHeight));
  XResizeWindow(m_pPeer, m_nWindow, 1100, 760);
  XFlush(m_pPeer);
  XWindowAttributes a{};
  const auto back = [&] {
    return XGetWindowAttributes(m_pPeer, m_nWindow, &a) && a.width == k_nWidth && a.height == k_nHeight;
  };
  for (int i = 0; i < 200 && !back() && !m_pChild->Ended(); ++i) m_pChild->Wait(std::chrono::milliseconds(20));
  ASSERT_TRUE(back()) << Failure("the window kept the size " + std::to_string(a.width) + "x" +
                                 std::to_string(a.height));
  ASSERT_TRUE(WaitForScreen([](const Screen_s& s) { return s.AcceptFace() && s.ControlsDrawn(); }, screen))
      << Failure("not fully drawn after the resize");
  Save(screen, "e2e-moved-and-resized");

  // Patching done: Tab goes over the four tabs to I Accept (Play is hidden), Enter presses it.
  ASSERT_TRUE(WaitForScreen([](const Screen_s& s) { return s.AcceptFace() && s.ButtonEnabled(); }, screen,
                            std::chrono::seconds(120)))
      << Failure("patching did not end");
  EXPECT_FALSE(screen.PlayFocused());
  for (int i = 0; i < 5; ++i) Key(XK_Tab);
  ASSERT_TRUE(WaitForScreen([](const Screen_s& s) { return s.PlayFocused(); }, screen, std::chrono::seconds(10)))
      << Failure("I Accept did not take the focus");
  Save(screen, "e2e-keys-focus");
  Key(XK_Return);
  ASSERT_TRUE(m_pChild->Wait(std::chrono::seconds(60))) << Failure("the program did not end after Enter");
  EXPECT_TRUE(m_pChild->ExitedCleanly()) << Failure("exit");
  testsupport::WaitFor([this] { return m_Harness.GameStarts() != 0; }, 10s, 50ms);
  EXPECT_EQ(m_Harness.GameStarts(), 1) << Failure("the game was not started");
  EXPECT_FALSE(fs::exists(m_Harness.InstallFile("PatcherState.bin"))) << "accepted";
}

// Escape is Cancel: in the middle of a run (a download held by the servers) it
// ends the program as Cancel does, and no game is started.
TEST_F(WindowEndToEnd, EscapeCancelsARun) {
  const std::string held = ResourcePath(testsupport::RandomBytes(30000, uint32_t(5)));
  for (testsupport::HttpTestServer_c* server : {&m_Harness.Primary(), &m_Harness.Fallback()})
    server->ScriptAlways(held, testsupport::HttpAction_s::Hold(std::chrono::seconds(60)));
  m_pChild = m_Harness.Start(OnDisplay(true));  // login mode: the run would start the game by itself
  ASSERT_TRUE(m_pChild);
  ASSERT_TRUE(FindWindow(std::chrono::seconds(60))) << Failure("no window");
  ASSERT_TRUE(m_Harness.Requests().WaitUntil([&] { return Requested(m_Harness.RequestPaths(), held); }, 60s))
      << Failure("the held resource was not asked for");
  Key(XK_Escape);
  const bool ended = m_pChild->Wait(std::chrono::seconds(60));
  m_Harness.Primary().ReleaseHeld();
  m_Harness.Fallback().ReleaseHeld();
  ASSERT_TRUE(ended) << Failure("Escape did not end the run");
  EXPECT_TRUE(m_pChild->ExitedCleanly()) << Failure("exit");
  EXPECT_EQ(m_Harness.GameStarts(), 0);
}

namespace {

// A top-level window other than `other` whose title starts with `title`; 0 when none is mapped.
::Window FindTitled(Display* d, const std::string& title, ::Window other = 0) {
  ::Window root = 0, parent = 0, *children = nullptr, found = 0;
  unsigned count = 0;
  if (!XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &count)) return 0;
  for (unsigned i = 0; i < count && found == 0; ++i) {
    char* name = nullptr;
    XWindowAttributes a{};
    if (children[i] != other && XGetWindowAttributes(d, children[i], &a) && a.map_state == IsViewable &&
        XFetchName(d, children[i], &name) && name != nullptr) {
      if (std::string(name).rfind(title, 0) == 0) found = children[i];
    }
    if (name != nullptr) XFree(name);
  }
  if (children != nullptr) XFree(children);
  return found;
}

}  // namespace

// A crash in the middle of a login run: the downloads are held by the servers,
// the program gets SIGSEGV, and while its crash dialog is up the servers let the
// downloads go. Nothing goes on: no game start, "Crashed" stays, and once the
// dialog is answered (Escape: Do Not Send) the process ends with the crash's status.
TEST_F(WindowEndToEnd, ACrashMidRunEndsWithItsStatusAndNoGameStart) {
  const std::string held = ResourcePath(testsupport::RandomBytes(30000, uint32_t(5)));
  for (testsupport::HttpTestServer_c* server : {&m_Harness.Primary(), &m_Harness.Fallback()})
    server->ScriptAlways(held, testsupport::HttpAction_s::Hold(std::chrono::seconds(60)));
  RunOptions_s options;  // login mode: the run would start the game by itself
  options.m_Env = {{"DISPLAY", m_pXvfb->GetDisplay()}, {"VK_WINDOW_BACKEND", "x11"}};
  m_pChild = m_Harness.Start(options);
  ASSERT_TRUE(m_pChild);
  ASSERT_TRUE(m_Harness.Requests().WaitUntil([&] { return Requested(m_Harness.RequestPaths(), held); }, 60s))
      << Failure("the held resource was not asked for");
  ASSERT_EQ(kill(m_pChild->Pid(), SIGSEGV), 0);

  // First the crash's message box (OK), then the crash dialog.
  ::Window dialog = 0;
  for (const auto deadline = std::chrono::steady_clock::now() + 60s;
       dialog == 0 && std::chrono::steady_clock::now() < deadline && !m_pChild->Ended();) {
    if (const ::Window box = FindTitled(m_pPeer, "Crash")) Key(XK_Escape, box);
    if ((dialog = FindTitled(m_pPeer, "The Update Manager has encountered a problem")) == 0)
      m_pChild->Wait(std::chrono::milliseconds(50));
  }
  ASSERT_NE(dialog, 0u) << Failure("no crash dialog");
  m_Harness.Primary().ReleaseHeld();
  m_Harness.Fallback().ReleaseHeld();
  // Had the run gone on, the game would start now; the program is given the time it needs for that.
  for (int i = 0; i < 40 && m_Harness.GameStarts() == 0; ++i) m_pChild->Wait(std::chrono::milliseconds(50));
  EXPECT_EQ(m_Harness.GameStarts(), 0) << Failure("the game was started after the crash");
  EXPECT_FALSE(m_pChild->Ended()) << Failure("the program ended before the dialog was answered");
  EXPECT_EQ(testsupport::ReadFile(m_Harness.InstallFile("status.bin")), std::string("Crashed\0", 8));

  Key(XK_Escape, dialog);
  ASSERT_TRUE(m_pChild->Wait(60s)) << Failure("the program did not end after the dialog");
  EXPECT_FALSE(m_pChild->Exit().m_bSignaled);
  EXPECT_EQ(m_pChild->Exit().m_nCode, 128 + SIGSEGV) << Failure("not the crash's status");
  EXPECT_EQ(m_Harness.GameStarts(), 0);
  EXPECT_EQ(testsupport::ReadFile(m_Harness.InstallFile("status.bin")), std::string("Crashed\0", 8));
  EXPECT_TRUE(fs::exists(m_Harness.InstallFile("CrashLog.txt")));
}

// The X server goes away under the running window: the program ends as when the
// window is closed (exit status 0, no crash files, "Crashed" never written),
// never through Xlib's exit().
TEST_F(WindowEndToEnd, LosingTheXServerEndsTheRunAsAClosedWindow) {
  m_pChild = m_Harness.Start(OnDisplay(false));
  ASSERT_TRUE(m_pChild);
  ASSERT_TRUE(FindWindow(std::chrono::seconds(60))) << Failure("no window");
  Screen_s licence;
  ASSERT_TRUE(WaitForScreen([](const Screen_s& s) { return s.AcceptFace(); }, licence))
      << Failure("the licence page did not come");
  XCloseDisplay(m_pPeer);
  m_pPeer = nullptr;
  m_pXvfb.reset();  // stops the server and waits for its end
  ASSERT_TRUE(m_pChild->Wait(60s)) << Failure("the program did not end without its X server");
  EXPECT_TRUE(m_pChild->ExitedCleanly()) << Failure(
      "not a clean end: " + std::string(m_pChild->Exit().m_bSignaled ? "signal " : "status ") +
      std::to_string(m_pChild->Exit().m_nCode));
  EXPECT_FALSE(fs::exists(m_Harness.InstallFile("CrashLog.txt"))) << Failure("crash files written");
  EXPECT_NE(testsupport::ReadFile(m_Harness.InstallFile("status.bin")), std::string("Crashed\0", 8));
  EXPECT_EQ(m_pChild->Log().find("destroyed while its thread runs"), std::string::npos) << m_pChild->Log();
  EXPECT_EQ(m_Harness.GameStarts(), 0);
}

// A second start while the first runs: "This game install is already running"
// comes up as a message box on the screen, titled as the program's window; OK
// (Enter) ends the second start with status 0, and the first run goes on.
TEST_F(WindowEndToEnd, ASecondStartShowsItsMessageBoxOnTheScreen) {
  const std::string held = ResourcePath(testsupport::RandomBytes(30000, uint32_t(5)));
  for (testsupport::HttpTestServer_c* server : {&m_Harness.Primary(), &m_Harness.Fallback()})
    server->ScriptAlways(held, testsupport::HttpAction_s::Hold(std::chrono::seconds(60)));
  m_pChild = m_Harness.Start(OnDisplay(true));
  ASSERT_TRUE(m_pChild);
  ASSERT_TRUE(FindWindow(std::chrono::seconds(60))) << Failure("no window");
  ASSERT_TRUE(m_Harness.Requests().WaitUntil([&] { return Requested(m_Harness.RequestPaths(), held); }, 60s))
      << Failure("the first run did not get to its downloads");

  std::unique_ptr<Child_c> second = m_Harness.Start(OnDisplay(true));
  ASSERT_TRUE(second);
  ::Window box = 0;
  for (const auto deadline = std::chrono::steady_clock::now() + 60s;
       box == 0 && std::chrono::steady_clock::now() < deadline && !second->Ended();)
    if ((box = FindTitled(m_pPeer, "Stelvar", m_nWindow)) == 0) second->Wait(std::chrono::milliseconds(50));
  ASSERT_NE(box, 0u) << "no message box; the second start's log:\n" << second->Log();
  EXPECT_FALSE(second->Ended()) << "the box waits for the player";
  // The box's text is drawn: dark ink on its light face, and saved as the player sees it.
  // Found by its title, the box may not be mapped or drawn yet: look again until it is.
  XWindowAttributes a{};
  int ink = 0;
  std::vector<uint32_t> pixels;
  for (const auto deadline = std::chrono::steady_clock::now() + 60s;
       ink <= 200 && std::chrono::steady_clock::now() < deadline && !second->Ended();) {
    if (!XGetWindowAttributes(m_pPeer, box, &a) || a.map_state != IsViewable) {
      second->Wait(std::chrono::milliseconds(50));
      continue;
    }
    XImage* image = XGetImage(m_pPeer, box, 0, 0, unsigned(a.width), unsigned(a.height), AllPlanes, ZPixmap);
    ASSERT_NE(image, nullptr);
    ink = 0;
    pixels.assign(size_t(a.width) * size_t(a.height), 0);
    for (int y = 0; y < a.height; ++y)
      for (int x = 0; x < a.width; ++x) {
        const uint32_t p = uint32_t(XGetPixel(image, x, y)) & 0xFFFFFFu;
        pixels[size_t(y) * size_t(a.width) + size_t(x)] = p;
        if (y < a.height / 2 && Red(p) < 0x40 && Green(p) < 0x40 && Blue(p) < 0x40) ++ink;
      }
    XDestroyImage(image);
    if (ink <= 200) second->Wait(std::chrono::milliseconds(50));
  }
  EXPECT_GT(ink, 200) << "the text is drawn";
  fs::create_directories(ScreensDir());
  cairo_surface_t* surface = cairo_image_surface_create_for_data(reinterpret_cast<unsigned char*>(pixels.data()),
                                                                 CAIRO_FORMAT_RGB24, a.width, a.height, a.width * 4);
  cairo_surface_write_to_png(surface, (fs::path(ScreensDir()) / "screen-e2e-second-start-box.png").c_str());
  cairo_surface_destroy(surface);

  Key(XK_Return, box);
  ASSERT_TRUE(second->Wait(60s)) << "OK did not end the second start:\n" << second->Log();
  EXPECT_TRUE(second->ExitedCleanly()) << second->Log();
  EXPECT_NE(second->Log().find("This game install is already running"), std::string::npos) << second->Log();
  EXPECT_FALSE(m_pChild->Ended()) << Failure("the first run ended");
  m_Harness.Primary().ReleaseHeld();
  m_Harness.Fallback().ReleaseHeld();
  ASSERT_TRUE(m_pChild->Wait(120s)) << Failure("the first run did not end");
  EXPECT_TRUE(m_pChild->ExitedCleanly()) << Failure("exit");
}

namespace {

// Lines of text drawn as a terminal shows them, saved as screen-<name>.png: what a
// player who started the program from a terminal reads.
void SaveTerminal(const std::string& dir, const std::string& name, const std::string& text) {
  std::vector<std::string> lines;
  for (size_t start = 0; start < text.size();) {
    const size_t end = std::min(text.find('\n', start), text.size());
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  const int width = 1100, height = 16 * int(lines.size()) + 16;
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
  cairo_t* cr = cairo_create(surface);
  cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
  cairo_paint(cr);
  cairo_select_font_face(cr, "DejaVu Sans Mono", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr, 12);
  cairo_set_source_rgb(cr, 0.85, 0.85, 0.85);
  for (size_t i = 0; i < lines.size(); ++i) {
    cairo_move_to(cr, 8, 20 + 16 * double(i));
    cairo_show_text(cr, lines[i].c_str());
  }
  cairo_destroy(cr);
  fs::create_directories(dir);
  cairo_surface_write_to_png(surface, (fs::path(dir) / ("screen-" + name + ".png")).c_str());
  cairo_surface_destroy(surface);
}

// The lines of `log` that hold any of `words`.
std::string LinesWith(const std::string& log, const std::vector<std::string>& words) {
  std::string out;
  for (size_t start = 0; start < log.size();) {
    const size_t end = std::min(log.find('\n', start), log.size());
    const std::string line = log.substr(start, end - start);
    for (const std::string& w : words)
      if (line.find(w) != std::string::npos) {
        out += line + "\n";
        break;
      }
    start = end + 1;
  }
  return out;
}

}  // namespace

// A display asked for that cannot be opened: one that names no server, and one
// whose server goes away 0.05 s after the start. The program says so and ends
// (the failed start of the window: "Failed to initialize GUI"), or ends as a
// closed window where it had its window already; it never waits unseen, and the
// next start (login mode, headless) takes the lock and runs to its end.
void WindowEndToEnd::RunWithoutDisplay(bool gone) {
  int unused = 90;
  while (fs::exists("/tmp/.X11-unix/X" + std::to_string(unused)) ||
         fs::exists("/tmp/.X" + std::to_string(unused) + "-lock"))
    ++unused;
  SCOPED_TRACE(gone ? "goes away" : "no server");
  const int starts = m_Harness.GameStarts();
  std::unique_ptr<testsupport::XvfbServer_c> brief;
  RunOptions_s options;
  options.m_Args.clear();  // as a player starts it: the run would wait for Play
  if (gone) {
    // A number far above those the other tests' servers take (the lowest free): a
    // program that connects only after the end finds no server there, never the
    // next test's server on the number just freed.
    for (int number = 600 + getpid() % 300; !brief && number < 1000; ++number) {
      if (fs::exists("/tmp/.X11-unix/X" + std::to_string(number))) continue;
      const std::string name = ":" + std::to_string(number);
      brief = std::make_unique<testsupport::XvfbServer_c>("1280x800x24", name.c_str());
      if (brief->GetDisplay() != name) brief.reset();
    }
    ASSERT_TRUE(brief);
    options.m_Env = {{"DISPLAY", brief->GetDisplay()}, {"VK_WINDOW_BACKEND", "x11"}};
  } else {
    options.m_Env = {{"DISPLAY", ":" + std::to_string(unused)}};
    options.m_Env.push_back({"VK_WINDOW_BACKEND", ""});
  }
  m_pChild = m_Harness.Start(options);
  ASSERT_TRUE(m_pChild);
  if (gone) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the stimulus: the server's end at 0.05 s
    brief.reset();
  }
  ASSERT_TRUE(m_pChild->Wait(60s)) << Failure("the run went on without a display");
  EXPECT_TRUE(m_pChild->ExitedCleanly()) << Failure("exit");
  const std::string log = m_pChild->Log();
  if (!gone) {
    EXPECT_NE(log.find("The X display \":" + std::to_string(unused) + "\" cannot be opened"), std::string::npos) << log;
    EXPECT_NE(log.find("Failed to initialize GUI"), std::string::npos) << log;
    SaveTerminal(ScreensDir(), "e2e-no-display",
                 "$ DISPLAY=:" + std::to_string(unused) + " ./UpdateManager\n" +
                     LinesWith(log, {"X display", "Initialization Error", "X server"}));
  } else {
    EXPECT_TRUE(log.find("cannot be opened") != std::string::npos ||
                log.find("connection to the X server is lost") != std::string::npos)
        << log;
  }
  EXPECT_EQ(m_Harness.GameStarts(), starts);
  m_pChild.reset();
  std::string next;
  ASSERT_TRUE(m_Harness.RunToEnd(next)) << "the lock was still held:\n" << next;
  EXPECT_EQ(next.find("already running"), std::string::npos) << next;
}

TEST_F(WindowEndToEnd, ADisplayNamingNoServerEndsTheRunAndFreesTheLock) { RunWithoutDisplay(false); }

TEST_F(WindowEndToEnd, ADisplayGoneAfterTheStartEndsTheRunAndFreesTheLock) { RunWithoutDisplay(true); }

namespace {

// A window manager on the test's X server: openbox, which draws no composite
// (corners show what the server has under them). Ended with the test.
class Openbox_c {
 public:
  Openbox_c(const std::string& display, Display* peer) {
    if (access("/usr/bin/openbox", X_OK) != 0) return;
    m_nPid = fork();
    if (m_nPid == 0) {
      setenv("DISPLAY", display.c_str(), 1);
      const int devnull = open("/dev/null", O_WRONLY);
      if (devnull >= 0) {
        dup2(devnull, 1);
        dup2(devnull, 2);
      }
      execl("/usr/bin/openbox", "openbox", "--sm-disable", static_cast<char*>(nullptr));
      _exit(127);
    }
    // Running once it holds the screen's window-manager selection.
    const Atom selection = XInternAtom(peer, "WM_S0", False);
    for (int i = 0; i < 400 && XGetSelectionOwner(peer, selection) == 0L; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    m_bReady = XGetSelectionOwner(peer, selection) != 0L;
  }
  ~Openbox_c() {
    if (m_nPid <= 0) return;
    kill(m_nPid, SIGTERM);
    waitpid(m_nPid, nullptr, 0);
  }
  bool Ready() const { return m_bReady; }

 private:
  pid_t m_nPid = -1;
  bool m_bReady = false;
};

// The program's own window under whatever frame a window manager gave it: the
// mapped window of its class; 0 for none.
::Window FindClient(Display* d, ::Window parent) {
  ::Window root = 0, up = 0, *children = nullptr, found = 0;
  unsigned count = 0;
  if (!XQueryTree(d, parent, &root, &up, &children, &count)) return 0;
  for (unsigned i = 0; i < count && found == 0; ++i) {
    XClassHint hint{};
    XWindowAttributes a{};
    if (XGetClassHint(d, children[i], &hint)) {
      if (hint.res_class != nullptr && std::string(hint.res_class) == "BrannocPatcherWindow" &&
          XGetWindowAttributes(d, children[i], &a) && a.map_state == IsViewable)
        found = children[i];
      XFree(hint.res_name);
      XFree(hint.res_class);
    }
    if (found == 0) found = FindClient(d, children[i]);
  }
  if (children != nullptr) XFree(children);
  return found;
}

}  // namespace

// Under a window manager without a compositor, on a light desktop: the window's
// first frame on the screen is a drawn one, its rounded corners show the desktop
// (not black), a fullscreen request puts it back where it was at its size, and
// keys alone reach the Options lists after a click on a tab.
TEST_F(WindowEndToEnd, UnderAWindowManagerTheWindowIsShapedStaysPutAndKeysReachTheOptions) {
  Openbox_c openbox(m_pXvfb->GetDisplay(), m_pPeer);
  if (!openbox.Ready()) GTEST_SKIP() << "openbox did not start";
  const ::Window root = DefaultRootWindow(m_pPeer);
  constexpr uint32_t k_Desktop = 0xE6E6E6;
  XSetWindowBackground(m_pPeer, root, k_Desktop);
  XClearWindow(m_pPeer, root);
  XSync(m_pPeer, False);

  m_pChild = m_Harness.Start(OnDisplay(false));
  ASSERT_TRUE(m_pChild);
  Screen_s first;
  for (const auto deadline = std::chrono::steady_clock::now() + 60s;
       m_nWindow == 0 && std::chrono::steady_clock::now() < deadline && !m_pChild->Ended();)
    if ((m_nWindow = FindClient(m_pPeer, root)) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_NE(m_nWindow, 0u) << Failure("no window");
  first = Capture();
  Save(first, "e2e-wm-first-frame");
  EXPECT_TRUE(first.ControlsDrawn()) << Failure("the first frame shown is not drawn");

  Screen_s licence;
  ASSERT_TRUE(WaitForScreen([](const Screen_s& s) { return s.AcceptFace() && s.ControlsDrawn(); }, licence))
      << Failure("the licence page did not come");
  // The corners on the screen: the desktop, as in the middle of an edge the window's own colour.
  const auto [left, top] = Origin();
  XImage* image = XGetImage(m_pPeer, root, left - 20, top - 20, k_nWidth + 40, k_nHeight + 40, AllPlanes, ZPixmap);
  ASSERT_NE(image, nullptr);
  const auto at = [&](int x, int y) { return uint32_t(XGetPixel(image, x + 20, y + 20)) & 0xFFFFFFu; };
  const std::pair<int, int> corners[] = {{0, 0}, {k_nWidth - 1, 0}, {0, k_nHeight - 1}, {k_nWidth - 1, k_nHeight - 1}};
  for (const auto& [x, y] : corners) EXPECT_EQ(at(x, y), k_Desktop) << "corner " << x << "," << y;
  EXPECT_NE(at(k_nWidth / 2, 2), k_Desktop) << "the window's edge";
  Screen_s desktop;
  desktop.m_Pixels.assign(size_t(k_nWidth) * k_nHeight, 0);
  for (int y = 0; y < k_nHeight; ++y)
    for (int x = 0; x < k_nWidth; ++x) desktop.m_Pixels[size_t(y) * k_nWidth + size_t(x)] = at(x, y);
  // The top-left corner with the desktop round it, six times as large.
  std::vector<uint32_t> corner(60 * 60);
  for (int y = 0; y < 60; ++y)
    for (int x = 0; x < 60; ++x) corner[size_t(y) * 60 + size_t(x)] = uint32_t(XGetPixel(image, x, y)) & 0xFFFFFFu;
  XDestroyImage(image);
  Save(desktop, "e2e-wm-corners-on-desktop");
  cairo_surface_t* small = cairo_image_surface_create_for_data(reinterpret_cast<unsigned char*>(corner.data()),
                                                               CAIRO_FORMAT_RGB24, 60, 60, 60 * 4);
  cairo_surface_t* zoom = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 360, 360);
  cairo_t* cr = cairo_create(zoom);
  cairo_scale(cr, 6, 6);
  cairo_set_source_surface(cr, small, 0, 0);
  cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_NEAREST);
  cairo_paint(cr);
  cairo_destroy(cr);
  cairo_surface_write_to_png(zoom, (fs::path(ScreensDir()) / "screen-e2e-wm-corner-zoom.png").c_str());
  cairo_surface_destroy(zoom);
  cairo_surface_destroy(small);

  // Fullscreen, asked of the window manager as a pager or a key binding asks it: undone.
  // The window's new sizes and places reach the test as events: the fullscreen one
  // (openbox moves a window of a fixed size to 0,0) is seen however soon it is undone.
  XSelectInput(m_pPeer, m_nWindow, StructureNotifyMask);
  XSync(m_pPeer, False);
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = m_nWindow;
  e.xclient.message_type = XInternAtom(m_pPeer, "_NET_WM_STATE", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = 1;  // add
  e.xclient.data.l[1] = long(XInternAtom(m_pPeer, "_NET_WM_STATE_FULLSCREEN", False));
  e.xclient.data.l[3] = 2;  // a pager
  XSendEvent(m_pPeer, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
  XFlush(m_pPeer);
  XWindowAttributes a{};
  const auto back = [&] {
    return XGetWindowAttributes(m_pPeer, m_nWindow, &a) && a.width == k_nWidth && a.height == k_nHeight &&
           Origin() == std::make_pair(left, top);
  };
  bool changed = false;  // the window manager took the request first
  for (int i = 0; i < 100 && !changed; ++i) {
    while (!changed && XPending(m_pPeer) > 0) {
      XEvent event;
      XNextEvent(m_pPeer, &event);
      // A new size, or (the window manager's word, in root coordinates) a new place.
      changed = event.type == ConfigureNotify &&
                (event.xconfigure.width != k_nWidth ||
                 (event.xconfigure.send_event &&
                  std::make_pair(event.xconfigure.x, event.xconfigure.y) != std::make_pair(left, top)));
    }
    if (!changed) m_pChild->Wait(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(changed) << "the window manager did not take the request";
  for (int i = 0; i < 250 && !back() && !m_pChild->Ended(); ++i) m_pChild->Wait(std::chrono::milliseconds(20));
  EXPECT_TRUE(back()) << Failure("after fullscreen the window is at " + std::to_string(Origin().first) + "," +
                                 std::to_string(Origin().second) + " " + std::to_string(a.width) + "x" +
                                 std::to_string(a.height));

  // The whole screen after the undone fullscreen: the window where it was, on the desktop.
  if (XImage* full = XGetImage(m_pPeer, root, 0, 0, 1280, 800, AllPlanes, ZPixmap)) {
    std::vector<uint32_t> pixels(size_t(1280) * 800);
    for (int y = 0; y < 800; ++y)
      for (int x = 0; x < 1280; ++x) pixels[size_t(y) * 1280 + size_t(x)] = uint32_t(XGetPixel(full, x, y)) & 0xFFFFFFu;
    XDestroyImage(full);
    cairo_surface_t* surface = cairo_image_surface_create_for_data(reinterpret_cast<unsigned char*>(pixels.data()),
                                                                   CAIRO_FORMAT_RGB24, 1280, 800, 1280 * 4);
    cairo_surface_write_to_png(surface, (fs::path(ScreensDir()) / "screen-e2e-wm-after-fullscreen.png").c_str());
    cairo_surface_destroy(surface);
  }

  // A click on the Licence tab, then Tab and Enter: the Options page; Tab to the
  // language list (its cursor on English), Down and Space choose Français.
  Click(645, k_nTabY);
  Key(XK_Tab);
  Key(XK_Return);
  Screen_s screen;
  ASSERT_TRUE(WaitForScreen(
      [](const Screen_s& s) { return s.RowHasText(k_nLanguagesX, 2) && s.MarkFilled(k_nLanguagesX, 1); }, screen))
      << Failure("Tab and Enter after the click did not open the Options");
  Key(XK_Tab);
  Key(XK_Down);
  Key(XK_space);
  ASSERT_TRUE(
      WaitForScreen([](const Screen_s& s) { return s.MarkFilled(k_nLanguagesX, 2) && !s.MarkFilled(k_nLanguagesX, 1); },
                    screen, std::chrono::seconds(20)))
      << Failure("the keys did not choose the language");
  Save(screen, "e2e-wm-keys-language");
  Key(XK_Escape);
  ASSERT_TRUE(m_pChild->Wait(60s)) << Failure("Escape did not end the run");
}
