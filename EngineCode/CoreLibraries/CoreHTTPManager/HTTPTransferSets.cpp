// The transfer sets: libcurl's multi handles, each driven by one thread (set 0 by the
// manager's), the pool of easy handles, the connection caps and the proxy. In order,
// under these markers: "Life cycle" (libcurl, the proxy, the limits); "Sets" (counts,
// shares, caps, their threads and passes); "Handles" (creation, starts, releases,
// holds); "Stalls, deadlines and test knobs".
//
// Only a set's thread calls into its multi handle and the handles in flight on it
// (curl_multi_wakeup excepted, which is made for other threads). A start on another
// thread prepares its handle there and leaves the add to the set's thread.

#include "CoreHTTPManager/HTTPTransferSets.h"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>

#include "CoreDebug/Assert.h"
#include "CoreDebug/DebugPrint.h"
#include "CoreHTTPManager/HTTPStatistics.h"
#include "CoreHTTPManager/HTTPTask.h"
#include "CoreMemoryManager/CodeName.h"
#include "CoreTech/CoreTask/ThreadMutex.h"
#include "Platform/Kernel/Threads.h"

namespace {
constexpr const char* k_Channel = "HTTPManager";
constexpr const char* k_Src = "HTTPManager";
constexpr int k_TransferWaitMs = 100;  // transfers in flight
constexpr const char* k_Protocols = "http,https";
constexpr long k_ReceiveBufferSize = 256 * 1024;  // per handle

std::atomic<uint32_t> s_nTransferSetsForTests{0};
constexpr int64_t k_StallTimeoutLimit = 180;  // seconds
std::atomic<int64_t> s_nStallTimeout{30};
std::atomic<int64_t> s_nDeadlineGrace{HTTPTransferSets_c::k_nDeadlineGrace};        // seconds
std::atomic<uint64_t> s_nDeadlineFloor{HTTPTransferSets_c::k_nDeadlineFloor};       // bytes per second after the grace
std::atomic<int64_t> s_nAttemptTimeLimit{HTTPTransferSets_c::k_nAttemptTimeLimit};  // seconds
std::atomic<HTTPTransferSets_c::PassHook_t> s_FinishedPassHook{nullptr};

std::mutex s_UserAgentLock;

String s_UserAgent;

// The set the calling thread drives, with its sets; none on other threads.
thread_local const void* t_pDrivingSets = nullptr;
thread_local uint32_t t_nDrivingSet = 0;

// The end of the body coming in is known: the size asked for, or the 200 answer's
// Content-Length (HeaderCallback refuses one past the bounds). Before any answer only
// the size asked for tells; other answers' bodies have no known end.
bool IsEndKnown(const HTTPTask_s* task) {
  if (task->m_nHeaderStatus == 0) return task->m_nRequestedSize != 0;
  return task->m_nHeaderStatus == 200 && (task->m_nRequestedSize != 0 || task->m_bLengthAnnounced);
}

String GetUserAgent() {
  std::lock_guard<std::mutex> lock(s_UserAgentLock);
  return s_UserAgent;
}
}  // namespace

class HTTPTransferSets_c::TransferThread_c : public Thread_c {
 public:
  TransferThread_c(HTTPTransferSets_c& sets, HTTPTransferSet_s& set) : m_Sets(sets), m_Set(set) {}
  ~TransferThread_c() override { Stop(); }

 protected:
  int Run() override;

 private:
  HTTPTransferSets_c& m_Sets;
  HTTPTransferSet_s& m_Set;
};

HTTPTransferSets_c::HTTPTransferSets_c(HTTPTransferHost_c& host, ThreadMutex_c& lock, Callback_t write,
                                       Callback_t header)
    : m_Host(host), m_Lock(lock), m_pWriteCallback(write), m_pHeaderCallback(header) {
  for (uint32_t i = 0; i < k_nMaxTransferSets; ++i) m_aSets[i].m_nIndex = i;
}

HTTPTransferSets_c::~HTTPTransferSets_c() = default;

// ---- Life cycle ----

bool HTTPTransferSets_c::Open() {
  const CURLcode global = curl_global_init(CURL_GLOBAL_ALL);
  CURLM* multi = global == CURLE_OK ? curl_multi_init() : nullptr;
  if (!multi) {
    if (global == CURLE_OK) curl_global_cleanup();
    dbPrint(DB_ERROR, k_Channel, "Failed to initialise libcurl. Errno=%d.", static_cast<int>(global));
    return false;
  }
  m_aSets[0].m_pMulti = multi;
  return true;
}

void HTTPTransferSets_c::DiscardTransfer(HTTPTask_s* task) {
  if (!task->m_pHandle) return;
  curl_multi_remove_handle(m_aSets[task->m_nTransferSet].m_pMulti, task->m_pHandle);
  curl_easy_cleanup(task->m_pHandle);
  task->m_pHandle = nullptr;
}

void HTTPTransferSets_c::Close() {
  for (HTTPTransferSet_s& set : m_aSets) {
    set.m_aHandedOver.clear();
    set.m_bHandedOver = false;
    set.m_nTransfers = 0;
  }
  CleanupHandles();
  for (HTTPTransferSet_s& set : m_aSets) {
    if (set.m_pMulti) curl_multi_cleanup(set.m_pMulti);
    set.m_pMulti = nullptr;
    set.m_nConnectionCap = 0;
  }
  curl_global_cleanup();
}

void HTTPTransferSets_c::CleanupHandles() {
  while (!m_aHandlePool.empty()) {
    curl_easy_cleanup(m_aHandlePool.back());
    m_aHandlePool.pop_back();
  }
}

void HTTPTransferSets_c::SetProxy(const String& host, uint16_t port, const ProxyDetails_s& details) {
  m_ProxyHost = host;
  m_nProxyPort = port;
  m_ProxyDetails = details;
}

String HTTPTransferSets_c::GetProxyHost() {
  ThreadMutexLock_c lock(m_Lock);
  return m_ProxyHost;
}

uint16_t HTTPTransferSets_c::GetProxyPort() {
  ThreadMutexLock_c lock(m_Lock);
  return m_nProxyPort;
}

void HTTPTransferSets_c::SetUserAgent(const String& text) {
  std::lock_guard<std::mutex> lock(s_UserAgentLock);
  s_UserAgent = text;
}

uint32_t HTTPTransferSets_c::SetMaxConcurrentTransfers(uint32_t n) {
  return m_nMaxConcurrent.exchange(std::clamp<uint32_t>(n, 1, k_nMaxTransfers), std::memory_order_relaxed);
}

void HTTPTransferSets_c::WakeSetThreads() {
  for (uint32_t i = 1; i < GetActiveTransferSets(); ++i) m_aSets[i].m_pThread->Set();
}

void HTTPTransferSets_c::WakeManagerSet() {
  ThreadMutexLock_c lock(m_Lock);
  if (m_aSets[0].m_pMulti) curl_multi_wakeup(m_aSets[0].m_pMulti);
}

// ---- Sets ----

uint32_t HTTPTransferSets_c::GetTransferSetCount() {
  if (const uint32_t forced = s_nTransferSetsForTests.load(std::memory_order_relaxed)) return forced;
  if (const uint32_t set = CountFromEnvironment("VK_HTTP_TRANSFER_THREADS", k_nMaxTransferSets)) return set;
  // The completion threads need cores too. On 8 idle cores two or three sets were
  // the fastest, four slower; on 8 busy ones three and four were, two much slower;
  // on 4 cores two beat one.
  const uint32_t cores = vkKernel_n::ProcessorCount();
  return cores <= 1 ? 1 : std::clamp<uint32_t>(cores / 2 - 1, 2, k_nMaxTransferSets);
}

void HTTPTransferSets_c::SetTransferSetCountForTests(uint32_t count) {
  s_nTransferSetsForTests.store(std::min(count, k_nMaxTransferSets), std::memory_order_relaxed);
}

bool HTTPTransferSets_c::IsTransferThread() const { return m_Host.IsManagerThread() || t_pDrivingSets == this; }

HTTPTransferSet_s* HTTPTransferSets_c::GetDrivenSet() {
  if (t_pDrivingSets == this) return &m_aSets[t_nDrivingSet];
  return m_Host.IsManagerThread() ? &m_aSets[0] : nullptr;
}

uint32_t HTTPTransferSets_c::GetConnectionShare(uint32_t index) const {
  const uint32_t count = GetActiveTransferSets();
  const uint32_t max = GetMaxConcurrentTransfers();
  return max / count + (index < max % count ? 1 : 0);
}

uint32_t HTTPTransferSets_c::GetConnectionCap(const HTTPTransferSet_s& set) const {
  const uint32_t share = GetConnectionShare(set.m_nIndex);
  // The background transfers run beside the count, in set 0.
  return set.m_nIndex == 0 ? share + m_Host.GetBackgroundTransfers() : share;
}

HTTPTransferSet_s& HTTPTransferSets_c::ChooseSet(const HTTPTask_s* task) {
  const uint32_t count = GetActiveTransferSets();
  if (count == 1 || task->GetQueueIndex() == 1) return m_aSets[0];
  // Each set has its share of the count (see GetConnectionShare) and its own
  // connections, so no set may run more than its share: what it runs beyond would
  // open connections beside the others' idle ones.
  auto room = [this](const HTTPTransferSet_s& set) {
    const int64_t cap = GetConnectionCap(set);
    return cap - static_cast<int64_t>(set.m_nTransfers.load(std::memory_order_relaxed));
  };
  HTTPTransferSet_s* own = GetDrivenSet();
  if (own && room(*own) > 0) return *own;
  // A start beyond the count (a synchronous request joining a full run) waits in
  // that set's libcurl queue for one of its connections.
  HTTPTransferSet_s* most = &m_aSets[0];
  for (uint32_t i = 1; i < count; ++i)
    if (GetConnectionShare(i) > 0 && room(m_aSets[i]) > room(*most)) most = &m_aSets[i];
  return *most;
}

void HTTPTransferSets_c::ApplyConnectionCap(HTTPTransferSet_s& set, uint32_t starting) {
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

void HTTPTransferSets_c::CloseSurplusConnections(HTTPTransferSet_s& set) {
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

void HTTPTransferSets_c::WakeSet(HTTPTransferSet_s& set) {
  if (set.m_nIndex == 0) return m_Host.WakeThread();
  set.m_pThread->Set();
  curl_multi_wakeup(set.m_pMulti);
}

void HTTPTransferSets_c::StartTransferSets() {
  const uint32_t wanted = GetTransferSetCount();
  uint32_t count = 1;
  for (; count < wanted; ++count) {
    HTTPTransferSet_s& set = m_aSets[count];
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

void HTTPTransferSets_c::StopTransferSets() {
  const uint32_t count = GetActiveTransferSets();
  {
    // No transfer goes to them from now on.
    ThreadMutexLock_c lock(m_Lock);
    m_nSetCount.store(1, std::memory_order_release);
  }
  for (uint32_t i = 1; i < count; ++i) {
    HTTPTransferSet_s& set = m_aSets[i];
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

int HTTPTransferSets_c::TransferThread_c::Run() {
  CodeNameScope_c codeName(e_CodeName_HTTPManager);
  SetName("HTTP Transfer");
  t_pDrivingSets = &m_Sets;
  t_nDrivingSet = m_Set.m_nIndex;
  m_Sets.m_Host.RunTransferSet(m_Set, *this);
  t_pDrivingSets = nullptr;
  return 0;
}

void HTTPTransferSets_c::AddHandedOver(HTTPTransferSet_s& set) {
  if (!set.m_aHandedOver.empty()) ApplyConnectionCap(set, 0);
  for (void* handle : set.m_aHandedOver) curl_multi_add_handle(set.m_pMulti, handle);
  set.m_aHandedOver.clear();
  set.m_bHandedOver.store(false, std::memory_order_relaxed);
}

void HTTPTransferSets_c::PassOverSet(HTTPTransferSet_s& set, std::vector<HTTPTask_s*>& finished) {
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
  Done_s done[k_nMaxTransfers];
  for (size_t count = k_nMaxTransfers; count == k_nMaxTransfers;) {
    count = 0;
    int left = 0;
    while (count < k_nMaxTransfers) {
      CURLMsg* msg = curl_multi_info_read(multi, &left);
      if (!msg) break;
      if (msg->msg == CURLMSG_DONE) done[count++] = {msg->easy_handle, msg->data.result};
    }
    if (count == 0) return;
    ThreadMutexLock_c lock(m_Lock);
    m_Host.FlushReceivedBytes();
    for (size_t i = 0; i < count; ++i) {
      CURL* handle = done[i].m_pHandle;
      HTTPTask_s* task = m_Host.TakeFinishedTransfer(handle);
      if (!vkCheckAt(task != nullptr, "found", k_Src, 30)) continue;
      task->m_nTransferResult = static_cast<uint32_t>(done[i].m_nResult);
      long code = 0;
      curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &code);
      task->m_nResponseCode = code;
      task->m_PrimaryIP = GetPrimaryIP(task);
      ReleaseTransfer(task);
      m_Host.BeginCompleting(task, finished);
    }
  }
}

// ---- Handles ----

void* HTTPTransferSets_c::CreateHandle() {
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

bool HTTPTransferSets_c::AcquireTransfer(HTTPTask_s* task, bool running) {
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
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, m_pWriteCallback);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, task);
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, m_pHeaderCallback);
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
  HTTPTransferSet_s& set = ChooseSet(task);
  // Set 0 before its thread runs is this thread's; a set of its own thread always runs.
  if (GetDrivenSet() == &set || (set.m_nIndex == 0 && !running)) {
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

void HTTPTransferSets_c::ReleaseTransfer(HTTPTask_s* task) {
  void* handle = task->m_pHandle;
  HTTPTransferSet_s& set = m_aSets[task->m_nTransferSet];
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, nullptr);
  curl_multi_remove_handle(set.m_pMulti, handle);
  curl_easy_pause(handle, CURLPAUSE_CONT);
  auto handedOver = std::find(set.m_aHandedOver.begin(), set.m_aHandedOver.end(), handle);
  if (handedOver != set.m_aHandedOver.end()) set.m_aHandedOver.erase(handedOver);
  m_aHandlePool.push_back(handle);
  set.m_nTransfers -= 1;
  task->m_pHandle = nullptr;
}

void HTTPTransferSets_c::FlushReceivedBytes(HTTPStatistics_s& statistics) {
  for (HTTPTransferSet_s& set : m_aSets) {
    if (set.m_nUnflushedBytes.load(std::memory_order_relaxed) == 0) continue;
    const uint64_t bytes = set.m_nUnflushedBytes.exchange(0, std::memory_order_relaxed);
    statistics.m_nBytesSinceSample += static_cast<uint32_t>(bytes);
    statistics.m_nBytesReceived += bytes;
  }
}

void HTTPTransferSets_c::CountReceived(const HTTPTask_s* task, uint64_t bytes) {
  m_aSets[task->m_nTransferSet].m_nUnflushedBytes.fetch_add(bytes, std::memory_order_relaxed);
}

String HTTPTransferSets_c::GetPrimaryIP(const HTTPTask_s* task) {
  char* ip = nullptr;
  const bool known = curl_easy_getinfo(task->m_pHandle, CURLINFO_PRIMARY_IP, &ip) == CURLE_OK && ip && *ip;
  return known ? String(ip) : String("unresolved");
}

void HTTPTransferSets_c::HoldTransfer(HTTPTask_s* task, bool paused, uint64_t cap, int64_t now) {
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
}

// ---- Stalls, deadlines and test knobs ----

int64_t HTTPTransferSets_c::GetStallTimeout() { return s_nStallTimeout.load(std::memory_order_relaxed); }
void HTTPTransferSets_c::SetFinishedPassHookForTests(PassHook_t hook) { s_FinishedPassHook.store(hook); }
void HTTPTransferSets_c::SetStallTimeoutForTests(int64_t seconds) {
  s_nStallTimeout.store(seconds, std::memory_order_relaxed);
}
void HTTPTransferSets_c::SetTransferDeadlineForTests(int64_t graceSeconds, uint64_t floorBytesPerSecond) {
  s_nDeadlineGrace.store(graceSeconds, std::memory_order_relaxed);
  s_nDeadlineFloor.store(floorBytesPerSecond, std::memory_order_relaxed);
}
void HTTPTransferSets_c::SetAttemptTimeLimitForTests(int64_t limitSeconds) {
  s_nAttemptTimeLimit.store(limitSeconds, std::memory_order_relaxed);
}

void HTTPTransferSets_c::RaiseStallTimeout(int64_t timeout) {
  s_nStallTimeout.store(timeout * 2 >= k_StallTimeoutLimit ? k_StallTimeoutLimit : timeout * 2,
                        std::memory_order_relaxed);
}

// The task in flight has missed a deadline (see the header) `elapsed` seconds into its attempt.
bool HTTPTransferSets_c::HasMissedDeadline(HTTPTask_s* task, int64_t elapsed) {
  if (task->HasTaskFlags(HTTPTASKFLAG_TimeLimited) && elapsed > s_nAttemptTimeLimit.load(std::memory_order_relaxed))
    return true;
  if (IsEndKnown(task)) return false;
  const int64_t late = elapsed - s_nDeadlineGrace.load(std::memory_order_relaxed);
  const uint64_t floor = s_nDeadlineFloor.load(std::memory_order_relaxed);
  const uint64_t rate = task->m_nReceiveCap ? std::min(floor, task->m_nReceiveCap / 2) : floor;
  return late > 0 && task->m_nEarlierBytes + task->GetBodySize() < rate * static_cast<uint64_t>(late);
}

// Tests only: a pass that collected finished transfers.
void HTTPTransferSets_c::AfterPass(const std::vector<HTTPTask_s*>& finished) {
  if (finished.empty()) return;
  if (PassHook_t hook = s_FinishedPassHook.load(std::memory_order_acquire)) hook();
}
