// The heap path: the requests the size classes do not take (over 256 bytes,
// large alignments, the manager serving itself, shutdown) or could not serve,
// from the default heap (the process heap before the set-up and after
// shutdown) behind a ServiceBlock; the retry after a failed request, the
// low-memory handler and the out-of-memory report.
#include "CoreMemoryManager/MemoryManager.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "CoreDebug/Assert.h"
#include "CoreMemoryManager/CodeName.h"
#include "CoreMemoryManager/HeapAllocator.h"
#include "CoreMemoryManager/HeapArea.h"
#include "CoreMemoryManager/MemoryInfo.h"
#include "CoreMemoryManager/MemoryManagerInternal.h"
#include "CoreMemoryManager/MemoryProfile.h"
#include "CoreMemoryManager/MemoryTracking.h"
#include "Platform/Kernel/VirtualMemory.h"

namespace MemoryManager_n {
namespace {

// While this is null, a failed request trims the process heap instead.
std::atomic<LowMemoryHandler_t> g_pLowMemoryHandler{nullptr};

// Stand-in for the process heap: used when there is no default heap.
HeapArea_c* ProcessHeap() {
  // Made on first use; the language runs this initialisation once even when several threads arrive
  // together.
  static HeapArea_c* heap = HeapArea_c::Create(0);
  return heap;
}

void TrimProcessHeap() { vkKernel_n::TrimProcessHeap(); }

}  // namespace

// Asks for the size plus room for the ServiceBlock and the worst alignment gap, then places the
// header directly before the aligned address. When the heap has nothing, it runs the low-memory
// handler or the trim and makes the request once more. The alignment must be a power of two, which
// AllocateCounted sees to.
__attribute__((noinline)) void* AllocateFromHeap(uint32_t size, uint32_t alignment, uint32_t flags) {
  // Summed in 64 bits so that a huge size is refused by the test below rather than wrapping into a
  // small request.
  uint64_t total = uint64_t(size) + alignment + sizeof(ServiceBlock);
  uint8_t* block = nullptr;
  if (total <= 0xFFFFFFFFull) {
    if (g_pDefaultHeap != nullptr)
      block = static_cast<uint8_t*>(g_pDefaultHeap->Allocate(static_cast<uint32_t>(total), 8));
    else
      block = static_cast<uint8_t*>(ProcessHeap()->Allocate(total, 8));
  }
  if (block != nullptr) {
    uintptr_t start = reinterpret_cast<uintptr_t>(block) + sizeof(ServiceBlock);
    // Rounds up to the alignment: a start of 0x1028 at alignment 16 becomes 0x1030. The move is at
    // most alignment - 1 bytes, so the block still holds size bytes from there.
    uintptr_t p = (start + alignment - 1) & ~uintptr_t(alignment - 1);
    intptr_t alignOffset = static_cast<intptr_t>(p - reinterpret_cast<uintptr_t>(block));
    {
      DepthScope_c depth;
      if (!(alignOffset >= intptr_t(sizeof(ServiceBlock))))
        vkReportAt("alignOffset >= sizeof(ServiceBlock)", k_szSourceWin32, 70, e_AssertReturnOnDebug);
      if (!(alignOffset <= intptr_t(total - size)))
        vkReportAt("alignOffset <= (intptr_t)(totalSize - size)", k_szSourceWin32, 71, e_AssertReturnOnDebug);
    }
    auto* service = reinterpret_cast<ServiceBlock*>(p - sizeof(ServiceBlock));
    // The only way back from the caller's pointer to the start of the heap block; FreeHeapBlock
    // and GetHeapAllocationSize both subtract it.
    service->m_nAlignOffset = static_cast<uint32_t>(alignOffset);
    service->m_Trace.m_nMagic = k_nServiceBlockMagic;
    CopyThreadCodeNames8(service->m_Trace.m_aCodeNames);
    service->m_Trace.m_nSize = size;
    // Computed after the magic, code names and size are in place.
    service->m_Trace.ComputeCrc();
    OnAllocateTracked(service->m_Trace.m_aCodeNames, size);
    return reinterpret_cast<void*>(p);
  }

  RecordFailedRequest(size);
  if (t_nManagerDepth != 0) {
    // Inside the manager's own recovery or bookkeeping: no further retry.
    if (!(flags & k_nAllocNoFail)) ReportOutOfMemory();
    return nullptr;
  }
  // Stays in force through the retry below, so the retry skips the size classes and a second
  // failure ends in the depth test above instead of recursing.
  DepthScope_c depth;
  // The handler's result is not used here: the retry follows either way. It is told the full
  // total, clamped to 32 bits.
  if (LowMemoryHandler_t handler = g_pLowMemoryHandler.load())
    handler(static_cast<uint32_t>(std::min<uint64_t>(total, 0xFFFFFFFFull)));
  else
    TrimProcessHeap();
  return AllocateAligned(size, alignment, flags);
}

// Expects a pointer that AllocateFromHeap returned, not null, because it reads the header just
// before it. The header is read and its magic cleared before the block is released, since the
// memory may not be touched afterwards.
__attribute__((noinline)) void FreeHeapBlock(void* p) {
  t_Counters.Count(t_Counters.m_nLookupMisses);
  auto* service = reinterpret_cast<ServiceBlock*>(static_cast<uint8_t*>(p) - sizeof(ServiceBlock));
  OnFreeTracked(service->m_Trace.m_aCodeNames, service->m_Trace.m_nSize);
  service->m_Trace.m_nMagic = 0;
  uint8_t* block = static_cast<uint8_t*>(p) - service->m_nAlignOffset;
  if (g_pDefaultHeap != nullptr)
    g_pDefaultHeap->Free(block);
  else if (HeapArea_c* owner = HeapArea_c::OwnerOf(block))
    owner->Free(block);
}

uint32_t GetHeapAllocationSize(const void* p) {
  const auto* service = reinterpret_cast<const ServiceBlock*>(static_cast<const uint8_t*>(p) - sizeof(ServiceBlock));
  const uint8_t* block = static_cast<const uint8_t*>(p) - service->m_nAlignOffset;
  uint64_t usable = 0;
  if (g_pDefaultHeap != nullptr)
    usable = g_pDefaultHeap->GetAllocationSize(block);
  else if (HeapArea_c* owner = HeapArea_c::OwnerOf(block))
    usable = owner->UsableSize(block);
  // Counts what is usable from the caller's pointer on, so it can exceed the requested size: 320
  // usable bytes at an offset of 48 give 272.
  return usable > service->m_nAlignOffset ? static_cast<uint32_t>(usable - service->m_nAlignOffset) : 0;
}

// Always moves to a new block, even when shrinking, so both blocks exist during the copy. A null
// old block makes this a plain allocation.
void* Reallocate(void* old, uint32_t size, uint32_t alignment, uint32_t flags) {
  if (size == 0) {
    Free(old);
    return nullptr;
  }
  void* fresh = AllocateAligned(size, alignment, flags);
  if (fresh == nullptr) return nullptr;  // the old block stays with the caller
  if (old != nullptr) {
    uint32_t oldSize = GetAllocationSize(old);
    // The smaller size bounds the copy: going from 100 usable bytes to 40 copies 40.
    memcpy(fresh, old, std::min(oldSize, size));
    Free(old);
  }
  return fresh;
}

// An installed handler alone decides the result. Without one, success means a free region larger
// than the request plus 1024 bytes: 4096 bytes need more than 5120.
bool ReclaimMemory(uint32_t bytes) {
  if (LowMemoryHandler_t handler = g_pLowMemoryHandler.load()) return handler(bytes);
  TrimProcessHeap();
  return GetLargestFreeRegion(nullptr) > uint64_t(bytes) + 1024;
}

void SetLowMemoryHandler(LowMemoryHandler_t handler) { g_pLowMemoryHandler.store(handler); }

// The marker is set before the flush so that it is part of the trace, and both come before the
// fatal report, which may not return.
void ReportOutOfMemory() {
  ProfileMarker("Out of Memory");
  FlushProfileTrace();
  DepthScope_c depth;
  if (IsWow64())
    vkReportAt("Out of memory", k_szSource, 640, e_AssertFatal);
  else
    vkReportAt(
        "Out of memory. A possible solution is to use the DirectX 11 version, if you aren't already. Please consider "
        "upgrading to Windows 7 64-bit, if this doesn't help.",
        k_szSource, 644, e_AssertFatal);
}

void SetHeapFailuresForTesting(int32_t count) { HeapArea_c::SetAllocationFailures(count); }

}  // namespace MemoryManager_n
