// The download manager's tasks and queues (its transfers and threads are in
// HTTPManagerTransfer.cpp; the parts it drives in the HTTP*.cpp files of their
// names), in order, under these markers: "The instance"; "Tasks" (creation,
// AddTask and the background fetch); "Look-up and counts" (waiting and the idle
// event); "Pending order" (shuffling and promoting); "Starting and finishing"
// (a task's start, its end of transfer and its completion).

#include "CoreHTTPManager/HTTPManager.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <new>

#include "CoreDebug/Assert.h"
#include "CoreDebug/DebugPrint.h"
#include "CoreTech/CoreTask/ThreadUtils.h"
#include "CoreUtils/DeltaTimer.h"

namespace {
// The channel name of the debug prints; `k_Src` names the source in the `vkReportAt` and
// `vkCheckAt` calls, whose last argument, 1 to 4, is different at each call in this file.
constexpr const char* k_Channel = "HTTPManager";
constexpr const char* k_Src = "HTTPManager";
constexpr uint32_t k_WaitPollMs = 100;

// Compares only the end of the URL, so a path relative to a server finds its task whichever base
// was put in front of it.
bool EndsWith(const HTTPTask_s* task, const String& url) { return task->m_URL.EndsWithNoCase(url); }
}  // namespace

// ---- The instance ----

void SetTaskSizeBounds(HTTPTask_s* task, uint32_t flags, uint32_t expectedSize, uint64_t sizeLimit) {
  // Two limits come out of this: one for the bytes received and one for the bytes after
  // decompression. With `HTTPTASKFLAG_Decompress`, `HTTPTASKFLAG_PlainSize` and an expected size
  // of 1000, the output limit is 1000 and the body limit 1000 + 125 + 1024 = 2149. Without the two
  // flags the same size makes the body exact, at 1000.
  constexpr uint64_t cap = HTTPManager_c::k_nDefaultSizeLimit;
  auto bound = [](uint64_t size) { return size == 0 || size > cap ? cap : size; };
  const bool decompress = (flags & HTTPTASKFLAG_Decompress) != 0;
  task->m_nRequestedSize = expectedSize;
  task->m_bExactBody = expectedSize != 0 && !(decompress && (flags & HTTPTASKFLAG_PlainSize));
  task->m_nOutputLimit = cap;
  if (task->m_bExactBody) {
    task->m_nBodyLimit = expectedSize;
  } else if (decompress) {
    // The size given is of the decompressed bytes: the body may come compressed or not.
    task->m_nOutputLimit = bound(expectedSize != 0 ? expectedSize : sizeLimit);
    task->m_nBodyLimit = HTTPManager_c::CompressedSizeBound(task->m_nOutputLimit);
  } else {
    task->m_nBodyLimit = bound(sizeLimit);
  }
}

// The function-local static is built by the first call, and the language makes callers that arrive
// meanwhile wait for it.
HTTPManager_c& HTTPManager_c::GetInstance() {
  static HTTPManager_c s_Manager;
  return s_Manager;
}

// Members are built in the order the header declares them, not the order written here. `m_Lock`,
// the body pool, the transfer sets and the statistics are declared ahead of the parts that receive
// references to them; keep that order when moving a member.
HTTPManager_c::HTTPManager_c()
    : m_TransferSets(*this, m_Lock, &HTTPManager_c::WriteCallback, &HTTPManager_c::HeaderCallback),
      m_Statistics(m_Lock, m_TransferSets),
      m_Delivery(m_Statistics, m_BodyPool),
      m_Completion(*this) {}

// The order matters: the transfer sets stop first, so that no further transfer finishes, then the
// completion threads hand back the bodies they had not begun. Only then are the lists emptied, and
// the body pool goes last. The lock is released at the end of this body, before `m_Lock` itself is
// destroyed.
HTTPManager_c::~HTTPManager_c() {
  m_TransferSets.StopTransferSets();
  std::vector<HTTPTask_s*> cancelled = m_Completion.StopCompletionThreads();
  DropFinished(cancelled);
  ThreadMutexLock_c lock(m_Lock);
  DestroyAllTasks();
  m_BodyPool.FreeBodyPool();
}

bool HTTPManager_c::IsManagerThread() const {
  const uint32_t id = GetThreadId();
  return id != 0 && id == GetCurrentThreadIdU32();
}

// ---- Tasks ----

HTTPTask_s* HTTPManager_c::CreateTask() {
  // Call this under the lock, since the serial counter is a plain integer. Serials start at 1,
  // which leaves 0 free to mean "no task" in `AddTask` and `WaitForTask`. Callers must handle
  // null, as the allocation does not throw.
  HTTPTask_s* task = new (std::nothrow) HTTPTask_s;
  if (task) {
    task->m_nSerial = m_nNextSerial++;
    task->m_pManager = this;
    task->m_pBodyWriter = &m_BodyWriter;
    task->m_nLastActivity = GetTime64();
  }
  return task;
}

// Relies on a task sitting in one list at most: a pointer held by two of them would be deleted
// twice.
void HTTPManager_c::DestroyAllTasks() {
  for (int q = 0; q < 2; ++q) {
    for (HTTPTask_s* task : m_aPending[q]) delete task;
    for (HTTPTask_s* task : m_aProcessing[q]) delete task;
    m_aPending[q].clear();
    m_aProcessing[q].clear();
  }
}

bool HTTPManager_c::AddTask(const String& targetFile, const String& url, uint32_t flags, void* userData,
                            HTTPTaskNotifier_t notifier, uint32_t expectedSize, uint64_t sizeLimit,
                            const MD5Digest_t* expectedDigest) {
  if (!IsRunning()) {
    dbPrint(DB_ERROR, k_Channel,
            "File %s was asked to be downloaded with no thread running. The download will not be started.",
            url.GetCString());
    return false;
  }
  const bool sync = (flags & HTTPTASKFLAG_Sync) != 0;
  // Only these threads complete transfers: waiting here might never end.
  if (sync && (IsTransferThread() || m_Completion.IsCompletionThread())) {
    vkReportAt(
        String::Formatted("Synchronous download requested on the download thread: %s", url.GetCString()).GetCString(),
        k_Src, 1);
    return false;
  }
  // With `HTTPTASKFLAG_ResourceID` the user data must point to a `ResourceID_t`, which is copied
  // into the task below; null is accepted and leaves the task's own value.
  const ResourceID_t* id = (flags & HTTPTASKFLAG_ResourceID) ? static_cast<const ResourceID_t*>(userData) : nullptr;

  uint64_t serial = 0;
  bool wake = true;
  {
    // One hold of the lock spans the search and the insertion. Two threads asking for the same URL
    // therefore cannot both miss it and queue it twice.
    ThreadMutexLock_c lock(m_Lock);
    HTTPTask_s* task = (flags & HTTPTASKFLAG_NoDedupe) ? nullptr : FindTaskByURL(url);
    const bool found = task != nullptr;
    // A synchronous request joins a transfer that finished and is being completed
    // (its bytes are on their way to the notifier) instead of fetching them again.
    uint64_t completing = 0;
    if (sync && !found && !(flags & HTTPTASKFLAG_NoDedupe))
      for (const auto& [completingSerial, completingURL] : m_aCompletingTasks)
        if (completing == 0 && completingURL.EndsWithNoCase(url)) completing = completingSerial;
    if (!found && completing == 0) {
      task = CreateTask();
      if (!task) {
        dbPrint(DB_ERROR, k_Channel, "Unable to create a download task for %s. The download will not be started.",
                url.GetCString());
        return false;
      }
      if (targetFile.IsEmpty())
        dbPrint(DB_INFO2, k_Channel, "Adding '%s' to download queue. No filename provided", url.GetCString());
      else
        dbPrint(DB_INFO2, k_Channel, "Adding '%s' to download queue. Target filename: %s", url.GetCString(),
                targetFile.GetCString());
      uint32_t taskFlags = flags;
      // A memory-only body is handed over through the notifier, so without one the flag is
      // dropped. The size bounds and the tests below use the corrected `taskFlags`.
      if (!notifier) taskFlags &= ~static_cast<uint32_t>(HTTPTASKFLAG_MemoryOnly);
      if (id) task->m_ResourceID = *id;
      task->m_TargetFile = targetFile;
      task->m_URL = (flags & HTTPTASKFLAG_AbsoluteURL) ? url : m_Delivery.GetPrimaryBaseURL() + url;
      task->m_pNotifier = notifier;
      task->m_pUserData = userData;
      task->m_nFlags.store(taskFlags, std::memory_order_release);
      task->m_nExpectedSize = expectedSize;
      SetTaskSizeBounds(task, taskFlags, expectedSize, sizeLimit);
      if (expectedDigest) {
        task->m_ExpectedDigest = *expectedDigest;
        task->m_bDigestExpected = true;
      }
      if (taskFlags & HTTPTASKFLAG_NotCounted) {
        task->m_bBesideRun = true;
        m_nBesideRunTasks.fetch_add(1, std::memory_order_relaxed);
      } else {
        m_Statistics.GetCounters().m_nBytesTotal += expectedSize;
        m_Statistics.GetCounters().m_nFilesAdded += 1;
      }
    }
    if (m_Delivery.IsDownloadLogOn()) {
      m_Delivery.WriteDownloadLog(
          String::Formatted("INFO: HTTPManager_c: ResourceID_t(%d:%d) %s for %s download.",
                            id ? static_cast<int>(id->m_nType) : 0, id ? static_cast<int>(id->m_nInstance) : 0,
                            found || completing != 0 ? "is already requested" : "requesting", sync ? "Sync" : "Async"));
    }
    if (completing != 0) {
      serial = completing;
    } else if (sync) {
      // A queued task is taken out of turn here, while one in flight is left as it is. The result
      // is not needed: a task that got no transfer stays pending without `m_bStarted`, and
      // `WaitForTask` then returns at once.
      StartTask(task);
      // Copied under the lock because the task may be finished and destroyed as soon as the lock
      // is released; the wait goes by serial, never by pointer.
      serial = task->m_nSerial;
    } else if (found) {
      // A joined task keeps its first notifier and user data. Those of the new request are only
      // compared with them, not stored.
      vkCheckAt(task->m_pNotifier == notifier && task->m_pUserData == userData,
                "pTask->m_pNotifier == pNotifier && pTask->m_pUserData == pUserData", k_Src, 2);
    } else {
      // Example for the wake test: with a limit of 2 and two ordinary transfers in flight, a new
      // ordinary task does not wake the thread, but a background task still does.
      m_aPending[task->GetQueueIndex()].push_back(task);
      // With every ordinary transfer taken the thread has nothing to start: the end of
      // one of them, on the thread itself, is followed by a start pass.
      wake = task->GetQueueIndex() != 0 || m_aProcessing[0].size() < GetMaxConcurrentTransfers();
    }
  }
  // The wait has to happen outside the block above, since completing the task needs the lock.
  if (sync) {
    WaitForTask(serial);
    return true;
  }
  if (wake) WakeThread();
  return true;
}

bool HTTPManager_c::AddBackgroundFetch(const String& url) {
  if (!IsRunning()) return false;
  ThreadMutexLock_c lock(m_Lock);
  HTTPTask_s* task = CreateTask();
  if (!task) return false;
  task->m_URL = url;
  task->m_nFlags.store(HTTPTASKFLAG_SecondQueue | HTTPTASKFLAG_NoRetry | HTTPTASKFLAG_MemoryOnly);
  // This 1 only feeds the statistics. Given to `SetTaskSizeBounds` it would make the body exact at
  // one byte, which is why zeros are passed there.
  task->m_nExpectedSize = 1;
  SetTaskSizeBounds(task, 0, 0, 0);  // the whole body is fetched, whatever its size
  m_Statistics.GetCounters().m_nBytesTotal += 1;
  m_Statistics.GetCounters().m_nFilesAdded += 1;
  m_aPending[1].push_back(task);
  return true;
}

// ---- Look-up and counts ----

HTTPTask_s* HTTPManager_c::FindTaskByURL(const String& url) {
  // The lock is recursive, so `AddTask` may call this while holding it. The pointer returned is
  // dependable only while the caller keeps the lock, and tasks being completed are not found, as
  // they are in neither list.
  ThreadMutexLock_c lock(m_Lock);
  for (int q = 0; q < 2; ++q) {
    for (HTTPTask_s* task : m_aPending[q])
      if (EndsWith(task, url)) return task;
    for (HTTPTask_s* task : m_aProcessing[q])
      if (EndsWith(task, url)) return task;
  }
  return nullptr;
}

bool HTTPManager_c::WaitForTask(uint64_t serial) {
  if (serial == 0) return false;
  if (!vkCheckAt(!IsTransferThread() && !m_Completion.IsCompletionThread(), "WaitForTask on the download thread", k_Src,
                 3))
    return false;
  auto is = [serial](const HTTPTask_s* task) { return task->m_nSerial == serial; };
  // A pending task counts only if it once had a transfer, meaning that it waits for a retry or a
  // restart. One that never started would otherwise hold the caller for as long as no handle can
  // be had.
  auto waiting = [serial](const HTTPTask_s* task) { return task->m_nSerial == serial && task->m_bStarted; };
  for (;;) {
    bool live;
    {
      ThreadMutexLock_c lock(m_Lock);
      // All three places are examined under one hold of the lock. A retry enters the pending queue
      // before its serial leaves `m_aCompletingTasks`, so no gap between them can look like the
      // end of the task.
      live = m_aCompletingTasks.count(serial) != 0;
      for (int q = 0; q < 2 && !live; ++q)
        live = std::any_of(m_aProcessing[q].begin(), m_aProcessing[q].end(), is) ||
               std::any_of(m_aPending[q].begin(), m_aPending[q].end(), waiting);
    }
    if (!live) return true;
    SleepMilliseconds(k_WaitPollMs);
  }
}

int HTTPManager_c::GetTaskCount(int queue) {
  ThreadMutexLock_c lock(m_Lock);
  // A task queued for a retry is counted twice for a moment, as pending and as completing, until
  // `CompleteTask` lowers the second count. The sum is then too high rather than too low.
  auto count = [this](int q) {
    return static_cast<int>(m_aPending[q].size() + m_aProcessing[q].size()) + m_aCompleting[q];
  };
  if (queue == 0 || queue == 1) return count(queue);
  if (queue == 3) return count(0) + count(1);
  return 0;
}

int HTTPManager_c::GetRunTaskCount() {
  ThreadMutexLock_c lock(m_Lock);
  // A task beside the run is counted there until it is destroyed, which may be a moment
  // after it left the lists: the difference errs toward busy, never toward idle.
  return std::max(0, GetTaskCount(3) - m_nBesideRunTasks.load(std::memory_order_relaxed));
}

void HTTPManager_c::SetIdleEvent(AutoResetEvent* event) {
  ThreadMutexLock_c lock(m_Lock);
  m_pIdleEvent = event;
}

void HTTPManager_c::SignalIfIdle() {
  ThreadMutexLock_c lock(m_Lock);
  // `CompleteTask` calls this after tasks beside the run too, so the event may be set again while
  // the run is already idle. It reports the state at that moment, and a woken thread should read
  // the count again.
  if (m_pIdleEvent && GetRunTaskCount() == 0) m_pIdleEvent->Set();
}

// ---- Pending order ----

void HTTPManager_c::ShufflePendingTasks() {
  ThreadMutexLock_c lock(m_Lock);
  std::deque<HTTPTask_s*>& queue = m_aPending[0];
  const size_t count = queue.size();
  // An empty queue never enters the loop, so the modulo by `count` cannot divide by zero. The
  // order depends on the `rand()` sequence: another number of draws gives another order for the
  // same seed.
  for (size_t i = 0; i < count; ++i) {
    const size_t j = static_cast<size_t>(rand()) % count;
    if (i != j) std::swap(queue[i], queue[j]);
  }
}

bool HTTPManager_c::PromoteTask(const String& url) {
  ThreadMutexLock_c lock(m_Lock);
  auto pending = std::find_if(m_aPending[1].begin(), m_aPending[1].end(),
                              [&url](const HTTPTask_s* task) { return EndsWith(task, url); });
  if (pending != m_aPending[1].end()) {
    HTTPTask_s* task = *pending;
    m_aPending[1].erase(pending);
    // The flag must change together with the list, because `StartTask` looks for the task in the
    // queue that `GetQueueIndex` names.
    task->ClearTaskFlags(HTTPTASKFLAG_SecondQueue);
    m_aPending[0].push_back(task);
    ApplyBandwidthLimits();
    return true;
  }
  auto running = std::find_if(m_aProcessing[1].begin(), m_aProcessing[1].end(),
                              [&url](const HTTPTask_s* task) { return EndsWith(task, url); });
  if (running == m_aProcessing[1].end()) return false;
  HTTPTask_s* task = *running;
  m_aProcessing[1].erase(running);
  task->ClearTaskFlags(HTTPTASKFLAG_SecondQueue);
  // No limit is checked here, so promoting a running transfer can lift the ordinary ones above
  // `GetMaxConcurrentTransfers`. Code comparing the two must allow for a larger count, as the `<`
  // in `AddTask` does.
  m_aProcessing[0].push_back(task);
  // The background cap is shared by the transfers of that list, which has just lost one.
  ApplyBandwidthLimits();
  return true;
}

// ---- Starting and finishing ----

bool HTTPManager_c::StartTask(HTTPTask_s* task) {
  if (!task) return false;
  ThreadMutexLock_c lock(m_Lock);
  if (!task->m_bBesideRun) m_Statistics.GetCounters().m_nFilesStarted += 1;
  m_Statistics.UpdateDownloadHistory(task);
  std::deque<HTTPTask_s*>& pending = m_aPending[task->GetQueueIndex()];
  auto it = std::find(pending.begin(), pending.end(), task);
  // Removed before a transfer is requested, so that success leaves the task in the processing list
  // alone and failure can put it back at the end.
  if (it != pending.end()) pending.erase(it);
  // A task in flight (joined by a synchronous request) keeps its activity: that is
  // its transfer's, which its set's thread keeps without the lock.
  if (task->m_pHandle) return true;
  task->m_nLastActivity = GetTime64();
  if (!AcquireTransfer(task)) {
    pending.push_back(task);
    WakeThread();
    return false;
  }
  if (task->m_nRetries > 0)
    dbPrint(DB_IMPORTANT, k_Channel, "%s - retry # %u", task->m_URL.GetCString(), task->m_nRetries);
  // Stays set through retries, which is how `WaitForTask` tells a task waiting for its next
  // attempt from one that never began.
  task->m_bStarted = true;
  m_aProcessing[task->GetQueueIndex()].push_back(task);
  // The thread of the task's set was woken by the hand-over, when there was one.
  ApplyBandwidthLimits();
  return true;
}

bool HTTPManager_c::RemoveFromProcessing(HTTPTask_s* task) {
  ThreadMutexLock_c lock(m_Lock);
  // Both lists are searched instead of trusting the queue index. The erase keeps the remaining
  // transfers in start order.
  for (int q = 0; q < 2; ++q) {
    auto it = std::find(m_aProcessing[q].begin(), m_aProcessing[q].end(), task);
    if (it != m_aProcessing[q].end()) {
      m_aProcessing[q].erase(it);
      return true;
    }
  }
  return false;
}

bool HTTPManager_c::FinishTask(HTTPTask_s* task) {
  if (!vkCheckAt(task != nullptr, "task != NULL", k_Src, 4)) return false;
  // May only fetch a verdict reached earlier, as the result is kept in the task for the attempt.
  int result = m_Delivery.PrepareFinish(task);
  if (result == HTTPTASKRESULT_Done) result = m_Delivery.CompleteDelivery(task);
  // Clears that kept result before a possible retry; otherwise the next attempt would be given the
  // verdict of this one.
  task->ResetCompletionState();
  if (result == HTTPTASKRESULT_Retry) {
    // `RetryTask` can turn the retry into a failure when no attempts are left, so the single
    // `FailTask` call below serves both that case and an immediate failure. Any other result, such
    // as a value of the notifier's own, goes straight to the destruction.
    result = m_Delivery.RetryTask(task);
    if (result == HTTPTASKRESULT_Retry) {
      {
        ThreadMutexLock_c lock(m_Lock);
        // Once the lock is released another thread may start, finish and destroy the task, so it
        // must not be touched after this block.
        m_aPending[task->GetQueueIndex()].push_back(task);
      }
      // Completed off the manager's thread, which may be idle until woken.
      if (!IsManagerThread()) WakeThread();
      return true;
    }
  }
  if (result == HTTPTASKRESULT_Fail) m_Delivery.FailTask(task);
  // Has to come before the delete, while the task still holds its body.
  m_BodyPool.RecycleBody(task);
  delete task;
  return false;
}

void HTTPManager_c::CompleteTask(HTTPTask_s* task) {
  // Queue and serial are saved first because the task may be gone after `FinishTask`. Even a
  // surviving one may have changed queue: a background task queued for a retry can be promoted at
  // once, yet the count to lower is still that of index 1.
  const uint32_t q = task->GetQueueIndex();
  const uint64_t serial = task->m_nSerial;
  const HTTPCompletionPool_c::Hold_s hold = m_Completion.BeginCompletion(task);
  FinishTask(task);  // may destroy the task
  m_Completion.EndCompletion(hold);
  // Taken only now, so that the delivery and its notifier ran without it.
  ThreadMutexLock_c lock(m_Lock);
  // The count must drop before `SignalIfIdle` reads it, or the last task of a run would still look
  // busy and the event would not be set.
  m_aCompleting[q] -= 1;
  ForgetCompleting(serial);
  SignalIfIdle();
}

void HTTPManager_c::ForgetCompleting(uint64_t serial) {
  ThreadMutexLock_c lock(m_Lock);
  // Releases the callers waiting on this serial, unless the task is pending again for a retry.
  // Erasing a serial that is not in the map does nothing.
  m_aCompletingTasks.erase(serial);
}
