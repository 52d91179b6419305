// Resource buffers, their block pool and the resource manager's pool of spare buffers.

#include "CoreResourceManager/ResourceBuffer.h"

#include <new>

#include "CoreDebug/Assert.h"
#include "CoreMemoryManager/MemoryManager.h"
#include "CoreMemoryManager/MemoryPool.h"
#include "CoreResourceManager/ResourceManager.h"

namespace {
const char k_Src[] = "ResourceBuffer";
// Buffers with any of these flags are deleted on release instead of being kept as spares.
constexpr uint32_t k_nNeverPooledFlags = IOBUFFERFLAG_FixedSize | IOBUFFERFLAG_External | IOBUFFERFLAG_Aligned;
// Stops the build if one of the flags changes its value.
static_assert(k_nNeverPooledFlags == 0x4300);

std::atomic<ResourceBuffer::BlockAllocator_t> g_pBlockAllocator{nullptr};
}  // namespace

// Aligned is one of the never-pooled flags; left set, it would keep every released buffer out of
// the pool.
ResourceBuffer::ResourceBuffer() { ClearFlags(IOBUFFERFLAG_Aligned); }

ResourceBuffer::~ResourceBuffer() = default;

// Either returns a usable block or throws, so callers need no null check.
void* ResourceBuffer::operator new(size_t size) {
  const BlockAllocator_t allocator = g_pBlockAllocator.load();
  void* block = allocator ? allocator(uint32_t(size)) : AllocateFromSystemPool(e_SystemPool_ResourceBuffer, uint32_t(size));
  if (block == nullptr) {
    vkReportAt("pBuffer != NULL\nFailed to allocate resource buffer", k_Src, 1, e_AssertReturnOnDebug);
    // Callers write through the buffer: no null ever leaves here.
    MemoryManager_n::ReportOutOfMemory();
    throw std::bad_alloc();
  }
  return block;
}

void ResourceBuffer::operator delete(void* p) { FreeToSystemPool(e_SystemPool_ResourceBuffer, p); }

void ResourceBuffer::SetBlockAllocatorForTests(BlockAllocator_t allocator) { g_pBlockAllocator.store(allocator); }

// fetch_sub returns the count before the decrement, so exactly one caller sees 1 and disposes of
// the buffer. With two holders the first goes from 2 to 1 and returns, the second from 1 to 0 and
// recycles.
void ResourceBuffer::Release() {
  if (!vkCheckAt(m_nRefCount.load(std::memory_order_acquire) != 0, "vkAtomicRead( &m_nRefCount )", k_Src, 2)) return;
  if (m_nRefCount.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  if (ResourceManager_c* manager = ResourceManager_c::GetInstance())
    manager->RecycleResourceBuffer(this);
  else
    delete this;
}

ResourceBufferHandle_t::ResourceBufferHandle_t() {
  if (ResourceManager_c* manager = ResourceManager_c::GetInstance()) {
    m_pBuffer = manager->AcquireResourceBuffer();
  } else {
    m_pBuffer = new ResourceBuffer();
    m_pBuffer->AddRef();
  }
}

// No null check is needed for a handle built by the constructor above, which always leaves a
// buffer with one reference.
ResourceBufferHandle_t::~ResourceBufferHandle_t() { m_pBuffer->Release(); }

// The lock covers only the pool, not the allocation. A spare buffer comes back with count 0 from
// its last Release, so it needs the same AddRef as a new one.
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

// With a limit of 1000 and 700 bytes pooled, a buffer of 300 is kept and one of 301 is deleted.
// Capacity counts, not size, since that is the memory a spare holds on to.
void ResourceManager_c::RecycleResourceBuffer(ResourceBuffer* buffer) {
  if (buffer->AnyFlagsSet(k_nNeverPooledFlags) || buffer->GetCapacity() > m_nMaxPooledBufferSize) {
    delete buffer;
    return;
  }
  {
    ThreadMutexLock_c lock(m_BufferPoolLock);
    uint32_t pooled = 0;
    for (uint32_t i = 0; i < m_cBufferPool.Size(); ++i) pooled += uint32_t(m_cBufferPool[i]->GetCapacity());
    if (uint64_t(pooled) + buffer->GetCapacity() <= m_nBufferPoolLimit) {
      buffer->Reset(false);  // memory kept: position, size and region offset 0
      // Once pushed, the buffer may be taken by another thread, so it must not be touched again. A
      // failed push falls through to the delete.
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

// Zero restores the built-in default for that limit.
void ResourceManager_c::SetBufferPoolLimitsForTests(uint32_t poolLimit, uint32_t maxPooledBufferSize) {
  m_nBufferPoolLimit = poolLimit ? poolLimit : k_nBufferPoolLimit;
  m_nMaxPooledBufferSize = maxPooledBufferSize ? maxPooledBufferSize : k_nMaxPooledBufferSize;
}
