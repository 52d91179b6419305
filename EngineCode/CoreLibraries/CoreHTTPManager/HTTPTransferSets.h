#pragma once
// The transfer layer on libcurl's multi interface, spread over transfer sets: set 0 is
// driven by the manager's thread, the others (on machines with the cores for them) by
// threads of their own ("HTTP Transfer"). Only a set's thread calls into its multi
// handle and the handles in flight on it (other threads only wake it), so a start
// asked for elsewhere is handed to that thread. Background transfers always run in
// set 0. Connections stay with their set, so the concurrent-transfer count is split
// into shares that add up to it: a set never runs more ordinary transfers than its
// share, nor keeps more connections open, idle ones included; the server never sees
// more than the count at once (background transfers, beside the count, add theirs).
// Ordinary transfers go to the set of the thread that starts them while it has room,
// else to the set with the most. Finished handles are pooled and reused last-in
// first-out. Everything here is under the manager's lock unless said.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "CoreHTTPManager/ProxySettings.h"
#include "CoreString/String.h"
#include "CoreTech/CoreTask/Thread.h"

struct HTTPTask_s;
struct HTTPStatistics_s;
class ThreadMutex_c;

struct HTTPTransferSet_s {
  uint32_t m_nIndex = 0;
  void* m_pMulti = nullptr;                // libcurl multi handle while initialised
  std::vector<void*> m_aHandedOver;        // started elsewhere, not yet in the multi
  std::atomic<bool> m_bHandedOver{false};  // m_aHandedOver has some; changed under the lock
  // Tasks in flight on it; changed under the lock, by another thread only with a hand-over.
  std::atomic<uint32_t> m_nTransfers{0};
  std::atomic<uint64_t> m_nUnflushedBytes{0};  // body bytes not yet in the statistics
  std::atomic<uint32_t> m_nConnectionCap{0};   // set on the multi (0: none)
  std::unique_ptr<Thread_c> m_pThread;         // none for set 0 (the manager's thread)
};

// What the transfer sets ask of the manager whose tasks they carry.
class HTTPTransferHost_c {
 public:
  virtual ~HTTPTransferHost_c() = default;
  // The loop of a set's own thread (sets 1 and up), on that thread, without the lock.
  virtual void RunTransferSet(HTTPTransferSet_s& set, Thread_c& thread) = 0;
  // Background transfers in flight (all of them in set 0).
  virtual uint32_t GetBackgroundTransfers() const = 0;
  // The task whose transfer on `handle` has finished, taken out of its processing list.
  virtual HTTPTask_s* TakeFinishedTransfer(void* handle) = 0;
  // A task whose attempt ended counts as being completed from now on, into `finished`.
  virtual void BeginCompleting(HTTPTask_s* task, std::vector<HTTPTask_s*>& finished) = 0;
  // Adds the bytes the write callbacks counted to the statistics.
  virtual void FlushReceivedBytes() = 0;
  // Wakes the manager's thread, which drives set 0.
  virtual void WakeThread() = 0;
  virtual bool IsManagerThread() const = 0;
};

class HTTPTransferSets_c {
 public:
  // libcurl's write and header callbacks, given the task.
  using Callback_t = size_t (*)(char* data, size_t size, size_t count, void* task);
  HTTPTransferSets_c(HTTPTransferHost_c& host, ThreadMutex_c& lock, Callback_t write, Callback_t header);
  ~HTTPTransferSets_c();
  HTTPTransferSets_c(const HTTPTransferSets_c&) = delete;
  HTTPTransferSets_c& operator=(const HTTPTransferSets_c&) = delete;

  // ---- Life cycle ----
  // Starts libcurl with set 0's multi handle; false (logged) when it cannot.
  bool Open();
  bool IsOpen() const { return m_aSets[0].m_pMulti != nullptr; }
  // Takes the handle of a task in flight out of its set and destroys it.
  void DiscardTransfer(HTTPTask_s* task);
  // Once every task is gone: the handles, the multi handles and libcurl.
  void Close();
  // The proxy handles created from now on use; an empty host means none.
  void SetProxy(const String& host, uint16_t port, const ProxyDetails_s& details);
  String GetProxyHost();
  uint16_t GetProxyPort();
  // The User-Agent of handles created from now on; none is sent while empty.
  static void SetUserAgent(const String& text);

  // ---- Transfers ----
  // Gives the task a handle and adds it to a set (options, request headers from
  // HTTPTask_s::GetRequestHeaders). `running`: the manager's thread drives set 0.
  // False when no handle could be had.
  bool AcquireTransfer(HTTPTask_s* task, bool running);
  // Takes the task's handle out of its set and returns it to the pool.
  void ReleaseTransfer(HTTPTask_s* task);
  // Pauses or resumes a transfer of set 0 and caps its speed (0: none).
  static void HoldTransfer(HTTPTask_s* task, bool paused, uint64_t cap, int64_t now);
  // Where the finished transfer was answered from; "unresolved" when unknown.
  static String GetPrimaryIP(const HTTPTask_s* task);
  // Moves the bytes the write callbacks counted into `statistics`.
  void FlushReceivedBytes(HTTPStatistics_s& statistics);
  void CountReceived(const HTTPTask_s* task, uint64_t bytes);

  // Transfers in flight at most, both processing lists together.
  static constexpr size_t k_nMaxTransfers = 16;

  // ---- Sets and their threads ----
  static constexpr uint32_t k_nMaxTransferSets = 4;
  // The sets StartTransferSets starts: the count set for tests, else
  // VK_HTTP_TRANSFER_THREADS when it gives 1 to k_nMaxTransferSets, else half the
  // cores less one, at least 2 (1 on a single core) and at most k_nMaxTransferSets.
  static uint32_t GetTransferSetCount();
  // 0 returns to the rule above.
  static void SetTransferSetCountForTests(uint32_t count);
  // Sets in use now (1 until StartTransferSets started the others).
  uint32_t GetActiveTransferSets() const { return m_nSetCount.load(std::memory_order_acquire); }
  HTTPTransferSet_s& GetSet(uint32_t index) { return m_aSets[index]; }
  // Starts the threads of sets 1 and up; none when they cannot be had.
  void StartTransferSets();
  // Stops those threads, without the lock (their transfers stay for the manager).
  void StopTransferSets();
  // True on the thread of a set of these (set 0's included).
  bool IsTransferThread() const;
  // Ordinary transfers in flight at most, clamped to 1..16 (2 until set); also the
  // connections open at most. Returns the count before.
  uint32_t SetMaxConcurrentTransfers(uint32_t n);
  uint32_t GetMaxConcurrentTransfers() const { return m_nMaxConcurrent.load(std::memory_order_relaxed); }
  // Wakes the threads of sets 1 and up.
  void WakeSetThreads();
  // Wakes set 0's wait for its transfers.
  void WakeManagerSet();

  // ---- A set's thread ----
  // Adds the handles handed to `set` to its multi.
  void AddHandedOver(HTTPTransferSet_s& set);
  // One pass over the set's transfers, without the lock: waits for activity, performs,
  // collects the finished into `finished` (taking the lock only when some finished).
  void PassOverSet(HTTPTransferSet_s& set, std::vector<HTTPTask_s*>& finished);
  // Without the lock, while the set runs nothing: when its cap has dropped below the
  // one applied (a lower count), replaces its multi handle, which closes the
  // connections it keeps. Takes the lock only when a cap was applied.
  void CloseSurplusConnections(HTTPTransferSet_s& set);

  // ---- Stalls, deadlines and test knobs ----
  // Seconds without a header line or body chunk before a transfer is restarted: 30 at
  // start, doubled by each restart up to 180, process-wide and never reset.
  static int64_t GetStallTimeout();
  static void SetStallTimeoutForTests(int64_t seconds);
  // Deadlines of an attempt, counted from its start without its paused time and its
  // waits after stall restarts:
  // - a body with no known end (no expected size, and no Content-Length on its 200
  //   answer) must have received `floor` bytes (1 KiB, or half its receive cap when
  //   lower) for each second after the first `grace` seconds (60);
  // - a task with HTTPTASKFLAG_TimeLimited has `limit` seconds (180) in all.
  // A body whose end is known has no deadline: a steady slow line finishes it, and
  // libcurl's low-speed limit (100 B/s over 60 s) ends one that stops moving. A missed
  // deadline is a failed attempt (libcurl's time-out result) under the retry rules.
  static constexpr int64_t k_nDeadlineGrace = 60;
  static constexpr uint64_t k_nDeadlineFloor = 1024;
  static constexpr int64_t k_nAttemptTimeLimit = 180;
  static void SetTransferDeadlineForTests(int64_t graceSeconds, uint64_t floorBytesPerSecond);
  static void SetAttemptTimeLimitForTests(int64_t limitSeconds);
  // Tests: called on a transfer-driving thread after a pass that collected finished
  // transfers, before they go on to completion (null: none).
  using PassHook_t = void (*)();
  static void SetFinishedPassHookForTests(PassHook_t hook);
  // Doubles the stall time-out after a restart at `timeout`, up to 180.
  static void RaiseStallTimeout(int64_t timeout);
  // The task in flight has missed a deadline (see above) `elapsed` seconds into its attempt.
  static bool HasMissedDeadline(HTTPTask_s* task, int64_t elapsed);
  // Calls the pass hook after a pass that collected finished transfers.
  static void AfterPass(const std::vector<HTTPTask_s*>& finished);

 private:
  class TransferThread_c;
  // The set whose thread is the calling one; none on other threads.
  HTTPTransferSet_s* GetDrivenSet();
  // The set a new transfer of `task` goes to (see the top of this file).
  HTTPTransferSet_s& ChooseSet(const HTTPTask_s* task);
  // The ordinary transfers set `index` may run, and so the connections it may keep:
  // the count split over the sets in use, the remainder to the first ones. The shares
  // add up to the count.
  uint32_t GetConnectionShare(uint32_t index) const;
  // The connections the set may have open: its share, in set 0 with one more for each
  // background transfer.
  uint32_t GetConnectionCap(const HTTPTransferSet_s& set) const;
  // Its thread, before handles join the multi: caps the set's connections at
  // GetConnectionCap, with `starting` background transfers more in set 0.
  void ApplyConnectionCap(HTTPTransferSet_s& set, uint32_t starting);
  // Wakes the thread that drives `set`.
  void WakeSet(HTTPTransferSet_s& set);
  // Creates a handle with the options it keeps for its life; none on failure.
  void* CreateHandle();
  void CleanupHandles();

  HTTPTransferHost_c& m_Host;
  ThreadMutex_c& m_Lock;
  const Callback_t m_pWriteCallback;
  const Callback_t m_pHeaderCallback;
  HTTPTransferSet_s m_aSets[k_nMaxTransferSets];
  std::atomic<uint32_t> m_nSetCount{1};
  std::vector<void*> m_aHandlePool;  // finished handles, reused from the back
  std::atomic<uint32_t> m_nMaxConcurrent{2};
  String m_ProxyHost;  // empty: no proxy
  uint16_t m_nProxyPort = 80;
  ProxyDetails_s m_ProxyDetails;  // protocol, credentials (never logged), bypass list
};
