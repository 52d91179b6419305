#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CoreHTTPManager/Tests/HTTPManagerTestFixture.h"

using httptest::HTTPManagerTest;
using httptest::TestManager_c;

namespace {
int NotifierA(HTTPTask_s*) { return 0; }
int NotifierB(HTTPTask_s*) { return 0; }

std::vector<std::string> g_DownloadLog;
void RecordDownloadLog(const char* line) { g_DownloadLog.push_back(line); }
}  // namespace

TEST(HTTPTaskModel, AddTaskIsRefusedWhileTheThreadIsNotRunning) {
  testsupport::RecordingPrintBackend_c log;
  TestManager_c manager;
  EXPECT_FALSE(manager.AddTask("a.bin", "a.bin", 0, nullptr, nullptr, 100));
  EXPECT_FALSE(manager.AddBackgroundFetch("http://x.test/a"));
  EXPECT_EQ(manager.GetTaskCount(3), 0);
  EXPECT_EQ(manager.GetStatistics().GetFilesAdded(), 0u);
  EXPECT_EQ(manager.GetStatistics().GetBytesTotal(), 0u);
  EXPECT_TRUE(
      log.Contains("File a.bin was asked to be downloaded with no thread running. The download will not be started."));
}

TEST_F(HTTPManagerTest, DedupeMatchesCaseInsensitiveSuffixesOfStoredURLs) {
  struct Case_s {
    const char* name;
    const char* first;
    uint32_t firstFlags;
    const char* second;
    uint32_t secondFlags;
    int tasks;
  } cases[] = {
      {"same relative path", "rdb/res/01/ab.bin", 0, "rdb/res/01/ab.bin", 0, 1},
      {"upper case request", "rdb/res/01/ab.bin", 0, "RDB/RES/01/AB.BIN", 0, 1},
      {"shorter path with the same ending", "rdb/res/01/ab.bin", 0, "01/ab.bin", 0, 1},
      {"relative request, absolute task", "http://other.test/x/cfg.xml", HTTPTASKFLAG_AbsoluteURL, "x/cfg.xml", 0, 1},
      {"different ending", "rdb/res/01/ab.bin", 0, "rdb/res/01/ab.bin2", 0, 2},
      {"no dedupe", "rdb/res/01/ab.bin", 0, "rdb/res/01/ab.bin", HTTPTASKFLAG_NoDedupe, 2},
      {"second queue found too", "rdb/res/01/ab.bin", HTTPTASKFLAG_SecondQueue, "ab.bin", 0, 1},
  };
  for (const Case_s& c : cases) {
    SCOPED_TRACE(c.name);
    TestManager_c manager;
    manager.SetBaseURLs("http://primary.test/patch", "");
    ASSERT_TRUE(manager.StartThread());
    EXPECT_TRUE(manager.AddTask("", c.first, c.firstFlags | HTTPTASKFLAG_MemoryOnly, nullptr, &NotifierA, 10));
    EXPECT_TRUE(manager.AddTask("", c.second, c.secondFlags | HTTPTASKFLAG_MemoryOnly, nullptr, &NotifierA, 10));
    EXPECT_EQ(manager.GetTaskCount(3), c.tasks);
    EXPECT_EQ(manager.GetStatistics().GetFilesAdded(), static_cast<uint32_t>(c.tasks));
    EXPECT_EQ(manager.GetStatistics().GetBytesTotal(), 10u * c.tasks);
  }
}

TEST_F(HTTPManagerTest, NewTaskTakesBaseFlagsAndIdentity) {
  ResourceID_t id(1010004, 77);
  id.m_anKey[0] = 0xABCD;
  ASSERT_TRUE(
      m_Manager.AddTask("", "rdb/res/a", HTTPTASKFLAG_MemoryOnly | HTTPTASKFLAG_ResourceID, &id, &NotifierA, 5));
  ASSERT_TRUE(m_Manager.AddTask("Data/cfg.xml", "http://cdn.test/cfg.xml",
                                HTTPTASKFLAG_AbsoluteURL | HTTPTASKFLAG_MemoryOnly, nullptr, nullptr, 0));
  ASSERT_TRUE(m_Manager.AddTask("", "bg", HTTPTASKFLAG_SecondQueue, nullptr, nullptr, 0));

  HTTPTask_s* resource = m_Manager.FindTaskByURL("rdb/res/a");
  ASSERT_NE(resource, nullptr);
  EXPECT_EQ(resource->m_URL, "http://primary.test/patch/rdb/res/a");
  EXPECT_EQ(resource->m_ResourceID.m_nType, 1010004u);
  EXPECT_EQ(resource->m_ResourceID.m_nInstance, 77u);
  EXPECT_EQ(resource->m_ResourceID.m_anKey[0], 0xABCDu);
  EXPECT_EQ(resource->m_pUserData, &id);
  EXPECT_EQ(
      HTTPDelivery_c::DescribeTask(resource),
      "http://primary.test/patch/rdb/res/a (1010004:77), flags: 10, size: 5, response: 0, curlcode: 0, retries: 0");

  // Memory-only without a notifier downloads into its file like any task.
  HTTPTask_s* config = m_Manager.FindTaskByURL("cfg.xml");
  ASSERT_NE(config, nullptr);
  EXPECT_EQ(config->m_URL, "http://cdn.test/cfg.xml");
  EXPECT_EQ(config->GetTaskFlags(), static_cast<uint32_t>(HTTPTASKFLAG_AbsoluteURL));
  EXPECT_EQ(HTTPDelivery_c::DescribeTask(config),
            "http://cdn.test/cfg.xml (Data/cfg.xml), flags: 4, size: 0, response: 0, curlcode: 0, retries: 0");

  EXPECT_EQ(m_Manager.Pending(0).size(), 2u);
  EXPECT_EQ(m_Manager.Pending(1).size(), 1u);
  EXPECT_EQ(m_Manager.GetTaskCount(0), 2);
  EXPECT_EQ(m_Manager.GetTaskCount(1), 1);
  EXPECT_EQ(m_Manager.GetTaskCount(2), 0);
  EXPECT_EQ(m_Manager.GetTaskCount(3), 3);
  EXPECT_EQ(m_Manager.GetTaskCount(-1), 0);
  EXPECT_TRUE(m_Log.Contains("Adding 'rdb/res/a' to download queue. No filename provided"));
  EXPECT_TRUE(m_Log.Contains("Adding 'http://cdn.test/cfg.xml' to download queue. Target filename: Data/cfg.xml"));
}

TEST_F(HTTPManagerTest, DuplicateWithAnotherNotifierAssertsAndMerges) {
  testsupport::AssertRecorder_c asserts;
  int context = 0;
  ASSERT_TRUE(m_Manager.AddTask("", "a", HTTPTASKFLAG_MemoryOnly, &context, &NotifierA, 0));
  EXPECT_TRUE(m_Manager.AddTask("", "a", HTTPTASKFLAG_MemoryOnly, &context, &NotifierB, 0));
  EXPECT_TRUE(asserts.Contains("pTask->m_pNotifier == pNotifier && pTask->m_pUserData == pUserData"));
  EXPECT_EQ(m_Manager.GetTaskCount(3), 1);
  EXPECT_EQ(m_Manager.FindTaskByURL("a")->m_pNotifier, &NotifierA);
}

TEST(HTTPTaskModel, RequestHeadersAreBuiltOnceFromTheFlagsOfTheFirstStartThatNeedsThem) {
  const std::vector<std::string> noCache = {"Cache-Control: no-cache", "Pragma: no-cache"};
  const std::vector<std::string> test = {"X-VARNEK-TEST: 1"};
  struct Case_s {
    const char* name;
    uint32_t initial;
    uint32_t addedByRetry;
    const std::vector<std::string>* first;
    const std::vector<std::string>* afterRetry;
  } cases[] = {
      {"plain", 0, 0, nullptr, nullptr},
      {"no-cache", HTTPTASKFLAG_NoCache, 0, &noCache, &noCache},
      {"test header", HTTPTASKFLAG_TestHeader, 0, &test, &test},
      {"no-cache wins over the test header", HTTPTASKFLAG_NoCache | HTTPTASKFLAG_TestHeader, 0, &noCache, &noCache},
      {"test header kept after the retry adds no-cache", HTTPTASKFLAG_TestHeader, HTTPTASKFLAG_NoCache, &test, &test},
      {"plain task gets no-cache headers at its retry", 0, HTTPTASKFLAG_NoCache, nullptr, &noCache},
  };
  for (const Case_s& c : cases) {
    SCOPED_TRACE(c.name);
    HTTPTask_s task;
    task.SetTaskFlags(c.initial);
    const std::vector<std::string>* first = task.GetRequestHeaders();
    ASSERT_EQ(first == nullptr, c.first == nullptr);
    if (first) {
      EXPECT_EQ(*first, *c.first);
    }
    task.SetTaskFlags(c.addedByRetry);
    const std::vector<std::string>* later = task.GetRequestHeaders();
    ASSERT_EQ(later == nullptr, c.afterRetry == nullptr);
    if (later) {
      EXPECT_EQ(*later, *c.afterRetry);
    }
  }
}

TEST_F(HTTPManagerTest, SyncRequestStartsAQueuedAsyncTaskAndWaitsForIt) {
  g_DownloadLog.clear();
  m_Manager.SetDownloadLogWriter(&RecordDownloadLog);
  ResourceID_t id(3, 4);
  ASSERT_TRUE(
      m_Manager.AddTask("", "rdb/res/x", HTTPTASKFLAG_MemoryOnly | HTTPTASKFLAG_ResourceID, &id, &NotifierA, 0));
  HTTPTask_s* task = m_Manager.FindTaskByURL("rdb/res/x");
  ASSERT_NE(task, nullptr);
  ASSERT_EQ(m_Manager.Pending(0).size(), 1u);

  std::atomic<bool> returned{false};
  std::thread caller([&] {
    EXPECT_TRUE(m_Manager.AddTask(
        "", "rdb/res/x", HTTPTASKFLAG_Sync | HTTPTASKFLAG_MemoryOnly | HTTPTASKFLAG_ResourceID, &id, &NotifierA, 0));
    returned = true;
  });
  // The queued task leaves its pending queue for a transfer at once.
  while (m_Manager.GetStatistics().GetFilesStarted() == 0) std::this_thread::yield();
  {
    ThreadMutexLock_c lock(m_Manager.GetLock());
    EXPECT_TRUE(m_Manager.Pending(0).empty());
    EXPECT_EQ(m_Manager.Processing(0).size(), 1u);
  }
  EXPECT_FALSE(returned.load());

  // A second synchronous request for the running transfer starts nothing new.
  std::thread second([&] {
    EXPECT_TRUE(m_Manager.AddTask("", "x", HTTPTASKFLAG_Sync | HTTPTASKFLAG_MemoryOnly, nullptr, &NotifierA, 0));
  });
  while (m_Manager.GetStatistics().GetFilesStarted() < 2) std::this_thread::yield();
  EXPECT_EQ(m_Manager.m_nAcquired.load(), 1);

  {
    ThreadMutexLock_c lock(m_Manager.GetLock());
    m_Manager.EndTransfer(task, 0, 200, "body");
  }
  EXPECT_FALSE(m_Manager.FinishTask(task));  // delivered and destroyed
  caller.join();
  second.join();
  EXPECT_TRUE(returned.load());
  EXPECT_EQ(m_Manager.GetStatistics().GetFilesAdded(), 1u);
  EXPECT_EQ(m_Manager.GetStatistics().GetFilesCompleted(), 1u);
  EXPECT_EQ(m_Manager.GetTaskCount(3), 0);

  m_Manager.SetDownloadLogWriter(nullptr);
  ASSERT_GE(g_DownloadLog.size(), 3u);
  EXPECT_EQ(g_DownloadLog[0], "INFO: HTTPManager_c: ResourceID_t(3:4) requesting for Async download.");
  EXPECT_EQ(g_DownloadLog[1], "INFO: HTTPManager_c: ResourceID_t(3:4) is already requested for Sync download.");
  EXPECT_EQ(g_DownloadLog[2], "INFO: HTTPManager_c: ResourceID_t(0:0) is already requested for Sync download.");
}

TEST_F(HTTPManagerTest, SyncRequestWithoutATransferReturnsAndLeavesTheTaskQueued) {
  m_Manager.m_bGrant = false;
  EXPECT_TRUE(m_Manager.AddTask("", "a", HTTPTASKFLAG_Sync | HTTPTASKFLAG_MemoryOnly, nullptr, &NotifierA, 0));
  ASSERT_EQ(m_Manager.Pending(0).size(), 1u);
  EXPECT_TRUE(m_Manager.Processing(0).empty());
  EXPECT_EQ(m_Manager.GetStatistics().GetFilesStarted(), 1u);
}

TEST_F(HTTPManagerTest, SyncRequestOnTheManagerThreadIsRefused) {
  testsupport::AssertRecorder_c asserts;
  bool accepted = true;
  m_Manager.RunOnManagerThread([&] {
    accepted = m_Manager.AddTask("", "a", HTTPTASKFLAG_Sync | HTTPTASKFLAG_MemoryOnly, nullptr, &NotifierA, 0);
  });
  EXPECT_FALSE(accepted);
  EXPECT_TRUE(asserts.Contains("Synchronous download requested on the download thread: a"));
  EXPECT_EQ(m_Manager.GetTaskCount(3), 0);
  EXPECT_EQ(m_Manager.GetStatistics().GetFilesAdded(), 0u);
  // An asynchronous request from a notifier is fine.
  m_Manager.RunOnManagerThread(
      [&] { accepted = m_Manager.AddTask("", "a", HTTPTASKFLAG_MemoryOnly, nullptr, &NotifierA, 0); });
  EXPECT_TRUE(accepted);
  EXPECT_EQ(m_Manager.GetTaskCount(3), 1);
}

TEST_F(HTTPManagerTest, WaitForTaskWaitsOnTheSerialNotTheAddress) {
  EXPECT_FALSE(m_Manager.WaitForTask(0));
  ASSERT_TRUE(m_Manager.AddTask("", "a", HTTPTASKFLAG_MemoryOnly, nullptr, &NotifierA, 0));
  HTTPTask_s* task = m_Manager.FindTaskByURL("a");
  const uint64_t serial = task->m_nSerial;
  EXPECT_TRUE(m_Manager.WaitForTask(serial));  // pending, not in flight
  ASSERT_TRUE(m_Manager.StartTask(task));
  ASSERT_TRUE(m_Manager.AddTask("", "b", HTTPTASKFLAG_MemoryOnly, nullptr, &NotifierA, 0));
  HTTPTask_s* other = m_Manager.FindTaskByURL("b");
  EXPECT_NE(other->m_nSerial, serial);
  std::thread finisher([&] {
    {
      ThreadMutexLock_c lock(m_Manager.GetLock());
      m_Manager.EndTransfer(task, 0, 200, "x");
    }
    m_Manager.FinishTask(task);
    // Whatever now takes the old address, the waiter looks for the serial.
    ASSERT_TRUE(m_Manager.StartTask(other));
  });
  EXPECT_TRUE(m_Manager.WaitForTask(serial));
  finisher.join();
}

TEST_F(HTTPManagerTest, PromoteMovesTheFirstMatchingBackgroundTaskToTheOrdinaryQueue) {
  ASSERT_TRUE(m_Manager.AddTask("", "bg/one", HTTPTASKFLAG_SecondQueue, nullptr, nullptr, 0));
  ASSERT_TRUE(m_Manager.AddTask("", "bg/two", HTTPTASKFLAG_SecondQueue | HTTPTASKFLAG_NoDedupe, nullptr, nullptr, 0));
  ASSERT_TRUE(m_Manager.AddBackgroundFetch("http://bg.test/three"));
  HTTPTask_s* three = m_Manager.FindTaskByURL("three");
  ASSERT_NE(three, nullptr);
  EXPECT_EQ(three->GetTaskFlags(), 386u);
  EXPECT_EQ(three->m_nExpectedSize, 1u);
  ASSERT_TRUE(m_Manager.StartTask(three));
  ASSERT_EQ(m_Manager.Processing(1).size(), 1u);

  const int bandwidthCalls = m_Manager.m_nBandwidthCalls;
  EXPECT_TRUE(m_Manager.PromoteTask("BG/TWO"));
  ASSERT_EQ(m_Manager.Pending(0).size(), 1u);
  EXPECT_EQ(m_Manager.Pending(0).back()->m_URL, "http://primary.test/patch/bg/two");
  EXPECT_FALSE(m_Manager.Pending(0).back()->HasTaskFlags(HTTPTASKFLAG_SecondQueue));
  EXPECT_TRUE(m_Manager.PromoteTask("three"));  // from the processing list
  EXPECT_EQ(m_Manager.Processing(0).size(), 1u);
  EXPECT_TRUE(m_Manager.Processing(1).empty());
  EXPECT_FALSE(m_Manager.PromoteTask("missing"));
  EXPECT_EQ(m_Manager.m_nBandwidthCalls, bandwidthCalls + 2);
  EXPECT_EQ(m_Manager.GetTaskCount(0), 2);
  EXPECT_EQ(m_Manager.GetTaskCount(1), 1);
}

TEST_F(HTTPManagerTest, ShuffleReordersOnlyTheFirstPendingQueue) {
  m_Manager.ShufflePendingTasks();  // empty
  ASSERT_TRUE(m_Manager.AddTask("", "bg", HTTPTASKFLAG_SecondQueue, nullptr, nullptr, 0));
  ASSERT_TRUE(m_Manager.AddTask("", "f0", 0, nullptr, nullptr, 0));
  m_Manager.ShufflePendingTasks();  // one entry
  EXPECT_EQ(m_Manager.Pending(0).front()->m_URL, "http://primary.test/patch/f0");
  for (int i = 1; i < 20; ++i) ASSERT_TRUE(m_Manager.AddTask("", "f" + std::to_string(i), 0, nullptr, nullptr, 0));
  std::vector<std::string> before, after;
  for (HTTPTask_s* t : m_Manager.Pending(0)) before.push_back(t->m_URL.GetStdString());
  srand(7);
  m_Manager.ShufflePendingTasks();
  for (HTTPTask_s* t : m_Manager.Pending(0)) after.push_back(t->m_URL.GetStdString());
  EXPECT_NE(before, after);
  std::sort(before.begin(), before.end());
  std::sort(after.begin(), after.end());
  EXPECT_EQ(before, after);
  ASSERT_EQ(m_Manager.Pending(1).size(), 1u);
}

TEST(HTTPTaskModel, BaseURLsGetTheirTrailingSlash) {
  struct Case_s {
    const char* primary;
    const char* fallback;
    const char* expectPrimary;
    const char* expectFallback;
  } cases[] = {
      {"http://a.test/p", "", "http://a.test/p/", "http://a.test/p/"},
      {"http://a.test/p/", "http://b.test/q", "http://a.test/p/", "http://b.test/q/"},
      {"", "", "/", "/"},
  };
  for (const Case_s& c : cases) {
    TestManager_c manager;
    manager.SetBaseURLs(c.primary, c.fallback);
    EXPECT_EQ(manager.GetDelivery().GetPrimaryBaseURL(), c.expectPrimary);
    EXPECT_EQ(manager.GetDelivery().GetFallbackBaseURL(), c.expectFallback);
  }
}

// Ended memory bodies leave their blocks for the next ones; the pool keeps a bounded
// number of blocks of bounded size, and only heap blocks of the body's own.
TEST_F(HTTPManagerTest, BodyBlocksAreReusedFromABoundedPool) {
  auto body = [](uint64_t size) {
    auto task = std::make_unique<HTTPTask_s>();
    task->Reserve(size);
    task->SetSize(size);
    return task;
  };
  const size_t before = m_Manager.GetBodyPool().GetPooledBodyCount();
  auto first = body(200000);
  const uint8_t* block = first->GetData();
  const uint64_t capacity = first->GetCapacity();
  m_Manager.GetBodyPool().RecycleBody(first.get());
  EXPECT_EQ(first->GetCapacity(), 0u);
  EXPECT_EQ(m_Manager.GetBodyPool().GetPooledBodyCount(), before + 1);

  // The next body that fits takes that block, empty.
  HTTPTask_s next;
  m_Manager.GetBodyPool().ReserveBody(&next, 150000);
  EXPECT_EQ(next.GetData(), block);
  EXPECT_EQ(next.GetCapacity(), capacity);
  EXPECT_EQ(next.GetSize(), 0u);
  EXPECT_EQ(m_Manager.GetBodyPool().GetPooledBodyCount(), before);

  // Too large, or not a heap block of its own: the body keeps it and frees it itself.
  auto large = body(HTTPBodyPool_c::k_nBodyPoolBlockLimit + 1);
  auto element = body(IOBuffer::k_nGrowStep);  // an element of the IOBuffer pool
  HTTPTask_s view;
  char outside[100000];
  view.AttachMemory(outside, sizeof outside, false);
  for (HTTPTask_s* task : {large.get(), element.get(), &view}) {
    m_Manager.GetBodyPool().RecycleBody(task);
    EXPECT_NE(task->GetCapacity(), 0u);
  }
  EXPECT_EQ(m_Manager.GetBodyPool().GetPooledBodyCount(), before);

  std::vector<std::unique_ptr<HTTPTask_s>> many;
  for (size_t i = 0; i < HTTPBodyPool_c::k_nBodyPoolCount + 3; ++i) {
    many.push_back(body(100000 + i));
    m_Manager.GetBodyPool().RecycleBody(many.back().get());
  }
  EXPECT_EQ(m_Manager.GetBodyPool().GetPooledBodyCount(), HTTPBodyPool_c::k_nBodyPoolCount);
}

// Large blocks are pooled too, up to a bound on the pool's bytes; their capacities are
// rounded so that a block fits the next bodies of about its size.
TEST_F(HTTPManagerTest, LargeBodyBlocksArePooledWithinAByteBound) {
  struct Case_s {
    uint64_t bytes, capacity;
  } cases[] = {
      {1, 65536},
      {65536, 65536},
      {65537, 131072},
      {1u << 20, 1u << 20},
      {(1u << 20) + 1, (1u << 20) + (1u << 18)},
      {3u << 20, 3u << 20},
      {(3u << 20) + 1, (3u << 20) + (1u << 19)},
      {HTTPBodyPool_c::k_nBodyPoolBlockLimit, HTTPBodyPool_c::k_nBodyPoolBlockLimit},
  };
  for (const Case_s& c : cases) {
    SCOPED_TRACE(c.bytes);
    const uint64_t capacity = HTTPBodyPool_c::BodyBlockCapacity(c.bytes);
    EXPECT_EQ(capacity, c.capacity);
    EXPECT_LE(capacity - c.bytes, c.bytes / 4 + IOBuffer::k_nGrowStep);
  }

  const size_t before = m_Manager.GetBodyPool().GetPooledBodyCount();
  constexpr uint64_t k_Large = 3u << 20;
  const size_t fits =
      static_cast<size_t>(HTTPBodyPool_c::k_nBodyPoolBytes / HTTPBodyPool_c::BodyBlockCapacity(k_Large));
  std::vector<std::unique_ptr<HTTPTask_s>> bodies;
  for (size_t i = 0; i < fits + 2; ++i) {
    bodies.push_back(std::make_unique<HTTPTask_s>());
    m_Manager.GetBodyPool().ReserveBody(bodies.back().get(), k_Large);
    ASSERT_EQ(bodies.back()->GetCapacity(), HTTPBodyPool_c::BodyBlockCapacity(k_Large));
  }
  for (auto& task : bodies) m_Manager.GetBodyPool().RecycleBody(task.get());
  EXPECT_EQ(m_Manager.GetBodyPool().GetPooledBodyCount(), before + fits);
  // What the pool would not take stays with its body.
  EXPECT_NE(bodies.back()->GetCapacity(), 0u);
  // A body of about that size takes a pooled block.
  HTTPTask_s next;
  m_Manager.GetBodyPool().ReserveBody(&next, k_Large - 1000);
  EXPECT_EQ(m_Manager.GetBodyPool().GetPooledBodyCount(), before + fits - 1);
  EXPECT_EQ(next.GetCapacity(), HTTPBodyPool_c::BodyBlockCapacity(k_Large));
}
