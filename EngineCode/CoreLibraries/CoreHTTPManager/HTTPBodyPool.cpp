// The pool of body blocks.

#include "CoreHTTPManager/HTTPBodyPool.h"

#include <bit>
#include <cstdlib>

#include "CoreHTTPManager/HTTPTask.h"

void HTTPBodyPool_c::ReserveBody(HTTPTask_s* task, uint64_t bytes) {
  if (task->GetCapacity() >= bytes) return;
  if (task->GetCapacity() == 0 && task->GetAlignment() == 0 && !task->AnyFlagsSet(IOBUFFERFLAG_PageAllocated)) {
    void* block = nullptr;
    uint64_t capacity = 0;
    {
      std::lock_guard<std::mutex> lock(m_BodyPoolLock);
      auto best = m_aBodyPool.end();
      for (auto it = m_aBodyPool.begin(); it != m_aBodyPool.end(); ++it)
        if (it->m_nCapacity >= bytes && (best == m_aBodyPool.end() || it->m_nCapacity < best->m_nCapacity)) best = it;
      if (best != m_aBodyPool.end()) {
        block = best->m_pData;
        capacity = best->m_nCapacity;
        m_nBodyPoolBytes -= capacity;
        m_aBodyPool.erase(best);
      }
    }
    // A body the pool may keep gets a heap block of its own from the start (the
    // smallest blocks would otherwise come from the buffers' shared pool, which the
    // pool here cannot take back).
    if (!block && bytes <= k_nBodyPoolBlockLimit) {
      capacity = BodyBlockCapacity(bytes);
      block = malloc(static_cast<size_t>(capacity));
    }
    if (block) {
      task->AttachMemory(block, capacity, true);  // a heap block, as Reserve makes them
      task->SetSize(0);
      return;
    }
  }
  task->Reserve(bytes);
}

void HTTPBodyPool_c::RecycleBody(HTTPTask_s* task) {
  // Only plain heap blocks of our own (not views, pool elements, pages or aligned blocks).
  if (!task->AnyFlagsSet(IOBUFFERFLAG_Malloc) || task->AnyFlagsSet(IOBUFFERFLAG_External) || task->GetCapacity() == 0 ||
      task->GetCapacity() > k_nBodyPoolBlockLimit)
    return;
  std::lock_guard<std::mutex> lock(m_BodyPoolLock);
  if (m_aBodyPool.size() >= k_nBodyPoolCount || m_nBodyPoolBytes + task->GetCapacity() > k_nBodyPoolBytes) return;
  uint64_t capacity = 0;
  void* block = task->DetachMemory(nullptr, &capacity, nullptr, nullptr);
  if (!block) return;
  m_aBodyPool.push_back({block, capacity});
  m_nBodyPoolBytes += capacity;
}

uint64_t HTTPBodyPool_c::BodyBlockCapacity(uint64_t bytes) {
  uint64_t step = IOBuffer::k_nGrowStep;
  if (bytes > (1ull << 20)) step = std::bit_floor(bytes) / 4;
  return (bytes + step - 1) / step * step;
}

size_t HTTPBodyPool_c::GetPooledBodyCount() {
  std::lock_guard<std::mutex> lock(m_BodyPoolLock);
  return m_aBodyPool.size();
}

void HTTPBodyPool_c::FreeBodyPool() {
  std::lock_guard<std::mutex> lock(m_BodyPoolLock);
  for (const PooledBlock_s& block : m_aBodyPool) free(block.m_pData);
  m_aBodyPool.clear();
  m_nBodyPoolBytes = 0;
}
