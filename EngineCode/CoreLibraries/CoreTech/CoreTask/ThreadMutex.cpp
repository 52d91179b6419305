#include "CoreTech/CoreTask/ThreadMutex.h"

namespace {
// The engine's locks are held for microseconds: a thread that finds one taken
// first spins for about as long, since going to sleep and being woken costs more
// and leaves the lock unused meanwhile.
constexpr int k_nSpins = 1000;

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}
}  // namespace

void ThreadMutex_c::Lock() {
  if (!m_Mutex.try_lock()) {
    bool locked = false;
    for (int i = 0; i < k_nSpins && !locked; ++i) {
      CpuRelax();
      if (m_nOwner.load(std::memory_order_relaxed) == 0) locked = m_Mutex.try_lock();
    }
    if (!locked) m_Mutex.lock();
  }
  if (m_nCount++ == 0) m_nOwner.store(GetCurrentThreadIdU32(), std::memory_order_release);
}

bool ThreadMutex_c::TryLock() {
  if (!m_Mutex.try_lock()) return false;
  if (m_nCount++ == 0) m_nOwner.store(GetCurrentThreadIdU32(), std::memory_order_release);
  return true;
}

void ThreadMutex_c::Unlock() {
  if (--m_nCount == 0) m_nOwner.store(0, std::memory_order_release);
  m_Mutex.unlock();
}

bool ThreadMutex_c::IsLockedByCurrentThread() const { return IsLockedByThread(GetCurrentThreadIdU32()); }
