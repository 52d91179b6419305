// The hash index of a patch run against the test server: found current,
// updated by a difference, or downloaded whole, with its failures.

#include "TestSupport/RecordingPrintBackend.h"
#include "UpdateManager/RDBSteps/Tests/RDBStepsFixture.h"

namespace rdbsteps_test {
namespace {

using testsupport::HttpAction_s;

// The server's index lists four resources, and the patch info names its MD5 digest as RDBHash. No
// local index file exists at first; each test writes the one it needs before running the check
// step.
class HashIndexStepsTest : public RDBStepsTest {
 protected:
  void SetUp() override {
    RDBStepsTest::SetUp();
    // Made with the default seed, so Resources(2) yields the same first two entries. An index of
    // those two is therefore an older level that lacks just instances 3 and 4.
    m_cServerResources = Resources(4);
    m_sServerIndex = HashIndexOf(m_cServerResources).Bytes();
    m_sServerHash = testsupport::Md5Hex(m_sServerIndex);
    SetPatchInfo({{"RootHash", m_sServerHash}, {"RDBHash", m_sServerHash}});
  }
  // A whole index is requested under the hex digest of its own bytes.
  std::string FullPath() const { return "/rdb/full/" + m_sServerHash; }
  // Runs e_PatchThreadCheckRDB and waits until the index step has ended, in queueing or with a fatal error.
  void CheckRDB() {
    PassFrom(e_PatchThreadCheckRDB);
    ASSERT_TRUE(testsupport::WaitFor(
        [&] { return m_cThread.GetState() == e_PatchThreadQueueResources || m_pPatcher->HasFatalError(); }, k_Wait));
    // Reaching the state does not prove that the download manager is empty. The tests go on to
    // count requests and read files, so they wait for the tasks to end as well.
    ASSERT_TRUE(WaitForIdle());
  }

  std::map<uint32_t, std::string> m_cServerResources;
  std::string m_sServerIndex;
  std::string m_sServerHash;
};

// Suffixes 5, 6 and 7 are read, the highest first, and each wins over the plain name. 4 and 8 lie
// outside that range: with nothing else present the result is an empty string.
TEST_F(HashIndexStepsTest, RDBHashTakesTheNewestSuffixPresent) {
  struct Case_s {
    std::map<std::string, std::string> cInfo;
    std::string sExpected;
  } aCases[] = {
      {{{"RDBHash-6", "six"}, {"RDBHash", "none"}}, "six"},
      {{{"RDBHash-5", "five"}, {"RDBHash-7", "seven"}}, "seven"},
      {{{"RDBHash", " plain "}}, " plain "},  // not trimmed
      {{{"RDBHash-4", "four"}, {"RDBHash-8", "eight"}}, ""},
  };
  for (const Case_s& c : aCases) {
    SetPatchInfo(c.cInfo);
    EXPECT_EQ(m_cSteps.m_cRDB.GetRDBHash().GetStdString(), c.sExpected);
  }
}

// With no local file there is nothing to take a difference from, so the index is fetched by its
// digest in a single request.
TEST_F(HashIndexStepsTest, NoLocalIndexDownloadsTheWholeIndex) {
  m_cServer.SetContent(FullPath(), m_sServerIndex);
  PassFrom(e_PatchThreadCheckRDB);
  EXPECT_EQ(Status(), Text(2));
  ASSERT_TRUE(WaitForState(e_PatchThreadQueueResources));
  ASSERT_TRUE(WaitForIdle());
  EXPECT_FALSE(Fatal());
  EXPECT_EQ(m_cServer.Log().CountFor(FullPath()), 1u);
  EXPECT_EQ(testsupport::ReadFile(HashIndexPath()), m_sServerIndex);  // found by the next start
  EXPECT_EQ(g_LocalRDBSource->GetIndexTable().GetIndexCount(), m_cServerResources.size());
  EXPECT_EQ(m_cSteps.m_nImports, 1);
  EXPECT_TRUE(std::filesystem::exists(m_Dir.File(ASPatcher::k_pzStateFileName)));  // the licence is shown
}

// The file's digest equals RDBHash, so one pass goes straight through to queueing. No wait is
// needed before the checks, and the prepatch import still runs once.
TEST_F(HashIndexStepsTest, CurrentLocalIndexRequestsNothing) {
  ASSERT_TRUE(testsupport::WriteFile(HashIndexPath(), m_sServerIndex));
  PassFrom(e_PatchThreadCheckRDB);
  EXPECT_EQ(m_cThread.GetState(), e_PatchThreadQueueResources);
  EXPECT_EQ(m_cServer.Log().Count(), 0u);
  EXPECT_EQ(g_LocalRDBSource->GetIndexTable().GetIndexCount(), m_cServerResources.size());
  EXPECT_EQ(m_cSteps.m_nImports, 1);
  EXPECT_FALSE(Fatal());
}

// A difference is only a shortcut: if the server does not deliver it, the whole index is fetched
// and the run goes on without a fatal error. A 404 passes silently, while another failure such as
// 500 is logged.
TEST_F(HashIndexStepsTest, FailedDifferenceFallsBackToTheWholeIndex) {
  struct Case_s {
    int nStatus;
    bool bLogged;
  } aCases[] = {{404, false}, {500, true}};
  // Seed 7 gives the two resources other bytes than the server's: instance 1 is filled with 'i'
  // instead of 'c'. The local index therefore has a digest of its own.
  const std::string sOldIndex = HashIndexOf(Resources(2, 7)).Bytes();
  // Differences are addressed by the old digest and the new one, joined by a hyphen.
  const std::string sPair = testsupport::Md5Hex(sOldIndex) + "-" + m_sServerHash;
  m_cServer.SetContent(FullPath(), m_sServerIndex);
  for (const Case_s& c : aCases) {
    SCOPED_TRACE(c.nStatus);
    // Written again for each case, since the case before ended with the server's index in this
    // place. That one would be found current and nothing would be requested.
    ASSERT_TRUE(testsupport::WriteFile(HashIndexPath(), sOldIndex));
    m_cServer.Log().Clear();
    m_cServer.Script("/rdb/diff/" + sPair, HttpAction_s::Status(c.nStatus));
    testsupport::RecordingPrintBackend_c cLog;
    PassFrom(e_PatchThreadCheckRDB);
    // The failed answer is handled while the thread stays in this state; the switch to the whole
    // index needs no further pass from the test.
    EXPECT_EQ(m_cThread.GetState(), e_PatchThreadDownloadingIndex);
    ASSERT_TRUE(WaitForState(e_PatchThreadQueueResources));
    ASSERT_TRUE(WaitForIdle());
    EXPECT_EQ(cLog.Contains("Failed to download diff RDBHashes (" + std::to_string(c.nStatus) + ")"), c.bLogged);
    EXPECT_EQ(m_cServer.Log().CountFor("/rdb/diff/" + sPair), 1u);  // never retried
    EXPECT_EQ(m_cServer.Log().CountFor("/rdb/diffidx/" + sPair), 1u);
    EXPECT_EQ(m_cServer.Log().CountFor(FullPath()), 1u);
    EXPECT_EQ(testsupport::ReadFile(HashIndexPath()), m_sServerIndex);
    EXPECT_FALSE(Fatal());
  }
}

// The local index has instances 1 and 2 and the difference adds 3 and 4, which makes the expected
// four entries. The result is saved with the version byte 2, the patch index is stored exactly as
// received, and the whole index is not requested.
TEST_F(HashIndexStepsTest, DifferenceUpdatesTheIndexAndSavesItAsVersionTwo) {
  const std::string sOldIndex = HashIndexOf(Resources(2)).Bytes();
  const std::string sPair = testsupport::Md5Hex(sOldIndex) + "-" + m_sServerHash;
  ASSERT_TRUE(testsupport::WriteFile(HashIndexPath(), sOldIndex));
  testsupport::HashDiffFixture_s cDiff;
  // Each addition is taken from an index of that one resource, so that its type, size and hash are
  // formed just as in the server's index.
  for (const auto& [nInstance, cBytes] : m_cServerResources)
    if (nInstance > 2) cDiff.m_Additions.push_back(HashIndexOf({{nInstance, cBytes}}).m_Entries[0]);
  m_cServer.SetContent("/rdb/diff/" + sPair, cDiff.Bytes());
  const std::string sDiffIndex = testsupport::DiffIndexBytes({{Md5("a"), Md5("b"), 10}});
  m_cServer.SetContent("/rdb/diffidx/" + sPair, sDiffIndex);

  CheckRDB();
  ASSERT_EQ(m_cThread.GetState(), e_PatchThreadQueueResources);
  EXPECT_FALSE(Fatal());
  EXPECT_EQ(g_LocalRDBSource->GetIndexTable().GetIndexCount(), 4u);
  EXPECT_EQ(m_cSteps.m_nImports, 1);
  const std::string sSaved = testsupport::ReadFile(HashIndexPath());
  // Must hold before the signature and the version byte are read from the string.
  ASSERT_GE(sSaved.size(), 8u);
  EXPECT_EQ(sSaved.substr(0, 4), "RDHI");
  EXPECT_EQ(sSaved[4], 2);
  EXPECT_EQ(testsupport::ReadFile(m_Dir.File("RDB/RDBDiffIndex.bin")), sDiffIndex);
  EXPECT_EQ(m_cServer.Log().CountFor(FullPath()), 0u);
}

// A patch index left by an earlier start is used when its patches lead to the
// level being installed; one that leads elsewhere, or does not load, is deleted.
TEST_F(HashIndexStepsTest, EarlierPatchIndexIsUsedOnlyForItsLevel) {
  // Each patch record names an old and a new digest. "this level" leads to the digest of resource
  // 2, which the server's index lists; "elsewhere" is the digest of nothing in it.
  struct Case_s {
    const char* m_pName;
    std::string m_sBytes;
    bool m_bKept;
  } aCases[] = {
      {"this level", testsupport::DiffIndexBytes({{Md5("old"), Md5(m_cServerResources[2]), 10}}), true},
      {"another level", testsupport::DiffIndexBytes({{Md5("old"), Md5("elsewhere"), 10}}), false},
      {"refused", "XFID and no more", false},
  };
  // The local index is current, so the check step passes straight to queueing and no download can
  // replace the patch index under test.
  ASSERT_TRUE(testsupport::WriteFile(HashIndexPath(), m_sServerIndex));
  const std::string sPath = m_Dir.File("RDB/RDBDiffIndex.bin");
  RDBHashIndex_c& cIndex = m_cThread.GetServerHashIndex();
  for (const Case_s& c : aCases) {
    SCOPED_TRACE(c.m_pName);
    ASSERT_TRUE(testsupport::WriteFile(sPath, c.m_sBytes));
    // The thread's index outlives a case. Without this the record loaded by the first case could
    // still be counted in the next ones.
    cIndex.ClearDiffs();
    PassFrom(e_PatchThreadCheckRDB);
    ASSERT_EQ(m_cThread.GetState(), e_PatchThreadQueueResources);
    // The outcome is checked only after both the check step and the queueing step have run.
    PassFrom(e_PatchThreadQueueResources);
    ASSERT_TRUE(WaitForIdle());
    EXPECT_EQ(std::filesystem::exists(sPath), c.m_bKept);
    EXPECT_EQ(cIndex.GetNoOfDiffs(), c.m_bKept ? 1u : 0u);
  }
}

// Unlike a difference that fails to download, one that arrives but is refused does not fall back
// to the whole index. The run stops with text 109, and the old index file is left as it was.
TEST_F(HashIndexStepsTest, DifferenceThatDoesNotApplyIsFatalAndKeepsTheIndexFile) {
  const std::string sOldIndex = HashIndexOf(Resources(2)).Bytes();
  const std::string sPair = testsupport::Md5Hex(sOldIndex) + "-" + m_sServerHash;
  ASSERT_TRUE(testsupport::WriteFile(HashIndexPath(), sOldIndex));
  std::string sDiff = testsupport::HashDiffFixture_s{}.Bytes();
  sDiff[4] = 9;  // a version nobody reads
  m_cServer.SetContent("/rdb/diff/" + sPair, sDiff);

  CheckRDB();
  EXPECT_EQ(m_cThread.GetState(), e_PatchThreadDownloadingIndex);
  EXPECT_TRUE(Fatal());
  EXPECT_EQ(Status(), Text(109));
  EXPECT_EQ(testsupport::ReadFile(HashIndexPath()), sOldIndex);
  EXPECT_EQ(m_cServer.Log().CountFor(FullPath()), 0u);
}

// Errors a retry may cure are raised only when the download is given up, with the
// first error's id; a later good answer ends the run without any.
TEST_F(HashIndexStepsTest, WholeIndexErrorsAreFatalOnlyOnTheFinalFailure) {
  // A readable index of three resources, served under the digest of the four. Only the comparison
  // of digests can refuse it.
  const std::string sWrongDigest = HashIndexOf(Resources(3)).Bytes();
  // Two retries allow three requests, so three scripted answers use them all up, while a single
  // one leaves the second request to get the good index.
  struct Case_s {
    const char* pzName;
    std::vector<HttpAction_s> cAnswers;  // then the good index
    uint32_t nFatal;                     // 0: none
  } aCases[] = {
      {"wrong digest, then good", {HttpAction_s::Status(200, sWrongDigest)}, 0},
      {"wrong digest throughout", std::vector<HttpAction_s>(3, HttpAction_s::Status(200, sWrongDigest)), 115},
      {"not found", std::vector<HttpAction_s>(3, HttpAction_s::Status(404)), 111},
      {"server error", std::vector<HttpAction_s>(3, HttpAction_s::Status(500)), 115},
  };
  for (const Case_s& c : aCases) {
    SCOPED_TRACE(c.pzName);
    // The fatal error sticks to the patcher object and to a process-wide flag. Both are renewed so
    // that one case's failure does not show in the next.
    m_pPatcher.reset();
    ASPatcher::ResetFatalReportedForTests();
    m_pPatcher = std::make_unique<ASPatcher>();
    m_cServer.ClearScripts();
    m_cServer.Log().Clear();
    m_cManager.GetStatistics().ResetStatistics();  // the previous case's given-up download
    m_cServer.SetContent(FullPath(), m_sServerIndex);
    m_cServer.Script(FullPath(), c.cAnswers);
    // The first case ends with a good index on disk, which would otherwise be found current and
    // spare the download.
    std::filesystem::remove(HashIndexPath());
    CheckRDB();
    // One bad answer gives min(1 + 1, 3) = 2 requests, three give min(3 + 1, 3) = 3.
    EXPECT_EQ(m_cServer.Log().CountFor(FullPath()), std::min<size_t>(c.cAnswers.size() + 1, 3));
    if (c.nFatal == 0) {
      EXPECT_FALSE(Fatal());
      EXPECT_EQ(m_cThread.GetState(), e_PatchThreadQueueResources);
      EXPECT_EQ(testsupport::ReadFile(HashIndexPath()), m_sServerIndex);
    } else {
      EXPECT_TRUE(Fatal());
      EXPECT_EQ(Status(), Text(c.nFatal));
      EXPECT_EQ(m_cThread.GetState(), e_PatchThreadDownloadingIndex);
      // A refused body is removed: nothing later takes it for the index.
      EXPECT_FALSE(std::filesystem::exists(HashIndexPath()));
    }
  }
}

// An index whose digest matches but which does not read is reported as such at the end.
TEST_F(HashIndexStepsTest, UnreadableWholeIndexIsFatalAfterItsRetries) {
  const std::string sGarbage = "not a hash index";
  // RDBHash is the digest of the garbage itself, so the digest check passes and reading the index
  // is the step that fails.
  SetPatchInfo({{"RootHash", m_sServerHash}, {"RDBHash", testsupport::Md5Hex(sGarbage)}});
  const std::string sPath = "/rdb/full/" + testsupport::Md5Hex(sGarbage);
  m_cServer.SetContent(sPath, sGarbage);
  CheckRDB();
  EXPECT_EQ(m_cServer.Log().CountFor(sPath), 3u);
  EXPECT_TRUE(Fatal());
  // Text 108 tells an unreadable index from one with a wrong digest, which ends in 115.
  EXPECT_EQ(Status(), Text(108));
  EXPECT_FALSE(std::filesystem::exists(HashIndexPath()));
}

}  // namespace
}  // namespace rdbsteps_test
