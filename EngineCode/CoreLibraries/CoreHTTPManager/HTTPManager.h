#pragma once
// The process-wide download manager. It owns every download task: two pending
// queues (0 ordinary, 1 background) and two processing lists of the same indices
// (the transfers in flight, in start order). One recursive lock guards the queues,
// the lists, the transfer sets' hand-overs, the statistics and the history; the task operations take it for their
// own work and may be called from any thread. Completion (result check, delivery,
// retry, final failure) runs without the lock, so that notifiers may add tasks, on a
// small pool of completion threads of the manager's own ("HTTP Completion"), so that
// checking and storing a body never holds up the transfers. Resource deliveries
// (HTTPTASKFLAG_ResourceID) complete in parallel; every other task keeps one lane,
// one at a time in the order the transfers finished, as on a single thread. Each
// task's own notifier calls keep their order: a task is completed by one thread at a
// time and goes back to a queue only for a retry.
//
// Transfers run on the transfer sets (HTTPTransferSets.h), each set's thread ends its
// own transfers (stalls, deadlines) and, when one finished, starts the next pending
// ones itself. A pass over a set runs without the lock; its callbacks take it only for
// a change of the announced sizes. Finished transfers go to the completion pool
// (HTTPCompletionPool.h). A body streamed to its file is written by the manager's
// writer thread ("HTTP Writer"); a completion waits for the body's last write before
// it judges and commits the file.

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "CoreHTTPManager/HTTPBodyPool.h"
#include "CoreHTTPManager/HTTPBodyWriter.h"
#include "CoreHTTPManager/HTTPCompletionPool.h"
#include "CoreHTTPManager/HTTPDelivery.h"
#include "CoreHTTPManager/HTTPStatistics.h"
#include "CoreHTTPManager/HTTPTask.h"
#include "CoreHTTPManager/HTTPTransferSets.h"
#include "CoreString/String.h"
#include "CoreTech/CoreTask/ConditionSignal.h"
#include "CoreTech/CoreTask/Thread.h"
#include "CoreTech/CoreTask/ThreadMutex.h"

class HTTPManager_c : public Thread_c, private HTTPCompletionHost_c, private HTTPTransferHost_c {
 public:
  // Receives one line of the resource manager's download log.
  using DownloadLogWriter_t = HTTPDelivery_c::DownloadLogWriter_t;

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
  // completion threads, which could only wait for themselves. With HTTPTASKFLAG_Sync,
  // returns once the task has ended (its notifier has run), or at once when it could
  // not start.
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

  // Starts a task: counts it, takes it out of its pending queue, and hands it to the
  // transfer layer unless it is in flight already. False when no transfer could be
  // had; the task then waits at the end of its pending queue.
  bool StartTask(HTTPTask_s* task);
  // Completion of a transfer that has left its processing list: result check, delivery,
  // retry policy, final failure. True when the task was queued again for a retry; false
  // when it has ended and was destroyed.
  bool FinishTask(HTTPTask_s* task);

  // Finished transfers waiting for a completion thread, and the most footprint
  // bytes charged at once (see HTTPCompletionPool_c).
  uint32_t GetCompletionBacklog() const { return m_Completion.GetCompletionBacklog(); }
  uint64_t GetPeakCompletionCharge() { return m_Completion.GetPeakCompletionCharge(); }
  HTTPCompletionPool_c& GetCompletionPool() { return m_Completion; }
  HTTPTransferSets_c& GetTransferSets() { return m_TransferSets; }
  HTTPBodyPool_c& GetBodyPool() { return m_BodyPool; }

  // ---- Configuration ----
  // The servers' bases, the retries allowed and the download log (see HTTPDelivery_c).
  void SetBaseURLs(const String& primary, const String& fallback) { m_Delivery.SetBaseURLs(primary, fallback); }
  void SetMaxRetries(uint32_t n) { m_Delivery.SetMaxRetries(n); }
  void SetDownloadLogWriter(DownloadLogWriter_t writer) { m_Delivery.SetDownloadLogWriter(writer); }
  HTTPDelivery_c& GetDelivery() { return m_Delivery; }
  // Ordinary transfers in flight at most, clamped to 1..16 (2 until set); also the
  // connections open at most (see HTTPTransferSets.h). A lower count wakes the
  // transfer threads, so that idle ones close the connections beyond their share.
  void SetMaxConcurrentTransfers(uint32_t n);
  uint32_t GetMaxConcurrentTransfers() const { return m_TransferSets.GetMaxConcurrentTransfers(); }
  // Bytes per second shared by the background transfers; 0 = no cap.
  void SetBackgroundBandwidth(uint32_t bytesPerSecond);
  uint32_t GetBackgroundBandwidth() const { return m_nBackgroundBandwidth.load(std::memory_order_relaxed); }

  // The result check and delivery preparation, once per attempt (HTTPDelivery_c).
  int PrepareFinish(HTTPTask_s* task) override { return m_Delivery.PrepareFinish(task); }

  // ---- Statistics ----
  // The counters the patch program shows, their sampling and the history.
  HTTPStatistics_c& GetStatistics() { return m_Statistics; }

  ThreadMutex_c& GetLock() { return m_Lock; }

  // ---- Transfer callbacks (a set's thread, inside its pass) ----
  // Appends a body chunk to the task and counts it; a short return aborts the transfer.
  static size_t WriteCallback(char* data, size_t size, size_t count, void* task);
  // Follows the response's Content-Length (forgotten at each status line) and reserves
  // the body for it.
  static size_t HeaderCallback(char* line, size_t size, size_t count, void* task);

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
  bool IsManagerThread() const override;
  // True on the manager's thread or the thread of one of its other transfer sets.
  bool IsTransferThread() const { return m_TransferSets.IsTransferThread(); }
  // Signals the wake event and wakes the transfer wait.
  void WakeThread() override;

  // FinishTask between the completion pool's BeginCompletion and EndCompletion, then the
  // task no longer counts as being completed.
  void CompleteTask(HTTPTask_s* task) override;
  // Signals the idle event when no task of the run is left. Under the lock.
  void SignalIfIdle();
  // A task beside the run has been destroyed (its destructor).
  friend struct HTTPTask_s;
  void BesideRunTaskEnded() { m_nBesideRunTasks.fetch_sub(1, std::memory_order_relaxed); }
  // Tasks beside the run in the queues, the lists and completion: raised under the lock
  // before such a task is queued, lowered when it is destroyed (after it left them).
  std::atomic<int> m_nBesideRunTasks{0};

  // ---- The transfer sets' work (a set's thread, under the lock unless said) ----
  // The loop of a set's own thread.
  void RunTransferSet(HTTPTransferSet_s& set, Thread_c& thread) override;
  uint32_t GetBackgroundTransfers() const override { return static_cast<uint32_t>(m_aProcessing[1].size()); }
  HTTPTask_s* TakeFinishedTransfer(void* handle) override;
  void BeginCompleting(HTTPTask_s* task, std::vector<HTTPTask_s*>& finished) override;
  // Adds the bytes the write callbacks counted to the statistics; under m_Lock.
  void FlushReceivedBytes() override { m_Statistics.FlushReceivedBytes(); }
  // Flushes each finished body and queues it for completion (completes it here when
  // no completion thread runs); empties `finished`.
  void HandToCompletion(std::vector<HTTPTask_s*>& finished);
  // Transfers a thread collected as it was told to stop, and bodies still queued for
  // completion at a stop: dropped without their notifiers; empties `finished`.
  void DropFinished(std::vector<HTTPTask_s*>& finished);
  // Starts the pending tasks that the limits allow, ordinary queue first.
  void StartPass(int64_t now);
  // Restarts the first transfer of `set` silent for longer than the stall time-out.
  void CheckStalls(HTTPTransferSet_s& set, int64_t now);
  // Ends the transfers of `set` past their deadline as failed attempts, into `finished`.
  void CheckDeadlines(HTTPTransferSet_s& set, int64_t now, std::vector<HTTPTask_s*>& finished);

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

  AutoResetEvent* m_pIdleEvent = nullptr;  // under m_Lock
  bool m_bLimitsPending = false;           // limits asked for on another thread; under the lock
  std::atomic<uint32_t> m_nBackgroundBandwidth{0};
  // Writes streamed bodies to their twins ("HTTP Writer"), started by Initialise and
  // stopped by Shutdown once no task is left.
  HTTPBodyWriter_c m_BodyWriter;
  HTTPBodyPool_c m_BodyPool;
  HTTPTransferSets_c m_TransferSets;
  HTTPStatistics_c m_Statistics;
  HTTPDelivery_c m_Delivery;
  HTTPCompletionPool_c m_Completion;

 private:
  HTTPTask_s* CreateTask();

  uint64_t m_nNextSerial = 1;  // under the lock
};
