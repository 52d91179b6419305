// Resources downloaded by digest from the test server, verified and inserted
// into a real local database, end to end through the download manager.

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "CoreHTTPManager/HTTPManager.h"
#include "CoreIO/File/IOBuffer.h"
#include "CoreResourceDatabase/RDBDownloadQueue.h"
#include "CoreResourceDatabase/ResourceStream.h"
#include "CoreResourceManager/ResourceManager.h"
#include "ResourceManagerTestFixture.h"
#include "TestSupport/CompressionFixtures.h"
#include "TestSupport/HttpTestServer.h"
#include "TestSupport/RecordingPrintBackend.h"

using rmtest::MD5Of;
using rmtest::Resource_s;
using testsupport::HttpAction_s;

namespace {
constexpr auto k_Wait = std::chrono::milliseconds(20000);
constexpr uint32_t k_nType = 1000001;

// The resources m_DownloadRequestedSignal named, in order (emitted on the requesting thread).
std::vector<ResourceID_t> g_Signalled;
void OnDownloadSignalled(const ResourceID_t& id) { g_Signalled.push_back(id); }

class ResourceManagerDownloadTest : public rmtest::ResourceDatabaseTest {
 protected:
  void SetUp() override {
    ResourceDatabaseTest::SetUp();
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
      unsetenv(name);
    HTTPDelivery_c::SetRetryDelayForTests(0);
    Http().SetBaseURLs(m_Server.Url("/").c_str(), "");
    Http().SetMaxRetries(2);
    Http().SetMaxConcurrentTransfers(8);
  }
  void TearDown() override {
    Http().Shutdown();
    ResourceDatabaseTest::TearDown();
    HTTPDelivery_c::SetRetryDelayForTests(2);
    HTTPCompletionPool_c::SetCompletionBudgetForTests(HTTPCompletionPool_c::k_nCompletionBudget);
    HTTPDelivery_c::SetDigestFirstSizeForTests(0);
  }
  static HTTPManager_c& Http() { return HTTPManager_c::GetInstance(); }

  // The database, served contents (`served` overrides the body of a resource), the manager and the download manager.
  void Start(const std::vector<Resource_s>& resources, const std::map<uint32_t, std::string>& served = {}) {
    m_Resources = resources;
    rmtest::WriteDatabase(Rdb(), resources);
    for (const Resource_s& r : resources) {
      const auto it = served.find(r.m_nInstance);
      m_Server.SetContent(Path(r), it == served.end() ? r.m_Content : it->second);
    }
    ASSERT_TRUE(ResourceManager_c::Initialise(RESMNGRINIT_LocalSource, nullptr, nullptr));
    ASSERT_NE(Local(), nullptr);
    ASSERT_TRUE(Http().Initialise());
  }
  static std::string Path(const Resource_s& r) {
    return "/" + std::string(RDBDownloadQueue_c::BuildResourceURL(MD5Of(r.m_Content)).GetCString());
  }
  bool Request(const Resource_s& r, uint32_t extra = 0, uint32_t expectedSize = 0) {
    LocalRDBSource_c& local = *Local();
    RDBLocation* location;
    {
      ThreadMutexLock_c lock(local);
      location = local.FindLocation(ResourceID_t(r.m_nType, r.m_nInstance), nullptr, false);
    }
    EXPECT_NE(location, nullptr);
    // Without the source's lock, as the sources call it: a synchronous request
    // waits for the insertion, which takes that lock.
    return location && ResourceManager_c::GetInstance()->RequestDownload(ResourceID_t(r.m_nType, r.m_nInstance),
                                                                         *location, extra, expectedSize);
  }
  // Until one more task has failed for good and the location shows it.
  bool WaitForFinalFailure(uint32_t failedBefore, const Resource_s& r) {
    return testsupport::WaitFor([&] { return Http().GetStatistics().GetFilesFailed() > failedBefore; }, k_Wait) &&
           testsupport::WaitFor(
               [&] {
                 const uint8_t f = FlagsOf(*Local(), r.m_nType, r.m_nInstance);
                 return (f & RDBLOCATIONFLAG_DownloadFailed) && !(f & RDBLOCATIONFLAG_DownloadRequested);
               },
               k_Wait);
  }
  bool WaitForStored(const Resource_s& r) {
    return testsupport::WaitFor(
        [&] {
          LocalRDBSource_c& local = *Local();
          ThreadMutexLock_c lock(local);
          const RDBLocation* l = local.FindLocation(ResourceID_t(r.m_nType, r.m_nInstance), nullptr, false);
          return l && l->IsStored();
        },
        k_Wait);
  }

  testsupport::HttpTestServer_c m_Server;
  std::vector<Resource_s> m_Resources;
};

TEST(ResourceManagerURL, DigestBecomesThreeSegments) {
  MD5Digest_t hash;
  const uint8_t bytes[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
                             0x00, 0xff, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60};
  memcpy(hash.m_Digest, bytes, 16);
  EXPECT_STREQ(RDBDownloadQueue_c::BuildResourceURL(hash).GetCString(), "rdb/res/01/2/3456789abcdef00ff102030405060");
}

TEST_F(ResourceManagerDownloadTest, MissingResourcesDownloadVerifyInsertAndReadBackAfterReopening) {
  const Resource_s plain{k_nType, 1, testsupport::TextBytes(70000)};
  const Resource_s packed{k_nType, 2, testsupport::RandomBytes(3000, 7)};
  // A compressed body is unpacked by the download manager before it is checked.
  Start({plain, packed}, {{2, testsupport::MakeZlibBuffer(packed.m_Content)}});
  ASSERT_TRUE(Request(plain));
  ASSERT_TRUE(Request(packed));
  EXPECT_TRUE(Request(plain));  // already queued: no second task
  EXPECT_NE(FlagsOf(*Local(), k_nType, 1) & RDBLOCATIONFLAG_DownloadRequested, 0);
  ASSERT_TRUE(WaitForStored(plain));
  ASSERT_TRUE(WaitForStored(packed));
  EXPECT_EQ(FlagsOf(*Local(), k_nType, 1) & (RDBLOCATIONFLAG_DownloadRequested | RDBLOCATIONFLAG_OutOfDate), 0);
  EXPECT_EQ(m_Server.Log().CountFor(Path(plain)), 1u);
  EXPECT_EQ(m_Server.Log().CountFor(Path(packed)), 1u);

  Http().Shutdown();
  ResourceManager_c::ShutdownInstance();  // saves the index
  auto source = Reopen();
  for (const Resource_s& r : {plain, packed}) {
    ThreadMutexLock_c lock(*source);
    const RDBLocation* l = source->FindLocation(ResourceID_t(r.m_nType, r.m_nInstance), nullptr, false);
    ASSERT_NE(l, nullptr);
    ASSERT_TRUE(l->IsStored());
    EXPECT_EQ(rmtest::ReadStored(Rdb(), *l), r.m_Content) << r.m_nInstance;
  }
}

// A first request signals the manager whichever caller made it (the manager's
// entry or the request service's own route); one already queued does not.
TEST_F(ResourceManagerDownloadTest, EveryFirstRequestSignalsTheManagerOnce) {
  const Resource_s a{k_nType, 1, "asked through the manager"};
  const Resource_s b{k_nType, 2, "asked by a fetch"};
  Start({a, b});
  g_Signalled.clear();
  ResourceManager_c::GetInstance()->m_DownloadRequestedSignal.Connect(&OnDownloadSignalled);
  ASSERT_TRUE(Request(a));
  ASSERT_TRUE(Request(a));
  IOBuffer out;
  EXPECT_EQ(Local()->FetchResource(ResourceID_t(k_nType, 2), out, 0), uint32_t(RDBFETCH_DownloadPending));
  ASSERT_TRUE(WaitForStored(a));
  ASSERT_TRUE(WaitForStored(b));
  EXPECT_EQ(g_Signalled, (std::vector<ResourceID_t>{ResourceID_t(k_nType, 1), ResourceID_t(k_nType, 2)}));
  EXPECT_EQ(m_Server.Log().CountFor(Path(a)), 1u);
}

// The request service sends its downloads to the source's queue, as the queueing
// and the patches do, with the flags each of its paths gives.
TEST_F(ResourceManagerDownloadTest, RequestServiceAsksThroughTheSourcesQueue) {
  const Resource_s r{k_nType, 1, "never transferred"};
  Start({r});
  rmtest::RecordingRequests_c queue;
  Local()->SetDownloadQueue(&queue);
  const ResourceID_t id(k_nType, 1);
  IOBuffer out;
  ResourceStream_c stream;
  stream.SetIdentity(id);
  const struct {
    const char* m_pName;
    std::function<uint32_t()> m_Call;
    uint32_t m_nResult, m_nFlags;
  } cases[] = {
      {"fetch", [&] { return Local()->FetchResource(id, out, 0); }, RDBFETCH_DownloadPending,
       HTTPTASKFLAG_AssertOnFailure},
      // The recording queue stores nothing: the copy still is not there afterwards.
      {"synchronous fetch", [&] { return Local()->FetchResource(id, out, RESMNGRFLAG_SyncLoad); }, RDBFETCH_Failed,
       HTTPTASKFLAG_AssertOnFailure | HTTPTASKFLAG_Sync},
      {"range", [&] { return Local()->FetchResourceRange(id, out, 0, 0, 0); }, RDBFETCH_DownloadPending, 0},
      {"stream", [&] { return Local()->OpenStream(stream); }, 2, 0},
  };
  RDBLocation* location;
  {
    ThreadMutexLock_c lock(*Local());
    location = Local()->FindLocation(id, nullptr, false);
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.m_pName);
    queue.m_Requests.clear();
    EXPECT_EQ(c.m_Call(), c.m_nResult);
    ASSERT_EQ(queue.m_Requests.size(), 1u);
    EXPECT_EQ(queue.m_Requests[0].m_ID, id);
    EXPECT_EQ(queue.m_Requests[0].m_pLocation, location);
    EXPECT_EQ(queue.m_Requests[0].m_nFlags, c.m_nFlags);
    EXPECT_EQ(queue.m_Requests[0].m_nSize, 0u);
  }
  Local()->SetDownloadQueue(nullptr);
  EXPECT_EQ(m_Server.Log().Count(), 0u);
}

TEST_F(ResourceManagerDownloadTest, SynchronousRequestJoinsTheQueuedTask) {
  const Resource_s r{k_nType, 1, "joined body"};
  Start({r});
  m_Server.Script(Path(r), HttpAction_s::Delay(std::chrono::milliseconds(200)));
  ASSERT_TRUE(Request(r));
  ASSERT_TRUE(Request(r, HTTPTASKFLAG_Sync));
  // The synchronous call returned after the transfer that the first request queued.
  EXPECT_TRUE(WaitForStored(r));
  EXPECT_EQ(m_Server.Log().CountFor(Path(r)), 1u);
}

TEST_F(ResourceManagerDownloadTest, WrongDigestIsRefusedRetriedAndFinallyMarkedFailed) {
  testsupport::RecordingPrintBackend_c log;
  const Resource_s good{k_nType, 1, "the right bytes"};
  const Resource_s bad{k_nType, 2, "expected bytes"};
  Start({good, bad}, {{2, "other bytes"}});
  // A wrong body first, then the right one: the retry stores it.
  m_Server.Script(Path(good), HttpAction_s::Status(200, std::string("garbage")));
  ASSERT_TRUE(Request(good));
  ASSERT_TRUE(WaitForStored(good));
  EXPECT_EQ(m_Server.Log().CountFor(Path(good)), 2u);

  const uint32_t failed = Http().GetStatistics().GetFilesFailed();
  ASSERT_TRUE(Request(bad));
  ASSERT_TRUE(WaitForFinalFailure(failed, bad));
  EXPECT_NE(FlagsOf(*Local(), k_nType, 2) & RDBLOCATIONFLAG_DownloadFailed, 0);
  EXPECT_EQ(FlagsOf(*Local(), k_nType, 2) & RDBLOCATIONFLAG_DownloadRequested, 0);
  EXPECT_EQ(m_Server.Log().CountFor(Path(bad)), 3u);  // the first try and two retries
  EXPECT_TRUE(log.Contains("does not have correct md5"));
  EXPECT_TRUE(
      log.Contains((MD5Of("other bytes").ToHexString() + "!=" + MD5Of(bad.m_Content).ToHexString()).GetCString()));
  // Rejected for this run.
  EXPECT_FALSE(Request(bad));
  EXPECT_EQ(m_Server.Log().CountFor(Path(bad)), 3u);
}

TEST_F(ResourceManagerDownloadTest, FinalTransferFailureLeavesNoRequestBehind) {
  const Resource_s r{k_nType, 1, "never served"};
  Start({r});
  m_Server.RemoveContent(Path(r));  // 404 on every attempt
  const uint32_t failed = Http().GetStatistics().GetFilesFailed();
  ASSERT_TRUE(Request(r));
  ASSERT_TRUE(WaitForFinalFailure(failed, r));
  // No bytes were ever checked: the final failure itself marks the location.
  EXPECT_NE(FlagsOf(*Local(), k_nType, 1) & RDBLOCATIONFLAG_DownloadFailed, 0);
  EXPECT_EQ(FlagsOf(*Local(), k_nType, 1) & RDBLOCATIONFLAG_DownloadRequested, 0);
  EXPECT_EQ(m_Server.Log().CountFor(Path(r)), 3u);
  EXPECT_FALSE(Request(r));

  // Once the rejection is gone (as a reload of the index clears it), a request is really queued again.
  {
    LocalRDBSource_c& local = *Local();
    ThreadMutexLock_c lock(local);
    local.FindLocation(ResourceID_t(k_nType, 1), nullptr, false)->m_nFlags &= uint8_t(~RDBLOCATIONFLAG_DownloadFailed);
  }
  m_Server.SetContent(Path(r), r.m_Content);
  ASSERT_TRUE(Request(r));
  ASSERT_TRUE(WaitForStored(r));
  EXPECT_EQ(m_Server.Log().CountFor(Path(r)), 4u);
}

TEST_F(ResourceManagerDownloadTest, CompressedBytesAreCheckedOverTheirDecompressedForm) {
  const std::string text = testsupport::TextBytes(5000);
  const Resource_s stored{1010004, 1, text};  // downloaded as sent, stored decompressed
  const Resource_s kept{k_nType, 5, text};    // inserted directly: stored as given
  const Resource_s wrongDomain{k_nType, 6, testsupport::MakeZlibBuffer(text)};
  Start({kept, wrongDomain, stored}, {{1, testsupport::MakeZlibBuffer(text)}});
  ASSERT_TRUE(Request(stored));
  ASSERT_TRUE(WaitForStored(stored));

  ResourceManager_c* m = ResourceManager_c::GetInstance();
  const std::string packed = testsupport::MakeZlibBuffer(text);
  IOBuffer bytes;
  bytes.Write(packed.data(), uint32_t(packed.size()));
  EXPECT_TRUE(m->InsertResource(ResourceID_t(k_nType, 5), bytes));
  // The digest of the compressed form is not the one checked.
  IOBuffer same;
  same.Write(packed.data(), uint32_t(packed.size()));
  EXPECT_FALSE(m->InsertResource(ResourceID_t(k_nType, 6), same));
  EXPECT_NE(FlagsOf(*Local(), k_nType, 6) & RDBLOCATIONFLAG_DownloadFailed, 0);
  // Undecompressable bytes are refused too.
  IOBuffer broken;
  const std::string damaged = testsupport::CorruptBuffer(packed, testsupport::Corruption_e::TruncatedStream);
  broken.Write(damaged.data(), uint32_t(damaged.size()));
  EXPECT_FALSE(m->InsertResource(ResourceID_t(k_nType, 5), broken));

  ThreadMutexLock_c lock(*Local());
  const RDBLocation* a = Local()->FindLocation(ResourceID_t(1010004, 1), nullptr, false);
  const RDBLocation* b = Local()->FindLocation(ResourceID_t(k_nType, 5), nullptr, false);
  EXPECT_EQ(rmtest::ReadStored(Rdb(), *a), text);
  EXPECT_EQ(rmtest::ReadStored(Rdb(), *b), packed);
}

// Large compressed resources whose published digests match inflate into their slots
// in pieces: each is charged its pieces, not its inflated size, so that they complete
// side by side within a small budget, and they read back as they were. A body that
// does not inflate to its claim, or whose inflated bytes have another digest, is
// refused on every attempt and no slot names it.
TEST_F(ResourceManagerDownloadTest, LargeCompressedResourcesInflateIntoTheirSlots) {
  constexpr size_t k_Plain = 12u << 20;
  constexpr uint64_t k_Budget = 10u << 20;
  HTTPCompletionPool_c::SetCompletionBudgetForTests(k_Budget);
  HTTPDelivery_c::SetDigestFirstSizeForTests(1u << 20);
  std::vector<Resource_s> good, bad;
  std::map<uint32_t, std::string> served;
  for (uint32_t i = 1; i <= 4; ++i) {
    // A short random run repeated: about a hundredth of its size once compressed.
    const std::string run = testsupport::RandomBytes(251, i);
    std::string plain;
    plain.reserve(k_Plain);
    while (plain.size() < k_Plain) plain += run;
    plain.resize(k_Plain);
    good.push_back({k_nType, i, plain});
    served[i] = testsupport::MakeZlibBuffer(plain, 1);
  }
  std::string longer = served[1];
  const uint32_t claim = uint32_t(k_Plain + 1);
  memcpy(&longer[4], &claim, sizeof claim);
  bad.push_back({k_nType, 5, good[0].m_Content + "+"});
  served[5] = longer;
  bad.push_back({k_nType, 6, good[1].m_Content});
  bad.back().m_Content[100] ^= 1;
  served[6] = served[2];
  std::vector<Resource_s> all = good;
  all.insert(all.end(), bad.begin(), bad.end());
  Start(all, served);
  const uint32_t failedBefore = Http().GetStatistics().GetFilesFailed();
  for (const Resource_s& r : all) ASSERT_TRUE(Request(r, 0, uint32_t(served[r.m_nInstance].size())));
  for (const Resource_s& r : good) {
    SCOPED_TRACE(r.m_nInstance);
    ASSERT_TRUE(WaitForStored(r));
    ThreadMutexLock_c lock(*Local());
    const RDBLocation* l = Local()->FindLocation(ResourceID_t(r.m_nType, r.m_nInstance), nullptr, false);
    ASSERT_NE(l, nullptr);
    EXPECT_TRUE(rmtest::ReadStored(Rdb(), *l) == r.m_Content);
  }
  ASSERT_TRUE(
      testsupport::WaitFor([&] { return Http().GetStatistics().GetFilesFailed() == failedBefore + 2; }, k_Wait));
  for (const Resource_s& r : bad) {
    SCOPED_TRACE(r.m_nInstance);
    ASSERT_TRUE(WaitForFinalFailure(failedBefore, r));
    ThreadMutexLock_c lock(*Local());
    EXPECT_FALSE(Local()->FindLocation(ResourceID_t(r.m_nType, r.m_nInstance), nullptr, false)->IsStored());
    EXPECT_EQ(m_Server.Log().CountFor(Path(r)), 3u);
  }
  EXPECT_LT(Http().GetPeakCompletionCharge(), k_Plain);
  // Released as each completion ends, which may come after its notifier was told.
  EXPECT_TRUE(testsupport::WaitFor([&] { return Http().GetCompletionPool().GetCompletionCharge() == 0; }, k_Wait))
      << Http().GetCompletionPool().GetCompletionCharge();
}

// The hash index's size is the download size: resources served compressed arrive
// by it (unpacked on delivery, or kept as sent for type 1010004 and stored
// decompressed), with a Content-Length, chunked, or ended by the server's close.
TEST_F(ResourceManagerDownloadTest, CompressedResourcesArriveByTheirServedSize) {
  using Length_e = HttpAction_s::Length_e;
  const Length_e lengths[] = {Length_e::Correct, Length_e::Chunked, Length_e::Missing};
  std::vector<Resource_s> resources, special;
  std::map<uint32_t, std::string> served;
  for (uint32_t l = 0; l < 3; ++l) {
    const uint32_t base = l * 4;
    const std::string text = testsupport::TextBytes(4000 + l);
    resources.push_back({k_nType, base + 1, text + "z"});
    served[base + 1] = testsupport::MakeZlibBuffer(text + "z");
    resources.push_back({k_nType, base + 2, text + "l"});
    served[base + 2] = testsupport::MakeLzmaBuffer(text + "l");
    resources.push_back({k_nType, base + 3, testsupport::RandomBytes(3000, base + 3)});
    special.push_back({1010004, base + 4, text + "s"});
    served[base + 4] = testsupport::MakeZlibBuffer(text + "s");
  }
  resources.insert(resources.end(), special.begin(), special.end());
  Start(resources, served);
  for (const Resource_s& r : resources) {
    const auto it = served.find(r.m_nInstance);
    const uint32_t size = uint32_t(it == served.end() ? r.m_Content.size() : it->second.size());
    if (it != served.end()) {
      ASSERT_LT(size, r.m_Content.size());
    }
    m_Server.Script(Path(r), HttpAction_s::Length(lengths[(r.m_nInstance - 1) / 4]));
    ASSERT_TRUE(Request(r, 0, size));
  }
  for (const Resource_s& r : resources) {
    SCOPED_TRACE(std::to_string(r.m_nType) + ":" + std::to_string(r.m_nInstance));
    ASSERT_TRUE(WaitForStored(r));
    EXPECT_EQ(m_Server.Log().CountFor(Path(r)), 1u);
    ThreadMutexLock_c lock(*Local());
    const RDBLocation* l = Local()->FindLocation(ResourceID_t(r.m_nType, r.m_nInstance), nullptr, false);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(rmtest::ReadStored(Rdb(), *l), r.m_Content);
  }
}

TEST_F(ResourceManagerDownloadTest, DownloadLogHasTheLinesOfOneResource) {
  const Resource_s r{k_nType, 3, "logged body"};
  Start({r});
  ASSERT_TRUE(ResourceManager_c::GetInstance()->SetDownloadLog(true));
  ASSERT_TRUE(Request(r));
  ASSERT_TRUE(WaitForStored(r));
  ASSERT_TRUE(testsupport::WaitFor([&] { return Http().GetTaskCount(3) == 0; }, k_Wait));
  ResourceManager_c::GetInstance()->SetDownloadLog(false);
  const std::string text = testsupport::ReadFile(m_Dir.File("RDBDownloads.log"));
  std::vector<std::string> lines;
  for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
    lines.push_back(text.substr(at, end - at));
  ASSERT_EQ(lines.size(), 2u) << text;
  EXPECT_EQ(lines[0].substr(11), "INFO: HTTPManager_c: ResourceID_t(1000001:3) requesting for Async download.");
  const std::string finished = "INFO: HTTPManager_c: Download task finished, ResourceID_t(1000001:3), size ";
  EXPECT_EQ(lines[1].substr(11, finished.size()), finished);
  for (const std::string& line : lines) EXPECT_EQ(line[0], '[');
}

TEST_F(ResourceManagerDownloadTest, ShutdownDuringManyDownloadsKeepsTheIndexTrue) {
  std::vector<Resource_s> resources;
  for (uint32_t i = 1; i <= 100; ++i) resources.push_back({k_nType, i, testsupport::RandomBytes(2000 + i * 37, i)});
  Start(resources);
  m_Server.ScriptAlways("*", HttpAction_s::Delay(std::chrono::milliseconds(15)));
  for (const Resource_s& r : resources) ASSERT_TRUE(Request(r));
  ASSERT_TRUE(testsupport::WaitFor([&] { return m_Server.Log().Count() >= 20; }, k_Wait));
  // The order of the program's exit: the download manager first, then the manager with the index save.
  Http().Shutdown();
  ResourceManager_c::ShutdownInstance();

  auto source = Reopen();
  uint32_t stored = 0;
  ThreadMutexLock_c lock(*source);
  for (const Resource_s& r : resources) {
    const RDBLocation* l = source->FindLocation(ResourceID_t(r.m_nType, r.m_nInstance), nullptr, false);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->m_nFlags & (RDBLOCATIONFLAG_DownloadRequested | RDBLOCATIONFLAG_DownloadFailed), 0);
    if (!l->IsStored()) continue;
    ++stored;
    EXPECT_EQ(rmtest::ReadStored(Rdb(), *l), r.m_Content) << r.m_nInstance;
  }
  EXPECT_GT(stored, 0u);
  EXPECT_TRUE(source->CheckLocations());
}

}  // namespace
