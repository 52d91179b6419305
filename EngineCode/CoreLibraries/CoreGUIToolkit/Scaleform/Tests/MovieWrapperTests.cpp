// Movie wrappers, clips inside the framework, the clip loader script class and
// script calls by path.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <vector>

#include "ClipFixture.h"
#include "CoreGUIToolkit/Scaleform/SFClipLoader.h"
#include "CoreGUIToolkit/Scaleform/SFMember.h"

using namespace cliptest;
using Scaleform::GFx::Value;
namespace GFx = Scaleform::GFx;

namespace {

// A key without an entry reads as 0, neither held nor toggled, so a case lists only the keys it
// cares about.
class FakeKeys : public SFKeyStateSource_i {
 public:
  uint16_t GetKeyState(int key) const override {
    auto it = m_cStates.find(key);
    return it == m_cStates.end() ? 0 : it->second;
  }
  std::map<int, uint16_t> m_cStates;
};

// Both lists keep one element per signal in order of arrival, so comparing a whole vector checks
// the number of reports as well as their values.
struct LoadRecorder : public SignalTarget {
  void OnLoaded(SFMovieClip*, bool ok) { m_cFlags.push_back(ok); }
  void OnFocus(bool focused) { m_cFocus.push_back(focused); }
  std::vector<bool> m_cFlags;
  std::vector<bool> m_cFocus;
};

// A native function the test installs in a movie.
class Recorder : public GFx::FunctionHandler {
 public:
  // Keeps the arguments of the latest call only, since assign replaces the earlier ones. The fixed
  // result 7 lets a test see that the return value travels back to the caller.
  void Call(const Params& p) override {
    ++m_nCalls;
    m_cArgs.assign(p.pArgs, p.pArgs + p.ArgCount);
    if (p.pRetVal) *p.pRetVal = Value(7.0);
  }
  int m_nCalls = 0;
  std::vector<Value> m_cArgs;
};

// Both values are in milliseconds. The clock moves by s_nStep after each reading, so a caller that
// reads it once before and once after a call measures exactly one step: with a step of 10 the
// readings are 0 and 10000 microseconds.
int64_t s_nClock = 0;
int64_t s_nStep = 0;
// Milliseconds, read through the kernel's monotonic clock (microseconds).
int64_t SteppingClock() {
  int64_t now = s_nClock;
  s_nClock += s_nStep;
  return now * 1000;
}

class WrapperTest : public ClipTest {
 protected:
  // Uses EXPECT_TRUE because ASSERT_TRUE returns without a value and cannot be used in a function
  // that returns one. A failed load therefore still hands a null pointer to the test.
  Ptr_c<SFMovieWrapper> LoadFramework() {
    Ptr_c<SFMovieWrapper> framework = m_pManager->LoadMovie(String("GUIFramework.swf"));
    EXPECT_TRUE(framework);
    return framework;
  }
  // Installs a recording function at path in the current movie.
  Scaleform::Ptr<Recorder> Install(const char* path) {
    Scaleform::Ptr<Recorder> recorder(new Recorder());
    Value f;
    // The function is created in the current movie, so LoadFramework has to run before Install.
    ActionScriptClass::GetMovie()->CreateFunction(&f, recorder.GetPtr());
    ActionScriptClass::SetVariable(path, f);
    return recorder;
  }
};

}  // namespace

TEST_F(WrapperTest, ViewportIsTheSizePlusOneAndFlagsKeepIt) {
  Ptr_c<SFMovieWrapper> framework = LoadFramework();
  // The fraction is cut off and one is added: 640.7 becomes 640 + 1 = 641 and 480.2 becomes 480 +
  // 1 = 481. Rounding to nearest first would give 642 for the width.
  framework->SetViewport(Point(640.7f, 480.2f));
  // Setting the flags after the size must keep the dimensions, which is why both are read back
  // from the movie's own viewport below.
  framework->SetViewportFlags(3);
  EXPECT_EQ(framework->GetViewportWidth(), 641);
  EXPECT_EQ(framework->GetViewportHeight(), 481);
  GFx::Viewport v;
  framework->GetMovie()->GetViewport(&v);
  EXPECT_EQ(v.BufferWidth, 641);
  EXPECT_EQ(v.Width, 641);
  EXPECT_EQ(v.Height, 481);
  EXPECT_EQ(v.Flags, 3u);
  EXPECT_EQ(framework->GetMovie()->GetBackgroundAlpha(), 0.0f);
  EXPECT_EQ(SFMovieWrapper::FromMovie(framework->GetMovie()), framework);
}

TEST_F(WrapperTest, KeysCarryTheModifiersHeldDown) {
  Ptr_c<SFMovieWrapper> framework = LoadFramework();
  std::vector<GFx::KeyEvent> keys;
  std::vector<uint32_t> chars;
  // Key events and character events are collected apart, because SendKey and SendChar are checked
  // separately.
  framework->GetMovie()->SetEventListener([&](const GFx::Event& e) {
    if (e.Type == GFx::Event::KeyDown || e.Type == GFx::Event::KeyUp)
      keys.push_back(static_cast<const GFx::KeyEvent&>(e));
    if (e.Type == GFx::Event::Char) chars.push_back(static_cast<const GFx::CharEvent&>(e).CharCode);
  });
  FakeKeys fake;
  SFMovieWrapper::SetKeyStateSource(&fake);

  framework->SendKey(0, true);
  EXPECT_TRUE(keys.empty()) << "key code 0 sends nothing";

  // Only bit 0x8000 of a key state counts as held, and the low bit is the toggle. So 0x0001 gives
  // no modifier, while 0x8001 and 0xFF80 both do. The bits add up: Alt, NumLock and ScrollLock
  // together give 0x34, and Shift with Control gives 0x03.
  const struct {
    std::map<int, uint16_t> states;
    uint8_t bits;
  } cases[] = {
      {{}, 0},
      {{{SFMovieWrapper::e_VK_CapsLock, 0x0001}}, 0},  // toggled on, not held
      {{{SFMovieWrapper::e_VK_CapsLock, 0x8001}}, 0x08},
      {{{SFMovieWrapper::e_VK_Shift, 0x8000}, {SFMovieWrapper::e_VK_Control, 0x8000}}, 0x03},
      {{{SFMovieWrapper::e_VK_Alt, 0x8000},
        {SFMovieWrapper::e_VK_NumLock, 0x8000},
        {SFMovieWrapper::e_VK_ScrollLock, 0xFF80}},
       0x34},
  };
  for (const auto& c : cases) {
    fake.m_cStates = c.states;
    keys.clear();
    framework->SendKey(65, false);
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(keys[0].Type, GFx::Event::KeyUp);
    EXPECT_EQ(keys[0].KeyCode, 65u);
    // SendKey leaves the character code at 0 even for a letter key. Text reaches the movie through
    // SendChar.
    EXPECT_EQ(keys[0].CharCode, 0u);
    EXPECT_EQ(keys[0].KeysState, c.bits);
  }
  // SendChar sends one character per call, the first in the text. The UTF-8 bytes C3 A9 decode to
  // 0xE9 and the "t" is dropped, the entity "&#65;" decodes to 65 and the "b" is dropped, and a
  // default String sends code 0.
  framework->SendChar(String("\xC3\xA9t"));
  framework->SendChar(String("&#65;b"));
  framework->SendChar(String());
  EXPECT_EQ(chars, (std::vector<uint32_t>{0xE9, 65, 0}));
}

TEST_F(WrapperTest, InvokeFunctionIsRefusedBeforeTheFrameworkAndLogsCallsOverTenMilliseconds) {
  EXPECT_TRUE(ActionScriptClass::InvokeFunction("F", 1).IsUndefined());
  EXPECT_TRUE(m_Log.Contains("Attempting to execute function F before the framework clip was loaded."));

  LoadFramework();
  Scaleform::Ptr<Recorder> f = Install("_global.F");
  m_Log.m_nMinLevel = DB_IMPORTANT;
  vkKernel_n::SetMonotonicClockForTests(&SteppingClock);
  // One step between the two clock readings makes this call last exactly 10 ms, the longest time
  // that is still not logged.
  s_nStep = 10;
  Value result = ActionScriptClass::InvokeFunction("_global.F", String("x"), true, 3, Value(2.5));
  EXPECT_EQ(result.GetNumber(), 7.0);
  ASSERT_EQ(f->m_cArgs.size(), 4u);
  EXPECT_STREQ(f->m_cArgs[0].GetString(), "x");
  EXPECT_TRUE(f->m_cArgs[1].IsBool());
  EXPECT_EQ(f->m_cArgs[2].GetType(), Value::VT_Number) << "an int travels as a Number";
  EXPECT_EQ(f->m_cArgs[3].GetNumber(), 2.5);
  EXPECT_FALSE(m_Log.Contains("took")) << "exactly 10 ms is not logged";
  // At 11 ms the call is over the limit. The logged argument reads 4.000000 because the int 4 was
  // turned into a Number before it was formatted.
  s_nStep = 11;
  ActionScriptClass::InvokeFunction("_global.F", 4);
  EXPECT_TRUE(m_Log.Contains("InvokeFunction: _global.F(4.000000) took 11mS"));
}

TEST_F(WrapperTest, AClipReportsItsLoadOnceAndWaitsBoundedly) {
  Ptr_c<SFMovieWrapper> framework = LoadFramework();
  Ptr_c<SFMovieClip> clip = Ptr_c<SFMovieClip>::Adopt(new SFMovieClip(framework, String("x")));
  LoadRecorder recorder;
  clip->SignalLoaded.Connect(&recorder, &LoadRecorder::OnLoaded);
  // The first report settles the clip. The later true must neither signal again nor turn the
  // failed load into a good one, and the script object stays undefined.
  clip->OnLoaded(false);
  clip->OnLoaded(true);
  EXPECT_EQ(recorder.m_cFlags, std::vector<bool>{false}) << "once, with false";
  EXPECT_TRUE(clip->GetScriptObject().IsUndefined());

  // The player refuses the name "rdb:12" and never reports: the wait gives up.
  Ptr_c<SFMovieClip> never = m_pManager->LoadClip(String("rdb:12"), true, 0, 0, Value());
  ASSERT_TRUE(never);
  // The limit given to WaitUntilLoaded counts advances of the framework movie, not time, so giving
  // up after 5 leaves the counter exactly 5 higher.
  unsigned before = framework->GetMovie()->GetAdvanceCount();
  EXPECT_FALSE(never->WaitUntilLoaded(5));
  EXPECT_EQ(framework->GetMovie()->GetAdvanceCount(), before + 5);

  m_pMovies->m_cFiles["Good.swf"] = MovieXML(10, 10, false);
  Ptr_c<SFMovieClip> good = m_pManager->LoadClipAndWait(String("Good.swf"), true, 0, 0, Value());
  ASSERT_TRUE(good);
  EXPECT_TRUE(good->IsLoaded());
  EXPECT_TRUE(good->GetScriptObject().IsDisplayObject());
}

TEST_F(WrapperTest, LoadFlashAndUnloadFlashCallTheFrameworkScript) {
  LoadFramework();
  // Puts recorders in place of the framework's own script functions. No clip is really loaded
  // here; the test sees only what the native side passes.
  Scaleform::Ptr<Recorder> load = Install("_level0.LoadFlash");
  Scaleform::Ptr<Recorder> unload = Install("_level0.UnloadFlash");
  Value init = ActionScriptClass::CreateObject(nullptr);
  Ptr_c<SFMovieClip> clip = m_pManager->LoadClip(String("GUI/Main.swf"), true, 4, 5, init);
  ASSERT_EQ(load->m_cArgs.size(), 6u);
  EXPECT_STREQ(load->m_cArgs[0].GetString(), "GUI/Main.swf");
  // The clip's script name comes from its path: lower case, the slash turned into an underscore
  // and the extension dropped, so "GUI/Main.swf" gives "gui_main". Unloading passes this same
  // name, so both calls must derive it alike.
  EXPECT_STREQ(load->m_cArgs[1].GetString(), "gui_main");
  EXPECT_TRUE(load->m_cArgs[2].GetBool());
  EXPECT_EQ(load->m_cArgs[3].GetNumber(), 4.0);
  EXPECT_EQ(load->m_cArgs[4].GetNumber(), 5.0);
  EXPECT_EQ(load->m_cArgs[5], init);
  clip->UnloadFlash();
  ASSERT_EQ(unload->m_cArgs.size(), 1u);
  EXPECT_STREQ(unload->m_cArgs[0].GetString(), "gui_main");
}

TEST_F(WrapperTest, ClipLoaderStaticsRunWithoutAnInstanceAndDefaultTheirArguments) {
  LoadFramework();
  LoadRecorder recorder;
  m_pManager->SignalKeyboardFocusChanged.Connect(&recorder, &LoadRecorder::OnFocus);
  Value loader = Get("_global.GUIFramework.SFClipLoaderBase");
  ASSERT_TRUE(loader.IsObject());
  Value yes(true);
  EXPECT_TRUE(loader.Invoke("FlashKeyboardFocusChanged", nullptr, &yes, 1));
  EXPECT_TRUE(loader.Invoke("FlashKeyboardFocusChanged", nullptr, nullptr, 0));
  EXPECT_EQ(recorder.m_cFocus, (std::vector<bool>{true, false})) << "no argument reports false";

  Ptr_c<SFMovieClip> clip = m_pManager->LoadClip(String("Some.swf"), true, 0, 0, Value());
  clip->SignalLoaded.Connect(&recorder, &LoadRecorder::OnLoaded);
  // The script reports a clip by its full path. The last part, "some", is the name under which the
  // manager keeps the clip loaded from "Some.swf".
  Value path;
  ActionScriptClass::CreateString(&path, "_level0.some");
  EXPECT_TRUE(loader.Invoke("ClipLoaded", nullptr, &path, 1));
  EXPECT_EQ(recorder.m_cFlags, std::vector<bool>{false}) << "the path alone reports a failed load";
  // A failed load also removes the clip's entry from the manager.
  EXPECT_FALSE(m_pManager->FindClip(String("some")));

  // An unexpected report makes an entry; ClipUnloaded removes it.
  Value args[2] = {path, Value(true)};
  EXPECT_TRUE(loader.Invoke("ClipLoaded", nullptr, args, 2));
  ASSERT_TRUE(m_pManager->FindClip(String("some")));
  EXPECT_TRUE(m_pManager->FindClip(String("some"))->IsLoaded());
  EXPECT_TRUE(loader.Invoke("ClipUnloaded", nullptr, &path, 1));
  EXPECT_FALSE(m_pManager->FindClip(String("some")));

  Value instance = ActionScriptClass::CreateObject("GUIFramework.SFClipLoaderBase");
  ASSERT_TRUE(instance.IsObject());
  // Creating the script class from script code's side attaches a native SFClipLoader to the
  // instance as its user data.
  EXPECT_NE(dynamic_cast<SFClipLoader*>(instance.GetUserData()), nullptr);
}

TEST_F(WrapperTest, SharedValueOperations) {
  LoadFramework();
  Value out(1.0);
  EXPECT_FALSE(SFGetVariable(out, "_global.nothing"));
  EXPECT_EQ(out.GetNumber(), 1.0) << "unchanged";
  // 4000000000 is above the largest signed 32-bit value, 2147483647. Passing through a signed int
  // would turn it into -294967296.
  EXPECT_TRUE(SFSetVariableNumber("_global.n", 4000000000u));
  EXPECT_TRUE(SFGetVariable(out, "_global.n"));
  EXPECT_EQ(out.GetNumber(), 4000000000.0);

  Value object = ActionScriptClass::CreateObject(nullptr);
  Scaleform::Ptr<Recorder> setter(new Recorder());
  Value f;
  ActionScriptClass::GetMovie()->CreateFunction(&f, setter.GetPtr());
  // A member named "__set__" plus the property name is taken as its setter. SFSetMember calls it
  // with the value instead of writing "x"; "y" has no setter and is written directly.
  object.SetMember("__set__x", f);
  EXPECT_TRUE(SFSetMember(object, "x", 5));
  EXPECT_EQ(setter->m_nCalls, 1);
  ASSERT_EQ(setter->m_cArgs.size(), 1u);
  EXPECT_EQ(setter->m_cArgs[0].GetNumber(), 5.0);
  EXPECT_FALSE(object.HasMember("x")) << "the setter stands in for the member";
  EXPECT_TRUE(SFSetMember(object, "y", 6));
  EXPECT_TRUE(object.HasMember("y"));

  Scaleform::Ptr<Recorder> called = Install("_global.G");
  // Each format item becomes one argument of its own and the space between them only separates, so
  // "%s %d" arrives as two values and not as the text "a 3".
  EXPECT_TRUE(SFInvokeArgs(ActionScriptClass::GetMovie().GetPtr(), "_global.G", "%s %d", "a", 3));
  ASSERT_EQ(called->m_cArgs.size(), 2u);
  EXPECT_STREQ(called->m_cArgs[0].GetString(), "a");
}
