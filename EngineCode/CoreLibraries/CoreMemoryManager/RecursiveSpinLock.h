#pragma once
// A recursive lock for short sections: the owning thread may enter again; other
// threads spin briefly and then yield (AcquireSpinWord). Taking it once and
// giving it back write only the owner word (the depth counts re-entries only).

#include <atomic>
#include <cstdint>

#include "Platform/Kernel/ThreadId.h"

// Moves `word` from `unlocked` to `locked` with acquire order. A waiter tests
// before each exchange, so it reads its own copy of the line instead of taking
// it from the holder on every try; it spins briefly, then yields between tries.
// While the process has only one thread this is a plain store: nobody can
// contend, and only the holder itself could start a thread.
template <class T>
inline void AcquireSpinWord(std::atomic<T>& word, T unlocked, T locked) {
  if (vkKernel_n::IsSingleThreaded()) {
    word.store(locked, std::memory_order_relaxed);
    return;
  }
  for (uint32_t tries = 0;; ++tries) {
    T expected = unlocked;
    if (word.load(std::memory_order_relaxed) == unlocked &&
        word.compare_exchange_weak(expected, locked, std::memory_order_acquire, std::memory_order_relaxed))
      return;
    if (tries < 64)
      __builtin_ia32_pause();
    else
      vkKernel_n::YieldThread();
  }
}

class RecursiveSpinLock_c {
 public:
  void lock() {
    const void* me = Self();
    if (m_pOwner.load(std::memory_order_relaxed) == me) {
      ++m_nDepth;
      return;
    }
    AcquireSpinWord<const void*>(m_pOwner, nullptr, me);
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
