#pragma once
// Blocks of ended memory bodies, kept for the next bodies instead of going back to the
// heap: at most k_nBodyPoolCount, each of at most k_nBodyPoolBlockLimit bytes,
// k_nBodyPoolBytes in all. Reused blocks are mapped already: memory the heap gives back
// to the system costs a page fault per page when a body fills it again (the download
// benchmark's slow rounds were those with the most faults). Under a lock of its own
// (taken after the manager's, never before it): completion threads give blocks back
// without waiting for a transfer thread's hold of the manager's lock.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

struct HTTPTask_s;

class HTTPBodyPool_c {
 public:
  HTTPBodyPool_c() = default;
  ~HTTPBodyPool_c() { FreeBodyPool(); }
  HTTPBodyPool_c(const HTTPBodyPool_c&) = delete;
  HTTPBodyPool_c& operator=(const HTTPBodyPool_c&) = delete;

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
  void FreeBodyPool();

 private:
  struct PooledBlock_s {
    void* m_pData;
    uint64_t m_nCapacity;
  };
  std::mutex m_BodyPoolLock;
  std::vector<PooledBlock_s> m_aBodyPool;
  uint64_t m_nBodyPoolBytes = 0;
};
