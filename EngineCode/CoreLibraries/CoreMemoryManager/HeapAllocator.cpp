/*
 * Puts a named, optionally capped allocator on top of one HeapArea_c. Create makes the area and
 * registers the allocator; Destroy, also run by the destructor, undoes both in reverse. Calls that
 * need the area while it is missing are reported and return null, 0 or nothing. Reallocate is
 * built from Allocate, GetAllocationSize and Free, so the cap and the checks apply to it as well.
 */
#include "CoreMemoryManager/HeapAllocator.h"

#include <cstdio>
#include <cstring>

#include "CoreDebug/Assert.h"
#include "CoreMemoryManager/HeapArea.h"
#include "CoreMemoryManager/MemoryManager.h"

namespace {
constexpr const char* k_szSource = "CoreMemoryManager\\HeapAllocator";

// Reports a failed check of this file; false when the heap is missing.
bool CheckHeap(const HeapArea_c* heap, int32_t line) {
  if (heap != nullptr) return true;
  vkReportAt("m_Heap != NULL", k_szSource, line, e_AssertReturnOnDebug);
  return false;
}

void ReportOutOfMemory(const char* expression, const char* name, int32_t line) {
  char text[256];
  snprintf(text, sizeof text, "%s\n%s heap is out of memory.\n", expression, name ? name : "");
  vkReportAt(text, k_szSource, line, e_AssertReturnOnDebug);
}
}  // namespace

HeapAllocator::HeapAllocator(const char* name, CodeName_e codeName)
    : m_Name(name), m_CodeName(codeName), m_MaxSize(0), m_Heap(nullptr) {}

HeapAllocator::~HeapAllocator() { Destroy(); }

// A second call is refused and leaves the existing heap as it was.
bool HeapAllocator::Create(uint32_t initialCapacity, uint32_t maximumSize) {
  if (m_Heap != nullptr) {
    vkReportAt("m_Heap == NULL", k_szSource, 33, e_AssertReturnOnDebug);
    return false;
  }
  {
    // Memory taken while making the area is recorded under this allocator's code name.
    CodeNameScope_c scope(m_CodeName);
    m_Heap = HeapArea_c::Create(initialCapacity);
  }
  m_MaxSize = maximumSize;
  if (!CheckHeap(m_Heap, 40)) return false;
  MemoryManager_n::RegisterAllocator(this);
  return true;
}

void* HeapAllocator::Allocate(uint32_t size, uint32_t alignment) {
  if (!CheckHeap(m_Heap, 70)) return nullptr;
  if (alignment < 8) alignment = 8;
  if (alignment & (alignment - 1)) {
    char text[96];
    snprintf(text, sizeof text, "false\nAlignment %d not a power of 2\n\n", int(alignment));
    vkReportAt(text, k_szSource, 79, e_AssertSilent);
    // Rounds up to a power of two: 24 goes 8, 16, 32. The bound stops the shift at the top bit,
    // before it could wrap to 0 and loop forever.
    uint32_t a = 8;
    while (a < alignment && a < 0x80000000u) a <<= 1;
    alignment = a;
  }
  // Reaching the cap exactly is allowed: with a cap of 1000 and a footprint of 900, 100 bytes pass
  // and 101 are refused.
  if (m_MaxSize != 0 && m_Heap->GetFootprint() + size > m_MaxSize) {
    ReportOutOfMemory("false", m_Name, 86);
    return nullptr;
  }
  void* mem = m_Heap->Allocate(size, alignment);
  if (mem == nullptr) {
    ReportOutOfMemory("mem != 0", m_Name, 99);
    return nullptr;
  }
  return mem;
}

void* HeapAllocator::Reallocate(void* p, uint32_t size, uint32_t alignment) {
  if (size == 0) {
    Free(p);
    return nullptr;
  }
  // Old and new block exist together until the copy is done, so a capped heap needs room for both.
  void* fresh = Allocate(size, alignment);
  if (fresh == nullptr) return nullptr;  // the old block stays valid
  if (p != nullptr) {
    uint32_t old = GetAllocationSize(p);
    // Copies the smaller size: 100 to 40 bytes copies 40, 100 to 300 copies 100.
    memcpy(fresh, p, old < size ? old : size);
    Free(p);
  }
  return fresh;
}

uint32_t HeapAllocator::GetAllocationSize(const void* p) {
  if (p == nullptr) return 0;
  if (!CheckHeap(m_Heap, 114)) return 0;
  // This is the size that was asked for, without header, padding or guard.
  return static_cast<uint32_t>(m_Heap->UsableSize(p));
}

void HeapAllocator::Free(void* p) {
  if (!CheckHeap(m_Heap, 122)) return;
  if (p == nullptr) return;
  m_Heap->Free(p);
}

void HeapAllocator::Destroy() {
  if (m_Heap == nullptr) return;
  // Unregistered first, so the registry does not list an allocator whose area is gone. Destroying
  // the area also frees the blocks still in it.
  MemoryManager_n::UnregisterAllocator(this);
  HeapArea_c::Destroy(m_Heap);
  m_Heap = nullptr;
}

// Counts header, alignment lead and guard too: 100 bytes at alignment 8 take 48 + 100 + 8 = 156,
// while GetUsedBytes counts 100.
uint64_t HeapAllocator::GetFootprint() const { return m_Heap ? m_Heap->GetFootprint() : 0; }
uint64_t HeapAllocator::GetUsedBytes() const { return m_Heap ? m_Heap->GetUsedBytes() : 0; }
