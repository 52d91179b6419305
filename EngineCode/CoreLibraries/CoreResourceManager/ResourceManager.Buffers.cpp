// The resource manager's pool of spare resource buffers.

#include "CoreResourceManager/ResourceManager.h"

#include "CoreResourceDatabase/ResourceBuffer.h"

namespace {
// Spare buffers wait in one list guarded by m_BufferPoolLock: acquiring takes the last one or
// allocates, and recycling either resets a buffer and puts it back or deletes it. Two limits
// decide that, one on a single buffer's capacity and one on the summed capacity of the list.
constexpr uint32_t k_nNeverPooledFlags = IOBUFFERFLAG_FixedSize | IOBUFFERFLAG_External | IOBUFFERFLAG_Aligned;
static_assert(k_nNeverPooledFlags == 0x4300);
}  // namespace

ResourceBuffer* ResourceManager_c::AcquireResourceBuffer() {
  ResourceBuffer* buffer = nullptr;
  {
    ThreadMutexLock_c lock(m_BufferPoolLock);
    if (!m_cBufferPool.IsEmpty()) {
      buffer = m_cBufferPool.Back();
      m_cBufferPool.PopBack();
    }
  }
  // A new buffer never comes back null: a failed allocation ends in the out-of-memory report.
  if (buffer == nullptr) buffer = new ResourceBuffer();
  buffer->AddRef();
  return buffer;
}

void ResourceManager_c::RecycleResourceBuffer(ResourceBuffer* buffer) {
  if (buffer->AnyFlagsSet(k_nNeverPooledFlags) || buffer->GetCapacity() > m_nMaxPooledBufferSize) {
    delete buffer;
    return;
  }
  {
    ThreadMutexLock_c lock(m_BufferPoolLock);
    uint32_t pooled = 0;
    for (uint32_t i = 0; i < m_cBufferPool.Size(); ++i) pooled += uint32_t(m_cBufferPool[i]->GetCapacity());
    // The addition is done in 64 bits so that it cannot wrap, and a buffer that fills the limit
    // exactly still goes in.
    if (uint64_t(pooled) + buffer->GetCapacity() <= m_nBufferPoolLimit) {
      buffer->Reset(false);  // memory kept: position, size and region offset 0
      // A push that fails falls through to the delete below.
      if (m_cBufferPool.PushBack(buffer)) return;
    }
  }
  delete buffer;
}

void ResourceManager_c::ClearBufferPool() {
  ThreadMutexLock_c lock(m_BufferPoolLock);
  m_cBufferPool.Clear(false);
}

uint32_t ResourceManager_c::GetBufferPoolCount() {
  ThreadMutexLock_c lock(m_BufferPoolLock);
  return m_cBufferPool.Size();
}

void ResourceManager_c::SetBufferPoolLimitsForTests(uint32_t poolLimit, uint32_t maxPooledBufferSize) {
  // Zero puts the built-in limit back.
  m_nBufferPoolLimit = poolLimit ? poolLimit : k_nBufferPoolLimit;
  m_nMaxPooledBufferSize = maxPooledBufferSize ? maxPooledBufferSize : k_nMaxPooledBufferSize;
}
