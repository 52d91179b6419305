#pragma once
// The engine's critical section: a recursive mutex that knows its owner, so that
// ownership can be asserted. The owning thread may lock again and must unlock as
// often. A thread that finds it taken spins a little before it sleeps.

#include <atomic>
#include <cstdint>
#include <mutex>

#include "Platform/Kernel/ThreadId.h"

class ThreadMutex_c {
 public:
  ThreadMutex_c() = default;
  ThreadMutex_c(const ThreadMutex_c&) = delete;
  ThreadMutex_c& operator=(const ThreadMutex_c&) = delete;

  void Lock();
  bool TryLock();
  void Unlock();

  bool IsLocked() const { return m_nOwner.load(std::memory_order_acquire) != 0; }
  bool IsLockedByThread(uint32_t threadId) const { return m_nOwner.load(std::memory_order_acquire) == threadId; }
  bool IsLockedByCurrentThread() const;
  // The owner's thread id, 0 when unlocked.
  uint32_t GetOwnerThreadId() const { return m_nOwner.load(std::memory_order_acquire); }

 private:
  std::recursive_mutex m_Mutex;
  std::atomic<uint32_t> m_nOwner{0};
  int32_t m_nCount = 0;  // touched by the owner only
};

// Holds a ThreadMutex_c for a scope.
class ThreadMutexLock_c {
 public:
  explicit ThreadMutexLock_c(ThreadMutex_c& mutex) : m_Mutex(mutex) { m_Mutex.Lock(); }
  ~ThreadMutexLock_c() { m_Mutex.Unlock(); }
  ThreadMutexLock_c(const ThreadMutexLock_c&) = delete;
  ThreadMutexLock_c& operator=(const ThreadMutexLock_c&) = delete;

 private:
  ThreadMutex_c& m_Mutex;
};

// The calling thread's 32-bit id (the kernel thread id).
inline uint32_t GetCurrentThreadIdU32() { return static_cast<uint32_t>(vkKernel_n::CurrentThreadId()); }
