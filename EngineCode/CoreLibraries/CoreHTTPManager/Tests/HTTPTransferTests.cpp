// The download manager end to end on libcurl, against the in-process test server.

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "CoreHTTPManager/HTTPManager.h"
#include "Platform/Kernel/Clock.h"
#include "TestSupport/CompressionFixtures.h"
#include "TestSupport/FileSizeLimit.h"
#include "TestSupport/HttpTestServer.h"
#include "TestSupport/PayloadFixtures.h"
#include "TestSupport/RecordingPrintBackend.h"
#include "TestSupport/ScopedEnv.h"
#include "TestSupport/TempDir.h"

using namespace std::chrono_literals;
using testsupport::HttpAction_s;
using testsupport::HttpRequestLog_c;
using testsupport::HttpTestServer_c;

namespace {

constexpr auto k_Wait = 30s;  // bound of every wait; never reached when things work

// What one download should deliver, and what its notifier saw.
struct Expected_s {
  std::string content;
  std::atomic<int> calls{0};
  std::atomic<bool> good{false};
  std::atomic<uint32_t> flags{0};
  std::atomic<uint32_t> curlCode{0};
  std::atomic<uint32_t> retries{0};
  std::mutex lock;
  std::string url;  // the task's URL at the last call
};

int CheckBody(HTTPTask_s* task) {
  Expected_s& e = *static_cast<Expected_s*>(task->m_pUserData);
  const std::string body(reinterpret_cast<const char*>(task->GetData()), static_cast<size_t>(task->GetSize()));
  e.good = !task->IsTaskFailed() && testsupport::Md5Hex(body) == testsupport::Md5Hex(e.content);
  e.flags = task->GetTaskFlags();
  e.curlCode = task->m_nTransferResult;
  e.retries = task->m_nRetries;
  {
    std::lock_guard<std::mutex> lock(e.lock);
    e.url = task->m_URL.GetStdString();
  }
  ++e.calls;
  return HTTPTASKRESULT_Done;
}

std::string RandomBytes(std::mt19937& random, size_t size) {
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

std::atomic<int64_t> g_nNow{1000};
// Seconds, through the kernel's monotonic clock (microseconds).
int64_t FakeClock() { return g_nNow.load() * 1000000; }

// The manager with its lists open to inspection.
class InspectManager_c : public HTTPManager_c {
 public:
  template <class F>
  void WithProcessing(F f) {
    ThreadMutexLock_c lock(m_Lock);
    f(m_aProcessing[0], m_aProcessing[1]);
  }
  // Tasks waiting in a pending queue for a retry that was granted.
  size_t RetriesWaiting() {
    ThreadMutexLock_c lock(m_Lock);
    size_t n = 0;
    for (const auto& queue : m_aPending)
      for (const HTTPTask_s* task : queue) n += task->m_nRetries > 0 ? 1 : 0;
    return n;
  }
};

struct FileCheck_s;

class HTTPTransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::UnsetProxyVariables();
    // "DownloadErrors.txt" and the targets go to a folder of the test's own.
    m_OldDir = std::filesystem::current_path();
    std::filesystem::current_path(m_Dir.Path());
    HTTPDelivery_c::SetRetryDelayForTests(0);
    HTTPTransferSets_c::SetStallTimeoutForTests(30);
    m_Manager.SetBaseURLs(m_Primary.Url("/patch"), m_Fallback.Url("/fallback"));
    m_Manager.SetMaxRetries(20);
  }
  void TearDown() override {
    m_Manager.Shutdown();
    vkKernel_n::SetMonotonicClockForTests(nullptr);
    vkKernel_n::SetCalendarClockForTests(nullptr);
    HTTPDelivery_c::SetRetryDelayForTests(2);
    HTTPTransferSets_c::SetStallTimeoutForTests(30);
    HTTPTransferSets_c::SetTransferSetCountForTests(0);
    HTTPTransferSets_c::SetFinishedPassHookForTests(nullptr);
    std::filesystem::current_path(m_OldDir);
  }
  void Start() { ASSERT_TRUE(m_Manager.Initialise()); }
  // After a shutdown: the manager starts again and a new task gets its answer.
  void ExpectItStartsOver() {
    Expected_s again;
    again.content = "again";
    m_Primary.SetContent("/patch/again", again.content);
    Start();
    ASSERT_TRUE(Add("again", again));
    ASSERT_TRUE(WaitForCalls(again, 1));
    EXPECT_TRUE(again.good.load());
  }
  bool WaitForCalls(const Expected_s& e, int calls) {
    return testsupport::WaitFor([&] { return e.calls.load() >= calls; }, k_Wait);
  }
  bool WaitForIdle() {
    return testsupport::WaitFor([&] { return m_Manager.GetTaskCount(3) == 0; }, k_Wait);
  }
  // Lets the primary's held answers go in rounds, each once `round` more requests
  // (fewer for the last) are in, until `total` arrived since the log was cleared;
  // returns the rounds that did not fill within a bound (and were let go all the same).
  size_t ReleaseInRounds(size_t total, size_t round) {
    size_t partRounds = 0;
    for (size_t released = 0; released < total;) {
      if (!m_Primary.Log().WaitForCount(released + std::min(round, total - released), 5s)) ++partRounds;
      released = m_Primary.Log().Count();
      m_Primary.ReleaseHeld();
    }
    return partRounds;
  }
  // A memory-only download of `path` below the primary base.
  bool Add(const std::string& path, Expected_s& e, uint32_t flags = 0, uint32_t size = 0) {
    return m_Manager.AddTask("", path, flags | HTTPTASKFLAG_MemoryOnly, &e, &CheckBody, size);
  }
  // A file task's case: `content` served as "/patch/<name>" for the target "Data/<name>",
  // which holds "old" until a body is delivered.
  void ServeFile(FileCheck_s& c, const std::string& name, std::string content);
  // Fetches "/patch/<name>" to c.target, checked by its digest, and waits for the
  // notifier's call and for the manager to be idle.
  bool FetchFile(FileCheck_s& c, const std::string& name, uint32_t flags = 0);

  testsupport::RecordingPrintBackend_c m_Log;
  testsupport::TempDir_c m_Dir;
  std::filesystem::path m_OldDir;
  HttpTestServer_c m_Primary{"primary"};
  HttpTestServer_c m_Fallback{"fallback", m_Primary.SharedLog()};
  InspectManager_c m_Manager;
};

TEST_F(HTTPTransferTest, ManyFilesDownloadInParallelWithinTheLimit) {
  for (const uint32_t sets : {1u, 3u}) {
    SCOPED_TRACE(testing::Message() << sets << " transfer sets");
    if (sets != 1) {
      m_Manager.Shutdown();
      m_Manager.GetStatistics().ResetStatistics();
      m_Primary.Log().Clear();
    }
    HTTPTransferSets_c::SetTransferSetCountForTests(sets);
    constexpr int k_Files = 200;
    constexpr uint32_t k_Max = 8;
    std::mt19937 random(7);
    std::vector<std::unique_ptr<Expected_s>> files;
    for (int i = 0; i < k_Files; ++i) {
      auto e = std::make_unique<Expected_s>();
      e->content = RandomBytes(random, 1 + random() % 40000);
      m_Primary.SetContent("/patch/f/" + std::to_string(i), e->content);
      files.push_back(std::move(e));
    }
    // Every answer waits a little, so that transfers overlap.
    m_Primary.ScriptAlways("*", HttpAction_s::Delay(10ms));
    m_Manager.SetMaxConcurrentTransfers(k_Max);
    Start();
    uint64_t total = 0;
    for (int i = 0; i < k_Files; ++i) {
      const std::string path = "f/" + std::to_string(i);
      // Every other file goes to disk, its notifier reading the body all the same.
      if (i % 2)
        ASSERT_TRUE(Add(path, *files[i]));
      else
        ASSERT_TRUE(m_Manager.AddTask(path, path, 0, files[i].get(), &CheckBody, 0));
      total += files[i]->content.size();
    }
    // A batch has left the lists before its notifiers run: wait for the notifiers.
    for (const auto& e : files) ASSERT_TRUE(WaitForCalls(*e, 1));
    for (int i = 0; i < k_Files; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(files[i]->calls.load(), 1);
      EXPECT_TRUE(files[i]->good.load());
      if (i % 2 == 0) {
        EXPECT_TRUE(testsupport::ReadFile(m_Dir.File("f/" + std::to_string(i))) == files[i]->content);
      }
    }
    EXPECT_EQ(m_Primary.Log().Count(), static_cast<size_t>(k_Files));
    EXPECT_LE(m_Primary.Log().PeakInFlight(), static_cast<int>(k_Max));
    EXPECT_GE(m_Primary.Log().PeakInFlight(), 2);
    EXPECT_EQ(m_Manager.GetStatistics().GetFilesCompleted(), static_cast<uint32_t>(k_Files));
    EXPECT_EQ(m_Manager.GetStatistics().GetBytesReceived(), total);
    EXPECT_EQ(m_Manager.GetStatistics().GetBytesTotal(), total);  // every Content-Length counted once
    EXPECT_EQ(m_Manager.GetTransferSets().GetActiveTransferSets(), sets);
  }
}

// A task whose notifier is still running counts: nobody sees the downloads idle
// before the last file is written and its notifier has returned.
TEST_F(HTTPTransferTest, TaskCountsWhileItsNotifierRuns) {
  struct Gate_s {
    std::atomic<bool> entered{false};
    std::atomic<bool> open{false};
  } gate;
  m_Primary.SetContent("/patch/slow", "body");
  Start();
  ASSERT_TRUE(m_Manager.AddTask(
      "", "slow", HTTPTASKFLAG_MemoryOnly, &gate,
      [](HTTPTask_s* task) {
        auto* g = static_cast<Gate_s*>(task->m_pUserData);
        g->entered = true;
        testsupport::WaitFor([g] { return g->open.load(); }, k_Wait);
        return 0;
      },
      0));
  ASSERT_TRUE(testsupport::WaitFor([&] { return gate.entered.load(); }, k_Wait));
  EXPECT_EQ(m_Manager.GetTaskCount(3), 1);
  EXPECT_EQ(m_Manager.GetTaskCount(0), 1);
  gate.open = true;
  EXPECT_TRUE(WaitForIdle());
}

TEST_F(HTTPTransferTest, ConcurrencyLimitIsClamped) {
  const std::pair<uint32_t, uint32_t> cases[] = {{0, 1}, {1, 1}, {5, 5}, {16, 16}, {17, 16}, {100, 16}};
  for (const auto& [given, stored] : cases) {
    m_Manager.SetMaxConcurrentTransfers(given);
    EXPECT_EQ(m_Manager.GetMaxConcurrentTransfers(), stored) << given;
  }
}

// However the transfer threads split the transfers, the server never sees more
// connections open at once than the count, and all of them are used: the answers go
// in rounds, each held until as many requests as the count allows are in. Some
// answers close their connection and some files are asked for under a second host
// name of the same server (connections are kept per host), so that connections are
// opened, dropped and replaced while the others run.
TEST_F(HTTPTransferTest, OpenConnectionsNeverPassTheCount) {
  struct Case_s {
    uint32_t sets;
    uint32_t max;
  } cases[] = {{1, 1}, {3, 1}, {3, 2}, {4, 3}, {3, 5}, {2, 5}, {1, 5}, {3, 16}, {4, 16}};
  constexpr size_t k_Files = 150;
  std::mt19937 random(11);
  std::vector<std::unique_ptr<Expected_s>> files;
  std::vector<std::string> urls;
  const std::string otherHost = "http://localhost:" + std::to_string(m_Primary.Port());
  for (size_t i = 0; i < k_Files; ++i) {
    auto e = std::make_unique<Expected_s>();
    e->content = RandomBytes(random, 1 + random() % 30000);
    const std::string path = "/c/" + std::to_string(i);
    m_Primary.SetContent(path, e->content);
    HttpAction_s answer = HttpAction_s::Hold(k_Wait);
    if (i % 7 == 0) answer.length = HttpAction_s::Length_e::Missing;
    m_Primary.ScriptAlways(path, answer);
    urls.push_back(i % 5 == 0 ? otherHost + path : m_Primary.Url(path));
    files.push_back(std::move(e));
  }
  HttpRequestLog_c& log = m_Primary.Log();
  for (const Case_s& c : cases) {
    SCOPED_TRACE(testing::Message() << c.sets << " transfer sets, " << c.max << " connections");
    // The last case's connections are closed before the count starts again.
    ASSERT_TRUE(log.WaitUntil([&] { return log.OpenConnections() == 0; }, k_Wait));
    log.Clear();
    HTTPTransferSets_c::SetTransferSetCountForTests(c.sets);
    m_Manager.SetMaxConcurrentTransfers(c.max);
    Start();
    for (size_t i = 0; i < k_Files; ++i) {
      files[i]->calls = 0;
      ASSERT_TRUE(m_Manager.AddTask("", urls[i], HTTPTASKFLAG_MemoryOnly | HTTPTASKFLAG_AbsoluteURL, files[i].get(),
                                    &CheckBody, 0));
    }
    EXPECT_EQ(ReleaseInRounds(k_Files, c.max), 0u);
    for (const auto& e : files) ASSERT_TRUE(WaitForCalls(*e, 1));
    for (size_t i = 0; i < k_Files; ++i) EXPECT_TRUE(files[i]->good.load()) << i;
    EXPECT_EQ(log.Count(), k_Files);
    EXPECT_LE(log.PeakConnections(), static_cast<int>(c.max));
    EXPECT_EQ(m_Manager.GetTransferSets().GetActiveTransferSets(), c.sets);
    m_Manager.Shutdown();
  }
}

// A count lowered below the transfer sets in use: the set left without a share closes
// the connection it kept, and the later transfers keep to the new count.
TEST_F(HTTPTransferTest, ALowerCountClosesTheConnectionsBeyondIt) {
  constexpr size_t k_Files = 6;
  Expected_s files[k_Files];
  for (size_t i = 0; i < k_Files; ++i) {
    files[i].content = "file " + std::to_string(i);
    m_Primary.SetContent("/patch/c/" + std::to_string(i), files[i].content);
  }
  m_Primary.ScriptAlways("*", HttpAction_s::Hold(k_Wait));
  HTTPTransferSets_c::SetTransferSetCountForTests(3);
  m_Manager.SetMaxConcurrentTransfers(2);
  Start();
  HttpRequestLog_c& log = m_Primary.Log();
  // Two answers held together: two sets open a connection each and keep it.
  for (size_t i = 0; i < 2; ++i) ASSERT_TRUE(Add("c/" + std::to_string(i), files[i]));
  EXPECT_EQ(ReleaseInRounds(2, 2), 0u);
  for (size_t i = 0; i < 2; ++i) ASSERT_TRUE(WaitForCalls(files[i], 1));
  EXPECT_EQ(log.OpenConnections(), 2);

  m_Manager.SetMaxConcurrentTransfers(1);
  EXPECT_TRUE(log.WaitUntil([&] { return log.OpenConnections() <= 1; }, k_Wait));
  log.Clear();
  for (size_t i = 2; i < k_Files; ++i) ASSERT_TRUE(Add("c/" + std::to_string(i), files[i]));
  EXPECT_EQ(ReleaseInRounds(k_Files - 2, 1), 0u);
  for (size_t i = 0; i < k_Files; ++i) {
    ASSERT_TRUE(WaitForCalls(files[i], 1));
    EXPECT_TRUE(files[i].good.load()) << i;
  }
  EXPECT_LE(log.PeakConnections(), 1);
}

TEST_F(HTTPTransferTest, RetriesAskCachesForFreshCopiesFromTheFirstRetry) {
  struct Case_s {
    const char* name;
    uint32_t flags;
    std::vector<std::vector<std::string>> headers;  // present per attempt
  } cases[] = {
      {"plain", 0, {{}, {"Cache-Control", "Pragma"}, {"Cache-Control", "Pragma"}}},
      // The header list is built at the first start and kept.
      {"test-header", HTTPTASKFLAG_TestHeader, {{"X-VARNEK-TEST"}, {"X-VARNEK-TEST"}, {"X-VARNEK-TEST"}}},
  };
  Start();
  for (const Case_s& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = std::string("r/") + c.name;
    Expected_s e;
    e.content = "payload";
    m_Primary.SetContent("/patch/" + path, e.content);
    m_Primary.Script("/patch/" + path, HttpAction_s::Status(500), 2);
    m_Primary.Log().Clear();
    ASSERT_TRUE(Add(path, e, c.flags));
    ASSERT_TRUE(WaitForCalls(e, 1));
    EXPECT_TRUE(e.good.load());
    EXPECT_EQ(e.retries.load(), 2u);
    const auto requests = m_Primary.Log().Requests();
    ASSERT_EQ(requests.size(), c.headers.size());
    for (size_t i = 0; i < requests.size(); ++i) {
      SCOPED_TRACE(i);
      for (const char* name : {"Cache-Control", "Pragma", "X-VARNEK-TEST"}) {
        const bool expected = std::find(c.headers[i].begin(), c.headers[i].end(), name) != c.headers[i].end();
        EXPECT_EQ(!requests[i].Header(name).empty(), expected) << name;
      }
      EXPECT_EQ(requests[i].Header("User-Agent"), "");
    }
    if (c.flags == 0) {
      EXPECT_EQ(requests[1].Header("Cache-Control"), "no-cache");
    }
  }
}

TEST_F(HTTPTransferTest, RelativeURLMovesToTheFallbackAfterFiveFailures) {
  Expected_s e;
  e.content = "from the fallback";
  m_Primary.ScriptAlways("/patch/rdb/res/x", HttpAction_s::Status(503));
  m_Fallback.SetContent("/fallback/rdb/res/x", e.content);
  Start();
  ASSERT_TRUE(Add("rdb/res/x", e));
  ASSERT_TRUE(WaitForCalls(e, 1));
  EXPECT_TRUE(e.good.load());
  const auto requests = m_Primary.Log().Requests();
  ASSERT_EQ(requests.size(), 6u);
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(requests[i].instance, "primary");
  EXPECT_EQ(requests[5].instance, "fallback");
  EXPECT_EQ(requests[5].path, "/fallback/rdb/res/x");
  EXPECT_EQ(e.url, m_Fallback.Url("/fallback/rdb/res/x"));
  EXPECT_EQ(e.retries.load(), 0u);
  ASSERT_TRUE(WaitForIdle());
  m_Manager.Shutdown();  // closes the error log
  const std::string errors = testsupport::ReadFile(m_Dir.File("DownloadErrors.txt"));
  EXPECT_NE(errors.find("ERROR: HTTPManager - Switching to a fallback server: " + m_Primary.Url("/patch/rdb/res/x")),
            std::string::npos)
      << errors;
}

TEST_F(HTTPTransferTest, StalledTransferRestartsAndItsBytesAreTakenBack) {
  g_nNow = 1000;
  vkKernel_n::SetMonotonicClockForTests(&FakeClock);
  Expected_s e;
  e.content = "0123456789abcdef";
  m_Primary.SetContent("/patch/slow", e.content);
  // One byte a second: after the first byte the transfer is silent for a second.
  m_Primary.Script("/patch/slow", {HttpAction_s::Drip(1), HttpAction_s::Serve()});
  Start();
  ASSERT_TRUE(Add("slow", e));
  ASSERT_TRUE(testsupport::WaitFor([&] { return m_Manager.GetStatistics().GetBytesReceived() >= 1; }, k_Wait));
  g_nNow = 1031;  // 31 s without a byte
  ASSERT_TRUE(WaitForCalls(e, 1));
  EXPECT_TRUE(e.good.load());
  EXPECT_EQ(e.retries.load(), 0u);  // a restart is not a retry
  EXPECT_TRUE(m_Log.Contains("Request '" + m_Primary.Url("/patch/slow") + "' -> '' timed out. Restarting"));
  EXPECT_EQ(m_Primary.Log().CountFor("/patch/slow"), 2u);
  // The discarded first byte(s) were taken off again.
  EXPECT_EQ(m_Manager.GetStatistics().GetBytesReceived(), e.content.size());
  EXPECT_EQ(HTTPTransferSets_c::GetStallTimeout(), 60);
}

// Each set's thread restarts its own stalled transfers: with two sets and two
// transfers in flight, one runs in each.
TEST_F(HTTPTransferTest, StalledTransfersRestartInEverySet) {
  g_nNow = 1000;
  vkKernel_n::SetMonotonicClockForTests(&FakeClock);
  HTTPTransferSets_c::SetTransferSetCountForTests(2);
  m_Manager.SetMaxConcurrentTransfers(2);
  Expected_s a, b;
  a.content = "0123456789abcdef";
  b.content = "fedcba9876543210";
  for (const auto& [path, e] : {std::pair{"/patch/a", &a}, std::pair{"/patch/b", &b}}) {
    m_Primary.SetContent(path, e->content);
    m_Primary.Script(path, {HttpAction_s::Drip(1), HttpAction_s::Serve()});
  }
  Start();
  ASSERT_EQ(m_Manager.GetTransferSets().GetActiveTransferSets(), 2u);
  ASSERT_TRUE(Add("a", a));
  ASSERT_TRUE(Add("b", b));
  // Both in flight, each on a set of its own, and dripping.
  const auto inFlight = [&] {
    bool apart = false;
    m_Manager.WithProcessing([&](std::vector<HTTPTask_s*>& ordinary, std::vector<HTTPTask_s*>&) {
      apart = ordinary.size() == 2 && ordinary[0]->m_nTransferSet != ordinary[1]->m_nTransferSet;
    });
    return apart;
  };
  ASSERT_TRUE(
      testsupport::WaitFor([&] { return inFlight() && m_Manager.GetStatistics().GetBytesReceived() >= 2; }, k_Wait));
  // The first restart doubles the time-out: the other transfer is restarted later.
  g_nNow = 1031;
  ASSERT_TRUE(testsupport::WaitFor([&] { return a.calls.load() + b.calls.load() >= 1; }, k_Wait));
  g_nNow = 1100;
  ASSERT_TRUE(WaitForCalls(a, 1));
  ASSERT_TRUE(WaitForCalls(b, 1));
  EXPECT_TRUE(a.good.load());
  EXPECT_TRUE(b.good.load());
  EXPECT_EQ(m_Primary.Log().CountFor("/patch/a"), 2u);
  EXPECT_EQ(m_Primary.Log().CountFor("/patch/b"), 2u);
  EXPECT_EQ(m_Manager.GetStatistics().GetBytesReceived(), a.content.size() + b.content.size());
}

TEST_F(HTTPTransferTest, TruncatedBodyIsRetried) {
  Expected_s e;
  e.content = std::string(5000, 'z');
  m_Primary.SetContent("/patch/cut", e.content);
  m_Primary.Script("/patch/cut", HttpAction_s::Length(HttpAction_s::Length_e::LargerThenClose, 100));
  Start();
  ASSERT_TRUE(Add("cut", e));
  ASSERT_TRUE(WaitForCalls(e, 1));
  EXPECT_TRUE(e.good.load());
  EXPECT_EQ(e.retries.load(), 1u);
  EXPECT_EQ(m_Primary.Log().CountFor("/patch/cut"), 2u);
  EXPECT_TRUE(m_Log.Contains("failed with cURL error 18"));
}

// What a file task's notifier found: the body it was shown and the target file.
struct FileCheck_s {
  std::string content;  // the right bytes
  std::string target;
  std::atomic<int> calls{0};
  std::mutex lock;
  std::vector<std::string> bodies, files;
  std::vector<uint32_t> flags;
  long lastResponse = -1;
};

void HTTPTransferTest::ServeFile(FileCheck_s& c, const std::string& name, std::string content) {
  c.content = std::move(content);
  c.target = m_Dir.File("Data/" + name);
  ASSERT_TRUE(testsupport::WriteFile(c.target, "old"));
  m_Primary.SetContent("/patch/" + name, c.content);
}

int CheckFileDigest(HTTPTask_s* task);

bool HTTPTransferTest::FetchFile(FileCheck_s& c, const std::string& name, uint32_t flags) {
  return m_Manager.AddTask(c.target, name, flags, &c, &CheckFileDigest, 0) &&
         testsupport::WaitFor([&] { return c.calls.load() >= 1; }, k_Wait) && WaitForIdle();
}

// Accepts the file only when its digest is the right one, like the client files.
int CheckFileDigest(HTTPTask_s* task) {
  FileCheck_s& c = *static_cast<FileCheck_s*>(task->m_pUserData);
  const std::string body(reinterpret_cast<const char*>(task->GetData()), static_cast<size_t>(task->GetSize()));
  {
    std::lock_guard<std::mutex> lock(c.lock);
    c.bodies.push_back(body);
    c.files.push_back(testsupport::ReadFile(c.target));
    c.flags.push_back(task->GetTaskFlags());
    c.lastResponse = task->m_nResponseCode;
  }
  const bool failed = task->IsTaskFailed();
  ++c.calls;
  if (failed) return HTTPTASKRESULT_Done;
  return testsupport::Md5Hex(body) == testsupport::Md5Hex(c.content) ? HTTPTASKRESULT_Done : HTTPTASKRESULT_Retry;
}

// Names in `folder` that are twins of a save or backups.
std::vector<std::string> Leftovers(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.find(".tmp") != std::string::npos || name.find(".bak.") != std::string::npos) names.push_back(name);
  }
  return names;
}

// A file's body goes to a twin of the target while it arrives; a meta page in its place
// is retried without touching the target; a digest the notifier refuses brings the old
// file back from its backup, and the retry replaces it.
TEST_F(HTTPTransferTest, StreamedFileFailingItsDigestIsRetried) {
  std::mt19937 random(11);
  FileCheck_s c;
  ServeFile(c, "file.bin", RandomBytes(random, 3000));
  std::string wrong = c.content;
  wrong[1500] = static_cast<char>(wrong[1500] ^ 0x5A);
  // The wrong copy comes slowly enough to see its twin.
  HttpAction_s slowWrong = HttpAction_s::Drip(6000).WithBody(wrong);
  slowWrong.status = 200;
  m_Primary.Script("/patch/file.bin",
                   {HttpAction_s::MetaRefresh("http://portal.test/"), slowWrong, HttpAction_s::Serve()});
  Start();
  ASSERT_TRUE(m_Manager.AddTask(c.target, "file.bin", HTTPTASKFLAG_Backup, &c, &CheckFileDigest, 0));
  const std::filesystem::path folder = m_Dir.Path() / "Data";
  EXPECT_TRUE(testsupport::WaitFor(
      [&] {
        for (const std::string& name : Leftovers(folder))
          if (name.rfind("file.bin.tmp", 0) == 0) return true;
        return false;
      },
      k_Wait));
  EXPECT_EQ(testsupport::ReadFile(c.target), "old");  // untouched while the body arrives
  ASSERT_TRUE(testsupport::WaitFor([&] { return c.calls.load() >= 2; }, k_Wait));
  ASSERT_TRUE(WaitForIdle());
  std::lock_guard<std::mutex> lock(c.lock);
  ASSERT_EQ(c.calls.load(), 2);
  // Each notifier saw the bytes just written, in the file and as the body.
  EXPECT_TRUE(c.bodies[0] == wrong && c.files[0] == wrong);
  EXPECT_TRUE(c.bodies[1] == c.content && c.files[1] == c.content);
  EXPECT_EQ(c.flags[1] & k_HTTPTaskFailureMask, 0u);
  EXPECT_TRUE(testsupport::ReadFile(c.target) == c.content);
  EXPECT_TRUE(Leftovers(folder).empty());
  EXPECT_EQ(m_Primary.Log().CountFor("/patch/file.bin"), 3u);
  EXPECT_TRUE(m_Log.Contains("file.bin returned a meta page"));
}

// A twin that cannot take the bytes (the volume is full) ends the task at once: the
// twin is gone, the old file stays, no retry is made and the notifier hears of it.
TEST_F(HTTPTransferTest, StreamWriteFailureEndsTheTaskCleanly) {
  FileCheck_s c;
  ServeFile(c, "big.bin", std::string(64 * 1024, 'n'));
  Start();
  {
    // Files of this process may not grow past 1 KiB while the body arrives.
    testsupport::FileSizeLimit_c limit(1024);
    ASSERT_TRUE(FetchFile(c, "big.bin", HTTPTASKFLAG_Backup));
  }
  std::lock_guard<std::mutex> lock(c.lock);
  ASSERT_EQ(c.calls.load(), 1);
  EXPECT_NE(c.flags[0] & HTTPTASKSTATUS_Failed, 0u);
  EXPECT_EQ(c.lastResponse, 0);
  EXPECT_EQ(c.files[0], "old");
  EXPECT_EQ(testsupport::ReadFile(c.target), "old");
  EXPECT_TRUE(Leftovers(m_Dir.Path() / "Data").empty());
  EXPECT_EQ(m_Primary.Log().CountFor("/patch/big.bin"), 1u);
  EXPECT_EQ(m_Manager.GetStatistics().GetFilesFailed(), 1u);
  EXPECT_TRUE(m_Log.Contains("Download failed: write to disk failed " + c.target));
}

// Bodies of several MiB go through the writer's blocks side by side: each file holds
// its own bytes whole and in order, and no twin is left.
TEST_F(HTTPTransferTest, LargeStreamedFilesArriveWholeAndInOrder) {
  std::mt19937 random(52);
  constexpr int k_Files = 3;
  FileCheck_s c[k_Files];
  for (int i = 0; i < k_Files; ++i) {
    // Odd sizes: the last block of each body is a partial one.
    ServeFile(c[i], "large" + std::to_string(i) + ".bin",
              RandomBytes(random, (6u << 20) + 4099u * static_cast<uint32_t>(i + 1)));
  }
  m_Manager.SetMaxConcurrentTransfers(k_Files);
  Start();
  for (int i = 0; i < k_Files; ++i)
    ASSERT_TRUE(m_Manager.AddTask(c[i].target, "large" + std::to_string(i) + ".bin", 0, &c[i], &CheckFileDigest,
                                  static_cast<uint32_t>(c[i].content.size())));
  ASSERT_TRUE(testsupport::WaitFor(
      [&] { return std::all_of(std::begin(c), std::end(c), [](const FileCheck_s& f) { return f.calls.load() >= 1; }); },
      k_Wait));
  ASSERT_TRUE(WaitForIdle());
  for (FileCheck_s& f : c) {
    SCOPED_TRACE(f.target);
    std::lock_guard<std::mutex> lock(f.lock);
    ASSERT_EQ(f.calls.load(), 1);
    EXPECT_EQ(f.flags[0] & k_HTTPTaskFailureMask, 0u);
    EXPECT_TRUE(f.bodies[0] == f.content);
    EXPECT_TRUE(f.files[0] == f.content);
  }
  EXPECT_TRUE(Leftovers(m_Dir.Path() / "Data").empty());
  EXPECT_EQ(m_Manager.GetStatistics().GetFilesFailed(), 0u);
}

// A write that fails while later blocks are still coming ends the transfer at the next
// chunk: no more bytes are taken, the twin is gone and the task fails without a retry.
TEST_F(HTTPTransferTest, StreamWriteFailureMidBodyStopsTheTransfer) {
  std::mt19937 random(7);
  FileCheck_s c;
  ServeFile(c, "huge.bin", RandomBytes(random, 8u << 20));
  Start();
  {
    testsupport::FileSizeLimit_c limit(1024);
    ASSERT_TRUE(FetchFile(c, "huge.bin"));
  }
  std::lock_guard<std::mutex> lock(c.lock);
  ASSERT_EQ(c.calls.load(), 1);
  EXPECT_NE(c.flags[0] & HTTPTASKSTATUS_Failed, 0u);
  EXPECT_EQ(c.lastResponse, 0);
  EXPECT_EQ(testsupport::ReadFile(c.target), "old");
  EXPECT_TRUE(Leftovers(m_Dir.Path() / "Data").empty());
  EXPECT_EQ(m_Primary.Log().CountFor("/patch/huge.bin"), 1u);
  // The writer's blocks bound how far the transfer runs ahead of the failed write.
  EXPECT_LT(m_Manager.GetStatistics().GetBytesReceived(), c.content.size());
  EXPECT_TRUE(m_Log.Contains("WriteFile: failed to write"));
  EXPECT_TRUE(m_Log.Contains("Download failed: write to disk failed " + c.target));
}

// A connection cut in the middle of a streamed body: the writes of the cut attempt are
// dropped with its twin, and the retry writes the whole file afresh.
TEST_F(HTTPTransferTest, RetryAfterACutStreamedBodyDeliversTheWholeFile) {
  std::mt19937 random(3);
  FileCheck_s c;
  ServeFile(c, "cut.bin", RandomBytes(random, 5u << 20));
  m_Primary.Script("/patch/cut.bin", {HttpAction_s::CloseMidBody(3u << 20), HttpAction_s::Serve()});
  Start();
  ASSERT_TRUE(FetchFile(c, "cut.bin"));
  std::lock_guard<std::mutex> lock(c.lock);
  ASSERT_EQ(c.calls.load(), 1);
  EXPECT_EQ(c.flags[0] & k_HTTPTaskFailureMask, 0u);
  EXPECT_TRUE(c.bodies[0] == c.content);
  EXPECT_TRUE(testsupport::ReadFile(c.target) == c.content);
  EXPECT_TRUE(Leftovers(m_Dir.Path() / "Data").empty());
  EXPECT_EQ(m_Primary.Log().CountFor("/patch/cut.bin"), 2u);
}

TEST_F(HTTPTransferTest, RedirectChainToAnAnswerWithoutLengthIsAccepted) {
  struct Case_s {
    const char* name;
    uint32_t callerSize;
  } cases[] = {{"size unknown", 0}, {"size given by the caller", 1234}};
  Start();
  for (const Case_s& c : cases) {
    SCOPED_TRACE(c.name);
    m_Manager.GetStatistics().ResetStatistics();
    m_Primary.Log().Clear();
    const std::string base = std::string("/patch/") + (c.callerSize ? "sized" : "unsized");
    Expected_s e;
    e.content = std::string(1234, 'q');
    // The redirects announce bodies of their own; only the final answer counts.
    m_Primary.Script(base + "/a", HttpAction_s::Redirect(302, base + "/b").WithBody(std::string(700, 'r')));
    m_Primary.Script(base + "/b", HttpAction_s::Redirect(301, m_Primary.Url(base + "/c")).WithBody("moved"));
    m_Primary.SetContent(base + "/c", e.content);
    m_Primary.Script(base + "/c", HttpAction_s::Length(HttpAction_s::Length_e::Missing));
    ASSERT_TRUE(Add(base.substr(7) + "/a", e, 0, c.callerSize));
    ASSERT_TRUE(WaitForCalls(e, 1));
    EXPECT_TRUE(e.good.load());
    EXPECT_EQ(e.retries.load(), 0u);
    EXPECT_EQ(m_Primary.Log().Count(), 3u);
    ASSERT_TRUE(WaitForIdle());
    EXPECT_EQ(m_Manager.GetStatistics().GetBytesTotal(), c.callerSize);
  }
}

TEST_F(HTTPTransferTest, TransferLevelFailuresEndTheAttempt) {
  uint16_t closedPort;
  {
    HttpTestServer_c gone("gone");
    closedPort = gone.Port();
  }
  struct Case_s {
    const char* name;  // also the path below the primary base
    HttpAction_s action;
    std::string url;  // absolute; empty: the primary's "/patch/<name>"
    uint32_t curlCode;
    bool connectFailed;
    size_t requests;
  } cases[] = {
      // First, on a fresh connection: libcurl asks once more when a reused one ends unanswered.
      {"no-response", HttpAction_s::CloseWithoutResponse(), "", CURLE_GOT_NOTHING, false, 1},
      {"file-redirect", HttpAction_s::Redirect(302, "file:///etc/hostname"), "", CURLE_UNSUPPORTED_PROTOCOL, false, 1},
      {"ftp-redirect", HttpAction_s::Redirect(302, "ftp://127.0.0.1:" + std::to_string(m_Primary.Port()) + "/x"), "",
       CURLE_UNSUPPORTED_PROTOCOL, false, 1},
      {"redirect-loop", HttpAction_s::Redirect(302, "/patch/redirect-loop"), "", CURLE_TOO_MANY_REDIRECTS, false, 4},
      {"closed-port", HttpAction_s::Serve(), "http://127.0.0.1:" + std::to_string(closedPort) + "/x",
       CURLE_COULDNT_CONNECT, true, 0},
  };
  Start();
  for (Case_s& c : cases) {
    SCOPED_TRACE(c.name);
    m_Primary.Log().Clear();
    m_Primary.ScriptAlways(std::string("/patch/") + c.name, c.action);
    Expected_s e;
    if (c.url.empty())
      ASSERT_TRUE(Add(c.name, e, HTTPTASKFLAG_NoRetry));
    else
      ASSERT_TRUE(m_Manager.AddTask(
          "", c.url, HTTPTASKFLAG_MemoryOnly | HTTPTASKFLAG_AbsoluteURL | HTTPTASKFLAG_NoRetry, &e, &CheckBody, 0));
    ASSERT_TRUE(WaitForCalls(e, 1));
    EXPECT_EQ(e.curlCode.load(), c.curlCode);
    EXPECT_TRUE(e.flags.load() & HTTPTASKSTATUS_Failed);
    EXPECT_EQ((e.flags.load() & HTTPTASKSTATUS_ConnectFailed) != 0, c.connectFailed);
    EXPECT_TRUE(m_Primary.Log().WaitForIdle(c.requests, k_Wait));
    EXPECT_EQ(m_Primary.Log().Count(), c.requests);
  }
}

TEST_F(HTTPTransferTest, IdenticalRequestsShareOneTransfer) {
  Expected_s e;
  e.content = "shared";
  m_Primary.SetContent("/patch/same", e.content);
  m_Primary.Script("/patch/same", HttpAction_s::Hold());
  Start();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(Add("same", e));
  ASSERT_TRUE(m_Primary.Log().WaitForCount(1, k_Wait));
  // A synchronous request for the transfer in flight waits for it.
  std::atomic<bool> returned{false};
  std::thread sync([&] {
    EXPECT_TRUE(Add("same", e, HTTPTASKFLAG_Sync));
    returned = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(returned.load());
  m_Primary.ReleaseHeld();
  sync.join();
  // The joined call returns when the transfer ends; the notifier runs after it on
  // the download thread (a caller may hold a lock the notifier needs).
  EXPECT_TRUE(WaitForCalls(e, 1));
  EXPECT_EQ(e.calls.load(), 1);
  EXPECT_TRUE(e.good.load());
  EXPECT_EQ(m_Primary.Log().CountFor("/patch/same"), 1u);
  EXPECT_EQ(m_Manager.GetStatistics().GetFilesAdded(), 1u);

  // A synchronous request of its own starts on the caller's thread and has finished,
  // notifier and all, when it returns.
  Expected_s own;
  own.content = "mine";
  m_Primary.SetContent("/patch/own", own.content);
  ASSERT_TRUE(Add("own", own, HTTPTASKFLAG_Sync));
  EXPECT_EQ(own.calls.load(), 1);
  EXPECT_TRUE(own.good.load());
}

TEST_F(HTTPTransferTest, BackgroundTransfersWaitForOrdinaryOnesAndShareTheirBudget) {
  Expected_s ordinary;
  ordinary.content = "ordinary";
  m_Primary.SetContent("/patch/ordinary", ordinary.content);
  m_Primary.Script("/patch/ordinary", HttpAction_s::Hold());
  Expected_s background[2];
  for (int i = 0; i < 2; ++i) {
    background[i].content = std::string(3000, static_cast<char>('a' + i));
    m_Primary.SetContent("/patch/bg" + std::to_string(i), background[i].content);
  }
  m_Manager.SetBackgroundBandwidth(10000);
  Start();
  ASSERT_TRUE(Add("ordinary", ordinary));
  ASSERT_TRUE(m_Primary.Log().WaitForCount(1, k_Wait));
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(Add("bg" + std::to_string(i), background[i], HTTPTASKFLAG_SecondQueue));
  // Both start beside the ordinary transfer (they do not count against its limit) and
  // are held back while it runs.
  ASSERT_TRUE(m_Primary.Log().WaitUntil(
      [&] {
        const auto requests = m_Primary.Log().Requests();
        return requests.size() == 3 && requests[1].finished && requests[2].finished;
      },
      k_Wait));
  std::this_thread::sleep_for(200ms);
  bool held = false;
  m_Manager.WithProcessing([&](auto& ordinaryList, auto& backgroundList) {
    held = ordinaryList.size() == 1 && backgroundList.size() == 2;
    for (HTTPTask_s* task : backgroundList) {
      EXPECT_TRUE(task->m_bPaused);
      EXPECT_EQ(task->m_nReceiveCap, 5000u);
    }
  });
  EXPECT_TRUE(held);
  EXPECT_EQ(background[0].calls.load() + background[1].calls.load(), 0);

  m_Primary.ReleaseHeld();
  for (Expected_s& e : background) {
    ASSERT_TRUE(WaitForCalls(e, 1));
    EXPECT_TRUE(e.good.load());
  }
  EXPECT_TRUE(ordinary.good.load());
}

TEST_F(HTTPTransferTest, ShutdownDuringTransfersEndsEverythingWithoutNotifiers) {
  constexpr int k_Tasks = 50;
  m_Primary.ScriptAlways("*", HttpAction_s::Hold(5s));
  std::vector<std::unique_ptr<Expected_s>> tasks;
  m_Manager.SetMaxConcurrentTransfers(16);
  Start();
  for (int i = 0; i < k_Tasks; ++i) {
    tasks.push_back(std::make_unique<Expected_s>());
    m_Primary.SetContent("/patch/held/" + std::to_string(i), "x");
    const std::string path = "held/" + std::to_string(i);
    ASSERT_TRUE(m_Manager.AddTask(path, path, 0, tasks.back().get(), &CheckBody, 0));
  }
  ASSERT_TRUE(m_Primary.Log().WaitUntil([&] { return m_Primary.Log().InFlight() == 16; }, k_Wait));
  const auto before = std::chrono::steady_clock::now();
  m_Manager.Shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 3s);  // not held up by the server
  m_Primary.ReleaseHeld();
  EXPECT_EQ(m_Manager.GetTaskCount(3), 0);
  EXPECT_FALSE(m_Manager.AddTask("", "late", 0, nullptr, nullptr, 0));
  std::this_thread::sleep_for(50ms);
  for (const auto& e : tasks) EXPECT_EQ(e->calls.load(), 0);
  EXPECT_FALSE(std::filesystem::exists(m_Dir.File("held")));

  // The manager starts over.
  m_Primary.ClearScripts();
  ExpectItStartsOver();
}

// A transfer that finishes as the thread driving it is told to stop is dropped with
// the rest: no notifier runs, no task is left counted, and the manager starts over.
TEST_F(HTTPTransferTest, ATransferFinishedAsTheShutdownBeginsIsDroppedWithTheRest) {
  static HTTPManager_c* s_pManager = nullptr;
  static std::atomic<int> s_nPasses{0};
  s_pManager = &m_Manager;
  s_nPasses = 0;
  HTTPTransferSets_c::SetTransferSetCountForTests(1);  // the manager's thread drives every transfer
  HTTPTransferSets_c::SetFinishedPassHookForTests([] {
    if (s_nPasses++ == 0) testsupport::WaitFor([] { return s_pManager->IsStopRequested(); }, k_Wait);
  });
  Expected_s e;
  e.content = "finished";
  m_Primary.SetContent("/patch/done", e.content);
  Start();
  ASSERT_TRUE(Add("done", e));
  ASSERT_TRUE(testsupport::WaitFor([] { return s_nPasses.load() > 0; }, k_Wait));
  m_Manager.Shutdown();
  HTTPTransferSets_c::SetFinishedPassHookForTests(nullptr);
  EXPECT_EQ(m_Manager.GetTaskCount(3), 0);
  EXPECT_EQ(e.calls.load(), 0);
  ExpectItStartsOver();
}

// Shutdown while streamed bodies are half written: their pending writes are dropped or
// waited for, every twin is removed and the old files stay; no notifier runs.
TEST_F(HTTPTransferTest, ShutdownMidStreamedBodiesLeavesNoTwin) {
  constexpr int k_Files = 3;
  FileCheck_s c[k_Files];
  for (int i = 0; i < k_Files; ++i) {
    const std::string name = "half" + std::to_string(i) + ".bin";
    ServeFile(c[i], name, std::string(6u << 20, static_cast<char>('a' + i)));
    m_Primary.Script("/patch/" + name, HttpAction_s::Drip(3u << 20));
  }
  m_Manager.SetMaxConcurrentTransfers(k_Files);
  Start();
  for (int i = 0; i < k_Files; ++i)
    ASSERT_TRUE(m_Manager.AddTask(c[i].target, "half" + std::to_string(i) + ".bin", 0, &c[i], &CheckFileDigest, 0));
  // Several blocks of each body have gone to the writer.
  ASSERT_TRUE(testsupport::WaitFor([&] { return m_Manager.GetStatistics().GetBytesReceived() >= (3u << 20); }, k_Wait));
  m_Manager.Shutdown();
  for (FileCheck_s& f : c) {
    EXPECT_EQ(f.calls.load(), 0);
    EXPECT_EQ(testsupport::ReadFile(f.target), "old");
  }
  EXPECT_TRUE(Leftovers(m_Dir.Path() / "Data").empty());
}

// A proxy that asks for credentials gets those of the proxy URL, and they reach no log.
TEST_F(HTTPTransferTest, ProxyFromTheEnvironmentCarriesTheTransfers) {
  HttpTestServer_c proxy("proxy");
  Expected_s e;
  e.content = "through the proxy";
  proxy.SetContent("/pkg/file.bin", e.content);
  const std::string authorization = "Basic YWdlbnQ6czNjcmV0";  // agent:s3cret
  proxy.RequireHeader("Proxy-Authorization", authorization,
                      HttpAction_s::Status(407).WithHeader("Proxy-Authenticate", "Basic realm=\"proxy\""));
  testsupport::ScopedEnv_c variable("http_proxy",
                                    "http://agent:s3cret@127.0.0.1:" + std::to_string(proxy.Port()) + "/");
  Start();
  EXPECT_EQ(m_Manager.GetTransferSets().GetProxyHost(), "127.0.0.1");
  EXPECT_EQ(m_Manager.GetTransferSets().GetProxyPort(), proxy.Port());
  ASSERT_TRUE(m_Manager.AddTask("", "http://origin.test/pkg/file.bin",
                                HTTPTASKFLAG_AbsoluteURL | HTTPTASKFLAG_MemoryOnly, &e, &CheckBody, 0));
  ASSERT_TRUE(WaitForCalls(e, 1));
  EXPECT_TRUE(e.good.load());
  const auto requests = proxy.Log().Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "http://origin.test/pkg/file.bin");
  EXPECT_EQ(requests[0].Header("Proxy-Authorization"), authorization);
  EXPECT_EQ(requests[0].status, 200);
  EXPECT_EQ(m_Primary.Log().Count(), 0u);
  EXPECT_TRUE(m_Log.Contains("Proxy: \"127.0.0.1\":" + std::to_string(proxy.Port())));
  EXPECT_FALSE(m_Log.Contains("s3cret"));
  EXPECT_FALSE(m_Log.Contains("agent"));
}

// A body that cannot be the one asked for ends the attempt as soon as that shows:
// at its Content-Length, or at the chunk that passes the bound. The retry then gets
// the right body, and no more than the bound of the wrong one was taken in.
TEST_F(HTTPTransferTest, BodyPastItsBoundFailsTheAttemptAtOnce) {
  using Length_e = HttpAction_s::Length_e;
  struct Case_s {
    const char* name;
    uint32_t expected;      // the caller's expected size
    uint64_t sizeLimit;     // the cap of the task's kind
    Length_e length;        // how the wrong answer announces itself
    const char* announced;  // a Content-Length in place of the true one, or none
    uint64_t badBytesAtMost;
  } cases[] = {
      {"Content-Length differs from the expected size", 1000, 0, Length_e::Correct, nullptr, 0},
      {"no Content-Length, body past the expected size", 1000, 0, Length_e::Missing, nullptr, 1000},
      {"Content-Length past the kind's cap", 0, 4096, Length_e::Correct, nullptr, 0},
      {"no Content-Length, body past the kind's cap", 0, 4096, Length_e::Missing, nullptr, 4096},
      {"endless body under a 10 GB Content-Length", 0, 0, Length_e::Missing, "10000000000", 0},
  };
  Start();
  int n = 0;
  for (const Case_s& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = "bound/" + std::to_string(n++);
    Expected_s e;
    e.content = std::string(c.expected ? c.expected : 3000, 'r');
    m_Primary.SetContent("/patch/" + path, e.content);
    HttpAction_s wrong = HttpAction_s::Length(c.length);
    wrong.status = 200;
    wrong.body = std::string(300000, 'w');
    if (c.announced) wrong.headers.emplace_back("Content-Length", c.announced);
    m_Primary.Script("/patch/" + path, {wrong, HttpAction_s::Serve()});
    const uint64_t before = m_Manager.GetStatistics().GetBytesReceived();
    ASSERT_TRUE(m_Manager.AddTask("", path, HTTPTASKFLAG_MemoryOnly, &e, &CheckBody, c.expected, c.sizeLimit));
    ASSERT_TRUE(WaitForCalls(e, 1));
    EXPECT_TRUE(e.good.load());
    EXPECT_EQ(e.retries.load(), 1u);
    EXPECT_EQ(m_Primary.Log().CountFor("/patch/" + path), 2u);
    EXPECT_LE(m_Manager.GetStatistics().GetBytesReceived() - before, e.content.size() + c.badBytesAtMost);
  }
  EXPECT_TRUE(m_Log.Contains("failed with incorrect size"));
}

// An "IOz1" or "IOz2" body that unpacks past what the task expects fails like a bad
// digest; the decoding stops one byte past the bound, and the retry gets the real one.
TEST_F(HTTPTransferTest, DecompressionBombFailsTheTransfer) {
  struct Case_s {
    const char* name;
    bool lzma;
    uint32_t expected;
    uint64_t sizeLimit;
  } cases[] = {
      {"zlib, bounded by the size after decompression", false, 30000, 0},
      {"LZMA, bounded by the size after decompression", true, 30000, 0},
      {"zlib, bounded by the kind's cap", false, 0, 30000},
      {"zlib, bounded by its own header", false, 0, 0},
  };
  testsupport::AssertRecorder_c asserts;
  Start();
  int n = 0;
  for (const Case_s& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = "bomb/" + std::to_string(n++);
    const std::string zeros(4u << 20, '\0');
    std::string bomb = c.lzma ? testsupport::MakeLzmaBuffer(zeros) : testsupport::MakeZlibBuffer(zeros);
    const uint32_t claimed = 0xFFFF0000u;  // the size field, after the tag
    memcpy(&bomb[4], &claimed, sizeof(claimed));
    Expected_s e;
    e.content = std::string(30000, 'd');
    const std::string good = c.lzma ? testsupport::MakeLzmaBuffer(e.content) : testsupport::MakeZlibBuffer(e.content);
    m_Primary.SetContent("/patch/" + path, good);
    m_Primary.Script("/patch/" + path, {HttpAction_s::Status(200, bomb), HttpAction_s::Serve()});
    const uint32_t plain = c.expected != 0 ? uint32_t(HTTPTASKFLAG_PlainSize) : 0u;
    ASSERT_TRUE(m_Manager.AddTask("", path, HTTPTASKFLAG_MemoryOnly | HTTPTASKFLAG_Decompress | plain, &e, &CheckBody,
                                  c.expected, c.sizeLimit));
    ASSERT_TRUE(WaitForCalls(e, 1));
    EXPECT_TRUE(e.good.load());
    EXPECT_EQ(e.retries.load(), 1u);
    EXPECT_EQ(m_Primary.Log().CountFor("/patch/" + path), 2u);
  }
  EXPECT_TRUE(asserts.Contains("Resource can't be decompressed"));
}

// A body is compared with the expected size in the unit its caller gave: the bytes as
// served (a resource, compressed or not, unpacked on delivery or kept as it came), or
// the size after decompression (a client file, whose list gives the file's size). It
// holds with a Content-Length, with a chunked body and with one the server ends by
// closing the connection; a body that decompresses to another size than its listed
// one fails its attempt when no Content-Length came.
TEST_F(HTTPTransferTest, BodiesWithoutContentLengthAreComparedInTheCallersUnit) {
  using Length_e = HttpAction_s::Length_e;
  const std::string text = testsupport::TextBytes(4000);
  const std::string zlib = testsupport::MakeZlibBuffer(text);
  const std::string lzma = testsupport::MakeLzmaBuffer(text);
  ASSERT_LT(zlib.size(), text.size());
  struct Kind_s {
    const char* name;
    const std::string& served;
    uint32_t flags;
    uint32_t expected;
    const std::string& delivered;
  } kinds[] = {
      {"resource unpacked on delivery, zlib", zlib, HTTPTASKFLAG_Decompress, uint32_t(zlib.size()), text},
      {"resource unpacked on delivery, LZMA", lzma, HTTPTASKFLAG_Decompress, uint32_t(lzma.size()), text},
      {"resource kept as it came", zlib, 0, uint32_t(zlib.size()), zlib},
      {"client file, compressed", zlib, HTTPTASKFLAG_Decompress | HTTPTASKFLAG_PlainSize, uint32_t(text.size()), text},
      {"client file, plain", text, HTTPTASKFLAG_Decompress | HTTPTASKFLAG_PlainSize, uint32_t(text.size()), text},
      {"no expected size, unpacked", zlib, HTTPTASKFLAG_Decompress, 0, text},
  };
  const struct {
    const char* name;
    Length_e length;
  } lengths[] = {{"Content-Length", Length_e::Correct}, {"chunked", Length_e::Chunked}, {"closed", Length_e::Missing}};
  Start();
  int n = 0;
  for (const Kind_s& k : kinds) {
    for (const auto& l : lengths) {
      SCOPED_TRACE(std::string(k.name) + ", " + l.name);
      const std::string path = "unit/" + std::to_string(n++);
      Expected_s e;
      e.content = k.delivered;
      m_Primary.SetContent("/patch/" + path, k.served);
      m_Primary.Script("/patch/" + path, HttpAction_s::Length(l.length));
      ASSERT_TRUE(m_Manager.AddTask("", path, HTTPTASKFLAG_MemoryOnly | k.flags, &e, &CheckBody, k.expected));
      ASSERT_TRUE(WaitForCalls(e, 1));
      EXPECT_TRUE(e.good.load());
      EXPECT_EQ(e.retries.load(), 0u);
    }
  }
  // Listed as one byte more than it decompresses to: without a Content-Length the
  // first attempt fails on the decompressed size; the retry, with one, is judged by
  // its digest alone.
  for (const Length_e length : {Length_e::Chunked, Length_e::Missing}) {
    const std::string path = "unit/short/" + std::to_string(n++);
    Expected_s e;
    e.content = text;
    m_Primary.SetContent("/patch/" + path, zlib);
    m_Primary.Script("/patch/" + path, HttpAction_s::Length(length));
    ASSERT_TRUE(m_Manager.AddTask("", path, HTTPTASKFLAG_MemoryOnly | HTTPTASKFLAG_Decompress | HTTPTASKFLAG_PlainSize,
                                  &e, &CheckBody, uint32_t(text.size() + 1)));
    ASSERT_TRUE(WaitForCalls(e, 1));
    EXPECT_TRUE(e.good.load());
    EXPECT_EQ(e.retries.load(), 1u);
  }
  EXPECT_TRUE(m_Log.Contains("failed with incorrect size. Expected=4001, decompressed=4000"));
}

// The body of an answer other than 200 is never delivered: past 1 MiB the attempt is
// cut, whatever the task's own bound, and judged by its status (a 404 still tells
// that the file is not there).
TEST_F(HTTPTransferTest, ErrorBodiesAreCutAtOneMebibyte) {
  const struct {
    const char* name;
    int status;
    HttpAction_s::Length_e length;
  } cases[] = {
      {"500 with a length", 500, HttpAction_s::Length_e::Correct},
      {"500 without one", 500, HttpAction_s::Length_e::Missing},
      {"404", 404, HttpAction_s::Length_e::Correct},
  };
  Start();
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = "error/" + std::to_string(n++);
    Expected_s e;
    e.content = "the file";
    m_Primary.SetContent("/patch/" + path, e.content);
    HttpAction_s error = HttpAction_s::Status(c.status, std::string(16u << 20, 'e'));
    error.length = c.length;
    m_Primary.Script("/patch/" + path, {error, HttpAction_s::Serve()});
    const uint64_t before = m_Manager.GetStatistics().GetBytesReceived();
    ASSERT_TRUE(m_Manager.AddTask("", path, HTTPTASKFLAG_MemoryOnly, &e, &CheckBody, 0, 64u << 20));
    ASSERT_TRUE(WaitForCalls(e, 1));
    EXPECT_TRUE(e.good.load());
    EXPECT_EQ(e.retries.load(), 1u);
    EXPECT_LE(m_Manager.GetStatistics().GetBytesReceived() - before, (1u << 20) + e.content.size());
    EXPECT_TRUE(m_Log.Contains("failed with error " + std::to_string(c.status)));
  }
  // Given up at once, the 404 keeps its status bit.
  const std::string path = "error/final";
  Expected_s e;
  m_Primary.ScriptAlways("/patch/" + path, HttpAction_s::Status(404, std::string(4u << 20, 'e')));
  ASSERT_TRUE(m_Manager.AddTask("", path, HTTPTASKFLAG_MemoryOnly | HTTPTASKFLAG_NoRetry, &e, &CheckBody, 0));
  ASSERT_TRUE(WaitForCalls(e, 1));
  EXPECT_NE(e.flags.load() & HTTPTASKSTATUS_NotFound, 0u);
  EXPECT_NE(e.flags.load() & HTTPTASKSTATUS_Failed, 0u);
}

// Tasks beside the run (pages, banners) hold none of its waits: while one never
// answers, the run's count drops to 0 and the idle event comes once the other tasks
// ended; the task still counts among all tasks and completes when answered.
TEST_F(HTTPTransferTest, TasksBesideTheRunHoldNoWaitForIdleDownloads) {
  AutoResetEvent idle;
  ASSERT_TRUE(idle.Create(false));
  m_Manager.SetIdleEvent(&idle);
  Start();
  Expected_s page, file;
  page.content = "<p>licence</p>";
  file.content = "a file of the run";
  m_Primary.SetContent("/patch/page", page.content);
  m_Primary.SetContent("/patch/file", file.content);
  m_Primary.Script("/patch/page", HttpAction_s::Hold(k_Wait));
  m_Primary.Script("/patch/file", HttpAction_s::Delay(50ms));
  ASSERT_TRUE(Add("page", page, HTTPTASKFLAG_NotCounted));
  ASSERT_TRUE(Add("file", file));
  EXPECT_EQ(m_Manager.GetRunTaskCount(), 1);
  ASSERT_TRUE(idle.Wait(30000));
  EXPECT_EQ(file.calls.load(), 1);
  EXPECT_EQ(m_Manager.GetRunTaskCount(), 0);
  EXPECT_EQ(m_Manager.GetTaskCount(3), 1);
  EXPECT_EQ(page.calls.load(), 0);
  m_Primary.ReleaseHeld();
  ASSERT_TRUE(WaitForCalls(page, 1));
  EXPECT_TRUE(page.good.load());
  ASSERT_TRUE(WaitForIdle());
  EXPECT_EQ(m_Manager.GetRunTaskCount(), 0);
  m_Manager.SetIdleEvent(nullptr);
}

// The statistics are the run's: tasks beside it (a page without a size, a banner
// with one) add no bytes or files, whether or not run tasks go beside them.
TEST_F(HTTPTransferTest, TasksBesideTheRunAreInNoStatistic) {
  Start();
  for (const bool withRun : {false, true}) {
    SCOPED_TRACE(withRun ? "beside a run task" : "alone");
    m_Manager.GetStatistics().ResetStatistics();
    Expected_s page, banner, file;
    page.content = std::string(269, 'p');
    banner.content = std::string(15000, 'b');
    file.content = std::string(3000, 'f');
    m_Primary.SetContent("/patch/side/page", page.content);
    m_Primary.SetContent("/patch/side/banner", banner.content);
    m_Primary.SetContent("/patch/run/file", file.content);
    ASSERT_TRUE(Add("side/page", page, HTTPTASKFLAG_NotCounted | HTTPTASKFLAG_NoDedupe));
    ASSERT_TRUE(Add("side/banner", banner, HTTPTASKFLAG_NotCounted | HTTPTASKFLAG_NoDedupe,
                    static_cast<uint32_t>(banner.content.size())));
    if (withRun) {
      ASSERT_TRUE(Add("run/file", file, HTTPTASKFLAG_NoDedupe, static_cast<uint32_t>(file.content.size())));
    }
    ASSERT_TRUE(WaitForCalls(page, 1));
    ASSERT_TRUE(WaitForCalls(banner, 1));
    if (withRun) {
      ASSERT_TRUE(WaitForCalls(file, 1));
    }
    ASSERT_TRUE(WaitForIdle());
    EXPECT_TRUE(page.good.load() && banner.good.load());
    const uint64_t run = withRun ? file.content.size() : 0;
    EXPECT_EQ(m_Manager.GetStatistics().GetBytesTotal(), run);
    EXPECT_EQ(m_Manager.GetStatistics().GetBytesReceived(), run);
    EXPECT_EQ(m_Manager.GetStatistics().GetFilesAdded(), withRun ? 1u : 0u);
    EXPECT_EQ(m_Manager.GetStatistics().GetFilesCompleted(), withRun ? 1u : 0u);
  }
}

// The synchronous caller gets control back only once the notifier has stored the
// bytes, however long that takes, and also when the bytes came with a retry.
TEST_F(HTTPTransferTest, SynchronousFetchReturnsAfterItsNotifier) {
  struct Slow_s {
    std::atomic<bool> stored{false};
    std::atomic<int> calls{0};
  };
  auto slowNotifier = [](HTTPTask_s* task) -> int {
    auto* s = static_cast<Slow_s*>(task->m_pUserData);
    ++s->calls;
    if (task->IsTaskFailed()) return HTTPTASKRESULT_Fail;
    // Storing takes several polls of the waiter.
    std::this_thread::sleep_for(350ms);
    s->stored = true;
    return HTTPTASKRESULT_Done;
  };
  m_Primary.SetContent("/patch/sync/a", std::string(2000, 'a'));
  m_Primary.SetContent("/patch/sync/b", std::string(2000, 'b'));
  m_Primary.Script("/patch/sync/b", HttpAction_s::Status(500));
  Start();
  for (const char* path : {"sync/a", "sync/b"}) {
    SCOPED_TRACE(path);
    Slow_s s;
    bool stored = false;
    std::thread caller([&] {
      EXPECT_TRUE(m_Manager.AddTask("", path, HTTPTASKFLAG_Sync | HTTPTASKFLAG_MemoryOnly, &s, slowNotifier, 0));
      stored = s.stored.load();
    });
    caller.join();
    EXPECT_TRUE(stored);
    EXPECT_EQ(s.calls.load(), 1);
  }
  EXPECT_EQ(m_Primary.Log().CountFor("/patch/sync/a"), 1u);
  EXPECT_EQ(m_Primary.Log().CountFor("/patch/sync/b"), 2u);
}

std::atomic<int64_t> g_nMonotonicMs{0};
std::atomic<int64_t> g_nCalendar{0};
// The kernel clocks read microseconds.
int64_t FakeMonotonic() { return g_nMonotonicMs.load() * 1000; }
int64_t FakeCalendar() { return g_nCalendar.load() * 1000000; }

// Retry delays and stalls follow the monotonic clock alone: a step of the calendar
// clock, back or forward, neither holds a retry nor restarts a transfer.
TEST_F(HTTPTransferTest, RetriesAndStallsFollowTheMonotonicClock) {
  g_nMonotonicMs = 5'000'000;
  g_nCalendar = 1'700'000'000;
  vkKernel_n::SetMonotonicClockForTests(&FakeMonotonic);
  vkKernel_n::SetCalendarClockForTests(&FakeCalendar);
  HTTPDelivery_c::SetRetryDelayForTests(1000);  // far longer than any bound of this test
  Expected_s retried, dripped;
  retried.content = "retried body";
  dripped.content = "0123456789";
  m_Primary.SetContent("/patch/retry", retried.content);
  m_Primary.Script("/patch/retry", HttpAction_s::Status(500));
  m_Primary.SetContent("/patch/drip", dripped.content);
  m_Primary.Script("/patch/drip", HttpAction_s::Drip(20));
  Start();

  ASSERT_TRUE(Add("retry", retried));
  ASSERT_TRUE(testsupport::WaitFor([&] { return m_Manager.RetriesWaiting() == 1; }, k_Wait));
  g_nCalendar -= 86400;  // a day back: the retry is due by the monotonic clock all the same
  g_nMonotonicMs += 1001 * 1000;
  ASSERT_TRUE(WaitForCalls(retried, 1));
  EXPECT_TRUE(retried.good.load());
  EXPECT_EQ(retried.retries.load(), 1u);

  ASSERT_TRUE(Add("drip", dripped));
  ASSERT_TRUE(testsupport::WaitFor(
      [&] { return m_Manager.GetStatistics().GetBytesReceived() > retried.content.size(); }, k_Wait));
  g_nCalendar += 2 * 86400;  // a day forward: no stall
  ASSERT_TRUE(WaitForCalls(dripped, 1));
  EXPECT_TRUE(dripped.good.load());
  EXPECT_EQ(m_Primary.Log().CountFor("/patch/drip"), 1u);
  EXPECT_FALSE(m_Log.Contains("timed out. Restarting"));

  // 31 s of the monotonic clock without a byte do restart a transfer.
  Expected_s stalled;
  stalled.content = "abcdefgh";
  m_Primary.SetContent("/patch/stall", stalled.content);
  m_Primary.Script("/patch/stall", HttpAction_s::Drip(1));
  const uint64_t received = m_Manager.GetStatistics().GetBytesReceived();
  ASSERT_TRUE(Add("stall", stalled));
  ASSERT_TRUE(testsupport::WaitFor([&] { return m_Manager.GetStatistics().GetBytesReceived() > received; }, k_Wait));
  g_nMonotonicMs += 31 * 1000;
  ASSERT_TRUE(WaitForCalls(stalled, 1));
  EXPECT_TRUE(stalled.good.load());
  EXPECT_EQ(m_Primary.Log().CountFor("/patch/stall"), 2u);
}

// ---- Completion off the transfer thread ----

// The idle event is signalled when the last task has ended, its notifier included.
TEST_F(HTTPTransferTest, IdleEventIsSignalledWhenTheLastTaskEnds) {
  AutoResetEvent idle;
  ASSERT_TRUE(idle.Create(false));
  m_Manager.SetIdleEvent(&idle);
  Start();
  std::vector<std::unique_ptr<Expected_s>> files;
  m_Primary.ScriptAlways("*", HttpAction_s::Hold());
  for (int i = 0; i < 3; ++i) {
    files.push_back(std::make_unique<Expected_s>());
    files.back()->content = "file " + std::to_string(i);
    m_Primary.SetContent("/patch/idle/" + std::to_string(i), files.back()->content);
    ASSERT_TRUE(Add("idle/" + std::to_string(i), *files.back()));
  }
  ASSERT_TRUE(m_Primary.Log().WaitUntil([&] { return m_Primary.Log().InFlight() == 2; }, k_Wait));
  EXPECT_FALSE(idle.Wait(0));
  m_Primary.ClearScripts();
  m_Primary.ReleaseHeld();
  ASSERT_TRUE(idle.Wait(30000));
  EXPECT_EQ(m_Manager.GetTaskCount(3), 0);
  for (const auto& e : files) EXPECT_EQ(e->calls.load(), 1);
  m_Manager.SetIdleEvent(nullptr);
}

// A body whose digest is wrong is a failed attempt, judged on a completion thread:
// retried with the usual count, moved to the fallback server, and given up at the
// limit, with the statistics of a failed transfer.
struct DigestCheck_s {
  std::string expected;
  std::atomic<int> calls{0};
  std::atomic<int> failedCalls{0};
  std::atomic<bool> onTransferThread{false};
  std::atomic<bool> good{false};
  std::atomic<uint32_t> retries{0};
};

int CheckDigest(HTTPTask_s* task) {
  DigestCheck_s& c = *static_cast<DigestCheck_s*>(task->m_pUserData);
  ++c.calls;
  if (std::string(GetCurrentThreadName()) != "HTTP Completion") c.onTransferThread = true;
  if (task->IsTaskFailed()) {
    ++c.failedCalls;
    return HTTPTASKRESULT_Fail;
  }
  const std::string body(reinterpret_cast<const char*>(task->GetData()), static_cast<size_t>(task->GetSize()));
  if (testsupport::Md5Hex(body) != testsupport::Md5Hex(c.expected)) return HTTPTASKRESULT_Retry;
  c.retries = task->m_nRetries;
  c.good = true;
  return HTTPTASKRESULT_Done;
}

TEST_F(HTTPTransferTest, WrongDigestIsRetriedFromACompletionThread) {
  Start();
  {
    SCOPED_TRACE("one corrupt body");
    DigestCheck_s c;
    c.expected = "the right bytes";
    m_Primary.SetContent("/patch/rdb/res/once", c.expected);
    m_Primary.Script("/patch/rdb/res/once", HttpAction_s::Status(200, "the wrong bytes"));
    ASSERT_TRUE(m_Manager.AddTask("", "rdb/res/once", HTTPTASKFLAG_MemoryOnly, &c, &CheckDigest, 0));
    ASSERT_TRUE(testsupport::WaitFor([&] { return c.good.load(); }, k_Wait));
    ASSERT_TRUE(WaitForIdle());
    EXPECT_EQ(c.calls.load(), 2);
    EXPECT_EQ(c.retries.load(), 1u);
    const auto requests = m_Primary.Log().Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].Header("Cache-Control"), "no-cache");
    EXPECT_TRUE(m_Log.Contains("Task notifier signaled failure: " + m_Primary.Url("/patch/rdb/res/once")));
    EXPECT_EQ(m_Manager.GetStatistics().GetFilesCompleted(), 2u);
    EXPECT_EQ(m_Manager.GetStatistics().GetFilesFailed(), 0u);
    EXPECT_FALSE(c.onTransferThread.load());
  }
  {
    SCOPED_TRACE("corrupt on the primary server");
    DigestCheck_s c;
    c.expected = "fallback bytes";
    m_Primary.Log().Clear();
    m_Primary.ScriptAlways("/patch/rdb/res/far", HttpAction_s::Status(200, "primary bytes"));
    m_Fallback.SetContent("/fallback/rdb/res/far", c.expected);
    ASSERT_TRUE(m_Manager.AddTask("", "rdb/res/far", HTTPTASKFLAG_MemoryOnly, &c, &CheckDigest, 0));
    ASSERT_TRUE(testsupport::WaitFor([&] { return c.good.load(); }, k_Wait));
    ASSERT_TRUE(WaitForIdle());
    const auto requests = m_Primary.Log().Requests();
    ASSERT_EQ(requests.size(), 6u);
    EXPECT_EQ(requests[4].instance, "primary");
    EXPECT_EQ(requests[5].instance, "fallback");
    EXPECT_EQ(c.calls.load(), 6);
    EXPECT_EQ(c.retries.load(), 0u);
    EXPECT_FALSE(c.onTransferThread.load());
  }
  {
    SCOPED_TRACE("corrupt everywhere");
    DigestCheck_s c;
    c.expected = "never served";
    m_Manager.SetMaxRetries(1);
    m_Primary.Log().Clear();
    m_Primary.ScriptAlways("/patch/rdb/res/bad", HttpAction_s::Status(200, "bad bytes"));
    const uint32_t failedBefore = m_Manager.GetStatistics().GetFilesFailed();
    ASSERT_TRUE(m_Manager.AddTask("", "rdb/res/bad", HTTPTASKFLAG_MemoryOnly, &c, &CheckDigest, 0));
    ASSERT_TRUE(testsupport::WaitFor([&] { return c.failedCalls.load() == 1; }, k_Wait));
    ASSERT_TRUE(WaitForIdle());
    EXPECT_EQ(c.calls.load(), 3);  // two attempts and the final failure
    EXPECT_EQ(m_Primary.Log().CountFor("/patch/rdb/res/bad"), 2u);
    EXPECT_EQ(m_Manager.GetStatistics().GetFilesFailed(), failedBefore + 1);
    EXPECT_TRUE(m_Log.Contains("Giving up: " + m_Primary.Url("/patch/rdb/res/bad")));
    EXPECT_FALSE(c.onTransferThread.load());
  }
}

// Resource deliveries are completed side by side; every other notifier keeps one
// lane: one at a time, in the order the transfers finished.
TEST_F(HTTPTransferTest, FinishedResourceBodiesCompleteInParallelOthersInOrder) {
  constexpr int k_Resources = 48;
  constexpr int k_Others = 16;
  struct Shared_s {
    std::atomic<int> inside{0};
    std::atomic<int> peak{0};
    std::atomic<bool> first{true};
    std::atomic<int> good{0};
    std::atomic<int> laneInside{0};
    std::atomic<int> lanePeak{0};
    std::mutex lock;
    std::vector<int> order;
    std::vector<std::string> contents;
  };
  static Shared_s* s_pShared = nullptr;
  Shared_s shared;
  s_pShared = &shared;
  auto resourceNotifier = [](HTTPTask_s* task) -> int {
    Shared_s& s = *s_pShared;
    const int now = ++s.inside;
    for (int peak = s.peak.load(); now > peak && !s.peak.compare_exchange_weak(peak, now);) {
    }
    // The first delivery waits for a second one to arrive beside it.
    if (s.first.exchange(false)) testsupport::WaitFor([&s] { return s.peak.load() >= 2; }, k_Wait);
    const std::string body(reinterpret_cast<const char*>(task->GetData()), static_cast<size_t>(task->GetSize()));
    if (!task->IsTaskFailed() && body == s.contents[task->m_ResourceID.m_nInstance]) ++s.good;
    --s.inside;
    return HTTPTASKRESULT_Done;
  };
  auto laneNotifier = [](HTTPTask_s* task) -> int {
    Shared_s& s = *s_pShared;
    const int now = ++s.laneInside;
    for (int peak = s.lanePeak.load(); now > peak && !s.lanePeak.compare_exchange_weak(peak, now);) {
    }
    {
      std::lock_guard<std::mutex> lock(s.lock);
      s.order.push_back(static_cast<int>(reinterpret_cast<intptr_t>(task->m_pUserData)));
    }
    --s.laneInside;
    return HTTPTASKRESULT_Done;
  };
  std::mt19937 random(11);
  for (int i = 0; i < k_Resources; ++i) {
    shared.contents.push_back(RandomBytes(random, 1 + random() % 30000));
    m_Primary.SetContent("/patch/rdb/res/" + std::to_string(i), shared.contents.back());
  }
  for (int i = 0; i < k_Others; ++i) m_Primary.SetContent("/patch/other/" + std::to_string(i), "other");
  // One transfer at a time: the others finish in the order they were queued.
  m_Manager.SetMaxConcurrentTransfers(1);
  Start();
  for (int i = 0; i < k_Resources; ++i) {
    ResourceID_t id(7, static_cast<uint32_t>(i));
    ASSERT_TRUE(m_Manager.AddTask("", "rdb/res/" + std::to_string(i),
                                  HTTPTASKFLAG_MemoryOnly | HTTPTASKFLAG_ResourceID | HTTPTASKFLAG_NoDedupe, &id,
                                  resourceNotifier, 0));
    if (i < k_Others) {
      ASSERT_TRUE(m_Manager.AddTask("", "other/" + std::to_string(i), HTTPTASKFLAG_MemoryOnly,
                                    reinterpret_cast<void*>(static_cast<intptr_t>(i)), laneNotifier, 0));
    }
  }
  ASSERT_TRUE(WaitForIdle());
  EXPECT_EQ(shared.good.load(), k_Resources);
  EXPECT_GE(shared.peak.load(), 2);
  EXPECT_EQ(shared.lanePeak.load(), 1);
  std::vector<int> expected(k_Others);
  for (int i = 0; i < k_Others; ++i) expected[i] = i;
  EXPECT_EQ(shared.order, expected);
  EXPECT_EQ(m_Manager.GetStatistics().GetFilesCompleted(), static_cast<uint32_t>(k_Resources + k_Others));
  s_pShared = nullptr;
}

// Holds each notifier that enters (one completion thread each) until it is opened;
// one gate at a time, from its making to its end.
struct NotifierGate_s {
  std::atomic<int> entered{0};
  std::atomic<int> left{0};
  std::atomic<bool> open{false};
  NotifierGate_s() { s_pCurrent = this; }
  ~NotifierGate_s() { s_pCurrent = nullptr; }
  static int Hold(HTTPTask_s*) {
    NotifierGate_s& g = *s_pCurrent;
    ++g.entered;
    testsupport::WaitFor([&g] { return g.open.load(); }, k_Wait);
    ++g.left;
    return HTTPTASKRESULT_Done;
  }
  static inline NotifierGate_s* s_pCurrent = nullptr;
};

// Shutdown waits for the completions under way and drops the finished bodies still
// queued for a completion thread: after it, no notifier runs.
TEST_F(HTTPTransferTest, ShutdownWithBodiesQueuedForCompletion) {
  NotifierGate_s gate;
  const auto notifier = &NotifierGate_s::Hold;
  const int threads = static_cast<int>(HTTPCompletionPool_c::GetCompletionThreadCount(16));
  constexpr int k_Queued = 6;
  m_Manager.SetMaxConcurrentTransfers(16);
  Start();
  for (int i = 0; i < threads + k_Queued; ++i) {
    m_Primary.SetContent("/patch/rdb/res/q" + std::to_string(i), "body " + std::to_string(i));
    ResourceID_t id(9, static_cast<uint32_t>(i));
    ASSERT_TRUE(m_Manager.AddTask("", "rdb/res/q" + std::to_string(i),
                                  HTTPTASKFLAG_MemoryOnly | HTTPTASKFLAG_ResourceID | HTTPTASKFLAG_NoDedupe, &id,
                                  notifier, 0));
  }
  ASSERT_TRUE(testsupport::WaitFor(
      [&] { return gate.entered.load() == threads && m_Manager.GetCompletionBacklog() == k_Queued; }, k_Wait));
  EXPECT_EQ(m_Manager.GetTaskCount(3), threads + k_Queued);
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    m_Manager.Shutdown();
    stopped = true;
  });
  // The queued bodies are dropped first; the running notifiers hold the shutdown.
  ASSERT_TRUE(testsupport::WaitFor([&] { return m_Manager.GetCompletionBacklog() == 0; }, k_Wait));
  EXPECT_FALSE(stopped.load());
  gate.open = true;
  stopper.join();
  EXPECT_EQ(gate.entered.load(), threads);
  EXPECT_EQ(gate.left.load(), threads);
  EXPECT_EQ(m_Manager.GetTaskCount(3), 0);

  // The manager starts over with its completion threads.
  ExpectItStartsOver();
}

// The completion threads follow the connection count: a higher count after
// Initialise starts more (each takes bodies), a lower one stops none.
TEST_F(HTTPTransferTest, CompletionThreadsFollowTheConnectionCount) {
  struct Case_s {
    uint32_t connections, cores, threads;
  };
  for (const Case_s& c :
       {Case_s{1, 8, 2}, Case_s{5, 8, 2}, Case_s{6, 8, 2}, Case_s{7, 8, 3}, Case_s{8, 8, 3}, Case_s{16, 8, 3},
        Case_s{16, 4, 2}, Case_s{16, 1, 2}, Case_s{5, 16, 2}, Case_s{16, 16, 4}, Case_s{16, 64, 4}}) {
    SCOPED_TRACE(testing::Message() << c.connections << " connections, " << c.cores << " cores");
    EXPECT_EQ(HTTPCompletionPool_c::CompletionThreadsFor(c.connections, c.cores), c.threads);
  }

  NotifierGate_s gate;
  const auto notifier = &NotifierGate_s::Hold;
  m_Manager.SetMaxConcurrentTransfers(1);
  Start();
  EXPECT_EQ(m_Manager.GetCompletionPool().GetRunningCompletionThreads(),
            HTTPCompletionPool_c::GetCompletionThreadCount(1));
  m_Manager.SetMaxConcurrentTransfers(16);
  const int threads = static_cast<int>(HTTPCompletionPool_c::GetCompletionThreadCount(16));
  EXPECT_EQ(m_Manager.GetCompletionPool().GetRunningCompletionThreads(), static_cast<uint32_t>(threads));
  m_Manager.SetMaxConcurrentTransfers(5);
  EXPECT_EQ(m_Manager.GetCompletionPool().GetRunningCompletionThreads(), static_cast<uint32_t>(threads));
  // Every one of them holds a body at once.
  for (int i = 0; i < threads + 1; ++i) {
    m_Primary.SetContent("/patch/rdb/res/t" + std::to_string(i), "body " + std::to_string(i));
    ResourceID_t id(9, static_cast<uint32_t>(i));
    ASSERT_TRUE(m_Manager.AddTask("", "rdb/res/t" + std::to_string(i),
                                  HTTPTASKFLAG_MemoryOnly | HTTPTASKFLAG_ResourceID | HTTPTASKFLAG_NoDedupe, &id,
                                  notifier, 0));
  }
  ASSERT_TRUE(testsupport::WaitFor(
      [&] { return gate.entered.load() == threads && m_Manager.GetCompletionBacklog() == 1; }, k_Wait));
  gate.open = true;
  ASSERT_TRUE(WaitForIdle());
  EXPECT_EQ(gate.entered.load(), threads + 1);
}

// Resource bodies that wait for a completion thread together are hashed in one pass,
// over their decompressed bytes where the database checks those; a wrong one is
// retried as before, and a body alone is left to its notifier.
TEST_F(HTTPTransferTest, WaitingResourceBodiesAreHashedTogether) {
  constexpr int k_Bodies = 12;
  constexpr int k_Wrong = 5;
  constexpr int k_Compressed = 7;
  struct Shared_s {
    std::atomic<int> gated{0};
    std::atomic<bool> open{false};
    std::atomic<int> precomputed{0};
    std::atomic<int> mismatches{0};     // a precomputed digest that is not the body's
    std::vector<std::string> expected;  // hex digest each body must have
    std::vector<std::atomic<int>> calls = std::vector<std::atomic<int>>(k_Bodies);
    std::vector<std::atomic<bool>> good = std::vector<std::atomic<bool>>(k_Bodies);
    std::atomic<uint32_t> wrongRetries{0};
  };
  static Shared_s* s_pShared = nullptr;
  Shared_s shared;
  s_pShared = &shared;
  auto gate = [](HTTPTask_s*) -> int {
    ++s_pShared->gated;
    testsupport::WaitFor([] { return s_pShared->open.load(); }, k_Wait);
    return HTTPTASKRESULT_Done;
  };
  auto check = [](HTTPTask_s* task) -> int {
    Shared_s& s = *s_pShared;
    const uint32_t i = task->m_ResourceID.m_nInstance;
    ++s.calls[i];
    if (task->IsTaskFailed()) return HTTPTASKRESULT_Fail;
    // The digest the body's own bytes give: decompressed where the database checks those.
    IOBuffer plain;
    task->Seek(0, 0);
    if (!task->DecompressTo(plain, HTTPManager_c::k_nDefaultSizeLimit)) return HTTPTASKRESULT_Retry;
    const std::string own =
        testsupport::Md5Hex(std::string(reinterpret_cast<const char*>(plain.GetData()), plain.GetSize()));
    task->Seek(0, 0);
    std::string digest;
    if (const HTTPBodyDigest_s* d = task->GetBodyDigest()) {
      ++s.precomputed;
      digest = d->m_Digest.ToHexString().GetStdString();
      if (own != digest) ++s.mismatches;
    } else {
      MD5Digest_t computed;
      if (!DigestResourceBody(*task, computed, HTTPManager_c::k_nDefaultSizeLimit)) return HTTPTASKRESULT_Retry;
      digest = computed.ToHexString().GetStdString();
      if (own != digest) ++s.mismatches;
    }
    if (digest != s.expected[i]) return HTTPTASKRESULT_Retry;
    if (static_cast<int>(i) == k_Wrong) s.wrongRetries = task->m_nRetries;
    s.good[i] = true;
    return HTTPTASKRESULT_Done;
  };
  const uint32_t flags = HTTPTASKFLAG_MemoryOnly | HTTPTASKFLAG_ResourceID | HTTPTASKFLAG_NoDedupe;
  std::mt19937 random(53);
  for (int i = 0; i < k_Bodies; ++i) {
    const std::string content = RandomBytes(random, 1 + random() % 70000);
    const std::string path = "/patch/rdb/res/b" + std::to_string(i);
    shared.expected.push_back(testsupport::Md5Hex(content));
    // Checked over its decompressed bytes.
    m_Primary.SetContent(path, i == k_Compressed ? testsupport::MakeZlibBuffer(content) : content);
    if (i == k_Wrong) m_Primary.Script(path, HttpAction_s::Status(200, content + "!"));
  }
  const int threads = static_cast<int>(HTTPCompletionPool_c::GetCompletionThreadCount(16));
  m_Manager.SetMaxConcurrentTransfers(16);
  Start();
  // Every completion thread is held, so that the bodies wait for one together.
  for (int i = 0; i < threads; ++i) {
    m_Primary.SetContent("/patch/rdb/res/g" + std::to_string(i), "gate");
    ResourceID_t id(8, static_cast<uint32_t>(i));
    ASSERT_TRUE(m_Manager.AddTask("", "rdb/res/g" + std::to_string(i), flags, &id, gate, 0));
  }
  ASSERT_TRUE(testsupport::WaitFor([&] { return shared.gated.load() == threads; }, k_Wait));
  for (int i = 0; i < k_Bodies; ++i) {
    ResourceID_t id(7, static_cast<uint32_t>(i));
    ASSERT_TRUE(m_Manager.AddTask("", "rdb/res/b" + std::to_string(i), flags, &id, check, 0));
  }
  ASSERT_TRUE(testsupport::WaitFor([&] { return m_Manager.GetCompletionBacklog() == k_Bodies; }, k_Wait));
  shared.open = true;
  ASSERT_TRUE(WaitForIdle());

  for (int i = 0; i < k_Bodies; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(shared.good[i].load());
    EXPECT_EQ(shared.calls[i].load(), i == k_Wrong ? 2 : 1);
  }
  // All of the first attempts were hashed in the batch; the retry came alone.
  EXPECT_EQ(shared.precomputed.load(), k_Bodies);
  EXPECT_EQ(shared.mismatches.load(), 0);
  EXPECT_EQ(shared.wrongRetries.load(), 1u);
  EXPECT_EQ(m_Primary.Log().CountFor("/patch/rdb/res/b" + std::to_string(k_Wrong)), 2u);
  EXPECT_EQ(m_Manager.GetStatistics().GetFilesCompleted(), static_cast<uint32_t>(threads + k_Bodies + 1));
  EXPECT_EQ(m_Manager.GetStatistics().GetFilesFailed(), 0u);
  s_pShared = nullptr;
}

}  // namespace

// Bodies that inflate in memory on delivery share one budget of their decompressed
// sizes: however many wait, no more than the budget is charged at once, and a body
// larger than the budget completes alone.
TEST_F(HTTPTransferTest, BodiesBeingCompletedShareOneMemoryBudget) {
  constexpr int k_Bodies = 10;
  constexpr uint64_t k_Plain = 4u << 20;
  constexpr uint64_t k_Budget = 9u << 20;  // two bodies at a time
  struct Shared_s {
    std::atomic<int> gated{0};
    std::atomic<bool> open{false};
    std::atomic<int> good{0};
    std::atomic<int> calls{0};
  };
  static Shared_s* s_pShared = nullptr;
  Shared_s shared;
  s_pShared = &shared;
  auto gate = [](HTTPTask_s*) -> int {
    ++s_pShared->gated;
    testsupport::WaitFor([] { return s_pShared->open.load(); }, k_Wait);
    return HTTPTASKRESULT_Done;
  };
  // Each body: its instance's byte repeated, so that the notifier knows what it must hold.
  auto verify = [](HTTPTask_s* task) -> int {
    ++s_pShared->calls;
    if (task->IsTaskFailed()) return HTTPTASKRESULT_Fail;
    const uint8_t fill = static_cast<uint8_t>('a' + task->m_ResourceID.m_nInstance % 26);
    bool same = task->GetSize() == k_Plain || task->GetSize() == 3 * k_Plain;
    for (uint64_t i = 0; same && i < task->GetSize(); i += 4093) same = task->GetData()[i] == fill;
    if (same) ++s_pShared->good;
    return HTTPTASKRESULT_Done;
  };
  HTTPCompletionPool_c::SetCompletionBudgetForTests(k_Budget);
  const uint32_t flags =
      HTTPTASKFLAG_MemoryOnly | HTTPTASKFLAG_ResourceID | HTTPTASKFLAG_NoDedupe | HTTPTASKFLAG_Decompress;
  for (int i = 0; i <= k_Bodies; ++i) {
    const uint64_t size = i == k_Bodies ? 3 * k_Plain : k_Plain;  // the last one is over the budget
    m_Primary.SetContent("/patch/rdb/res/m" + std::to_string(i),
                         testsupport::MakeZlibBuffer(std::string(size, static_cast<char>('a' + i % 26)), 1));
  }
  const int threads = static_cast<int>(HTTPCompletionPool_c::GetCompletionThreadCount(16));
  m_Manager.SetMaxConcurrentTransfers(16);
  Start();
  for (int i = 0; i < threads; ++i) {
    m_Primary.SetContent("/patch/rdb/res/g" + std::to_string(i), "gate");
    ResourceID_t id(8, static_cast<uint32_t>(i));
    ASSERT_TRUE(m_Manager.AddTask("", "rdb/res/g" + std::to_string(i), flags & ~HTTPTASKFLAG_Decompress, &id, gate, 0));
  }
  ASSERT_TRUE(testsupport::WaitFor([&] { return shared.gated.load() == threads; }, k_Wait));
  for (int i = 0; i < k_Bodies; ++i) {
    ResourceID_t id(7, static_cast<uint32_t>(i));
    ASSERT_TRUE(m_Manager.AddTask("", "rdb/res/m" + std::to_string(i), flags, &id, verify, 0));
  }
  ASSERT_TRUE(testsupport::WaitFor([&] { return m_Manager.GetCompletionBacklog() == k_Bodies; }, k_Wait));
  shared.open = true;
  ASSERT_TRUE(WaitForIdle());
  EXPECT_EQ(shared.calls.load(), k_Bodies);
  EXPECT_EQ(shared.good.load(), k_Bodies);
  EXPECT_EQ(m_Manager.GetCompletionPool().GetCompletionCharge(), 0u);
  EXPECT_GT(m_Manager.GetPeakCompletionCharge(), k_Plain);
  EXPECT_LE(m_Manager.GetPeakCompletionCharge(), k_Budget);

  // Larger than the budget: it completes, alone.
  ResourceID_t id(7, static_cast<uint32_t>(k_Bodies));
  ASSERT_TRUE(m_Manager.AddTask("", "rdb/res/m" + std::to_string(k_Bodies), flags, &id, verify, 0));
  ASSERT_TRUE(WaitForIdle());
  HTTPCompletionPool_c::SetCompletionBudgetForTests(HTTPCompletionPool_c::k_nCompletionBudget);
  EXPECT_EQ(shared.good.load(), k_Bodies + 1);
  EXPECT_GT(m_Manager.GetPeakCompletionCharge(), 3 * k_Plain);
  EXPECT_LT(m_Manager.GetPeakCompletionCharge(), 3 * k_Plain + (1u << 20));
}

// A body with no known end that trickles in is a failed attempt once it falls behind
// the rate floor, and a small file the run waits for once its total time is up, though
// it announced its length; a transfer beside them is not held up.
TEST_F(HTTPTransferTest, ATrickleMissesItsDeadline) {
  HTTPTransferSets_c::SetTransferDeadlineForTests(1, 64u << 10);
  HTTPTransferSets_c::SetAttemptTimeLimitForTests(2);
  Expected_s trickle, small, normal;
  trickle.content = std::string(1u << 20, 't');
  small.content = std::string(64u << 10, 's');
  std::mt19937 random(3);
  normal.content = RandomBytes(random, 300000);
  m_Primary.SetContent("/patch/trickle", trickle.content);
  m_Primary.ScriptAlways("/patch/trickle", HttpAction_s::Length(HttpAction_s::Length_e::Missing).WithDrip(2000));
  m_Primary.SetContent("/patch/small", small.content);
  m_Primary.ScriptAlways("/patch/small", HttpAction_s::Drip(2000));
  m_Primary.SetContent("/patch/normal", normal.content);
  m_Manager.SetMaxConcurrentTransfers(3);
  Start();
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(Add("trickle", trickle, HTTPTASKFLAG_NoRetry));
  ASSERT_TRUE(Add("small", small, HTTPTASKFLAG_NoRetry | HTTPTASKFLAG_TimeLimited));
  ASSERT_TRUE(Add("normal", normal));
  ASSERT_TRUE(WaitForCalls(trickle, 1));
  ASSERT_TRUE(WaitForCalls(small, 1));
  ASSERT_TRUE(WaitForCalls(normal, 1));
  HTTPTransferSets_c::SetTransferDeadlineForTests(HTTPTransferSets_c::k_nDeadlineGrace,
                                                  HTTPTransferSets_c::k_nDeadlineFloor);
  HTTPTransferSets_c::SetAttemptTimeLimitForTests(HTTPTransferSets_c::k_nAttemptTimeLimit);
  for (const Expected_s* e : {&trickle, &small}) {
    EXPECT_FALSE(e->good.load());
    EXPECT_TRUE(e->flags.load() & HTTPTASKSTATUS_Failed);
    EXPECT_EQ(e->curlCode.load(), static_cast<uint32_t>(CURLE_OPERATION_TIMEDOUT));
  }
  EXPECT_TRUE(normal.good.load());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  EXPECT_TRUE(m_Log.Contains("Request '" + m_Primary.Url("/patch/trickle") + "' -> '' missed its deadline"));
  EXPECT_TRUE(m_Log.Contains("Request '" + m_Primary.Url("/patch/small") + "' -> '' missed its deadline"));
}

// A steady line far below the floor of bodies with no known end, with the deadlines'
// grace cut to a second: a body whose end is known (by its expected size, or by its
// Content-Length alone) comes whole at 512 B/s; a hash index with no length at all
// comes whole at 2 KiB/s, above the floor.
TEST_F(HTTPTransferTest, ASteadySlowLineFinishesItsDownloads) {
  HTTPTransferSets_c::SetTransferDeadlineForTests(1, HTTPTransferSets_c::k_nDeadlineFloor);
  std::mt19937 random(5);
  struct Case_s {
    const char* name;
    uint32_t flags;
    bool sized;  // the expected size is given
    HttpAction_s action;
    Expected_s e;
  } cases[] = {
      {"sized resource", 0, true, HttpAction_s::Drip(512), {}},
      {"index with a Content-Length", HTTPTASKFLAG_Decompress, false, HttpAction_s::Drip(512), {}},
      {"index without a length",
       HTTPTASKFLAG_Decompress,
       false,
       HttpAction_s::Length(HttpAction_s::Length_e::Missing).WithDrip(2048),
       {}},
  };
  cases[0].e.content = RandomBytes(random, 1536);
  cases[1].e.content = RandomBytes(random, 1536);
  cases[2].e.content = RandomBytes(random, 6000);
  m_Manager.SetMaxConcurrentTransfers(3);
  Start();
  for (size_t i = 0; i < std::size(cases); ++i) {
    Case_s& c = cases[i];
    const std::string name = "steady" + std::to_string(i);
    m_Primary.SetContent("/patch/" + name, c.e.content);
    m_Primary.ScriptAlways("/patch/" + name, c.action);
    const uint32_t size = c.sized ? static_cast<uint32_t>(c.e.content.size()) : 0;
    ASSERT_TRUE(Add(name, c.e, c.flags | HTTPTASKFLAG_NoRetry, size));
  }
  for (Case_s& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(WaitForCalls(c.e, 1));
    EXPECT_TRUE(c.e.good.load());
  }
  HTTPTransferSets_c::SetTransferDeadlineForTests(HTTPTransferSets_c::k_nDeadlineGrace,
                                                  HTTPTransferSets_c::k_nDeadlineFloor);
  EXPECT_FALSE(m_Log.Contains("missed its deadline"));
}

// A stall restart goes on with the same attempt: its deadline still counts from the
// first start, though the transfer began again.
TEST_F(HTTPTransferTest, AStallRestartKeepsTheAttemptsDeadline) {
  g_nNow = 1000;
  vkKernel_n::SetMonotonicClockForTests(&FakeClock);
  Expected_s e;
  e.content = std::string(4096, 'd');
  m_Primary.SetContent("/patch/description", e.content);
  m_Primary.ScriptAlways("/patch/description", HttpAction_s::Drip(1));
  Start();
  ASSERT_TRUE(Add("description", e, HTTPTASKFLAG_NoRetry | HTTPTASKFLAG_TimeLimited));
  ASSERT_TRUE(testsupport::WaitFor([&] { return m_Manager.GetStatistics().GetBytesReceived() >= 1; }, k_Wait));
  g_nNow = 1031;  // 31 s without a byte: restarted
  ASSERT_TRUE(testsupport::WaitFor([&] { return m_Primary.Log().CountFor("/patch/description") == 2; }, k_Wait));
  HTTPTransferSets_c::SetStallTimeoutForTests(1000);  // no second restart
  g_nNow = 1000 + HTTPTransferSets_c::k_nAttemptTimeLimit + 1;
  ASSERT_TRUE(WaitForCalls(e, 1));
  EXPECT_FALSE(e.good.load());
  EXPECT_EQ(e.curlCode.load(), static_cast<uint32_t>(CURLE_OPERATION_TIMEDOUT));
  EXPECT_EQ(m_Primary.Log().CountFor("/patch/description"), 2u);
  EXPECT_TRUE(m_Log.Contains("timed out. Restarting"));
  EXPECT_TRUE(m_Log.Contains(" missed its deadline ("));
  EXPECT_TRUE(m_Log.Contains(" in 181 s)"));
}

// A body to decompress with no size to bound it goes to disk as it arrives and is
// decompressed from there into its target; one that does not decompress leaves the
// target as it was and no twin behind.
TEST_F(HTTPTransferTest, AnUnsizedBodyToDecompressIsDecodedFromDisk) {
  struct Seen_s {
    std::string target;
    std::atomic<int> calls{0};
    std::atomic<bool> onDisk{false};
    std::atomic<bool> failed{false};
    std::string body;
  };
  const std::string plain = testsupport::TextBytes(3u << 20);
  struct Case_s {
    const char* name;
    std::string served;
    bool ok;
  };
  std::string claimLong = testsupport::MakeZlibBuffer(plain);
  claimLong[4] = static_cast<char>(claimLong[4] + 1);
  const Case_s cases[] = {
      {"zlib", testsupport::MakeZlibBuffer(plain), true},
      {"lzma", testsupport::MakeLzmaBuffer(plain), true},
      {"untagged", plain, true},
      {"claim one long", claimLong, false},
  };
  Start();
  int n = 0;
  for (const Case_s& c : cases) {
    SCOPED_TRACE(c.name);
    static Seen_s* s_pSeen = nullptr;
    Seen_s seen;
    s_pSeen = &seen;
    const std::string name = "unsized" + std::to_string(n++);
    seen.target = m_Dir.File("Data/" + name);
    ASSERT_TRUE(testsupport::WriteFile(seen.target, "old"));
    m_Primary.SetContent("/patch/" + name, c.served);
    auto notify = [](HTTPTask_s* task) -> int {
      s_pSeen->onDisk = task->IsBodyOnDisk();
      s_pSeen->failed = task->IsTaskFailed();
      s_pSeen->body.assign(reinterpret_cast<const char*>(task->GetData()), static_cast<size_t>(task->GetSize()));
      ++s_pSeen->calls;
      return HTTPTASKRESULT_Done;
    };
    ASSERT_TRUE(
        m_Manager.AddTask(seen.target, name, HTTPTASKFLAG_Decompress | HTTPTASKFLAG_NoRetry, nullptr, notify, 0));
    ASSERT_TRUE(testsupport::WaitFor([&] { return seen.calls.load() >= 1; }, k_Wait));
    ASSERT_TRUE(WaitForIdle());
    EXPECT_EQ(seen.failed.load(), !c.ok);
    if (c.ok) {
      EXPECT_TRUE(seen.onDisk.load());
      EXPECT_TRUE(seen.body == plain);
      EXPECT_TRUE(testsupport::ReadFile(seen.target) == plain);
    } else {
      EXPECT_EQ(testsupport::ReadFile(seen.target), "old");
    }
    EXPECT_TRUE(Leftovers(m_Dir.File("Data")).empty());
  }
}

// A body to decompress whose claim is large and whose digest is known is hashed as it
// inflates before anything is kept: with the published digest it is decompressed and
// delivered with that digest (in memory, and from disk into its target); with another
// it is delivered as it came, never inflated, its digest beside it for the notifier.
TEST_F(HTTPTransferTest, ALargeClaimIsInflatedOnlyWithItsExpectedDigest) {
  struct Seen_s {
    std::atomic<int> calls{0};
    std::string body;
    std::optional<MD5Digest_t> digest;
  };
  static Seen_s* s_pSeen = nullptr;
  const std::string plain = testsupport::TextBytes(2u << 20);
  const std::string zlib = testsupport::MakeZlibBuffer(plain);
  const std::string lzma = testsupport::MakeLzmaBuffer(plain);
  MD5Digest_t published, other;
  MD5Digest_t::FromBuffer(plain.data(), plain.size(), published);
  MD5Digest_t::FromBuffer("other", 5, other);
  const struct {
    const char* name;
    const std::string& served;
    bool toFile;
    const MD5Digest_t& expected;
  } cases[] = {
      {"zlib in memory, published", zlib, false, published}, {"lzma in memory, published", lzma, false, published},
      {"zlib in memory, another", zlib, false, other},       {"zlib to disk, published", zlib, true, published},
      {"lzma to disk, another", lzma, true, other},
  };
  HTTPDelivery_c::SetDigestFirstSizeForTests(1u << 20);
  std::filesystem::create_directories(m_Dir.File("Data"));
  Start();
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Seen_s seen;
    s_pSeen = &seen;
    const std::string name = "gated" + std::to_string(n++);
    const std::string target = c.toFile ? m_Dir.File("Data/" + name) : std::string();
    m_Primary.SetContent("/patch/" + name, c.served);
    auto notify = [](HTTPTask_s* task) -> int {
      s_pSeen->body.assign(reinterpret_cast<const char*>(task->GetData()), static_cast<size_t>(task->GetSize()));
      if (const HTTPBodyDigest_s* d = task->GetBodyDigest()) s_pSeen->digest = d->m_Digest;
      ++s_pSeen->calls;
      return HTTPTASKRESULT_Done;
    };
    uint32_t flags = HTTPTASKFLAG_Decompress | HTTPTASKFLAG_NoRetry;
    if (!c.toFile) flags |= HTTPTASKFLAG_MemoryOnly;
    ASSERT_TRUE(m_Manager.AddTask(String(target), name, flags, nullptr, notify, 0, 0, &c.expected));
    ASSERT_TRUE(testsupport::WaitFor([&] { return seen.calls.load() >= 1; }, k_Wait));
    ASSERT_TRUE(WaitForIdle());
    const bool match = &c.expected == &published;
    EXPECT_TRUE(seen.body == (match ? plain : c.served));
    ASSERT_TRUE(seen.digest.has_value());
    EXPECT_EQ(*seen.digest, published);
    if (c.toFile) {
      EXPECT_TRUE(testsupport::ReadFile(target) == (match ? plain : c.served));
    }
  }
  HTTPDelivery_c::SetDigestFirstSizeForTests(0);
}
