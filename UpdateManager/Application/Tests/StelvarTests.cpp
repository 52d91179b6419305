#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "CoreUtils/DistributedValue.h"
#include "Platform/Window/MessagePump.h"
#include "UpdateManager/Application/CommandLine.h"
#include "UpdateManager/Application/Stelvar.h"
#include "UpdateManager/Application/UpdateManagerGlobals.h"
#include "UpdateManager/Application/UpdateManagerServices.h"

namespace {

using vkWindow_n::MessagePump_c;

// Records every step; each answer can be set. Nothing reaches the real services.
class FakeServices_c : public UpdateManagerServices_c {
 public:
  // Step names in call order. Path and hardware queries, patch state queries, ticks, renders and
  // waits are left out, so the exact lists the tests compare don't depend on them.
  std::vector<std::string> m_cCalls;
  std::vector<std::string> m_cMessages;  // text of each message box
  bool m_bInstallFolder = true, m_bLocalConfig = true, m_bDirectX = true, m_bServer = true;
  InstanceLock_e m_eLock = e_InstanceLockAcquired;
  bool m_bSource = true, m_bValidation = true, m_bCreate = true, m_bInit = true, m_bDirectX11 = false;
  // 14 is the state in which a requested game is started; the launch test shows that 13 does not
  // start it.
  int32_t m_nPatchState = 14;
  bool m_bRunFatal = false;
  PatchFatal_e m_eSaveFatal = e_FatalNone;  // the final save's answer
  int m_nTicks = 0, m_nRenders = 0;
  std::string m_cHashedPath;
  bool m_bLocalConfigThere = false;  // a LocalConfig.xml that fails to load exists
  // Run on the tick of that number (from 1); by default the first tick asks to close.
  int m_nActOnTick = 1;
  // Without a quit from here the loop would have nothing to end it, so a test that replaces this
  // function must post a quit or a close event itself.
  std::function<void()> m_fnOnTick = [] { MessagePump_c::GetInstance().PostQuit(0); };

  void Call(const char* pz) { m_cCalls.push_back(pz); }
  bool Called(const std::string& s) const { return std::find(m_cCalls.begin(), m_cCalls.end(), s) != m_cCalls.end(); }
  // Index of the first call, or -1.
  int IndexOf(const std::string& s) const {
    // Only the first call counts: a step recorded twice is found at its earlier place.
    auto i = std::find(m_cCalls.begin(), m_cCalls.end(), s);
    return i == m_cCalls.end() ? -1 : static_cast<int>(i - m_cCalls.begin());
  }
  std::vector<std::string> CallsFrom(const std::string& s) const {
    // A step that never ran gives an empty list, so a comparison fails cleanly instead of forming
    // an iterator before the start.
    int i = IndexOf(s);
    return i < 0 ? std::vector<std::string>() : std::vector<std::string>(m_cCalls.begin() + i, m_cCalls.end());
  }

  void SetCursor(PatcherCursor_e e) override { Call(e == e_PatcherCursorArrow ? "Cursor:arrow" : "Cursor:busy"); }
  void InstallCrashHandler() override { Call("InstallCrashHandler"); }
  // An argument that matters is checked here and becomes part of the name. Any other value is
  // recorded with "?", which then fails the comparison with the expected list.
  void SetMaxRetries(uint32_t n) override { Call(n == 20 ? "SetMaxRetries:20" : "SetMaxRetries:?"); }
  bool CheckInstallFolder() override {
    Call("CheckInstallFolder");
    // Set even when the answer is false, as the real step's result is a global and not a return
    // value. LoadLocalConfig below compares against this folder with the file name added, which
    // proves that the caller joined the two.
    g_InstallFolder = String("\\install\\");
    return m_bInstallFolder;
  }
  void ShowMessageBox(const String& cText, const String& cCaption, uint32_t) override {
    Call("MessageBox");
    m_cMessages.push_back(cText.GetStdString() + "|" + cCaption.GetStdString());
  }
  void LogLocalConfig() override { Call("LogLocalConfig"); }
  bool LoadLocalConfig(const String& cPath) override {
    Call(cPath == "\\install\\LocalConfig.xml" ? "LoadLocalConfig" : "LoadLocalConfig:?");
    return m_bLocalConfig;
  }
  bool PathExists(const String&) override { return m_bLocalConfigThere; }
  void ApplyTestKnobs() override { Call("ApplyTestKnobs"); }
  void InitialiseTexts() override { Call("InitialiseTexts"); }
  void LoadPreferences() override { Call("LoadPreferences"); }
  void SetTextLanguage(const String& cCode) override { Call(("SetTextLanguage:" + cCode.GetStdString()).c_str()); }
  void StartJobManager() override { Call("StartJobManager"); }
  bool CheckDirectX() override {
    Call("CheckDirectX");
    return m_bDirectX;
  }
  InstanceLock_e AcquireInstanceLock() override {
    Call("AcquireInstanceLock");
    return m_eLock;
  }
  void OpenLogs() override { Call("OpenLogs"); }
  String GetFileHash(const String& cPath) override {
    Call("GetFileHash");
    // Kept so that a test can see which file was hashed; the hash returned is fixed and has to
    // turn up in g_ExeHash.
    m_cHashedPath = cPath.GetStdString();
    return String("00112233445566778899aabbccddeeff");
  }
  void SetSpecialFiles(const SpecialFiles_t& c) override {
    // The list must hold exactly 22 files; another count is recorded as "SetSpecialFiles:?".
    Call(c.m_cFiles.size() == 22 ? "SetSpecialFiles" : "SetSpecialFiles:?");
    m_bQuickScan = c.m_bQuickScan;
  }
  bool SelectPatchServer() override {
    Call("SelectPatchServer");
    return m_bServer;
  }
  bool HasLocalSource() override {
    Call("HasLocalSource");
    return m_bSource;
  }
  bool ConfirmRDBValidation() override {
    Call("ConfirmRDBValidation");
    return m_bValidation;
  }
  void WriteStatusFile(int32_t n) override { Call(n == 4 ? "WriteStatusFile:4" : "WriteStatusFile:?"); }
  void SetDownloadLog(bool) override { Call("SetDownloadLog"); }
  void SetLocalSourceFlags(uint32_t nSet, uint32_t nClear) override {
    // Bit 0x8 set alone is the shut-down mark, bit 0x2 cleared alone switches the local source
    // off. A call that mixes the two or touches other bits becomes "Flags:?".
    Call(nSet == 0x8 && nClear == 0   ? "SetFlag:ShuttingDown"
         : nSet == 0 && nClear == 0x2 ? "ClearFlag:Enabled"
                                      : "Flags:?");
  }
  void CheckRegionRedirect() override { Call("CheckRegionRedirect"); }
  bool CheckForDirectX11Hardware() override { return m_bDirectX11; }
  bool CreateWindow() override {
    Call("CreateWindow");
    // The flag is inherited from the base class. A failed creation leaves it false, as there is no
    // window then.
    m_bWindow = m_bCreate;
    return m_bCreate;
  }
  bool InitWindow() override {
    Call("InitWindow");
    return m_bInit;
  }
  void ReportAssert(const char*, const char*, int32_t, uint32_t nFlags) override {
    Call(nFlags == 1 ? "ReportAssert" : "ReportAssert:?");
  }
  void SetStatusText(int32_t n) override { Call(n == 11 ? "SetStatusText:11" : "SetStatusText:?"); }
  void SetLocalPatchVersion(const String& c) override { Call(("PatchVersion:" + c.GetStdString()).c_str()); }
  void StartPatchThread() override { Call("StartPatchThread"); }
  void RunGraphicsSettingsTool() override { Call("RunGraphicsSettingsTool"); }
  void DispatchEvent(const vkWindow_n::WindowEvent_s& e) override {
    Call("DispatchEvent");
    // Passed on to the real handler after recording, because the close test depends on its effect:
    // the quit that ends that run comes from there.
    UpdateManagerServices_c::DispatchEvent(e);
  }
  void UpdateTimers() override {
    // Counted before the comparison, so m_nActOnTick = 1 acts in the first pass. The number only
    // grows, so the action runs at most once in a run. The check for an empty function matters
    // since calling one throws.
    ++m_nTicks;
    if (m_nTicks == m_nActOnTick && m_fnOnTick) m_fnOnTick();
  }
  void RenderFrame() override { ++m_nRenders; }
  // Returns at once, so a run takes no real time; the timeouts asked for are kept for the tests.
  void WaitForInput(int32_t nTimeoutMs) override { m_nWaits.push_back(nTimeoutMs); }
  void StopPatchThread() override { Call("StopPatchThread"); }
  int32_t GetPatchThreadState() override { return m_nPatchState; }
  bool PatchRunFatalReported() override { return m_bRunFatal; }
  void ShutdownDownloads() override { Call("ShutdownDownloads"); }
  PatchFatal_e SaveIndices(bool bForce) override {
    Call(bForce ? "SaveIndices:forced" : "SaveIndices");
    return m_eSaveFatal;
  }
  void ReportFatal(PatchFatal_e eId) override { Call(("ReportFatal:" + std::to_string(uint32_t(eId))).c_str()); }
  void ResetIndices() override { Call("ResetIndices:0"); }
  void SavePreferences() override { Call("SavePreferences"); }
  void LaunchGame() override { Call("LaunchGame"); }
  void StartMediaCenter() override { Call("StartMediaCenter"); }
  // The prefixes S0 to S3 number the stages of the final clean-up. They run in rising order, and
  // an early end enters at the stage that fits how far start-up had come: no patch server starts
  // at S2, no local source at S1, a window failure at S0.
  void ReleaseWindow() override { Call("S0:ReleaseWindow"); }
  void ShutdownResourceSystem() override { Call("S1:ShutdownResourceSystem"); }
  void ReleaseSpecialFiles() override { Call("S2:ReleaseSpecialFiles"); }
  void ShutdownJobManager() override { Call("S3:ShutdownJobManager"); }
  void ShutdownTexts() override { Call("S3:ShutdownTexts"); }
  void ClearSearchPaths() override { Call("S3:ClearSearchPaths"); }
  void UnloadDbgHelp() override { Call("S3:UnloadDbgHelp"); }

  bool m_bQuickScan = false;
  std::vector<int32_t> m_nWaits;
};

// The last stage, common to the full run and to the early ends from the instance lock onwards. An
// end at the DirectX check shuts down only the job manager.
const std::vector<std::string> k_S3 = {"S3:ShutdownJobManager", "S3:ShutdownTexts", "S3:ClearSearchPaths",
                                       "S3:UnloadDbgHelp"};

// The first list is taken by value, so the caller's list, such as k_S3, stays as it was.
std::vector<std::string> Join(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class UpdateManagerMainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* old = getenv(k_CommandLineVariable)) m_Saved = old;
    // The first parse stores its line in this variable and a stored line wins over the arguments.
    // A leftover from an earlier run would therefore replace the arguments a test passes.
    unsetenv(k_CommandLineVariable);
    InitProcessDefaults();
    // A quit left in the pump by an earlier test would end the next loop too soon.
    MessagePump_c::GetInstance().Clear();
    DistributedValue_c::DeleteVariable(String("Language"));
  }
  void TearDown() override {
    MessagePump_c::GetInstance().Clear();
    // Empty stands for "was not set". A variable that was set but empty is removed as well, which
    // makes no difference to the parser: it treats both as absent.
    if (m_Saved.empty())
      unsetenv(k_CommandLineVariable);
    else
      setenv(k_CommandLineVariable, m_Saved.c_str(), 1);
  }
  // By default only the program path is passed, so no switch and no login option is in effect.
  int32_t Run(FakeServices_c& s, const std::vector<std::string>& args = {"um"}) {
    std::vector<String> v;
    for (const std::string& a : args) v.push_back(String(a));
    return UpdateManagerMain(s, v);
  }
  std::string m_Saved;
};

}  // namespace

TEST_F(UpdateManagerMainTest, AFullRunStartsInOrderAndShutsDownInOrder) {
  FakeServices_c s;
  DistributedValue_c::AddVariable(String("Language"), Variant(String("de")), true);
  EXPECT_EQ(Run(s), 0);
  const std::vector<std::string> startUp = {"Cursor:busy",          "InstallCrashHandler",
                                            "SetMaxRetries:20",     "CheckInstallFolder",
                                            "LogLocalConfig",       "LoadLocalConfig",
                                            "ApplyTestKnobs",       "InitialiseTexts",
                                            "LoadPreferences",      "SetTextLanguage:de",
                                            "StartJobManager",      "CheckDirectX",
                                            "AcquireInstanceLock",  "OpenLogs",
                                            "GetFileHash",          "SetSpecialFiles",
                                            "SelectPatchServer",    "HasLocalSource",
                                            "ConfirmRDBValidation", "WriteStatusFile:4",
                                            "SetDownloadLog",       "ClearFlag:Enabled",
                                            "CheckRegionRedirect",  "CreateWindow",
                                            "InitWindow",           "SetStatusText:11",
                                            "PatchVersion:",        "StartPatchThread",
                                            "Cursor:arrow",         "RunGraphicsSettingsTool"};
  // Guards the range built on the next line: with fewer calls than expected its end would lie past
  // the record.
  ASSERT_GE(s.m_cCalls.size(), startUp.size());
  EXPECT_EQ(std::vector<std::string>(s.m_cCalls.begin(), s.m_cCalls.begin() + startUp.size()), startUp);
  // Not asked for: no launch. The shut-down order is fixed.
  EXPECT_EQ(
      s.CallsFrom("SetFlag:ShuttingDown"),
      Join({"SetFlag:ShuttingDown", "StopPatchThread", "ShutdownDownloads", "SaveIndices:forced", "ResetIndices:0",
            "SavePreferences", "S0:ReleaseWindow", "S1:ShutdownResourceSystem", "S2:ReleaseSpecialFiles"},
           k_S3));
  EXPECT_TRUE(s.m_cMessages.empty());
  // No switch was given, and the file list then asks for a quick scan.
  EXPECT_TRUE(s.m_bQuickScan);
  EXPECT_EQ(g_ExeHash.GetStdString(), "00112233445566778899aabbccddeeff");
  // The hash is that of the running executable, whatever the first argument says.
  EXPECT_NE(s.m_cHashedPath.find("UpdateManagerApplicationTests"), std::string::npos) << s.m_cHashedPath;
  EXPECT_EQ(s.m_cHashedPath.front(), '/');
  DistributedValue_c::DeleteVariable(String("Language"));
}

// A launch needs three things at once: a request, state 14 and no fatal error reported. The rows
// take one away at a time. The row with -mce makes no request, so Media Center starts there
// without the game.
TEST_F(UpdateManagerMainTest, TheGameStartsOnlyWhenAskedForAndPatchingFinished) {
  struct Case_s {
    bool m_bRequested;
    int32_t m_nState;
    bool m_bFatal;
    bool m_bMce;
    bool m_bLaunch;
  } const cases[] = {
      // asked for, run state, fatal reported, -mce, game started
      {true, 14, false, false, true},  {true, 13, false, false, false}, {false, 14, false, false, false},
      {false, 14, false, true, false}, {true, 14, true, false, false},
  };
  for (const Case_s& c : cases) {
    // Start afresh in each round: the globals keep the last request, and the variable holds the
    // line stored by the round before, so a later "-mce" would not be parsed.
    InitProcessDefaults();
    unsetenv(k_CommandLineVariable);
    MessagePump_c::GetInstance().Clear();
    FakeServices_c s;
    s.m_nPatchState = c.m_nState;
    s.m_bRunFatal = c.m_bFatal;
    // The request and the quit are made in the same tick, so the request is in place when the
    // shut-down after the loop looks at it. Capturing by reference is fine, as the run ends within
    // this round.
    s.m_fnOnTick = [&] {
      g_GameLaunchRequested = c.m_bRequested;
      MessagePump_c::GetInstance().PostQuit(0);
    };
    EXPECT_EQ(Run(s, c.m_bMce ? std::vector<std::string>{"um", "-mce"} : std::vector<std::string>{"um"}), 0);
    EXPECT_EQ(s.Called("LaunchGame"), c.m_bLaunch) << c.m_bRequested << c.m_nState << c.m_bFatal;
    if (c.m_bLaunch) {
      // The game starts directly after the preferences are saved and before the window is
      // released.
      EXPECT_EQ(s.IndexOf("LaunchGame"), s.IndexOf("SavePreferences") + 1);
    }
    EXPECT_EQ(s.Called("StartMediaCenter"), c.m_bMce);  // the stand-in launch does not clear the switch
  }
}

// A final index save that could not write le.idx is the run's end: its fatal
// error is reported and is the exit status, and the game is not started.
TEST_F(UpdateManagerMainTest, AFailedFinalIndexSaveStartsNoGameAndEndsInItsFatal) {
  for (const PatchFatal_e eFatal : {e_FatalOutOfDiskSpace, e_FatalIndexUpdate}) {
    SCOPED_TRACE(uint32_t(eFatal));
    InitProcessDefaults();
    unsetenv(k_CommandLineVariable);
    MessagePump_c::GetInstance().Clear();
    FakeServices_c s;
    s.m_eSaveFatal = eFatal;
    s.m_fnOnTick = [] {
      // The request is made and the default state is 14, so the failed save is the only thing that
      // keeps the game from starting.
      g_GameLaunchRequested = true;
      MessagePump_c::GetInstance().PostQuit(0);
    };
    EXPECT_EQ(Run(s), FatalExitCode(eFatal));
    // The report must follow the save with no step between them.
    EXPECT_EQ(s.IndexOf("ReportFatal:" + std::to_string(uint32_t(eFatal))), s.IndexOf("SaveIndices:forced") + 1);
    EXPECT_FALSE(s.Called("LaunchGame"));
  }
}

// Each row spoils one step of start-up and names the last step expected, the exit code and the
// clean-up. Clean-up undoes only what had been started, so the later the failure, the longer the
// list.
TEST_F(UpdateManagerMainTest, EarlyEndsOfStartUp) {
  struct Case_s {
    const char* m_pzName;
    // A plain function pointer is enough because the lambdas in the rows capture nothing.
    void (*m_fnBreak)(FakeServices_c&);
    int32_t m_nExit;
    const char* m_pzLastStep;  // the step that ended start-up
    // Read only when the exit code is not 1; rows with code 1 expect just the message box and
    // leave this empty.
    std::vector<std::string> m_cCleanUp;
    const char* m_pzMessage;  // start of the message shown, or null
  } const cases[] = {
      {"no installation folder",
       [](FakeServices_c& s) { s.m_bInstallFolder = false; },
       1,
       "CheckInstallFolder",
       {},
       "Unable to locate client installation folder."},
      {"no LocalConfig.xml",
       [](FakeServices_c& s) { s.m_bLocalConfig = false; },
       1,
       "LoadLocalConfig",
       {},
       "Unable to locate LocalConfig.xml in the client's installation folder.|Stelvar"},
      {"LocalConfig.xml there but not loadable",
       [](FakeServices_c& s) {
         s.m_bLocalConfig = false;
         // The file now exists although loading failed, and that alone changes the message from
         // "Unable to locate" to "cannot be read or parsed".
         s.m_bLocalConfigThere = true;
       },
       1,
       "LoadLocalConfig",
       {},
       "LocalConfig.xml in the client's installation folder cannot be read or parsed.|Stelvar"},
      {"DirectX check ends the program",
       [](FakeServices_c& s) { s.m_bDirectX = false; },
       0,
       "CheckDirectX",
       {"S3:ShutdownJobManager"},
       nullptr},
      {"lock held by another instance", [](FakeServices_c& s) { s.m_eLock = e_InstanceLockHeld; }, 0,
       "AcquireInstanceLock", k_S3, nullptr},
      {"lock refused by the OS", [](FakeServices_c& s) { s.m_eLock = e_InstanceLockFailed; }, k_nExitInstanceLockFailed,
       "AcquireInstanceLock", k_S3, nullptr},
      {"no patch server", [](FakeServices_c& s) { s.m_bServer = false; }, 0, "SelectPatchServer",
       Join({"S2:ReleaseSpecialFiles"}, k_S3), nullptr},
      {"no local source", [](FakeServices_c& s) { s.m_bSource = false; }, 0, "HasLocalSource",
       Join({"S1:ShutdownResourceSystem", "S2:ReleaseSpecialFiles"}, k_S3), nullptr},
      {"validation declined", [](FakeServices_c& s) { s.m_bValidation = false; }, 0, "ConfirmRDBValidation",
       Join({"S1:ShutdownResourceSystem", "S2:ReleaseSpecialFiles"}, k_S3), nullptr},
      {"window not initialised", [](FakeServices_c& s) { s.m_bInit = false; }, 0, "InitWindow",
       Join({"MessageBox", "S0:ReleaseWindow", "S1:ShutdownResourceSystem", "S2:ReleaseSpecialFiles"}, k_S3),
       "Failed to initialize GUI|Initialization Error"},
      {"window not created", [](FakeServices_c& s) { s.m_bCreate = false; }, 0, "ReportAssert",
       Join({"MessageBox", "S0:ReleaseWindow", "S1:ShutdownResourceSystem", "S2:ReleaseSpecialFiles"}, k_S3),
       "Failed to initialize GUI|Initialization Error"},
  };
  for (const Case_s& c : cases) {
    InitProcessDefaults();
    unsetenv(k_CommandLineVariable);
    FakeServices_c s;
    c.m_fnBreak(s);
    EXPECT_EQ(Run(s), c.m_nExit) << c.m_pzName;
    // The record is cut behind this step. If the step never ran, the index is -1 and the cut would
    // yield the whole record, so the assertion below stops first.
    const int nLast = s.IndexOf(c.m_pzLastStep);
    ASSERT_GE(nLast, 0) << c.m_pzName;
    std::vector<std::string> after(s.m_cCalls.begin() + nLast + 1, s.m_cCalls.end());
    // Exit code 1 selects the ends without clean-up. k_nExitInstanceLockFailed has to differ from
    // 1, since the refused lock does expect the last stage.
    if (c.m_nExit == 1) {
      // Returns at once: only the message.
      EXPECT_EQ(after, std::vector<std::string>{"MessageBox"}) << c.m_pzName;
    } else {
      EXPECT_EQ(after, c.m_cCleanUp) << c.m_pzName;
    }
    // No tick means that the main loop was never entered. It also means no quit was posted, so
    // this loop needs no clearing of the pump between rows.
    EXPECT_EQ(s.m_nTicks, 0) << c.m_pzName;
    if (c.m_pzMessage != nullptr) {
      ASSERT_EQ(s.m_cMessages.size(), 1u) << c.m_pzName;
      // Searching backwards from position 0 can only match at the start, so this is a prefix test.
      // Messages are recorded as "text|caption": a row that includes "|Stelvar" checks the caption
      // too, while the row for the missing folder leaves it open.
      EXPECT_EQ(s.m_cMessages[0].rfind(c.m_pzMessage, 0), 0u) << c.m_pzName << ": " << s.m_cMessages[0];
    } else {
      EXPECT_TRUE(s.m_cMessages.empty()) << c.m_pzName;
    }
  }
}

TEST_F(UpdateManagerMainTest, LoginModeAsksNoValidationQuestion) {
  FakeServices_c s;
  s.m_bValidation = false;  // would end start-up if asked
  // The login options put the run in login mode, which skips the question. The refusal set above
  // would otherwise end start-up with the same exit code 0, so the calls checked below tell the
  // two apart.
  EXPECT_EQ(Run(s, {"um", "-username", "joe", "-password", "secret"}), 0);
  EXPECT_TRUE(g_LoginMode);
  EXPECT_FALSE(s.Called("ConfirmRDBValidation"));
  EXPECT_TRUE(s.Called("StartPatchThread"));
}

TEST_F(UpdateManagerMainTest, DirectX11PreferenceFallsBackWithoutHardware) {
  const String name("RenderSetting_DirectXVersion");
  for (bool bHardware : {false, true}) {
    // Written again in each round, as the round without hardware ends with the value changed from
    // 1 to 0.
    DistributedValue_c::AddVariable(name, Variant(int32_t(1)), true);
    InitProcessDefaults();
    unsetenv(k_CommandLineVariable);
    FakeServices_c s;
    s.m_bDirectX11 = bHardware;
    Run(s);
    // With hardware the preference 1 stays; without it the run itself writes 0 back to the
    // variable.
    EXPECT_EQ(DistributedValue_c::GetDValue(name).GetInt32(), bHardware ? 1 : 0);
  }
  DistributedValue_c::DeleteVariable(name);
}

TEST_F(UpdateManagerMainTest, AQuitFromAnotherThreadGetsOneMorePass) {
  FakeServices_c s;
  s.m_nActOnTick = 3;
  // Joining inside the tick makes sure the quit is posted before tick 3 returns, so the number of
  // passes doesn't depend on thread timing.
  s.m_fnOnTick = [] { std::thread([] { MessagePump_c::GetInstance().PostQuit(7); }).join(); };
  EXPECT_EQ(Run(s), 7);
  // The quit posted during tick 3 is seen by the next drain, which still ticks and renders once.
  EXPECT_EQ(s.m_nTicks, 4);
  EXPECT_EQ(s.m_nRenders, 4);
  // The loop asks for a wait of 10 ms in each pass, including the last one after the quit was
  // seen.
  EXPECT_EQ(s.m_nWaits, (std::vector<int32_t>{10, 10, 10, 10}));
}

TEST_F(UpdateManagerMainTest, ACloseRequestEndsTheLoopWithCodeZero) {
  FakeServices_c s;
  s.m_fnOnTick = [] {
    vkWindow_n::WindowEvent_s e;
    e.m_eType = vkWindow_n::e_WindowEventClose;
    // Posted in tick 1, after that pass has drained the pump, so the event is dispatched at the
    // start of the second pass. No quit is posted here: it has to come from the real
    // DispatchEvent.
    MessagePump_c::GetInstance().PostEvent(e);  // as SIGTERM does
  };
  EXPECT_EQ(Run(s), 0);
  EXPECT_TRUE(s.Called("DispatchEvent"));
  EXPECT_TRUE(s.Called("SaveIndices:forced"));
  EXPECT_EQ(s.m_nTicks, 2);  // the close's quit comes out of the same drain: one more pass
}

TEST(RunMainLoopTest, TheRealWaitWakesAtOnceForAQuitFromAnotherThread) {
  MessagePump_c& cPump = MessagePump_c::GetInstance();
  cPump.Clear();
  class Loop_c : public UpdateManagerServices_c {
   public:
    int m_nTicks = 0, m_nRenders = 0;
    std::string m_cHashedPath;
    std::chrono::steady_clock::duration m_Longest{};
    void UpdateTimers() override { ++m_nTicks; }
    // No start-up runs here to create a window, so the loop is told that there is one.
    bool HasWindow() override { return true; }
    void RenderFrame() override { ++m_nRenders; }
    void WaitForInput(int32_t) override {
      const auto t0 = std::chrono::steady_clock::now();
      // The first wait far longer than the loop's; the pass after the quit waits as the loop does.
      MessagePump_c::GetInstance().Wait(m_nTicks == 1 ? 60000 : 10);
      // The longest wait is kept, since the short one in the second pass would otherwise hide the
      // first.
      m_Longest = std::max(m_Longest, std::chrono::steady_clock::now() - t0);
    }
  } cLoop;
  std::thread poster([] {
    // Gives the loop time to enter its first wait. A quit posted before the first drain would end
    // the loop after one pass, and the counts below would not hold.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    MessagePump_c::GetInstance().PostQuit(0);
  });
  EXPECT_EQ(RunMainLoop(cLoop), 0);
  // Needed before the end of the test: destroying a thread that is still joinable terminates the
  // program.
  poster.join();
  EXPECT_EQ(cLoop.m_nTicks, 2);  // the pass that waited, then the pass after the quit
  EXPECT_EQ(cLoop.m_nRenders, 2);
  // A quit that failed to wake the pump would let the first wait run its full 60 seconds. The
  // limit of 30 lies well below that and far above the 20 ms before the quit is posted.
  EXPECT_LT(cLoop.m_Longest, std::chrono::seconds(30));
  // Leaves no event or quit behind for a later test in the same process.
  cPump.Clear();
}
