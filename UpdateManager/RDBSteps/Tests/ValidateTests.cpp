// Validation of the local database from the patch thread's states: the index
// rebuilt from the data files, the services started again, the run restarted.

#include "TestSupport/LeIdxFixture.h"
#include "UpdateManager/RDBSteps/Tests/RDBStepsFixture.h"

namespace rdbsteps_test {
namespace {

using testsupport::HttpAction_s;

// Far more than the 107 + 114 bytes of the two test resources, so compaction can bring them into a
// single data file.
constexpr uint32_t k_nFileSize = 8192;

// Sets up data files whose index is lost and requests a validation from several thread states.
// Since the source starts with an empty table, a resource found stored afterwards was recovered
// from the data files.
class ValidateTest : public RDBStepsTest {
 protected:
  void SetUp() override {
    RDBStepsTest::SetUp();
    RDBSteps_c::SetDataFileSizeForTests(k_nFileSize);
    m_cResources = Resources(2);
    // Stands for a patch description that has arrived. With it a validated run goes on at the file
    // check; with empty patch info it begins again from the start state.
    SetPatchInfo({{"RootHash", std::string(32, 'a')}});
  }
  // n = 0 gives RDB/00.rdbdata. The fixed leading zero limits this to one-digit numbers.
  std::string DataFile(uint32_t n) const { return m_Dir.File("RDB/0" + std::to_string(n) + ".rdbdata"); }
  // Resource i in data file i - 1, listed in the hash index file; le.idx is lost.
  void WriteDatabase() {
    // The source must be closed while its files are replaced, and opened again below to see them.
    m_cSteps.ShutdownServices();
    uint8_t nFile = 0;
    for (const auto& [nInstance, cBytes] : m_cResources) {
      testsupport::RDBDataSlot_s cSlot;
      cSlot.m_nType = 1;
      cSlot.m_nInstance = nInstance;
      cSlot.m_Data = cBytes;
      ASSERT_TRUE(testsupport::WriteFile(DataFile(nFile++), testsupport::RDBDataFileBytes({cSlot})));
    }
    ASSERT_TRUE(testsupport::WriteFile(HashIndexPath(), HashIndexOf(m_cResources).Bytes()));
    ASSERT_TRUE(m_cSteps.SelectPatchServer());
    m_cSteps.m_nSelects = 0;
    // Proves the starting point: without le.idx the new source knows none of the resources,
    // although their data is on disk.
    ASSERT_EQ(g_LocalRDBSource->GetIndexTable().GetIndexCount(), 0u);
  }
  // A resource may have a location without being stored, so both are checked.
  bool Stored(uint32_t nInstance) {
    const RDBLocation* p = g_LocalRDBSource->FindLocation(ResourceID_t(1, nInstance), nullptr, false);
    return p != nullptr && p->IsStored();
  }

  std::map<uint32_t, std::string> m_cResources;
};

TEST_F(ValidateTest, CompactionFromDoneRebuildsAndStartsANewRun) {
  WriteDatabase();
  m_cThread.RequestValidateRDB(true);
  m_cThread.RequestRestart();  // forgotten: the validation restarts the services itself
  PassFrom(e_PatchThreadDone);
  EXPECT_EQ(m_cThread.GetState(), e_PatchThreadCheckFiles);
  EXPECT_FALSE(m_cThread.IsRestartRequested());
  EXPECT_FALSE(m_cThread.IsValidateRequested());
  EXPECT_FALSE(m_cThread.GetQuickScan());
  // The validation shut the services down and started them exactly once; the restart requested
  // above did not add a second.
  EXPECT_EQ(m_cSteps.m_nSelects, 1);
  ASSERT_NE(g_LocalRDBSource, nullptr);
  EXPECT_TRUE(Stored(1));
  EXPECT_TRUE(Stored(2));
  EXPECT_TRUE(std::filesystem::exists(DataFile(0)));
  EXPECT_FALSE(std::filesystem::exists(DataFile(1)));  // compacted into the first file

  const ASPatcher::Snapshot_s s = m_pPatcher->TakeSnapshot();
  EXPECT_FALSE(s.m_bValidatingRDB);
  // Off at the end yet marked as changed: the display was switched on and off again within the
  // pass.
  EXPECT_TRUE(s.m_bValidatingRDBChanged);
  EXPECT_EQ(s.m_sStatusText.GetStdString(), "");
  EXPECT_FALSE(s.m_bFatalError);
}

// The same rebuild without moving any data: both resources are found, and the second data file is
// still there.
TEST_F(ValidateTest, WithoutCompactionTheDataFilesStay) {
  WriteDatabase();
  m_cThread.RequestValidateRDB(false);
  PassFrom(e_PatchThreadWaiting);
  EXPECT_EQ(m_cThread.GetState(), e_PatchThreadCheckFiles);
  EXPECT_TRUE(Stored(1));
  EXPECT_TRUE(Stored(2));
  EXPECT_TRUE(std::filesystem::exists(DataFile(1)));
}

TEST_F(ValidateTest, BeforeTheDescriptionTheRunStartsAgain) {
  SetPatchInfo({});
  m_cThread.RequestValidateRDB(false);
  PassFrom(e_PatchThreadWaiting);
  EXPECT_EQ(m_cThread.GetState(), e_PatchThreadStart);
}

TEST_F(ValidateTest, DuringDownloadsTheQueueIsDroppedAndOnlyTheMissingIsStored) {
  m_cResources[3] = std::string(300, 'z');  // listed, never stored
  WriteDatabase();
  // Data file 2 held resource 3, so the hash index lists a resource that no data file can supply.
  std::filesystem::remove(DataFile(2));
  std::atomic<int> nDelivered{0};
  // The server keeps this request open, which leaves a task running while the validation takes
  // place.
  m_cServer.Script("/held", HttpAction_s::Hold());
  ASSERT_TRUE(m_cManager.AddTask(
      String(), String("held"), HTTPTASKFLAG_MemoryOnly, &nDelivered,
      [](HTTPTask_s* p) {
        ++*static_cast<std::atomic<int>*>(p->m_pUserData);
        return 0;
      },
      0));
  // Only once the server has the request is the task known to be under way and not merely queued.
  ASSERT_TRUE(m_cServer.Log().WaitForCount(1, k_Wait));
  m_cThread.RequestValidateRDB(false);
  PassFrom(e_PatchThreadDownloading);
  // Released after the pass: an answer this late must find no task left, so the callback's count
  // stays 0.
  m_cServer.ReleaseHeld();
  EXPECT_EQ(m_cThread.GetState(), e_PatchThreadCheckFiles);
  EXPECT_EQ(m_cManager.GetTaskCount(3), 0);
  EXPECT_EQ(nDelivered, 0);
  // The rebuilt index has what the data files hold; the rest is missing and queued again.
  EXPECT_TRUE(Stored(1));
  EXPECT_TRUE(Stored(2));
  EXPECT_FALSE(Stored(3));
}

// 1024 of 4096 gives a progress of 0.25. A total of 0 must also be accepted and return true.
TEST_F(ValidateTest, ProgressShowsBothSizes) {
  EXPECT_TRUE(RDBSteps_c::OnValidateRDBProgress(1024, 4096, nullptr));
  const ASPatcher::Snapshot_s s = m_pPatcher->TakeSnapshot();
  EXPECT_EQ(s.m_sProgressText.GetStdString(), "1.00 KB/4.00 KB");
  EXPECT_FLOAT_EQ(s.m_fProgress, 0.25f);
  EXPECT_TRUE(RDBSteps_c::OnValidateRDBProgress(0, 0, nullptr));
}

}  // namespace
}  // namespace rdbsteps_test
