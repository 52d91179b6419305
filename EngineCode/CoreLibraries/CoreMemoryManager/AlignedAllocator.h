#pragma once
// The engine's abstract allocator of aligned memory. Objects are not deleted
// through this base (its destructor is protected).

#include <cstdint>

class AlignedAllocator {
 public:
  virtual bool Create(uint32_t initialCapacity, uint32_t maximumSize) = 0;
  virtual void* Allocate(uint32_t size, uint32_t alignment) = 0;
  virtual void* Reallocate(void* p, uint32_t size, uint32_t alignment) = 0;
  virtual uint32_t GetAllocationSize(const void* p) = 0;
  virtual void Free(void* p) = 0;

 protected:
  ~AlignedAllocator() = default;
};
