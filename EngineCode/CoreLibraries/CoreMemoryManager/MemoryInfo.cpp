/*
 * Supplies machine and process memory figures, and hands out and protects whole pages.
 * InitSystemInfo fills the cached figures from the kernel and OverrideSystemInfo can then replace
 * them; the plain getters just return that cache. Used and available address space, the working
 * set and private bytes are queried afresh on a call and read as 0 when the query fails.
 * IsMemoryConstrained combines cached and live figures. The cached figures are plain globals
 * without a lock, so they must be written before other threads read them.
 */
#include "CoreMemoryManager/MemoryInfo.h"

#include <atomic>

#include "CoreDebug/Assert.h"
#include "CoreMemoryManager/HeapAllocator.h"
#include "CoreMemoryManager/HeapArea.h"
#include "CoreMemoryManager/MemoryBucket.h"
#include "CoreMemoryManager/MemoryManager.h"
#include "Platform/Kernel/VirtualMemory.h"

namespace MemoryManager_n {
namespace {

uint64_t g_nTotalPhysical = k_nFallbackMemory;
uint64_t g_nTotalVirtual = k_nFallbackMemory;
uint32_t g_nPageSize = 4096;
uint32_t g_nGranularity = 65536;
bool g_bWow64 = false;
std::atomic<int64_t> g_nPagefileOverride{-1};

}  // namespace

// Writes every cached figure again, so an override made before this call is lost.
void InitSystemInfo() {
  vkKernel_n::MemoryStatus_s status;
  if (vkKernel_n::QueryMemoryStatus(&status)) {
    g_nTotalPhysical = status.m_nTotalPhysical;
    g_nTotalVirtual = status.m_nTotalVirtual;
  } else {
    g_nTotalPhysical = k_nFallbackMemory;
    g_nTotalVirtual = k_nFallbackMemory;
  }
  g_nPageSize = 4096;
  vkKernel_n::SystemInfo_s info;
  vkKernel_n::GetSystemInfo(&info);
  g_nGranularity = info.m_nAllocationGranularity;
  g_bWow64 = sizeof(void*) == 8;
}

// A struct of zeros keeps the four sizes but clears the WOW64 flag, and IsMemoryConstrained then
// returns true whatever the other figures are.
void OverrideSystemInfo(const SystemInfoOverride_s& values) {
  if (values.m_nPhysicalMemory) g_nTotalPhysical = values.m_nPhysicalMemory;
  if (values.m_nVirtualMemory) g_nTotalVirtual = values.m_nVirtualMemory;
  if (values.m_nPageSize) g_nPageSize = values.m_nPageSize;
  if (values.m_nAllocationGranularity) g_nGranularity = values.m_nAllocationGranularity;
  g_bWow64 = values.m_bWow64 != 0;
}

bool IsWow64() { return g_bWow64; }
uint32_t GetPageSize() { return g_nPageSize; }
uint32_t GetAllocationGranularity() { return g_nGranularity; }
uint64_t GetTotalPhysicalMemory() { return g_nTotalPhysical; }
uint64_t GetTotalVirtualMemory() { return g_nTotalVirtual; }

uint32_t GetUsedVirtualMemory() {
  vkKernel_n::MemoryStatus_s status;
  if (!vkKernel_n::QueryMemoryStatus(&status)) return 0;
  return static_cast<uint32_t>(status.m_nTotalVirtual - status.m_nAvailableVirtual);
}

uint64_t GetAvailableVirtualMemory() {
  vkKernel_n::MemoryStatus_s status;
  if (!vkKernel_n::QueryMemoryStatus(&status)) return 0;
  return status.m_nAvailableVirtual;
}

uint32_t GetWorkingSetSize() {
  vkKernel_n::ProcessMemory_s mem;
  if (!vkKernel_n::QueryProcessMemory(&mem)) return 0;
  // Clamped rather than cut to 32 bits: a 5 GiB working set reads as 0xFFFFFFFF, not as 1 GiB.
  return static_cast<uint32_t>(mem.m_nWorkingSet > 0xFFFFFFFFull ? 0xFFFFFFFFull : mem.m_nWorkingSet);
}

uint64_t GetPagefileUsage() {
  int64_t forced = g_nPagefileOverride.load();
  // A forced value of 0 counts as an override too; a negative one falls through to the live
  // figure.
  if (forced >= 0) return static_cast<uint64_t>(forced);
  vkKernel_n::ProcessMemory_s mem;
  if (!vkKernel_n::QueryProcessMemory(&mem)) return 0;
  return mem.m_nPrivateBytes;
}

void SetPagefileUsageForTesting(int64_t bytes) { g_nPagefileOverride.store(bytes); }

uint64_t GetLargestFreeRegion(uintptr_t* o_pBase) { return vkKernel_n::FindLargestFreeRegion(o_pBase); }

bool IsMemoryConstrained() {
  // The comparison with physical memory is strict, so a machine with exactly 2 GiB counts as
  // constrained.
  return !(IsWow64() && GetTotalPhysicalMemory() > 2147483648ull && GetPagefileUsage() <= 0x9FFFFFFFull);
}

void* AllocatePages(uint32_t size, uint32_t flags) {
  // Rounds up in 64 bits, since a size near 4 GiB would wrap to a small number in 32. A size of
  // 5000 gives 9095 / 4096 = 2 pages, 8192 bytes; a size of 0 gives 0 bytes and takes the failure
  // path below.
  uint64_t bytes = (uint64_t(size) + 4095) / 4096 * 4096;
  void* p =
      bytes ? vkKernel_n::VirtualAllocate(bytes, vkKernel_n::e_VirtualReserve | vkKernel_n::e_VirtualCommit) : nullptr;
  if (p == nullptr && !(flags & k_nAllocNoFail)) {
    DepthScope_c depth;
    vkReportAt("Out of memory", "CoreMemoryManager\\MemoryManager.Win32", 225, e_AssertFatal);
  }
  return p;
}

void FreePages(void* p) {
  if (p != nullptr) vkKernel_n::VirtualRelease(p);
}

bool ProtectPagesReadOnly(void* p, uint32_t size) {
  return vkKernel_n::VirtualProtect(p, size, vkKernel_n::e_PageReadOnly);
}

bool ProtectPagesReadWrite(void* p, uint32_t size) {
  return vkKernel_n::VirtualProtect(p, size, vkKernel_n::e_PageReadWrite);
}

void ValidateAll() {
  Initialize();
  // The size classes are a fixed table: each is walked under its own lock only,
  // since a class lock is taken before the global lock elsewhere.
  if (auto* heap = static_cast<HeapAllocator*>(GetDefaultHeap()); heap && heap->GetHeap()) heap->GetHeap()->Validate();
  for (uint32_t i = 0; i < k_nSmallBlockClassCount; ++i) {
    MemoryBucketGroup_t* group = GetSmallBlockClass(i);
    if (group == nullptr) continue;
    // Held for one class at a time and released before the next, so the bucket list cannot change
    // under the walk while other classes stay usable.
    BucketGroupLock_c groupLock(group);
    for (MemoryBucket* b = group->m_pFirstBucket; b != nullptr; b = b->m_pNext) b->Validate();
  }
}

}  // namespace MemoryManager_n
