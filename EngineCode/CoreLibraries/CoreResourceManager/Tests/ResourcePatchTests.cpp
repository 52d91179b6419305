// Resource patches: a stored copy turned into its new version by a real
// VCDIFF delta, the refusals that leave it untouched, the download notifier
// with its fall back to a whole download, and prepatch patches.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "CoreHTTPManager/HTTPTask.h"
#include "CoreIO/File/IOBuffer.h"
#include "CoreIO/File/IOFile.h"
#include "CoreResourceDatabase/LocalRDBSource.h"
#include "CoreResourceDatabase/RDBDownloadQueue.h"
#include "CoreResourceDatabase/RDBHashIndex.h"
#include "CoreResourceDatabase/Tests/LocalSourceFixture.h"
#include "CoreResourceManager/ResourceManager.h"
#include "ResourceManagerTestFixture.h"
#include "TestSupport/CompressionFixtures.h"
#include "TestSupport/PayloadFixtures.h"
#include "TestSupport/PrepatchFixture.h"
#include "TestSupport/RecordingPrintBackend.h"
#include "TestSupport/XDeltaFixture.h"

using localtest::Entry;
using localtest::Entry_s;
using rmtest::RecordingRequests_c;
using testsupport::MakeXDelta;
using testsupport::Md5Bytes;

namespace {

constexpr uint8_t k_nStale = RDBLOCATIONFLAG_OutOfDate;

std::string RandomBytes(size_t count, uint64_t seed) { return testsupport::RandomBytes(count, seed); }

IOBuffer BufferOf(const std::string& bytes) {
  IOBuffer buffer;
  buffer.Write(bytes.data(), uint32_t(bytes.size()));
  buffer.Seek(0, 0);
  return buffer;
}

// The old and new versions of a resource: an edit in the middle and a tail.
struct Versions_s {
  std::string m_Old = RandomBytes(20000, 21);
  std::string m_New;
  Versions_s() {
    m_New = m_Old;
    m_New.replace(5000, 300, RandomBytes(900, 22));
    m_New += RandomBytes(1500, 23);
  }
};

class ResourcePatchTest : public ::testing::Test {
 protected:
  void TearDown() override {
    m_Source.reset();
    RDBIndexFile_c::ResetSaveThrottle();
  }
  std::string Folder() const { return m_Dir.Str() + "/db/"; }
  LocalRDBSource_c& Open(const std::vector<Entry_s>& entries, uint32_t dataFileSize = 0) {
    m_Source.reset();
    localtest::WriteFolder(Folder(), entries);
    m_Source = localtest::OpenFolder(Folder(), dataFileSize);
    m_Source->SetDownloadQueue(&m_Queue);
    return *m_Source;
  }
  std::string Stored(uint32_t type, uint32_t instance) {
    return localtest::StoredBytes(*m_Source, Folder(), type, instance);
  }
  RDBLocation LocationOf(uint32_t type, uint32_t instance) {
    ThreadMutexLock_c lock(*m_Source);
    const RDBLocation* l = m_Source->FindLocation(ResourceID_t(type, instance), nullptr, false);
    return l ? *l : RDBLocation();
  }
  bool Apply(uint32_t type, uint32_t instance, const std::string& delta) {
    IOBuffer patch = BufferOf(delta);
    return m_Source->ApplyResourcePatch(ResourceID_t(type, instance), patch);
  }

  testsupport::TempDir_c m_Dir;
  testsupport::RecordingPrintBackend_c m_Log;
  RecordingRequests_c m_Queue;
  std::unique_ptr<LocalRDBSource_c> m_Source;
  Versions_s m_V;
};

// The delta turns the stored copy into the wanted version, which is stored,
// indexed as current and still there after the index was saved and reopened.
// A copy stored as "IOz1" is decompressed before its digest and the decoding.
TEST_F(ResourcePatchTest, PatchRoundTripStoresTheNewVersion) {
  const std::string packedOld = testsupport::MakeZlibBuffer(m_V.m_Old);
  Open({Entry(3, 1, m_V.m_New, k_nStale, m_V.m_Old), Entry(3, 2, m_V.m_New, k_nStale, packedOld, &m_V.m_Old)});
  const std::string delta = MakeXDelta(m_V.m_Old, m_V.m_New);
  ASSERT_FALSE(delta.empty());
  for (uint32_t instance : {1u, 2u}) {
    SCOPED_TRACE(instance);
    ASSERT_TRUE(Apply(3, instance, delta));
    EXPECT_TRUE(Stored(3, instance) == m_V.m_New);
    const RDBLocation l = LocationOf(3, instance);
    EXPECT_EQ(l.m_nFlags & RDBLOCATIONFLAG_OutOfDate, 0);
    EXPECT_EQ(l.m_nSize, m_V.m_New.size());
    const RDBLocalHash* h = m_Source->GetIndexTable().FindLocalHash(ResourceID_t(3, instance), nullptr, false);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->m_StoredHash, localtest::Digest(m_V.m_New));
  }
  ASSERT_TRUE(m_Source->SaveIndices(true));
  m_Source.reset();
  m_Source = localtest::OpenFolder(Folder());
  EXPECT_TRUE(Stored(3, 1) == m_V.m_New);
  EXPECT_TRUE(Stored(3, 2) == m_V.m_New);
}

// Every refusal leaves the stored copy and its entry as they were.
TEST_F(ResourcePatchTest, RefusedPatchesLeaveTheCopyUntouched) {
  const std::string delta = MakeXDelta(m_V.m_Old, m_V.m_New);
  const std::string other = m_V.m_New + "x";
  const std::string damagedOld = "X" + m_V.m_Old.substr(1);
  Open({Entry(4, 1, m_V.m_New, k_nStale, damagedOld, &m_V.m_Old),  // copy is not the patch's source
        Entry(4, 2, other, k_nStale, m_V.m_Old),                   // result is not the wanted version
        Entry(4, 3, m_V.m_New, RDBLOCATIONFLAG_Unnamed01),         // no stored copy
        Entry(4, 4, m_V.m_New, k_nStale, m_V.m_Old),               // truncated delta
        Entry(4, 5, m_V.m_New, k_nStale, m_V.m_Old)},              // garbage
       1 << 20);
  const std::string oldHex = HashToHexString(localtest::Digest(m_V.m_Old)).GetCString();
  const std::string newHex = HashToHexString(localtest::Digest(m_V.m_New)).GetCString();
  const struct {
    const char* m_pName;
    uint32_t m_nInstance;
    std::string m_Delta;
    std::vector<std::string> m_Messages;
  } cases[] = {
      {"old hash",
       1,
       delta,
       {std::string("ApplyResourcePatch: resource [ResourceID 4:1] does not match old hash ") +
        HashToHexString(localtest::Digest(damagedOld)).GetCString() + " != " + oldHex}},
      {"new hash",
       2,
       delta,
       {"ApplyResourcePatch: resource [ResourceID 4:2] does not match new hash " + newHex +
        " != " + HashToHexString(localtest::Digest(other)).GetCString()}},
      {"no stored copy", 3, delta, {}},
      {"truncated",
       4,
       delta.substr(0, delta.size() / 2),
       {"failed with ", "ApplyResourcePatch: failed to apply patch to resource [ResourceID 4:4]"}},
      {"garbage", 5, RandomBytes(400, 24), {"ApplyResourcePatch: failed to apply patch to resource [ResourceID 4:5]"}},
      // The result may not grow past a data file (1 MiB here).
      {"huge output",
       5,
       testsupport::MakeVcdiffAddWindow("abc", 4u << 20),
       {"exceeds the output limit", "ApplyResourcePatch: failed to apply patch to resource [ResourceID 4:5]"}},
      {"not in the index", 9, delta, {"ApplyResourcePatch: could not find resource in the index [ResourceID 4:9]"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.m_pName);
    const RDBLocation before = LocationOf(4, c.m_nInstance);
    const std::string stored = Stored(4, c.m_nInstance);
    m_Log.Clear();
    EXPECT_FALSE(Apply(4, c.m_nInstance, c.m_Delta));
    for (const std::string& message : c.m_Messages) EXPECT_TRUE(m_Log.Contains(message)) << message;
    if (c.m_Messages.empty()) {
      EXPECT_TRUE(m_Log.Calls().empty());
    }
    EXPECT_EQ(Stored(4, c.m_nInstance), stored);
    const RDBLocation after = LocationOf(4, c.m_nInstance);
    EXPECT_EQ(after.m_nFlags, before.m_nFlags);
    EXPECT_EQ(after.m_nOffset, before.m_nOffset);
  }
}

class PatchNotifierTest : public ResourcePatchTest {
 protected:
  // The hash index's download size of the new version, as the queueing records it.
  static constexpr uint32_t k_nNewSize = 21404;

  // Delivers a body (or a failure) for the resource; the record is the notifier's.
  int Deliver(uint32_t type, uint32_t instance, const std::string& body, uint32_t failure = 0) {
    HTTPTask_s task;
    task.m_URL = "http://127.0.0.1/rdb/resdiff/ab/c/def-012";
    auto* data = new ResourcePatchTaskData_t;
    data->m_pSource = m_Source.get();
    data->m_ResourceID = ResourceID_t(type, instance);
    data->m_nSize = k_nNewSize;
    task.m_pUserData = data;
    task.Write(body.data(), uint32_t(body.size()));
    task.SetTaskFlags(failure);
    int result = OnResourcePatchDownloaded(&task);
    if (result == HTTPTASKRESULT_Retry) {
      // A task that is never retried fails, and the notifier hears it.
      task.SetTaskFlags(HTTPTASKSTATUS_Failed);
      OnResourcePatchDownloaded(&task);
    }
    return result;
  }
};

// A patch that applies needs no download; a failed transfer, a patch that does
// not apply or a body that does not decompress fall back to the whole resource,
// requested with the new version's download size (the stored copy's would cap a
// resource that grew).
TEST_F(PatchNotifierTest, FallsBackToTheWholeResource) {
  const std::string delta = MakeXDelta(m_V.m_Old, m_V.m_New);
  const std::string damaged = "Y" + m_V.m_Old.substr(1);
  Open({Entry(6, 1, m_V.m_New, k_nStale, m_V.m_Old), Entry(6, 2, m_V.m_New, k_nStale, damaged, &m_V.m_Old),
        Entry(6, 3, m_V.m_New + "!", k_nStale, m_V.m_Old), Entry(6, 4, m_V.m_New, k_nStale, m_V.m_Old),
        Entry(6, 5, m_V.m_New, k_nStale, m_V.m_Old), Entry(6, 6, m_V.m_New, 0, m_V.m_New)});
  const std::string url = "http://127.0.0.1/rdb/resdiff/ab/c/def-012";
  const struct {
    const char* m_pName;
    uint32_t m_nInstance;
    std::string m_Body;
    uint32_t m_nFailure;
    int m_nResult;
    const char* m_pMessage;
  } cases[] = {
      {"applies, compressed body", 1, testsupport::MakeZlibBuffer(delta), 0, HTTPTASKRESULT_Done, nullptr},
      // A pack stored the new version before the patch came: nothing to do.
      {"arrives after its pack", 6, delta, 0, HTTPTASKRESULT_Done, nullptr},
      {"old hash", 2, delta, 0, HTTPTASKRESULT_Done, "failed to apply resource patch [ResourceID 6:2], "},
      {"new hash", 3, delta, 0, HTTPTASKRESULT_Done, "failed to apply resource patch [ResourceID 6:3], "},
      {"failed transfer", 4, "", HTTPTASKSTATUS_NotFound, HTTPTASKRESULT_Done, " failed to download"},
      {"body does not decompress", 5,
       testsupport::CorruptBuffer(testsupport::MakeZlibBuffer(delta), testsupport::Corruption_e::TruncatedStream), 0,
       HTTPTASKRESULT_Retry, " failed to download"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.m_pName);
    m_Queue.m_Requests.clear();
    m_Log.Clear();
    EXPECT_EQ(Deliver(6, c.m_nInstance, c.m_Body, c.m_nFailure), c.m_nResult);
    if (c.m_pMessage == nullptr) {
      EXPECT_TRUE(Stored(6, c.m_nInstance) == m_V.m_New);
      EXPECT_TRUE(m_Queue.m_Requests.empty());
      const uint8_t flags = LocationOf(6, c.m_nInstance).m_nFlags;
      EXPECT_EQ(flags & (RDBLOCATIONFLAG_OutOfDate | RDBLOCATIONFLAG_DownloadFailed), 0);
      EXPECT_FALSE(m_Log.Contains("ApplyResourcePatch"));
      continue;
    }
    EXPECT_TRUE(m_Log.Contains(c.m_pMessage));
    EXPECT_TRUE(m_Log.Contains(url));
    ASSERT_EQ(m_Queue.m_Requests.size(), 1u);
    const auto& r = m_Queue.m_Requests[0];
    EXPECT_EQ(r.m_ID, ResourceID_t(6, c.m_nInstance));
    EXPECT_EQ(r.m_pLocation, m_Source->FindLocation(ResourceID_t(6, c.m_nInstance), nullptr, false));
    EXPECT_EQ(r.m_nFlags, 0u);
    EXPECT_EQ(r.m_nSize, k_nNewSize);
    EXPECT_EQ(Stored(6, c.m_nInstance).size(), r.m_pLocation->m_nSize);
    EXPECT_NE(r.m_pLocation->m_nSize, k_nNewSize);
  }
}

// Prepatch patches go through the same path: the stored copy becomes the new
// version; a patch whose delta does not decode leaves its copy as it was.
TEST_F(ResourcePatchTest, PrepatchPatchesAreApplied) {
  IOFile::ClearSearchPaths();
  IOFile::AddSearchPath((m_Dir.Str() + "/").c_str());
  Open({Entry(8, 1, m_V.m_New, k_nStale, m_V.m_Old), Entry(8, 2, m_V.m_New, k_nStale, m_V.m_Old)});
  testsupport::PrePatchFixture_s f;
  testsupport::PrePatchItem_s good, bad;
  good.m_nType = bad.m_nType = 8;
  good.m_nInstance = 1;
  bad.m_nInstance = 2;
  good.m_Data = MakeXDelta(m_V.m_Old, m_V.m_New);
  bad.m_Data = RandomBytes(64, 25);
  good.m_FromHash = bad.m_FromHash = Md5Bytes(m_V.m_Old);
  good.m_ToHash = bad.m_ToHash = Md5Bytes(m_V.m_New);
  f.m_nExpiryTime = 0xFFFFFFFF;
  f.m_Patches = {good, bad};
  ASSERT_TRUE(testsupport::WriteFile(m_Dir.File("prepatches/a.prepatch"), f.Bytes()));
  m_Source->ImportPrepatches(nullptr, nullptr);
  IOFile::ClearSearchPaths();
  EXPECT_TRUE(Stored(8, 1) == m_V.m_New);
  EXPECT_EQ(LocationOf(8, 1).m_nFlags & RDBLOCATIONFLAG_OutOfDate, 0);
  EXPECT_TRUE(Stored(8, 2) == m_V.m_Old);
  EXPECT_TRUE(m_Log.Contains("failed to insert patch 8:2 into rdb"));
}

// With a resource manager the patched bytes are stored through it, into the
// local source that it manages.
class ManagedPatchTest : public rmtest::ResourceDatabaseTest {};

TEST_F(ManagedPatchTest, PatchedBytesAreInsertedThroughTheManager) {
  const Versions_s v;
  localtest::WriteFolder(Rdb().string() + "/", {Entry(3, 1, v.m_New, k_nStale, v.m_Old)});
  ASSERT_TRUE(ResourceManager_c::Initialise(RESMNGRINIT_LocalSource, nullptr, nullptr));
  LocalRDBSource_c* local = Local();
  ASSERT_NE(local, nullptr);
  HTTPTask_s task;
  task.m_URL = "rdb/resdiff/x";
  auto* data = new ResourcePatchTaskData_t;
  data->m_pSource = local;
  data->m_ResourceID = ResourceID_t(3, 1);
  task.m_pUserData = data;
  const std::string delta = MakeXDelta(v.m_Old, v.m_New);
  task.Write(delta.data(), uint32_t(delta.size()));
  EXPECT_EQ(OnResourcePatchDownloaded(&task), HTTPTASKRESULT_Done);
  EXPECT_EQ(FlagsOf(*local, 3, 1) & RDBLOCATIONFLAG_OutOfDate, 0);
  ThreadMutexLock_c lock(*local);
  const RDBLocation* l = local->FindLocation(ResourceID_t(3, 1), nullptr, false);
  ASSERT_NE(l, nullptr);
  EXPECT_TRUE(rmtest::ReadStored(Rdb(), *l) == v.m_New);
}

}  // namespace
