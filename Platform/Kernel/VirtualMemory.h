#pragma once
// Virtual-memory and memory-status calls of the kernel layer: address space is
// reserved and committed with mmap, protected with mprotect and released with
// munmap. Reservations are aligned to the reported allocation granularity
// (65536), so callers can size regions the same way on every system.
// Test switches make each call fail on demand.

#include <cstddef>
#include <cstdint>

namespace vkKernel_n {

enum VirtualFlags_e : uint32_t {
  e_VirtualReserve = 0x1,  // take address space
  e_VirtualCommit = 0x2,   // back it with read-write memory
  e_VirtualTopDown = 0x4,  // prefer high addresses (a hint only)
};

enum PageProtect_e : uint32_t {
  e_PageNoAccess = 0,
  e_PageReadOnly = 1,
  e_PageReadWrite = 2,
};

struct SystemInfo_s {
  uint32_t m_nPageSize;               // 4096
  uint32_t m_nAllocationGranularity;  // 65536
  uintptr_t m_nMinApplicationAddress;
  uintptr_t m_nMaxApplicationAddress;
};

// Machine-wide figures in bytes.
struct MemoryStatus_s {
  uint64_t m_nTotalPhysical;
  uint64_t m_nAvailablePhysical;
  uint64_t m_nTotalVirtual;      // address space of the process
  uint64_t m_nAvailableVirtual;  // address space not yet mapped
};

// Figures of this process in bytes.
struct ProcessMemory_s {
  uint64_t m_nWorkingSet;    // resident set
  uint64_t m_nPrivateBytes;  // committed private memory (anonymous + swapped)
};

void GetSystemInfo(SystemInfo_s* o_pInfo);

// Reserves (and with e_VirtualCommit commits) size bytes, rounded up to the
// page size; the base is a multiple of the allocation granularity. Null on failure.
void* VirtualAllocate(size_t size, uint32_t flags);
// Commits pages of an existing reservation; false on failure.
bool VirtualCommit(void* address, size_t size);
// Releases a whole reservation made by VirtualAllocate; null is ignored.
bool VirtualRelease(void* address);
// Changes the protection of committed pages; false on failure.
bool VirtualProtect(void* address, size_t size, PageProtect_e protect);

// Asks the kernel to back the whole pages inside [address, address + size)
// with huge pages (madvise MADV_HUGEPAGE) where it can; best done before they
// are first touched. Any memory works (a heap block too). A hint only: false
// when no whole page lies inside or the kernel refused, nothing else changes.
bool AdviseHugePages(void* address, size_t size);
// Backs the whole pages inside [address, address + size) with writable memory
// now (madvise MADV_POPULATE_WRITE), so that first writes later take no page
// fault; the contents stay as they are. Any thread may call it while another
// writes the same pages. False when no whole page lies inside or the kernel
// refused (older kernels do): nothing else changes.
bool PrefaultForWrite(void* address, size_t size);

// From /proc/meminfo and sysinfo; false when neither can be read.
bool QueryMemoryStatus(MemoryStatus_s* o_pStatus);
// From /proc/self/status; false when it cannot be read.
bool QueryProcessMemory(ProcessMemory_s* o_pMemory);
// Largest gap between the mappings of /proc/self/maps below the highest
// application address; 0 when the maps cannot be read.
uint64_t FindLargestFreeRegion(uintptr_t* o_pBase);
// The same for another process of this user (0: this one).
uint64_t FindLargestFreeRegionOf(int pid, uintptr_t* o_pBase);
// Returns the C heap's free memory to the system (malloc_trim); true when some was returned.
bool TrimProcessHeap();
// Keeps freed C heap memory mapped, so that a thread that allocates and frees
// the same blocks over and over faults its pages in once: blocks up to
// `largestHeapBlock` bytes come from the heap instead of mappings of their own,
// and the heap's free top goes back to the kernel only once it exceeds
// `keepFree` bytes (mallopt M_MMAP_THRESHOLD, M_TRIM_THRESHOLD; the heaps of
// all threads). Once at start-up, before other threads run; false when the C
// library refused a value (it then keeps its own).
bool KeepHeapMapped(size_t largestHeapBlock, size_t keepFree);
// Grows the calling thread's C heap by about `bytes` at once (blocks of 1 MiB
// taken and given back), so that a thread about to make many small allocations
// does not extend its heap a page at a time, a system call each. Touches a
// page per block. Worth it once KeepHeapMapped keeps such blocks in the heap.
void GrowThreadHeap(size_t bytes);

// Observers of reservations (the allocation hooks): told after every
// successful VirtualAllocate (base, requested size) and VirtualRelease (base).
// Null removes one; each runs on the calling thread.
using VirtualReserveObserver_t = void (*)(void* base, size_t size);
using VirtualReleaseObserver_t = void (*)(void* base);
void SetVirtualMemoryObservers(VirtualReserveObserver_t onReserve, VirtualReleaseObserver_t onRelease);

// Test switches. A count fails that many following calls (-1: every call, 0: none).
void SetVirtualAllocateFailures(int32_t count);
void SetVirtualProtectFailures(int32_t count);
void SetMemoryStatusFailures(int32_t count);
// Number of successful VirtualAllocate calls since start (tests).
uint64_t GetVirtualAllocateCount();

}  // namespace vkKernel_n
