// The shipped interface movies in the interface window on the headless
// backend, driven through a patch run's screens: starting, downloading,
// licence, notes, selections, done and fatal. Each screen is saved as PNG
// (into VK_SCREENS_DIR when set, else the test's build folder) and checked by
// pixel probes.
//
// The run's own screens (starting, downloading, banner, done, fatal) use the
// real patcher object, registered by the window's patcher factory as the
// program registers it: the test calls its setters as the patch thread would
// and runs its tick, so the movie hears the signals the tick emits and calls
// the patcher's own functions. The licence, notes and selections screens keep
// a scripted stand-in of the patcher's functions: the real object gets those
// pages from the download manager and its lists from the text and resource
// databases, which a screen test does not run.
#include <cairo.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "CoreDebug/Assert.h"
#include "CoreGUIToolkit/Scaleform/ActionScriptClass.h"
#include "CoreIO/File/IOFile.h"
#include "Platform/Renderer/Direct3D9.h"
#include "Platform/Window/HeadlessBackend.h"
#include "Platform/Window/MessagePump.h"
#include "TestSupport/RecordingPrintBackend.h"
#include "TestSupport/TempDir.h"
#include "UpdateManager/ASPatcher/ASPatcher.h"
#include "UpdateManager/Application/UpdateManagerGlobals.h"
#include "UpdateManager/Window/PatcherScaleformGUI.h"

using namespace vkWindow_n;
namespace GFx = Scaleform::GFx;

namespace {

constexpr const char* k_szSignals = "_global.com.PatcherInterface.Patcher.";

// The patcher's functions as the movie reaches them: the method, then "Patcher"
// and the function's arguments. Every call is recorded as "Method(arg,...)"
// without the class name.
class PatcherStandIn : public GFx::ExternalInterface {
 public:
  using Handler_t = std::function<GFx::Value(GFx::Movie*, const std::vector<GFx::Value>&)>;
  void Callback(GFx::Movie* movie, const char* method, const GFx::Value* args, unsigned count) override {
    std::string text = std::string(method) + "(";
    for (unsigned i = 1; i < count; ++i) text += (i > 1 ? "," : "") + std::string(args[i].ToString().c_str());
    m_cCalls.push_back(text + ")");
    auto it = m_cHandlers.find(method);
    if (it != m_cHandlers.end())
      movie->SetExternalInterfaceRetVal(it->second(movie, std::vector<GFx::Value>(args, args + count)));
  }
  std::vector<std::string> m_cCalls;
  std::map<std::string, Handler_t> m_cHandlers;
};

GFx::Value Text(GFx::Movie* movie, const std::string& text) {
  GFx::Value v;
  movie->CreateString(&v, text.c_str());
  return v;
}

size_t Row(const std::vector<GFx::Value>& args) { return args.size() > 1 ? size_t(args[1].GetNumber()) : ~size_t(0); }

// Where the movie draws (stage pixels; the window is the stage's size).
constexpr int k_nPlayX = 626, k_nPlayY = 386;  // Play / I Accept face, off their labels
constexpr int k_nBarY = 413;                   // the progress bar's middle row
constexpr int k_nBarLeft = 24, k_nBarWidth = 570;
constexpr int k_nBannerX = 100, k_nBannerY = 100;  // inside the banner, off every text
constexpr int k_nFirstMarkX = 48;                  // the mark of a list row: x, then y of row 0
constexpr int k_nFirstMarkY = 103;
constexpr int k_nRow = 22;
constexpr int k_nLanguagesX = 40, k_nBundlesX = 520;

uint8_t Green(uint32_t argb) { return uint8_t(argb >> 8); }
uint8_t Blue(uint32_t argb) { return uint8_t(argb); }
uint8_t Red(uint32_t argb) { return uint8_t(argb >> 16); }

// "InvokeFunction: ... took 14mS": a report of a slow call into the movie, which a
// loaded machine gives at any time; not a fault of the movie.
bool IsSlowCallReport(const std::string& text) {
  return (text.rfind("InvokeFunction: ", 0) == 0 || text.rfind("InvokeMember: ", 0) == 0) &&
         text.find(" took ") != std::string::npos && text.size() > 2 && text.compare(text.size() - 2, 2, "mS") == 0;
}

class PatcherMoviesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_Log.m_nMinLevel = DB_ERROR;
    // An installation folder with the shipped movies where the program keeps them,
    // found through the program's two search paths: the install, then its "Data".
    const std::filesystem::path flash = m_Install.Path() / "Data" / "GUI" / "Default" / "Flash";
    std::filesystem::create_directories(flash / "Banners");
    for (const char* movie : {"GUIFramework.swf", "Patcher.swf"})
      std::filesystem::copy_file(std::filesystem::path(VK_MOVIE_FOLDER) / movie, flash / movie);
    WriteBanner((flash / "Banners" / "red.png").string(), 1, 0, 0);
    WriteBanner((flash / "Banners" / "blue.png").string(), 0, 0, 1);
    IOFile::ClearSearchPaths();
    ASSERT_TRUE(IOFile::AddSearchPath((m_Install.Str() + "/").c_str()));
    ASSERT_TRUE(IOFile::AddSearchPath((m_Install.Str() + "/Data").c_str()));

    m_pBackend = new HeadlessBackend_c(1920, 1080);
    MessagePump_c::GetInstance().SetBackend(std::unique_ptr<WindowBackend_c>(m_pBackend));
    MessagePump_c::GetInstance().Clear();
    if (m_bRealPatcher) InstallRealPatcher();
    m_pGUI = CreatePatcherScaleformGUI();
    ASSERT_TRUE(m_pGUI);
    if (m_bRealPatcher) return;
    m_pGUI->GetLoader()->SetState(GFx::State_ExternalInterface, m_pPatcher.GetPtr());
    InstallPatcherAnswers();
  }

  void TearDown() override {
    if (m_bRealPatcher) {
      ActionScriptClass::ClearObsoleteClasses();
      m_pReal = nullptr;
      PatcherScaleformGUI::SetPatcherObjectFactory(nullptr);
      ASPatcher::SetURLOpener(nullptr);
      ASPatcher::SetSoundHook(nullptr);
      SetAssertHandler(m_pPreviousHandler);
      InitProcessDefaults();
    }
    m_pGUI = nullptr;
    g_ScaleformGUI = nullptr;
    ActionScriptClass::SetMovie(nullptr);
    ActionScriptClass::ClearRegisteredClasses();
    MessagePump_c::GetInstance().SetBackend(nullptr);
    MessagePump_c::GetInstance().Clear();
    IOFile::ClearSearchPaths();
    EXPECT_EQ(Direct3D9_n::GetLiveObjectCount(), 0);
    for (const auto& call : m_Log.Calls())
      if (!IsSlowCallReport(call.text)) ADD_FAILURE() << "logged: " << call.text;
  }

  // An opaque PNG of one colour in the banner area's shape (752x308, a quarter of it):
  // scaled keeping its shape, it fills the area.
  static void WriteBanner(const std::string& path, double r, double g, double b) {
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 188, 77);
    cairo_t* cr = cairo_create(surface);
    cairo_set_source_rgb(cr, r, g, b);
    cairo_paint(cr);
    cairo_destroy(cr);
    EXPECT_EQ(cairo_surface_write_to_png(surface, path.c_str()), CAIRO_STATUS_SUCCESS);
    cairo_surface_destroy(surface);
  }

  // The patcher object as the program makes it, once the window exists; the
  // address opener records, no sound plays, and a fatal error's silent report
  // goes nowhere.
  void InstallRealPatcher() {
    InitProcessDefaults();
    g_InstallFolder = String(m_Install.Str() + "/");
    s_cOpened.clear();
    ASPatcher::ResetFatalReportedForTests();
    ASPatcher::SetSoundHook([](const char*) {});
    ASPatcher::SetURLOpener([](const String& cURL) {
      s_cOpened.push_back(cURL.GetStdString());
      return 0;
    });
    AssertResetSites();
    m_pPreviousHandler =
        SetAssertHandler([](const char*, const char*, int32_t, uint32_t) -> int { return e_AssertContinue; });
    PatcherScaleformGUI::SetPatcherObjectFactory([this](PatcherScaleformGUI&) {
      m_pReal = Ptr_c<ASPatcher>::Adopt(new ASPatcher());
      ActionScriptClass::RegisterObsoleteClass(String("Patcher"), m_pReal);
    });
  }
  // The patcher's per-frame tick, then the frame.
  void Tick() {
    m_pReal->EmitSignals();
    m_pGUI->RenderFrame();
  }

  void InstallPatcherAnswers() {
    auto& h = m_pPatcher->m_cHandlers;
    h["GetShowEULAFlag"] = [this](GFx::Movie*, auto&) { return GFx::Value(m_bShowEULA); };
    h["RequestEULA"] = [](GFx::Movie*, auto&) { return GFx::Value(false); };
    h["GetEULAText"] = [](GFx::Movie* m, auto&) { return Text(m, ""); };
    h["GetTotalDownloadSize"] = [](GFx::Movie* m, auto&) { return Text(m, ""); };
    h["GetLanguageCount"] = [](GFx::Movie*, auto&) { return GFx::Value(3.0); };
    h["GetAudioLanguageCount"] = [](GFx::Movie*, auto&) { return GFx::Value(3.0); };
    for (const char* name : {"GetLanguageName", "GetAudioLanguageName"})
      h[name] = [](GFx::Movie* m, const std::vector<GFx::Value>& a) {
        static const char* names[] = {"Deutsch", "English", "Francais"};
        return Text(m, Row(a) < 3 ? names[Row(a)] : "");
      };
    h["GetLanguageSelection"] = [this](GFx::Movie*, auto&) { return GFx::Value(double(m_nLanguage)); };
    h["GetAudioLanguageSelection"] = [](GFx::Movie*, auto&) { return GFx::Value(1.0); };
    h["SelectLanguage"] = [this](GFx::Movie*, const std::vector<GFx::Value>& a) {
      m_nLanguage = int(Row(a));
      return GFx::Value();
    };
    h["GetBundleCount"] = [this](GFx::Movie*, auto&) { return GFx::Value(double(m_cBundles.size())); };
    h["GetBundleName"] = [this](GFx::Movie* m, const std::vector<GFx::Value>& a) {
      return Text(m, Row(a) < m_cBundles.size() ? m_cBundles[Row(a)].first : "");
    };
    h["IsBundleSelected"] = [this](GFx::Movie*, const std::vector<GFx::Value>& a) {
      return GFx::Value(Row(a) < m_cBundles.size() && m_cBundles[Row(a)].second);
    };
    h["IsBundleMandatory"] = [](GFx::Movie*, const std::vector<GFx::Value>& a) { return GFx::Value(Row(a) == 0); };
    h["ActivateBundle"] = [this](GFx::Movie*, const std::vector<GFx::Value>& a) {
      if (Row(a) < m_cBundles.size()) m_cBundles[Row(a)].second = a[2].GetBool();
      return GFx::Value();
    };
    h["GetBannerCount"] = [this](GFx::Movie*, auto&) { return GFx::Value(double(m_nBanners)); };
    h["GetBannerPath"] = [](GFx::Movie* m, auto&) { return Text(m, "Banners/red.png"); };
    h["GetBannerTargetURL"] = [](GFx::Movie* m, auto&) { return Text(m, "https://news.example.invalid/"); };
    h["GetBannerDisplayTime"] = [](GFx::Movie*, auto&) { return GFx::Value(8.0); };
  }

  // The signal as the patcher's tick emits it.
  template <typename... A>
  void Emit(const char* signal, const A&... args) {
    ActionScriptClass::InvokeFunction((std::string(k_szSignals) + signal + ".Emit").c_str(), args...);
  }

  HeadlessWindow_c* Window() const { return m_pBackend->FindWindow(m_pGUI->GetWindow()->GetId()); }
  uint32_t Pixel(int x, int y) const { return Window()->GetPixel(x, y); }

  // One frame, saved as screen-<name>.png.
  void Screen(const std::string& name) {
    m_pGUI->RenderFrame();
    const char* dir = getenv("VK_SCREENS_DIR");
    const std::filesystem::path folder = dir && *dir ? dir : VK_SCREENS_DEFAULT_DIR;
    std::filesystem::create_directories(folder);
    EXPECT_EQ(Window()->SaveFrameAsPNG((folder / ("screen-" + name + ".png")).string()), 0) << name;
  }

  void Click(int x, int y) {
    for (WindowEventType_e type : {e_WindowEventMouseMove, e_WindowEventMouseDown, e_WindowEventMouseUp}) {
      WindowEvent_s e;
      e.m_eType = type;
      e.m_nWindow = m_pGUI->GetWindow()->GetId();
      e.m_fX = float(x);
      e.m_fY = float(y);
      m_pBackend->InjectEvent(e);
    }
    WindowEvent_s e;
    while (MessagePump_c::GetInstance().PeekEvent(e))
      if (e.m_eType != e_WindowEventQuit) m_pGUI->WndProc(e);
  }

  std::vector<std::string> CallsOf(const std::string& method) const {
    std::vector<std::string> out;
    for (const auto& c : m_pPatcher->m_cCalls)
      if (c.rfind(method + "(", 0) == 0) out.push_back(c);
    return out;
  }

  bool PlayEnabled() const { return Green(Pixel(k_nPlayX, k_nPlayY)) > 0x80; }
  // Fill colour (blue well above red) against the track.
  bool BarFilledAt(double fraction) const {
    const uint32_t p = Pixel(k_nBarLeft + int(k_nBarWidth * fraction), k_nBarY);
    return Blue(p) > 0xB0 && Red(p) < 0x60;
  }
  // Whether some pixel of the row of stage pixels differs from the first.
  bool InkBetween(int x0, int x1, int y) const {
    for (int x = x0 + 1; x < x1; ++x)
      if (Pixel(x, y) != Pixel(x0, y)) return true;
    return false;
  }
  bool InkIn(int x0, int y0, int x1, int y1) const {
    for (int y = y0; y < y1; ++y)
      if (InkBetween(x0, x1, y)) return true;
    return false;
  }
  bool MarkFilled(int listX, int row) const {
    // Marks of locked rows are dimmer; an empty mark shows the page.
    return Blue(Pixel(listX + k_nFirstMarkX - k_nLanguagesX, k_nFirstMarkY + row * k_nRow)) > 0x60;
  }

  testsupport::RecordingPrintBackend_c m_Log;
  testsupport::TempDir_c m_Install;
  HeadlessBackend_c* m_pBackend = nullptr;
  Scaleform::Ptr<PatcherStandIn> m_pPatcher{new PatcherStandIn()};
  Ptr_c<PatcherScaleformGUI> m_pGUI;
  bool m_bRealPatcher = false;
  Ptr_c<ASPatcher> m_pReal;
  AssertHandler_t m_pPreviousHandler = nullptr;
  static inline std::vector<std::string> s_cOpened;
  bool m_bShowEULA = false;
  int m_nLanguage = 1;
  int m_nBanners = 0;
  std::vector<std::pair<std::string, bool>> m_cBundles{{"Base game", true}, {"Expansion", false}};
};

class RealPatcherMoviesTest : public PatcherMoviesTest {
 protected:
  RealPatcherMoviesTest() { m_bRealPatcher = true; }
};

}  // namespace

TEST_F(RealPatcherMoviesTest, StartingDownloadingAndDone) {
  ASSERT_TRUE(m_pGUI->Init());
  ASSERT_TRUE(m_pReal);
  EXPECT_EQ(ASPatcher::GetInstance(), m_pReal.Get());
  EXPECT_EQ(m_pGUI->GetWidth(), 800);
  EXPECT_EQ(m_pGUI->GetHeight(), 500);

  m_pReal->SetStatusString(String("Connecting..."));
  m_pReal->EmitSignals();
  Screen("starting");
  EXPECT_FALSE(PlayEnabled());
  EXPECT_FALSE(BarFilledAt(0.02));
  EXPECT_TRUE(InkIn(24, 380, 594, 398)) << "the status line";

  m_pReal->SetStatusString(String("Downloading resources..."));
  m_pReal->SetTotalDownloadSize(123000000);
  m_pReal->SetProgress(0.5f, String("61.5 MB/123 MB  -  10/20  -  1.21 MB/s  -  00:00:51"));
  m_pReal->EmitSignals();
  Screen("downloading");
  EXPECT_TRUE(BarFilledAt(0.25));
  EXPECT_TRUE(BarFilledAt(0.49));
  EXPECT_FALSE(BarFilledAt(0.51));
  EXPECT_FALSE(BarFilledAt(0.75));
  EXPECT_TRUE(InkIn(24, 427, 594, 443)) << "the progress line";
  EXPECT_TRUE(InkIn(134, 453, 594, 469)) << "the download size";
  EXPECT_FALSE(PlayEnabled());

  // A banner arrives from the download manager: the tick hands it to the movie,
  // it is shown on the first page, and a click opens its page.
  Ptr_c<BannerNode> pBanner = Ptr_c<BannerNode>::Adopt(new BannerNode());
  pBanner->m_sImagePath = String("Banners/red.png");
  pBanner->m_sTargetURL = String("https://news.example.invalid/");
  pBanner->m_fDisplayTime = 8.0f;
  m_pReal->AddBanner(pBanner);
  m_pReal->EmitSignals();
  Screen("banner");
  EXPECT_EQ(m_pReal->GetBannerCount(), 1u);
  EXPECT_EQ(Pixel(k_nBannerX, k_nBannerY), 0xFFFF0000u);
  Click(k_nBannerX, k_nBannerY);
  EXPECT_EQ(s_cOpened, std::vector<std::string>{"https://news.example.invalid/"});

  m_pReal->PatchingDone();
  m_pReal->EmitSignals();
  Screen("done");
  EXPECT_TRUE(PlayEnabled());
  EXPECT_TRUE(BarFilledAt(0.99));
  EXPECT_FALSE(InkIn(24, 427, 594, 443)) << "the progress line is empty";
  EXPECT_TRUE(InkIn(24, 380, 594, 398)) << "the done status";
  EXPECT_FALSE(g_GameLaunchRequested.load());
  Click(k_nPlayX, k_nPlayY);
  EXPECT_TRUE(g_GameLaunchRequested.load()) << "Play starts the game";
  EXPECT_EQ(m_pGUI->GetWindow(), nullptr) << "and closes the window";
}

// Banners from the install's Data/GUI/Default/Flash/Banners/ (where the banner step
// stores them) take turns, each for its display time; a click opens the one shown.
TEST_F(RealPatcherMoviesTest, BannersTakeTurnsForTheirDisplayTimes) {
  ASSERT_TRUE(m_pGUI->Init());
  const struct {
    const char* pzImage;
    const char* pzTarget;
    float fTime;
  } aBanners[] = {{"Banners/red.png", "https://news.example.invalid/red", 2.0f},
                  {"Banners/blue.png", "https://news.example.invalid/blue", 1.0f}};
  for (const auto& b : aBanners) {
    Ptr_c<BannerNode> pBanner = Ptr_c<BannerNode>::Adopt(new BannerNode());
    pBanner->m_sImagePath = String(b.pzImage);
    pBanner->m_sTargetURL = String(b.pzTarget);
    pBanner->m_fDisplayTime = b.fTime;
    m_pReal->AddBanner(pBanner);
  }
  Tick();
  EXPECT_EQ(Pixel(k_nBannerX, k_nBannerY), 0xFFFF0000u) << "the first banner";
  m_pGUI->Advance(1.5f);
  m_pGUI->RenderFrame();
  EXPECT_EQ(Pixel(k_nBannerX, k_nBannerY), 0xFFFF0000u) << "still within its 2 s";
  m_pGUI->Advance(0.6f);
  Screen("banner-second");
  EXPECT_EQ(Pixel(k_nBannerX, k_nBannerY), 0xFF0000FFu) << "the second banner after 2 s";
  Click(k_nBannerX, k_nBannerY);
  EXPECT_EQ(s_cOpened, std::vector<std::string>{"https://news.example.invalid/blue"});
  m_pGUI->Advance(1.1f);
  m_pGUI->RenderFrame();
  EXPECT_EQ(Pixel(k_nBannerX, k_nBannerY), 0xFFFF0000u) << "and the first again after 1 s";
}

// The flag coming up during the run (the file scan, a new hash index): the licence
// page comes to the front and Play turns into I Accept; pressing it accepts.
TEST_F(RealPatcherMoviesTest, TheLicenceFlagRaisedMidRunShowsTheLicenceAndIAccept) {
  ASSERT_TRUE(m_pGUI->Init());
  Tick();
  EXPECT_LT(Blue(Pixel(k_nPlayX, k_nPlayY)), Green(Pixel(k_nPlayX, k_nPlayY))) << "Play at first";
  EXPECT_FALSE(InkIn(40, 66, 760, 88)) << "the news page, without a title";

  m_pReal->SetShowEULAFlag(true);
  Tick();
  Screen("licence-mid-run");
  EXPECT_GT(Blue(Pixel(k_nPlayX, k_nPlayY)), Green(Pixel(k_nPlayX, k_nPlayY))) << "I Accept";
  EXPECT_TRUE(InkIn(40, 66, 760, 88)) << "the licence page's title";
  EXPECT_TRUE(std::filesystem::exists(m_Install.Path() / "PatcherState.bin"));

  m_pReal->PatchingDone();
  Tick();
  EXPECT_GT(Blue(Pixel(k_nPlayX, k_nPlayY)), 0xA0) << "I Accept enabled";
  Click(k_nPlayX, k_nPlayY);
  EXPECT_TRUE(g_GameLaunchRequested.load());
  EXPECT_FALSE(m_pReal->GetShowEULAFlag());
  EXPECT_FALSE(std::filesystem::exists(m_Install.Path() / "PatcherState.bin")) << "accepted";
}

TEST_F(PatcherMoviesTest, LicenceFirstWithIAcceptThenNotes) {
  m_bShowEULA = true;
  ASSERT_TRUE(m_pGUI->Init());
  Emit("SignalEULADownloaded", String("Licence agreement text. By pressing I Accept you agree to these terms."));
  Screen("licence");
  const uint32_t accept = Pixel(k_nPlayX, k_nPlayY);
  EXPECT_GT(Blue(accept), Green(accept)) << "I Accept, not Play";
  EXPECT_LT(Blue(accept), 0x80) << "disabled until patching is done";
  EXPECT_TRUE(InkIn(40, 94, 760, 120)) << "the licence text";
  Emit("SignalPatchingDone", true);
  m_pGUI->RenderFrame();
  EXPECT_GT(Blue(Pixel(k_nPlayX, k_nPlayY)), 0xA0) << "I Accept enabled";

  // The notes tab shows the notes page instead.
  Emit("SignalPatchNotesDownloaded", String("Patch notes: fixed the bridge, new playfield."));
  Click(557, 30);
  Screen("notes");
  EXPECT_TRUE(InkIn(40, 94, 760, 120)) << "the notes text";
  Click(645, 30);
  EXPECT_EQ(CallsOf("RequestEULA"), std::vector<std::string>{"RequestEULA()"}) << "the licence tab asks for it";
  Click(k_nPlayX, k_nPlayY);
  EXPECT_EQ(CallsOf("StartGame"), std::vector<std::string>{"StartGame()"});
}

TEST_F(PatcherMoviesTest, SelectionsOfLanguageAndContent) {
  ASSERT_TRUE(m_pGUI->Init());
  Click(734, 30);  // Options
  Screen("selections");
  EXPECT_FALSE(MarkFilled(k_nLanguagesX, 0));
  EXPECT_TRUE(MarkFilled(k_nLanguagesX, 1)) << "the chosen language";
  EXPECT_TRUE(MarkFilled(k_nBundlesX, 0));
  EXPECT_FALSE(MarkFilled(k_nBundlesX, 1));

  Click(k_nLanguagesX + 60, k_nFirstMarkY + 2 * k_nRow);
  Click(k_nBundlesX + 60, k_nFirstMarkY + k_nRow);
  Click(k_nBundlesX + 60, k_nFirstMarkY);  // mandatory: not toggled
  EXPECT_EQ(CallsOf("SelectLanguage"), std::vector<std::string>{"SelectLanguage(2)"});
  EXPECT_EQ(CallsOf("ActivateBundle"), std::vector<std::string>{"ActivateBundle(1,true)"});
  // The patcher reloads its bundle groups and says so.
  m_cBundles.push_back({"High resolution textures", true});
  Emit("SignalBundleGroupsUpdated");
  Screen("selections-changed");
  EXPECT_TRUE(MarkFilled(k_nLanguagesX, 2));
  EXPECT_FALSE(MarkFilled(k_nLanguagesX, 1));
  EXPECT_TRUE(MarkFilled(k_nBundlesX, 1));
  EXPECT_TRUE(MarkFilled(k_nBundlesX, 2));
}

TEST_F(RealPatcherMoviesTest, FatalErrorKeepsPlayDisabled) {
  ASSERT_TRUE(m_pGUI->Init());
  m_pReal->SetProgress(0.4f, String("1 MB/2.5 MB"));
  Tick();
  EXPECT_TRUE(BarFilledAt(0.2));
  // The tick after a fatal error: the fatal text, progress 0 with an empty line, done with false.
  m_pReal->FatalError(105);
  m_pReal->SetProgress(0.9f, String("frozen"));
  m_pReal->EmitSignals();
  Screen("fatal");
  EXPECT_FALSE(PlayEnabled());
  EXPECT_FALSE(BarFilledAt(0.02));
  EXPECT_FALSE(InkIn(24, 427, 594, 443)) << "the progress line is empty";
  EXPECT_TRUE(InkIn(24, 380, 594, 398));
  Click(k_nPlayX, k_nPlayY);
  EXPECT_FALSE(g_GameLaunchRequested.load());
  ASSERT_NE(m_pGUI->GetWindow(), nullptr) << "a disabled Play does nothing";
  Click(700, 452);  // Cancel
  EXPECT_EQ(m_pGUI->GetWindow(), nullptr) << "Cancel closes the window";
  EXPECT_FALSE(g_GameLaunchRequested.load());
}

// The longest fatal text shows whole: on two lines of the status field, both drawn.
TEST_F(RealPatcherMoviesTest, ALongFatalTextTakesTwoLines) {
  ASSERT_TRUE(m_pGUI->Init());
  m_pReal->FatalError(116);
  m_pReal->EmitSignals();
  Screen("fatal-116");
  EXPECT_TRUE(InkIn(24, 370, 594, 385)) << "the first line";
  EXPECT_TRUE(InkIn(24, 388, 594, 403)) << "the second line";
}

// A player without a mouse: a click gives the focus to what was clicked, Tab goes
// on from there, and the language and content lists take the focus and answer
// the arrow keys, Space and Enter.
TEST_F(PatcherMoviesTest, KeysReachTheTabsAndTheOptionsLists) {
  ASSERT_TRUE(m_pGUI->Init());
  const auto key = [this](int32_t code) {
    for (WindowEventType_e type : {e_WindowEventKeyDown, e_WindowEventKeyUp}) {
      WindowEvent_s e;
      e.m_eType = type;
      e.m_nWindow = m_pGUI->GetWindow()->GetId();
      e.m_nCode = code;
      m_pBackend->InjectEvent(e);
    }
    WindowEvent_s e;
    while (MessagePump_c::GetInstance().PeekEvent(e))
      if (e.m_eType != e_WindowEventQuit) m_pGUI->WndProc(e);
    m_pGUI->RenderFrame();
  };
  constexpr int32_t k_Tab = 9, k_Enter = 13, k_Space = 32, k_Up = 38, k_Down = 40;
  Click(645, 30);  // Licence: the focus goes there, Tab to Options
  key(k_Tab);
  key(k_Enter);
  Screen("keys-options");
  EXPECT_TRUE(MarkFilled(k_nLanguagesX, 1)) << "the Options page is shown";
  // Tab: the language list, its cursor on the chosen row; Down, Space chooses the next.
  key(k_Tab);
  key(k_Down);
  key(k_Space);
  EXPECT_EQ(CallsOf("SelectLanguage"), std::vector<std::string>{"SelectLanguage(2)"});
  Screen("keys-language");
  EXPECT_TRUE(MarkFilled(k_nLanguagesX, 2));
  // Over the audio languages to the content: Down, Enter ticks the second group;
  // Up, Space on the mandatory one does nothing.
  key(k_Tab);
  key(k_Tab);
  key(k_Down);
  key(k_Enter);
  key(k_Up);
  key(k_Space);
  EXPECT_EQ(CallsOf("ActivateBundle"), std::vector<std::string>{"ActivateBundle(1,true)"});
  // A click on a row gives its list the focus there: Down, Space toggles the row below.
  Click(k_nBundlesX + 60, k_nFirstMarkY);
  key(k_Down);
  key(k_Space);
  EXPECT_EQ(CallsOf("ActivateBundle"), (std::vector<std::string>{"ActivateBundle(1,true)", "ActivateBundle(1,false)"}));
  Screen("keys-content");
}
