// Resource buffers and their block pool; spare buffers come from the manager's
// pool (ResourceManager.Buffers.cpp) while one runs.

#include "CoreResourceDatabase/ResourceBuffer.h"

#include <new>

#include "CoreDebug/Assert.h"
#include "CoreMemoryManager/MemoryManager.h"
#include "CoreMemoryManager/MemoryPool.h"
#include "CoreResourceDatabase/ResourceHost.h"

namespace {
const char k_Src[] = "ResourceBuffer";

std::atomic<ResourceBuffer::BlockAllocator_t> g_pBlockAllocator{nullptr};
}  // namespace

ResourceBuffer::ResourceBuffer() { ClearFlags(IOBUFFERFLAG_Aligned); }

ResourceBuffer::~ResourceBuffer() = default;

// The allocator is loaded once, so the test for null and the call use the same pointer even if it
// is swapped meanwhile.
void* ResourceBuffer::operator new(size_t size) {
  const BlockAllocator_t allocator = g_pBlockAllocator.load();
  void* block =
      allocator ? allocator(uint32_t(size)) : AllocateFromSystemPool(e_SystemPool_ResourceBuffer, uint32_t(size));
  if (block == nullptr) {
    vkReportAt("pBuffer != NULL\nFailed to allocate resource buffer", k_Src, 1, e_AssertReturnOnDebug);
    // Callers write through the buffer: no null ever leaves here.
    MemoryManager_n::ReportOutOfMemory();
    throw std::bad_alloc();
  }
  return block;
}

// Blocks go back to the system pool whoever supplied them, so an allocator set for tests must
// return null or a block of that pool.
void ResourceBuffer::operator delete(void* p) { FreeToSystemPool(e_SystemPool_ResourceBuffer, p); }

void ResourceBuffer::SetBlockAllocatorForTests(BlockAllocator_t allocator) { g_pBlockAllocator.store(allocator); }

void ResourceBuffer::Release() {
  if (!vkCheckAt(m_nRefCount.load(std::memory_order_acquire) != 0, "vkAtomicRead( &m_nRefCount )", k_Src, 2)) return;
  // fetch_sub returns the count before the subtraction, so 1 marks the last holder, and only that
  // caller goes on to dispose of the buffer.
  if (m_nRefCount.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  // The host is looked up at this moment, so a buffer created while none was running is recycled
  // by one that has started since.
  if (ResourceHost_i* manager = ResourceHost_i::Get())
    manager->RecycleResourceBuffer(this);
  else
    delete this;
}

ResourceBufferHandle_t::ResourceBufferHandle_t() {
  if (ResourceHost_i* manager = ResourceHost_i::Get()) {
    m_pBuffer = manager->AcquireResourceBuffer();
  } else {
    m_pBuffer = new ResourceBuffer();
    // A new buffer is given the one reference that the handle's destructor releases.
    m_pBuffer->AddRef();
  }
}

ResourceBufferHandle_t::~ResourceBufferHandle_t() { m_pBuffer->Release(); }
