// The interface window on the headless backend: placement, drawing, the
// caption drag against clicks, keys, device loss and the close.
#include <gtest/gtest.h>

#include "CoreDebug/DebugPrint.h"
#include "CoreGUIToolkit/Scaleform/ObsoleteActionScriptClass.h"
#include "Platform/Window/HeadlessBackend.h"
#include "UpdateManager/Application/PatcherTexts.h"
#include "UpdateManager/Application/Stelvar.h"
#include "UpdateManager/Window/PatcherWindowServices.h"
#include "WindowFixture.h"

using namespace windowtest;
using namespace vkWindow_n;

namespace {

// Runs the interface window against an in-memory backend of 1920 x 1080, so placement, pixels,
// input and device loss are checked without a display. SetUp installs the backend in the pump and
// makes a window object that each test initialises itself where it needs one. Input goes through
// Inject() into the queue and reaches the window's WndProc only when Pump() or the main loop takes
// it out. The pump, the registered script classes and the Direct3D test switches are process-wide,
// so the base TearDown puts them back after each test.
class HeadlessWindowTest : public WindowTestBase {
 protected:
  void SetUp() override {
    // The pump takes ownership through the unique_ptr on the next line; m_pBackend only observes
    // it and is valid until TearDown sets the pump's backend to null.
    m_pBackend = new HeadlessBackend_c(1920, 1080);
    MessagePump_c::GetInstance().SetBackend(std::unique_ptr<WindowBackend_c>(m_pBackend));
    // The pump is a singleton, so events left by an earlier test would otherwise be delivered to
    // this one's window.
    MessagePump_c::GetInstance().Clear();
    MakeGUI();
  }
  // Looks the window up by id, so it needs a successful Init() before it and no DestroyWindow()
  // since.
  HeadlessWindow_c* Window() const { return m_pBackend->FindWindow(m_pGUI->GetWindow()->GetId()); }
  // Addresses the event to the current window. nCode is the key code for key events; the mouse
  // tests leave it 0.
  void Inject(WindowEventType_e eType, float x, float y, int32_t nCode = 0) {
    WindowEvent_s e;
    e.m_eType = eType;
    e.m_nWindow = m_pGUI->GetWindow()->GetId();
    e.m_fX = x;
    e.m_fY = y;
    e.m_nCode = nCode;
    m_pBackend->InjectEvent(e);
  }

  HeadlessBackend_c* m_pBackend = nullptr;
};

}  // namespace

TEST_F(HeadlessWindowTest, InitCentresTheMovieAndShowsItsFirstFrame) {
  ASSERT_TRUE(m_pGUI->Init());
  HeadlessWindow_c* window = Window();
  ASSERT_NE(window, nullptr);
  // Centred on the screen: (1920 - 800) / 2 = 560 and (1080 - 600) / 2 = 240.
  EXPECT_EQ(window->GetRect(), (WindowRect_s{560, 240, 800, 600}));
  EXPECT_FALSE(window->IsShown()) << "drawn, mapped by the loop's first frame";
  EXPECT_EQ(window->GetTitle(), GetLocalizedText(k_nPatcherTextGroup, 400));
  EXPECT_EQ(m_pGUI->GetFrameworkClip()->GetViewportFlags(), 3);
  // One less than the 800 x 600 window in each direction.
  EXPECT_EQ(m_pGUI->GetViewportSize(), Point(799.0f, 599.0f));
  // Init() draws a frame itself, so the RenderFrame() at the end of this test makes the second.
  ASSERT_EQ(window->GetFrameCount(), 1u);
  EXPECT_EQ(window->GetFrameWidth(), 800);
  // Each frame is drawn, read back and shown: the window holds what the DIB holds.
  EXPECT_EQ(window->GetPixel(125, 125), 0xFF0000FFu);
  EXPECT_EQ(DIBPixel(k_fSquareX, k_fSquareY), 0xFF0000FFu);
  EXPECT_EQ(window->GetPixel(10, 10), 0u) << "cleared to transparent black";
  // (610, 510) lies in the button, which spans 600 to 760 by 500 to 540. Equality alone would also
  // hold if neither side had been drawn, so the next check rules out an empty pixel.
  EXPECT_EQ(window->GetPixel(610, 510), DIBPixel(k_fButtonX, k_fButtonY));
  EXPECT_NE(window->GetPixel(610, 510), 0u);
  // The movie's calls, "$" texts and cursor requests have their loader states.
  for (auto eState : {Scaleform::GFx::State_ExternalInterface, Scaleform::GFx::State_Translator,
                      Scaleform::GFx::State_UserEventHandler})
    EXPECT_NE(m_pGUI->GetLoader()->GetState(eState), nullptr) << eState;
  m_pGUI->RenderFrame();
  EXPECT_TRUE(window->IsShown());
  EXPECT_EQ(window->GetFrameCount(), 2u);
}

TEST_F(HeadlessWindowTest, TheMovieGetsTheFourScriptClassesAndTheDestructorDropsTheNamedClasses) {
  // Registered before Init(), so finding it afterwards also shows that Init() keeps classes that
  // are already there.
  ActionScriptClass::RegisterObsoleteClass(String("Patcher"),
                                           Ptr_c<ObsoleteActionScriptClass>::Adopt(new ObsoleteActionScriptClass()));
  ASSERT_TRUE(m_pGUI->Init());
  for (const char* pzPath : {"_global.com.Utils.WeakPtr", "_global.com.Utils.Format",
                             "_global.com.GameInterface.LogBase", "_global.com.GameInterface.DistributedValueBase"}) {
    Scaleform::GFx::Value cClass;
    EXPECT_TRUE(ActionScriptClass::GetVariable(&cClass, pzPath) && cClass.IsFunction()) << pzPath;
  }
  // The settings class reaches the registry through its static functions.
  Scaleform::GFx::Value cExists;
  ASSERT_TRUE(
      ActionScriptClass::GetVariable(&cExists, "_global.com.GameInterface.DistributedValueBase.DoesVariableExist"));
  EXPECT_TRUE(cExists.IsFunction());
  EXPECT_TRUE(ActionScriptClass::GetObsoleteClass(String("Patcher")));
  // Drops the fixture's reference; the check below depends on this being the last one, so that the
  // destructor runs here.
  m_pGUI = nullptr;
  EXPECT_FALSE(ActionScriptClass::GetObsoleteClass(String("Patcher"))) << "the window's end clears the named classes";
}

TEST_F(HeadlessWindowTest, APressOnATransparentPixelDragsTheWindowAndOneOnAButtonClicks) {
  ASSERT_TRUE(m_pGUI->Init());
  HeadlessWindow_c* window = Window();
  // Press, two moves and the release, all queued before the press is handled.
  Inject(e_WindowEventMouseDown, k_fEmptyX, k_fEmptyY, 0);
  Inject(e_WindowEventMouseMove, k_fEmptyX + 20, k_fEmptyY + 5);
  Inject(e_WindowEventMouseMove, k_fEmptyX + 50, k_fEmptyY + 30);
  Inject(e_WindowEventMouseUp, k_fEmptyX + 50, k_fEmptyY + 30, 0);
  EXPECT_EQ(Pump(), -1);
  // The pointer went from (10, 10) to (60, 40), so the window moves by (50, 30): 560 + 50 = 610
  // and 240 + 30 = 270.
  EXPECT_EQ(window->GetRect(), (WindowRect_s{610, 270, 800, 600})) << "moved by the pointer's way";
  EXPECT_FALSE(window->IsDragging()) << "the release ends the drag";
  EXPECT_TRUE(m_pCalls->m_cCalls.empty());

  // A press hit by the movie is the movie's: no drag, and the button's call on release.
  Inject(e_WindowEventMouseMove, k_fButtonX, k_fButtonY);
  Inject(e_WindowEventMouseDown, k_fButtonX, k_fButtonY, 0);
  // Pumped before the release is queued: m_nLastResult keeps only the latest event's result, which
  // here has to be the press's.
  Pump();
  EXPECT_EQ(m_nLastResult, PatcherScaleformGUI::k_nHitClient);
  EXPECT_FALSE(window->IsDragging());
  // (640, 515) is still inside the button, so the release counts as a click, while a wrongly
  // started drag would show as a moved window.
  Inject(e_WindowEventMouseMove, k_fButtonX + 30, k_fButtonY + 5);
  Inject(e_WindowEventMouseUp, k_fButtonX + 30, k_fButtonY + 5, 0);
  Pump();
  EXPECT_EQ(window->GetRect(), (WindowRect_s{610, 270, 800, 600}));
  EXPECT_EQ(m_pCalls->m_cCalls, std::vector<std::string>{"StartGame"});

  // The square is drawn, so it is the movie's too; only the stage itself is caption.
  EXPECT_EQ(m_pGUI->HitTest(Point(k_fSquareX, k_fSquareY)), true);
  EXPECT_EQ(m_pGUI->HitTest(Point(k_fEmptyX, k_fEmptyY)), false);
}

TEST_F(HeadlessWindowTest, KeyMapPassesTheListedCodesOnly) {
  // Pairs sit on both sides of the range ends, such as 0x7E passing and 0x7F giving 0, or 40
  // passing and 41 not. A result of 0 means the key is not sent on; 256 and -1 check that codes
  // outside a byte give 0 as well.
  const struct {
    int32_t nKey;
    int32_t nMapped;
  } cases[] = {
      {0x41, 0x41}, {0x5A, 0x5A}, {0x30, 0},  {0x39, 0},  {0x60, 0x60}, {0x69, 0x69}, {0x70, 0x70},
      {0x7E, 0x7E}, {0x7F, 0},    {8, 8},     {9, 9},     {10, 0},      {12, 12},     {13, 13},
      {16, 16},     {20, 20},     {21, 0},    {27, 27},   {32, 32},     {40, 40},     {41, 0},
      {44, 0},      {45, 45},     {47, 47},   {91, 0},    {106, 106},   {107, 107},   {108, 0},
      {109, 109},   {111, 111},   {144, 144}, {145, 145}, {186, 0},     {188, 188},   {190, 190},
      {191, 0},     {225, 225},   {228, 228}, {229, 0},   {255, 0},     {256, 0},     {-1, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(PatcherScaleformGUI::MapKey(c.nKey), c.nMapped) << c.nKey;
}

TEST_F(HeadlessWindowTest, KeysReachTheFrontMovieMappedWithoutTextAndModifiersAreTracked) {
  ASSERT_TRUE(m_pGUI->Init());
  std::vector<Scaleform::GFx::Event::EventType> kinds;
  std::vector<uint32_t> codes;
  std::vector<uint8_t> modifiers;
  Scaleform::GFx::Movie* movie = m_pGUI->GetFrontClip()->GetMovie();
  // Every event's type is recorded, so that a character event would be noticed, but the cast to
  // KeyEvent is valid only for the two key types.
  movie->SetEventListener([&](const Scaleform::GFx::Event& e) {
    kinds.push_back(e.Type);
    if (e.Type == Scaleform::GFx::Event::KeyDown || e.Type == Scaleform::GFx::Event::KeyUp) {
      codes.push_back(static_cast<const Scaleform::GFx::KeyEvent&>(e).KeyCode);
      modifiers.push_back(static_cast<const Scaleform::GFx::KeyEvent&>(e).KeysState);
    }
  });
  Inject(e_WindowEventKeyDown, 0, 0, 0x10);  // shift held
  Inject(e_WindowEventKeyDown, 0, 0, 0x31);  // the digit row: code 0, not sent
  Inject(e_WindowEventKeyDown, 0, 0, 0x61);  // keypad 1 passes
  Inject(e_WindowEventKeyUp, 0, 0, 0x61);
  Pump();
  // The high bit, 0x8000, marks a key as held.
  EXPECT_EQ(m_pBackend->GetKeyState(0x10) & 0x8000, 0x8000);
  // Shift down, keypad down, keypad up; 0x31 maps to 0 and leaves no entry. Index 1 below is
  // therefore the keypad press made while shift is held.
  EXPECT_EQ(codes, (std::vector<uint32_t>{0x10, 0x61, 0x61}));
  ASSERT_EQ(modifiers.size(), 3u);
  EXPECT_EQ(modifiers[1] & Scaleform::GFx::KeyEvent::Shift, Scaleform::GFx::KeyEvent::Shift) << "shift is held";
  for (auto k : kinds) EXPECT_NE(k, Scaleform::GFx::Event::Char) << "no character events";
  Inject(e_WindowEventKeyUp, 0, 0, 0x10);
  Pump();
  EXPECT_EQ(m_pBackend->GetKeyState(0x10), 0);
}

TEST_F(HeadlessWindowTest, ALostDeviceSkipsFramesAndResumesInTheSameWindowAfterTheReset) {
  ASSERT_TRUE(m_pGUI->Init());
  HeadlessWindow_c* window = Window();
  const uint64_t id = window->GetId();
  // Taken as baselines, because Init() may already have reset the device or advanced the movie.
  const uint32_t resets = m_pGUI->GetDevice()->GetResetCount();
  const unsigned advances = m_pGUI->GetFrontClip()->GetMovie()->GetAdvanceCount();
  // A static switch, not one of this device's own; TearDown sets it back to k_nOK for the tests
  // that follow.
  Direct3D9_n::Device_c::SetCooperativeLevelForTests(Direct3D9_n::k_nDeviceLost);
  m_pGUI->RenderFrame();
  m_pGUI->RenderFrame();
  EXPECT_EQ(window->GetFrameCount(), 1u) << "no frame while lost";
  EXPECT_EQ(m_pGUI->GetFrontClip()->GetMovie()->GetAdvanceCount(), advances) << "nor an advance";

  Direct3D9_n::Device_c::SetCooperativeLevelForTests(Direct3D9_n::k_nDeviceNotReset);
  // This single call both resets the device and draws: the reset count rises by one and the frame
  // count goes from 1 to 2.
  m_pGUI->RenderFrame();
  EXPECT_EQ(m_pGUI->GetDevice()->GetResetCount(), resets + 1);
  EXPECT_EQ(m_pGUI->GetDevice()->TestCooperativeLevel(), Direct3D9_n::k_nOK);
  ASSERT_EQ(m_pGUI->GetWindow()->GetId(), id) << "the window is kept";
  EXPECT_EQ(m_pBackend->FindWindow(id), window);
  EXPECT_EQ(window->GetFrameCount(), 2u);
  EXPECT_EQ(window->GetPixel(125, 125), 0xFF0000FFu) << "drawn into the rebuilt surfaces";
  m_pGUI->RenderFrame();
  EXPECT_EQ(window->GetFrameCount(), 3u);
}

TEST_F(HeadlessWindowTest, InitFailsForAMissingMovieOrDeviceAndReleasesWhatItMade) {
  // nFailedDevices is how many device creations fail in a row: after two failures the third
  // attempt still succeeds, after three Init() has none left.
  const struct {
    const char* sMissing;
    int nFailedDevices;
    bool bInit;
  } cases[] = {
      {"", 2, true},                   // the reference device is the last resort
      {"", 3, false},                  // no device at all
      {"Patcher.swf", 0, false},       // the movie gives the size
      {"GUIFramework.swf", 0, false},  // no framework to host the clip
  };
  for (const auto& c : cases) {
    // Fills in both movies again, which undoes the erase of the pass before.
    MakeGUI();
    m_pMovies->m_cFiles.erase(c.sMissing);
    Direct3D9_n::Direct3D9_c::FailDeviceCreationsForTests(c.nFailedDevices);
    EXPECT_EQ(m_pGUI->Init(), c.bInit) << c.sMissing << " " << c.nFailedDevices;
    if (!c.bInit) {
      EXPECT_EQ(m_pGUI->GetDevice(), nullptr);
      EXPECT_EQ(m_pGUI->GetD3D(), nullptr);
    }
    m_pGUI = nullptr;
    ActionScriptClass::ClearRegisteredClasses();
    // Counted in each pass, after the window and the classes are gone, so a leaked object is
    // reported with the case that made it, whether Init() succeeded or failed.
    EXPECT_EQ(Direct3D9_n::GetLiveObjectCount(), 0);
  }
}

TEST_F(HeadlessWindowTest, ACloseEndsTheLoopWithZero) {
  // The window's own close and a close request for the thread (SIGTERM) alike.
  for (const bool bForWindow : {true, false}) {
    MakeGUI();
    ASSERT_TRUE(m_pGUI->Init());
    // The services are given no window, so this global is what links them and the main loop to it.
    g_ScaleformGUI = m_pGUI;
    PatcherWindowServices_c services(false);
    WindowEvent_s e;
    e.m_eType = e_WindowEventClose;
    e.m_nWindow = bForWindow ? m_pGUI->GetWindow()->GetId() : 0;
    // Posted before the loop starts, so it is already waiting; without it RunMainLoop() would have
    // no reason to return.
    MessagePump_c::GetInstance().PostEvent(e);
    EXPECT_EQ(RunMainLoop(services), 0);
    // The close destroys the window but not the GUI object, which m_pGUI still holds and which can
    // therefore be asked.
    EXPECT_EQ(m_pGUI->GetWindow(), nullptr) << "destroyed";
    services.ReleaseWindow();
    EXPECT_FALSE(g_ScaleformGUI);
    m_pGUI = nullptr;
    ActionScriptClass::ClearRegisteredClasses();
  }
}

TEST_F(HeadlessWindowTest, TheMoviesCursorRequestsAndTheEntryFunctionsCursorShapeThePointer) {
  ASSERT_TRUE(m_pGUI->Init());
  HeadlessWindow_c* window = Window();
  EXPECT_EQ(window->GetCursor(), e_WindowCursorArrow);
  // The cursor events as the player hands them to the loader's handler.
  auto* handler = static_cast<Scaleform::GFx::UserEventHandler*>(
      m_pGUI->GetLoader()->GetState(Scaleform::GFx::State_UserEventHandler));
  ASSERT_NE(handler, nullptr);
  using Scaleform::GFx::MouseCursorEvent;
  // The order of the rows matters: the two ignored requests expect the I-beam that the row before
  // them left in place.
  const struct {
    unsigned nShape, nMouse;
    WindowCursor_e eExpected;
  } k_Cases[] = {
      {MouseCursorEvent::HAND, 0, e_WindowCursorHand},
      {MouseCursorEvent::IBEAM, 0, e_WindowCursorIBeam},
      {MouseCursorEvent::HAND, 1, e_WindowCursorIBeam},  // another mouse's
      {3, 0, e_WindowCursorIBeam},                       // a shape without a pointer
      {MouseCursorEvent::ARROW, 0, e_WindowCursorArrow},
  };
  for (const auto& c : k_Cases) {
    handler->HandleEvent(nullptr, MouseCursorEvent(c.nShape, c.nMouse));
    EXPECT_EQ(window->GetCursor(), c.eExpected) << c.nShape << "/" << c.nMouse;
  }

  g_ScaleformGUI = m_pGUI;
  PatcherWindowServices_c services(false);
  services.SetCursor(e_PatcherCursorAppStarting);
  EXPECT_EQ(window->GetCursor(), e_WindowCursorBusy);
  services.SetCursor(e_PatcherCursorArrow);
  EXPECT_EQ(window->GetCursor(), e_WindowCursorArrow);

  // Without the window the requests go nowhere.
  m_pGUI->DestroyWindow();
  handler->HandleEvent(nullptr, MouseCursorEvent(MouseCursorEvent::HAND, 0));
  services.SetCursor(e_PatcherCursorAppStarting);
}
