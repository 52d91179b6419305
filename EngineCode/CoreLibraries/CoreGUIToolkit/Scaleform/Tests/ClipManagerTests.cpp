// The clip manager: movie list and framework movie, clips inside the framework,
// advancing, drawing and input.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "ClipFixture.h"
#include "CoreUtils/DistributedValue.h"

using namespace cliptest;
using Scaleform::GFx::Value;
namespace GFx = Scaleform::GFx;

namespace {

// Receives the manager's and the clips' signals. Clips are kept as plain pointers, which serve for
// comparison and hold no reference.
struct SignalCounter : public SignalTarget {
  void OnUnloaded() { ++m_nUnloaded; }
  void OnLoaded() { ++m_nLoaded; }
  void OnClipLoaded(SFMovieClip* clip, bool ok) { m_cLoads.push_back({clip, ok}); }
  void OnClipUnloaded(SFMovieClip* clip) { m_cUnloads.push_back(clip); }
  int m_nUnloaded = 0;
  int m_nLoaded = 0;
  std::vector<std::pair<SFMovieClip*, bool>> m_cLoads;
  std::vector<SFMovieClip*> m_cUnloads;
};

// Counts the events a movie is given, by kind.
struct EventTap {
  // The listener captures this tap by address, so the tap must neither move nor die while the
  // movie can still be given events.
  void Attach(SFMovieWrapper* wrapper) {
    wrapper->GetMovie()->SetEventListener([this](const GFx::Event& e) { m_cKinds.push_back(e.Type); });
  }
  int Count(GFx::Event::EventType type) const {
    int n = 0;
    // The comparison adds 1 for a match and 0 otherwise.
    for (auto k : m_cKinds) n += k == type;
    return n;
  }
  std::vector<GFx::Event::EventType> m_cKinds;
};

}  // namespace

// Two forms are covered. "rdb:" with two whole numbers, negative ones included, gets underscores
// for its colons; an incomplete or non-numeric one comes back unchanged. Other names are
// lowercased, lose one final ".swf" in any case, and have the remaining slashes and dots turned
// into underscores: "a.swf.swf" loses its end, giving "a.swf", and then becomes "a_swf".
TEST(MakeInstanceNameTest, MapsUrlsToInstanceNames) {
  const struct {
    const char* url;
    const char* name;
  } cases[] = {
      {"rdb:12:34", "rdb_12_34"},       {"rdb:12:34.swf", "rdb_12_34"},
      {"rdb:-1:7", "rdb_-1_7"},         {"rdb:12", "rdb:12"},
      {"rdb:x:1", "rdb:x:1"},           {"GUI/Main.SWF", "gui_main"},
      {"Patcher.swf", "patcher"},       {"a.swf.swf", "a_swf"},
      {"Skin/Top.png", "skin_top_png"}, {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(FlashClipManager::MakeInstanceName(String(c.url)), String(c.name)) << c.url;
}

TEST_F(ClipTest, MoviesAdvanceOnceBetweenFramesAndRenderWithoutCaptureDrawsAnEmptyFrame) {
  m_pMovies->m_cFiles["a.swf"] = MovieXML(10, 10, false, RectXML(0, 0, 10, 10, "#FF00FF00"));
  Ptr_c<SFMovieWrapper> a = m_pManager->LoadMovie(String("a.swf"));
  ASSERT_TRUE(a);
  std::vector<uint32_t> pixels(16 * 16, 0);
  Scaleform::Ptr<Scaleform::Render::D3D9::HAL> hal(new Scaleform::Render::D3D9::HAL());
  Scaleform::Render::D3D9::HALInitParams init;
  // A row takes 64 bytes: 16 pixels of 4 bytes each.
  init.Target = {reinterpret_cast<uint8_t*>(pixels.data()), 16, 16, 64};
  hal->InitHAL(init);
  m_pManager->InitRenderer(hal.GetPtr());

  // Taken as a base, since loading may already have advanced the movie.
  unsigned before = a->GetMovie()->GetAdvanceCount();
  m_pManager->Advance(0.02f);
  m_pManager->Advance(0.02f);
  EXPECT_EQ(a->GetMovie()->GetAdvanceCount(), before + 1) << "a second Advance before Render does nothing";
  // No CaptureFrame came before, so there is nothing to draw: the frame is counted, but the pixel
  // keeps its initial 0.
  m_pManager->Render();
  EXPECT_EQ(m_pManager->GetRenderer()->GetFrameCount(), 1u) << "an empty frame is begun and ended";
  EXPECT_EQ(pixels[0], 0u);
  m_pManager->Advance(0.02f);
  // The Render above, empty as it was, allows the next Advance to run again.
  EXPECT_EQ(a->GetMovie()->GetAdvanceCount(), before + 2);
  m_pManager->CaptureFrame();
  m_pManager->Render();
  // The same rectangle appears once CaptureFrame stands between Advance and Render.
  EXPECT_EQ(pixels[0], 0xFF00FF00u);
}

// Both rectangles cover the same area, so the colour left there tells which movie was painted
// last. Loading appends to the list: a has index 0, the front, and b has index 1.
TEST_F(ClipTest, TheFrontMovieIsDrawnLast) {
  m_pMovies->m_cFiles["a.swf"] = MovieXML(10, 10, false, RectXML(0, 0, 10, 10, "#FF0000FF"));
  m_pMovies->m_cFiles["b.swf"] = MovieXML(10, 10, false, RectXML(0, 0, 10, 10, "#FF00FF00"));
  // Set before the movies load. Each side of 15 becomes a viewport of 16, the size of the target
  // below.
  m_pManager->SetViewportSize(Point(15.0f, 15.0f));
  ASSERT_TRUE(m_pManager->LoadMovie(String("a.swf")));
  ASSERT_TRUE(m_pManager->LoadMovie(String("b.swf")));
  std::vector<uint32_t> pixels(16 * 16, 0);
  Scaleform::Ptr<Scaleform::Render::D3D9::HAL> hal(new Scaleform::Render::D3D9::HAL());
  Scaleform::Render::D3D9::HALInitParams init;
  init.Target = {reinterpret_cast<uint8_t*>(pixels.data()), 16, 16, 64};
  hal->InitHAL(init);
  m_pManager->InitRenderer(hal.GetPtr());
  Frame();
  // Row 5, column 5 of the 16-wide target, a point that both rectangles cover.
  EXPECT_EQ(pixels[5 * 16 + 5], 0xFF0000FFu) << "a, at index 0, lies on top";
  EXPECT_EQ(m_pManager->GetClips()[0]->GetViewportWidth(), 16) << "the viewport size plus one";
}

TEST_F(ClipTest, TheFrameworkIsNamedInAnyCaseAndUnloadedByItsExactPath) {
  SignalCounter counter;
  m_pManager->SignalFrameworkLoaded.Connect(&counter, &SignalCounter::OnLoaded);
  m_pManager->SignalFrameworkUnloaded.Connect(&counter, &SignalCounter::OnUnloaded);
  // The opener looks names up exactly, so the other spelling needs an entry of its own. The
  // manager is what ignores the case.
  m_pMovies->m_cFiles["guiframework.SWF"] = m_pMovies->m_cFiles["GUIFramework.swf"];
  Ptr_c<SFMovieWrapper> framework = m_pManager->LoadMovie(String("guiframework.SWF"));
  ASSERT_TRUE(framework);
  EXPECT_EQ(m_pManager->GetFrameworkClip(), framework);
  // Loading the framework also makes its movie the current one for the script classes, which is
  // why Get can read its variables below.
  EXPECT_EQ(ActionScriptClass::GetMovie().GetPtr(), framework->GetMovie());
  EXPECT_EQ(counter.m_nLoaded, 1);
  // The value used when no "DoubleClickTime" variable has been added.
  EXPECT_EQ(Get("_global.s_DoubleClickSpeed").GetNumber(), 500.0);
  EXPECT_TRUE(Get("_global.GUIFramework.SFClipLoaderBase").IsObject());

  m_pManager->UnloadMovie(String("GUIFramework.swf"));
  EXPECT_EQ(m_pManager->GetClips().size(), 1u) << "unloading needs the exact path";
  // Unloading the framework has to clear three things together: the list entry, the framework
  // pointer and the current movie of the script classes. Otherwise script calls would still go to
  // a movie the manager has given up.
  m_pManager->UnloadMovie(String("guiframework.SWF"));
  EXPECT_TRUE(m_pManager->GetClips().empty());
  EXPECT_FALSE(m_pManager->GetFrameworkClip());
  EXPECT_FALSE(ActionScriptClass::GetMovie());
  EXPECT_EQ(counter.m_nUnloaded, 1);
}

TEST_F(ClipTest, TheDoubleClickTimeSettingReachesTheFramework) {
  // Added before the load, because loading the framework is what passes the value on to the
  // script.
  DistributedValue_c::AddVariable(String("DoubleClickTime"), Variant(int32_t(350)), false);
  ASSERT_TRUE(m_pManager->LoadMovie(String("GUIFramework.swf")));
  EXPECT_EQ(Get("_global.s_DoubleClickSpeed").GetNumber(), 350.0);
  // The variable belongs to the process, not to the fixture. Left in place, it would change the
  // 500.0 that another test expects.
  DistributedValue_c::DeleteVariable(String("DoubleClickTime"));
}

TEST_F(ClipTest, ReloadingTheFrameworkUnloadsItOnceAndAnotherCaseReplacesIt) {
  SignalCounter counter;
  m_pManager->SignalFrameworkLoaded.Connect(&counter, &SignalCounter::OnLoaded);
  m_pManager->SignalFrameworkUnloaded.Connect(&counter, &SignalCounter::OnUnloaded);
  Ptr_c<SFMovieWrapper> first = m_pManager->LoadMovie(String("GUIFramework.swf"));
  // The path matches the loaded movie exactly, so the old one is unloaded first and the list holds
  // only the new one.
  Ptr_c<SFMovieWrapper> second = m_pManager->LoadMovie(String("GUIFramework.swf"));
  ASSERT_TRUE(second);
  EXPECT_EQ(counter.m_nUnloaded, 1) << "from the unload only";
  EXPECT_EQ(counter.m_nLoaded, 2);
  ASSERT_EQ(m_pManager->GetClips().size(), 1u);
  EXPECT_EQ(m_pManager->GetClips()[0], second);

  m_pMovies->m_cFiles["GUIFRAMEWORK.swf"] = m_pMovies->m_cFiles["GUIFramework.swf"];
  // The path differs in case, so no movie in the list matches and none is removed. The name still
  // counts as the framework, so the role passes to the new movie, and the old one gives it up with
  // a second unloaded signal while staying in the list.
  Ptr_c<SFMovieWrapper> third = m_pManager->LoadMovie(String("GUIFRAMEWORK.swf"));
  EXPECT_EQ(m_pManager->GetClips().size(), 2u) << "the old movie stays in the list";
  EXPECT_EQ(counter.m_nUnloaded, 2);
  EXPECT_EQ(m_pManager->GetFrameworkClip(), third);
  EXPECT_EQ(ActionScriptClass::GetMovie().GetPtr(), third->GetMovie());
}

TEST_F(ClipTest, AFileThatDoesNotLoadGivesNoMovie) {
  EXPECT_FALSE(m_pManager->LoadMovie(String("missing.swf")));
  // This file is found and read, unlike the one above, but its content is no movie. Both failures
  // must give null and add nothing to the list.
  m_pMovies->m_cFiles["swf.swf"] = "FWS\x0a";
  EXPECT_FALSE(m_pManager->LoadMovie(String("swf.swf")));
  EXPECT_TRUE(m_pManager->GetClips().empty());
}

TEST_F(ClipTest, ClipsLoadInsideTheFrameworkOncePerInstanceName) {
  // Clips live inside the framework movie, so without one the request fails at once.
  EXPECT_FALSE(m_pManager->LoadClip(String("Patcher.swf"), true, 0, 0, Value())) << "no framework";
  ASSERT_TRUE(m_pManager->LoadMovie(String("GUIFramework.swf")));
  m_pMovies->m_cFiles["Patcher.swf"] = MovieXML(10, 10, false);
  // Both spellings exist as files, so a second load would succeed and show up in the read counts
  // instead of failing unnoticed.
  m_pMovies->m_cFiles["patcher.SWF"] = MovieXML(10, 10, false);
  Ptr_c<SFMovieClip> clip = m_pManager->LoadClip(String("Patcher.swf"), true, 0, 0, Value());
  ASSERT_TRUE(clip);
  SignalCounter counter;
  clip->SignalLoaded.Connect(&counter, &SignalCounter::OnClipLoaded);
  clip->SignalUnloaded.Connect(&counter, &SignalCounter::OnClipUnloaded);
  // Both URLs give the instance name "patcher", so the second request finds the pending entry and
  // returns the same clip.
  EXPECT_EQ(m_pManager->LoadClip(String("patcher.SWF"), true, 0, 0, Value()), clip);
  // LoadClip only starts the load. The file is read and the loaded signal sent in the course of
  // the next frame.
  EXPECT_FALSE(m_pManager->IsClipLoaded(String("Patcher.swf")));
  Frame();
  EXPECT_EQ(m_pMovies->m_cReads["Patcher.swf"], 1);
  EXPECT_EQ(m_pMovies->m_cReads["patcher.SWF"], 0) << "one LoadFlash for both URLs";
  ASSERT_EQ(counter.m_cLoads.size(), 1u);
  EXPECT_EQ(counter.m_cLoads[0], std::make_pair(clip.Get(), true));
  EXPECT_TRUE(m_pManager->IsClipLoaded(String("Patcher.swf")));
  EXPECT_TRUE(clip->GetScriptObject().IsDisplayObject());

  // Unloading takes two steps as well: the clip is marked now, and the signal and the removal
  // follow with the next frame.
  m_pManager->UnloadClip(String("Patcher.swf"));
  EXPECT_TRUE(clip->IsUnloading());
  Frame();
  ASSERT_EQ(counter.m_cUnloads.size(), 1u);
  EXPECT_EQ(counter.m_cUnloads[0], clip.Get());
  // FindClip is given the instance name here, where IsClipLoaded and UnloadClip are given the URL.
  EXPECT_FALSE(m_pManager->FindClip(String("patcher")));
}

TEST_F(ClipTest, AFailedLoadRemovesTheEntryAndALaterLoadTriesAgain) {
  ASSERT_TRUE(m_pManager->LoadMovie(String("GUIFramework.swf")));
  // The clip is returned although no such file exists, because the failure is not known before the
  // frame reads it.
  Ptr_c<SFMovieClip> clip = m_pManager->LoadClip(String("Late.swf"), true, 0, 0, Value());
  SignalCounter counter;
  clip->SignalLoaded.Connect(&counter, &SignalCounter::OnClipLoaded);
  Frame();
  ASSERT_EQ(counter.m_cLoads.size(), 1u);
  EXPECT_FALSE(counter.m_cLoads[0].second);
  // Removing the failed entry is what makes a retry possible: a later request would otherwise be
  // handed the dead clip.
  EXPECT_FALSE(m_pManager->FindClip(String("late")));

  m_pMovies->m_cFiles["Late.swf"] = MovieXML(10, 10, false);
  Ptr_c<SFMovieClip> again = m_pManager->LoadClip(String("Late.swf"), true, 0, 0, Value());
  ASSERT_TRUE(again);
  // The test still holds the failed clip, so the new one cannot have been given its address, and
  // the comparison is sound.
  EXPECT_NE(again, clip);
  Frame();
  // The failed attempt counts too, since the opener counts a read before it looks for the file.
  EXPECT_EQ(m_pMovies->m_cReads["Late.swf"], 2);
  EXPECT_TRUE(m_pManager->IsClipLoaded(String("Late.swf")));
}

TEST_F(ClipTest, EnumsArePublishedToTheFrameworkAndDeathNoticesFollowEveryAdvanceAndTheSweep) {
  // Static so that the lambda below can use them without a capture. They outlive the test body and
  // are therefore reset at its start.
  static int s_nDispatch, s_nTrueAnswers;
  s_nDispatch = 0;
  s_nTrueAnswers = 0;
  FlashClipManager::SetDispatchObjectDiedForTests([] {
    ++s_nDispatch;
    // Answers true as many times as the counter says, then false: from 2 it gives true, true,
    // false.
    return s_nTrueAnswers-- > 0;
  });
  // Stored before the framework loads: published with the others when it does.
  m_pManager->AddEnum(String("Extra"), String("Ns_n::e_Early"), 4);
  // Unlike AddEnum, this stores nothing, so the entry is lost for good and does not appear when
  // the framework loads.
  m_pManager->PublishEnum(String("Extra"), String("e_Never"), 1);  // no framework: nothing
  Ptr_c<SFMovieWrapper> framework = m_pManager->LoadMovie(String("GUIFramework.swf"));
  ASSERT_TRUE(framework);
  EXPECT_EQ(Get("_global.Enums.DisplayModes.e_DisplayMode_Windowed").GetNumber(), 1.0);
  // The qualifier is cut from the name: "Ns_n::e_Early" is published as "e_Early".
  EXPECT_EQ(Get("_global.Enums.Extra.e_Early").GetNumber(), 4.0);
  EXPECT_TRUE(Get("_global.Enums.Extra.e_Never").IsUndefined());
  // Added after the load: published at once.
  m_pManager->AddEnum(String("Extra"), String("e_Late"), -7);
  EXPECT_EQ(Get("_global.Enums.Extra.e_Late").GetNumber(), -7.0);
  Frame();
  EXPECT_EQ(s_nDispatch, 1) << "once per advance";

  m_pMovies->m_cFiles["c.swf"] = MovieXML(10, 10, false);
  ASSERT_TRUE(m_pManager->LoadClip(String("c.swf"), true, 0, 0, Value()));
  Frame();
  ASSERT_TRUE(m_pManager->IsClipLoaded(String("c.swf")));
  // Taken just before the unload so that the advances made by the sweep can be counted alone. The
  // test's own reference keeps the movie readable after the manager has dropped it.
  unsigned advances = framework->GetMovie()->GetAdvanceCount();
  s_nDispatch = 0;
  s_nTrueAnswers = 2;
  m_pManager->UnloadMovie(String("GUIFramework.swf"));
  EXPECT_EQ(s_nDispatch, 3) << "the sweep stops after the first pass that dispatched nothing";
  // Each pass of the sweep advances the movie and then dispatches once: the answers true, true,
  // false make three passes, hence three advances.
  EXPECT_EQ(framework->GetMovie()->GetAdvanceCount(), advances + 3);
  // The clip goes with the framework that held it, without an UnloadClip or a further frame.
  EXPECT_FALSE(m_pManager->FindClip(String("c")));
}

namespace {
// Answers no to the question whether hit testing is enabled, so a test can tell the calls that ask
// from those that do not.
class NoHitTestManager : public FlashClipManager {
 public:
  bool IsHitTestEnabled() override { return false; }
};
}  // namespace

// The rectangles of a (0 to 10) and b (50 to 60) do not overlap, so a point picks one movie or
// neither. The third movie covers the whole stage but has no CustomHitTest, so (90, 90) still
// counts as a miss.
TEST_F(ClipTest, MouseDownBringsTheMovieHitToTheFrontAndEveryMovieGetsTheEvent) {
  m_pMovies->m_cFiles["a.swf"] = MovieXML(100, 100, true, RectXML(0, 0, 10, 10, "#FF0000FF"));
  m_pMovies->m_cFiles["b.swf"] = MovieXML(100, 100, true, RectXML(50, 50, 10, 10, "#FF00FF00"));
  m_pMovies->m_cFiles["plain.swf"] = MovieXML(100, 100, false, RectXML(0, 0, 100, 100, "#FF00FF00"));
  Ptr_c<SFMovieWrapper> a = m_pManager->LoadMovie(String("a.swf"));
  Ptr_c<SFMovieWrapper> b = m_pManager->LoadMovie(String("b.swf"));
  Ptr_c<SFMovieWrapper> plain = m_pManager->LoadMovie(String("plain.swf"));
  EventTap tapA, tapB;
  tapA.Attach(a.Get());
  tapB.Attach(b.Get());

  EXPECT_FALSE(plain->HitTest(Point(5, 5))) << "a movie without CustomHitTest is never hit";
  EXPECT_TRUE(m_pManager->OnMouseDown(Point(55, 55), 0));
  EXPECT_EQ(m_pManager->GetFrontClip(), b);
  // An exchange of two places, not a shift of the list: b moves from index 1 to 0 and a takes
  // index 1.
  EXPECT_EQ(m_pManager->GetClips()[1], a) << "swapped with the movie at index 0";
  EXPECT_EQ(tapA.Count(GFx::Event::MouseDown), 1);
  EXPECT_EQ(tapB.Count(GFx::Event::MouseDown), 1);
  EXPECT_FALSE(m_pManager->OnMouseDown(Point(90, 90), 0));
  EXPECT_EQ(tapA.Count(GFx::Event::MouseDown), 2) << "sent also when nothing is hit";

  // The result says whether some movie was hit. Delivery does not depend on it, so b gets both
  // releases, the one over a and the one over nothing.
  EXPECT_TRUE(m_pManager->OnMouseUp(Point(5, 5), 0));
  EXPECT_FALSE(m_pManager->OnMouseUp(Point(90, 90), 0));
  EXPECT_EQ(tapB.Count(GFx::Event::MouseUp), 2);
  EXPECT_TRUE(m_pManager->OnMouseWheel(Point(5, 5), 120.0f));
  EXPECT_EQ(tapA.Count(GFx::Event::MouseWheel), 1);
  EXPECT_EQ(tapB.Count(GFx::Event::MouseWheel), 0) << "only to the movies hit";
  m_pManager->OnMouseMove(Point(1, 1));
  // One move for each of the two movies, although the point lies only on the rectangle of a.
  EXPECT_EQ(tapA.Count(GFx::Event::MouseMove) + tapB.Count(GFx::Event::MouseMove), 2);
  EXPECT_EQ(a->GetCursorRequested(), 1) << "the movie asked its own handler for a cursor";
  EXPECT_EQ(m_pManager->GetCursorRequestAt(Point(5, 5)), 1);

  // The front movie is still b: the later press on empty space and the release over a did not
  // change the order. A press with text gives a KeyDown and a Char.
  EXPECT_TRUE(m_pManager->OnKey(65, String("a"), true));
  EXPECT_EQ(tapB.Count(GFx::Event::KeyDown), 1) << "keys go to the front movie only";
  EXPECT_EQ(tapB.Count(GFx::Event::Char), 1);
  EXPECT_EQ(tapA.Count(GFx::Event::KeyDown), 0);
  EXPECT_TRUE(m_pManager->OnKey(65, String("a"), false));
  EXPECT_EQ(tapB.Count(GFx::Event::KeyUp), 1);
  EXPECT_EQ(tapB.Count(GFx::Event::Char), 1) << "no character on release";
}

TEST_F(ClipTest, WithHitTestingDisabledOnlyMouseDownAndWheelTestTheMovies) {
  // The fixture's manager goes first and the registry is emptied before the replacement is built,
  // the same order as in TearDown, so nothing of the old manager carries over.
  m_pManager = nullptr;
  ActionScriptClass::ClearRegisteredClasses();
  m_pManager = Ptr_c<FlashClipManager>::Adopt(new NoHitTestManager());
  // The loader belongs to the manager, so the opener that SetUp installed went with the old one
  // and must be set again.
  m_pManager->GetLoader()->SetState(GFx::State_FileOpener, m_pMovies.GetPtr());
  m_pMovies->m_cFiles["a.swf"] = MovieXML(100, 100, true, RectXML(0, 0, 10, 10, "#FF0000FF"));
  ASSERT_TRUE(m_pManager->LoadMovie(String("a.swf")));
  EXPECT_FALSE(m_pManager->HitTest(Point(5, 5)));
  // The same point hits the movie in the two calls below, so the false here and from HitTest comes
  // from the disabled setting alone.
  EXPECT_FALSE(m_pManager->OnMouseUp(Point(5, 5), 0));
  EXPECT_TRUE(m_pManager->OnMouseDown(Point(5, 5), 0));
  EXPECT_TRUE(m_pManager->OnMouseWheel(Point(5, 5), -120.0f));
}
