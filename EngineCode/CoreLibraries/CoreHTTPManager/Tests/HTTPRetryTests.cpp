/*
 * Checks how often a failing download is tried again, how long it waits in between, when it moves
 * to the fallback server and what is reported when it ends. A task is added to the fake manager,
 * then started, ended with a chosen result and finished by hand, again and again until finishing
 * says it is over. Waiting costs no real time, because the fake clock is set forward to the task's
 * not-before time. The attempts collected this way are compared with a computed schedule, and the
 * counters, the notifier's record and the error log are checked afterwards.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CoreHTTPManager/Tests/HTTPManagerTestFixture.h"
#include "TestSupport/TempDir.h"

using httptest::g_nNow;
using httptest::HTTPManagerTest;

namespace {
// A global, since the notifier has no context argument. Its values outlive a test, so each test
// using it assigns a fresh one first.
struct NotifierLog_s {
  int calls = 0;
  uint32_t lastFlags = 0;
} g_Notified;

// Asks for another attempt whatever happened. That keeps even successful transfers going until the
// limit, and its answer to the final failure call no longer has an effect.
int RetryingNotifier(HTTPTask_s* task) {
  ++g_Notified.calls;
  g_Notified.lastFlags = task->GetTaskFlags();
  return HTTPTASKRESULT_Retry;
}

struct Attempt_s {
  std::string url;
  int64_t delayAfter;  // not-before minus now after the attempt; -1 once the task has ended
};

// Starts and fails the task until it ends, the clock moved to each not-before time.
std::vector<Attempt_s> RunUntilEnd(httptest::TestManager_c& manager, HTTPTask_s* task, uint32_t curl, long status,
                                   const std::string& body) {
  std::vector<Attempt_s> attempts;
  // The longest schedule expected here is 26 attempts, so the bound of 100 is reached just when a
  // task would go on forever.
  for (int guard = 0; guard < 100; ++guard) {
    // Taking the larger of the two keeps the clock from going backwards when the task may start at
    // once.
    g_nNow = std::max<int64_t>(g_nNow.load(), task->m_nNotBefore);
    EXPECT_TRUE(manager.StartTask(task));
    // The URL is copied before FinishTask, which may switch the task to the fallback server. The
    // -1 stays if this turns out to be the last attempt.
    attempts.push_back({task->m_URL.GetStdString(), -1});
    {
      ThreadMutexLock_c lock(manager.GetLock());
      manager.EndTransfer(task, curl, status, body);
    }
    // Once this returns false the task is over, and its pointer is not used again here or by the
    // callers.
    if (!manager.FinishTask(task)) return attempts;
    EXPECT_EQ(task->GetSize(), 0u);  // the body is dropped for the retry
    attempts.back().delayAfter = task->m_nNotBefore - g_nNow;
  }
  ADD_FAILURE() << "the task never ended";
  return attempts;
}
}  // namespace

// The waits grow by 2 seconds per retry and start over after the move. With a limit of 20, five
// attempts on the primary wait 2, 4, 6 and 8, the move waits 0, and 21 attempts on the fallback
// wait 2 up to 40: 26 attempts with 25 waits. With a limit of 1 the task ends after two attempts,
// before any move, and an absolute URL to another host never moves, so it gets 21.
TEST_F(HTTPManagerTest, RetryScheduleWithTheFallbackServer) {
  struct Case_s {
    const char* name;
    uint32_t limit;
    const char* url;
    uint32_t flags;
    uint32_t curl;
    long status;
    size_t attempts;
    size_t onPrimary;      // attempts before the move
    uint32_t finalStatus;  // status bits the notifier sees at the end
  } cases[] = {
      {"notifier asks for retries", 20, "rdb/x", HTTPTASKFLAG_MemoryOnly, 0, 200, 26, 5, HTTPTASKSTATUS_Failed},
      {"404 throughout", 20, "rdb/x", HTTPTASKFLAG_MemoryOnly, 0, 404, 26, 5,
       HTTPTASKSTATUS_Failed | HTTPTASKSTATUS_NotFound},
      {"start-up limit of one", 1, "rdb/x", HTTPTASKFLAG_MemoryOnly, 7, 0, 2, 2,
       HTTPTASKSTATUS_Failed | HTTPTASKSTATUS_ConnectFailed},
      {"absolute URL to another host", 20, "http://elsewhere.test/rdb/x",
       HTTPTASKFLAG_MemoryOnly | HTTPTASKFLAG_AbsoluteURL, 28, 0, 21, 21, HTTPTASKSTATUS_Failed},
  };
  for (const Case_s& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir_c dir;
    // Each row logs to its own file, so the searches further down cannot find lines of an earlier
    // row.
    m_Manager.GetDelivery().OpenErrorLog(dir.File("DownloadErrors.txt").c_str());
    m_Manager.SetMaxRetries(c.limit);
    m_Manager.GetStatistics().ResetStatistics();
    g_Notified = NotifierLog_s();
    ASSERT_TRUE(m_Manager.AddTask("", c.url, c.flags, nullptr, &RetryingNotifier, 0));
    HTTPTask_s* task = m_Manager.FindTaskByURL(c.url);
    ASSERT_NE(task, nullptr);
    // Copied now because the task's URL changes with the move and the task is gone by the time the
    // log is read.
    const std::string primaryURL = task->m_URL.GetStdString();
    const std::vector<Attempt_s> attempts = RunUntilEnd(m_Manager, task, c.curl, c.status, "payload");

    ASSERT_EQ(attempts.size(), c.attempts);
    std::vector<int64_t> delays, expected;
    // There is one wait fewer than there are attempts, as nothing follows the last one.
    for (size_t i = 0; i + 1 < attempts.size(); ++i) delays.push_back(attempts[i].delayAfter);
    for (size_t i = 1; i < c.onPrimary && i < c.attempts; ++i) expected.push_back(2 * static_cast<int64_t>(i));
    if (c.onPrimary < c.attempts) {
      expected.push_back(0);  // the move to the fallback server starts again at once
      for (size_t i = 1; c.onPrimary + i < c.attempts; ++i) expected.push_back(2 * static_cast<int64_t>(i));
    }
    EXPECT_EQ(delays, expected);
    for (size_t i = 0; i < attempts.size(); ++i) {
      // rfind with position 0 can match at the very start alone, which makes this a prefix test.
      const bool fallback = attempts[i].url.rfind("http://fallback.test/patch/", 0) == 0;
      EXPECT_EQ(fallback, i >= c.onPrimary) << "attempt " << i + 1 << ": " << attempts[i].url;
    }

    // A delivered attempt calls the notifier; the final failure calls it once more.
    const int delivered = c.status == 200 ? static_cast<int>(c.attempts) : 0;
    // With status 200 that is 26 deliveries and the final failure, 27 calls; in the other rows the
    // notifier hears of the final failure and nothing else.
    EXPECT_EQ(g_Notified.calls, delivered + 1);
    EXPECT_EQ(g_Notified.lastFlags & k_HTTPTaskFailureMask, c.finalStatus);
    // No row sets this flag when adding the task, so it was switched on by the retries.
    EXPECT_TRUE(g_Notified.lastFlags & HTTPTASKFLAG_NoCache);
    EXPECT_EQ(m_Manager.GetStatistics().GetFilesFailed(), 1u);
    EXPECT_EQ(m_Manager.GetStatistics().GetFilesCompleted(), static_cast<uint32_t>(delivered));
    // Starts are counted per attempt, whereas the failure above is counted once per task.
    EXPECT_EQ(m_Manager.GetStatistics().GetFilesStarted(), static_cast<uint32_t>(c.attempts));
    EXPECT_EQ(m_Manager.GetTaskCount(3), 0);

    // Closed before it is read, so that everything logged is in the file.
    m_Manager.GetDelivery().CloseErrorLog();
    const std::string errors = testsupport::ReadFile(dir.File("DownloadErrors.txt"));
    // The move is logged with the description from before the move.
    const std::string moved = "] ERROR: HTTPManager - Switching to a fallback server: " + primaryURL + " (";
    EXPECT_EQ(errors.find(moved) != std::string::npos, c.onPrimary < c.attempts) << errors;
    EXPECT_NE(errors.find("] ERROR: HTTPManager - Giving up: " + attempts.back().url + " ("), std::string::npos)
        << errors;
    EXPECT_NE(errors.find("\r\n"), std::string::npos);
  }
}

// With the no-retry flag the limit of 20 has no effect: one attempt, one notifier call. The
// failure goes to the general log, but neither to the failure counter nor to the error file.
TEST_F(HTTPManagerTest, NoRetryTaskFailsAtOnceUncounted) {
  testsupport::TempDir_c dir;
  m_Manager.GetDelivery().OpenErrorLog(dir.File("DownloadErrors.txt").c_str());
  m_Manager.SetMaxRetries(20);
  g_Notified = NotifierLog_s();
  ASSERT_TRUE(
      m_Manager.AddTask("", "rdb/x", HTTPTASKFLAG_MemoryOnly | HTTPTASKFLAG_NoRetry, nullptr, &RetryingNotifier, 0));
  const std::vector<Attempt_s> attempts = RunUntilEnd(m_Manager, m_Manager.FindTaskByURL("rdb/x"), 28, 0, "");
  EXPECT_EQ(attempts.size(), 1u);
  EXPECT_EQ(g_Notified.calls, 1);
  EXPECT_EQ(g_Notified.lastFlags & k_HTTPTaskFailureMask, static_cast<uint32_t>(HTTPTASKSTATUS_Failed));
  EXPECT_EQ(m_Manager.GetStatistics().GetFilesFailed(), 0u);
  EXPECT_FALSE(m_Log.Contains("Giving up"));
  EXPECT_TRUE(m_Log.Contains("Failed download task: http://primary.test/patch/rdb/x"));
  m_Manager.GetDelivery().CloseErrorLog();
  EXPECT_EQ(testsupport::ReadFile(dir.File("DownloadErrors.txt")), "");
}

// An optional download (a page) keeps its retries; only its final failure goes uncounted.
TEST_F(HTTPManagerTest, NotCountedTaskIsRetriedThenFailsUncounted) {
  m_Manager.SetMaxRetries(2);
  g_Notified = NotifierLog_s();
  ASSERT_TRUE(
      m_Manager.AddTask("", "page", HTTPTASKFLAG_MemoryOnly | HTTPTASKFLAG_NotCounted, nullptr, &RetryingNotifier, 0));
  const std::vector<Attempt_s> attempts = RunUntilEnd(m_Manager, m_Manager.FindTaskByURL("page"), 0, 404, "");
  // The first attempt and two retries; the 404 is retried like any other failure.
  EXPECT_EQ(attempts.size(), 3u);
  EXPECT_EQ(g_Notified.lastFlags & HTTPTASKSTATUS_Failed, static_cast<uint32_t>(HTTPTASKSTATUS_Failed));
  EXPECT_EQ(m_Manager.GetStatistics().GetFilesFailed(), 0u);
  EXPECT_TRUE(m_Log.Contains("Giving up"));
}

TEST_F(HTTPManagerTest, RetryClearsTheFailureBitsAndProxyFailureIsFinal) {
  testsupport::AssertRecorder_c asserts;
  m_Manager.SetMaxRetries(20);
  ASSERT_TRUE(m_Manager.AddTask("a.bin", "a.bin", HTTPTASKFLAG_AssertOnFailure, nullptr, nullptr, 0));
  HTTPTask_s* task = m_Manager.FindTaskByURL("a.bin");
  ASSERT_TRUE(m_Manager.StartTask(task));
  // A 404 sets failure bits on the task. They must be gone after FinishTask, or the next attempt
  // would start out marked as failed.
  m_Manager.EndTransfer(task, 0, 404, "");
  ASSERT_TRUE(m_Manager.FinishTask(task));
  EXPECT_EQ(task->GetTaskFlags() & k_HTTPTaskFailureMask, 0u);
  EXPECT_TRUE(m_Log.Contains("RetryTask: switching to NoCache mode: http://primary.test/patch/a.bin (a.bin)"));

  // An unresolvable proxy ends the task without a retry.
  ASSERT_TRUE(m_Manager.StartTask(task));
  EXPECT_TRUE(m_Log.Contains("http://primary.test/patch/a.bin - retry # 1"));
  m_Manager.EndTransfer(task, 5, 0, "");
  EXPECT_FALSE(m_Manager.FinishTask(task));
  EXPECT_EQ(m_Manager.GetStatistics().GetFilesFailed(), 1u);
  // Both attempts count as started, though the task fails once.
  EXPECT_EQ(m_Manager.GetStatistics().GetFilesStarted(), 2u);
  EXPECT_TRUE(asserts.Contains("HTTP task failed: http://primary.test/patch/a.bin (a.bin)"));
}
