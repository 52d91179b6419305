#pragma once
// The process-wide download manager. It owns every download task: two pending
// queues (0 ordinary, 1 background) and two processing lists of the same indices
// (the transfers in flight, in start order). One recursive lock guards the queues,
// the lists, the statistics and the history; the task operations take it for their
// own work and may be called from any thread. Completion (result check, delivery,
// retry, final failure) runs without the lock, so that notifiers may add tasks, on a
// small pool of completion threads of the manager's own ("HTTP Completion"), so that
// checking and storing a body never holds up the transfers. Resource deliveries
// (HTTPTASKFLAG_ResourceID) complete in parallel; every other task keeps one lane,
// one at a time in the order the transfers finished, as on a single thread. Each
// task's own notifier calls keep their order: a task is completed by one thread at a
// time and goes back to a queue only for a retry.
//
// Transfers run on the libcurl multi interface, spread over transfer sets: set 0 is
// driven by the manager's thread, the others (on machines with the cores for them) by
// threads of their own ("HTTP Transfer"). Only a set's thread calls into its multi
// handle and the handles in flight on it (other threads only wake it), so a start or a
// change of limits asked for elsewhere is handed to that thread. Background transfers
// always run in set 0, whose thread pauses and caps them. Connections stay with their
// set, so the concurrent-transfer count is split into shares that add up to it: a set
// never runs more ordinary transfers than its share, nor keeps more connections open,
// idle ones included; the server never sees more than the count at once (background
// transfers, beside the count, add theirs). Ordinary transfers go to the set of the
// thread that starts them while it has room, else to the set with the most. Each
// set's thread ends its own transfers (stalls, deadlines) and, when one finished,
// starts the next pending ones itself. A pass over a set runs without the lock; its
// callbacks take it only for a change of the announced sizes. Finished handles are
// pooled and reused last-in first-out. A body
// streamed to its file is written by the manager's writer thread ("HTTP Writer"); a
// completion waits for the body's last write before it judges and commits the file.

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "CoreHTTPManager/HTTPBodyWriter.h"
#include "CoreHTTPManager/HTTPStatistics.h"
#include "CoreHTTPManager/HTTPTask.h"
#include "CoreHTTPManager/ProxySettings.h"
#include "CoreString/String.h"
#include "CoreTech/CoreTask/ConditionSignal.h"
#include "CoreTech/CoreTask/Thread.h"
#include "CoreTech/CoreTask/ThreadMutex.h"

namespace corelogger {
class SyncLog;
}

class HTTPManager_c : public Thread_c {
 public:
  // Receives one line of the resource manager's download log.
  using DownloadLogWriter_t = void (*)(const char* line);

  // The one manager of the program, built on first use. Tests build their own.
  static HTTPManager_c& GetInstance();
  HTTPManager_c();
  // Frees the tasks still held (no notifier runs); the owner calls Shutdown first.
  ~HTTPManager_c() override;

  // ---- Life cycle ----
  // Starts libcurl, reads the system proxy, opens "DownloadErrors.txt" and starts the
  // thread; true at once when already initialised. Works again after Shutdown.
  bool Initialise();
  // Stops the thread, then the completion threads (a completion under way ends first;
  // finished transfers still waiting for one are destroyed like the tasks in flight),
  // destroys every queued and in-flight task without notifiers (each handle leaves
  // the transfer set before it is cleaned up) and releases libcurl. No notifier runs
  // once it has returned.
  void Shutdown();

  // ---- Tasks ----
  static constexpr uint64_t k_nDefaultSizeLimit = k_HTTPDefaultSizeLimit;

  // Queues a download (see the flags); true when accepted, new or merged with a queued
  // task whose URL ends with `url` (ignoring case). False while the thread is not
  // running, and for a synchronous request on the manager's own thread or one of its
  // completion threads, which could only wait for themselves. With HTTPTASKFLAG_Sync, returns once the task has ended
  // (its notifier has run), or at once when it could not start.
  //
  // Size bounds: an attempt fails as a wrong size (and is retried) as soon as its
  // Content-Length or its body passes them. An expected size is the bytes as served:
  // the body is exactly `expectedSize`. With HTTPTASKFLAG_Decompress and
  // HTTPTASKFLAG_PlainSize it is the size after decompression instead: it bounds the
  // decompressed bytes, the body may be up to CompressedSizeBound of it, and a body
  // without Content-Length must decompress to exactly that size. Without an expected
  // size, `sizeLimit` caps the body (and, with HTTPTASKFLAG_Decompress, the
  // decompressed bytes). Decompressed bytes never pass the size their own header
  // declares. A bound of 0 means k_nDefaultSizeLimit, which also caps every other.
  // `expectedDigest`, when known, is the MD5 the body must have (HTTPTask_s::m_ExpectedDigest):
  // a large claim is then inflated only once its digest matched.
  bool AddTask(const String& targetFile, const String& url, uint32_t flags, void* userData, HTTPTaskNotifier_t notifier,
               uint32_t expectedSize, uint64_t sizeLimit = 0, const MD5Digest_t* expectedDigest = nullptr);
  // Bodies to decompress with an expected digest whose header claims more than this are
  // hashed as they inflate before they are decompressed (16 MiB); smaller ones are
  // decompressed at once, within the completion budget, and hashed after.
  static constexpr uint64_t k_nDigestFirstSize = 16ull << 20;
  static uint64_t GetDigestFirstSize();
  static void SetDigestFirstSizeForTests(uint64_t bytes);
  // The most bytes a compressed form of `size` bytes may take (header and the
  // coders' worst case, with room to spare).
  static uint64_t CompressedSizeBound(uint64_t size) { return size + size / 8 + 1024; }
  // A memory-only, no-retry background task for `url` as given, expected size 1.
  bool AddBackgroundFetch(const String& url);
  // The first task, in pending 0, processing 0, pending 1, processing 1, whose URL ends
  // with `url` ignoring case; none otherwise.
  HTTPTask_s* FindTaskByURL(const String& url);
  // Polls every 100 ms until the task with this serial has ended: neither in flight,
  // nor being completed, nor waiting for a retry or a restart. A task that never got
  // a transfer does not hold the wait. False at once for serial 0. Never on the
  // manager's thread.
  bool WaitForTask(uint64_t serial);
  // Pending plus processing tasks of queue 0 or 1; 3 both; any other value 0.
  int GetTaskCount(int queue);
  // GetTaskCount(3) without the tasks beside the run (HTTPTASKFLAG_NotCounted: pages,
  // banners), which never hold a wait for idle downloads.
  int GetRunTaskCount();
  // Signalled each time the last task of the run ends (GetRunTaskCount drops to 0), so
  // that a thread waiting for idle downloads need not poll; null: none. Once the call
  // has returned, the previous event is no longer touched.
  void SetIdleEvent(AutoResetEvent* event);
  // Puts pending queue 0 into random order (rand(), one draw per position).
  void ShufflePendingTasks();
  // Moves the first background task whose URL ends with `url` into the ordinary
  // queue (pending first, then processing); false when none matched.
  bool PromoteTask(const String& url);
  // "%s (%s), flags: ..." with the target file, or "(type:instance)" for memory-only tasks.
  static String DescribeTask(const HTTPTask_s* task);

  // Starts a task: counts it, takes it out of its pending queue, and hands it to the
  // transfer layer unless it is in flight already. False when no transfer could be
  // had; the task then waits at the end of its pending queue.
  bool StartTask(HTTPTask_s* task);
  // Completion of a transfer that has left its processing list: result check, delivery,
  // retry policy, final failure. True when the task was queued again for a retry; false
  // when it has ended and was destroyed.
  bool FinishTask(HTTPTask_s* task);

  // Completion threads for a connection count (SetMaxConcurrentTransfers):
  // VK_HTTP_COMPLETION_THREADS (1 to 16) when set, else CompletionThreadsFor on the
  // cores there are. Initialise starts them for the count then; a higher count later
  // starts more, a lower one stops none.
  static uint32_t GetCompletionThreadCount(uint32_t connections);
  // One thread for about three connections, at least 2, at most 3/8 of the cores (2 to 4).
  static uint32_t CompletionThreadsFor(uint32_t connections, uint32_t cores);
  uint32_t GetRunningCompletionThreads();
  // Finished transfers waiting for a completion thread: bodies and their bytes. Past
  // k_nMaxBacklogTasks or k_nMaxBacklogBytes no transfer starts until they drain.
  uint32_t GetCompletionBacklog() const { return m_nBacklogTasks.load(std::memory_order_relaxed); }
  static constexpr uint32_t k_nMaxBacklogTasks = 1024;
  // A completion thread that takes a resource body hashes the resource bodies waiting
  // beside it (at most this many in all) in one multi-lane pass, then leaves them to
  // whichever thread is free; a body alone is hashed by its notifier.
  static constexpr size_t k_nMaxDigestBatch = 32;
  // Backlog bytes count each body's completion footprint. Bodies wait in memory only as
  // long as the stores behind them keep busy: a body stored soon after it arrived is
  // copied out of the caches; behind 256 MiB of waiting bodies the copies came from
  // memory and set a slower pace, and at 32 MiB the stores ran dry.
  static constexpr uint64_t k_nMaxBacklogBytes = 64ull << 20;
  // The memory a finished body may need while it is completed: its bytes in memory and,
  // for an "IOz1"/"IOz2" body, the decompressed size its header declares (at most
  // k_nDefaultSizeLimit), a body hashed first included: it is charged before it is
  // hashed, so that it never inflates beside the others past the budget. A body that
  // inflates in pieces (InflatesInPieces) is charged what its decode and the pieces
  // hold instead: its window or dictionary and k_HTTPInflatedPieceBytes.
  static uint64_t CompletionFootprint(HTTPTask_s* task);
  // All bodies being completed (taken by a completion thread, or hashed with a batch
  // and waiting for their notifier) share one budget of their footprints; a body larger
  // than the budget completes alone. Once a body has to wait for room, no other body is
  // charged before it.
  static constexpr uint64_t k_nCompletionBudget = 256ull << 20;
  static void SetCompletionBudgetForTests(uint64_t bytes);
  // Footprints charged now, and the most charged at once since the manager started.
  uint64_t GetCompletionCharge();
  uint64_t GetPeakCompletionCharge();

  // ---- Configuration ----
  // Bases with a trailing "/"; an empty fallback means the primary. Queued tasks keep
  // their URLs.
  void SetBaseURLs(const String& primary, const String& fallback);
  const String& GetPrimaryBaseURL() const { return m_PrimaryBase; }
  const String& GetFallbackBaseURL() const { return m_FallbackBase; }
  // Retries allowed per server (1 until set); applies to queued tasks too.
  void SetMaxRetries(uint32_t n) { m_nMaxRetries.store(n, std::memory_order_relaxed); }
  uint32_t GetMaxRetries() const { return m_nMaxRetries.load(std::memory_order_relaxed); }
  // Ordinary transfers in flight at most, clamped to 1..16 (2 until set); also the
  // connections open at most (see the top of this file). A lower count wakes the
  // transfer threads, so that idle ones close the connections beyond their share.
  void SetMaxConcurrentTransfers(uint32_t n);
  uint32_t GetMaxConcurrentTransfers() const { return m_nMaxConcurrent.load(std::memory_order_relaxed); }
  // The User-Agent of handles created from now on; none is sent while empty.
  static void SetUserAgent(const String& text);
  // Bytes per second shared by the background transfers; 0 = no cap.
  void SetBackgroundBandwidth(uint32_t bytesPerSecond);
  uint32_t GetBackgroundBandwidth() const { return m_nBackgroundBandwidth.load(std::memory_order_relaxed); }
  // The proxy read by Initialise; an empty host means none.
  String GetProxyHost();
  uint16_t GetProxyPort();
  // Set by the resource manager while its download log is on; null switches it off.
  void SetDownloadLogWriter(DownloadLogWriter_t writer) { m_pDownloadLog.store(writer); }

  // ---- Retries and completion (a completion thread, without the lock) ----
  // 1: try again (no-cache first, the fallback server after the fifth failure on the
  // primary), not before now + 2 x retries; 2: give up.
  int RetryTask(HTTPTask_s* task);
  // Final failure: counts it, sets HTTPTASKSTATUS_Failed and tells the notifier.
  void FailTask(HTTPTask_s* task);
  // Judges a finished transfer by its libcurl result and HTTP status: 0 good, 1 retry,
  // 2 final.
  int CheckTaskResult(HTTPTask_s* task);
  // Decompresses, writes the target (with backup and recovery) and calls the notifier;
  // 0, 1, 2 or the notifier's value. The two halves: PrepareDelivery (history,
  // counts, decompression) and CompleteDelivery (the target and the notifier).
  int DeliverTask(HTTPTask_s* task);
  int PrepareDelivery(HTTPTask_s* task);
  int CompleteDelivery(HTTPTask_s* task);
  // The decompression step of PrepareDelivery (HTTPTASKFLAG_Decompress).
  int PrepareDecompression(HTTPTask_s* task);
  // The body is hashed as it inflates before it is decompressed (see m_ExpectedDigest).
  static bool IsDigestedFirst(HTTPTask_s* task);
  // A memory-only body hashed first whose notifier inflates it in pieces
  // (HTTPTASKFLAG_InPieces) and whose first inflated bytes carry no compressed
  // form: once its digest matched it is delivered as it came, never inflated whole.
  static bool InflatesInPieces(HTTPTask_s* task);
  // CheckTaskResult then PrepareDelivery, once per attempt: the result is kept in the
  // task, so that a body hashed with its batch is not judged twice.
  int PrepareFinish(HTTPTask_s* task);

  // ---- Statistics ----
  uint64_t GetBytesTotal();
  uint64_t GetBytesReceived();
  uint32_t GetFilesStarted();
  uint32_t GetSpeed();
  uint32_t GetFilesAdded();
  uint32_t GetFilesCompleted();
  uint32_t GetFilesFailed();
  int32_t GetTimeRemaining();
  // Zeroes the counters; the sampling state stays.
  void ResetStatistics();
  // Copies the history, oldest first.
  void GetDownloadHistory(HTTPHistory_t& out);
  // Records the task in the history at the engine clock's time.
  void UpdateDownloadHistory(const HTTPTask_s* task);
  // One statistics sample at `now` (seconds), under the lock.
  void SampleStatistics(int64_t now);
  // Logs the progress line unless there is nothing to report.
  void LogProgress();

  ThreadMutex_c& GetLock() { return m_Lock; }

  // ---- Body blocks ----
  // Blocks of ended memory bodies are kept for the next bodies instead of going back
  // to the heap: at most k_nBodyPoolCount, each of at most k_nBodyPoolBlockLimit bytes,
  // k_nBodyPoolBytes in all. Reused blocks are mapped already: memory the heap gives back
  // to the system costs a page fault per page when a body fills it again (the download
  // benchmark's slow rounds were those with the most faults).
  static constexpr size_t k_nBodyPoolCount = 128;
  static constexpr uint64_t k_nBodyPoolBlockLimit = 8ull << 20;
  static constexpr uint64_t k_nBodyPoolBytes = 64ull << 20;
  // The capacity a pooled body block is made with for `bytes`: rounded up to whole grow
  // steps, and above 1 MiB to a quarter of its power of two, so that blocks of ended
  // bodies fit the next bodies of about their size (at most a quarter is left unused).
  static uint64_t BodyBlockCapacity(uint64_t bytes);
  // Gives an empty body a capacity of at least `bytes`, from the pool when a kept block
  // is large enough (the smallest such), else a heap block of its own when the pool
  // could keep it.
  void ReserveBody(HTTPTask_s* task, uint64_t bytes);
  // Keeps the body's block when the pool takes it, leaving the body empty.
  void RecycleBody(HTTPTask_s* task);
  size_t GetPooledBodyCount();

  // ---- Transfer callbacks (manager thread, inside the transfer set's work) ----
  // Appends a body chunk to the task and counts it; a short return aborts the transfer.
  static size_t WriteCallback(char* data, size_t size, size_t count, void* task);
  // Adds the bytes the write callbacks counted to the statistics; under m_Lock.
  void FlushReceivedBytes();
  // Follows the response's Content-Length (forgotten at each status line) and reserves
  // the body for it.
  static size_t HeaderCallback(char* line, size_t size, size_t count, void* task);

  // A thread count from the environment variable `name`: 1 to `most`, else 0 (unset or out of range).
  static uint32_t CountFromEnvironment(const char* name, uint32_t most);

  // ---- Transfer sets ----
  static constexpr uint32_t k_nMaxTransferSets = 4;
  // The sets Initialise starts: the count set for tests, else VK_HTTP_TRANSFER_THREADS
  // when it gives 1 to k_nMaxTransferSets, else half the cores less one, at least 2
  // (1 on a single core) and at most k_nMaxTransferSets.
  static uint32_t GetTransferSetCount();
  // 0 returns to the rule above.
  static void SetTransferSetCountForTests(uint32_t count);
  // Sets in use now (1 until Initialise started the others).
  uint32_t GetActiveTransferSets() const { return m_nSetCount.load(std::memory_order_acquire); }

  // ---- Clock and test knobs ----
  // Whole seconds of the kernel's monotonic clock (never stepped with the system
  // time; tests replace that clock).
  static int64_t GetTime64();
  // Seconds without a header line or body chunk before a transfer is restarted: 30 at
  // start, doubled by each restart up to 180, process-wide and never reset.
  static int64_t GetStallTimeout();
  static void SetStallTimeoutForTests(int64_t seconds);
  // Seconds of delay per retry granted (2); a stall restart waits as long.
  static uint32_t GetRetryDelay();
  static void SetRetryDelayForTests(uint32_t secondsPerRetry);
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

 protected:
  int Run() override;
  // Gives the task a transfer handle and adds it to the transfer set (options, request
  // headers from HTTPTask_s::GetRequestHeaders). False when no handle could be had.
  virtual bool AcquireTransfer(HTTPTask_s* task);
  // Caps and pauses of the transfers in flight; called under the lock.
  virtual void ApplyBandwidthLimits();

  // Takes a task out of the processing list that holds it; false when none does.
  bool RemoveFromProcessing(HTTPTask_s* task);
  // Destroys every pending and processing task without notifiers. Under the lock.
  void DestroyAllTasks();
  // "DownloadErrors.txt" while the manager runs.
  void OpenErrorLog(const char* fileName);
  void CloseErrorLog();
  void WriteErrorLog(const String& message);
  void WriteDownloadLog(const String& line);
  bool IsManagerThread() const;
  // True on the manager's thread or the thread of one of its other transfer sets.
  bool IsTransferThread() const;
  // True on one of this manager's completion threads.
  bool IsCompletionThread() const;
  // Signals the wake event and wakes the transfer wait.
  void WakeThread();

  // ---- Completion threads ----
  class CompletionThread_c : public Thread_c {
   public:
    explicit CompletionThread_c(HTTPManager_c& manager) : m_Manager(manager) {}
    ~CompletionThread_c() override { Stop(); }

   protected:
    int Run() override;

   private:
    HTTPManager_c& m_Manager;
  };
  // Starts the completion threads (up to the count for the connections); none when they
  // cannot be had (completion then runs on the manager's thread, as it does without
  // them). `more`: only beside threads already running, never the first.
  void StartCompletionThreads(bool more);
  // Waits for the completions under way, stops the threads and destroys the finished
  // transfers still queued (no notifier).
  void StopCompletionThreads();
  // Hands a finished task to the completion threads; false when none run.
  bool QueueCompletion(HTTPTask_s* task);
  // The next task a completion thread may take (the one lane's next only while no task
  // of it is being completed); null once the threads are to stop. A resource body not
  // yet hashed is hashed with the others waiting (see k_nMaxDigestBatch).
  HTTPTask_s* TakeCompletion();
  // Prepares each task of the batch (PrepareFinish) and gives each resource body that
  // passed its digest (HTTPTask_s::m_BodyDigest), computed side by side.
  void DigestBatch(const std::vector<HTTPTask_s*>& batch);
  // Under m_CompletionLock. Whether a thread that took a hashed body should first hash
  // the next batch: none is being hashed, fewer than a batch of hashed bodies wait and
  // at least two not hashed do, so that the other threads still have hashed bodies to
  // complete meanwhile (else every thread runs out at once and all of them hash while
  // none stores a body).
  bool ShouldDigestAhead() const;
  // Under m_CompletionLock: moves resource bodies not yet hashed from the queue into
  // `batch`, charged, up to k_nMaxDigestBatch - 1 of them.
  void TakeDigestBatch(std::vector<HTTPTask_s*>& batch);
  // FinishTask, then the task no longer counts as being completed.
  void CompleteTask(HTTPTask_s* task);
  // Whether the limits on finished transfers waiting for completion hold back new starts.
  bool IsBacklogFull() const;
  // Signals the idle event when no task of the run is left. Under the lock.
  void SignalIfIdle();
  // A task beside the run has been destroyed (its destructor).
  friend struct HTTPTask_s;
  void BesideRunTaskEnded() { m_nBesideRunTasks.fetch_sub(1, std::memory_order_relaxed); }
  // Tasks beside the run in the queues, the lists and completion: raised under the lock
  // before such a task is queued, lowered when it is destroyed (after it left them).
  std::atomic<int> m_nBesideRunTasks{0};

  // ---- Transfer sets ----
  class TransferThread_c;
  struct TransferSet_s {
    uint32_t m_nIndex = 0;
    void* m_pMulti = nullptr;                // libcurl multi handle while initialised
    std::vector<void*> m_aHandedOver;        // started elsewhere, not yet in the multi; under m_Lock
    std::atomic<bool> m_bHandedOver{false};  // m_aHandedOver has some; changed under m_Lock
    // Tasks in flight on it; changed under m_Lock, by another thread only with a hand-over.
    std::atomic<uint32_t> m_nTransfers{0};
    std::atomic<uint64_t> m_nUnflushedBytes{0};   // body bytes not yet in the statistics
    std::atomic<uint32_t> m_nConnectionCap{0};    // set on the multi (0: none); changed under m_Lock
    std::unique_ptr<TransferThread_c> m_pThread;  // none for set 0 (the manager's thread)
  };
  class TransferThread_c : public Thread_c {
   public:
    TransferThread_c(HTTPManager_c& manager, TransferSet_s& set) : m_Manager(manager), m_Set(set) {}
    ~TransferThread_c() override { Stop(); }

   protected:
    int Run() override;

   private:
    HTTPManager_c& m_Manager;
    TransferSet_s& m_Set;
  };
  // The set whose thread is the calling one; none on other threads.
  TransferSet_s* GetDrivenSet();
  // The set a new transfer of `task` goes to (see the top of this file). Under the lock.
  TransferSet_s& ChooseSet(const HTTPTask_s* task);
  // The ordinary transfers set `index` may run, and so the connections it may keep:
  // the count split over the sets in use, the remainder to the first ones. The shares
  // add up to the count.
  uint32_t GetConnectionShare(uint32_t index) const;
  // The connections the set may have open: its share, in set 0 with one more for each
  // background transfer. Under the lock.
  uint32_t GetConnectionCap(const TransferSet_s& set) const;
  // Its thread, under the lock, before handles join the multi: caps the set's
  // connections at GetConnectionCap, with `starting` background transfers more in set 0.
  void ApplyConnectionCap(TransferSet_s& set, uint32_t starting);
  // Its thread, while the set runs nothing: when its cap has dropped below the one
  // applied (a lower count), replaces its multi handle, which closes the connections
  // it keeps. Takes the lock only when a cap was applied.
  void CloseSurplusConnections(TransferSet_s& set);
  // Wakes the thread that drives `set`.
  void WakeSet(TransferSet_s& set);
  // Starts the threads of sets 1 and up; none when they cannot be had.
  void StartTransferSets();
  // Stops those threads (their transfers stay in the lists for Shutdown).
  void StopTransferSets();
  // The loop of a set's own thread.
  void RunTransferSet(TransferSet_s& set, Thread_c& thread);
  // The lock held: adds the handles handed to `set` to its multi.
  void AddHandedOver(TransferSet_s& set);
  // One pass over the set's transfers: waits for activity, performs, collects the
  // finished into `finished` (taking the lock only when some finished).
  void PassOverSet(TransferSet_s& set, std::vector<HTTPTask_s*>& finished);
  // Flushes each finished body and queues it for completion (completes it here when
  // no completion thread runs); empties `finished`.
  void HandToCompletion(std::vector<HTTPTask_s*>& finished);
  // Transfers a thread collected as it was told to stop: dropped without their
  // notifiers, as the bodies still queued for completion are; empties `finished`.
  void DropFinished(std::vector<HTTPTask_s*>& finished);

  // ---- Thread body (a set's thread, under the lock unless said) ----
  // Starts the pending tasks that the limits allow, ordinary queue first.
  void StartPass(int64_t now);
  // Restarts the first transfer of `set` silent for longer than the stall time-out.
  void CheckStalls(TransferSet_s& set, int64_t now);
  // Ends the transfers of `set` past their deadline as failed attempts, into `finished`.
  void CheckDeadlines(TransferSet_s& set, int64_t now, std::vector<HTTPTask_s*>& finished);
  // Adds the handles started on other threads to set 0 and applies limits asked for there.
  void RunHandedOverWork();
  // Takes the task's handle out of its set and returns it to the pool.
  void ReleaseTransfer(HTTPTask_s* task);
  // Creates a handle with the options it keeps for its life; none on failure.
  void* CreateHandle();
  void CleanupHandles();

  ThreadMutex_c m_Lock;
  std::deque<HTTPTask_s*> m_aPending[2];
  std::vector<HTTPTask_s*> m_aProcessing[2];
  // Tasks that left a processing list and are being finished (file, notifier, retry);
  // counted by GetTaskCount, so no caller sees idle before their completion is over.
  int m_aCompleting[2] = {0, 0};
  // Their URLs (for a synchronous join) by serial (for WaitForTask), oldest first.
  std::map<uint64_t, String> m_aCompletingTasks;
  // Drops the completing task `serial` from the list.
  void ForgetCompleting(uint64_t serial);

  // Completion threads and their queue, under m_CompletionLock (taken after m_Lock,
  // never before it).
  std::mutex m_CompletionLock;
  ConditionSignal_c m_CompletionReady;
  std::deque<HTTPTask_s*> m_CompletionQueue;
  std::vector<std::unique_ptr<CompletionThread_c>> m_aCompletionThreads;
  bool m_bCompletionStop = false;
  bool m_bLaneBusy = false;        // a task of the one lane is being completed
  uint32_t m_nDigestsRunning = 0;  // batches taken out of the queue and being hashed
  uint64_t m_nBudgetInUse = 0;     // footprints charged to the tasks being completed
  uint64_t m_nBudgetPeak = 0;
  // Charges the task's footprint when the budget has room for it. Under m_CompletionLock.
  bool ChargeBudget(HTTPTask_s* task);
  std::atomic<uint32_t> m_nBacklogTasks{0};
  std::atomic<uint64_t> m_nBacklogBytes{0};
  AutoResetEvent* m_pIdleEvent = nullptr;  // under m_Lock
  String m_PrimaryBase;
  String m_FallbackBase;
  HTTPStatistics_s m_Statistics;
  HTTPSamplingState_s m_Sampling;
  HTTPHistory_t m_History;
  std::unique_ptr<corelogger::SyncLog> m_pErrorLog;

  // Transfer layer, under the lock.
  // Set 0's multi handle is there while the manager is initialised.
  TransferSet_s m_aSets[k_nMaxTransferSets];
  std::atomic<uint32_t> m_nSetCount{1};
  std::vector<void*> m_aHandlePool;  // finished handles, reused from the back
  bool m_bLimitsPending = false;     // limits asked for on another thread
  String m_ProxyHost;                // empty: no proxy
  uint16_t m_nProxyPort = 80;
  ProxyDetails_s m_ProxyDetails;  // protocol, credentials (never logged), bypass list
  std::atomic<uint32_t> m_nMaxConcurrent{2};
  std::atomic<uint32_t> m_nBackgroundBandwidth{0};
  // Writes streamed bodies to their twins ("HTTP Writer"), started by Initialise and
  // stopped by Shutdown once no task is left.
  HTTPBodyWriter_c m_BodyWriter;

 private:
  HTTPTask_s* CreateTask();

  void FreeBodyPool();

  struct PooledBlock_s {
    void* m_pData;
    uint64_t m_nCapacity;
  };
  // Under its own lock (taken after m_Lock, never before it): completion threads give
  // blocks back without waiting for the transfer thread's hold of m_Lock.
  std::mutex m_BodyPoolLock;
  std::vector<PooledBlock_s> m_aBodyPool;
  uint64_t m_nBodyPoolBytes = 0;
  std::atomic<uint32_t> m_nMaxRetries{1};
  std::atomic<DownloadLogWriter_t> m_pDownloadLog{nullptr};
  uint64_t m_nNextSerial = 1;  // under the lock
};

// True when the first 1024 bytes of the body (up to a zero byte, which rules it out)
// hold "<HTML>", "</HTML>" and HTTP-EQUIV="Refresh", ignoring case.
bool IsMetaPage(HTTPTask_s* task);
// Writes the whole body to `target` by a secure save; false with a warning on failure.
bool WriteFile(const String& target, HTTPTask_s* task);
// Writes the body to "RDB/Trace/<name>" for debugging (reserved characters become "_").
bool WriteTraceFile(const String& name, HTTPTask_s* task);
