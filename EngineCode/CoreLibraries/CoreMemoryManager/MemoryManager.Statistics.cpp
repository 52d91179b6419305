// The call counters: each thread's local counts and the shared totals they
// are reported to every k_nCounterBatch calls, when the thread reads them and
// when it ends, added up with the thread caches' inline figures when read.
#include "CoreMemoryManager/MemoryManager.h"

#include <atomic>

#include "CoreMemoryManager/MemoryManagerInternal.h"

namespace MemoryManager_n {

// Constant-initialised, so a thread can use its counters without an initialisation check.
[[gnu::tls_model("local-exec")]] constinit thread_local LocalCounters_s t_Counters = {};

namespace {

// On a cache line of their own: every thread's flush writes them.
struct alignas(64) SharedCounters_s {
  std::atomic<uint64_t> m_nAllocations{0};
  std::atomic<uint64_t> m_nFrees{0};
  std::atomic<uint32_t> m_nLastRequest{0};
  std::atomic<uint32_t> m_nLastFailedRequest{0};
  std::atomic<uint64_t> m_nLookups{0};
  std::atomic<uint64_t> m_nLookupMisses{0};
};
SharedCounters_s g_Shared;
std::atomic<uint64_t>& g_nAllocations = g_Shared.m_nAllocations;
std::atomic<uint64_t>& g_nFrees = g_Shared.m_nFrees;
std::atomic<uint32_t>& g_nLastRequest = g_Shared.m_nLastRequest;
std::atomic<uint32_t>& g_nLastFailedRequest = g_Shared.m_nLastFailedRequest;
std::atomic<uint64_t>& g_nLookups = g_Shared.m_nLookups;
std::atomic<uint64_t>& g_nLookupMisses = g_Shared.m_nLookupMisses;

// Reports a thread's remaining counts when the thread ends.
struct CounterFlusher_s {
  bool m_bArmed = false;
  ~CounterFlusher_s() {
    if (m_bArmed) t_Counters.Flush();
  }
};
thread_local CounterFlusher_s t_CounterFlusher;

}  // namespace

// Moves the local counts into the shared totals and zeroes them, so nothing is added twice.
// Relaxed order is enough, as no other data depends on these figures.
void LocalCounters_s::Flush() {
  // 0 means no request since the last flush; storing it would wipe another thread's value.
  if (m_nLastRequest != 0) g_nLastRequest.store(static_cast<uint32_t>(m_nLastRequest), std::memory_order_relaxed);
  m_nLastRequest = 0;
  if (m_nAllocations) g_nAllocations.fetch_add(m_nAllocations, std::memory_order_relaxed);
  if (m_nFrees) g_nFrees.fetch_add(m_nFrees, std::memory_order_relaxed);
  if (m_nLookups) g_nLookups.fetch_add(m_nLookups, std::memory_order_relaxed);
  if (m_nLookupMisses) g_nLookupMisses.fetch_add(m_nLookupMisses, std::memory_order_relaxed);
  m_nAllocations = m_nFrees = m_nLookups = m_nLookupMisses = 0;
}

void LocalCounters_s::FlushAndArm() {
  if (!m_bArmed) {
    // Writing to the flusher also gets its destructor registered for this thread. The flag in
    // t_Counters spares later batches this step.
    t_CounterFlusher.m_bArmed = true;
    m_bArmed = true;
  }
  m_nUntilFlush = k_nCounterBatch;
  Flush();
}

void ResetCounters() {
  // Empties the calling thread's counts first, or they would reappear in the totals at its next
  // flush.
  t_Counters.Flush();
  g_nAllocations = 0;
  g_nFrees = 0;
  g_nLastRequest = 0;
  g_nLastFailedRequest = 0;
  g_nLookups = 0;
  g_nLookupMisses = 0;
}

// Stored directly in the shared figures, not batched, so other threads can see it without a flush.
void RecordFailedRequest(uint32_t size) { g_nLastFailedRequest.store(size, std::memory_order_relaxed); }

// Adds to the caller's figures. The sums are signed because they can be negative: a block the
// general path takes from a cache of 16 leaves 15 moved and 15 held, and its inline free makes 16
// held, which counts as -1.
void ManagerInternal::AddFastLiveFigures(int64_t* io_pCount, int64_t* io_pBytes) {
  const FastCounts_s fast = SumFastCounts();
  *io_pCount += fast.m_nLiveCount;
  *io_pBytes += fast.m_nLiveBytes;
}

// Inline frees are added to the lookups as well, since each found its block through the address
// map: 10 shared lookups and 5 inline frees give 15. They never miss, so the misses need no such
// addition. The values are loaded one after another, not as one snapshot.
Counters_s GetCounters() {
  t_Counters.Flush();
  const FastCounts_s fast = SumFastCounts();
  return {g_nAllocations.load() + fast.m_nAllocations,
          g_nFrees.load() + fast.m_nFrees,
          g_nLastRequest.load(),
          g_nLastFailedRequest.load(),
          g_nLookups.load() + fast.m_nFrees,
          g_nLookupMisses.load()};
}

}  // namespace MemoryManager_n
