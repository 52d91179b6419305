#include "CoreTech/CoreTask/ConditionSignal.h"

#include "Platform/Kernel/ThreadId.h"

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t), "the counter is a plain word for the kernel");

void ConditionSignal_c::Wait(std::unique_lock<std::mutex>& lock) {
  // Counted as a waiter before the counter is read: a notify that the read misses
  // sees the waiter and wakes it (both sides are sequentially consistent).
  m_nWaiters.fetch_add(1);
  const uint32_t seen = m_nCount.load();
  lock.unlock();
  vkKernel_n::WaitOnAddress(reinterpret_cast<const uint32_t*>(&m_nCount), seen);
  m_nWaiters.fetch_sub(1);
  lock.lock();
}

void ConditionSignal_c::Notify(int count) {
  m_nCount.fetch_add(1);
  if (m_nWaiters.load() != 0) vkKernel_n::WakeOnAddress(reinterpret_cast<const uint32_t*>(&m_nCount), count);
}
