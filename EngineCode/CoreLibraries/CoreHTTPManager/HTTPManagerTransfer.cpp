// The manager's side of the transfers, in order, under these markers: "Life cycle
// and configuration"; "The sets' threads" (the loop of a set's own thread and the
// hand-over of finished transfers); "The manager's thread" (its loop, start passes,
// stall restarts and deadlines); "Finished transfers and limits" (the sets' host
// calls and the bandwidth limits); "Callbacks" (libcurl's write and header
// callbacks). Limits asked for elsewhere are applied by the manager's thread, which
// drives every transfer they touch.

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "CoreDebug/Assert.h"
#include "CoreDebug/DebugPrint.h"
#include "CoreHTTPManager/HTTPManager.h"
#include "CoreHTTPManager/ProxySettings.h"
#include "CoreMemoryManager/CodeName.h"
#include "Platform/DebugHelp/MiniDump.h"

namespace {
constexpr const char* k_Channel = "HTTPManager";
constexpr const char* k_Src = "HTTPManager";
constexpr uint32_t k_IdleWaitMs = 1000;             // no transfer in flight
constexpr int64_t k_ProgressInterval = 5;           // seconds
constexpr uint64_t k_MaxReservation = 64ull << 20;  // a larger announced body grows as it arrives
constexpr uint64_t k_ErrorBodyLimit = 1ull << 20;   // body of an answer other than 200

// Digits after optional blanks, as the usual number parse reads them; held at the
// 32-bit maximum.
uint32_t ParseLength(const char* text, size_t size) {
  size_t i = 0;
  while (i < size && (text[i] == ' ' || text[i] == '\t')) ++i;
  uint64_t value = 0;
  for (; i < size && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + static_cast<uint64_t>(text[i] - '0');
    if (value > UINT32_MAX) return UINT32_MAX;
  }
  return static_cast<uint32_t>(value);
}

bool StartsWithNoCase(const char* text, size_t size, const char* prefix) {
  for (size_t i = 0; prefix[i]; ++i) {
    if (i >= size || tolower(static_cast<unsigned char>(text[i])) != tolower(static_cast<unsigned char>(prefix[i])))
      return false;
  }
  return true;
}
}  // namespace

// ---- Life cycle and configuration ----

bool HTTPManager_c::Initialise() {
  {
    ThreadMutexLock_c lock(m_Lock);
    if (m_TransferSets.IsOpen()) {
      dbPrint(DB_IMPORTANT, k_Channel, "Initialise called for a system that has already been initialised.");
      return true;
    }
    if (!m_TransferSets.Open()) return false;
  }
  String host;
  uint16_t port = 80;
  ProxyDetails_s details;
  if (GetProxySettings(0, host, port, &details)) {
    // A crash dump's copy of a stack never shows them.
    for (const String* secret : {&details.m_User, &details.m_Password})
      vkDebugHelp_n::AddMiniDumpSecret(secret->GetCString(), secret->GetLength());
    ThreadMutexLock_c lock(m_Lock);
    m_TransferSets.SetProxy(host, port, details);
  }
  m_Delivery.OpenErrorLog("DownloadErrors.txt");
  if (!m_BodyWriter.StartWriter())
    dbPrint(DB_ERROR, k_Channel, "No writer thread could be started; bodies are written on the download thread.");
  m_Completion.StartCompletionThreads(false, GetMaxConcurrentTransfers());
  // Without completion threads a set's thread would complete its own transfers, so
  // the notifiers would run on more than one thread: one set then.
  if (m_Completion.GetRunningCompletionThreads() != 0) m_TransferSets.StartTransferSets();
  return Start(true);
}

void HTTPManager_c::Shutdown() {
  // A notifier cannot wait for the thread it runs on.
  if (!vkCheckAt(!m_Completion.IsCompletionThread() && !IsManagerThread(), "Shutdown on a download thread", k_Src, 31))
    return;
  RequestStop();
  WakeThread();
  Stop();
  m_TransferSets.StopTransferSets();
  std::vector<HTTPTask_s*> cancelled = m_Completion.StopCompletionThreads();
  DropFinished(cancelled);
  ThreadMutexLock_c lock(m_Lock);
  if (!m_TransferSets.IsOpen()) return;
  for (int q = 0; q < 2; ++q)
    for (HTTPTask_s* task : m_aProcessing[q]) m_TransferSets.DiscardTransfer(task);
  DestroyAllTasks();
  // Every body's writes were waited for or dropped with its task.
  m_BodyWriter.StopWriter();
  m_BodyPool.FreeBodyPool();
  SignalIfIdle();
  m_TransferSets.Close();
  m_Delivery.CloseErrorLog();
}

void HTTPManager_c::SetMaxConcurrentTransfers(uint32_t n) {
  const uint32_t before = m_TransferSets.SetMaxConcurrentTransfers(n);
  const uint32_t count = GetMaxConcurrentTransfers();
  if (before < count) m_Completion.StartCompletionThreads(true, count);
  if (before <= count) return;
  // A lower count: the sets that run nothing close the connections they may no longer
  // keep (see CloseSurplusConnections); the others' caps drop with their next start.
  ThreadMutexLock_c lock(m_Lock);
  Set();
  m_TransferSets.WakeSetThreads();
}

void HTTPManager_c::SetBackgroundBandwidth(uint32_t bytesPerSecond) {
  m_nBackgroundBandwidth.store(bytesPerSecond, std::memory_order_relaxed);
  ApplyBandwidthLimits();
}

void HTTPManager_c::WakeThread() {
  Set();
  m_TransferSets.WakeManagerSet();
}

// ---- The sets' threads ----

void HTTPManager_c::RunTransferSet(HTTPTransferSet_s& set, Thread_c& thread) {
  int64_t lastSecond = GetTime64();
  std::vector<HTTPTask_s*> finished;
  while (!thread.IsStopRequested()) {
    const int64_t now = GetTime64();
    // The lock only once a second and for hand-overs: a pass that finished nothing
    // meets no other thread. A hand-over missed here wakes the wait below.
    if (now > lastSecond || set.m_bHandedOver.load(std::memory_order_acquire)) {
      ThreadMutexLock_c lock(m_Lock);
      if (now > lastSecond) {
        CheckStalls(set, now);
        CheckDeadlines(set, now, finished);
        // A transfer restarted for its stall starts again from here.
        StartPass(now);
        lastSecond = now;
      }
      m_TransferSets.AddHandedOver(set);
    }
    if (!finished.empty()) {
      HandToCompletion(finished);
      // The slots they held go to the next pending tasks, from this thread.
      {
        ThreadMutexLock_c lock(m_Lock);
        StartPass(now);
      }
      ApplyBandwidthLimits();
      continue;
    }
    if (set.m_nTransfers.load(std::memory_order_acquire) == 0) {
      m_TransferSets.CloseSurplusConnections(set);
      thread.Wait(k_IdleWaitMs);
      continue;
    }
    m_TransferSets.PassOverSet(set, finished);
    HTTPTransferSets_c::AfterPass(finished);
  }
  DropFinished(finished);
}

void HTTPManager_c::HandToCompletion(std::vector<HTTPTask_s*>& finished) {
  // The completion threads check, store and notify; without them it happens here.
  for (HTTPTask_s* task : finished) {
    task->FlushBody();
    if (!m_Completion.QueueCompletion(task)) CompleteTask(task);
  }
  finished.clear();
}

void HTTPManager_c::DropFinished(std::vector<HTTPTask_s*>& finished) {
  if (finished.empty()) return;
  ThreadMutexLock_c lock(m_Lock);
  for (HTTPTask_s* task : finished) {
    m_aCompleting[task->GetQueueIndex()] -= 1;
    ForgetCompleting(task->m_nSerial);
    delete task;
  }
  finished.clear();
  SignalIfIdle();
}

// ---- The manager's thread ----

int HTTPManager_c::Run() {
  CodeNameScope_c codeName(e_CodeName_HTTPManager);
  dbPrint(DB_INFO0, k_Channel, "Thread starting up.");
  SetName("HTTP Manager");
  HTTPTransferSet_s& set = m_TransferSets.GetSet(0);
  int64_t lastSecond = GetTime64();
  m_Statistics.StartSampling(lastSecond);
  int64_t nextProgress = 0;
  std::vector<HTTPTask_s*> finished;
  // A start pass is due after a second, a finished transfer, an idle wait and a wake
  // (a task added or queued again, a hand-over, limits asked for, the backlog drained):
  // a pass over the transfers that nothing of these preceded takes no lock.
  bool due = true;
  while (!IsStopRequested()) {
    const int64_t now = GetTime64();
    if (now > lastSecond) {
      ThreadMutexLock_c lock(m_Lock);
      FlushReceivedBytes();
      m_Statistics.SampleStatistics(now);
      CheckStalls(set, now);
      CheckDeadlines(set, now, finished);
      lastSecond = now;
      due = true;
    }
    if (!finished.empty()) {
      HandToCompletion(finished);
      ApplyBandwidthLimits();
      due = true;
    }
    if (now >= nextProgress) {
      m_Statistics.LogProgress();
      nextProgress = now + k_ProgressInterval;
    }
    // Wait(0) takes the wake event's signal without waiting.
    if (Wait(0) || due) {
      ThreadMutexLock_c lock(m_Lock);
      StartPass(now);
      m_TransferSets.AddHandedOver(set);
      if (m_bLimitsPending) ApplyBandwidthLimits();
      due = false;
    }
    if (set.m_nTransfers.load(std::memory_order_acquire) == 0) {
      m_TransferSets.CloseSurplusConnections(set);
      Wait(k_IdleWaitMs);
      due = true;
      continue;
    }
    m_TransferSets.PassOverSet(set, finished);
    HTTPTransferSets_c::AfterPass(finished);
  }
  DropFinished(finished);
  return 0;
}

void HTTPManager_c::StartPass(int64_t now) {
  // Bodies arrive faster than they are stored: they wait in memory, so no more are fetched.
  if (m_Completion.IsBacklogFull()) return;
  const size_t maxOrdinary = GetMaxConcurrentTransfers();
  for (int q = 0; q < 2; ++q) {
    std::deque<HTTPTask_s*>& pending = m_aPending[q];
    size_t i = 0;
    for (size_t toLook = pending.size(); toLook > 0 && i < pending.size(); --toLook) {
      const size_t ordinary = m_aProcessing[0].size();
      if (ordinary >= maxOrdinary || ordinary + m_aProcessing[1].size() >= HTTPTransferSets_c::k_nMaxTransfers) break;
      HTTPTask_s* task = pending[i];
      if (task->m_nNotBefore > now) {
        dbPrint(DB_INFO1, k_Channel, "skipping %s", task->m_URL.GetCString());
        ++i;
        continue;
      }
      dbPrint(DB_INFO1, k_Channel, "downloading %s", task->m_URL.GetCString());
      StartTask(task);
      // StartTask took it out of the queue of its flag; one filed elsewhere goes too.
      if (i < pending.size() && pending[i] == task) pending.erase(pending.begin() + static_cast<ptrdiff_t>(i));
    }
  }
}

void HTTPManager_c::CheckStalls(HTTPTransferSet_s& set, int64_t now) {
  const int64_t timeout = HTTPTransferSets_c::GetStallTimeout();
  const uint32_t index = set.m_nIndex;
  for (int q = 0; q < 2; ++q) {
    std::vector<HTTPTask_s*>& processing = m_aProcessing[q];
    // Only this set's: the transfer state of the others is their threads' own.
    auto it = std::find_if(processing.begin(), processing.end(), [now, timeout, index](const HTTPTask_s* task) {
      return task->m_nTransferSet == index && !task->m_bPaused && now - task->m_nLastActivity > timeout;
    });
    if (it == processing.end()) continue;
    HTTPTask_s* task = *it;
    processing.erase(it);
    m_TransferSets.ReleaseTransfer(task);
    task->m_nNotBefore = now + static_cast<int64_t>(HTTPDelivery_c::GetRetryDelay()) * task->m_nRetries;
    FlushReceivedBytes();
    if (!task->m_bBesideRun)
      m_Statistics.GetCounters().m_nBytesReceived -=
          std::min(m_Statistics.GetCounters().m_nBytesReceived, task->GetBodySize());
    // The attempt goes on: its deadlines still count from its start.
    task->m_nEarlierBytes += task->GetBodySize();
    task->m_bStallRestarted = true;
    task->m_nStallRestartAt = now;
    task->ResetBody();
    m_aPending[q].push_back(task);
    ApplyBandwidthLimits();
    HTTPTransferSets_c::RaiseStallTimeout(timeout);
    dbPrint(DB_ERROR, k_Channel, "Request '%s' -> '%s' timed out. Restarting", task->m_URL.GetCString(),
            task->m_TargetFile.GetCString());
    return;
  }
}

void HTTPManager_c::CheckDeadlines(HTTPTransferSet_s& set, int64_t now, std::vector<HTTPTask_s*>& finished) {
  for (int q = 0; q < 2; ++q) {
    std::vector<HTTPTask_s*>& processing = m_aProcessing[q];
    for (auto it = processing.begin(); it != processing.end();) {
      HTTPTask_s* task = *it;
      const int64_t elapsed = now - task->m_nAttemptStart;
      if (task->m_nTransferSet != set.m_nIndex || task->m_bPaused ||
          !HTTPTransferSets_c::HasMissedDeadline(task, elapsed)) {
        ++it;
        continue;
      }
      it = processing.erase(it);
      dbPrint(DB_ERROR, k_Channel, "Request '%s' -> '%s' missed its deadline (%llu bytes in %lld s)",
              task->m_URL.GetCString(), task->m_TargetFile.GetCString(),
              static_cast<unsigned long long>(task->m_nEarlierBytes + task->GetBodySize()),
              static_cast<long long>(elapsed));
      task->m_nTransferResult = CURLE_OPERATION_TIMEDOUT;
      task->m_nResponseCode = 0;
      task->m_PrimaryIP = HTTPTransferSets_c::GetPrimaryIP(task);
      m_TransferSets.ReleaseTransfer(task);
      BeginCompleting(task, finished);
    }
  }
}

// ---- Finished transfers and limits ----

bool HTTPManager_c::AcquireTransfer(HTTPTask_s* task) { return m_TransferSets.AcquireTransfer(task, IsRunning()); }

HTTPTask_s* HTTPManager_c::TakeFinishedTransfer(void* handle) {
  for (int q = 0; q < 2; ++q) {
    auto it = std::find_if(m_aProcessing[q].begin(), m_aProcessing[q].end(),
                           [handle](const HTTPTask_s* t) { return t->m_pHandle == handle; });
    if (it == m_aProcessing[q].end()) continue;
    HTTPTask_s* task = *it;
    m_aProcessing[q].erase(it);
    return task;
  }
  return nullptr;
}

void HTTPManager_c::BeginCompleting(HTTPTask_s* task, std::vector<HTTPTask_s*>& finished) {
  m_aCompleting[task->GetQueueIndex()] += 1;
  m_aCompletingTasks.emplace(task->m_nSerial, task->m_URL);
  finished.push_back(task);
}

void HTTPManager_c::ApplyBandwidthLimits() {
  ThreadMutexLock_c lock(m_Lock);
  if (!m_TransferSets.IsOpen()) return;
  // Nothing to do while no background transfer runs and nothing is held or capped
  // (only set 0's transfers ever are).
  const bool held = std::any_of(m_aProcessing[0].begin(), m_aProcessing[0].end(),
                                [](const HTTPTask_s* task) { return task->m_bPaused || task->m_nReceiveCap != 0; });
  if (m_aProcessing[1].empty() && !held) {
    m_bLimitsPending = false;
    return;
  }
  if (IsRunning() && !IsManagerThread()) {
    m_bLimitsPending = true;
    WakeThread();
    return;
  }
  m_bLimitsPending = false;
  const int64_t now = GetTime64();
  for (HTTPTask_s* task : m_aProcessing[0])
    if (task->m_nTransferSet == 0) HTTPTransferSets_c::HoldTransfer(task, false, 0, now);
  if (m_aProcessing[1].empty()) return;
  const uint64_t cap = GetBackgroundBandwidth() / m_aProcessing[1].size();
  const bool hold = !m_aProcessing[0].empty();
  for (HTTPTask_s* task : m_aProcessing[1]) HTTPTransferSets_c::HoldTransfer(task, hold, cap, now);
}

// ---- Callbacks ----

size_t HTTPManager_c::WriteCallback(char* data, size_t size, size_t count, void* user) {
  HTTPTask_s* task = static_cast<HTTPTask_s*>(user);
  HTTPManager_c& manager = *task->m_pManager;
  const size_t n = size * count;
  // No lock: while a task transfers, its body, its pause state and its time of
  // activity are only touched on its set's thread, which runs this callback; the
  // bytes counted here reach the statistics at the next flush.
  //
  // A pause asked for before the transfer began is kept here.
  if (task->m_bPaused) return CURL_WRITEFUNC_PAUSE;
  const bool final = task->m_nHeaderStatus == 200;
  // Bodies of other answers are never delivered: the attempt is judged by its status
  // once the body passes the bound.
  if (!final && task->GetBodySize() + n > k_ErrorBodyLimit) {
    task->m_bErrorBodyCut = true;
    return 0;  // ends the attempt
  }
  if (final && task->GetBodySize() + n > task->m_nBodyLimit) {
    dbPrint(DB_ERROR, k_Channel, "%s: failed with incorrect size. The body passes %llu bytes\n",
            task->m_URL.GetCString(), static_cast<unsigned long long>(task->m_nBodyLimit));
    return 0;  // ends the attempt as a failed write
  }
  if (!task->m_bBesideRun) manager.m_TransferSets.CountReceived(task, n);
  task->m_nLastActivity = GetTime64();
  // A body without a Content-Length takes a kept block too.
  if (task->GetCapacity() == 0 && !(final && task->StreamsBody())) manager.m_BodyPool.ReserveBody(task, n);
  // A file task's answer goes to the twin of its target; a failed write ends the attempt.
  if (task->AppendBody(data, static_cast<uint32_t>(n), final)) return n;
  if (task->HasBodyWriteFailed())
    dbPrint(DB_WARNING, k_Channel, "WriteFile: failed to write %u bytes to %s", static_cast<unsigned>(n),
            task->m_TargetFile.GetCString());
  return 0;
}

size_t HTTPManager_c::HeaderCallback(char* line, size_t size, size_t count, void* user) {
  HTTPTask_s* task = static_cast<HTTPTask_s*>(user);
  HTTPManager_c& manager = *task->m_pManager;
  const size_t n = size * count;
  // The lock only for the statistics: while a task transfers, its transfer state is
  // this thread's alone (see WriteCallback).
  task->m_nLastActivity = GetTime64();
  auto follow = [&manager, task](uint32_t size) {
    // The size announced is the one expected, as it is for almost every answer.
    if (size != 0 && size == task->m_nExpectedSize) return;
    ThreadMutexLock_c lock(manager.m_Lock);
    const uint32_t expected = task->m_nExpectedSize;
    // A task beside the run is in no statistic.
    if (!task->m_bBesideRun && expected == 0)
      manager.m_Statistics.GetCounters().m_nBytesTotal += size;
    else if (!task->m_bBesideRun && size != expected)
      manager.m_Statistics.GetCounters().m_nBytesTotal += static_cast<uint64_t>(static_cast<int64_t>(size) - expected);
    task->m_nExpectedSize = size;
  };
  if (StartsWithNoCase(line, n, "HTTP/")) {
    // A new response (after a redirect, say): what an earlier one announced no longer holds.
    const uint32_t expected = task->m_nExpectedSize;
    const uint32_t original = task->m_nAttemptExpectedSize;
    if (expected != original) {
      ThreadMutexLock_c lock(manager.m_Lock);
      if (!task->m_bBesideRun)
        manager.m_Statistics.GetCounters().m_nBytesTotal +=
            static_cast<uint64_t>(static_cast<int64_t>(original) - expected);
      task->m_nExpectedSize = original;
    }
    const char* space = static_cast<const char*>(memchr(line, ' ', n));
    task->m_nHeaderStatus = space ? static_cast<long>(ParseLength(space, n - static_cast<size_t>(space - line))) : 0;
    task->m_bLengthAnnounced = false;
    task->m_bHeadersEnded = false;
  } else if (n >= 1 && n <= 2 && (line[0] == '\n' || (n == 2 && line[0] == '\r' && line[1] == '\n'))) {
    task->m_bHeadersEnded = true;
  } else if (StartsWithNoCase(line, n, "Content-Length")) {
    const uint32_t value = n > 15 ? ParseLength(line + 15, n - 15) : 0;
    // A body that cannot be the one asked for is not fetched at all.
    const bool exact = task->m_bExactBody;
    if (task->m_nHeaderStatus == 200 && (exact ? value != task->m_nRequestedSize : value > task->m_nBodyLimit)) {
      dbPrint(DB_ERROR, k_Channel, "%s: failed with incorrect size. Expected=%s%llu, announced=%u\n",
              task->m_URL.GetCString(), exact ? "" : "at most ",
              static_cast<unsigned long long>(exact ? task->m_nRequestedSize : task->m_nBodyLimit), value);
      return 0;  // ends the attempt as a failed write
    }
    follow(value);
    task->m_bLengthAnnounced = true;
    task->SetTaskFlags(HTTPTASKSTATUS_SizeKnown);
    // A body streamed to its file needs no memory.
    const bool streams = task->m_nHeaderStatus == 200 && task->StreamsBody();
    const uint64_t most = task->m_nHeaderStatus == 200 ? k_MaxReservation : k_ErrorBodyLimit;
    if (task->GetBodySize() == 0 && !streams) manager.m_BodyPool.ReserveBody(task, std::min<uint64_t>(value, most));
  }
  return n;
}
