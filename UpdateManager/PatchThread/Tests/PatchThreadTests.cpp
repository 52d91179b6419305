/*
 * Checks the order of a patch run by driving PatchThread_c one pass at a time with fakes in place
 * of its steps and downloads. The usual test puts the machine in a state, sets what the fakes will
 * answer, runs one pass on the test's own thread and then compares the next state, the recorded
 * step calls and the status text the patcher object shows. One test uses the real download manager
 * against a local HTTP server, and the tests near the end start the thread itself to see wakes and
 * stops. The fatal-error mark, the assert handler, the run host and the process globals outlive a
 * single test, so the fixture and the tests that change them put them back.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "CoreDebug/Assert.h"
#include "CoreHTTPManager/HTTPManager.h"
#include "TestSupport/HttpTestServer.h"
#include "TestSupport/RecordingPrintBackend.h"
#include "TestSupport/TempDir.h"
#include "UpdateManager/ASPatcher/ASPatcher.h"
#include "UpdateManager/Application/PatcherTexts.h"
#include "UpdateManager/Application/UpdateManagerGlobals.h"
#include "UpdateManager/PatchThread/PatchRunHost.h"
#include "UpdateManager/PatchThread/PatchRunReport.h"
#include "UpdateManager/PatchThread/PatchThread.h"

namespace {

using namespace std::chrono_literals;

// Has 32 characters, a length that passes the checks on both the root hash and the
// resource-database hash; the refused hashes in the tests are this text with one character less or
// more.
const String k_sHash32("0123456789abcdef0123456789abcdef");

// Records every step; answers are set per test. Steps may run on the patch thread.
class FakeSteps_c : public PatchSteps_i {
 public:
  // Guards m_cCalls only. Answers a test changes while the thread runs are atomics; the plain ones
  // have to be set before the thread starts.
  mutable std::mutex m_Lock;
  std::vector<std::string> m_cCalls;
  bool m_bQuickOk = false;
  String m_sRDBHash = k_sHash32;
  HashIndexChoice_e m_eChoice = e_HashIndexCurrent;
  bool m_bServicesStart = true;
  std::atomic<bool> m_bClientFilesOk{true};
  std::function<void(const PrepatchProgress_t&)> m_fnImport;
  // Given for both forms of RequeueMissingResources, so a test changes it between passes to play
  // resources that arrived in the meantime.
  std::atomic<uint32_t> m_nMissing{0};
  std::atomic<bool> m_bOutOfSpace{false};
  std::atomic<PatchFatal_e> m_eSaveFatal{e_FatalNone};

  void Call(const std::string& s) {
    std::lock_guard<std::mutex> cLock(m_Lock);
    m_cCalls.push_back(s);
  }
  // Compares the whole text, arguments included: after "SaveIndices:forced" alone, asking for
  // "SaveIndices" gives false.
  bool Called(const std::string& s) const {
    std::lock_guard<std::mutex> cLock(m_Lock);
    return std::find(m_cCalls.begin(), m_cCalls.end(), s) != m_cCalls.end();
  }
  void Clear() {
    std::lock_guard<std::mutex> cLock(m_Lock);
    m_cCalls.clear();
  }

  void SavePreferences() override { Call("SavePreferences"); }
  void QueuePatchDescription() override { Call("QueuePatchDescription"); }
  // Answers without reporting e_OutcomeClientFilesHandled, even when it returns true, so a test
  // that needs the run to go past the scan reports that outcome itself.
  bool InitQuickScan(const String& cList, const String& cRoot, const SpecialFiles_t&) override {
    Call("Quick:" + cList.GetStdString() + ":" + cRoot.GetStdString());
    return m_bQuickOk;
  }
  void InitNormalScan(const String& cList, const String& cRoot) override {
    Call("Normal:" + cList.GetStdString() + ":" + cRoot.GetStdString());
  }
  bool FinishClientFiles() override {
    Call("FinishClientFiles");
    return m_bClientFilesOk.load();
  }
  String GetRDBHash() override { return m_sRDBHash; }
  void LoadBundleGroups() override { Call("LoadBundleGroups"); }
  // Leaves no entry in the call list; the choice shows in what follows it, for example
  // "QueueHashIndex:1" for e_HashIndexFull.
  HashIndexChoice_e ChooseHashIndex(const String&) override { return m_eChoice; }
  void QueueHashIndex(HashIndexChoice_e e) override { Call("QueueHashIndex:" + std::to_string(e)); }
  void ImportPrepatches(PrepatchProgress_t fnProgress) override {
    Call("ImportPrepatches");
    // Without a function set by the test, the import ends at once and reports no progress.
    if (m_fnImport) m_fnImport(fnProgress);
  }
  void QueueMissingResources(RDBHashIndex_c&) override { Call("QueueMissingResources"); }
  void CollectBundleResources() override { Call("CollectBundleResources"); }
  uint32_t RequeueMissingResources(RDBHashIndex_c&, bool bQueue) override {
    Call(bQueue ? "Requeue" : "CountMissing");
    return m_nMissing.load();
  }
  RDBStoreFailure_e GetStoreFailure() override { return m_bOutOfSpace.load() ? e_StoreOutOfSpace : e_StoreOk; }
  void StopDownloads() override { Call("StopDownloads"); }
  // Gives the same answer for forced and plain saves, so one value can fail the save of a busy
  // pass as well as the last one of the run.
  PatchFatal_e SaveIndices(bool bForce) override {
    Call(bForce ? "SaveIndices:forced" : "SaveIndices");
    return m_eSaveFatal.load();
  }
  bool RebuildResourceDatabase(bool bCompact) override {
    // Shares m_bServicesStart with SelectPatchServer, so one flag makes both a validation and a
    // restart fail to bring the services back.
    Call(bCompact ? "Rebuild:compact" : "Rebuild:plain");
    return m_bServicesStart;
  }
  void ShutdownServices() override { Call("ShutdownServices"); }
  bool SelectPatchServer() override {
    Call("SelectPatchServer");
    return m_bServicesStart;
  }
  void WriteStatusFile(int32_t n) override { Call("WriteStatusFile:" + std::to_string(n)); }
  void DeleteStatusFile() override { Call("DeleteStatusFile"); }
};

// Moves no data: the counts change only when a test or ResetStatistics writes them. Setting
// m_nTasks to 0 wakes nobody, so a test on the running thread also has to signal the event in
// m_pIdleWake.
class FakeDownloads_c : public PatchDownloads_i {
 public:
  std::atomic<int> m_nTasks{0};
  std::atomic<uint32_t> m_nFailed{0};
  std::atomic<int> m_nResets{0};
  int GetTaskCount() override { return m_nTasks.load(); }
  // Clears the failures along with counting the reset, so a test can tell whether the run looked
  // at a failure before or after it.
  void ResetStatistics() override {
    ++m_nResets;
    m_nFailed = 0;
  }
  uint32_t GetFilesFailed() override { return m_nFailed.load(); }
  uint64_t GetBytesTotal() override { return 3 * 1024; }
  void SetIdleWake(AutoResetEvent* pEvent) override { m_pIdleWake.store(pEvent); }
  // Keeps the event handed over by the patch thread, so that a test can signal it in the download
  // manager's place.
  std::atomic<AutoResetEvent*> m_pIdleWake{nullptr};
};

// Answers each assertion report with e_AssertContinue, so that a test runs on to its own checks.
int IgnoreReport(const char*, const char*, int32_t, uint32_t) { return e_AssertContinue; }
void NoSound(const char*) {}

class PatchThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InitProcessDefaults();
    // Ends in a slash because the scan's list path is expected as this text with "FileHashes"
    // directly behind it.
    g_InstallFolder = String("/install/");
    m_pPreviousHandler = SetAssertHandler(&IgnoreReport);
    AssertResetSites();
    // The mark is reset through a static call and belongs to no single patcher object; left over
    // from an earlier test, it would make MayLaunchGame answer false here.
    ASPatcher::ResetFatalReportedForTests();
    ASPatcher::SetSoundHook(&NoSound);
    m_cThread.SetSteps(&m_cSteps);
    m_cThread.SetDownloads(&m_cDownloads);
    m_pPatcher = std::make_unique<ASPatcher>();
  }
  void TearDown() override {
    // Comes before the patcher is destroyed: a test that ended early may leave the thread running,
    // and its passes still report to the patcher and call the fakes.
    m_cThread.Stop();
    m_pPatcher.reset();
    ASPatcher::SetSoundHook(nullptr);
    SetAssertHandler(m_pPreviousHandler);
    InitProcessDefaults();
  }
  // One pass from `eState`.
  void PassFrom(PatchThreadState_e eState) {
    // Changes only the state, so validation and restart requests made before still stand. One pass
    // may cross several states: with a current index, e_PatchThreadCheckRDB goes through
    // e_PatchThreadUpdatingIndices and ends in e_PatchThreadQueueResources.
    m_cThread.SetStateForTests(eState);
    m_cThread.RunPass();
  }
  // Replaces the whole description. Null leaves it empty, which the run treats both as a missing
  // root hash and, after a validation, as no description having arrived.
  void SetRootHash(const char* pzHash) {
    std::map<String, String> cInfo;
    if (pzHash != nullptr) cInfo[String("RootHash")] = String(pzHash);
    m_cThread.SetPatchInfo(cInfo);
  }
  std::string Status() { return m_pPatcher->TakeSnapshot().m_sStatusText.GetStdString(); }
  bool Fatal() { return m_pPatcher->TakeSnapshot().m_bFatalError; }

  // The fakes are declared before the thread, so they are destroyed after it and the pointers it
  // holds stay valid for its whole life.
  FakeSteps_c m_cSteps;
  FakeDownloads_c m_cDownloads;
  PatchThread_c m_cThread;
  std::unique_ptr<ASPatcher> m_pPatcher;
  AssertHandler_t m_pPreviousHandler = nullptr;
};

TEST_F(PatchThreadTest, StartQueuesTheDescriptionAndWaits) {
  EXPECT_EQ(m_cThread.GetState(), e_PatchThreadStart);
  // No notifier exists behind the fake, so nothing reports an outcome and the run stays in
  // e_PatchThreadWaiting.
  m_cThread.RunPass();
  EXPECT_EQ(m_cThread.GetState(), e_PatchThreadWaiting);
  EXPECT_TRUE(m_cSteps.Called("SavePreferences"));
  EXPECT_TRUE(m_cSteps.Called("QueuePatchDescription"));
  EXPECT_EQ(Status(), "Downloading patch information...");
  m_cThread.RunPass();  // e_PatchThreadWaiting only waits
  EXPECT_EQ(m_cThread.GetState(), e_PatchThreadWaiting);
}

TEST_F(PatchThreadTest, RootHashIsCheckedBeforeTheScan) {
  // A missing key and a key of the wrong length are different fatal errors: no "RootHash" gives
  // 113, while 31 and 33 characters both give 110. The lengths on either side of 32 show that
  // neither shorter nor longer is accepted.
  struct Case_s {
    const char* pzName;
    const char* pzHash;  // null: no key
    uint32_t nFatal;     // 0: none
  } aCases[] = {
      {"missing", nullptr, 113},
      {"31 characters", "0123456789abcdef0123456789abcde", 110},
      {"33 characters", "0123456789abcdef0123456789abcdef0", 110},
  };
  for (const Case_s& c : aCases) {
    SCOPED_TRACE(c.pzName);
    // Each case gets a new patcher, so the status text and the fatal error read below are its own
    // and not the previous case's.
    m_pPatcher = nullptr;
    AssertResetSites();
    m_pPatcher = std::make_unique<ASPatcher>();
    SetRootHash(c.pzHash);
    m_cSteps.Clear();
    PassFrom(e_PatchThreadCheckFiles);
    // The hash is refused with the state already moved on, and the state then stays there; the
    // empty call list below shows that neither kind of scan was begun.
    EXPECT_EQ(m_cThread.GetState(), e_PatchThreadScanningFiles);
    String cExpected;
    GetPatcherText(cExpected, k_nPatcherTextGroup, c.nFatal);
    EXPECT_EQ(Status(), cExpected.GetStdString());
    EXPECT_TRUE(Fatal());
    // Read without the lock, which is fine since the pass ran on this same thread.
    EXPECT_TRUE(m_cSteps.m_cCalls.empty());
  }
}

TEST_F(PatchThreadTest, ScanIsQuickOnlyWhenAskedAndVerified) {
  struct Case_s {
    // The first two are given, the last two expected. A quick scan that was asked for but does not
    // verify falls back to the normal one, so both are called; when it was not asked for it is not
    // even tried, although it would have succeeded.
    bool bQuickFlag, bQuickOk, bQuickTried, bNormal;
  } aCases[] = {{true, true, true, false}, {true, false, true, true}, {false, true, false, true}};
  const std::string cArgs = ":/install/FileHashes:" + k_sHash32.GetStdString();
  testsupport::RecordingPrintBackend_c cLog;
  for (const Case_s& c : aCases) {
    SetRootHash(k_sHash32.GetCString());
    m_cThread.SetQuickScan(c.bQuickFlag);
    m_cSteps.m_bQuickOk = c.bQuickOk;
    m_cSteps.Clear();
    PassFrom(e_PatchThreadCheckFiles);
    EXPECT_EQ(m_cSteps.Called("Quick" + cArgs), c.bQuickTried);
    EXPECT_EQ(m_cSteps.Called("Normal" + cArgs), c.bNormal);
    EXPECT_EQ(Status(), "Scanning local files...");
    EXPECT_FALSE(Fatal());
    // The scan's mode is an IMPORTANT line.
    const std::string cLine =
        c.bNormal ? "FileTree initialized in NORMAL mode.\n" : "FileTree initialized in QUICK mode.\n";
    const std::vector<testsupport::LogCall_s> cCalls = cLog.Calls();
    EXPECT_TRUE(std::any_of(cCalls.begin(), cCalls.end(), [&](const testsupport::LogCall_s& l) {
      return l.text == cLine && l.level == DB_IMPORTANT && l.type == "Patcher";
    })) << cLine;
    // Drops this case's lines, so that a mode line logged earlier cannot satisfy the check of a
    // later case.
    cLog.Clear();
  }
}

TEST_F(PatchThreadTest, CheckRDBWaitsForIdleDownloadsThenChoosesTheIndex) {
  // With two tasks left the pass changes nothing: the state stays and the statistics keep
  // counting, since the client files may still be arriving.
  m_cDownloads.m_nTasks = 2;
  PassFrom(e_PatchThreadCheckRDB);
  EXPECT_EQ(m_cThread.GetState(), e_PatchThreadCheckRDB);
  EXPECT_EQ(m_cDownloads.m_nResets, 0);
  m_cDownloads.m_nTasks = 0;

  // Pairs each answer of ChooseHashIndex with the state after the pass and one call it must have
  // made. A current index imports the prepatches within the same pass; the full index and the
  // difference only queue a download and wait for it. The bundle groups are loaded even when the
  // choice fails.
  struct Case_s {
    HashIndexChoice_e eChoice;
    PatchThreadState_e eAfter;
    const char* pzCall;
  } aCases[] = {
      {e_HashIndexCurrent, e_PatchThreadQueueResources, "ImportPrepatches"},
      {e_HashIndexFull, e_PatchThreadDownloadingIndex, "QueueHashIndex:1"},
      {e_HashIndexDiff, e_PatchThreadDownloadingIndex, "QueueHashIndex:2"},
      {e_HashIndexFailed, e_PatchThreadWaiting, "LoadBundleGroups"},
  };
  for (const Case_s& c : aCases) {
    SCOPED_TRACE(c.pzCall);
    m_cSteps.m_eChoice = c.eChoice;
    m_cSteps.Clear();
    // Puts a value on the bar first; otherwise the 0 checked below could simply be the starting
    // value.
    m_pPatcher->SetProgress(0.5f, "old");
    PassFrom(e_PatchThreadCheckRDB);
    EXPECT_EQ(m_cThread.GetState(), c.eAfter);
    EXPECT_TRUE(m_cSteps.Called(c.pzCall));
    EXPECT_FLOAT_EQ(m_pPatcher->TakeSnapshot().m_fProgress, 0.0f);
    // Holds for e_HashIndexFailed too: that answer means the step has raised its own error, and as
    // the fake raises none, this shows that the thread adds none.
    EXPECT_FALSE(Fatal());
  }
  // One reset for each of the four cases; the waiting pass at the start added none.
  EXPECT_EQ(m_cDownloads.m_nResets, 4);
}

TEST_F(PatchThreadTest, CheckRDBWithoutAUsableHashRaisesAFatalError) {
  // An empty hash counts as absent and gives 112, while 31 characters give 110, the same error as
  // a root hash of that length.
  struct Case_s {
    const char* pzHash;
    uint32_t nFatal;
  } aCases[] = {{"", 112}, {"0123456789abcdef0123456789abcde", 110}};
  for (const Case_s& c : aCases) {
    SCOPED_TRACE(c.pzHash);
    m_pPatcher = nullptr;
    AssertResetSites();
    m_pPatcher = std::make_unique<ASPatcher>();
    m_cSteps.m_sRDBHash = c.pzHash;
    PassFrom(e_PatchThreadCheckRDB);
    // Differs from a refused root hash, which leaves the run in e_PatchThreadScanningFiles: here
    // it goes back to waiting, where a validation can still recover it.
    EXPECT_EQ(m_cThread.GetState(), e_PatchThreadWaiting);
    String cExpected;
    GetPatcherText(cExpected, k_nPatcherTextGroup, c.nFatal);
    EXPECT_EQ(Status(), cExpected.GetStdString());
  }
}

// A page (licence, notes) given up before the client files are done counts in the
// download statistics too, but stops nothing: the run goes on to the index.
TEST_F(PatchThreadTest, APageGivenUpBeforeTheClientFilesAreDoneIsNoFatal) {
  m_cDownloads.m_nFailed = 1;
  PassFrom(e_PatchThreadCheckRDB);
  EXPECT_FALSE(Fatal());
  EXPECT_EQ(m_cDownloads.m_nResets, 1);
  // The reset wipes the page's failure, so it cannot be taken for a missing resource when the
  // resource downloads end.
  EXPECT_EQ(m_cDownloads.m_nFailed.load(), 0u);
  EXPECT_TRUE(m_cSteps.Called("FinishClientFiles"));
  EXPECT_EQ(m_cThread.GetState(), e_PatchThreadQueueResources);  // the index is current
}

TEST_F(PatchThreadTest, ClientFilesGivenUpStopTheRunBeforeTheStatisticsReset) {
  m_cSteps.m_bClientFilesOk = false;
  PassFrom(e_PatchThreadCheckRDB);
  EXPECT_EQ(m_cThread.GetState(), e_PatchThreadWaiting);
  // The run stops before the reset, so the failure count of the client files is not lost.
  EXPECT_EQ(m_cDownloads.m_nResets, 0);
  EXPECT_TRUE(Fatal());
  EXPECT_NE(Status().find("Not all resources"), std::string::npos);
  EXPECT_FALSE(m_cSteps.Called("DeleteStatusFile"));  // "Unpatched" stays
  // A validation can still recover the run.
  SetRootHash(k_sHash32.GetCString());
  // The description set just before decides where this ends: with one, the validation leads to
  // e_PatchThreadCheckFiles, without one to e_PatchThreadStart.
  m_cThread.RequestValidateRDB(false);
  m_cThread.RunPass();
  EXPECT_EQ(m_cThread.GetState(), e_PatchThreadCheckFiles);
}

// Compaction is requested in each case, yet a validation picked up in e_PatchThreadCheckRDB
// rebuilds without it. In e_PatchThreadDownloading the five running tasks do not hold the
// validation back.
TEST_F(PatchThreadTest, ValidationHonoursCompactionExceptInCheckRDB) {
  struct Case_s {
    PatchThreadState_e eState;
    int nTasks;
    const char* pzCall;
  } aCases[] = {
      {e_PatchThreadWaiting, 0, "Rebuild:compact"},
      {e_PatchThreadCheckRDB, 0, "Rebuild:plain"},
      {e_PatchThreadDownloading, 5, "Rebuild:compact"},
      {e_PatchThreadDone, 0, "Rebuild:compact"},
  };
  SetRootHash(k_sHash32.GetCString());
  for (const Case_s& c : aCases) {
    SCOPED_TRACE(c.eState);
    m_cSteps.Clear();
    m_cDownloads.m_nTasks = c.nTasks;
    // Turned on first so that the check below can see the request turn it off; the scan after a
    // validation has to be a normal one.
    m_cThread.SetQuickScan(true);
    m_cThread.RequestValidateRDB(true);
    EXPECT_FALSE(m_cThread.GetQuickScan());
    // Written by the request itself, before any pass has run, so the mark is there even if the
    // program ends before the validation.
    EXPECT_TRUE(m_cSteps.Called("WriteStatusFile:4"));
    PassFrom(c.eState);
    EXPECT_TRUE(m_cSteps.Called(c.pzCall));
    EXPECT_FALSE(m_cThread.IsValidateRequested());
    EXPECT_EQ(m_cThread.GetState(), e_PatchThreadCheckFiles);
  }
}

TEST_F(PatchThreadTest, ValidationEndings) {
  // Before any description arrived: the run starts again from the description.
  SetRootHash(nullptr);
  m_cThread.RequestValidateRDB(false);
  PassFrom(e_PatchThreadWaiting);
  EXPECT_EQ(m_cThread.GetState(), e_PatchThreadStart);
  EXPECT_FALSE(Fatal());
  // Services that do not start again: e_FatalIndexUpdate, and the run waits in e_PatchThreadWaiting.
  m_cSteps.m_bServicesStart = false;
  m_cThread.RequestValidateRDB(false);
  PassFrom(e_PatchThreadWaiting);
  // The description is still empty here, so only the failed start of the services keeps the run
  // from going back to e_PatchThreadStart.
  EXPECT_EQ(m_cThread.GetState(), e_PatchThreadWaiting);
  EXPECT_EQ(Status(), "Fatal Error: Failed to update resource database indices.");
}

TEST_F(PatchThreadTest, QueueResourcesWhenIdle) {
  // A single running task is enough to put the queueing off to a later pass.
  m_cDownloads.m_nTasks = 1;
  PassFrom(e_PatchThreadQueueResources);
  EXPECT_FALSE(m_cSteps.Called("QueueMissingResources"));
  m_cDownloads.m_nTasks = 0;
  // A restart still pending when the resources are queued is used up by that queueing, so the run
  // goes straight on to e_PatchThreadDownloading.
  m_cThread.RequestRestart();
  PassFrom(e_PatchThreadQueueResources);
  EXPECT_TRUE(m_cSteps.Called("QueueMissingResources"));
  EXPECT_FALSE(m_cThread.IsRestartRequested());
  EXPECT_EQ(m_cThread.GetState(), e_PatchThreadDownloading);
  const ASPatcher::Snapshot_s s = m_pPatcher->TakeSnapshot();
  // The fake's total of 3 * 1024 bytes, divided by 1024.
  EXPECT_EQ(s.m_sDownloadSize.GetStdString(), "3.00 KB");
  EXPECT_EQ(s.m_sStatusText.GetStdString(), "Patching resource database...");
}

// The bar starts at 0.5 in both cases. Out of e_PatchThreadDownloading it falls to 0, out of
// e_PatchThreadDone it stays at 0.5. The three running tasks do not delay the restart, since the
// services are shut down anyway.
TEST_F(PatchThreadTest, RestartResetsTheProgressOnlyWhileDownloading) {
  struct Case_s {
    PatchThreadState_e eState;
    int nTasks;
    float fProgressAfter;
  } aCases[] = {{e_PatchThreadDownloading, 3, 0.0f}, {e_PatchThreadDone, 0, 0.5f}};
  for (const Case_s& c : aCases) {
    SCOPED_TRACE(c.eState);
    m_cSteps.Clear();
    // Taken per case because the count keeps growing; a restart must add exactly one reset.
    const int nResets = m_cDownloads.m_nResets;
    m_cDownloads.m_nTasks = c.nTasks;
    m_pPatcher->SetProgress(0.5f, "old");
    m_cThread.RequestRestart();
    PassFrom(c.eState);
    EXPECT_EQ(m_cThread.GetState(), e_PatchThreadQueueResources);
    EXPECT_FALSE(m_cThread.IsRestartRequested());
    EXPECT_TRUE(m_cSteps.Called("ShutdownServices") && m_cSteps.Called("SelectPatchServer") &&
                m_cSteps.Called("LoadBundleGroups") && m_cSteps.Called("SavePreferences"));
    EXPECT_EQ(m_cDownloads.m_nResets, nResets + 1);
    EXPECT_FLOAT_EQ(m_pPatcher->TakeSnapshot().m_fProgress, c.fProgressAfter);
  }
  // Services that do not start again: e_FatalIndexUpdate, no queueing without a source.
  m_cSteps.m_bServicesStart = false;
  m_cThread.RequestRestart();
  PassFrom(e_PatchThreadDone);
  EXPECT_EQ(m_cThread.GetState(), e_PatchThreadWaiting);
  EXPECT_EQ(Status(), "Fatal Error: Failed to update resource database indices.");
}

TEST_F(PatchThreadTest, DownloadingEndsInDoneWithOrWithoutFailures) {
  // While a task runs, the pass saves the indices unforced and stays; the end of the run comes
  // only with the count at 0.
  m_cDownloads.m_nTasks = 1;
  PassFrom(e_PatchThreadDownloading);
  EXPECT_TRUE(m_cSteps.Called("SaveIndices"));
  EXPECT_EQ(m_cThread.GetState(), e_PatchThreadDownloading);
  m_cDownloads.m_nTasks = 0;
  PassFrom(e_PatchThreadDownloading);
  EXPECT_EQ(m_cThread.GetState(), e_PatchThreadDone);
  EXPECT_EQ(Status(), "Client is now up-to-date.");
  EXPECT_TRUE(m_cSteps.Called("CollectBundleResources") && m_cSteps.Called("DeleteStatusFile"));
  EXPECT_TRUE(m_cThread.MayLaunchGame());

  // Resources given up: e_FatalResourcesMissing, still e_PatchThreadDone and the mark removed, but no game.
  m_cSteps.Clear();
  // The same idle pass as before, but with two downloads given up: the cleanup still happens and
  // only the fatal error and the refused game start differ.
  m_cDownloads.m_nFailed = 2;
  PassFrom(e_PatchThreadDownloading);
  EXPECT_EQ(m_cThread.GetState(), e_PatchThreadDone);
  EXPECT_NE(Status().find("Not all resources"), std::string::npos);
  EXPECT_TRUE(m_cSteps.Called("CollectBundleResources") && m_cSteps.Called("DeleteStatusFile"));
  EXPECT_FALSE(m_cThread.MayLaunchGame());
}

// What the run tells the window, as calls; remembers a fatal error as the patcher does.
class RecordingRunHost_c final : public PatchRunHost_i {
 public:
  std::vector<std::string> m_cCalls;
  bool m_bFatal = false;
  void FatalError(uint32_t nId) override {
    m_bFatal = true;
    m_cCalls.push_back("FatalError:" + std::to_string(nId));
  }
  // MayLaunchGame depends on this answer, so the host has to remember the error and not merely
  // record the call.
  bool WasFatalErrorReported() const override { return m_bFatal; }
  void SetStatusText(uint32_t) override {}
  void SetProgress(float, const String&) override {}
  void SetTotalDownloadSize(uint64_t) override {}
  void RestoreRDBStatus() override {}
  void ShowValidating(bool, const String&) override {}
  void SetShowEULAFlag(bool) override {}
  void NotifyBundleGroupsUpdated() override {}
  // Has to run the function it is given: the choice is made inside it, and a host that only
  // recorded the call would lose it.
  void ApplySelectedBundleGroups(const std::function<void()>& fnSelect) override {
    m_cCalls.push_back("ApplySelectedBundleGroups");
    fnSelect();
  }
  void PatchingDone() override { m_cCalls.push_back("PatchingDone"); }
  void AddBanner(const Ptr_c<BannerNode>&) override {}
};

bool Has(const std::vector<std::string>& cCalls, const std::string& sCall) {
  return std::find(cCalls.begin(), cCalls.end(), sCall) != cCalls.end();
}

// The run reaches the window only through the installed host; with none it
// still ends, and a bundle-group choice is still made.
TEST_F(PatchThreadTest, TheRunReportsToTheInstalledHostOrToNobody) {
  // Lives on this test's stack, so it is taken out again below before the test ends.
  RecordingRunHost_c cHost;
  SetPatchRunHost(&cHost);
  PassFrom(e_PatchThreadDownloading);
  EXPECT_TRUE(Has(cHost.m_cCalls, "PatchingDone"));
  EXPECT_TRUE(m_cThread.MayLaunchGame());
  m_cDownloads.m_nFailed = 2;
  PassFrom(e_PatchThreadDownloading);
  EXPECT_TRUE(Has(cHost.m_cCalls, "FatalError:" + std::to_string(e_FatalResourcesMissing)));
  EXPECT_FALSE(m_cThread.MayLaunchGame());
  EXPECT_EQ(Status(), "");  // the patcher object heard nothing

  SetPatchRunHost(nullptr);
  m_cDownloads.m_nFailed = 0;
  PassFrom(e_PatchThreadDownloading);
  EXPECT_EQ(m_cThread.GetState(), e_PatchThreadDone);
  bool bSelected = false;
  PatchRunApplySelectedBundleGroups([&] { bSelected = true; });
  EXPECT_TRUE(bSelected);
  // The installed host is process-wide, so the patcher is put back for the tests that follow.
  ASPatcher::InstallPatchRunHost();
}

// A licence page requested while the resources download (new patch data asks for it
// after the statistics reset) and given up after its retries is shown to nobody and
// leaves the run up-to-date; a resource given up beside it still ends the run in
// e_FatalResourcesMissing.
TEST_F(PatchThreadTest, APageGivenUpWhileResourcesDownloadLeavesTheRunUpToDate) {
  // Runs the same sequence twice, the second time with a failing resource beside the page, so that
  // the only difference in the outcome comes from the resource.
  for (const bool bResourceFails : {false, true}) {
    SCOPED_TRACE(bResourceFails ? "with a resource given up" : "page only");
    testsupport::HttpTestServer_c cServer;  // no content: every path answers 404
    testsupport::TempDir_c cDir;            // the licence mark and the download error log
    const std::filesystem::path cOldDir = std::filesystem::current_path();
    std::filesystem::current_path(cDir.Path());
    // Cleans up even when an ASSERT leaves the test early. Being declared after the server and the
    // temporary folder, it is destroyed before them: the manager stops while the server still
    // exists, and the working directory is left before the folder goes.
    struct Stop_s {
      std::filesystem::path m_Dir;
      ~Stop_s() {
        HTTPManager_c::GetInstance().Shutdown();
        std::filesystem::current_path(m_Dir);
      }
    } cRestore{cOldDir};
    g_InstallFolder = String(cDir.Str() + "/");
    g_Config.SetValue("Universe/Client/EulaURL", cServer.Url("/eula.php"));
    HTTPManager_c& cHttp = HTTPManager_c::GetInstance();
    HTTPDelivery_c::SetRetryDelayForTests(0);
    // One retry means two requests per path, which is the count expected of the licence page
    // below.
    cHttp.SetMaxRetries(1);
    ASSERT_TRUE(cHttp.Initialise());
    PatchDownloadsHTTP_c cDownloads;
    m_cThread.SetDownloads(&cDownloads);
    ASPatcher::ResetFatalReportedForTests();
    m_pPatcher = std::make_unique<ASPatcher>();

    PassFrom(e_PatchThreadCheckRDB);  // resets the statistics; the index is current
    // The manager has no tasks, so this pass queues through the fake steps, which add no real
    // download, and moves on.
    m_cThread.RunPass();
    ASSERT_EQ(m_cThread.GetState(), e_PatchThreadDownloading);
    // Has to follow the pass that resets the statistics; a page that failed before it would be
    // wiped by the reset and prove nothing.
    m_pPatcher->SetShowEULAFlag(true);  // queues the licence page
    if (bResourceFails) {
      ASSERT_TRUE(cHttp.AddTask(
          String(), String(cServer.Url("/res/1").c_str()), HTTPTASKFLAG_MemoryOnly | HTTPTASKFLAG_AbsoluteURL, nullptr,
          [](HTTPTask_s*) { return static_cast<int>(HTTPTASKRESULT_Done); }, 0));
    }
    // Asks the manager directly, because the run's own count leaves pages out and may be 0 while
    // the licence page is still being retried.
    ASSERT_TRUE(testsupport::WaitFor([&] { return cHttp.GetTaskCount(3) == 0; }, 10s));
    size_t nLicence = 0;
    // Compares only the start of the path, so a request with something appended to it still
    // counts.
    for (const testsupport::HttpRequest_s& r : cServer.Log().Requests())
      if (r.path.rfind("/eula.php", 0) == 0) ++nLicence;
    EXPECT_EQ(nLicence, 2u);  // retried once, then given up
    m_cThread.RunPass();
    EXPECT_EQ(m_cThread.GetState(), e_PatchThreadDone);
    EXPECT_EQ(m_cThread.MayLaunchGame(), !bResourceFails);
    // A position of 0 means that the status begins with this text.
    EXPECT_EQ(Status().find(bResourceFails ? "Fatal Error: Not all resources" : "Client is now up-to-date."), 0u);

    // cDownloads ends with this round of the loop, so the thread gets the fixture's fake back.
    m_cThread.SetDownloads(&m_cDownloads);
    g_Config.SetValue("Universe/Client/EulaURL", "");
  }
  HTTPDelivery_c::SetRetryDelayForTests(2);
}

// Resources still missing when the downloads end are asked for once more;
// those still missing then end the run in e_FatalResourcesMissing, never in "up-to-date".
TEST_F(PatchThreadTest, StillMissingResourcesAreRequestedOnceMoreThenEndIn116) {
  for (const bool bRecovered : {true, false}) {
    SCOPED_TRACE(bRecovered ? "fetched whole" : "still missing");
    ASPatcher::ResetFatalReportedForTests();
    m_pPatcher = std::make_unique<ASPatcher>();
    m_cSteps.Clear();
    m_cSteps.m_nMissing = 2;
    // Each case begins with a new queueing and so has its single repeat request available again.
    PassFrom(e_PatchThreadQueueResources);
    ASSERT_EQ(m_cThread.GetState(), e_PatchThreadDownloading);
    m_cThread.RunPass();  // idle: the two are queued again
    EXPECT_TRUE(m_cSteps.Called("Requeue"));
    EXPECT_EQ(m_cThread.GetState(), e_PatchThreadDownloading);
    EXPECT_FALSE(Fatal());
    // Plays the repeated downloads running and then ending. With one of the two still missing
    // afterwards, the next idle pass only counts and ends in the fatal error, with no third
    // attempt.
    m_cDownloads.m_nTasks = 1;
    m_cThread.RunPass();
    m_cDownloads.m_nTasks = 0;
    m_cSteps.m_nMissing = bRecovered ? 0 : 1;
    m_cThread.RunPass();
    EXPECT_TRUE(m_cSteps.Called("CountMissing"));
    EXPECT_EQ(m_cThread.GetState(), e_PatchThreadDone);
    if (bRecovered) {
      EXPECT_EQ(Status(), "Client is now up-to-date.");
      EXPECT_TRUE(m_cThread.MayLaunchGame());
    } else {
      EXPECT_NE(Status().find("Not all resources"), std::string::npos);
      EXPECT_FALSE(m_cThread.MayLaunchGame());
    }
  }
}

// No room for a resource: the queued downloads are dropped at once and the run ends in
// e_FatalOutOfDiskSpace.
TEST_F(PatchThreadTest, OutOfDiskSpaceDropsTheDownloadsAndEndsIn117) {
  m_cDownloads.m_nTasks = 5;
  PassFrom(e_PatchThreadDownloading);
  EXPECT_FALSE(m_cSteps.Called("StopDownloads"));
  m_cSteps.m_bOutOfSpace = true;
  m_cThread.RunPass();
  EXPECT_TRUE(m_cSteps.Called("StopDownloads"));
  EXPECT_FALSE(m_cSteps.Called("Requeue"));
  // The fake's count is still 5, as its StopDownloads does not change it: the run ends at once and
  // does not wait for the downloads to become idle.
  EXPECT_EQ(m_cThread.GetState(), e_PatchThreadDone);
  EXPECT_EQ(Status(), "Fatal Error: Out of disk space.");
  EXPECT_FALSE(m_cThread.MayLaunchGame());
}

// An index save that could not write le.idx ends the run in its fatal error,
// while downloads still run and when they are done: never "up-to-date".
TEST_F(PatchThreadTest, AFailedIndexSaveEndsTheRunInItsFatalError) {
  // With three tasks the plain save of a running pass fails; with none it is the forced save at
  // the very end. Both must lead to the given status.
  struct Case_s {
    PatchFatal_e m_eFatal;
    const char* m_pStatus;
    int m_nTasks;  // downloads still running
  };
  const Case_s cases[] = {{e_FatalOutOfDiskSpace, "Fatal Error: Out of disk space.", 3},
                          {e_FatalIndexUpdate, "Fatal Error: Failed to update resource database indices.", 3},
                          {e_FatalOutOfDiskSpace, "Fatal Error: Out of disk space.", 0}};
  for (const Case_s& c : cases) {
    SCOPED_TRACE(testing::Message() << c.m_eFatal << ", tasks " << c.m_nTasks);
    ASPatcher::ResetFatalReportedForTests();
    m_pPatcher = std::make_unique<ASPatcher>();
    m_cSteps.Clear();
    // Each case first passes with working saves, so the fatal error that follows can only come
    // from the answer changed afterwards.
    m_cSteps.m_eSaveFatal = e_FatalNone;
    m_cDownloads.m_nTasks = c.m_nTasks;
    PassFrom(e_PatchThreadDownloading);
    ASSERT_EQ(m_cThread.GetState(), c.m_nTasks ? e_PatchThreadDownloading : e_PatchThreadDone);
    if (c.m_nTasks == 0) {
      // Done only after a forced save that wrote.
      EXPECT_TRUE(m_cSteps.Called("SaveIndices:forced"));
      EXPECT_EQ(Status(), "Client is now up-to-date.");
      // The same end with the forced save failing.
      ASPatcher::ResetFatalReportedForTests();
      m_pPatcher = std::make_unique<ASPatcher>();
      m_cSteps.m_eSaveFatal = c.m_eFatal;
      // Sets the state back first, since the run had already ended in e_PatchThreadDone.
      PassFrom(e_PatchThreadDownloading);
    } else {
      m_cSteps.m_eSaveFatal = c.m_eFatal;
      m_cThread.RunPass();
      EXPECT_TRUE(m_cSteps.Called("StopDownloads"));
    }
    EXPECT_EQ(m_cThread.GetState(), e_PatchThreadDone);
    EXPECT_EQ(Status(), c.m_pStatus);
    EXPECT_FALSE(m_cThread.MayLaunchGame());
  }
  m_cSteps.m_eSaveFatal = e_FatalNone;
  m_cDownloads.m_nTasks = 0;
}

// ---- On the thread ----

TEST_F(PatchThreadTest, NotifierOutcomeThatWakesGetsTheNextPassAtOnce) {
  m_cThread.SetPassWaitForTests(600000);  // a pass without the wake would never come in time
  m_cThread.SetStateForTests(e_PatchThreadScanningFiles);
  ASSERT_TRUE(m_cThread.Start(true));
  // Called although nothing has been reported yet, so seeing it shows that the thread is running
  // before the outcome is sent.
  ASSERT_TRUE(testsupport::WaitFor([&] { return m_cSteps.Called("LoadBundleGroups"); }, 10s));
  // The scan's outcome leads to 4, whose current index goes through 7 to 8;
  // 8 queues and wakes for 9, which finds the downloads idle and ends in 14.
  m_cThread.Report(e_OutcomeClientFilesHandled);
  EXPECT_TRUE(testsupport::WaitFor([&] { return m_cThread.GetState() == e_PatchThreadDone; }, 10s));
  EXPECT_TRUE(m_cSteps.Called("QueueMissingResources"));
  m_cThread.Stop();
}

// Downloads that run idle wake the thread: the pass that ends the run comes at
// once, not after the pass wait.
TEST_F(PatchThreadTest, DownloadsRunningIdleWakeThePassAtOnce) {
  m_cThread.SetPassWaitForTests(600000);  // a pass without the wake would never come in time
  m_cDownloads.m_nTasks = 1;
  m_cThread.SetStateForTests(e_PatchThreadDownloading);
  ASSERT_TRUE(m_cThread.Start(true));
  // The first pass has then seen the running task, so the end of the run needs a second pass,
  // which only the wake can bring in time.
  ASSERT_TRUE(testsupport::WaitFor([&] { return m_cSteps.Called("SaveIndices"); }, 10s));
  ASSERT_TRUE(m_cDownloads.m_pIdleWake.load() != nullptr);
  EXPECT_EQ(m_cThread.GetState(), e_PatchThreadDownloading);
  // The count drops before the event is signalled; the other way round, the woken pass could still
  // see a task and go back to sleep for the 600 seconds.
  m_cDownloads.m_nTasks = 0;
  m_cDownloads.m_pIdleWake.load()->Set();  // as the download manager does when its last task ends
  EXPECT_TRUE(testsupport::WaitFor([&] { return m_cThread.GetState() == e_PatchThreadDone; }, 10s));
  m_cThread.Stop();
  // Stopping withdraws the event, so the download manager is not left with a pointer to one that
  // may go away.
  EXPECT_EQ(m_cDownloads.m_pIdleWake.load(), nullptr);
}

TEST_F(PatchThreadTest, StopDuringThePrepatchImportAbortsItInState7) {
  std::atomic<bool> bAborted{false};
  m_cSteps.m_fnImport = [&](const PrepatchProgress_t& fnProgress) {
    EXPECT_TRUE(fnProgress(1, 4, 1024, 4096));
    // Asked from inside the import, on the patch thread itself, so the second progress report is
    // the first to meet the stop and has to answer false.
    m_cThread.RequestStop();
    bAborted = !fnProgress(2, 4, 2048, 4096);
  };
  m_cThread.SetStateForTests(e_PatchThreadCheckRDB);
  ASSERT_TRUE(m_cThread.Start(true));
  ASSERT_TRUE(testsupport::WaitFor([&] { return !m_cThread.IsRunning(); }, 10s));
  m_cThread.Stop();
  EXPECT_TRUE(bAborted);
  // An aborted import does not count as done: the run must not go on to
  // e_PatchThreadQueueResources with only part of the prepatches in.
  EXPECT_EQ(m_cThread.GetState(), e_PatchThreadUpdatingIndices);
  EXPECT_EQ(Status(), "Importing prepatches...");
}

TEST_F(PatchThreadTest, PrepatchProgressText) {
  std::vector<std::string> cTexts;
  m_cSteps.m_fnImport = [&](const PrepatchProgress_t& fnProgress) {
    // 1536 bytes are 1.50 KB and 1048576 are 1.00 MB. The bar follows the bytes, about 0.0015, and
    // not the 3 of 10 resources, which would be 0.3.
    fnProgress(3, 10, 1536, 1048576);
    // Taken while the import is still running, because the progress is back at 0 once
    // OnHashIndexUpdated returns.
    const ASPatcher::Snapshot_s s = m_pPatcher->TakeSnapshot();
    cTexts.push_back(s.m_sProgressText.GetStdString());
    EXPECT_NEAR(s.m_fProgress, 1536.0 / 1048576.0, 1e-6);
  };
  m_cThread.OnHashIndexUpdated();
  ASSERT_EQ(cTexts.size(), 1u);
  EXPECT_EQ(cTexts[0], "1.50 KB/1.00 MB - 3/10 ");
  EXPECT_EQ(m_cThread.GetState(), e_PatchThreadQueueResources);
  EXPECT_FLOAT_EQ(m_pPatcher->TakeSnapshot().m_fProgress, 0.0f);
}

}  // namespace
