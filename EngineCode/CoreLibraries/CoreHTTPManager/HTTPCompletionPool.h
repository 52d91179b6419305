#pragma once
// The completion threads ("HTTP Completion") and their queue of finished transfers:
// the result check, delivery, retry and final failure of each run here, off the
// transfer threads. Resource deliveries (HTTPTASKFLAG_ResourceID) complete in
// parallel; every other task keeps one lane, one at a time in the order the transfers
// finished. The bodies being completed share one memory budget, and a thread that
// takes a resource body not yet hashed hashes the others waiting in one multi-lane
// batch. The pool's lock is taken after the manager's, never before it.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "CoreTech/CoreTask/ConditionSignal.h"

struct HTTPTask_s;

// What the pool asks of the manager it completes for.
class HTTPCompletionHost_c {
 public:
  virtual ~HTTPCompletionHost_c() = default;
  // The task's result check and delivery preparation, once per attempt.
  virtual int PrepareFinish(HTTPTask_s* task) = 0;
  // Completes a task taken from the queue, between BeginCompletion and EndCompletion.
  virtual void CompleteTask(HTTPTask_s* task) = 0;
  // Starts held back by a full backlog may go on.
  virtual void WakeThread() = 0;
};

class HTTPCompletionPool_c {
 public:
  explicit HTTPCompletionPool_c(HTTPCompletionHost_c& host);
  ~HTTPCompletionPool_c();
  HTTPCompletionPool_c(const HTTPCompletionPool_c&) = delete;
  HTTPCompletionPool_c& operator=(const HTTPCompletionPool_c&) = delete;

  // Threads for a connection count: VK_HTTP_COMPLETION_THREADS (1 to 16) when set, else
  // CompletionThreadsFor on the cores there are. StartCompletionThreads starts them
  // for the count then; a higher count later starts more, a lower one stops none.
  static uint32_t GetCompletionThreadCount(uint32_t connections);
  // One thread for about three connections, at least 2, at most 3/8 of the cores (2 to 4).
  static uint32_t CompletionThreadsFor(uint32_t connections, uint32_t cores);
  uint32_t GetRunningCompletionThreads();

  // Finished transfers waiting for a completion thread: bodies and their bytes. Past
  // k_nMaxBacklogTasks or k_nMaxBacklogBytes no transfer starts until they drain.
  uint32_t GetCompletionBacklog() const { return m_nBacklogTasks.load(std::memory_order_relaxed); }
  static constexpr uint32_t k_nMaxBacklogTasks = 1024;
  // Backlog bytes count each body's completion footprint. Bodies wait in memory only as
  // long as the stores behind them keep busy: a body stored soon after it arrived is
  // copied out of the caches; behind 256 MiB of waiting bodies the copies came from
  // memory and set a slower pace, and at 32 MiB the stores ran dry.
  static constexpr uint64_t k_nMaxBacklogBytes = 64ull << 20;
  // Whether the limits on finished transfers waiting for completion hold back new starts.
  bool IsBacklogFull() const;

  // A completion thread that takes a resource body hashes the resource bodies waiting
  // beside it (at most this many in all) in one multi-lane pass, then leaves them to
  // whichever thread is free; a body alone is hashed by its notifier.
  static constexpr size_t k_nMaxDigestBatch = 32;
  // The memory a finished body may need while it is completed: its bytes in memory and,
  // for an "IOz1"/"IOz2" body, the decompressed size its header declares (at most
  // k_HTTPDefaultSizeLimit), a body hashed first included: it is charged before it is
  // hashed, so that it never inflates beside the others past the budget. A body that
  // inflates in pieces (HTTPDelivery_c::InflatesInPieces) is charged what its decode and
  // the pieces hold instead: its window or dictionary and k_HTTPInflatedPieceBytes.
  static uint64_t CompletionFootprint(HTTPTask_s* task);
  // All bodies being completed (taken by a completion thread, or hashed with a batch
  // and waiting for their notifier) share one budget of their footprints; a body larger
  // than the budget completes alone. Once a body has to wait for room, no other body is
  // charged before it.
  static constexpr uint64_t k_nCompletionBudget = 256ull << 20;
  static void SetCompletionBudgetForTests(uint64_t bytes);
  // Footprints charged now, and the most charged at once since the pool was made.
  uint64_t GetCompletionCharge();
  uint64_t GetPeakCompletionCharge();

  // True on one of this pool's threads.
  bool IsCompletionThread() const;
  // Starts the threads (up to the count for `connections`); none when they cannot be
  // had (the host then completes on its own thread). `more`: only beside threads
  // already running, never the first.
  void StartCompletionThreads(bool more, uint32_t connections);
  // Waits for the completions under way and stops the threads; returns the finished
  // transfers still queued, for the host to destroy (no notifier).
  std::vector<HTTPTask_s*> StopCompletionThreads();
  // Hands a finished task to the threads; false when none run.
  bool QueueCompletion(HTTPTask_s* task);

  // What a task being completed holds of the pool: the one lane, budget bytes.
  struct Hold_s {
    bool m_bLane = false;
    uint64_t m_nCharge = 0;
  };
  // Before the host completes a task taken from the queue: its hold, which the task no
  // longer carries (a task queued again for a retry is no longer this thread's to touch).
  Hold_s BeginCompletion(HTTPTask_s* task);
  // Gives the hold back once the task is completed.
  void EndCompletion(const Hold_s& hold);

 private:
  class CompletionThread_c;
  // The next task a thread may take (the one lane's next only while no task of it is
  // being completed); null once the threads are to stop. A resource body not yet
  // hashed is hashed with the others waiting (see k_nMaxDigestBatch).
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
  // Charges the task's footprint when the budget has room for it. Under m_CompletionLock.
  bool ChargeBudget(HTTPTask_s* task);

  HTTPCompletionHost_c& m_Host;
  std::mutex m_CompletionLock;
  ConditionSignal_c m_CompletionReady;
  std::deque<HTTPTask_s*> m_CompletionQueue;
  std::vector<std::unique_ptr<CompletionThread_c>> m_aCompletionThreads;
  bool m_bCompletionStop = false;
  bool m_bLaneBusy = false;        // a task of the one lane is being completed
  uint32_t m_nDigestsRunning = 0;  // batches taken out of the queue and being hashed
  uint64_t m_nBudgetInUse = 0;     // footprints charged to the tasks being completed
  uint64_t m_nBudgetPeak = 0;
  std::atomic<uint32_t> m_nBacklogTasks{0};
  std::atomic<uint64_t> m_nBacklogBytes{0};
};
