#pragma once
// The memory manager's view of the machine: cached system figures (read once
// at set-up, changeable for tests), live process figures, the largest free
// address-space region, the memory-constrained rule and page allocation.

#include <cstdint>

namespace MemoryManager_n {

// Fields that are not 0 replace the cached values; the WOW64 flag always does.
struct SystemInfoOverride_s {
  uint64_t m_nPhysicalMemory;
  uint64_t m_nVirtualMemory;
  uint32_t m_nPageSize;
  uint32_t m_nAllocationGranularity;
  uint8_t m_bWow64;
};

// 128 MiB each when the memory status cannot be read.
constexpr uint64_t k_nFallbackMemory = 134217728;

void InitSystemInfo();
void OverrideSystemInfo(const SystemInfoOverride_s& values);

// A 64-bit OS runs under the process, so this is true on x86_64.
bool IsWow64();
uint32_t GetPageSize();
uint32_t GetAllocationGranularity();
uint64_t GetTotalPhysicalMemory();
uint64_t GetTotalVirtualMemory();

// Total minus available address space, low 32 bits; 0 when it cannot be read.
uint32_t GetUsedVirtualMemory();
uint64_t GetAvailableVirtualMemory();
uint32_t GetWorkingSetSize();
// Committed private bytes of the process; 0 on failure.
uint64_t GetPagefileUsage();
// Largest unmapped region (and its base); 0 when it cannot be found.
uint64_t GetLargestFreeRegion(uintptr_t* o_pBase);

// False only under WOW64 with more than 2 GiB of physical memory and at most
// 0x9FFFFFFF committed private bytes.
bool IsMemoryConstrained();
// Test switch: committed private bytes to report instead of the process's (-1: the real figure).
void SetPagefileUsageForTesting(int64_t bytes);

// Fresh read-write pages for size rounded up to the page size; failure is
// fatal unless flags has 0x10 (then null).
void* AllocatePages(uint32_t size, uint32_t flags);
void FreePages(void* p);
bool ProtectPagesReadOnly(void* p, uint32_t size);
bool ProtectPagesReadWrite(void* p, uint32_t size);

// Validates the default heap and every bucket of the 64 size classes.
void ValidateAll();

}  // namespace MemoryManager_n
