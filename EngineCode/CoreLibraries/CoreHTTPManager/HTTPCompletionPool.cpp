// The completion threads: finished transfers are checked, stored and notified here,
// off the transfer thread, so that hashing or writing a body never stops a transfer.
//
// Resource deliveries (HTTPTASKFLAG_ResourceID) complete in parallel: their notifier
// checks the digest without any lock and stores under the source lock. Every other
// task goes through one lane, in the order the transfers finished and one at a time,
// as when every notifier ran on the transfer thread: those notifiers (the patch
// thread's, packs, patches, files) were written for that.
//
// A thread that takes a resource body not yet hashed also takes the others waiting,
// hashes them all in one multi-lane pass (in the domain the database's insert checks),
// and puts the others back at the front of the queue, their digests with them. A
// thread that takes a hashed body while few hashed ones are left hashes the next batch
// first, so that hashing overlaps the others' stores instead of stopping all of them.
//
// In order, under these markers: "Thread counts and the budget"; "Threads" (their
// loop, start and stop); "The queue" (queueing, taking, digest batches); "Holds" (what
// a task being completed holds of the pool).

#include "CoreHTTPManager/HTTPCompletionPool.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

#include "CoreDebug/DebugPrint.h"
#include "CoreHTTPManager/HTTPDelivery.h"
#include "CoreHTTPManager/HTTPTask.h"
#include "CoreIO/Codec/IOCompression.h"
#include "CoreIO/Codec/MD5MultiBuffer.h"
#include "CoreMemoryManager/CodeName.h"
#include "CoreTech/CoreTask/Thread.h"
#include "Platform/Kernel/Threads.h"

namespace {
constexpr const char* k_Channel = "HTTPManager";
constexpr uint32_t k_MinThreads = 2;
constexpr uint32_t k_MaxThreads = 4;

thread_local const HTTPCompletionPool_c* t_pCompletingFor = nullptr;
std::atomic<uint64_t> s_nCompletionBudget{HTTPCompletionPool_c::k_nCompletionBudget};

bool IsParallel(const HTTPTask_s* task) { return task->HasTaskFlags(HTTPTASKFLAG_ResourceID); }
}  // namespace

class HTTPCompletionPool_c::CompletionThread_c : public Thread_c {
 public:
  explicit CompletionThread_c(HTTPCompletionPool_c& pool) : m_Pool(pool) {}
  ~CompletionThread_c() override { Stop(); }

 protected:
  int Run() override;

 private:
  HTTPCompletionPool_c& m_Pool;
};

HTTPCompletionPool_c::HTTPCompletionPool_c(HTTPCompletionHost_c& host) : m_Host(host) {}

HTTPCompletionPool_c::~HTTPCompletionPool_c() = default;

// ---- Thread counts and the budget ----

uint32_t HTTPCompletionPool_c::GetCompletionThreadCount(uint32_t connections) {
  if (const uint32_t set = CountFromEnvironment("VK_HTTP_COMPLETION_THREADS", 16)) return set;
  return CompletionThreadsFor(connections, vkKernel_n::ProcessorCount());
}

uint32_t HTTPCompletionPool_c::CompletionThreadsFor(uint32_t connections, uint32_t cores) {
  // The work grows with the bodies a second, so with the connections. On 8 cores
  // (20,000 bodies of about 50 KiB, and 2,000 of 64 KiB-4 MiB at 8 connections) two
  // threads were faster than three at 5 connections (the transfer threads then set the
  // pace and the third one only meets them on the locks), three faster than two at 8
  // and 16 (two ran busy all along), four slower than three.
  const uint32_t most = std::clamp<uint32_t>(cores * 3 / 8, k_MinThreads, k_MaxThreads);
  return std::clamp<uint32_t>((connections + 2) / 3, k_MinThreads, most);
}

uint32_t HTTPCompletionPool_c::GetRunningCompletionThreads() {
  std::lock_guard<std::mutex> lock(m_CompletionLock);
  return static_cast<uint32_t>(m_aCompletionThreads.size());
}

bool HTTPCompletionPool_c::IsCompletionThread() const { return t_pCompletingFor == this; }

uint64_t HTTPCompletionPool_c::CompletionFootprint(HTTPTask_s* task) {
  if (task->IsBodyStreamed()) return 0;
  const uint64_t size = task->GetSize();
  uint32_t tag = 0, declared = 0;
  if (!IOCompression::ReadInflateHeader(task->GetData(), static_cast<size_t>(size), tag, declared)) return size;
  const uint64_t inflated = std::min<uint64_t>(declared, k_HTTPDefaultSizeLimit);
  if (!HTTPDelivery_c::InflatesInPieces(task)) return size + inflated;
  task->Seek(0, 0);
  return size + std::min(inflated, k_HTTPInflatedPieceBytes + IOCompression::PieceDecodeMemory(*task));
}

void HTTPCompletionPool_c::SetCompletionBudgetForTests(uint64_t bytes) { s_nCompletionBudget.store(bytes); }

uint64_t HTTPCompletionPool_c::GetCompletionCharge() {
  std::lock_guard<std::mutex> lock(m_CompletionLock);
  return m_nBudgetInUse;
}

uint64_t HTTPCompletionPool_c::GetPeakCompletionCharge() {
  std::lock_guard<std::mutex> lock(m_CompletionLock);
  return m_nBudgetPeak;
}

bool HTTPCompletionPool_c::ChargeBudget(HTTPTask_s* task) {
  if (task->m_bBudgetCharged) return true;
  const uint64_t footprint = task->m_nCompletionFootprint;
  if (m_nBudgetInUse != 0 && m_nBudgetInUse + footprint > s_nCompletionBudget.load()) return false;
  m_nBudgetInUse += footprint;
  m_nBudgetPeak = std::max(m_nBudgetPeak, m_nBudgetInUse);
  task->m_bBudgetCharged = true;
  return true;
}

// ---- Threads ----

int HTTPCompletionPool_c::CompletionThread_c::Run() {
  CodeNameScope_c codeName(e_CodeName_HTTPManager);
  SetName("HTTP Completion");
  t_pCompletingFor = &m_Pool;
  while (HTTPTask_s* task = m_Pool.TakeCompletion()) m_Pool.m_Host.CompleteTask(task);
  t_pCompletingFor = nullptr;
  return 0;
}

void HTTPCompletionPool_c::StartCompletionThreads(bool more, uint32_t connections) {
  std::lock_guard<std::mutex> lock(m_CompletionLock);
  // Without threads the transfers complete on the manager's thread, one set of them:
  // none start later (the one lane's order would not hold over the change), nor while
  // the threads stop.
  if (m_bCompletionStop || m_aCompletionThreads.empty() == more) return;
  const uint32_t count = GetCompletionThreadCount(connections);
  while (m_aCompletionThreads.size() < count) {
    auto thread = std::make_unique<CompletionThread_c>(*this);
    if (!thread->Start(false)) break;
    m_aCompletionThreads.push_back(std::move(thread));
  }
  if (m_aCompletionThreads.empty())
    dbPrint(DB_ERROR, k_Channel, "No completion thread could be started; transfers complete on the download thread.");
}

std::vector<HTTPTask_s*> HTTPCompletionPool_c::StopCompletionThreads() {
  std::vector<HTTPTask_s*> cancelled;
  std::vector<std::unique_ptr<CompletionThread_c>> threads;
  {
    std::lock_guard<std::mutex> lock(m_CompletionLock);
    m_bCompletionStop = true;
    cancelled.assign(m_CompletionQueue.begin(), m_CompletionQueue.end());
    m_CompletionQueue.clear();
    threads.swap(m_aCompletionThreads);
    m_nBacklogTasks = 0;
    m_nBacklogBytes = 0;
  }
  m_CompletionReady.NotifyAll();
  // Each waits for the completion it is running, then leaves.
  for (auto& thread : threads) thread->Stop();
  threads.clear();
  std::lock_guard<std::mutex> lock(m_CompletionLock);
  // Bodies a thread hashed with its own and put back meanwhile.
  cancelled.insert(cancelled.end(), m_CompletionQueue.begin(), m_CompletionQueue.end());
  m_CompletionQueue.clear();
  m_bCompletionStop = false;
  m_bLaneBusy = false;
  m_nBudgetInUse = 0;
  return cancelled;
}

// ---- The queue ----

bool HTTPCompletionPool_c::QueueCompletion(HTTPTask_s* task) {
  // Outside the lock: a body inflated in pieces is told by its first inflated bytes.
  const uint64_t footprint = CompletionFootprint(task);
  {
    std::lock_guard<std::mutex> lock(m_CompletionLock);
    if (m_aCompletionThreads.empty() || m_bCompletionStop) return false;
    task->m_nCompletionFootprint = footprint;
    task->m_bBudgetCharged = false;
    m_CompletionQueue.push_back(task);
    m_nBacklogTasks += 1;
    m_nBacklogBytes += task->m_nCompletionFootprint;
  }
  m_CompletionReady.NotifyOne();
  return true;
}

HTTPTask_s* HTTPCompletionPool_c::TakeCompletion() {
  HTTPTask_s* task = nullptr;
  std::vector<HTTPTask_s*> batch;
  bool wasFull = false;
  {
    std::unique_lock<std::mutex> lock(m_CompletionLock);
    for (;;) {
      if (m_bCompletionStop) return nullptr;
      // The first task that may run and is charged already, or fits the budget while
      // no earlier one waits for room.
      auto it = m_CompletionQueue.begin();
      for (bool admitting = true; it != m_CompletionQueue.end(); ++it) {
        HTTPTask_s* t = *it;
        if (!IsParallel(t) && m_bLaneBusy) continue;
        if (t->m_bBudgetCharged) break;
        if (!admitting) continue;
        if (ChargeBudget(t)) break;
        admitting = false;
      }
      if (it != m_CompletionQueue.end()) {
        task = *it;
        m_CompletionQueue.erase(it);
        if (!IsParallel(task)) m_bLaneBusy = true;
        break;
      }
      m_CompletionReady.Wait(lock);
    }
    // The others stay counted as waiting: they come back once hashed.
    if (IsParallel(task) && (!task->m_bPrepared || ShouldDigestAhead())) TakeDigestBatch(batch);
    if (!batch.empty()) m_nDigestsRunning += 1;
    wasFull = IsBacklogFull();
    m_nBacklogTasks -= 1;
    m_nBacklogBytes -= std::min<uint64_t>(m_nBacklogBytes.load(), task->m_nCompletionFootprint);
  }
  // Starts held back by the backlog may go on.
  if (wasFull && !IsBacklogFull()) m_Host.WakeThread();
  if (!batch.empty()) {
    batch.push_back(task);
    DigestBatch(batch);
    batch.pop_back();
    {
      std::lock_guard<std::mutex> lock(m_CompletionLock);
      m_nDigestsRunning -= 1;
      m_CompletionQueue.insert(m_CompletionQueue.begin(), batch.begin(), batch.end());
    }
    m_CompletionReady.NotifyAll();
  }
  return task;
}

bool HTTPCompletionPool_c::ShouldDigestAhead() const {
  if (m_nDigestsRunning != 0) return false;
  // Hashed bodies go back to the front of the queue: look there, up to two batches.
  size_t hashed = 0, unhashed = 0, seen = 0;
  for (auto it = m_CompletionQueue.begin(); it != m_CompletionQueue.end() && seen < 2 * k_nMaxDigestBatch;
       ++it, ++seen) {
    if (!IsParallel(*it)) continue;
    if ((*it)->m_bPrepared && ++hashed >= k_nMaxDigestBatch) return false;
    unhashed += !(*it)->m_bPrepared;
  }
  // A body alone is left to its notifier, as when it is taken.
  return unhashed >= 2;
}

void HTTPCompletionPool_c::TakeDigestBatch(std::vector<HTTPTask_s*>& batch) {
  for (auto it = m_CompletionQueue.begin(); it != m_CompletionQueue.end() && batch.size() + 1 < k_nMaxDigestBatch;) {
    if (IsParallel(*it) && !(*it)->m_bPrepared) {
      if (!ChargeBudget(*it)) break;
      batch.push_back(*it);
      it = m_CompletionQueue.erase(it);
    } else {
      ++it;
    }
  }
}

void HTTPCompletionPool_c::DigestBatch(const std::vector<HTTPTask_s*>& batch) {
  std::vector<HTTPTask_s*> owners;
  std::vector<MD5Message_t> messages;
  for (HTTPTask_s* task : batch) {
    // A body hashed as it inflated has its digest already.
    if (m_Host.PrepareFinish(task) != HTTPTASKRESULT_Done || task->IsBodyStreamed() || task->m_BodyDigest.m_bComputed)
      continue;
    task->Seek(0, 0);
    if (IOCompression::IsDigestOverDecompressed(*task)) {
      // Hashed as it inflates, with no copy; a body that does not decompress is left
      // to its notifier, which reports it.
      if (DigestResourceBody(*task, task->m_BodyDigest.m_Digest, k_HTTPDefaultSizeLimit))
        task->m_BodyDigest.m_bComputed = true;
      task->Seek(0, 0);
      continue;
    }
    owners.push_back(task);
    messages.push_back({task->GetData(), static_cast<size_t>(task->GetSize())});
  }
  std::vector<MD5Digest_t> digests(messages.size());
  MD5MultiBuffer_c::Digest(messages.data(), messages.size(), digests.data());
  for (size_t i = 0; i < owners.size(); ++i) {
    owners[i]->m_BodyDigest.m_Digest = digests[i];
    owners[i]->m_BodyDigest.m_bComputed = true;
    owners[i]->Seek(0, 0);
  }
}

bool HTTPCompletionPool_c::IsBacklogFull() const {
  return m_nBacklogTasks.load(std::memory_order_relaxed) >= k_nMaxBacklogTasks ||
         m_nBacklogBytes.load(std::memory_order_relaxed) >= k_nMaxBacklogBytes;
}

// ---- Holds ----

HTTPCompletionPool_c::Hold_s HTTPCompletionPool_c::BeginCompletion(HTTPTask_s* task) {
  Hold_s hold;
  hold.m_bLane = IsCompletionThread() && !IsParallel(task);
  hold.m_nCharge = task->m_bBudgetCharged ? task->m_nCompletionFootprint : 0;
  task->m_bBudgetCharged = false;
  return hold;
}

void HTTPCompletionPool_c::EndCompletion(const Hold_s& hold) {
  if (!hold.m_bLane && hold.m_nCharge == 0) return;
  bool waiting = false;
  {
    std::lock_guard<std::mutex> lock(m_CompletionLock);
    if (hold.m_bLane) m_bLaneBusy = false;
    m_nBudgetInUse -= std::min(m_nBudgetInUse, hold.m_nCharge);
    // Only a queued task can have waited for the lane or the budget.
    waiting = !m_CompletionQueue.empty();
  }
  if (waiting) m_CompletionReady.NotifyAll();
}
