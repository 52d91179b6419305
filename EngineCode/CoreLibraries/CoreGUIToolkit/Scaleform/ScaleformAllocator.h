#pragma once
// The movie player kit's allocator: every kit allocation goes to the private
// heap "Scaleform" (code name 117), made during static initialisation with 30 MiB
// and no maximum, and is tagged with code name 118 while it is made.

#include <cstddef>

#include "CoreGUIToolkit/Scaleform/ScaleformKit.h"
#include "CoreMemoryManager/HeapAllocator.h"

class ScaleformAllocator : public Scaleform::SysAlloc {
 public:
  static constexpr uint32_t k_InitialCapacity = 0x1E00000;

  ScaleformAllocator();
  ~ScaleformAllocator() override;
  ScaleformAllocator(const ScaleformAllocator&) = delete;
  ScaleformAllocator& operator=(const ScaleformAllocator&) = delete;

  // Aligned to the larger of 16 and `align`; null for a request the heap cannot
  // take (sizes above 4 GiB among them).
  void* Alloc(size_t size, size_t align) override;
  // Size and alignment are not needed.
  void Free(void* p, size_t size, size_t align) override;
  // The heap's reallocation with `align` as requested (no minimum here); the old
  // block stays valid when it fails.
  void* Realloc(void* p, size_t oldSize, size_t newSize, size_t align) override;

  HeapAllocator& GetHeap() { return m_Heap; }

 private:
  HeapAllocator m_Heap;
};

// The process's one kit allocator (lives until after the entry function returns).
extern ScaleformAllocator g_ScaleformAllocator;
