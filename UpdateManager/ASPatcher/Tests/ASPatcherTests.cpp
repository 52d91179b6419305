/*
 * Exercises the patcher's text formatting and its state object, then its web pages and its locking
 * under threads. The formatting tests are plain tables; the others build a real ASPatcher, call
 * its setters, drive its tick by hand through EventTimer::Update and judge the outcome from
 * TakeSnapshot. The fixture redirects process-wide state (current folder, assert handler, sound
 * hook, message pump) into places the tests can read, and puts it back afterwards. A derived
 * fixture adds a local HTTP server and the download manager, which has to be shut down before the
 * patcher is destroyed.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CoreDebug/Assert.h"
#include "CoreHTTPManager/HTTPManager.h"
#include "CoreUtils/EventTimer.h"
#include "Platform/Window/MessagePump.h"
#include "TestSupport/HttpTestServer.h"
#include "TestSupport/TempDir.h"
#include "UpdateManager/ASPatcher/ASPatcher.h"
#include "UpdateManager/Application/ByteSize.h"
#include "UpdateManager/Application/PatcherTexts.h"
#include "UpdateManager/Application/UpdateManagerGlobals.h"

namespace {

using namespace std::chrono_literals;
using testsupport::HttpAction_s;
using testsupport::HttpTestServer_c;

// Upper limit for the waits on the server and on delivery. They poll a condition, so a passing run
// goes on as soon as it holds.
constexpr auto k_Wait = 10s;

// ---- Byte sizes and the progress line ----

TEST(PatcherByteSizeTest, UnitEdgesAndExamples) {
  struct Case_s {
    uint64_t nBytes;
    const char* pzText;
  } aCases[] = {
      {0, "0 bytes"},          {532, "532 bytes"},     {1023, "1023 bytes"},  {1024, "1.00 KB"},
      {1239, "1.20 KB"},  // cut, never rounded up
      {1240, "1.21 KB"},       {10239, "9.99 KB"},     {10240, "10.0 KB"},    {102399, "99.9 KB"},
      {102400, "100 KB"},      {1023999, "999 KB"},    {1024000, "0.97 MB"},  // 1000 KB and more go to the next unit
      {1048576, "1.00 MB"},    {12897485, "12.3 MB"},  {128974848, "123 MB"}, {1ull << 30, "1.00 GB"},
      {1ull << 40, "1.00 TB"}, {~0ull, "16777215 TB"},
  };
  for (const Case_s& c : aCases) EXPECT_EQ(StrFormatByteSize(c.nBytes).GetStdString(), c.pzText) << c.nBytes;
}

TEST(PatcherProgressLineTest, Table) {
  // The statistics are given by position: bytes expected, bytes arrived, the two counts shown as
  // 1/2, bytes per second, and seconds left. A speed from 1 to 262144 shows as unpacking, a higher
  // one as a rate, and zero drops that part. Time left is shown from 1 to 356400 seconds (99 *
  // 3600); zero and larger values give dashes, which also catches a negative estimate stored as
  // unsigned.
  struct Case_s {
    const char* pzName;
    PatcherDownloadStatistics_s cStats;
    const char* pzLine;
    float fFraction;
  } aCases[] = {
      {"nothing expected", {0, 0, 0, 0, 0, 0}, "", 1.0f},
      {"nothing expected, bytes arrived", {0, 500, 1, 1, 0, 0}, "", 1.0f},
      {"nothing arrived", {1000, 0, 0, 3, 0, 0}, "", 0.0f},
      {"speed at the edge unpacks",
       {2048, 1024, 1, 2, 262144, 60},
       "1.00 KB/2.00 KB  -  1/2  -  Unpacking...  -  00:01:00",
       0.5f},
      {"speed above the edge",
       {2048, 1024, 1, 2, 262145, 60},
       "1.00 KB/2.00 KB  -  1/2  -  256 KB/s  -  00:01:00",
       0.5f},
      {"no speed", {2048, 1024, 1, 2, 0, 3661}, "1.00 KB/2.00 KB  -  1/2  -  01:01:01", 0.5f},
      {"99 hours", {2048, 1024, 1, 2, 0, 356400}, "1.00 KB/2.00 KB  -  1/2  -  99:00:00", 0.5f},
      {"past 99 hours", {2048, 1024, 1, 2, 0, 356401}, "1.00 KB/2.00 KB  -  1/2  -  --:--:--", 0.5f},
      {"no time left", {2048, 1024, 1, 2, 0, 0}, "1.00 KB/2.00 KB  -  1/2  -  --:--:--", 0.5f},
      {"negative estimate", {2048, 1024, 1, 2, 0, 0xFFFFFFFFu}, "1.00 KB/2.00 KB  -  1/2  -  --:--:--", 0.5f},
      {"more than expected is clamped", {1024, 2048, 2, 2, 0, 5}, "2.00 KB/1.00 KB  -  2/2  -  00:00:05", 1.0f},
  };
  for (const Case_s& c : aCases) {
    // Both outputs start with values no row expects, so a row with an empty line fails if the
    // builder returns early without writing them.
    String cLine("stale");
    float fFraction = -1.0f;
    BuildPatcherProgressLine(c.cStats, cLine, fFraction);
    EXPECT_EQ(cLine.GetStdString(), c.pzLine) << c.pzName;
    EXPECT_FLOAT_EQ(fFraction, c.fFraction) << c.pzName;
  }
}

// ---- The patcher object ----

class FakeProgressSource_c : public PatcherProgressSource_i {
 public:
  // Atomic, so the phase can be switched while another thread runs the tick. The statistics have
  // no such protection and stay as they are once the source is in use.
  std::atomic<bool> m_bPhase{true};
  PatcherDownloadStatistics_s m_cStats{2048, 1024, 1, 2, 0, 60};
  bool IsDownloadPhase() override { return m_bPhase.load(); }
  void GetStatistics(PatcherDownloadStatistics_s& o) override { o = m_cStats; }
};

std::vector<std::string>* s_pReports = nullptr;
// Stands in for the assert handler and keeps each message, with a suffix when the silent flag is
// set, so one string comparison checks both. Answering with continue lets the test go on after a
// fatal error is reported.
int RecordReport(const char* pzMessage, const char*, int32_t, uint32_t nFlags) {
  if (s_pReports != nullptr)
    s_pReports->push_back(std::string(pzMessage) + ((nFlags & e_AssertSilent) ? "|silent" : ""));
  return e_AssertContinue;
}

std::vector<std::string> s_cSounds;
void RecordSound(const char* pzPath) { s_cSounds.push_back(pzPath); }

class ASPatcherTest : public ::testing::Test {
 protected:
  // Each test runs inside its own temporary folder, because the marker file and the install folder
  // are resolved there. s_pReports is set before the handler is installed, so no report is lost.
  void SetUp() override {
    InitProcessDefaults();
    m_OldDir = std::filesystem::current_path();
    std::filesystem::current_path(m_Dir.Path());
    g_InstallFolder = String(m_Dir.Str() + "/");
    s_pReports = &m_cReports;
    m_pPreviousHandler = SetAssertHandler(&RecordReport);
    AssertResetSites();
    // The "already reported" mark is static and outlives a patcher. Left over from an earlier
    // test, it would suppress the report that the fatal error test counts.
    ASPatcher::ResetFatalReportedForTests();
    ASPatcher::SetSoundHook(&RecordSound);
    s_cSounds.clear();
    vkWindow_n::MessagePump_c::GetInstance().Clear();
  }
  // Undoes SetUp and StartDownloads; nearly all of this is static or global and would leak into
  // the next test. The handler is restored before s_pReports is cleared, and the current folder is
  // left before m_Dir goes, since Windows won't remove a folder that is in use as the current one.
  void TearDown() override {
    HTTPManager_c::GetInstance().Shutdown();
    HTTPDelivery_c::SetRetryDelayForTests(2);
    ASPatcher::SetProgressSource(nullptr);
    ASPatcher::SetSoundHook(nullptr);
    SetAssertHandler(m_pPreviousHandler);
    s_pReports = nullptr;
    vkWindow_n::MessagePump_c::GetInstance().Clear();
    std::filesystem::current_path(m_OldDir);
    InitProcessDefaults();
  }
  // With no retries and no delay, a failed answer such as a 404 is final at once. The ASSERT
  // leaves only this helper, not the SetUp that called it.
  void StartDownloads() {
    HTTPDelivery_c::SetRetryDelayForTests(0);
    HTTPManager_c::GetInstance().SetMaxRetries(0);
    ASSERT_TRUE(HTTPManager_c::GetInstance().Initialise());
  }
  // Only the existence of this file matters: the tests create it empty, and it means the licence
  // still has to be shown.
  std::string StateFile() const { return m_Dir.File("PatcherState.bin"); }

  testsupport::TempDir_c m_Dir;
  std::filesystem::path m_OldDir;
  std::vector<std::string> m_cReports;
  AssertHandler_t m_pPreviousHandler = nullptr;
};

TEST_F(ASPatcherTest, SettersStoreAndMarkChanged) {
  ASPatcher cPatcher;
  EXPECT_EQ(ASPatcher::GetInstance(), &cPatcher);
  ASPatcher::Snapshot_s s = cPatcher.TakeSnapshot();
  EXPECT_FALSE(s.m_bStatusTextChanged || s.m_bProgressChanged || s.m_bShowEULA || s.m_bEULARequested);
  EXPECT_TRUE(s.m_bRDBStatus);

  // No tick runs between these setters and the snapshot, so every change flag they raise is still
  // up when it is checked.
  cPatcher.SetStatusText(8);
  cPatcher.SetProgress(1.5f, "over");
  cPatcher.SetTotalDownloadSize(1048576);
  cPatcher.SetValidatingRDB(true);
  cPatcher.NotifyBundleGroupsUpdated();
  s = cPatcher.TakeSnapshot();
  EXPECT_EQ(s.m_sStatusText.GetStdString(), "Patching resource database...");
  EXPECT_TRUE(s.m_bStatusTextChanged);
  EXPECT_FLOAT_EQ(s.m_fProgress, 1.0f);  // clamped
  EXPECT_EQ(s.m_sProgressText.GetStdString(), "over");
  EXPECT_EQ(s.m_sDownloadSize.GetStdString(), "1.00 MB");
  EXPECT_TRUE(s.m_bDownloadSizeChanged && s.m_bValidatingRDB && s.m_bValidatingRDBChanged && s.m_bBundleGroupsChanged);

  cPatcher.SetStatusText(0);
  EXPECT_EQ(cPatcher.TakeSnapshot().m_sStatusText.GetStdString(), "");
}

TEST_F(ASPatcherTest, TickBuildsTheLineOnlyInADownloadPhase) {
  // Declared before the patcher so that it outlives it; the tick reads the source through a static
  // pointer.
  FakeProgressSource_c cSource;
  ASPatcher cPatcher;
  EventTimer::Update();  // no source: nothing
  EXPECT_FALSE(cPatcher.TakeSnapshot().m_bProgressChanged);
  ASPatcher::SetProgressSource(&cSource);
  cSource.m_bPhase = false;
  EventTimer::Update();
  EXPECT_FALSE(cPatcher.TakeSnapshot().m_bProgressChanged);
  EXPECT_FALSE(cPatcher.GetPatchStarted());
  EXPECT_EQ(cPatcher.TakeSnapshot().m_sProgressText.GetStdString(), "");
  cSource.m_bPhase = true;
  EventTimer::Update();  // built, emitted and its flag cleared in the one tick
  const ASPatcher::Snapshot_s s = cPatcher.TakeSnapshot();
  EXPECT_FALSE(s.m_bProgressChanged);
  EXPECT_TRUE(cPatcher.GetPatchStarted());
  EXPECT_EQ(s.m_sProgressText.GetStdString(), "1.00 KB/2.00 KB  -  1/2  -  00:01:00");
  EXPECT_FLOAT_EQ(s.m_fProgress, 0.5f);
}

// Checks what a fatal error locks. Status text, progress and progress text ignore later setters,
// while the download size still follows: 2048 gives 2.00 KB.
TEST_F(ASPatcherTest, FatalErrorFreezesStatusAndProgressButNotTheSize) {
  FakeProgressSource_c cSource;
  ASPatcher::SetProgressSource(&cSource);
  ASPatcher cPatcher;
  cPatcher.SetValidatingRDB(true);
  cPatcher.FatalError(116);
  cPatcher.SetProgress(0.7f, "later");
  cPatcher.SetStatusText(8);
  cPatcher.SetStatusString("later");
  cPatcher.SetTotalDownloadSize(2048);
  // Taken before the tick below, so its flags are the ones the calls above left behind.
  ASPatcher::Snapshot_s s = cPatcher.TakeSnapshot();
  EventTimer::Update();  // the tick builds no line after a fatal error
  EXPECT_EQ(cPatcher.TakeSnapshot().m_sProgressText.GetStdString(), "");
  EXPECT_EQ(s.m_sStatusText.GetStdString(),
            "Fatal Error: Not all resources were downloaded correctly. Please restart the Update Manager.");
  EXPECT_EQ(s.m_sProgressText.GetStdString(), "");
  EXPECT_FLOAT_EQ(s.m_fProgress, 0.0f);
  EXPECT_TRUE(s.m_bFatalError && s.m_bPatchingDoneChanged && s.m_bProgressChanged && s.m_bStatusTextChanged);
  EXPECT_TRUE(s.m_bValidatingRDBChanged);  // set before, still there for the next tick
  EXPECT_EQ(s.m_sDownloadSize.GetStdString(), "2.00 KB");
  ASSERT_EQ(m_cReports.size(), 1u);
  EXPECT_EQ(m_cReports[0],
            "false\nPatcher fatal error: Fatal Error: Not all resources were downloaded correctly. Please restart the "
            "Update Manager.\n|silent");

  // A second fatal error keeps the first text, signals done again and reports nothing new.
  cPatcher.FatalError(107);
  s = cPatcher.TakeSnapshot();
  EXPECT_NE(s.m_sStatusText.GetStdString().find("Not all resources"), std::string::npos);
  EXPECT_TRUE(s.m_bPatchingDoneChanged);
  EXPECT_EQ(m_cReports.size(), 1u);
  EXPECT_TRUE(ASPatcher::WasFatalErrorReported());

  // PatchingDone after a fatal error: still the done signal, nothing unfreezes.
  cPatcher.PatchingDone();
  // Without the fatal error PatchingDone would have set the progress to 1.
  EXPECT_FLOAT_EQ(cPatcher.TakeSnapshot().m_fProgress, 0.0f);
}

TEST_F(ASPatcherTest, PatchingDoneInLoginModeRequestsTheLaunchAndQuits) {
  // The login round deletes the marker and the sounds add up, so each round prepares its state
  // again. A new patcher is needed too, as the marker is read at construction. By hand, the
  // marker, the licence flag and the pump stay untouched; in login mode the marker goes, the
  // launch is requested and a quit is posted.
  for (bool bLogin : {false, true}) {
    SCOPED_TRACE(bLogin ? "login" : "by hand");
    ASSERT_TRUE(testsupport::WriteFile(StateFile(), ""));
    g_LoginMode = bLogin;
    g_GameLaunchRequested = false;
    s_cSounds.clear();
    vkWindow_n::MessagePump_c::GetInstance().Clear();
    ASPatcher cPatcher;  // the licence is pending; no endpoint: answered empty at once
    EXPECT_TRUE(cPatcher.GetShowEULAFlag());
    cPatcher.PatchingDone();
    const ASPatcher::Snapshot_s s = cPatcher.TakeSnapshot();
    EXPECT_EQ(s.m_sStatusText.GetStdString(), "Client is now up-to-date.");
    EXPECT_FLOAT_EQ(s.m_fProgress, 1.0f);
    EXPECT_TRUE(s.m_bPatchingDoneChanged);
    ASSERT_EQ(s_cSounds.size(), 1u);
    EXPECT_EQ(s_cSounds[0], "Data/data/gui_patching_done.wav");
    EXPECT_EQ(g_GameLaunchRequested.load(), bLogin);
    EXPECT_EQ(std::filesystem::exists(StateFile()), !bLogin);
    EXPECT_EQ(s.m_bShowEULA, !bLogin);
    EXPECT_EQ(vkWindow_n::MessagePump_c::GetInstance().IsQuitPending(), bLogin);
  }
}

// Headless, the first fatal error asks the main loop to end with its exit status;
// with a window the player closes it, so nothing is asked.
TEST_F(ASPatcherTest, AFatalErrorEndsAHeadlessRunWithItsExitStatus) {
  vkWindow_n::MessagePump_c& cPump = vkWindow_n::MessagePump_c::GetInstance();
  cPump.Clear();
  ASPatcher cPatcher;
  EXPECT_FALSE(ASPatcher::QuitAfterFatalWhenHeadless(true));  // no fatal error yet
  cPatcher.FatalError(116);
  cPatcher.FatalError(102);  // a later one changes nothing
  // The first error number is kept, and it becomes the exit code: 116 here, not the later 102.
  EXPECT_EQ(ASPatcher::GetFirstFatalError(), 116u);
  EXPECT_FALSE(ASPatcher::QuitAfterFatalWhenHeadless(false));
  EXPECT_FALSE(cPump.IsQuitPending());
  EXPECT_TRUE(ASPatcher::QuitAfterFatalWhenHeadless(true));
  vkWindow_n::WindowEvent_s cEvent;
  // IsQuitPending alone would not show the code, so the event itself is taken from the pump.
  ASSERT_TRUE(cPump.PeekEvent(cEvent));
  EXPECT_EQ(cEvent.m_eType, vkWindow_n::e_WindowEventQuit);
  EXPECT_EQ(cEvent.m_nCode, 116);
  cPump.Clear();
}

// The flag and the file move together: raising it creates the marker and also requests the licence
// text, lowering it deletes the marker. A licence left unanswered is therefore still pending for
// the next patcher.
TEST_F(ASPatcherTest, LicenceFlagFollowsTheMarkerFile) {
  ASPatcher cPatcher;
  EXPECT_FALSE(cPatcher.GetShowEULAFlag());
  cPatcher.SetShowEULAFlag(true);
  EXPECT_TRUE(std::filesystem::exists(StateFile()));
  EXPECT_TRUE(cPatcher.TakeSnapshot().m_bEULARequested);
  cPatcher.SetShowEULAFlag(false);
  EXPECT_FALSE(std::filesystem::exists(StateFile()));
  EXPECT_FALSE(cPatcher.GetShowEULAFlag());
}

// Counts living objects, so a test can tell whether the patcher's queue let go of its banners.
class CountedBanner_c : public BannerNode {
 public:
  static inline int s_nAlive = 0;
  CountedBanner_c() { ++s_nAlive; }
  ~CountedBanner_c() override { --s_nAlive; }
};

TEST_F(ASPatcherTest, DestructionStopsTheTickAndReleasesQueuedBanners) {
  {
    // No tick runs in this scope, so both banners are still queued when the destructor has to
    // release them.
    ASPatcher cPatcher;
    cPatcher.AddBanner(Ptr_c<BannerNode>::Adopt(new CountedBanner_c));
    cPatcher.AddBanner(Ptr_c<BannerNode>::Adopt(new CountedBanner_c));
    EXPECT_EQ(CountedBanner_c::s_nAlive, 2);
  }
  EXPECT_EQ(CountedBanner_c::s_nAlive, 0);
  EXPECT_EQ(ASPatcher::GetInstance(), nullptr);
  EventTimer::Update();  // no tick of a destroyed object
}

// ---- The pages, against a local server ----

class ASPatcherPagesTest : public ASPatcherTest {
 protected:
  // The addresses must be set before a patcher exists, because its constructor already requests
  // the patch notes. The folder name holds an ampersand and a space on purpose, to show the
  // encoding as %26 and %20.
  void SetUp() override {
    ASPatcherTest::SetUp();
    g_Config.SetValue("Universe/Client/EulaURL", m_Server.Url("/eula.php"));
    g_Config.SetValue("Universe/Client/PatchNotesURL", m_Server.Url("/patchnotes.php"));
    g_Config.SetValue("Universe/Client/HttpPatchFolder", "a&b c");
    g_Config.SetValue("Universe/Client/EulaRevision", "7");
    g_LanguageCode = "en";
    StartDownloads();
  }
  // The download manager stops before the object goes: its notifiers hold it.
  void TearDown() override {
    HTTPManager_c::GetInstance().Shutdown();
    m_pPatcher.reset();
    // g_Config outlives the fixture, and later tests must not be sent to a server that has gone.
    // The base TearDown then calls Shutdown once more, so a repeated Shutdown has to be harmless.
    for (const char* pz : {"EulaURL", "PatchNotesURL", "HttpPatchFolder", "EulaRevision"})
      g_Config.SetValue(std::string("Universe/Client/") + pz, "");
    ASPatcherTest::TearDown();
  }
  // Polls one snapshot flag, chosen by member pointer, and returns false on timeout. This works
  // because taking a snapshot doesn't clear flags and the page tests run no tick, which would.
  bool WaitFor(ASPatcher& cPatcher, bool ASPatcher::Snapshot_s::*pFlag) {
    return testsupport::WaitFor([&] { return cPatcher.TakeSnapshot().*pFlag; }, k_Wait);
  }

  // Kept on the heap so that TearDown can destroy it after the download manager has stopped.
  // Server answers must be prepared before this call, since construction sends requests.
  ASPatcher& MakePatcher() {
    m_pPatcher = std::make_unique<ASPatcher>();
    return *m_pPatcher;
  }

  HttpTestServer_c m_Server;
  std::unique_ptr<ASPatcher> m_pPatcher;
};

TEST_F(ASPatcherPagesTest, LeftoverMarkerRequestsTheLicenceAtConstruction) {
  m_Server.SetContent("/eula.php", "  <p>Licence</p>\r\n<p>terms</p>\n ");
  m_Server.SetContent("/patchnotes.php", "\n Notes\nline two \n");
  ASSERT_TRUE(testsupport::WriteFile(StateFile(), ""));
  ASPatcher& cPatcher = MakePatcher();
  EXPECT_TRUE(cPatcher.GetShowEULAFlag());
  ASSERT_TRUE(WaitFor(cPatcher, &ASPatcher::Snapshot_s::m_bEULAReceived));
  ASSERT_TRUE(WaitFor(cPatcher, &ASPatcher::Snapshot_s::m_bPatchNotesChanged));
  const ASPatcher::Snapshot_s s = cPatcher.TakeSnapshot();
  // The licence loses its line breaks as well as the blanks at both ends; the notes are only
  // trimmed at the ends.
  EXPECT_EQ(s.m_sEULAText.GetStdString(), "<p>Licence</p><p>terms</p>");
  EXPECT_TRUE(s.m_bEULATextChanged);
  EXPECT_EQ(s.m_sPatchNotes.GetStdString(), "Notes\nline two");  // line breaks kept
  // Returns true once the text is there, and sends nothing: the log still shows a single licence
  // request below.
  EXPECT_TRUE(cPatcher.RequestEULA());

  // Query values arrive percent-encoded.
  ASSERT_EQ(m_Server.Log().CountFor("/eula.php?Format=html&UniverseName=a%26b%20c&Language=en&Revision=7"), 1u);
  EXPECT_EQ(m_Server.Log().CountFor("/patchnotes.php?UniverseName=a%26b%20c&Language=en"), 1u);
}

// A 404 ends the wait like a real answer, with an empty text and the changed flag raised. From
// then on RequestEULA returns true, and even raising the licence flag, which normally requests the
// text, sends no second request.
TEST_F(ASPatcherPagesTest, FailedLicenceCountsAsReceivedAndIsNeverSentAgain) {
  m_Server.ScriptAlways("/eula.php", HttpAction_s::Status(404));
  ASPatcher& cPatcher = MakePatcher();
  EXPECT_FALSE(cPatcher.RequestEULA());
  EXPECT_FALSE(cPatcher.RequestEULA());  // requested once
  ASSERT_TRUE(WaitFor(cPatcher, &ASPatcher::Snapshot_s::m_bEULAReceived));
  const ASPatcher::Snapshot_s s = cPatcher.TakeSnapshot();
  EXPECT_EQ(s.m_sEULAText.GetStdString(), "");
  EXPECT_TRUE(s.m_bEULATextChanged);
  EXPECT_TRUE(cPatcher.RequestEULA());
  cPatcher.SetShowEULAFlag(true);
  // Counting at once could miss a request still under way, so the tasks have to drain first.
  EXPECT_TRUE(testsupport::WaitFor([&] { return HTTPManager_c::GetInstance().GetTaskCount(3) == 0; }, k_Wait));
  size_t nLicence = 0;
  for (const testsupport::HttpRequest_s& r : m_Server.Log().Requests())
    if (r.path.rfind("/eula.php", 0) == 0) ++nLicence;
  EXPECT_EQ(nLicence, 1u);
}

TEST_F(ASPatcherPagesTest, NotesArrivingAfterAFatalErrorAreNotStored) {
  m_Server.Script("/patchnotes.php?UniverseName=a%26b%20c&Language=en", HttpAction_s::Hold());
  m_Server.SetContent("/patchnotes.php", "Notes");
  ASPatcher& cPatcher = MakePatcher();
  // The request must be at the server, with its answer held, before the error is raised. That
  // fixes the order: request, fatal error, answer.
  ASSERT_TRUE(m_Server.Log().WaitForCount(1, k_Wait));
  cPatcher.FatalError(105);
  m_Server.ReleaseHeld();
  // Delivery has begun once the history records the answer (a page is in no
  // statistic); the stop waits for its notifier.
  ASSERT_TRUE(testsupport::WaitFor(
      [&] {
        HTTPHistory_t cHistory;
        HTTPManager_c::GetInstance().GetStatistics().GetDownloadHistory(cHistory);
        return !cHistory.empty() && cHistory.back().m_nResponseCode == 200;
      },
      k_Wait));
  HTTPManager_c::GetInstance().Shutdown();
  const ASPatcher::Snapshot_s s = cPatcher.TakeSnapshot();
  // The history has shown a 200, so empty notes mean the answer was dropped, not that it never
  // came.
  EXPECT_EQ(s.m_sPatchNotes.GetStdString(), "");
  EXPECT_FALSE(s.m_bPatchNotesChanged);
}

// ---- Threads ----

TEST_F(ASPatcherTest, SettersFromTwoThreadsWhileTheTickRuns) {
  FakeProgressSource_c cSource;
  ASPatcher::SetProgressSource(&cSource);
  ASPatcher cPatcher;
  std::atomic<bool> bStop{false};
  auto fnWriter = [&](uint32_t nId) {
    for (int i = 0; i < 2000; ++i) {
      cPatcher.SetStatusText(nId);
      cPatcher.SetProgress(static_cast<float>(i) / 2000.0f, "p");
      cPatcher.SetTotalDownloadSize(static_cast<uint64_t>(i) * 1000);
      cPatcher.AddBanner(Ptr_c<BannerNode>::Adopt(new BannerNode));
    }
  };
  std::thread cA(fnWriter, 8u), cB(fnWriter, 9u);
  std::thread cFatal([&] {
    // The short sleep lets the error fall among the writers' calls instead of ahead of them.
    std::this_thread::sleep_for(1ms);
    cPatcher.FatalError(116);
  });
  int nTicks = 0;
  while (!bStop) {
    EventTimer::Update();
    (void)cPatcher.TakeSnapshot();
    // Ends the loop after 201 ticks, whether or not the writers are done.
    if (++nTicks > 200) bStop = true;
  }
  // All threads are joined before the snapshot, so the fatal error has certainly happened, and
  // before cPatcher goes, since they hold references to it.
  cA.join();
  cB.join();
  cFatal.join();
  const ASPatcher::Snapshot_s s = cPatcher.TakeSnapshot();
  EXPECT_TRUE(s.m_bFatalError);
  EXPECT_NE(s.m_sStatusText.GetStdString().find("Fatal Error"), std::string::npos);
  EXPECT_GE(s.m_fProgress, 0.0f);
  EXPECT_LE(s.m_fProgress, 1.0f);
}

}  // namespace
