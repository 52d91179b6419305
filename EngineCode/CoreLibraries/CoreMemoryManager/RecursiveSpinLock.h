#pragma once
// A recursive lock for short sections: the owning thread may enter again; other
// threads spin briefly and then yield. Taking it once and giving it back write
// only the owner word (the depth counts re-entries only). While the
// process has only one thread (no thread was ever started) taking the lock is a
// plain store: nobody can contend, and only the owner itself could start a thread.

#include <atomic>
#include <cstdint>

#include "Platform/Kernel/ThreadId.h"

class RecursiveSpinLock_c {
 public:
  void lock() {
    const void* me = Self();
    if (m_pOwner.load(std::memory_order_relaxed) == me) {
      ++m_nDepth;
      return;
    }
    if (vkKernel_n::IsSingleThreaded()) {
      m_pOwner.store(me, std::memory_order_relaxed);
      return;
    }
    for (uint32_t tries = 0;; ++tries) {
      const void* expected = nullptr;
      if (m_pOwner.load(std::memory_order_relaxed) == nullptr &&
          m_pOwner.compare_exchange_weak(expected, me, std::memory_order_acquire))
        break;
      if (tries < 64)
        __builtin_ia32_pause();
      else
        vkKernel_n::YieldThread();
    }
  }
  void unlock() {
    if (m_nDepth == 0)
      m_pOwner.store(nullptr, std::memory_order_release);
    else
      --m_nDepth;
  }

 private:
  static const void* Self() {
    static thread_local char t_marker;
    return &t_marker;
  }
  std::atomic<const void*> m_pOwner{nullptr};
  uint32_t m_nDepth = 0;  // re-entries beyond the first
};
