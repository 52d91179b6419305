// The data files' sync bookkeeping on its own, over a fake index: which slots
// a failed sync gives up, what a good one covers, and when the disk counts as
// failing.

#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

#include "CoreResourceDatabase/RDBDataFileSet.h"
#include "CoreTech/CoreTask/ThreadMutex.h"
#include "TestSupport/RecordingPrintBackend.h"
#include "TestSupport/TempDir.h"

namespace {

// The index side: records the slots the files give up.
class FakeHost_c final : public RDBDataFileSetHost_i {
 public:
  void NoteDataFileCreateFailed() override { ++m_nCreateFailed; }
  void MarkOutOfDate(uint32_t, uint32_t) override {}
  uint64_t GetIndexFileBound() override { return 1000; }
  bool DropLostSlot(const RDBIndex_s& key, uint8_t file, uint32_t dataOffset) override {
    m_Dropped.push_back({key.m_nInstance, file, dataOffset});
    return true;
  }

  struct Dropped_s {
    uint32_t m_nInstance;
    uint8_t m_nFile;
    uint32_t m_nOffset;
    bool operator==(const Dropped_s&) const = default;
  };
  std::vector<Dropped_s> m_Dropped;
  uint32_t m_nCreateFailed = 0;
};

int s_nSyncError = 0;
int FailSync(uint32_t) { return s_nSyncError; }
RDBIndex_s Key(uint32_t instance) { return RDBIndex_s{7, instance}; }

// Data files over a fresh folder, with their space and a fake index; file 0 made.
struct Rig_s {
  Rig_s() {
    m_Space.SetFolder(m_sFolder);
    m_bMade = m_Files.CreateDataFile(0, 0);
  }
  ~Rig_s() {
    s_nSyncError = 0;
    m_Files.Close();
  }
  bool Note(uint32_t instance, uint32_t offset) { return m_Files.NoteUnsyncedSlot(0, Key(instance), offset); }

  testsupport::TempDir_c m_Dir;
  String m_sFolder{(m_Dir.Str() + "/").c_str()};
  ThreadMutex_c m_Lock;
  FakeHost_c m_Host;
  RDBDataFileSet_c m_Files{m_Lock, m_Space, m_Host, m_sFolder};
  RDBDataSpace_c m_Space{m_Lock, m_Files};
  bool m_bMade = false;
};

class DataFileSetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RDBDataFileSet_c::SetDataFileSyncFaultForTests(&FailSync);
    ASSERT_TRUE(m_Rig.m_bMade);
  }
  void TearDown() override { RDBDataFileSet_c::SetDataFileSyncFaultForTests(nullptr); }

  Rig_s m_Rig;
  RDBDataFileSet_c& m_Files = m_Rig.m_Files;
  FakeHost_c& m_Host = m_Rig.m_Host;
};

TEST_F(DataFileSetTest, CreatedFileIsOpenCountedAndNamed) {
  EXPECT_TRUE(m_Files.IsOpen(0));
  EXPECT_FALSE(m_Files.IsOpen(1));
  EXPECT_EQ(m_Rig.m_Files.GetFileCount(), 1u);
  EXPECT_STREQ(m_Files.GetFileName(0).GetCString(), RDBDataFileSet_c::FileName(m_Rig.m_sFolder, 0).GetCString());
  EXPECT_EQ(m_Files.GetDataFileSize(0), 4u);  // its magic
}

// A failed sync gives up every slot noted before it and no other; a good one
// covers what was noted, so a later failure has nothing of it to give up.
TEST_F(DataFileSetTest, FailedSyncDropsTheSlotsNotedBeforeItOnly) {
  ASSERT_TRUE(m_Rig.Note(1, 20));
  ASSERT_TRUE(m_Rig.Note(2, 100));
  s_nSyncError = EIO;
  EXPECT_FALSE(m_Files.SyncWritten());
  const std::vector<FakeHost_c::Dropped_s> lost = {{1, 0, 20}, {2, 0, 100}};
  EXPECT_EQ(m_Host.m_Dropped, lost);

  s_nSyncError = 0;
  ASSERT_TRUE(m_Rig.Note(3, 200));
  EXPECT_TRUE(m_Files.SyncWritten());
  s_nSyncError = EIO;
  EXPECT_TRUE(m_Files.SyncWritten());  // nothing written since
  EXPECT_EQ(m_Host.m_Dropped, lost);
}

// A slot reserved before a failed sync of its file is refused when noted.
TEST_F(DataFileSetTest, SlotReservedAcrossAFailedSyncIsRefused) {
  ASSERT_TRUE(m_Rig.Note(1, 20));
  s_nSyncError = EIO;
  EXPECT_FALSE(m_Files.SyncWritten());
  const uint32_t before = 0, after = 1;
  EXPECT_FALSE(m_Files.NoteUnsyncedSlot(0, Key(2), 100, &before));
  EXPECT_TRUE(m_Files.NoteUnsyncedSlot(0, Key(2), 100, &after));
}

// The second failure of one file makes the disk failing, unless it is a want of
// room, which marks the space out of disk space instead.
TEST_F(DataFileSetTest, SecondFailedSyncOfAFileMakesTheDiskFailing) {
  const struct {
    int m_nError;
    bool m_bFailing;
    bool m_bOutOfSpace;
  } cases[] = {{EIO, true, false}, {ENOSPC, false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.m_nError);
    Rig_s rig;
    ASSERT_TRUE(rig.m_bMade);
    s_nSyncError = c.m_nError;
    ASSERT_TRUE(rig.Note(1, 20));
    EXPECT_FALSE(rig.m_Files.SyncWritten());
    EXPECT_FALSE(rig.m_Files.IsDiskFailing());
    ASSERT_TRUE(rig.Note(2, 100));
    EXPECT_FALSE(rig.m_Files.SyncWritten());
    EXPECT_EQ(rig.m_Files.IsDiskFailing(), c.m_bFailing);
    EXPECT_EQ(rig.m_Space.IsOutOfDiskSpace(), c.m_bOutOfSpace);
    EXPECT_EQ(rig.m_Host.m_Dropped.size(), 2u);
  }
}

// The log of a failed sync counts what it drops: the slots noted before it and the
// inserts under way in the file, which it refuses; each of them once.
TEST_F(DataFileSetTest, FailedSyncLogCountsTheInsertsItRefuses) {
  testsupport::RecordingPrintBackend_c log;
  ASSERT_TRUE(m_Rig.Note(1, 20));
  RDBDataFileSet_c::SlotInsert_t insert;
  {
    ThreadMutexLock_c lock(m_Rig.m_Lock);
    ASSERT_TRUE(m_Files.ReserveSlot(100, Key(2), MD5Digest_t(), insert));
  }
  s_nSyncError = EIO;
  EXPECT_FALSE(m_Files.SyncWritten());
  EXPECT_TRUE(log.Contains("Failed to sync data file 0 (error 5): 2 resources written since its last sync are lost"));
  {
    ThreadMutexLock_c lock(m_Rig.m_Lock);
    EXPECT_TRUE(m_Files.ReleaseSlot(insert));
  }
  EXPECT_FALSE(m_Files.NoteUnsyncedSlot(0, Key(2), insert.m_nDataOffset, &insert.m_nFailedSyncs));
  ASSERT_TRUE(m_Rig.Note(3, 300));
  EXPECT_FALSE(m_Files.SyncWritten());
  EXPECT_TRUE(log.Contains("Failed to sync data file 0 (error 5): 1 resources written since its last sync are lost"));
}

}  // namespace
