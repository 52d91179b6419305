#include "CoreTech/CoreTask/ThreadMutex.h"

void ThreadMutex_c::Lock() {
  m_Mutex.lock();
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
