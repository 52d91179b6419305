/*
 * Drives the patch thread one pass at a time and lets a test look at what came out. PassFrom puts
 * the thread in a state and runs a pass; the thread calls TestRunSteps_c, which forwards the
 * database work to a real RDBSteps_c and counts some of the calls. Requests go through the one
 * HTTPManager_c, which TestDownloads_c also reads for the thread's figures, and their deliveries
 * may continue after the pass, hence the wait helpers. Results show in g_LocalRDBSource, in the
 * files under RDB/ and in the patcher's snapshots. The source, the install folder, the hooks and
 * the current directory are process-wide, so SetUp and TearDown must pair up and such tests cannot
 * run side by side in one process.
 */
#pragma once
// A patch run in a temporary install folder: the patch thread (driven pass by
// pass), its resource-database steps on a download manager of the test's own
// against the test server, the patcher object and the local source over RDB/.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "CoreDebug/Assert.h"
#include "CoreHTTPManager/HTTPManager.h"
#include "CoreIO/Codec/MD5Digest.h"
#include "CoreResourceDatabase/LocalRDBSource.h"
#include "CoreUtils/DistributedValue.h"
#include "TestSupport/HashIndexFixture.h"
#include "TestSupport/HttpTestServer.h"
#include "TestSupport/PayloadFixtures.h"
#include "TestSupport/TempDir.h"
#include "UpdateManager/ASPatcher/ASPatcher.h"
#include "UpdateManager/Application/PatcherTexts.h"
#include "UpdateManager/Application/UpdateManagerGlobals.h"
#include "UpdateManager/PatchThread/PatchThread.h"
#include "UpdateManager/RDBSteps/RDBSteps.h"

namespace rdbsteps_test {

using namespace std::chrono_literals;
constexpr auto k_Wait = 10s;

inline testsupport::Digest16_t Md5(const std::string& cBytes) { return testsupport::Md5Bytes(cBytes); }

// `nCount` resources of type 1 with bytes of their own.
inline std::map<uint32_t, std::string> Resources(uint32_t nCount, uint32_t nSeed = 1) {
  std::map<uint32_t, std::string> cOut;
  // Instance 1 with seed 1 is 107 times 'c', instance 2 is 114 times 'd'. The length depends on
  // the instance alone; the seed shifts the letter. With the same seed, a smaller count gives the
  // first entries of a larger one.
  for (uint32_t i = 1; i <= nCount; ++i) cOut[i] = std::string(100 + i * 7, char('a' + (i + nSeed) % 26));
  return cOut;
}

// The map is walked in ascending order of instance, so equal resources give equal entries in equal
// order. The tests rely on this when they take the digest of an index as its identity.
inline testsupport::HashIndexFixture_s HashIndexOf(const std::map<uint32_t, std::string>& cResources) {
  testsupport::HashIndexFixture_s cIndex;
  for (const auto& [nInstance, cBytes] : cResources) {
    testsupport::HashEntry_s e;
    e.m_nType = 1;
    e.m_nInstance = nInstance;
    e.m_nSize = uint32_t(cBytes.size());
    e.m_Hash = Md5(cBytes);
    cIndex.m_Entries.push_back(e);
  }
  return cIndex;
}

// The program's services as the steps see them: the test's download manager
// and a local source over the install folder's RDB/.
class TestRunSteps_c : public PatchSteps_i {
 public:
  // m_cRDB is declared last, so the counters, the URL and the download manager reference already
  // exist when it is handed *this.
  TestRunSteps_c(PatchThread_c& cThread, HTTPManager_c& cDownloads)
      : m_cDownloads(cDownloads), m_cRDB(cThread, *this, &cDownloads) {}

  // The counters go on adding up; a test sets one to 0 just before the step it wants to measure.
  std::atomic<int> m_nSavePreferences{0};
  std::atomic<int> m_nImports{0};
  std::atomic<int> m_nSelects{0};
  std::string m_sBaseURL;

  void SavePreferences() override { ++m_nSavePreferences; }
  void QueuePatchDescription() override {}
  // Returning false declines the quick scan. Like the empty overrides around it, it keeps the file
  // scan out of these tests.
  bool InitQuickScan(const String&, const String&, const SpecialFiles_t&) override { return false; }
  void InitNormalScan(const String&, const String&) override {}
  String GetRDBHash() override { return m_cRDB.GetRDBHash(); }
  void LoadBundleGroups() override { m_cRDB.LoadBundleGroups(); }
  HashIndexChoice_e ChooseHashIndex(const String& cHash) override { return m_cRDB.ChooseHashIndex(cHash); }
  void QueueHashIndex(HashIndexChoice_e e) override { m_cRDB.QueueHashIndex(e); }
  void ImportPrepatches(PrepatchProgress_t fn) override {
    ++m_nImports;
    m_cRDB.ImportPrepatches(std::move(fn));
  }
  void QueueMissingResources(RDBHashIndex_c& cIndex) override { m_cRDB.QueueMissingResources(cIndex); }
  void CollectBundleResources() override { m_cRDB.CollectBundleResources(); }
  // Having no source, as between a shutdown and the next start, counts as no failure.
  RDBStoreFailure_e GetStoreFailure() override {
    return g_LocalRDBSource != nullptr ? g_LocalRDBSource->GetStoreFailure() : e_StoreOk;
  }
  // Shutting down drops the queued and running tasks; initialising again makes the manager ready
  // for new ones.
  void StopDownloads() override {
    m_cDownloads.Shutdown();
    m_cDownloads.Initialise();
  }
  PatchFatal_e SaveIndices(bool bForce) override {
    if (g_LocalRDBSource != nullptr) g_LocalRDBSource->SaveIndices(bForce);
    return e_FatalNone;
  }
  bool RebuildResourceDatabase(bool bCompact) override { return m_cRDB.RebuildResourceDatabase(bCompact); }
  // The downloads stop first, because a delivery may still use the source. The pointer is cleared
  // after the delete, so a second call has nothing left to delete and the null checks elsewhere
  // work.
  void ShutdownServices() override {
    m_cDownloads.Shutdown();
    delete g_LocalRDBSource;
    g_LocalRDBSource = nullptr;
  }
  // Opens a source over RDB/ and leaves it in the global pointer, which is overwritten without a
  // delete: an earlier source must have gone through ShutdownServices. The base URL and
  // g_InstallFolder must be set before. A call is counted even if the manager does not start.
  bool SelectPatchServer() override {
    ++m_nSelects;
    if (!m_cDownloads.Initialise()) return false;
    m_cDownloads.SetBaseURLs(String(m_sBaseURL.c_str()), String());
    g_LocalRDBSource = new LocalRDBSource_c(LOCALRDBFLAG_IndexPermitResizing, g_InstallFolder + "RDB/", 0, nullptr);
    g_LocalRDBSource->Initialise(true);
    return true;
  }
  void WriteStatusFile(int32_t) override {}
  void DeleteStatusFile() override {}

  HTTPManager_c& m_cDownloads;
  RDBSteps_c m_cRDB;
};

// Gives the thread the task count and statistics of the same manager that the steps download with,
// so it sees their progress and failures.
class TestDownloads_c : public PatchDownloads_i {
 public:
  explicit TestDownloads_c(HTTPManager_c& cManager) : m_cManager(cManager) {}
  int GetTaskCount() override { return m_cManager.GetTaskCount(3); }
  void ResetStatistics() override { m_cManager.GetStatistics().ResetStatistics(); }
  uint32_t GetFilesFailed() override { return m_cManager.GetStatistics().GetFilesFailed(); }
  uint64_t GetBytesTotal() override { return m_cManager.GetStatistics().GetBytesTotal(); }
  HTTPManager_c& m_cManager;
};

// Lets the run go on after an assertion, so that tests can feed bad data without being stopped.
inline int IgnoreReport(const char*, const char*, int32_t, uint32_t) { return e_AssertContinue; }
inline void NoSound(const char*) {}

class RDBStepsTest : public ::testing::Test {
 protected:
  // The order matters at both ends: the folder and g_InstallFolder come before SelectPatchServer,
  // which builds its path from them, and so does the base URL. The resets in between clear
  // process-wide state that an earlier test may have left behind.
  void SetUp() override {
    InitProcessDefaults();
    m_OldDir = std::filesystem::current_path();
    std::filesystem::current_path(m_Dir.Path());
    std::filesystem::create_directories(m_Dir.Path() / "RDB");
    g_InstallFolder = String((m_Dir.Str() + "/").c_str());
    m_pPreviousHandler = SetAssertHandler(&IgnoreReport);
    AssertResetSites();
    ASPatcher::ResetFatalReportedForTests();
    ASPatcher::SetSoundHook(&NoSound);
    RDBIndexFile_c::ResetSaveThrottle();
    // Retries follow at once, so the failure cases do not spend time waiting.
    HTTPDelivery_c::SetRetryDelayForTests(0);
    // Two retries after the first attempt: the tests that count requests expect three in all for a
    // download that keeps failing.
    m_cManager.SetMaxRetries(2);
    m_cSteps.m_sBaseURL = m_cServer.Url("/");
    m_cThread.SetSteps(&m_cSteps);
    m_cThread.SetDownloads(&m_cDownloads);
    m_pPatcher = std::make_unique<ASPatcher>();
    ASSERT_TRUE(m_cSteps.SelectPatchServer());
    // Forgets the start made here, so that a test counts only the restarts of its own run.
    m_cSteps.m_nSelects = 0;
  }
  // The services end before the patcher is destroyed, so no delivery can report to it afterwards.
  // The hooks and the variables are process-wide and are put back for the next test.
  void TearDown() override {
    m_cSteps.ShutdownServices();
    m_pPatcher.reset();
    ASPatcher::SetSoundHook(nullptr);
    HTTPDelivery_c::SetRetryDelayForTests(2);
    RDBSteps_c::SetDataFileSizeForTests(0);
    DistributedValue_c::DeleteVariable(String(RDBSteps_c::k_pzSelectedBundleGroups));
    DistributedValue_c::DeleteVariable(String(RDBSteps_c::k_pzSelectedBundles));
    SetAssertHandler(m_pPreviousHandler);
    // Has to happen before m_Dir is destroyed, as some systems refuse to remove a directory that
    // is current.
    std::filesystem::current_path(m_OldDir);
    InitProcessDefaults();
  }

  // Replaces the whole patch info. Keys from an earlier call do not remain, and an empty map
  // leaves none.
  void SetPatchInfo(const std::map<std::string, std::string>& cInfo) {
    std::map<String, String> c;
    for (const auto& [k, v] : cInfo) c[String(k.c_str())] = String(v.c_str());
    m_cThread.SetPatchInfo(c);
  }
  // Runs a single pass on the calling thread. Downloads it starts may still be open on return; a
  // test that needs their result has to wait.
  void PassFrom(PatchThreadState_e eState) {
    m_cThread.SetStateForTests(eState);
    m_cThread.RunPass();
  }
  // Runs no pass while it waits, so the change of state has to come from a delivery.
  bool WaitForState(PatchThreadState_e eState) {
    return testsupport::WaitFor([&] { return m_cThread.GetState() == eState; }, k_Wait);
  }
  bool WaitForIdle() {
    return testsupport::WaitFor([&] { return m_cManager.GetTaskCount(3) == 0; }, k_Wait);
  }
  std::string Status() { return m_pPatcher->TakeSnapshot().m_sStatusText.GetStdString(); }
  // Looks the text up by its id, so that expectations do not depend on the wording.
  static std::string Text(uint32_t nId) {
    String c;
    GetPatcherText(c, k_nPatcherTextGroup, nId);
    return c.GetStdString();
  }
  bool Fatal() { return m_pPatcher->TakeSnapshot().m_bFatalError; }
  std::string HashIndexPath() const { return m_Dir.File("RDB/RDBHashIndex.bin"); }

  // Members are destroyed in reverse order. The folder and the server are therefore declared
  // before the manager and the thread that use them, and those two before m_cSteps and
  // m_cDownloads, which are built from them.
  testsupport::TempDir_c m_Dir;
  std::filesystem::path m_OldDir;
  testsupport::HttpTestServer_c m_cServer;
  HTTPManager_c m_cManager;
  PatchThread_c m_cThread;
  TestRunSteps_c m_cSteps{m_cThread, m_cManager};
  TestDownloads_c m_cDownloads{m_cManager};
  std::unique_ptr<ASPatcher> m_pPatcher;
  AssertHandler_t m_pPreviousHandler = nullptr;
};

}  // namespace rdbsteps_test
