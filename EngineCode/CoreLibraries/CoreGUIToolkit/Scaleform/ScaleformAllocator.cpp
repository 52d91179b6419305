/*
 * Forwards the kit's allocation calls to one private heap, narrowing sizes and alignments to the
 * 32 bits the heap is given.
 */
#include "CoreGUIToolkit/Scaleform/ScaleformAllocator.h"

#include <cstdint>

#include "CoreMemoryManager/CodeName.h"

ScaleformAllocator g_ScaleformAllocator;

ScaleformAllocator::ScaleformAllocator() : m_Heap("Scaleform", e_CodeName_ScaleformHeap) {
  m_Heap.Create(k_InitialCapacity, 0);
}

ScaleformAllocator::~ScaleformAllocator() = default;

void* ScaleformAllocator::Alloc(size_t size, size_t align) {
  // Tested before the casts, which would otherwise truncate: a size of 0x100000010 would turn into
  // a request for 16 bytes.
  if (size > UINT32_MAX || align > 0x80000000u) return nullptr;
  CodeNameScope_c scope(e_CodeName_Scaleform);
  return m_Heap.Allocate(uint32_t(size), uint32_t(align < 16 ? 16 : align));
}

void ScaleformAllocator::Free(void* p, size_t, size_t) { m_Heap.Free(p); }

void* ScaleformAllocator::Realloc(void* p, size_t, size_t newSize, size_t align) {
  if (newSize > UINT32_MAX || align > 0x80000000u) return nullptr;
  CodeNameScope_c scope(e_CodeName_Scaleform);
  return m_Heap.Reallocate(p, uint32_t(newSize), uint32_t(align));
}
