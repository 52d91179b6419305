// A movie on the stage: signals and bindings, clicks, cursors, captures, the
// framework's clip loading and hit test, and drawing into the frame buffer.
#include <gtest/gtest.h>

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

// Runs movies as a program would: events and signals go in, and callbacks, captures and pixels
// come out. StageTest serves movies and images from memory, and sets the external interface and
// the image handlers on the loader before a test makes its movie. A test emits a signal or sends
// an event, calls Advance, and reads widgets from the resulting capture or pixels from a drawn
// frame. The recorder structs take the program's side: external calls, cursor changes and the
// reports of the clip loader class.
struct ExternalRecorder : ExternalInterface {
  // Keeps just the last call, so a test that expects none clears m_Method first. The true set here
  // is what GetExternalInterfaceRetVal gives back after a click.
  void Callback(Movie* movie, const char* method, const Value* args, unsigned count) override {
    m_Method = method;
    m_Args.assign(args, args + count);
    Value ret(true);
    movie->SetExternalInterfaceRetVal(ret);
  }
  std::string m_Method;
  std::vector<Value> m_Args;
};

struct CursorRecorder : UserEventHandler {
  void HandleEvent(Movie*, const Event& event) override {
    // The cast below is valid for this event type alone.
    if (event.Type == Event::SetMouseCursor)
      m_Shapes.push_back(static_cast<const MouseCursorEvent&>(event).CursorShape);
  }
  std::vector<unsigned> m_Shapes;
};

// The program's clip loader class: records ClipLoaded and ClipUnloaded.
struct ClipReports : FunctionHandler {
  // Writes one line per call, for example ClipLoaded(_level0.patcher,true), or
  // ClipUnloaded(_level0.patcher) when there is a single argument.
  void Call(const Params& p) override {
    std::string text = m_Name + "(" + (p.ArgCount > 0 ? p.pArgs[0].ToString().c_str() : "");
    if (p.ArgCount > 1) text += std::string(",") + p.pArgs[1].ToString().c_str();
    m_pLog->push_back(text + ")");
  }
  std::string m_Name;
  // Borrowed, and without a default: InstallClipLoader sets it before a script can reach the
  // function.
  std::vector<std::string>* m_pLog;
};

class StageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_pOpener = Ptr<movietest::MemoryFileOpener>(new movietest::MemoryFileOpener());
    m_pOpener->m_Files["test.swf"] = movietest::TestMovieXML();
    m_pOpener->m_Files["GUIFramework.swf"] = movietest::FrameworkXML();
    m_pOpener->m_Files["red.png"] = movietest::MakePNG(4, 4, 0xFFFF0000);
    m_pOpener->m_Files["blue.jpg"] = movietest::MakeJPEG(8, 8, 0, 0, 255);
    // The 8-byte signature and the 25-byte IHDR chunk take 33 bytes, so the cut at 40 leaves a
    // file that is recognizably PNG but holds no pixel data.
    m_pOpener->m_Files["broken.png"] = movietest::MakePNG(4, 4, 0xFFFF0000).substr(0, 40);
    m_Loader.SetState(State_FileOpener, m_pOpener.GetPtr());
    m_Loader.SetState(State_ExternalInterface, m_pExternal.GetPtr());
    Ptr<ImageFileHandlerRegistry> images(new ImageFileHandlerRegistry());
    images->AddHandler(CreateJPEGSupport());
    images->AddHandler(CreatePNGSupport());
    m_Loader.SetState(State_ImageFileHandlerRegistry, images.GetPtr());
  }
  // Dereferences the loader's result unchecked, so it is for files that load; a test that expects
  // a refusal calls m_Loader itself.
  Ptr<Movie> Make(const char* name) { return m_Loader.CreateMovie(name)->CreateInstance(MemoryParams()); }
  // Advance the movie first: NextCapture's result is not passed on, so the caller cannot tell from
  // here whether there was a new capture.
  static const CaptureData* Captured(Movie* movie) {
    MovieDisplayHandle handle = movie->GetDisplayHandle();
    handle.NextCapture(nullptr);
    return handle.GetCapture();
  }
  // The result points into the capture and is null for an unknown id. Tests dereference it at
  // once, so the id has to exist in the movie.
  static const WidgetState_s* Find(const CaptureData* c, const char* id) {
    for (const auto& w : c->cItems)
      if (w.def.sId == id) return &w;
    return nullptr;
  }
  void Click(Movie* movie, float x, float y) {
    movie->HandleEvent(MouseEvent(Event::MouseMove, 0, x, y));
    movie->HandleEvent(MouseEvent(Event::MouseDown, 0, x, y));
    movie->HandleEvent(MouseEvent(Event::MouseUp, 0, x, y));
  }
  // Renders one frame into a zeroed buffer of four bytes a pixel. Its Advance makes the capture
  // that Display draws, so signals emitted before the call show up; 0.04 s is one frame at the 25
  // a second of test.swf. HAL and renderer are new on each call and carry nothing over from an
  // earlier drawing.
  std::vector<uint8_t> Draw(Movie* movie) {
    std::vector<uint8_t> frame(64 * 32 * 4, 0);
    Ptr<Render::D3D9::HAL> hal(new Render::D3D9::HAL());
    Render::D3D9::HALInitParams params;
    // The last number is the row pitch in bytes, 64 * 4 = 256, while width and height are in
    // pixels.
    params.Target = {frame.data(), 64, 32, 64 * 4};
    hal->InitHAL(params);
    Ptr<Render::Renderer2D> renderer(new Render::Renderer2D(hal.GetPtr()));
    movie->Advance(0.04f);
    EXPECT_TRUE(renderer->BeginFrame());
    MovieDisplayHandle handle = movie->GetDisplayHandle();
    if (handle.NextCapture(renderer->GetContext())) renderer->Display(handle);
    renderer->EndFrame();
    return frame;
  }
  // Builds _global.GUIFramework.SFClipLoaderBase with two recording functions on it. It has to run
  // before the Advance that loads a clip, or that clip's report is missed. `log` is kept as a bare
  // pointer and must live as long as the functions can be called.
  void InstallClipLoader(Movie* movie, std::vector<std::string>* log) {
    Value cls;
    movie->CreateObject(&cls);
    for (const char* name : {"ClipLoaded", "ClipUnloaded"}) {
      Ptr<ClipReports> fn(new ClipReports());
      fn->m_Name = name;
      fn->m_pLog = log;
      Value f;
      movie->CreateFunction(&f, fn.GetPtr());
      cls.SetMember(name, f);
    }
    Value ns;
    movie->CreateObject(&ns);
    ns.SetMember("SFClipLoaderBase", cls);
    movie->SetVariable("_global.GUIFramework", ns);
  }

  testsupport::RecordingPrintBackend_c m_Log;
  Ptr<movietest::MemoryFileOpener> m_pOpener;
  Ptr<ExternalRecorder> m_pExternal{new ExternalRecorder()};
  Loader m_Loader;
};

}  // namespace

TEST_F(StageTest, EmittedSignalsUpdateBoundWidgets) {
  Ptr<Movie> movie = Make("test.swf");
  movie->InvokeArgs("_global.test.SignalStatus.Emit", nullptr, "%s", "Patching...");
  // The first argument drives the bar's value, the second the button's enabled flag.
  movie->InvokeArgs("_global.test.SignalProgress.Emit", nullptr, "%f %d", 0.25, 0);
  movie->Advance(0.04f);
  const CaptureData* c = Captured(movie.GetPtr());
  ASSERT_TRUE(c);
  EXPECT_EQ(Find(c, "status")->def.sText, "Patching...");
  EXPECT_EQ(Find(c, "bar")->def.fValue, 0.25);
  EXPECT_FALSE(Find(c, "play")->def.bEnabled);
  // Out-of-range and unreadable progress values are clamped; a missing argument reads as undefined.
  movie->InvokeArgs("_global.test.SignalProgress.Emit", nullptr, "%f", 7.0);
  movie->Advance(0.04f);
  EXPECT_EQ(Find(Captured(movie.GetPtr()), "bar")->def.fValue, 1.0);
  // Text that is no number counts as 0; the bar does not keep its earlier 1.0.
  movie->InvokeArgs("_global.test.SignalProgress.Emit", nullptr, "%s", "abc");
  movie->Advance(0.04f);
  EXPECT_EQ(Find(Captured(movie.GetPtr()), "bar")->def.fValue, 0.0);
}

TEST_F(StageTest, ClickCallsTheExternalInterfaceWithItsArguments) {
  Ptr<Movie> movie = Make("test.swf");
  Click(movie.GetPtr(), 50, 15);
  EXPECT_EQ(m_pExternal->m_Method, "StartGame");
  ASSERT_EQ(m_pExternal->m_Args.size(), 3u);
  EXPECT_STREQ(m_pExternal->m_Args[0].GetString(), "Patcher");
  EXPECT_EQ(m_pExternal->m_Args[1].GetNumber(), 2.0);
  EXPECT_TRUE(m_pExternal->m_Args[2].GetBool());
  EXPECT_TRUE(movie->GetExternalInterfaceRetVal().GetBool());

  // Pressed on the button, released elsewhere: no click. A disabled button: no click.
  m_pExternal->m_Method.clear();
  movie->HandleEvent(MouseEvent(Event::MouseDown, 0, 50, 15));
  movie->HandleEvent(MouseEvent(Event::MouseMove, 0, 5, 5));
  movie->HandleEvent(MouseEvent(Event::MouseUp, 0, 5, 5));
  EXPECT_EQ(m_pExternal->m_Method, "");
  // The 0 disables the button. The click follows without an Advance, so the binding has to take
  // effect during Emit itself.
  movie->InvokeArgs("_global.test.SignalProgress.Emit", nullptr, "%f %d", 0.5, 0);
  Click(movie.GetPtr(), 50, 15);
  EXPECT_EQ(m_pExternal->m_Method, "");
  // The viewport's origin moves the stage.
  movie->InvokeArgs("_global.test.SignalProgress.Emit", nullptr, "%f %d", 0.5, 1);
  // A 200 x 100 buffer with the 64 x 32 stage placed at (100, 50). The point (50, 15) now lies
  // outside the stage, while (150, 65) maps to (150 - 100, 65 - 50) = (50, 15), on the button.
  movie->SetViewport(Viewport(200, 100, 100, 50, 64, 32));
  Click(movie.GetPtr(), 50, 15);
  EXPECT_EQ(m_pExternal->m_Method, "");
  Click(movie.GetPtr(), 150, 65);
  EXPECT_EQ(m_pExternal->m_Method, "StartGame");
}

TEST_F(StageTest, HoverSendsTheHandCursorToTheMoviesHandler) {
  Ptr<Movie> movie = Make("test.swf");
  Ptr<CursorRecorder> loaderLevel(new CursorRecorder()), movieLevel(new CursorRecorder());
  m_Loader.SetState(State_UserEventHandler, loaderLevel.GetPtr());
  movie->SetState(State_UserEventHandler, movieLevel.GetPtr());
  movie->HandleEvent(MouseEvent(Event::MouseMove, 0, 50, 15));
  // Still inside the button, so no second HAND is sent: a shape goes out when the mouse enters or
  // leaves, not on every move.
  movie->HandleEvent(MouseEvent(Event::MouseMove, 0, 52, 16));
  movie->HandleEvent(MouseEvent(Event::MouseMove, 0, 5, 5));
  movie->HandleEvent(MouseEvent(Event::MouseMove, 0, 50, 15, 0, 1));  // mouse 1: no cursor of its own
  EXPECT_EQ(movieLevel->m_Shapes, (std::vector<unsigned>{MouseCursorEvent::HAND, MouseCursorEvent::ARROW}));
  EXPECT_TRUE(loaderLevel->m_Shapes.empty());
  // The comma runs Advance(0) before the pointer is passed, so the capture is fresh. Mouse 0 is at
  // (5, 5) by now, so the hover comes from mouse 1.
  EXPECT_TRUE(Find(Captured((movie->Advance(0), movie.GetPtr())), "play")->bHover);
  EXPECT_EQ(movie->HandleEvent(KeyEvent(Event::KeyDown, 13)), HE_NotHandled);
  EXPECT_EQ(movie->HandleEvent(CharEvent('a')), HE_NotHandled);
}

TEST_F(StageTest, OneCapturePerCapturedAdvance) {
  Ptr<Movie> movie = Make("test.swf");
  MovieDisplayHandle handle = movie->GetDisplayHandle();
  EXPECT_FALSE(handle.NextCapture(nullptr));
  // The false turns the capture off: the movie advances but leaves nothing to take.
  movie->Advance(0.04f, 2, false);
  EXPECT_FALSE(handle.NextCapture(nullptr));
  movie->Advance(0.04f, 2, true);
  EXPECT_TRUE(handle.NextCapture(nullptr));
  EXPECT_FALSE(handle.NextCapture(nullptr));
  movie->Advance(0.04f);
  // Two advances leave one capture to take, not two: captures do not queue up.
  movie->Advance(0.04f);
  EXPECT_TRUE(handle.NextCapture(nullptr));
  EXPECT_FALSE(handle.NextCapture(nullptr));
}

TEST_F(StageTest, FrameworkLoadsAndUnloadsClipsOnTheNextAdvance) {
  Ptr<Movie> framework = Make("GUIFramework.swf");
  std::vector<std::string> reports;
  InstallClipLoader(framework.GetPtr(), &reports);
  Value result;
  // True means that the request was accepted. missing.swf gets the same answer, and its failure
  // arrives later as the false in ClipLoaded.
  ASSERT_TRUE(framework->InvokeArgs("LoadFlash", &result, "%s %s", "test.swf", "patcher"));
  ASSERT_TRUE(framework->InvokeArgs("LoadFlash", &result, "%s %s", "missing.swf", "gone"));
  EXPECT_TRUE(reports.empty());
  // With a null result pointer the call just tells whether the path exists.
  EXPECT_FALSE(framework->GetVariable(nullptr, "_level0.patcher"));
  framework->Advance(0.04f);
  EXPECT_EQ(reports, (std::vector<std::string>{"ClipLoaded(_level0.patcher,true)", "ClipLoaded(_level0.gone,false)"}));
  Value clip;
  ASSERT_TRUE(framework->GetVariable(&clip, "patcher"));
  EXPECT_TRUE(clip.IsDisplayObject());

  // The clip's signals live in the framework's _global; its widgets are hit.
  framework->InvokeArgs("_global.test.SignalStatus.Emit", nullptr, "%s", "in clip");
  framework->Advance(0.04f);
  EXPECT_EQ(Find(Captured(framework.GetPtr()), "status")->def.sText, "in clip");
  Value point, hit;
  // This point lies on the clip's widgets; the same point misses once the clip is unloaded.
  Value xy[2] = {Value(10.0), Value(10.0)};
  framework->CreateObject(&point, "flash.geom.Point", xy, 2);
  ASSERT_TRUE(framework->Invoke("this.CustomHitTest", &hit, &point, 1));
  EXPECT_TRUE(hit.GetBool());

  ASSERT_TRUE(framework->InvokeArgs("UnloadFlash", nullptr, "%s", "patcher"));
  // Unloading waits as well: the clip stays reachable until the next Advance.
  EXPECT_TRUE(framework->GetVariable(nullptr, "patcher"));
  framework->Advance(0.04f);
  EXPECT_EQ(reports.back(), "ClipUnloaded(_level0.patcher)");
  EXPECT_FALSE(framework->GetVariable(nullptr, "patcher"));
  Value listeners;
  // A listener left here would have a later Emit reach for widgets that went with the clip.
  framework->GetVariable(&listeners, "_global.test.SignalStatus.m_Listeners");
  EXPECT_EQ(listeners.GetArraySize(), 0u) << "bindings disconnected";
  framework->Invoke("this.CustomHitTest", &hit, &point, 1);
  EXPECT_FALSE(hit.GetBool());
  EXPECT_FALSE(Make("test.swf")->GetVariable(nullptr, "LoadFlash")) << "only a framework movie loads clips";

  // Restart empties the stage and _global; what only they held is collected.
  framework->InvokeArgs("LoadFlash", nullptr, "%s %s", "test.swf", "again");
  // Zero seconds are enough to carry out the load: the request waits for a call to Advance, not
  // for time to pass.
  framework->Advance(0);
  uint32_t before = framework->GetObjectCount();
  framework->Restart();
  framework->ForceCollectGarbage();
  EXPECT_FALSE(framework->GetVariable(nullptr, "again"));
  // Restart takes away what InstallClipLoader had set, so a program that still wants reports has
  // to install its class again.
  EXPECT_FALSE(framework->GetVariable(nullptr, "_global.GUIFramework"));
  EXPECT_LT(framework->GetObjectCount(), before);
}

TEST_F(StageTest, DrawsWidgetsIntoThePremultipliedFrame) {
  Ptr<Movie> movie = Make("test.swf");
  // With a transparent background, pixels that no widget covers stay 0.
  movie->SetBackgroundAlpha(0);
  movie->InvokeArgs("_global.test.SignalProgress.Emit", nullptr, "%f %d", 0.5, 1);
  movie->InvokeArgs("_global.test.SignalStatus.Emit", nullptr, "%s", "WWWW");
  std::vector<uint8_t> frame = Draw(movie.GetPtr());
  using movietest::PixelAt;
  EXPECT_EQ(PixelAt(frame, 64, 30, 20), 0xFF102030u) << "background rect";
  EXPECT_EQ(PixelAt(frame, 64, 10, 28), 0xFF00FF00u) << "progress fill";
  EXPECT_EQ(PixelAt(frame, 64, 50, 28), 0xFF0000FFu) << "progress track";
  EXPECT_EQ(PixelAt(frame, 64, 50, 14), 0xFFFF0000u) << "button face";
  // Counts the pixels in the top left 40 x 12 that differ from the background rect. The threshold
  // is loose, so the test does not depend on exact glyph shapes.
  int lit = 0;
  for (int y = 0; y < 12; ++y)
    for (int x = 0; x < 40; ++x) lit += PixelAt(frame, 64, x, y) != 0xFF102030u;
  EXPECT_GT(lit, 10) << "status text drawn";

  // A transparent rect over nothing leaves premultiplied zeros; a half-transparent one premultiplies.
  m_pOpener->m_Files["alpha.swf"] =
      "<movie width=\"64\" height=\"32\"><rect width=\"32\" height=\"32\" color=\"#80FF0000\"/></movie>";
  Ptr<Movie> alpha = Make("alpha.swf");
  alpha->SetBackgroundAlpha(0);
  frame = Draw(alpha.GetPtr());
  uint32_t p = PixelAt(frame, 64, 5, 5);
  // #80FF0000 is red 0xFF at alpha 0x80; premultiplied, red becomes 255 * 128 / 255 = 128 = 0x80.
  // The check on red allows one step of rounding.
  EXPECT_EQ(p >> 24, 0x80u);
  EXPECT_NEAR(int((p >> 16) & 0xFF), 0x80, 1);
  EXPECT_EQ(PixelAt(frame, 64, 40, 5), 0u);
}

TEST_F(StageTest, DrawsPNGAndJPEGImages) {
  Ptr<Movie> movie = Make("test.swf");
  using movietest::PixelAt;
  movie->InvokeArgs("_global.test.SignalImage.Emit", nullptr, "%s", "red.png");
  std::vector<uint8_t> frame = Draw(movie.GetPtr());
  EXPECT_EQ(PixelAt(frame, 64, 4, 16), 0xFFFF0000u);
  movie->InvokeArgs("_global.test.SignalImage.Emit", nullptr, "%s", "blue.jpg");
  frame = Draw(movie.GetPtr());
  uint32_t p = PixelAt(frame, 64, 4, 16);
  // JPEG is lossy, so blue and red are held to limits, where the PNG above must match exactly.
  EXPECT_EQ(p >> 24, 0xFFu);
  EXPECT_GT(int(p & 0xFF), 0xF0);
  EXPECT_LT(int((p >> 16) & 0xFF), 0x10);
  // A cut-off image, a missing file and a file that is no image. The background shows after each,
  // so the picture set before does not linger.
  for (const char* bad : {"broken.png", "nowhere.png", "test.swf"}) {
    m_Log.Clear();
    movie->InvokeArgs("_global.test.SignalImage.Emit", nullptr, "%s", bad);
    frame = Draw(movie.GetPtr());
    EXPECT_EQ(PixelAt(frame, 64, 4, 16), 0xFF102030u) << bad;
    EXPECT_TRUE(m_Log.Contains(bad)) << bad;
  }
}

namespace {

// Three buttons (the middle one disabled, the last the Escape button), a fourth
// in a hidden group, on a background drawn without a hit and a panel with one.
const char k_KeysMovie[] = R"(<movie width="200" height="100">
  <signal path="_global.test.SignalEnable"/>
  <rect id="back" x="0" y="0" width="200" height="100" color="#FF202020" hit="false"/>
  <rect id="panel" x="0" y="60" width="200" height="40" color="#FF404040"/>
  <button id="a" x="0" y="0" width="40" height="20" label="A"><click call="A"/></button>
  <button id="b" x="50" y="0" width="40" height="20" label="B" enabled="false"><click call="B"/></button>
  <button id="c" x="100" y="0" width="40" height="20" label="C"><click call="C"/></button>
  <button id="x" x="150" y="0" width="40" height="20" label="X" escape="true"><click call="Cancel"/></button>
  <button id="h" x="0" y="30" width="40" height="20" label="H" group="other"><click call="H"/></button>
  <bind signal="_global.test.SignalEnable" arg="0" widget="c" property="enabled"/>
</movie>)";

}  // namespace

// Tab and Shift+Tab go round the shown, enabled buttons and show the focus;
// Enter and Space press the focused one; Escape presses the Escape button.
TEST_F(StageTest, KeysMoveTheFocusOverTheButtonsAndPressThem) {
  // The loader reads through the shared opener, so a file added after SetUp is still found.
  m_pOpener->m_Files["keys.swf"] = k_KeysMovie;
  Ptr<Movie> movie = Make("keys.swf");
  // Advance(0) makes a capture with the present focus. The ids are joined, so two focused buttons
  // would show up as, say, ac and fail the comparison.
  auto focused = [&] {
    movie->Advance(0);
    std::string ids;
    for (const auto& w : Captured(movie.GetPtr())->cItems)
      if (w.bFocus) ids += w.def.sId.c_str();
    return ids;
  };
  // Clears the recorded call first, so what m_Method holds afterwards is the doing of this key.
  auto key = [&](unsigned code, uint8_t modifiers = 0) {
    m_pExternal->m_Method.clear();
    return movie->HandleEvent(KeyEvent(Event::KeyDown, code, 0, modifiers));
  };
  EXPECT_EQ(key(13), HE_NotHandled) << "no focus yet";
  EXPECT_EQ(focused(), "");
  // Tab goes from a past the disabled b to c and x, then past the hidden h round to a; Shift+Tab
  // wraps the other way to x and c. The last step leaves the focus on c, which the Enter and Space
  // checks below rely on.
  const struct {
    uint8_t modifiers;
    const char* focus;
  } steps[] = {{0, "a"}, {0, "c"}, {0, "x"}, {0, "a"}, {KeyEvent::Shift, "x"}, {KeyEvent::Shift, "c"}};
  for (const auto& s : steps) {
    EXPECT_EQ(key(9, s.modifiers), HE_Handled);
    EXPECT_EQ(focused(), s.focus);
  }
  EXPECT_EQ(key(13), HE_Handled);
  EXPECT_EQ(m_pExternal->m_Method, "C");
  EXPECT_EQ(key(32), HE_Handled);
  EXPECT_EQ(m_pExternal->m_Method, "C");
  EXPECT_EQ(key(27), HE_Handled);
  EXPECT_EQ(m_pExternal->m_Method, "Cancel");
  EXPECT_EQ(focused(), "c") << "Escape leaves the focus";
  // A focused button that is disabled is not pressed; Tab goes on from its place.
  movie->InvokeArgs("_global.test.SignalEnable.Emit", nullptr, "%d", 0);
  EXPECT_EQ(key(13), HE_NotHandled);
  EXPECT_EQ(m_pExternal->m_Method, "");
  // The disabled c keeps its place in the order, so Tab reaches x and does not start over at a.
  key(9);
  EXPECT_EQ(focused(), "x");
  // The background passes the hit test through; the panel and the buttons take it.
  EXPECT_FALSE(movie->HitTestStage(20, 40));
  // (20, 80) is on the panel and (20, 10) on button a. The point (20, 40) above lies within the
  // hidden button h as well as the background, so a hidden button takes no hit either.
  EXPECT_TRUE(movie->HitTestStage(20, 80));
  EXPECT_TRUE(movie->HitTestStage(20, 10));
}

// `escape` is a button's only.
TEST_F(StageTest, EscapeOnAWidgetThatIsNoButtonIsRefused) {
  m_pOpener->m_Files["bad.swf"] =
      R"(<movie width="10" height="10"><rect id="r" x="0" y="0" width="5" height="5" escape="true"/></movie>)";
  EXPECT_FALSE(m_Loader.CreateMovie("bad.swf"));
  // Checking the message ties the refusal to this rule and not to some other fault in the text.
  EXPECT_TRUE(m_Log.Contains("escape on a widget that is no button"));
}
