// Retries, the move to the fallback server, and the final failure of a task.

#include "CoreDebug/Assert.h"
#include "CoreDebug/DebugPrint.h"
#include "CoreHTTPManager/HTTPManager.h"

namespace {
constexpr const char* k_Channel = "HTTPManager";
constexpr const char* k_Src = "HTTPManager";
// Failed attempts on the primary server before a task moves to the fallback server.
constexpr uint32_t k_FallbackAfterRetries = 4;
}  // namespace

// Decides what follows a failed attempt: Fail ends the task, Retry leaves it ready for another
// start, though queueing it is up to the caller. The body is dropped on either result.
int HTTPManager_c::RetryTask(HTTPTask_s* task) {
  m_BodyPool.RecycleBody(task);
  task->ResetBody();
  if (task->HasTaskFlags(HTTPTASKFLAG_NoRetry)) return HTTPTASKRESULT_Fail;
  task->m_nRetries += 1;
  // With a maximum of 3, failures 1 to 3 are retried and the fourth gives up.
  if (task->m_nRetries > GetMaxRetries()) {
    const String message = "Giving up: " + DescribeTask(task);
    dbPrint(DB_ERROR, k_Channel, "%s", message.GetCString());
    WriteErrorLog(message);
    return HTTPTASKRESULT_Fail;
  }
  task->m_nFlags.fetch_and(k_HTTPTaskRetryKeepMask, std::memory_order_acq_rel);
  // One remedy per failure: a task that gains NoCache here is not considered for the fallback
  // server until its next failure. That switch needs a count of 5, so a lower maximum gives up
  // first.
  if (!task->HasTaskFlags(HTTPTASKFLAG_NoCache)) {
    dbPrint(DB_WARNING, k_Channel, "RetryTask: switching to NoCache mode: %s", DescribeTask(task).GetCString());
    task->SetTaskFlags(HTTPTASKFLAG_NoCache);
  } else if (!task->HasTaskFlags(HTTPTASKFLAG_Fallback) && task->m_nRetries > k_FallbackAfterRetries &&
             task->m_URL.StartsWith(m_PrimaryBase)) {
    const String message = "Switching to a fallback server: " + DescribeTask(task);
    dbPrint(DB_ERROR, k_Channel, "%s", message.GetCString());
    WriteErrorLog(message);
    task->SetTaskFlags(HTTPTASKFLAG_Fallback);
    // StartsWith above guarantees that the cut removes exactly the primary base.
    task->m_URL = m_FallbackBase + String(task->m_URL, m_PrimaryBase.GetLength());
    // Gives the fallback server a full set of retries, and makes the delay below zero.
    task->m_nRetries = 0;
  }
  // The wait grows linearly: with a delay of 10, the third retry waits 30 seconds. StartPass skips
  // the task until then.
  task->m_nNotBefore = GetTime64() + static_cast<int64_t>(GetRetryDelay()) * task->m_nRetries;
  return HTTPTASKRESULT_Retry;
}

void HTTPManager_c::FailTask(HTTPTask_s* task) {
  UpdateDownloadHistory(task);
  dbPrint(DB_INFO1, k_Channel, "Failed download task: %s", DescribeTask(task).GetCString());
  // Optional downloads (NoRetry, NotCounted) never make the run's failure count.
  if (!task->HasTaskFlags(HTTPTASKFLAG_NoRetry | HTTPTASKFLAG_NotCounted)) {
    ThreadMutexLock_c lock(m_Lock);
    m_Statistics.m_nFilesFailed += 1;
  }
  // Set before the notifier runs, so that it can tell a failure from a delivery; its result is
  // ignored here.
  task->SetTaskFlags(HTTPTASKSTATUS_Failed);
  if (task->m_pNotifier) task->m_pNotifier(task);
  if (task->HasTaskFlags(HTTPTASKFLAG_AssertOnFailure))
    vkReportAt(("HTTP task failed: " + DescribeTask(task)).GetCString(), k_Src, 10);
}
