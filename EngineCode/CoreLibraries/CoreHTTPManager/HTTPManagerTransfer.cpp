// The transfer layer: libcurl's multi interface driven by the manager's thread, the
// pool of easy handles, bandwidth limits, stall restarts and the transfer callbacks.
//
// Only the manager's thread calls into the multi handle and the handles in flight
// (curl_multi_wakeup excepted, which is made for other threads). A start on another
// thread (a synchronous AddTask) prepares its handle there and leaves the add to the
// thread; limits asked for elsewhere are applied by the thread too.

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>

#include "CoreDebug/Assert.h"
#include "CoreDebug/DebugPrint.h"
#include "CoreHTTPManager/HTTPManager.h"
#include "CoreHTTPManager/ProxySettings.h"
#include "CoreMemoryManager/CodeName.h"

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
std::atomic<int64_t> s_nDeadlineGrace{60};          // seconds
std::atomic<uint64_t> s_nDeadlineFloor{16u << 10};  // bytes per second after the grace
std::atomic<uint32_t> s_nRetryDelay{2};

std::mutex s_UserAgentLock;
String s_UserAgent;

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
    if (m_pMulti) {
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
    m_pMulti = multi;
  }
  String host;
  uint16_t port = 80;
  if (GetProxySettings(0, host, port)) {
    ThreadMutexLock_c lock(m_Lock);
    m_ProxyHost = host;
    m_nProxyPort = port;
  }
  OpenErrorLog("DownloadErrors.txt");
  if (!m_BodyWriter.StartWriter())
    dbPrint(DB_ERROR, k_Channel, "No writer thread could be started; bodies are written on the download thread.");
  StartCompletionThreads();
  return Start(true);
}

void HTTPManager_c::Shutdown() {
  // A notifier cannot wait for the thread it runs on.
  if (!vkCheckAt(!IsCompletionThread() && !IsManagerThread(), "Shutdown on a download thread", k_Src, 31)) return;
  RequestStop();
  WakeThread();
  Stop();
  StopCompletionThreads();
  ThreadMutexLock_c lock(m_Lock);
  if (!m_pMulti) return;
  for (int q = 0; q < 2; ++q) {
    for (HTTPTask_s* task : m_aProcessing[q]) {
      if (!task->m_pHandle) continue;
      curl_multi_remove_handle(m_pMulti, task->m_pHandle);
      curl_easy_cleanup(task->m_pHandle);
      task->m_pHandle = nullptr;
    }
  }
  m_aHandedOver.clear();
  DestroyAllTasks();
  // Every body's writes were waited for or dropped with its task.
  m_BodyWriter.StopWriter();
  FreeBodyPool();
  SignalIfIdle();
  CleanupHandles();
  curl_multi_cleanup(m_pMulti);
  m_pMulti = nullptr;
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
  m_nMaxConcurrent.store(std::clamp<uint32_t>(n, 1, k_MaxTransfers), std::memory_order_relaxed);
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
void HTTPManager_c::SetStallTimeoutForTests(int64_t seconds) {
  s_nStallTimeout.store(seconds, std::memory_order_relaxed);
}
void HTTPManager_c::SetTransferDeadlineForTests(int64_t graceSeconds, uint64_t floorBytesPerSecond) {
  s_nDeadlineGrace.store(graceSeconds, std::memory_order_relaxed);
  s_nDeadlineFloor.store(floorBytesPerSecond, std::memory_order_relaxed);
}
uint32_t HTTPManager_c::GetRetryDelay() { return s_nRetryDelay.load(std::memory_order_relaxed); }
void HTTPManager_c::SetRetryDelayForTests(uint32_t secondsPerRetry) {
  s_nRetryDelay.store(secondsPerRetry, std::memory_order_relaxed);
}

void HTTPManager_c::WakeThread() {
  Set();
  ThreadMutexLock_c lock(m_Lock);
  if (m_pMulti) curl_multi_wakeup(m_pMulti);
}

// ---- The thread ----

int HTTPManager_c::Run() {
  CodeNameScope_c codeName(e_CodeName_HTTPManager);
  dbPrint(DB_INFO0, k_Channel, "Thread starting up.");
  SetName("HTTP Manager");
  int64_t lastSecond = GetTime64();
  {
    ThreadMutexLock_c lock(m_Lock);
    m_Sampling.m_nLastSample = lastSecond;
  }
  int64_t nextProgress = 0;
  std::vector<HTTPTask_s*> finished;
  while (!IsStopRequested()) {
    const int64_t now = GetTime64();
    if (now > lastSecond) {
      ThreadMutexLock_c lock(m_Lock);
      FlushReceivedBytes();
      SampleStatistics(now);
      CheckStalls(now);
      CheckDeadlines(now, finished);
      lastSecond = now;
    }
    // The completion threads check, store and notify; without them it happens here.
    const auto complete = [this](std::vector<HTTPTask_s*>& tasks) {
      for (HTTPTask_s* task : tasks) {
        task->FlushBody();
        if (!QueueCompletion(task)) CompleteTask(task);
      }
      tasks.clear();
    };
    if (!finished.empty()) complete(finished);
    if (now >= nextProgress) {
      LogProgress();
      nextProgress = now + k_ProgressInterval;
    }

    void* multi;
    {
      ThreadMutexLock_c lock(m_Lock);
      StartPass(now);
      RunHandedOverWork();
      multi = m_aProcessing[0].empty() && m_aProcessing[1].empty() ? nullptr : m_pMulti;
    }
    if (!multi) {
      Wait(k_IdleWaitMs);
      continue;
    }
    // The multi handle lives until Shutdown, which joins this thread first.
    curl_multi_poll(multi, nullptr, 0, k_TransferWaitMs, nullptr);
    {
      ThreadMutexLock_c lock(m_Lock);
      if (IsStopRequested()) continue;
      RunHandedOverWork();
    }
    // Without the lock: the callbacks take it for each chunk, so that the other threads
    // (completions, new tasks, progress) never wait for a whole pass over the transfers.
    // Only this thread calls into the transfer set, and no other thread ends a transfer.
    int running = 0;
    while (curl_multi_perform(multi, &running) == CURLM_CALL_MULTI_PERFORM && !IsStopRequested()) {
    }
    {
      ThreadMutexLock_c lock(m_Lock);
      FlushReceivedBytes();
      CollectFinished(finished);
    }
    if (finished.empty()) continue;
    complete(finished);
    ApplyBandwidthLimits();
  }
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
  for (void* handle : m_aHandedOver) curl_multi_add_handle(m_pMulti, handle);
  m_aHandedOver.clear();
  if (m_bLimitsPending) ApplyBandwidthLimits();
}

void HTTPManager_c::CollectFinished(std::vector<HTTPTask_s*>& finished) {
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(m_pMulti, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    CURL* handle = msg->easy_handle;
    const CURLcode result = msg->data.result;
    HTTPTask_s* task = nullptr;
    for (int q = 0; q < 2 && !task; ++q) {
      auto it = std::find_if(m_aProcessing[q].begin(), m_aProcessing[q].end(),
                             [handle](const HTTPTask_s* t) { return t->m_pHandle == handle; });
      if (it == m_aProcessing[q].end()) continue;
      task = *it;
      m_aProcessing[q].erase(it);
    }
    if (!vkCheckAt(task != nullptr, "found", k_Src, 30)) continue;
    task->m_nTransferResult = static_cast<uint32_t>(result);
    long code = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &code);
    task->m_nResponseCode = code;
    char* ip = nullptr;
    const bool known = curl_easy_getinfo(handle, CURLINFO_PRIMARY_IP, &ip) == CURLE_OK && ip && *ip;
    task->m_PrimaryIP = known ? ip : "unresolved";
    ReleaseHandle(handle);
    task->m_pHandle = nullptr;
    m_aCompleting[task->GetQueueIndex()] += 1;
    m_aCompletingTasks.emplace(task->m_nSerial, task->m_URL);
    finished.push_back(task);
  }
}

void HTTPManager_c::CheckStalls(int64_t now) {
  const int64_t timeout = GetStallTimeout();
  for (int q = 0; q < 2; ++q) {
    std::vector<HTTPTask_s*>& processing = m_aProcessing[q];
    auto it = std::find_if(processing.begin(), processing.end(), [now, timeout](const HTTPTask_s* task) {
      return !task->m_bPaused && now - task->m_nLastActivity > timeout;
    });
    if (it == processing.end()) continue;
    HTTPTask_s* task = *it;
    processing.erase(it);
    ReleaseHandle(task->m_pHandle);
    task->m_nNotBefore = now + static_cast<int64_t>(GetRetryDelay()) * task->m_nRetries;
    task->m_pHandle = nullptr;
    m_Statistics.m_nBytesReceived -= std::min(m_Statistics.m_nBytesReceived, task->GetBodySize());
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

void HTTPManager_c::CheckDeadlines(int64_t now, std::vector<HTTPTask_s*>& finished) {
  const int64_t grace = s_nDeadlineGrace.load(std::memory_order_relaxed);
  const uint64_t floor = s_nDeadlineFloor.load(std::memory_order_relaxed);
  for (int q = 0; q < 2; ++q) {
    std::vector<HTTPTask_s*>& processing = m_aProcessing[q];
    for (auto it = processing.begin(); it != processing.end();) {
      HTTPTask_s* task = *it;
      const int64_t late = now - task->m_nAttemptStart - grace;
      const uint64_t rate = task->m_nReceiveCap ? std::min(floor, task->m_nReceiveCap / 2) : floor;
      if (task->m_bPaused || late <= 0 || task->GetBodySize() >= rate * static_cast<uint64_t>(late)) {
        ++it;
        continue;
      }
      it = processing.erase(it);
      dbPrint(DB_ERROR, k_Channel, "Request '%s' -> '%s' missed its deadline (%llu bytes in %lld s)",
              task->m_URL.GetCString(), task->m_TargetFile.GetCString(),
              static_cast<unsigned long long>(task->GetBodySize()), static_cast<long long>(late + grace));
      task->m_nTransferResult = CURLE_OPERATION_TIMEDOUT;
      task->m_nResponseCode = 0;
      task->m_PrimaryIP = "unresolved";
      char* ip = nullptr;
      if (curl_easy_getinfo(task->m_pHandle, CURLINFO_PRIMARY_IP, &ip) == CURLE_OK && ip && *ip) task->m_PrimaryIP = ip;
      ReleaseHandle(task->m_pHandle);
      task->m_pHandle = nullptr;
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
    curl_easy_setopt(handle, CURLOPT_PROXY, m_ProxyHost.GetCString());
    curl_easy_setopt(handle, CURLOPT_PROXYPORT, static_cast<long>(m_nProxyPort));
  }
  return handle;
}

bool HTTPManager_c::AcquireTransfer(HTTPTask_s* task) {
  if (!m_pMulti) return false;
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
  task->m_bErrorBodyCut = false;
  task->m_nReceiveCap = 0;
  task->m_bPaused = false;
  task->m_nAttemptStart = GetTime64();
  if (IsManagerThread() || !IsRunning()) {
    if (curl_multi_add_handle(m_pMulti, handle) != CURLM_OK) {
      m_aHandlePool.push_back(handle);
      return false;
    }
  } else {
    m_aHandedOver.push_back(handle);
  }
  task->m_pHandle = handle;
  return true;
}

void HTTPManager_c::ReleaseHandle(void* handle) {
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, nullptr);
  curl_multi_remove_handle(m_pMulti, handle);
  curl_easy_pause(handle, CURLPAUSE_CONT);
  auto handedOver = std::find(m_aHandedOver.begin(), m_aHandedOver.end(), handle);
  if (handedOver != m_aHandedOver.end()) m_aHandedOver.erase(handedOver);
  m_aHandlePool.push_back(handle);
}

void HTTPManager_c::ApplyBandwidthLimits() {
  ThreadMutexLock_c lock(m_Lock);
  if (!m_pMulti) return;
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
  for (HTTPTask_s* task : m_aProcessing[0]) setState(task, false, 0);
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
  // activity are only touched on the transfer thread, which runs this callback and
  // adds the bytes counted here to the statistics under the lock after each pass.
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
  manager.m_nUnflushedBytes += n;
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
  m_Statistics.m_nBytesSinceSample += static_cast<uint32_t>(m_nUnflushedBytes);
  m_Statistics.m_nBytesReceived += m_nUnflushedBytes;
  m_nUnflushedBytes = 0;
}

size_t HTTPManager_c::HeaderCallback(char* line, size_t size, size_t count, void* user) {
  HTTPTask_s* task = static_cast<HTTPTask_s*>(user);
  HTTPManager_c& manager = *task->m_pManager;
  const size_t n = size * count;
  // The lock only for the statistics: while a task transfers, its transfer state is
  // this thread's alone (see WriteCallback).
  task->m_nLastActivity = GetTime64();
  auto follow = [&manager, task](uint32_t size) {
    ThreadMutexLock_c lock(manager.m_Lock);
    const uint32_t expected = task->m_nExpectedSize;
    if (expected == 0)
      manager.m_Statistics.m_nBytesTotal += size;
    else if (size != expected)
      manager.m_Statistics.m_nBytesTotal += static_cast<uint64_t>(static_cast<int64_t>(size) - expected);
    task->m_nExpectedSize = size;
  };
  if (StartsWithNoCase(line, n, "HTTP/")) {
    // A new response (after a redirect, say): what an earlier one announced no longer holds.
    const uint32_t expected = task->m_nExpectedSize;
    const uint32_t original = task->m_nAttemptExpectedSize;
    if (expected != original) {
      ThreadMutexLock_c lock(manager.m_Lock);
      manager.m_Statistics.m_nBytesTotal += static_cast<uint64_t>(static_cast<int64_t>(original) - expected);
      task->m_nExpectedSize = original;
    }
    const char* space = static_cast<const char*>(memchr(line, ' ', n));
    task->m_nHeaderStatus = space ? static_cast<long>(ParseLength(space, n - static_cast<size_t>(space - line))) : 0;
    task->m_bLengthAnnounced = false;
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
