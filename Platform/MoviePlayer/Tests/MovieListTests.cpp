// Lists filled through the external interface, bindings of external-call
// results, and widget groups shown one at a time.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "MovieFixtures.h"
#include "Platform/MoviePlayer/Capture.h"
#include "Platform/MoviePlayer/Movie.h"
#include "Platform/MoviePlayer/Render.h"
#include "TestSupport/RecordingPrintBackend.h"

using namespace MoviePlayer_n;
using namespace MoviePlayer_n::GFx;

namespace {

// Answers calls from a table of handlers and records each call as
// "Method(arg,arg)".
struct ScriptedExternal : ExternalInterface {
  using Handler_t = std::function<Value(Movie*, const std::vector<Value>&)>;
  // The call is recorded before its handler runs. A method without a handler, such as RequestEULA
  // or ShowExternalURL here, is still recorded but sets no return value.
  void Callback(Movie* movie, const char* method, const Value* args, unsigned count) override {
    std::vector<Value> a(args, args + count);
    std::string text = std::string(method) + "(";
    for (unsigned i = 0; i < count; ++i) text += (i ? "," : "") + std::string(a[i].ToString().c_str());
    m_Calls.push_back(text + ")");
    auto it = m_Handlers.find(method);
    if (it != m_Handlers.end()) movie->SetExternalInterfaceRetVal(it->second(movie, a));
  }
  std::vector<std::string> m_Calls;
  std::map<std::string, Handler_t> m_Handlers;
};

// Wraps text as a Value through the movie's own CreateString, which is why handlers that return
// text need the movie they were called with.
Value Str(Movie* movie, const std::string& text) {
  Value v;
  movie->CreateString(&v, text.c_str());
  return v;
}

// Reads a row number from the arguments. Position 0 holds the object name "Patcher", so handlers
// ask for position 1; a missing argument gives -1.
int Index(const std::vector<Value>& a, size_t i) { return i < a.size() ? int(a[i].GetNumber()) : -1; }

// The layout the tests click on. Rows are 20 high, so y 30 falls in row 1. "licence" covers the
// same area as the two upper lists but belongs to another group. "accept" and "play" share one
// rectangle and one flag, inverted for "play", so their visible properties are opposite. "play",
// "back" and "banners" name no group.
const char* const k_ListMovie = R"(<movie width="200" height="100" group="main">
  <signal path="_global.t.SignalGroups"/>
  <signal path="_global.t.SignalBanner"/>
  <list id="groups" x="0" y="0" width="100" height="60" row="20" mode="check" object="Patcher"
        count="GetBundleCount" item="GetBundleName" state="IsBundleSelected" lock="IsBundleMandatory"
        select="ActivateBundle" refresh="_global.t.SignalGroups" group="main"/>
  <list id="langs" x="100" y="0" width="100" height="60" row="20" mode="radio" object="Patcher"
        count="GetLanguageCount" item="GetLanguageName" state="GetLanguageSelection" select="SelectLanguage"
        group="main"/>
  <list id="banners" x="0" y="60" width="100" height="40" mode="slides" object="Patcher"
        count="GetBannerCount" item="GetBannerPath" link="GetBannerTargetURL" time="GetBannerDisplayTime"
        select="ShowExternalURL" refresh="_global.t.SignalBanner"/>
  <text id="licence" x="0" y="0" width="200" height="60" group="licence">licence</text>
  <button id="accept" x="100" y="60" width="100" height="20" label="I Accept" group="main"/>
  <button id="play" x="100" y="60" width="100" height="20" label="Play">
    <click call="StartGame"><arg>Patcher</arg></click>
  </button>
  <button id="back" x="100" y="80" width="100" height="20" label="Back"><click show="main"/></button>
  <bind call="GetShowEULAFlag" widget="licence" property="show"><arg>Patcher</arg></bind>
  <bind call="GetShowEULAFlag" widget="accept" property="visible"><arg>Patcher</arg></bind>
  <bind call="GetShowEULAFlag" widget="play" property="visible" invert="true"><arg>Patcher</arg></bind>
  <bind call="RequestEULA"><arg>Patcher</arg></bind>
</movie>)";

// Plays the host application for the list movie: the handlers answer from the fields below, so a
// test changes a field and then makes the movie, emits a refresh signal or clicks to have the
// lists ask again.
class ListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_pOpener = Ptr<movietest::MemoryFileOpener>(new movietest::MemoryFileOpener());
    m_pOpener->m_Files["lists.swf"] = k_ListMovie;
    m_pOpener->m_Files["Banners/a.png"] = movietest::MakePNG(4, 4, 0xFFFF0000);
    m_pOpener->m_Files["Banners/b.png"] = movietest::MakePNG(4, 4, 0xFF0000FF);
    m_pOpener->m_Files["Banners/wide.png"] = movietest::MakePNG(50, 5, 0xFFFF0000);
    m_pOpener->m_Files["Banners/tall.png"] = movietest::MakePNG(10, 20, 0xFF0000FF);
    m_Loader.SetState(State_FileOpener, m_pOpener.GetPtr());
    m_Loader.SetState(State_ExternalInterface, m_pExternal.GetPtr());
    Ptr<ImageFileHandlerRegistry> images(new ImageFileHandlerRegistry());
    images->AddHandler(CreatePNGSupport());
    m_Loader.SetState(State_ImageFileHandlerRegistry, images.GetPtr());

    // The handlers capture this and read the fields when called, not when installed, so later
    // changes to a field show up in the next answer.
    auto& h = m_pExternal->m_Handlers;
    h["GetBundleCount"] = [this](Movie*, const std::vector<Value>&) { return Value(double(m_Groups.size())); };
    h["GetBundleName"] = [this](Movie* m, const std::vector<Value>& a) {
      // A missing row number of -1 turns into a huge size_t, fails the range check and yields an
      // empty name.
      size_t i = size_t(Index(a, 1));
      return Str(m, i < m_Groups.size() ? m_Groups[i] : "");
    };
    // Looking up a row that is not in the map adds it as false, so unknown rows count as not
    // chosen.
    h["IsBundleSelected"] = [this](Movie*, const std::vector<Value>& a) { return Value(m_Chosen[Index(a, 1)]); };
    // Row 0 is the locked one.
    h["IsBundleMandatory"] = [](Movie*, const std::vector<Value>& a) { return Value(Index(a, 1) == 0); };
    // The third argument is the state the row should take, not the one it had: clicking an
    // unmarked row passes true.
    h["ActivateBundle"] = [this](Movie*, const std::vector<Value>& a) {
      m_Chosen[Index(a, 1)] = a[2].GetBool();
      return Value();
    };
    h["GetLanguageCount"] = [](Movie*, const std::vector<Value>&) { return Value(3.0); };
    h["GetLanguageName"] = [](Movie* m, const std::vector<Value>& a) {
      static const char* names[] = {"Deutsch", "English", "Francais"};
      return Str(m, names[Index(a, 1)]);
    };
    // Answers with the number of the chosen row and ignores its arguments, unlike
    // IsBundleSelected, which answers yes or no for one row.
    h["GetLanguageSelection"] = [this](Movie*, const std::vector<Value>&) { return Value(double(m_nLanguage)); };
    h["SelectLanguage"] = [this](Movie*, const std::vector<Value>& a) {
      m_nLanguage = Index(a, 1);
      return Value();
    };
    h["GetBannerCount"] = [this](Movie*, const std::vector<Value>&) { return Value(double(m_nBanners)); };
    h["GetBannerPath"] = [this](Movie* m, const std::vector<Value>& a) {
      return Str(m, m_Banners[Index(a, 1) == 0 ? 0 : 1]);
    };
    h["GetBannerTargetURL"] = [](Movie* m, const std::vector<Value>& a) {
      return Str(m, "https://example.invalid/" + std::to_string(Index(a, 1)));
    };
    // Banner 0 stays two seconds. Banner 1 gives 0 so that the list has to fall back to its own
    // default time.
    h["GetBannerDisplayTime"] = [](Movie*, const std::vector<Value>& a) { return Value(Index(a, 1) == 0 ? 2.0 : 0.0); };
    h["GetShowEULAFlag"] = [this](Movie*, const std::vector<Value>&) { return Value(m_bShowEULA); };
  }

  // Set fields that the first reading depends on, such as m_bShowEULA, before calling this.
  Ptr<Movie> Make() { return m_Loader.CreateMovie("lists.swf")->CreateInstance(MemoryParams()); }
  // Advance(0) passes no time, so taking a capture does not bring the next slide closer. Tests
  // take a new capture after a change instead of going on with the old pointer.
  static const CaptureData* Captured(Movie* movie) {
    movie->Advance(0);
    MovieDisplayHandle handle = movie->GetDisplayHandle();
    handle.NextCapture(nullptr);
    return handle.GetCapture();
  }
  // Gives null when the widget is not in the capture; the group test uses that to tell that a
  // widget is hidden.
  static const WidgetState_s* Find(const CaptureData* c, const char* id) {
    for (const auto& w : c->cItems)
      if (w.def.sId == id) return &w;
    return nullptr;
  }
  // Sends the pointer to the spot first, then presses and releases there. The coordinates are
  // those of the movie, 200x100.
  static void Click(Movie* movie, float x, float y) {
    movie->HandleEvent(MouseEvent(Event::MouseMove, 0, x, y));
    movie->HandleEvent(MouseEvent(Event::MouseDown, 0, x, y));
    movie->HandleEvent(MouseEvent(Event::MouseUp, 0, x, y));
  }
  // The opening bracket is part of the prefix, so a method name does not match a longer one that
  // starts with it. Calls come back in the order they were made.
  std::vector<std::string> CallsOf(const std::string& method) const {
    std::vector<std::string> out;
    for (const auto& c : m_pExternal->m_Calls)
      if (c.rfind(method + "(", 0) == 0) out.push_back(c);
    return out;
  }

  // Declared first, so it is constructed before the loader and the movie's helpers and destroyed
  // after them.
  testsupport::RecordingPrintBackend_c m_Log;
  Ptr<movietest::MemoryFileOpener> m_pOpener;
  Ptr<ScriptedExternal> m_pExternal{new ScriptedExternal()};
  Loader m_Loader;
  std::vector<std::string> m_Groups{"Base", "Extra"};
  // Row 2 is marked although only two groups exist at first, so a third group added later shows up
  // already marked.
  std::map<int, bool> m_Chosen{{0, true}, {1, false}, {2, true}};
  int m_nLanguage = 1;
  // No banners at the start: a test raises the count and emits SignalBanner to make the slides
  // appear.
  int m_nBanners = 0;
  std::string m_Banners[2] = {"Banners/a.png", "Banners/b.png"};
  bool m_bShowEULA = false;
};

}  // namespace

TEST_F(ListTest, CheckListTogglesUnlockedRowsAndReadsItsRowsAgainOnItsSignal) {
  Ptr<Movie> movie = Make();
  const WidgetState_s* groups = Find(Captured(movie.GetPtr()), "groups");
  ASSERT_TRUE(groups);
  ASSERT_EQ(groups->cRows.size(), 2u);
  EXPECT_EQ(groups->cRows[0].sText, "Base");
  EXPECT_TRUE(groups->cRows[0].bMarked);
  EXPECT_TRUE(groups->cRows[0].bLocked);
  EXPECT_FALSE(groups->cRows[1].bMarked);
  // One call per row, in row order, with the object name before the row number.
  EXPECT_EQ(CallsOf("GetBundleName"),
            (std::vector<std::string>{"GetBundleName(Patcher,0)", "GetBundleName(Patcher,1)"}));

  // y 30 with rows of 20 is row 1. It was unmarked, so the list asks for true.
  Click(movie.GetPtr(), 50, 30);  // row 1
  EXPECT_EQ(CallsOf("ActivateBundle"), std::vector<std::string>{"ActivateBundle(Patcher,1,true)"});
  EXPECT_TRUE(Find(Captured(movie.GetPtr()), "groups")->cRows[1].bMarked) << "read again after the click";
  Click(movie.GetPtr(), 50, 10);  // the locked row
  // y 50 would be row 2, but only rows 0 and 1 exist; the click is still inside the list's 60
  // pixels.
  Click(movie.GetPtr(), 50, 50);  // below the last row
  EXPECT_EQ(CallsOf("ActivateBundle").size(), 1u);

  m_Groups.push_back("More");
  // SignalGroups is the list's refresh signal. The empty format sends it without arguments.
  movie->InvokeArgs("_global.t.SignalGroups.Emit", nullptr, "");
  groups = Find(Captured(movie.GetPtr()), "groups");
  ASSERT_EQ(groups->cRows.size(), 3u);
  EXPECT_EQ(groups->cRows[2].sText, "More");
  EXPECT_TRUE(groups->cRows[2].bMarked);
}

TEST_F(ListTest, RadioListMarksTheChosenRowAndSelectsTheClickedOne) {
  Ptr<Movie> movie = Make();
  const WidgetState_s* langs = Find(Captured(movie.GetPtr()), "langs");
  ASSERT_EQ(langs->cRows.size(), 3u);
  EXPECT_FALSE(langs->cRows[0].bMarked);
  EXPECT_TRUE(langs->cRows[1].bMarked);
  // A radio list asks once for the whole list and passes no row number.
  EXPECT_EQ(CallsOf("GetLanguageSelection"), std::vector<std::string>{"GetLanguageSelection(Patcher)"});
  // x 150 lies in the right-hand list, and y 50 is its row 2.
  Click(movie.GetPtr(), 150, 50);
  EXPECT_EQ(CallsOf("SelectLanguage"), std::vector<std::string>{"SelectLanguage(Patcher,2)"});
  langs = Find(Captured(movie.GetPtr()), "langs");
  EXPECT_FALSE(langs->cRows[1].bMarked);
  EXPECT_TRUE(langs->cRows[2].bMarked);
}

TEST_F(ListTest, SlidesRotateByTheirDisplayTimesAndAClickHandsOverTheShownLink) {
  Ptr<Movie> movie = Make();
  // The point lies inside the banner area, which spans x 0 to 100 and y 60 to 100.
  Click(movie.GetPtr(), 50, 80);
  EXPECT_TRUE(CallsOf("ShowExternalURL").empty()) << "no banner yet, nothing to click";
  m_nBanners = 2;
  movie->InvokeArgs("_global.t.SignalBanner.Emit", nullptr, "");
  const WidgetState_s* b = Find(Captured(movie.GetPtr()), "banners");
  ASSERT_EQ(b->cRows.size(), 2u);
  EXPECT_TRUE(b->cRows[0].pImage);
  EXPECT_EQ(b->cRows[0].fTime, 2.0f);
  EXPECT_EQ(b->cRows[1].fTime, 5.0f) << "no display time: five seconds";
  EXPECT_EQ(b->nSlide, 0u);
  // 1.5 of the first banner's 2 seconds have passed, so it stays. The next 0.5 reaches exactly
  // 2.0, which is enough to turn the slide.
  movie->Advance(1.5f);
  EXPECT_EQ(Find(Captured(movie.GetPtr()), "banners")->nSlide, 0u);
  movie->Advance(0.5f);
  EXPECT_EQ(Find(Captured(movie.GetPtr()), "banners")->nSlide, 1u);
  Click(movie.GetPtr(), 50, 80);
  EXPECT_EQ(CallsOf("ShowExternalURL"), std::vector<std::string>{"ShowExternalURL(Patcher,https://example.invalid/1)"});
  // Exactly the five default seconds of slide 1, after which the slides wrap round to 0.
  movie->Advance(5.0f);
  EXPECT_EQ(Find(Captured(movie.GetPtr()), "banners")->nSlide, 0u) << "back to the first";
  // A refresh keeps the images of unchanged rows and the slide shown.
  const Image* first = Find(Captured(movie.GetPtr()), "banners")->cRows[0].pImage.GetPtr();
  movie->InvokeArgs("_global.t.SignalBanner.Emit", nullptr, "");
  EXPECT_EQ(Find(Captured(movie.GetPtr()), "banners")->cRows[0].pImage.GetPtr(), first);
}

TEST_F(ListTest, CallBindingsRunAtSetUpAndGroupsShowOneAtATime) {
  {
    // The inner scope lets go of the first movie before the flag changes and the second one is
    // made.
    Ptr<Movie> movie = Make();
    const CaptureData* c = Captured(movie.GetPtr());
    EXPECT_TRUE(Find(c, "groups")) << "the movie's first group";
    EXPECT_FALSE(Find(c, "licence"));
    EXPECT_FALSE(Find(c, "accept"));
    EXPECT_TRUE(Find(c, "play"));
    // This binding names no widget: the call is made once and its result goes nowhere.
    EXPECT_EQ(CallsOf("RequestEULA"), std::vector<std::string>{"RequestEULA(Patcher)"});
  }
  // Set before Make, so the new movie's call bindings read true: "licence" is shown and "play" is
  // hidden.
  m_bShowEULA = true;
  m_pExternal->m_Calls.clear();
  Ptr<Movie> movie = Make();
  const CaptureData* c = Captured(movie.GetPtr());
  EXPECT_TRUE(Find(c, "licence"));
  EXPECT_FALSE(Find(c, "groups")) << "another group is shown";
  EXPECT_FALSE(Find(c, "accept")) << "visible, but in the main group";
  EXPECT_FALSE(Find(c, "play"));
  // A widget of a hidden group takes no clicks: the list is not asked.
  Click(movie.GetPtr(), 50, 30);
  EXPECT_TRUE(CallsOf("ActivateBundle").empty());
  // "Back" has no group of its own, so it can be clicked while the licence group is shown.
  Click(movie.GetPtr(), 150, 90);  // "Back" shows the main group
  c = Captured(movie.GetPtr());
  EXPECT_TRUE(Find(c, "groups"));
  // The binding had already made "accept" visible; it appears as soon as its group does.
  EXPECT_TRUE(Find(c, "accept"));
  EXPECT_FALSE(Find(c, "licence"));
}

// Banners keep their shape: scaled to fit the banner area (100x40) and centred.
TEST_F(ListTest, BannersAreScaledToFitKeepingTheirShape) {
  // Both images grow by the smaller of the two side ratios, which is 2 for each. For the wide one
  // that is min(100/50, 40/5), leaving (40-10)/2 = 15 rows free above, hence row 75. For the tall
  // one it is min(100/10, 40/20), leaving (100-20)/2 = 40 columns free on the left.
  m_Banners[0] = "Banners/wide.png";  // 10:1, drawn 100x10 in rows 75..85
  m_Banners[1] = "Banners/tall.png";  // 1:2, drawn 20x40 in columns 40..60
  Ptr<Movie> movie = Make();
  // With a clear background, pixels no widget draws on stay 0, which the checks outside the images
  // rely on.
  movie->SetBackgroundAlpha(0);
  m_nBanners = 2;
  movie->InvokeArgs("_global.t.SignalBanner.Emit", nullptr, "");
  // Renders the movie's current state into a fresh zeroed 200x100 frame, four bytes per pixel. It
  // does not advance the movie, so the caller does that first. If there is no capture to show, the
  // frame stays all zero.
  const auto draw = [&movie] {
    std::vector<uint8_t> frame(200 * 100 * 4, 0);
    Ptr<Render::D3D9::HAL> hal(new Render::D3D9::HAL());
    Render::D3D9::HALInitParams params;
    params.Target = {frame.data(), 200, 100, 200 * 4};
    hal->InitHAL(params);
    Ptr<Render::Renderer2D> renderer(new Render::Renderer2D(hal.GetPtr()));
    EXPECT_TRUE(renderer->BeginFrame());
    MovieDisplayHandle handle = movie->GetDisplayHandle();
    if (handle.NextCapture(renderer->GetContext())) renderer->Display(handle);
    renderer->EndFrame();
    return frame;
  };
  const auto at = [](const std::vector<uint8_t>& frame, int x, int y) {
    // Drops alpha, so the checks compare colour only.
    return movietest::PixelAt(frame, 200, x, y) & 0xFFFFFF;
  };
  movie->Advance(0);
  std::vector<uint8_t> wide = draw();
  // The probes keep to x below 100 and y from 60 on, where no other widget of this movie lies.
  EXPECT_EQ(at(wide, 50, 80), 0xFF0000u) << "the band across the middle";
  EXPECT_EQ(at(wide, 2, 80), 0xFF0000u) << "the full width";
  EXPECT_EQ(at(wide, 50, 64), 0u) << "above the band: not stretched";
  EXPECT_EQ(at(wide, 50, 96), 0u) << "below the band";
  // Two seconds is the first banner's display time, so the tall one is now shown.
  movie->Advance(2.0f);
  std::vector<uint8_t> tall = draw();
  // Rows 62 and 97 lie just inside the top and bottom of the area, 60 to 100, so the image must
  // fill its height.
  EXPECT_EQ(at(tall, 50, 62), 0x0000FFu) << "the full height, centred";
  EXPECT_EQ(at(tall, 50, 97), 0x0000FFu);
  EXPECT_EQ(at(tall, 30, 80), 0u) << "left of the column";
  EXPECT_EQ(at(tall, 70, 80), 0u) << "right of the column";
}
