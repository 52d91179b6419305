// The patcher's script functions, its signals to the movie and the selections,
// driven as the movie drives them: external calls through the loader state and
// a test movie whose signals record their Emit calls.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CoreDebug/Assert.h"
#include "CoreGUIToolkit/Scaleform/ActionScriptClass.h"
#include "CoreResourceDatabase/LocalRDBSource.h"
#include "CoreTech/CoreTask/ThreadMutex.h"
#include "CoreUtils/DistributedValue.h"
#include "CoreUtils/GeometricTypes.h"
#include "CoreUtils/Message.h"
#include "Platform/Window/MessagePump.h"
#include "TestSupport/RecordingPrintBackend.h"
#include "TestSupport/TempDir.h"
#include "TextDatabase/ldbface.h"
#include "UpdateManager/ASPatcher/ASPatcher.h"
#include "UpdateManager/Application/UpdateManagerGlobals.h"
#include "UpdateManager/Interface/PatcherExternalInterface.h"

namespace {

using Scaleform::GFx::Value;

// Used twice: to write the test movie and to connect the recorder. A signal left out of this table
// would exist in neither place, and its emits would go unnoticed.
const char* const k_aSignals[] = {
    "SignalStatusTextChanged",   "SignalProgressChanged",     "SignalPatchNotesDownloaded", "SignalRDBStatusChanged",
    "SignalEULADownloaded",      "SignalDownloadSizeChanged", "SignalPatchingDone",         "SignalValidatingRDB",
    "SignalBundleGroupsUpdated", "SignalBannerNodeAdded",     "SignalShowEULAFlagChanged",
};

// The signal objects under _global.com.PatcherInterface.Patcher.
class SignalMovieOpener : public Scaleform::GFx::FileOpener {
 public:
  // The file name is ignored, so whatever the loader asks for gets this generated movie with one
  // signal element per table entry.
  bool ReadFile(const char*, size_t, Scaleform::Array<uint8_t>* out) override {
    std::string cMovie = "<movie width=\"4\" height=\"4\">";
    for (const char* pz : k_aSignals)
      cMovie += std::string("<signal path=\"_global.com.PatcherInterface.Patcher.") + pz + "\"/>";
    cMovie += "</movie>";
    out->assign(cMovie.begin(), cMovie.end());
    return true;
  }
};

// A listener on every signal: "Name(arg,arg)" per Emit, and a hook run inside.
class SignalRecorder : public Scaleform::GFx::FunctionHandler {
 public:
  // The user data is the signal's name, given when the listener was made, which is how one
  // recorder can serve all the signals.
  void Call(const Params& p) override {
    std::string cCall = static_cast<const char*>(p.pUserData);
    cCall += "(";
    for (unsigned i = 0; i < p.ArgCount; ++i) {
      String cValue;
      // The same formatting as for results of external calls: numbers get six decimals and texts
      // get quotes, so 0.5 and half become SignalProgressChanged(0.500000,"half").
      ActionScriptClass::FormatDispatchValue(cValue, p.pArgs[i]);
      cCall += (i ? "," : "") + cValue.GetStdString();
    }
    cCall += ")";
    // Stored before the hook runs, so calls that the hook sets off cannot come ahead of this one
    // in the list.
    m_cCalls.push_back(cCall);
    if (m_fnInside) m_fnInside(cCall);
  }
  std::vector<std::string> m_cCalls;
  std::function<void(const std::string&)> m_fnInside;
};

// Joins every window operation into one string, so a single comparison checks both which
// operations came and in what order. Sizes and modes must be filled in before MakePatcher.
class FakeWindow : public PatcherWindow_i {
 public:
  void GetScreenSize(int32_t& w, int32_t& h) override {
    w = m_nWidth;
    h = m_nHeight;
  }
  std::vector<PatcherDisplayMode_s> GetDisplayModes() override { return m_cModes; }
  void SetCapture(bool bOn) override { m_sCalls += bOn ? "capture;" : "release;"; }
  void MoveBy(int32_t x, int32_t y) override {
    m_sCalls += "move " + std::to_string(x) + "," + std::to_string(y) + ";";
  }
  void Minimize() override { m_sCalls += "minimize;"; }
  void PostClose() override { m_sCalls += "close;"; }

  int32_t m_nWidth = 1920;
  int32_t m_nHeight = 1080;
  std::vector<PatcherDisplayMode_s> m_cModes;
  std::string m_sCalls;
};

// Takes the place of the patch thread: a request is only written down, and nothing is validated or
// downloaded.
class FakeRequests : public PatcherPatchRequests_i {
 public:
  void RequestValidateRDB(bool bCompact) override { m_sCalls += bCompact ? "validate(true);" : "validate(false);"; }
  void RequestRestartDownload() override { m_sCalls += "restart;"; }
  std::string m_sCalls;
};

// Outside the fixture because the opener is a plain function and has no object to store into;
// SetUp empties it for each test.
std::vector<std::string> s_cOpened;
int RecordOpen(const String& cURL) {
  s_cOpened.push_back(cURL.GetStdString());
  return 0;
}

void NoSound(const char*) {}

class PatcherMovieTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InitProcessDefaults();
    // Points the install folder into the temporary directory, where the licence tests expect
    // PatcherState.bin to appear and vanish.
    g_InstallFolder = String(m_Dir.Str() + "/");
    m_Log.m_nMinLevel = DB_ERROR;
    // This state belongs to the class and not to one patcher, so a fatal error in one test would
    // otherwise carry over into the next.
    ASPatcher::ResetFatalReportedForTests();
    ASPatcher::SetSoundHook(&NoSound);
    ASPatcher::SetURLOpener(&RecordOpen);
    ASPatcher::SetPatchRequests(&m_cRequests);
    AssertResetSites();
    // A failed assertion continues, so that a test can go on past it. The previous handler is kept
    // and put back in TearDown.
    m_pPreviousHandler =
        SetAssertHandler([](const char*, const char*, int32_t, uint32_t) -> int { return e_AssertContinue; });
    s_cOpened.clear();
    // The opener has to be in place before MakePatcher asks the loader for its movie.
    m_Loader.SetState(Scaleform::GFx::State_FileOpener, m_pOpener.GetPtr());
  }
  void TearDown() override {
    // The registered class and the fixture's reference go first, so the patcher is let go before
    // the movie it talks to.
    ActionScriptClass::ClearObsoleteClasses();
    m_pPatcher = nullptr;
    m_pMovie = nullptr;
    ActionScriptClass::SetMovie(nullptr);
    ActionScriptClass::ClearRegisteredClasses();
    ASPatcher::SetURLOpener(nullptr);
    // The requests object is a member of this fixture, so its address must not stay behind after
    // the test.
    ASPatcher::SetPatchRequests(nullptr);
    ASPatcher::SetSoundHook(nullptr);
    SetAssertHandler(m_pPreviousHandler);
    // The fixture owns the database it made; in tests without one the pointer is null and the
    // delete does nothing.
    delete g_LocalRDBSource;
    g_LocalRDBSource = nullptr;
    // Settings are shared by the whole process, so each name that a test may have defined is
    // removed, whether or not it was.
    for (const char* pz : {"Language", "AudioLanguage", "DisplayResolution", "SelectedBundleGroups", "TestInt"})
      DistributedValue_c::DeleteVariable(String(pz));
    {
      // The languages that tests add live in the shared text database; destroying it gives the
      // next test an empty start.
      LDB_n::ScopedLock cLock;
      LDB_c::DestroyInstance();
    }
    vkWindow_n::MessagePump_c::GetInstance().Clear();
    InitProcessDefaults();
  }

  // The patcher registered as "Patcher", with the movie current and the
  // loader's external interface on it; every signal recorded.
  void MakePatcher() {
    // The patcher builds its language, display mode and bundle lists during this call, so a test
    // must prepare the database, settings and window modes beforehand.
    Scaleform::Ptr<Scaleform::GFx::MovieDef> pDef =
        m_Loader.CreateMovie("signals.swf", Scaleform::GFx::Loader::LoadWaitFrame1);
    ASSERT_TRUE(pDef);
    m_pMovie = pDef->CreateInstance(Scaleform::GFx::MemoryParams());
    ASSERT_TRUE(m_pMovie);
    // Made current before the loop, because GetVariable looks its path up in the current movie.
    ActionScriptClass::SetMovie(m_pMovie.GetPtr());
    m_pMovie->SetState(Scaleform::GFx::State_ExternalInterface, m_pExternal.GetPtr());
    for (const char* pz : k_aSignals) {
      Value cSignal, cListener;
      const std::string cPath = std::string("_global.com.PatcherInterface.Patcher.") + pz;
      ASSERT_TRUE(ActionScriptClass::GetVariable(&cSignal, cPath.c_str())) << pz;
      // The table's own string serves as user data, so it must outlive the listener; the cast only
      // removes const, and the recorder just reads it.
      m_pMovie->CreateFunction(&cListener, m_pRecorder.GetPtr(), const_cast<char*>(pz));
      ASSERT_TRUE(cSignal.Invoke("Connect", nullptr, &cListener, 1)) << pz;
    }
    m_pPatcher = Ptr_c<ASPatcher>::Adopt(new ASPatcher(&m_cWindow));
    ActionScriptClass::RegisterObsoleteClass(String("Patcher"), m_pPatcher);
    Tick();  // the construction's own signals (licence, notes) go
    // Each test then sees nothing but the signals that it caused itself.
    m_pRecorder->m_cCalls.clear();
  }
  void Tick() { m_pPatcher->EmitSignals(); }

  // The movie's ExternalInterface.call(function, "Patcher", args...); the text of its result.
  std::string Call(const char* pzFunction, std::vector<Value> cArgs = {}) {
    // The object's name goes in front of the arguments, as the external interface needs it to find
    // the registered class.
    cArgs.insert(cArgs.begin(), Value("Patcher"));
    // Cleared first, so that a function without a result does not show the result of the call
    // before it.
    m_pMovie->SetExternalInterfaceRetVal(Value());
    m_pMovie->CallExternal(pzFunction, cArgs.data(), unsigned(cArgs.size()));
    String cOut;
    ActionScriptClass::FormatDispatchValue(cOut, m_pMovie->GetExternalInterfaceRetVal());
    return cOut.GetStdString();
  }

  // The local database with groups: 0 mandatory "BundleBase", 1 "BundleOmbrel", 2 "BundleExtra".
  void MakeBundleGroups() {
    g_LocalRDBSource =
        LocalRDBSource_c::Create(LOCALRDBFLAG_IndexPermitResizing, String(m_Dir.Str() + "/RDB/"), nullptr);
    ASSERT_NE(g_LocalRDBSource, nullptr);
    // The same lock as the one TakeBundleGroupSnapshot holds while it reads; every change of the
    // groups in these tests is made under it.
    ThreadMutexLock_c cLock(*g_LocalRDBSource);
    g_LocalRDBSource->SetBundleGroup(0, String("BundleBase"), 1);
    g_LocalRDBSource->SetBundleGroup(1, String("BundleOmbrel"), 0);
    g_LocalRDBSource->SetBundleGroup(2, String("BundleExtra"), 0);
  }

  static int32_t BundleField(const char* pzGroup) {
    // Stays -1 when the group has no field, which sets "nothing written" apart from a stored 0 or
    // 1.
    int32_t n = -1;
    DistributedValue_c::GetDValue(String("SelectedBundleGroups")).GetArchive().FindInt32(pzGroup, &n);
    return n;
  }

  testsupport::TempDir_c m_Dir;
  testsupport::RecordingPrintBackend_c m_Log;
  AssertHandler_t m_pPreviousHandler = nullptr;
  // The patcher and its class keep plain pointers to these two, so they are declared ahead of
  // m_pPatcher and are destroyed after it.
  FakeWindow m_cWindow;
  FakeRequests m_cRequests;
  Scaleform::Ptr<SignalMovieOpener> m_pOpener{new SignalMovieOpener()};
  Scaleform::Ptr<PatcherExternalInterface> m_pExternal{new PatcherExternalInterface()};
  Scaleform::Ptr<SignalRecorder> m_pRecorder{new SignalRecorder()};
  Scaleform::GFx::Loader m_Loader;
  Scaleform::Ptr<Scaleform::GFx::Movie> m_pMovie;
  Ptr_c<ASPatcher> m_pPatcher;
};

// The cases that run a second thread (run under ThreadSanitizer).
class PatcherMovieThreadTest : public PatcherMovieTest {};

// ---- The function table ----

TEST_F(PatcherMovieTest, AllFiftyFunctionsAreRegistered) {
  MakePatcher();
  const char* const aNames[] = {"GetPatchStarted",
                                "GetProgress",
                                "GetTotalDownloadSize",
                                "GetShowEULAFlag",
                                "GetEULAText",
                                "RequestEULA",
                                "GetLanguageCount",
                                "GetLanguageName",
                                "GetLanguageCode",
                                "GetLanguageSelection",
                                "SelectLanguage",
                                "GetAudioLanguageCount",
                                "GetAudioLanguageName",
                                "GetAudioLanguageSelection",
                                "SelectAudioLanguage",
                                "CheckForDirectX11Hardware",
                                "GetScreenResX",
                                "GetScreenResY",
                                "GetDisplayModeCount",
                                "GetDisplayModeWidth",
                                "GetDisplayModeHeight",
                                "GetScreenModeSelection",
                                "SelectScreenMode",
                                "GetOptionIPointX",
                                "GetOptionIPointY",
                                "SetOptionIPoint",
                                "GetOptionBool",
                                "SetOptionBool",
                                "GetOptionInt",
                                "SetOptionInt",
                                "GetOptionString",
                                "SetOptionString",
                                "GetBundleCount",
                                "GetBundleName",
                                "IsBundleSelected",
                                "IsBundleMandatory",
                                "ActivateBundle",
                                "Cancel",
                                "StartGame",
                                "ShowExternalURL",
                                "BeginMoveWindow",
                                "EndMoveWindow",
                                "MoveWindow",
                                "MinimizeWindow",
                                "ValidateRDB",
                                "GetBannerCount",
                                "GetBannerPath",
                                "GetBannerTargetURL",
                                "GetBannerDisplayTime",
                                "RestartDownload"};
  const auto& cCallbacks = m_pPatcher->GetInterface()->GetCallbacks();
  // The table holds 50 different names, so this count together with the lookups below also rules
  // out a callback that the table does not know.
  EXPECT_EQ(cCallbacks.size(), 50u);
  for (const char* pz : aNames) EXPECT_TRUE(m_pPatcher->GetInterface()->GetCallback(String(pz))) << pz;
}

TEST_F(PatcherMovieTest, IndexesOutOfRangeGiveNeutralResults) {
  // With two modes, index 1 is the last valid one, 2 is the first past the end and -1 tests the
  // negative side.
  m_cWindow.m_cModes = {{1024, 768, 60}, {1280, 1024, 60}};
  MakePatcher();
  ASSERT_EQ(Call("GetDisplayModeCount"), "2.000000");
  struct Case_s {
    const char* pzFunction;
    double dIndex;
    const char* pzResult;
  } aCases[] = {
      {"GetLanguageName", -1, "\"\""},
      {"GetLanguageCode", -1, "\"\""},
      {"GetAudioLanguageName", 0, "\"\""},
      {"GetDisplayModeWidth", 2, "0.000000"},
      {"GetDisplayModeHeight", -1, "0.000000"},
      {"GetDisplayModeWidth", 1, "1280.000000"},
      {"GetBundleName", 0, "\"\""},
      {"IsBundleSelected", 0, "false"},
      {"IsBundleMandatory", 0, "false"},
      {"GetBannerPath", 0, "\"\""},
      {"GetBannerTargetURL", 0, "\"\""},
      {"GetBannerDisplayTime", 0, "0.000000"},
  };
  // The lists of languages, bundles and banners are empty here, so even index 0 is out of range
  // for them.
  for (const Case_s& c : aCases) EXPECT_EQ(Call(c.pzFunction, {Value(c.dIndex)}), c.pzResult) << c.pzFunction;

  // The preselection is 1, since 1280 x 1024 comes nearer in area to the 1920 x 1080 screen than
  // 1024 x 768 does. Both calls below must leave it there.
  const int nSelection = m_pPatcher->GetScreenModeSelection();
  Call("SelectScreenMode", {Value(-1.0)});
  Call("SelectScreenMode", {Value(2.0)});
  EXPECT_EQ(m_pPatcher->GetScreenModeSelection(), nSelection);
  EXPECT_EQ(Call("GetBundleCount"), "0.000000");  // no local database
}

TEST_F(PatcherMovieTest, OnlyWebAddressesAreOpened) {
  MakePatcher();
  struct Case_s {
    const char* pzURL;
    bool bOpened;
  } aCases[] = {
      {"https://example.invalid/page", true},
      {"HTTPS://EXAMPLE.INVALID/", true},
      {"Http://example.invalid/a b", true},
      {"ftp://example.invalid/file", false},
      {"file:///etc/passwd", false},
      {"/usr/bin/xterm", false},
      {"javascript:alert(1)", false},
      {"http:/", false},
      {"", false},
  };
  // The scheme is matched without regard to case, while the address reaches the opener unchanged,
  // capitals and blanks included. "http:/" is refused for want of its second slash.
  for (const Case_s& c : aCases) {
    s_cOpened.clear();
    Call("ShowExternalURL", {Value(c.pzURL)});
    if (c.bOpened)
      EXPECT_EQ(s_cOpened, std::vector<std::string>{c.pzURL}) << c.pzURL;
    else
      EXPECT_TRUE(s_cOpened.empty()) << c.pzURL;
  }
}

TEST_F(PatcherMovieTest, StartGameAcceptsTheLicenceAndCancelOnlyCloses) {
  // The file must exist before the patcher is made; its mere presence raises the licence flag, as
  // it is empty.
  ASSERT_TRUE(testsupport::WriteFile(m_Dir.File("PatcherState.bin"), ""));
  MakePatcher();
  EXPECT_EQ(Call("GetShowEULAFlag"), "true");

  // Cancelling closes the window but leaves both the licence file and the launch request as they
  // were.
  Call("Cancel");
  EXPECT_EQ(m_cWindow.m_sCalls, "close;");
  EXPECT_FALSE(g_GameLaunchRequested.load());
  EXPECT_TRUE(std::filesystem::exists(m_Dir.File("PatcherState.bin")));

  // One press is enough here, because the tick inside MakePatcher has already told the movie of
  // the flag. The launch request, the flag and the file change together.
  Call("StartGame");
  EXPECT_EQ(m_cWindow.m_sCalls, "close;close;");
  EXPECT_TRUE(g_GameLaunchRequested.load());
  EXPECT_EQ(Call("GetShowEULAFlag"), "false");
  EXPECT_FALSE(std::filesystem::exists(m_Dir.File("PatcherState.bin")));
}

// The flag coming up mid-run reaches the movie on the next tick; a press on Play
// before that accepts nothing and starts nothing, the press after it (I Accept) does.
TEST_F(PatcherMovieTest, TheLicenceFlagReachesTheMovieAndOnlyIAcceptClearsIt) {
  MakePatcher();
  EXPECT_EQ(Call("GetShowEULAFlag"), "false");
  // Raising the flag also writes the file at once, so the licence is still asked for after a
  // restart without acceptance.
  m_pPatcher->SetShowEULAFlag(true);  // the patch thread: a new hash index
  ASSERT_TRUE(std::filesystem::exists(m_Dir.File("PatcherState.bin")));

  Call("StartGame");  // Play, pressed before the movie heard of the flag
  EXPECT_EQ(m_cWindow.m_sCalls, "");
  EXPECT_FALSE(g_GameLaunchRequested.load());
  EXPECT_TRUE(std::filesystem::exists(m_Dir.File("PatcherState.bin")));

  Tick();  // the licence text first (no endpoint: answered at once, empty), then the flag
  EXPECT_EQ(m_pRecorder->m_cCalls,
            (std::vector<std::string>{"SignalEULADownloaded(\"\")", "SignalShowEULAFlagChanged(true)"}));
  // Emptied so that the second tick can show that an unchanged flag is not sent again.
  m_pRecorder->m_cCalls.clear();
  Tick();
  EXPECT_TRUE(m_pRecorder->m_cCalls.empty()) << "told once";

  Call("StartGame");  // I Accept
  EXPECT_EQ(m_cWindow.m_sCalls, "close;");
  EXPECT_TRUE(g_GameLaunchRequested.load());
  EXPECT_EQ(Call("GetShowEULAFlag"), "false");
  EXPECT_FALSE(std::filesystem::exists(m_Dir.File("PatcherState.bin")));
  // Accepting changes the flag, and that change goes to the movie by the same route, on the tick
  // after it.
  Tick();
  EXPECT_EQ(m_pRecorder->m_cCalls, std::vector<std::string>{"SignalShowEULAFlagChanged(false)"});
}

TEST_F(PatcherMovieTest, WindowAndPatchThreadRequests) {
  MakePatcher();
  // Capture is taken before the move and released after it. The offsets arrive as the movie's
  // floating-point numbers and reach the window as integers.
  Call("BeginMoveWindow");
  Call("MoveWindow", {Value(5.0), Value(-3.0)});
  Call("EndMoveWindow");
  Call("MinimizeWindow");
  EXPECT_EQ(m_cWindow.m_sCalls, "capture;move 5,-3;release;minimize;");
  EXPECT_EQ(Call("GetScreenResX"), "1920.000000");
  EXPECT_EQ(Call("GetScreenResY"), "1080.000000");

  Call("ValidateRDB", {Value(true)});
  // Both presses are passed on as requests, but the status they change is sent only once, by the
  // next tick.
  Call("RestartDownload");
  Call("RestartDownload");
  EXPECT_EQ(m_cRequests.m_sCalls, "validate(true);restart;restart;");
  Tick();
  EXPECT_EQ(m_pRecorder->m_cCalls, std::vector<std::string>{"SignalRDBStatusChanged(false)"});
  // The list was not emptied after the first tick, so the new signal is looked for at its end.
  m_pPatcher->RestoreRDBStatus();
  Tick();
  EXPECT_EQ(m_pRecorder->m_cCalls.back(), "SignalRDBStatusChanged(true)");
}

TEST_F(PatcherMovieTest, SettingsByName) {
  // The settings are defined first, since a setter by name ignores a name it does not know, as the
  // end of this test shows.
  DistributedValue_c::AddVariable(String("TestInt"), Variant(int32_t(4)), false);
  DistributedValue_c::AddVariable(String("DisplayResolution"), Variant(IPoint(0, 0)), false);
  MakePatcher();
  Call("SetOptionInt", {Value("TestInt"), Value(12.0)});
  EXPECT_EQ(Call("GetOptionInt", {Value("TestInt")}), "12.000000");
  // A number setting can also be read as text, and then comes without decimals.
  EXPECT_EQ(Call("GetOptionString", {Value("TestInt")}), "\"12\"");
  // Setting by name bypasses the mode list, so 800 x 600 is stored although FilterDisplayModes
  // would drop it.
  Call("SetOptionIPoint", {Value("DisplayResolution"), Value(800.0), Value(600.0)});
  EXPECT_EQ(Call("GetOptionIPointX", {Value("DisplayResolution")}), "800.000000");
  EXPECT_EQ(Call("GetOptionIPointY", {Value("DisplayResolution")}), "600.000000");

  // An unknown name is neither created by the setter nor an error for the getters, which answer 0
  // and false.
  Call("SetOptionInt", {Value("NoSuchSetting"), Value(3.0)});
  EXPECT_FALSE(DistributedValue_c::DoesVariableExist(String("NoSuchSetting")));
  EXPECT_EQ(Call("GetOptionInt", {Value("NoSuchSetting")}), "0.000000");
  EXPECT_EQ(Call("GetOptionBool", {Value("NoSuchSetting")}), "false");
}

TEST_F(PatcherMovieTest, DirectX11CheckFollowsItsSetting) {
  MakePatcher();
  // Removed first, because the environment that runs the tests may have it set.
  unsetenv("VK_D3D11_HARDWARE");
  EXPECT_EQ(Call("CheckForDirectX11Hardware"), "false");
  setenv("VK_D3D11_HARDWARE", "11.0", 1);
  EXPECT_EQ(Call("CheckForDirectX11Hardware"), "true");
  // The environment belongs to the whole process, so the variable must not reach later tests.
  unsetenv("VK_D3D11_HARDWARE");
}

// ---- Signals ----

TEST_F(PatcherMovieTest, AValueSetTwiceBetweenTicksIsEmittedOnce) {
  MakePatcher();
  // A setter only stores its value, and the tick sends what is stored then. The first text is
  // overwritten before that, and the second tick finds nothing new.
  m_pPatcher->SetStatusString(String("first"));
  m_pPatcher->SetStatusString(String("second"));
  Tick();
  Tick();
  EXPECT_EQ(m_pRecorder->m_cCalls, std::vector<std::string>{"SignalStatusTextChanged(\"second\")"});
}

TEST_F(PatcherMovieTest, EverySignalInTableOrderWithItsArguments) {
  MakePatcher();
  // PatchingDone at the end replaces this text and the progress of 0.5, so the movie sees only the
  // final text and 1.0.
  m_pPatcher->SetStatusString(String("s"));
  m_pPatcher->SetProgress(0.5f, String("half"));
  m_pPatcher->SetTotalDownloadSize(532);
  // Called after the download size was set, yet its signal is expected before that one: the order
  // follows the signal table and not the calls.
  m_pPatcher->RestartDownload();
  m_pPatcher->SetValidatingRDB(true);
  m_pPatcher->NotifyBundleGroupsUpdated();
  m_pPatcher->PatchingDone();
  Tick();
  const std::vector<std::string> cExpected = {
      "SignalStatusTextChanged(\"Client is now up-to-date.\")",
      "SignalProgressChanged(1.000000,\"\")",
      "SignalRDBStatusChanged(false)",
      "SignalDownloadSizeChanged(\"532 bytes\")",
      "SignalPatchingDone(true)",
      "SignalValidatingRDB(true)",
      "SignalBundleGroupsUpdated()",
  };
  EXPECT_EQ(m_pRecorder->m_cCalls, cExpected);
}

TEST_F(PatcherMovieTest, AFatalErrorGivesStatusProgressAndFailedDoneInOrder) {
  MakePatcher();
  // Still pending when the error comes, and replaced by it: the movie gets progress 0 with no text
  // and never sees 0.7.
  m_pPatcher->SetProgress(0.7f, String("busy"));
  m_pPatcher->FatalError(116);
  // After a fatal error the status text no longer changes, so the message stays on screen.
  m_pPatcher->SetStatusText(8);  // frozen
  Tick();
  const std::vector<std::string> cExpected = {
      "SignalStatusTextChanged(\"Fatal Error: Not all resources were downloaded correctly. Please restart the "
      "Update Manager.\")",
      "SignalProgressChanged(0.000000,\"\")",
      "SignalPatchingDone(false)",
  };
  EXPECT_EQ(m_pRecorder->m_cCalls, cExpected);
}

TEST_F(PatcherMovieTest, BannersArriveInOrderAndAreCountedInsideTheirSignals) {
  MakePatcher();
  std::vector<std::string> cCounts;
  // Asks for the count from inside each banner's signal. The answers 1, 2, 3 show that a banner
  // joins the list just before its own signal; adding all three first would give 3 each time.
  m_pRecorder->m_fnInside = [&](const std::string& cCall) {
    if (cCall.rfind("SignalBannerNodeAdded", 0) == 0) cCounts.push_back(Call("GetBannerCount"));
  };
  for (int i = 1; i <= 3; ++i) {
    Ptr_c<BannerNode> pBanner = Ptr_c<BannerNode>::Adopt(new BannerNode());
    pBanner->m_sImagePath = String::Formatted("Banners/b%d.png", i);
    pBanner->m_sTargetURL = String::Formatted("https://example.invalid/%d", i);
    // Gives 2.5, 5 and 7.5 seconds, values that a float holds exactly, so the text comparison
    // below cannot fail on rounding.
    pBanner->m_fDisplayTime = 2.5f * float(i);
    m_pPatcher->AddBanner(pBanner);
  }
  EXPECT_EQ(Call("GetBannerCount"), "0.000000");  // not handed over before the tick
  Tick();
  const std::vector<std::string> cExpected = {
      "SignalBannerNodeAdded(\"Banners/b1.png\",\"https://example.invalid/1\",2.500000)",
      "SignalBannerNodeAdded(\"Banners/b2.png\",\"https://example.invalid/2\",5.000000)",
      "SignalBannerNodeAdded(\"Banners/b3.png\",\"https://example.invalid/3\",7.500000)",
  };
  EXPECT_EQ(m_pRecorder->m_cCalls, cExpected);
  EXPECT_EQ(cCounts, (std::vector<std::string>{"1.000000", "2.000000", "3.000000"}));
  EXPECT_EQ(Call("GetBannerPath", {Value(2.0)}), "\"Banners/b3.png\"");
  EXPECT_EQ(Call("GetBannerDisplayTime", {Value(0.0)}), "2.500000");
}

TEST_F(PatcherMovieThreadTest, AHandlerThatCallsBackDoesNotDeadlock) {
  MakePatcher();
  // A writer on another thread waits for the tick's lock while the handler
  // calls functions that take the same lock on the main thread.
  std::atomic<bool> bWriterDone{false};
  // Declared outside the hook, so that the thread can be joined after the tick. Joining inside the
  // hook would wait for a writer that is itself waiting for the tick's lock.
  std::thread cWriter;
  m_pRecorder->m_fnInside = [&](const std::string& cCall) {
    if (cCall.rfind("SignalStatusTextChanged", 0) != 0) return;
    cWriter = std::thread([&] {
      m_pPatcher->SetProgress(0.25f, String("later"));
      bWriterDone = true;
    });
    // Still 0, as the writer cannot store its 0.25 until the tick lets go of the lock.
    EXPECT_EQ(Call("GetProgress"), "0.000000");
    EXPECT_EQ(Call("GetEULAText"), "\"\"");
    Call("RestartDownload");
  };
  m_pPatcher->SetStatusString(String("go"));
  Tick();
  // Returns only if the tick has released the lock; the join also makes sure the new progress is
  // stored before the second tick.
  cWriter.join();
  EXPECT_TRUE(bWriterDone.load());
  // The hook refers to local variables of this test, so it is taken off before they go.
  m_pRecorder->m_fnInside = nullptr;
  Tick();
  EXPECT_EQ(m_pRecorder->m_cCalls.back(), "SignalProgressChanged(0.250000,\"later\")");
}

// A tick without a movie still uses up the pending values, so a movie that comes back later is not
// told about them.
TEST_F(PatcherMovieTest, SignalsWithoutAMovieAreDropped) {
  MakePatcher();
  ActionScriptClass::SetMovie(nullptr);
  m_pPatcher->SetStatusString(String("lost"));
  Tick();
  ActionScriptClass::SetMovie(m_pMovie.GetPtr());
  Tick();
  EXPECT_TRUE(m_pRecorder->m_cCalls.empty());
}

// ---- Selections ----

void AddLanguage(const char* pzCode, const char* pzName) {
  // Must run before MakePatcher, which copies the languages. The code is also the map's key, and
  // the key is what BuildLanguageLists compares with the allowed list.
  LDB_n::ScopedLock cLock;
  LanguageEntry cEntry;
  cEntry.m_Code = String(pzCode);
  cEntry.m_DisplayName = String(pzName);
  LDB_c::GetInstance().m_Languages[String(pzCode)] = cEntry;
}

TEST_F(PatcherMovieTest, LanguagesAllowedByTheConfigurationSortedByName) {
  AddLanguage("en", "English");
  AddLanguage("de", "Deutsch");
  AddLanguage("fr", "Francais");
  // French is in the database but not allowed, which leaves Deutsch at index 0 and English at
  // index 1.
  g_Config.SetValue("Universe/Client/Languages", "en,de");
  DistributedValue_c::AddVariable(String("Language"), Variant("fr"), false);
  DistributedValue_c::AddVariable(String("AudioLanguage"), Variant("de"), false);
  MakePatcher();
  EXPECT_EQ(Call("GetLanguageCount"), "2.000000");
  EXPECT_EQ(Call("GetLanguageName", {Value(0.0)}), "\"Deutsch\"");
  EXPECT_EQ(Call("GetLanguageCode", {Value(1.0)}), "\"en\"");
  EXPECT_EQ(Call("GetLanguageSelection"), "1.000000");  // fr is not offered: English
  EXPECT_EQ(Call("GetAudioLanguageSelection"), "0.000000");

  Call("SelectLanguage", {Value("0")});  // a decimal text is a number
  // The index 0 picks Deutsch, so the setting below holds the code "de" and not the number or the
  // name.
  EXPECT_EQ(Call("GetLanguageSelection"), "0.000000");
  EXPECT_EQ(DistributedValue_c::GetDValue(String("Language")).GetAsString().GetStdString(), "de");
  // Two entries make 2 the first index out of range, so the stored audio language stays as it was.
  Call("SelectAudioLanguage", {Value(2.0)});
  EXPECT_EQ(DistributedValue_c::GetDValue(String("AudioLanguage")).GetAsString().GetStdString(), "de");
}

TEST_F(PatcherMovieTest, NoLanguagesLeaveEmptyListsAndSelectDoesNothing) {
  // The one allowed code is not in the database, and the one language in the database is not
  // allowed, so nothing is left to offer.
  g_Config.SetValue("Universe/Client/Languages", "xx");
  AddLanguage("en", "English");
  DistributedValue_c::AddVariable(String("Language"), Variant("en"), false);
  MakePatcher();
  EXPECT_EQ(Call("GetLanguageCount"), "0.000000");
  Call("SelectLanguage", {Value(1.0)});
  // With an empty list 0 is only a neutral value and names no entry.
  EXPECT_EQ(Call("GetLanguageSelection"), "0.000000");
  EXPECT_EQ(DistributedValue_c::GetDValue(String("Language")).GetAsString().GetStdString(), "en");
}

TEST(PatcherDisplayModesTest, FilteredOncePerSizeAndSortedByArea) {
  // 1024 x 600 fails on its height, 800 x 600 on its width, and the 75 Hz mode repeats a size. The
  // areas left, 786432, 1310720 and 2073600, give the order checked below.
  const std::vector<PatcherDisplayMode_s> cModes = Selections_n::FilterDisplayModes(
      {{1920, 1080, 60}, {1024, 768, 60}, {1024, 768, 75}, {1024, 600, 60}, {800, 600, 60}, {1280, 1024, 60}});
  ASSERT_EQ(cModes.size(), 3u);
  EXPECT_EQ(cModes[0].m_nWidth, 1024u);
  EXPECT_EQ(cModes[0].m_nRefreshRate, 60u);  // the first one seen stays
  EXPECT_EQ(cModes[1].m_nWidth, 1280u);
  EXPECT_EQ(cModes[2].m_nWidth, 1920u);
}

TEST(PatcherDisplayModesTest, PreselectionByExactSizeElseNearestArea) {
  // The areas are 1228800, 1296000 and 2073600. A tiny wish of 100 x 100 therefore lands on the
  // first mode and a huge one of 4000 x 4000 on the last.
  const std::vector<PatcherDisplayMode_s> cModes = {{1280, 960, 60}, {1440, 900, 60}, {1920, 1080, 60}};
  struct Case_s {
    uint32_t nWidth, nHeight, nChoice;
  } aCases[] = {
      {1280, 1024, 1},  // area difference 14720 beats 81920: not the width
      {1920, 1080, 2}, {1280, 960, 0}, {100, 100, 0}, {4000, 4000, 2},
  };
  for (const Case_s& c : aCases)
    EXPECT_EQ(Selections_n::ChooseDisplayMode(cModes, c.nWidth, c.nHeight), c.nChoice) << c.nWidth << "x" << c.nHeight;
  EXPECT_EQ(Selections_n::ChooseDisplayMode({}, 1280, 1024), 0u);
}

TEST_F(PatcherMovieTest, DisplayModesPreselectTheScreenAndSelectStoresTheSetting) {
  // Given out of order on purpose: sorted by area, 1024 x 768 comes first, 1280 x 1024 second and
  // 1920 x 1080 third.
  m_cWindow.m_cModes = {{1920, 1080, 60}, {1024, 768, 60}, {1280, 1024, 60}};
  m_cWindow.m_nWidth = 1280;
  m_cWindow.m_nHeight = 1024;
  // A stored 0 x 0 counts as no choice, so the fake screen's size decides and preselects index 1.
  DistributedValue_c::AddVariable(String("DisplayResolution"), Variant(IPoint(0, 0)), false);
  MakePatcher();
  EXPECT_EQ(Call("GetScreenModeSelection"), "1.000000");
  // The index counts in the sorted list, so 2 means 1920 x 1080 although the window named that
  // mode first.
  Call("SelectScreenMode", {Value(2.0)});
  const IPoint cChosen = DistributedValue_c::GetDValue(String("DisplayResolution")).GetIPoint();
  EXPECT_EQ(cChosen.x, 1920);
  EXPECT_EQ(cChosen.y, 1080);
}

TEST_F(PatcherMovieTest, BundleGroupsAnswerFromTheLocalDatabase) {
  MakeBundleGroups();
  // BundleExtra has a stored 0 while BundleOmbrel has no field at all. Both must show unticked,
  // each by its own path through IsBundleSelected.
  Message cSaved;
  cSaved.AddInt32("BundleExtra", 0);
  DistributedValue_c::AddVariable(String("SelectedBundleGroups"), Variant(cSaved), false);
  MakePatcher();
  EXPECT_EQ(Call("GetBundleCount"), "3.000000");
  EXPECT_EQ(Call("GetBundleName", {Value(0.0)}), "\"BundleBase\"");  // no text: the name itself
  EXPECT_EQ(Call("GetBundleName", {Value(1.0)}), "\"Pellwyn - Expansion playfields\"");
  EXPECT_EQ(Call("IsBundleMandatory", {Value(0.0)}), "true");
  EXPECT_EQ(Call("IsBundleMandatory", {Value(1.0)}), "false");
  EXPECT_EQ(Call("IsBundleSelected", {Value(0.0)}), "true");  // mandatory
  // No field: the default flag, as the queueing does; an optional group is not chosen.
  EXPECT_EQ(Call("IsBundleSelected", {Value(1.0)}), "false");
  EXPECT_EQ(Call("IsBundleSelected", {Value(2.0)}), "false");
  EXPECT_EQ(Call("IsBundleSelected", {Value(7.0)}), "false");

  // Overwrites the stored 0, so the setting follows the choice at once without waiting for
  // ApplySelectedBundleGroups.
  Call("ActivateBundle", {Value(2.0), Value(true)});
  EXPECT_EQ(BundleField("BundleExtra"), 1);
  // A mandatory group records the choice, never the setting.
  Call("ActivateBundle", {Value(0.0), Value(false)});
  // The choice made in this run outranks the mandatory flag, which gave true for the same group
  // above.
  EXPECT_EQ(Call("IsBundleSelected", {Value(0.0)}), "false");
  EXPECT_EQ(BundleField("BundleBase"), -1);
  // A choice out of range is recorded and answered too.
  Call("ActivateBundle", {Value(7.0), Value(true)});
  EXPECT_EQ(Call("IsBundleSelected", {Value(7.0)}), "true");
}

TEST_F(PatcherMovieTest, ApplySelectedBundleGroupsWritesOptionalChoicesAndSignals) {
  MakeBundleGroups();
  DistributedValue_c::AddVariable(String("SelectedBundleGroups"), Variant(Message()), false);
  MakePatcher();
  // Three kinds of choice: a mandatory group, an optional one, and an index that no group has.
  Call("ActivateBundle", {Value(0.0), Value(false)});
  Call("ActivateBundle", {Value(1.0), Value(false)});
  Call("ActivateBundle", {Value(9.0), Value(false)});
  // The optional choice was already stored when it was made. Emptying the setting shows that
  // whatever is in it afterwards was written by the call below.
  DistributedValue_c::SetDValue(String("SelectedBundleGroups"), Variant(Message()));  // lost meanwhile
  m_pPatcher->ApplySelectedBundleGroups();
  EXPECT_EQ(BundleField("BundleOmbrel"), 0);
  EXPECT_EQ(BundleField("BundleBase"), -1);
  // A single field proves that neither the mandatory group nor index 9 was written.
  EXPECT_EQ(DistributedValue_c::GetDValue(String("SelectedBundleGroups")).GetArchive().GetFieldCount(), 1u);
  Tick();
  EXPECT_EQ(m_pRecorder->m_cCalls, std::vector<std::string>{"SignalBundleGroupsUpdated()"});
}

// Choices made before any defaults file defined their settings are kept as
// persistent preferences: the queueing reads them and the save writes them.
TEST_F(PatcherMovieTest, ChoicesOfUndefinedSettingsBecomePreferences) {
  // No setting is defined in this test, unlike in the others, so the first choice has to create
  // its setting.
  AddLanguage("en", "English");
  AddLanguage("fr", "Francais");
  MakeBundleGroups();
  MakePatcher();
  // A missing setting counts as English, which is index 0; index 1 is therefore a real change and
  // gets written.
  Call("SelectLanguage", {Value(1.0)});
  Call("ActivateBundle", {Value(1.0), Value(false)});
  // The second choice must replace the first within the same field, so 1 is read back and not the
  // earlier 0.
  Call("ActivateBundle", {Value(1.0), Value(true)});
  EXPECT_EQ(BundleField("BundleOmbrel"), 1);
  for (const char* pz : {"Language", "SelectedBundleGroups"}) {
    DistributedValueEntry_t cEntry;
    // Existing is not enough: without the persistent mark and the preferences category a choice
    // would not be saved with the player's preferences.
    ASSERT_TRUE(DistributedValue_c::FindEntry(String(pz), &cEntry)) << pz;
    EXPECT_TRUE(cEntry.m_bPersist) << pz;
    EXPECT_EQ(cEntry.m_eCategory, e_DValueCategoryPreferences) << pz;
  }
  EXPECT_EQ(DistributedValue_c::GetDValue(String("Language")).GetAsString().GetStdString(), "fr");
  // What runs after the walk, under its lock, sees the choice.
  int32_t nSeen = -1;
  // The callback reads the setting while the call is still running; nSeen would stay at -1 if it
  // did not run at all.
  m_pPatcher->ApplySelectedBundleGroups([&nSeen] { nSeen = BundleField("BundleOmbrel"); });
  EXPECT_EQ(nSeen, 1);
}

// A groups file read again in another order: each tick stays on its group.
TEST_F(PatcherMovieTest, ReorderedGroupsKeepEachTickOnItsGroup) {
  MakeBundleGroups();
  DistributedValue_c::AddVariable(String("SelectedBundleGroups"), Variant(Message()), false);
  MakePatcher();
  // Filed under the group's name. Were it kept by index, this tick would pass to BundleBase after
  // the reordering below.
  Call("ActivateBundle", {Value(1.0), Value(true)});   // BundleOmbrel
  Call("ActivateBundle", {Value(2.0), Value(false)});  // BundleExtra
  DistributedValue_c::SetDValue(String("SelectedBundleGroups"), Variant(Message()));
  {
    // Clearing and refilling happen under one hold of the lock, so no snapshot can catch the list
    // half filled.
    ThreadMutexLock_c cLock(*g_LocalRDBSource);
    g_LocalRDBSource->ClearBundleGroups();
    g_LocalRDBSource->SetBundleGroup(0, String("BundleExtra"), 0);
    g_LocalRDBSource->SetBundleGroup(1, String("BundleBase"), 1);
    g_LocalRDBSource->SetBundleGroup(2, String("BundleOmbrel"), 0);
  }
  // Takes the new order before it writes. Until then the patcher would answer from its old
  // snapshot, with BundleBase still at index 0.
  m_pPatcher->ApplySelectedBundleGroups();
  EXPECT_EQ(BundleField("BundleOmbrel"), 1);
  EXPECT_EQ(BundleField("BundleExtra"), 0);
  // The same three groups as before under new indexes: the two optional ones follow their recorded
  // choices, and the mandatory one has none and follows its flag.
  EXPECT_EQ(Call("IsBundleSelected", {Value(0.0)}), "false");  // BundleExtra
  EXPECT_EQ(Call("IsBundleSelected", {Value(1.0)}), "true");   // BundleBase, mandatory
  EXPECT_EQ(Call("IsBundleSelected", {Value(2.0)}), "true");   // BundleOmbrel
}

TEST_F(PatcherMovieThreadTest, BundleReadsWhileThePatchThreadReloadsTheGroups) {
  MakeBundleGroups();
  DistributedValue_c::AddVariable(String("SelectedBundleGroups"), Variant(Message()), false);
  MakePatcher();
  // Set by the patch thread when its loop ends, so the reading below goes on for as long as the
  // groups keep changing.
  std::atomic<bool> bStop{false};
  std::thread cPatchThread([&] {
    for (int n = 0; n < 200; ++n) {
      {
        ThreadMutexLock_c cLock(*g_LocalRDBSource);
        g_LocalRDBSource->ClearBundleGroups();
        // The list grows from 1 to 4 groups and starts again, so an index that is valid in one
        // pass may be past the end in the next.
        for (uint32_t i = 0; i < uint32_t(1 + n % 4); ++i)
          g_LocalRDBSource->SetBundleGroup(i, String::Formatted("Group%u", i), i == 0 ? 1 : 0);
      }
      m_pPatcher->NotifyBundleGroupsUpdated();
      // Walks the choices on this thread while the main thread changes them through
      // ActivateBundle; m_Lock has to keep the two apart.
      m_pPatcher->ApplySelectedBundleGroups();
    }
    bStop = true;
  });
  int nReads = 0;
  while (!bStop.load()) {
    const int nCount = m_pPatcher->GetBundleCount();
    // The exact count depends on timing, so only its bounds can be checked.
    EXPECT_GE(nCount, 0);
    EXPECT_LE(nCount, 4);
    m_pPatcher->GetBundleName(1);
    // Index 2 is listed while there are three or four groups and unlisted otherwise, so this call
    // and the next reach both maps of choices.
    m_pPatcher->IsBundleSelected(2);
    m_pPatcher->ActivateBundle(2, (nReads & 1) != 0);
    ++nReads;
  }
  cPatchThread.join();
  // Certain once the thread is joined: the last pass has n = 199, and 1 + 199 % 4 is 4.
  EXPECT_EQ(m_pPatcher->GetBundleCount(), 4);
}

}  // namespace
