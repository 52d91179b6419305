#pragma once
// ResourceBuffer: the bytes of one resource while it is fetched, decoded and
// turned into an object. Reference counted: the count is 0 after construction,
// and when the last holder releases it the buffer returns to the resource
// manager's pool with its memory kept (or is deleted when there is no manager or
// the pool does not take it). The objects come from the "ResourceBuffer" block
// pool; an allocation never hands out null: it ends in the memory manager's
// out-of-memory report.

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "CoreIO/File/IOMapping.h"

class ResourceBuffer : public IONotReallyMapping {
 public:
  // Empty, count 0. The class's own 128-byte alignment is no assigned alignment:
  // the buffer does not carry IOBUFFERFLAG_Aligned until someone assigns one.
  ResourceBuffer();
  ~ResourceBuffer() override;
  ResourceBuffer(const ResourceBuffer&) = delete;
  ResourceBuffer& operator=(const ResourceBuffer&) = delete;

  // A block of the "ResourceBuffer" pool; never null.
  static void* operator new(size_t size);
  static void operator delete(void* p);

  void AddRef() { m_nRefCount.fetch_add(1, std::memory_order_relaxed); }
  // Asserts when the count is 0 already. The last release recycles the buffer
  // into the manager's pool, or deletes it without a manager.
  void Release();
  bool IsUnreferenced() const { return m_nRefCount.load(std::memory_order_acquire) == 0; }
  int32_t GetRefCount() const { return m_nRefCount.load(std::memory_order_acquire); }

  // Replaces the pool allocation (null restores it), so that tests can make it fail.
  using BlockAllocator_t = void* (*)(uint32_t size);
  static void SetBlockAllocatorForTests(BlockAllocator_t allocator);

 private:
  std::atomic<int32_t> m_nRefCount{0};
};

// Holds one reference to a buffer for its scope: the manager's pooled one, or
// a new one when no manager exists.
class ResourceBufferHandle_t {
 public:
  ResourceBufferHandle_t();
  ~ResourceBufferHandle_t();
  ResourceBufferHandle_t(const ResourceBufferHandle_t&) = delete;
  ResourceBufferHandle_t& operator=(const ResourceBufferHandle_t&) = delete;

  ResourceBuffer* Get() const { return m_pBuffer; }
  ResourceBuffer* operator->() const { return m_pBuffer; }
  ResourceBuffer& operator*() const { return *m_pBuffer; }

 private:
  ResourceBuffer* m_pBuffer;
};
