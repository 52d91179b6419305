// The transfer layer: libcurl's multi interface in transfer sets, each driven by one
// thread (set 0 by the manager's), the pool of easy handles, bandwidth limits, stall
// restarts and the transfer callbacks.
//
// Only a set's thread calls into its multi handle and the handles in flight on it
// (curl_multi_wakeup excepted, which is made for other threads). A start on another
// thread prepares its handle there and leaves the add to the set's thread; limits
// asked for elsewhere are applied by the manager's thread, which drives every transfer
// they touch.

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
#include "Platform/Kernel/Environment.h"
#include "Platform/Kernel/Threads.h"

namespace {
constexpr const char* k_Channel = "HTTPManager";
constexpr const char* k_Src = "HTTPManager";
constexpr size_t k_MaxTransfers = 16;               // in flight, both lists together
constexpr uint32_t k_IdleWaitMs = 1000;             // no transfer in flight
constexpr int k_TransferWaitMs = 100;               // transfers in flight
constexpr int64_t k_ProgressInterval = 5;           // seconds
constexpr int64_t k_StallTimeoutLimit = 180;        // seconds
constexpr uint64_t k_MaxReservation = 64ull << 20;  // a larger announced body grows as it arrives
constexpr uint64_t k_ErrorBodyLimit = 1ull << 20;   // body of an answer other than 200
constexpr const char* k_Protocols = "http,https";
constexpr long k_ReceiveBufferSize = 256 * 1024;  // per handle

std::atomic<int64_t> s_nStallTimeout{30};
std::atomic<int64_t> s_nDeadlineGrace{HTTPManager_c::k_nDeadlineGrace};        // seconds
std::atomic<uint64_t> s_nDeadlineFloor{HTTPManager_c::k_nDeadlineFloor};       // bytes per second after the grace
std::atomic<int64_t> s_nAttemptTimeLimit{HTTPManager_c::k_nAttemptTimeLimit};  // seconds
std::atomic<uint32_t> s_nRetryDelay{2};
std::atomic<uint32_t> s_nTransferSetsForTests{0};
std::atomic<HTTPManager_c::PassHook_t> s_FinishedPassHook{nullptr};

// Tests only: a pass that collected finished transfers.
void AfterPass(const std::vector<HTTPTask_s*>& finished) {
  if (finished.empty()) return;
  if (HTTPManager_c::PassHook_t hook = s_FinishedPassHook.load(std::memory_order_acquire)) hook();
}

std::mutex s_UserAgentLock;

String s_UserAgent;

// The set the calling thread drives, with its manager; none on other threads.
thread_local const void* t_pDrivingManager = nullptr;
thread_local uint32_t t_nDrivingSet = 0;

String GetUserAgent() {
  std::lock_guard<std::mutex> lock(s_UserAgentLock);
  return s_UserAgent;
}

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

// The end of the body coming in is known: the size asked for, or the 200 answer's
// Content-Length (HeaderCallback refuses one past the bounds). Before any answer only
// the size asked for tells; other answers' bodies have no known end.
bool IsEndKnown(const HTTPTask_s* task) {
  if (task->m_nHeaderStatus == 0) return task->m_nRequestedSize != 0;
  return task->m_nHeaderStatus == 200 && (task->m_nRequestedSize != 0 || task->m_bLengthAnnounced);
}

// The task in flight has missed a deadline (see the header) `elapsed` seconds into its attempt.
bool HasMissedDeadline(HTTPTask_s* task, int64_t elapsed) {
  if (task->HasTaskFlags(HTTPTASKFLAG_TimeLimited) && elapsed > s_nAttemptTimeLimit.load(std::memory_order_relaxed))
    return true;
  if (IsEndKnown(task)) return false;
  const int64_t late = elapsed - s_nDeadlineGrace.load(std::memory_order_relaxed);
  const uint64_t floor = s_nDeadlineFloor.load(std::memory_order_relaxed);
  const uint64_t rate = task->m_nReceiveCap ? std::min(floor, task->m_nReceiveCap / 2) : floor;
  return late > 0 && task->m_nEarlierBytes + task->GetBodySize() < rate * static_cast<uint64_t>(late);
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
    if (m_aSets[0].m_pMulti) {
      dbPrint(DB_IMPORTANT, k_Channel, "Initialise called for a system that has already been initialised.");
      return true;
    }
    const CURLcode global = curl_global_init(CURL_GLOBAL_ALL);
    CURLM* multi = global == CURLE_OK ? curl_multi_init() : nullptr;
    if (!multi) {
      if (global == CURLE_OK) curl_global_cleanup();
      dbPrint(DB_ERROR, k_Channel, "Failed to initialise libcurl. Errno=%d.", static_cast<int>(global));
      return false;
    }
    m_aSets[0].m_pMulti = multi;
  }
  String host;
  uint16_t port = 80;
  ProxyDetails_s details;
  if (GetProxySettings(0, host, port, &details)) {
    // A crash dump's copy of a stack never shows them.
    for (const String* secret : {&details.m_User, &details.m_Password})
      vkDebugHelp_n::AddMiniDumpSecret(secret->GetCString(), secret->GetLength());
    ThreadMutexLock_c lock(m_Lock);
    m_ProxyHost = host;
    m_nProxyPort = port;
    m_ProxyDetails = details;
  }
  OpenErrorLog("DownloadErrors.txt");
  if (!m_BodyWriter.StartWriter())
    dbPrint(DB_ERROR, k_Channel, "No writer thread could be started; bodies are written on the download thread.");
  StartCompletionThreads(false);
  // Without completion threads a set's thread would complete its own transfers, so
  // the notifiers would run on more than one thread: one set then.
  if (!m_aCompletionThreads.empty()) StartTransferSets();
  return Start(true);
}

void HTTPManager_c::Shutdown() {
  // A notifier cannot wait for the thread it runs on.
  if (!vkCheckAt(!IsCompletionThread() && !IsManagerThread(), "Shutdown on a download thread", k_Src, 31)) return;
  RequestStop();
  WakeThread();
  Stop();
  StopTransferSets();
  StopCompletionThreads();
  ThreadMutexLock_c lock(m_Lock);
  if (!m_aSets[0].m_pMulti) return;
  for (int q = 0; q < 2; ++q) {
    for (HTTPTask_s* task : m_aProcessing[q]) {
      if (!task->m_pHandle) continue;
      curl_multi_remove_handle(m_aSets[task->m_nTransferSet].m_pMulti, task->m_pHandle);
      curl_easy_cleanup(task->m_pHandle);
      task->m_pHandle = nullptr;
    }
  }
  for (TransferSet_s& set : m_aSets) {
    set.m_aHandedOver.clear();
    set.m_bHandedOver = false;
    set.m_nTransfers = 0;
  }
  DestroyAllTasks();
  // Every body's writes were waited for or dropped with its task.
  m_BodyWriter.StopWriter();
  FreeBodyPool();
  SignalIfIdle();
  CleanupHandles();
  for (TransferSet_s& set : m_aSets) {
    if (set.m_pMulti) curl_multi_cleanup(set.m_pMulti);
    set.m_pMulti = nullptr;
    set.m_nConnectionCap = 0;
  }
  curl_global_cleanup();
  CloseErrorLog();
}

void HTTPManager_c::CleanupHandles() {
  while (!m_aHandlePool.empty()) {
    curl_easy_cleanup(m_aHandlePool.back());
    m_aHandlePool.pop_back();
  }
}

void HTTPManager_c::SetMaxConcurrentTransfers(uint32_t n) {
  const uint32_t count = std::clamp<uint32_t>(n, 1, k_MaxTransfers);
  const uint32_t before = m_nMaxConcurrent.exchange(count, std::memory_order_relaxed);
  if (before < count) StartCompletionThreads(true);
  if (before <= count) return;
  // A lower count: the sets that run nothing close the connections they may no longer
  // keep (see CloseSurplusConnections); the others' caps drop with their next start.
  ThreadMutexLock_c lock(m_Lock);
  Set();
  for (uint32_t i = 1; i < GetActiveTransferSets(); ++i) m_aSets[i].m_pThread->Set();
}

void HTTPManager_c::SetUserAgent(const String& text) {
  std::lock_guard<std::mutex> lock(s_UserAgentLock);
  s_UserAgent = text;
}

void HTTPManager_c::SetBackgroundBandwidth(uint32_t bytesPerSecond) {
  m_nBackgroundBandwidth.store(bytesPerSecond, std::memory_order_relaxed);
  ApplyBandwidthLimits();
}

String HTTPManager_c::GetProxyHost() {
  ThreadMutexLock_c lock(m_Lock);
  return m_ProxyHost;
}

uint16_t HTTPManager_c::GetProxyPort() {
  ThreadMutexLock_c lock(m_Lock);
  return m_nProxyPort;
}

int64_t HTTPManager_c::GetStallTimeout() { return s_nStallTimeout.load(std::memory_order_relaxed); }
void HTTPManager_c::SetFinishedPassHookForTests(PassHook_t hook) { s_FinishedPassHook.store(hook); }
void HTTPManager_c::SetStallTimeoutForTests(int64_t seconds) {
  s_nStallTimeout.store(seconds, std::memory_order_relaxed);
}
void HTTPManager_c::SetTransferDeadlineForTests(int64_t graceSeconds, uint64_t floorBytesPerSecond) {
  s_nDeadlineGrace.store(graceSeconds, std::memory_order_relaxed);
  s_nDeadlineFloor.store(floorBytesPerSecond, std::memory_order_relaxed);
}
void HTTPManager_c::SetAttemptTimeLimitForTests(int64_t limitSeconds) {
  s_nAttemptTimeLimit.store(limitSeconds, std::memory_order_relaxed);
}
uint32_t HTTPManager_c::GetRetryDelay() { return s_nRetryDelay.load(std::memory_order_relaxed); }
void HTTPManager_c::SetRetryDelayForTests(uint32_t secondsPerRetry) {
  s_nRetryDelay.store(secondsPerRetry, std::memory_order_relaxed);
}

void HTTPManager_c::WakeThread() {
  Set();
  ThreadMutexLock_c lock(m_Lock);
  if (m_aSets[0].m_pMulti) curl_multi_wakeup(m_aSets[0].m_pMulti);
}

// ---- Transfer sets ----

uint32_t HTTPManager_c::CountFromEnvironment(const char* name, uint32_t most) {
  const char* text = vkKernel_n::GetEnvironmentValue(name);
  const long count = text != nullptr ? strtol(text, nullptr, 10) : 0;
  return count >= 1 && count <= static_cast<long>(most) ? static_cast<uint32_t>(count) : 0;
}

uint32_t HTTPManager_c::GetTransferSetCount() {
  if (const uint32_t forced = s_nTransferSetsForTests.load(std::memory_order_relaxed)) return forced;
  if (const uint32_t set = CountFromEnvironment("VK_HTTP_TRANSFER_THREADS", k_nMaxTransferSets)) return set;
  // The completion threads need cores too. On 8 idle cores two or three sets were
  // the fastest, four slower; on 8 busy ones three and four were, two much slower;
  // on 4 cores two beat one.
  const uint32_t cores = vkKernel_n::ProcessorCount();
  return cores <= 1 ? 1 : std::clamp<uint32_t>(cores / 2 - 1, 2, k_nMaxTransferSets);
}

void HTTPManager_c::SetTransferSetCountForTests(uint32_t count) {
  s_nTransferSetsForTests.store(std::min(count, k_nMaxTransferSets), std::memory_order_relaxed);
}

bool HTTPManager_c::IsTransferThread() const { return IsManagerThread() || t_pDrivingManager == this; }

HTTPManager_c::TransferSet_s* HTTPManager_c::GetDrivenSet() {
  if (t_pDrivingManager == this) return &m_aSets[t_nDrivingSet];
  return IsManagerThread() ? &m_aSets[0] : nullptr;
}

uint32_t HTTPManager_c::GetConnectionShare(uint32_t index) const {
  const uint32_t count = GetActiveTransferSets();
  const uint32_t max = GetMaxConcurrentTransfers();
  return max / count + (index < max % count ? 1 : 0);
}

uint32_t HTTPManager_c::GetConnectionCap(const TransferSet_s& set) const {
  const uint32_t share = GetConnectionShare(set.m_nIndex);
  // The background transfers run beside the count, in set 0.
  return set.m_nIndex == 0 ? share + static_cast<uint32_t>(m_aProcessing[1].size()) : share;
}

HTTPManager_c::TransferSet_s& HTTPManager_c::ChooseSet(const HTTPTask_s* task) {
  const uint32_t count = GetActiveTransferSets();
  if (count == 1 || task->GetQueueIndex() == 1) return m_aSets[0];
  // Each set has its share of the count (see GetConnectionShare) and its own
  // connections, so no set may run more than its share: what it runs beyond would
  // open connections beside the others' idle ones.
  auto room = [this](const TransferSet_s& set) {
    const int64_t cap = GetConnectionCap(set);
    return cap - static_cast<int64_t>(set.m_nTransfers.load(std::memory_order_relaxed));
  };
  TransferSet_s* own = GetDrivenSet();
  if (own && room(*own) > 0) return *own;
  // A start beyond the count (a synchronous request joining a full run) waits in
  // that set's libcurl queue for one of its connections.
  TransferSet_s* most = &m_aSets[0];
  for (uint32_t i = 1; i < count; ++i)
    if (GetConnectionShare(i) > 0 && room(m_aSets[i]) > room(*most)) most = &m_aSets[i];
  return *most;
}

void HTTPManager_c::ApplyConnectionCap(TransferSet_s& set, uint32_t starting) {
  // A set without a share gets none of the count's transfers; libcurl reads 0 as no
  // limit, so it is capped at one.
  const uint32_t cap = std::max<uint32_t>(GetConnectionCap(set) + (set.m_nIndex == 0 ? starting : 0), 1);
  if (cap == set.m_nConnectionCap) return;
  // At most `cap` open in all, idle ones included: libcurl closes the oldest idle
  // connection before it opens one past the cap, and keeps no more than that many
  // when a transfer ends.
  curl_multi_setopt(set.m_pMulti, CURLMOPT_MAX_TOTAL_CONNECTIONS, static_cast<long>(cap));
  curl_multi_setopt(set.m_pMulti, CURLMOPT_MAXCONNECTS, static_cast<long>(cap));
  set.m_nConnectionCap = cap;
}

void HTTPManager_c::CloseSurplusConnections(TransferSet_s& set) {
  // Nothing applied yet, or nothing kept since: no lock needed to tell.
  if (set.m_nConnectionCap.load(std::memory_order_relaxed) == 0) return;
  ThreadMutexLock_c lock(m_Lock);
  if (set.m_nTransfers.load(std::memory_order_relaxed) != 0 || !set.m_aHandedOver.empty() ||
      GetConnectionCap(set) >= set.m_nConnectionCap)
    return;
  // libcurl closes idle connections only when a transfer ends or needs one: a set
  // that runs nothing drops them with its multi handle.
  CURLM* fresh = curl_multi_init();
  if (!fresh) return;
  curl_multi_cleanup(set.m_pMulti);
  set.m_pMulti = fresh;
  set.m_nConnectionCap = 0;
}

void HTTPManager_c::WakeSet(TransferSet_s& set) {
  if (set.m_nIndex == 0) return WakeThread();
  set.m_pThread->Set();
  curl_multi_wakeup(set.m_pMulti);
}

void HTTPManager_c::StartTransferSets() {
  const uint32_t wanted = GetTransferSetCount();
  uint32_t count = 1;
  for (; count < wanted; ++count) {
    TransferSet_s& set = m_aSets[count];
    set.m_pMulti = curl_multi_init();
    if (!set.m_pMulti) break;
    set.m_pThread = std::make_unique<TransferThread_c>(*this, set);
    if (!set.m_pThread->Start(true)) {
      set.m_pThread.reset();
      curl_multi_cleanup(set.m_pMulti);
      set.m_pMulti = nullptr;
      break;
    }
  }
  m_nSetCount.store(count, std::memory_order_release);
}

void HTTPManager_c::StopTransferSets() {
  const uint32_t count = GetActiveTransferSets();
  {
    // No transfer goes to them from now on.
    ThreadMutexLock_c lock(m_Lock);
    m_nSetCount.store(1, std::memory_order_release);
  }
  for (uint32_t i = 1; i < count; ++i) {
    TransferSet_s& set = m_aSets[i];
    set.m_pThread->RequestStop();
    {
      // Its thread may replace its multi handle under the lock (CloseSurplusConnections).
      ThreadMutexLock_c lock(m_Lock);
      curl_multi_wakeup(set.m_pMulti);
    }
    set.m_pThread->Stop();
    set.m_pThread.reset();
  }
}

int HTTPManager_c::TransferThread_c::Run() {
  CodeNameScope_c codeName(e_CodeName_HTTPManager);
  SetName("HTTP Transfer");
  m_Manager.RunTransferSet(m_Set, *this);
  return 0;
}

void HTTPManager_c::AddHandedOver(TransferSet_s& set) {
  if (!set.m_aHandedOver.empty()) ApplyConnectionCap(set, 0);
  for (void* handle : set.m_aHandedOver) curl_multi_add_handle(set.m_pMulti, handle);
  set.m_aHandedOver.clear();
  set.m_bHandedOver.store(false, std::memory_order_relaxed);
}

void HTTPManager_c::RunTransferSet(TransferSet_s& set, Thread_c& thread) {
  t_pDrivingManager = this;
  t_nDrivingSet = set.m_nIndex;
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
      AddHandedOver(set);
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
      CloseSurplusConnections(set);
      thread.Wait(k_IdleWaitMs);
      continue;
    }
    PassOverSet(set, finished);
    AfterPass(finished);
  }
  DropFinished(finished);
  t_pDrivingManager = nullptr;
}

void HTTPManager_c::HandToCompletion(std::vector<HTTPTask_s*>& finished) {
  // The completion threads check, store and notify; without them it happens here.
  for (HTTPTask_s* task : finished) {
    task->FlushBody();
    if (!QueueCompletion(task)) CompleteTask(task);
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

void HTTPManager_c::PassOverSet(TransferSet_s& set, std::vector<HTTPTask_s*>& finished) {
  // The multi handle lives until Shutdown, which joins this set's thread first.
  CURLM* multi = set.m_pMulti;
  curl_multi_poll(multi, nullptr, 0, k_TransferWaitMs, nullptr);
  // Without the lock: only this thread calls into the set, and no other thread ends
  // one of its transfers.
  int running = 0;
  while (curl_multi_perform(multi, &running) == CURLM_CALL_MULTI_PERFORM) {
  }
  // The messages first, so that the lock is taken only when a transfer finished.
  struct Done_s {
    CURL* m_pHandle;
    CURLcode m_nResult;
  };
  Done_s done[k_MaxTransfers];
  for (size_t count = k_MaxTransfers; count == k_MaxTransfers;) {
    count = 0;
    int left = 0;
    while (count < k_MaxTransfers) {
      CURLMsg* msg = curl_multi_info_read(multi, &left);
      if (!msg) break;
      if (msg->msg == CURLMSG_DONE) done[count++] = {msg->easy_handle, msg->data.result};
    }
    if (count == 0) return;
    ThreadMutexLock_c lock(m_Lock);
    FlushReceivedBytes();
    for (size_t i = 0; i < count; ++i) {
      CURL* handle = done[i].m_pHandle;
      HTTPTask_s* task = nullptr;
      for (int q = 0; q < 2 && !task; ++q) {
        auto it = std::find_if(m_aProcessing[q].begin(), m_aProcessing[q].end(),
                               [handle](const HTTPTask_s* t) { return t->m_pHandle == handle; });
        if (it == m_aProcessing[q].end()) continue;
        task = *it;
        m_aProcessing[q].erase(it);
      }
      if (!vkCheckAt(task != nullptr, "found", k_Src, 30)) continue;
      task->m_nTransferResult = static_cast<uint32_t>(done[i].m_nResult);
      long code = 0;
      curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &code);
      task->m_nResponseCode = code;
      char* ip = nullptr;
      const bool known = curl_easy_getinfo(handle, CURLINFO_PRIMARY_IP, &ip) == CURLE_OK && ip && *ip;
      task->m_PrimaryIP = known ? ip : "unresolved";
      ReleaseTransfer(task);
      m_aCompleting[task->GetQueueIndex()] += 1;
      m_aCompletingTasks.emplace(task->m_nSerial, task->m_URL);
      finished.push_back(task);
    }
  }
}

// ---- The thread ----

int HTTPManager_c::Run() {
  CodeNameScope_c codeName(e_CodeName_HTTPManager);
  dbPrint(DB_INFO0, k_Channel, "Thread starting up.");
  SetName("HTTP Manager");
  TransferSet_s& set = m_aSets[0];
  int64_t lastSecond = GetTime64();
  {
    ThreadMutexLock_c lock(m_Lock);
    m_Sampling.m_nLastSample = lastSecond;
  }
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
      SampleStatistics(now);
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
      LogProgress();
      nextProgress = now + k_ProgressInterval;
    }
    // Wait(0) takes the wake event's signal without waiting.
    if (Wait(0) || due) {
      ThreadMutexLock_c lock(m_Lock);
      StartPass(now);
      RunHandedOverWork();
      due = false;
    }
    if (set.m_nTransfers.load(std::memory_order_acquire) == 0) {
      CloseSurplusConnections(set);
      Wait(k_IdleWaitMs);
      due = true;
      continue;
    }
    PassOverSet(set, finished);
    AfterPass(finished);
  }
  DropFinished(finished);
  return 0;
}

void HTTPManager_c::StartPass(int64_t now) {
  // Bodies arrive faster than they are stored: they wait in memory, so no more are fetched.
  if (IsBacklogFull()) return;
  const size_t maxOrdinary = GetMaxConcurrentTransfers();
  for (int q = 0; q < 2; ++q) {
    std::deque<HTTPTask_s*>& pending = m_aPending[q];
    size_t i = 0;
    for (size_t toLook = pending.size(); toLook > 0 && i < pending.size(); --toLook) {
      const size_t ordinary = m_aProcessing[0].size();
      if (ordinary >= maxOrdinary || ordinary + m_aProcessing[1].size() >= k_MaxTransfers) break;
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

void HTTPManager_c::RunHandedOverWork() {
  AddHandedOver(m_aSets[0]);
  if (m_bLimitsPending) ApplyBandwidthLimits();
}

void HTTPManager_c::CheckStalls(TransferSet_s& set, int64_t now) {
  const int64_t timeout = GetStallTimeout();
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
    ReleaseTransfer(task);
    task->m_nNotBefore = now + static_cast<int64_t>(GetRetryDelay()) * task->m_nRetries;
    FlushReceivedBytes();
    if (!task->m_bBesideRun)
      m_Statistics.m_nBytesReceived -= std::min(m_Statistics.m_nBytesReceived, task->GetBodySize());
    // The attempt goes on: its deadlines still count from its start.
    task->m_nEarlierBytes += task->GetBodySize();
    task->m_bStallRestarted = true;
    task->m_nStallRestartAt = now;
    task->ResetBody();
    m_aPending[q].push_back(task);
    ApplyBandwidthLimits();
    s_nStallTimeout.store(timeout * 2 >= k_StallTimeoutLimit ? k_StallTimeoutLimit : timeout * 2,
                          std::memory_order_relaxed);
    dbPrint(DB_ERROR, k_Channel, "Request '%s' -> '%s' timed out. Restarting", task->m_URL.GetCString(),
            task->m_TargetFile.GetCString());
    return;
  }
}

void HTTPManager_c::CheckDeadlines(TransferSet_s& set, int64_t now, std::vector<HTTPTask_s*>& finished) {
  for (int q = 0; q < 2; ++q) {
    std::vector<HTTPTask_s*>& processing = m_aProcessing[q];
    for (auto it = processing.begin(); it != processing.end();) {
      HTTPTask_s* task = *it;
      const int64_t elapsed = now - task->m_nAttemptStart;
      if (task->m_nTransferSet != set.m_nIndex || task->m_bPaused || !HasMissedDeadline(task, elapsed)) {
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
      task->m_PrimaryIP = "unresolved";
      char* ip = nullptr;
      if (curl_easy_getinfo(task->m_pHandle, CURLINFO_PRIMARY_IP, &ip) == CURLE_OK && ip && *ip) task->m_PrimaryIP = ip;
      ReleaseTransfer(task);
      m_aCompleting[q] += 1;
      m_aCompletingTasks.emplace(task->m_nSerial, task->m_URL);
      finished.push_back(task);
    }
  }
}

// ---- Handles ----

void* HTTPManager_c::CreateHandle() {
  CURL* handle = curl_easy_init();
  if (!handle) return nullptr;
  curl_easy_setopt(handle, CURLOPT_MAXREDIRS, 3L);
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, 30L);
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 100L);
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, 60L);
  // Requests and redirects stay on HTTP: a server cannot send a transfer to a file or
  // another protocol.
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, k_Protocols);
  curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, k_Protocols);
  // Several threads: libcurl must leave the process's signals alone.
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  // Larger reads than libcurl's 16 KiB and curl's own tool's 100 KiB: fewer receive
  // calls, polls and passes of the transfer loop per byte. Much larger ones measured
  // slower: a read that no longer fits the core's cache is copied out of memory again
  // by the writes of a streamed body.
  curl_easy_setopt(handle, CURLOPT_BUFFERSIZE, k_ReceiveBufferSize);
  const String agent = GetUserAgent();
  if (!agent.IsEmpty()) curl_easy_setopt(handle, CURLOPT_USERAGENT, agent.GetCString());
  if (!m_ProxyHost.IsEmpty()) {
    // With its protocol: libcurl speaks TLS to an https proxy and SOCKS itself.
    const std::string proxy = m_ProxyDetails.m_Scheme.GetStdString() + "://" + m_ProxyHost.GetStdString();
    curl_easy_setopt(handle, CURLOPT_PROXY, proxy.c_str());
    curl_easy_setopt(handle, CURLOPT_PROXYPORT, static_cast<long>(m_nProxyPort));
    curl_easy_setopt(handle, CURLOPT_NOPROXY, m_ProxyDetails.m_Bypass.GetCString());
    const String authorities = GetProxyCAFile();
    if (!authorities.IsEmpty()) curl_easy_setopt(handle, CURLOPT_PROXY_CAINFO, authorities.GetCString());
    // The host set here overrides the proxy URL libcurl would read: its credentials go too.
    if (!m_ProxyDetails.m_User.IsEmpty()) {
      curl_easy_setopt(handle, CURLOPT_PROXYUSERNAME, m_ProxyDetails.m_User.GetCString());
      curl_easy_setopt(handle, CURLOPT_PROXYPASSWORD, m_ProxyDetails.m_Password.GetCString());
    }
  }
  return handle;
}

bool HTTPManager_c::AcquireTransfer(HTTPTask_s* task) {
  if (!m_aSets[0].m_pMulti) return false;
  CURL* handle = nullptr;
  if (!m_aHandlePool.empty()) {
    handle = m_aHandlePool.back();
    m_aHandlePool.pop_back();
  } else {
    handle = CreateHandle();
  }
  if (!handle) return false;
  curl_easy_setopt(handle, CURLOPT_URL, task->m_URL.GetCString());
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &HTTPManager_c::WriteCallback);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, task);
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &HTTPManager_c::HeaderCallback);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, task);
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, task->GetRequestHeaderList());
  curl_easy_setopt(handle, CURLOPT_MAX_RECV_SPEED_LARGE, static_cast<curl_off_t>(0));
  task->m_nAttemptExpectedSize = task->m_nExpectedSize;
  task->m_nHeaderStatus = 0;
  task->m_bLengthAnnounced = false;
  task->m_bHeadersEnded = false;
  task->m_bErrorBodyCut = false;
  task->m_nReceiveCap = 0;
  task->m_bPaused = false;
  const int64_t now = GetTime64();
  if (task->m_bStallRestarted) {
    // The same attempt goes on; its wait in the queue is not counted.
    task->m_nAttemptStart += now - task->m_nStallRestartAt;
    task->m_bStallRestarted = false;
  } else {
    task->m_nAttemptStart = now;
    task->m_nEarlierBytes = 0;
  }
  TransferSet_s& set = ChooseSet(task);
  // Set 0 before its thread runs is this thread's; a set of its own thread always runs.
  if (GetDrivenSet() == &set || (set.m_nIndex == 0 && !IsRunning())) {
    // A background task joins processing list 1 once this returns.
    ApplyConnectionCap(set, task->GetQueueIndex());
    if (curl_multi_add_handle(set.m_pMulti, handle) != CURLM_OK) {
      m_aHandlePool.push_back(handle);
      return false;
    }
  } else {
    set.m_aHandedOver.push_back(handle);
    set.m_bHandedOver.store(true, std::memory_order_release);
    WakeSet(set);
  }
  task->m_nTransferSet = set.m_nIndex;
  set.m_nTransfers += 1;
  task->m_pHandle = handle;
  return true;
}

void HTTPManager_c::ReleaseTransfer(HTTPTask_s* task) {
  void* handle = task->m_pHandle;
  TransferSet_s& set = m_aSets[task->m_nTransferSet];
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, nullptr);
  curl_multi_remove_handle(set.m_pMulti, handle);
  curl_easy_pause(handle, CURLPAUSE_CONT);
  auto handedOver = std::find(set.m_aHandedOver.begin(), set.m_aHandedOver.end(), handle);
  if (handedOver != set.m_aHandedOver.end()) set.m_aHandedOver.erase(handedOver);
  m_aHandlePool.push_back(handle);
  set.m_nTransfers -= 1;
  task->m_pHandle = nullptr;
}

void HTTPManager_c::ApplyBandwidthLimits() {
  ThreadMutexLock_c lock(m_Lock);
  if (!m_aSets[0].m_pMulti) return;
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
  auto setState = [now](HTTPTask_s* task, bool paused, uint64_t cap) {
    // A transfer that was held back starts its silence afresh. The state changes
    // first: un-pausing hands held data to the write callback at once.
    if (task->m_bPaused && !paused) {
      task->m_nLastActivity = now;
      task->m_nAttemptStart += now - task->m_nPausedSince;  // the deadline leaves out the pause
    }
    if (!task->m_bPaused && paused) task->m_nPausedSince = now;
    task->m_bPaused = paused;
    curl_easy_pause(task->m_pHandle, paused ? CURLPAUSE_ALL : CURLPAUSE_CONT);
    if (task->m_nReceiveCap != cap) {
      curl_easy_setopt(task->m_pHandle, CURLOPT_MAX_RECV_SPEED_LARGE, static_cast<curl_off_t>(cap));
      task->m_nReceiveCap = cap;
    }
  };
  for (HTTPTask_s* task : m_aProcessing[0])
    if (task->m_nTransferSet == 0) setState(task, false, 0);
  if (m_aProcessing[1].empty()) return;
  const uint64_t cap = GetBackgroundBandwidth() / m_aProcessing[1].size();
  const bool hold = !m_aProcessing[0].empty();
  for (HTTPTask_s* task : m_aProcessing[1]) setState(task, hold, cap);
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
  if (!task->m_bBesideRun)
    manager.m_aSets[task->m_nTransferSet].m_nUnflushedBytes.fetch_add(n, std::memory_order_relaxed);
  task->m_nLastActivity = GetTime64();
  // A body without a Content-Length takes a kept block too.
  if (task->GetCapacity() == 0 && !(final && task->StreamsBody())) manager.ReserveBody(task, n);
  // A file task's answer goes to the twin of its target; a failed write ends the attempt.
  if (task->AppendBody(data, static_cast<uint32_t>(n), final)) return n;
  if (task->HasBodyWriteFailed())
    dbPrint(DB_WARNING, k_Channel, "WriteFile: failed to write %u bytes to %s", static_cast<unsigned>(n),
            task->m_TargetFile.GetCString());
  return 0;
}

void HTTPManager_c::FlushReceivedBytes() {
  for (TransferSet_s& set : m_aSets) {
    if (set.m_nUnflushedBytes.load(std::memory_order_relaxed) == 0) continue;
    const uint64_t bytes = set.m_nUnflushedBytes.exchange(0, std::memory_order_relaxed);
    m_Statistics.m_nBytesSinceSample += static_cast<uint32_t>(bytes);
    m_Statistics.m_nBytesReceived += bytes;
  }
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
      manager.m_Statistics.m_nBytesTotal += size;
    else if (!task->m_bBesideRun && size != expected)
      manager.m_Statistics.m_nBytesTotal += static_cast<uint64_t>(static_cast<int64_t>(size) - expected);
    task->m_nExpectedSize = size;
  };
  if (StartsWithNoCase(line, n, "HTTP/")) {
    // A new response (after a redirect, say): what an earlier one announced no longer holds.
    const uint32_t expected = task->m_nExpectedSize;
    const uint32_t original = task->m_nAttemptExpectedSize;
    if (expected != original) {
      ThreadMutexLock_c lock(manager.m_Lock);
      if (!task->m_bBesideRun)
        manager.m_Statistics.m_nBytesTotal += static_cast<uint64_t>(static_cast<int64_t>(original) - expected);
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
    if (task->GetBodySize() == 0 && !streams) manager.ReserveBody(task, std::min<uint64_t>(value, most));
  }
  return n;
}
