#pragma once
// An AlignedAllocator over a private heap area of its own, so that an area's
// memory is held apart, capped and measured. A created heap is entered in the
// memory manager's allocator registry until it is destroyed. Exhaustion and a
// cap reached are reported and give null; they never end the program.

#include <cstdint>

#include "CoreMemoryManager/AlignedAllocator.h"
#include "CoreMemoryManager/CodeName.h"

class HeapArea_c;

class HeapAllocator : public AlignedAllocator {
 public:
  // `name` is not copied: pass a literal.
  HeapAllocator(const char* name, CodeName_e codeName);
  ~HeapAllocator();
  HeapAllocator(const HeapAllocator&) = delete;
  HeapAllocator& operator=(const HeapAllocator&) = delete;

  // maximumSize 0: no limit on the footprint.
  bool Create(uint32_t initialCapacity, uint32_t maximumSize) override;
  void* Allocate(uint32_t size, uint32_t alignment) override;
  // Size 0 frees and gives null. When the new block cannot be made the old one
  // is kept and null returned.
  void* Reallocate(void* p, uint32_t size, uint32_t alignment) override;
  uint32_t GetAllocationSize(const void* p) override;
  void Free(void* p) override;
  void Destroy();

  const char* GetName() const { return m_Name; }
  uint64_t GetFootprint() const;
  uint64_t GetUsedBytes() const;
  HeapArea_c* GetHeap() const { return m_Heap; }

 private:
  const char* m_Name;
  CodeName_e m_CodeName;
  uint32_t m_MaxSize;
  HeapArea_c* m_Heap;
};
