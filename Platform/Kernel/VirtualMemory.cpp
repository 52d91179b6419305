/*
 * Serves page-level memory requests through mmap, mprotect, munmap and madvise, and reads memory
 * figures from /proc. VirtualAllocate records each base and length in a locked map; VirtualRelease
 * needs that record, because munmap wants the length and the caller passes only the base.
 * Committing and protecting go straight to mprotect without consulting the map. Allocation,
 * commit, protection and the status queries ask TakeFailure whether an injected failure is due
 * before they do any work. The heap functions tune or grow the C heap and touch none of this
 * state.
 */
#include "Platform/Kernel/VirtualMemory.h"

#include <malloc.h>
#include <sys/mman.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

namespace vkKernel_n {
namespace {

constexpr uint32_t k_nPageSize = 4096;
// Also the lowest address reported to callers and the start of the gap search, so the first 64 KiB
// are not counted as free.
constexpr uint32_t k_nGranularity = 65536;
// Highest user address of x86_64 with 4-level page tables.
constexpr uintptr_t k_nMaxApplicationAddress = (uintptr_t(1) << 47) - 1;

// Shared by VirtualAllocate and VirtualCommit: a count of 2 can be used up by one call of each.
std::atomic<int32_t> g_nAllocateFailures{0};
std::atomic<int32_t> g_nProtectFailures{0};
std::atomic<int32_t> g_nStatusFailures{0};
std::atomic<uint64_t> g_nAllocateCount{0};
std::atomic<VirtualReserveObserver_t> g_pOnReserve{nullptr};
std::atomic<VirtualReleaseObserver_t> g_pOnRelease{nullptr};

// Consumes one injected failure; true when this call must fail.
bool TakeFailure(std::atomic<int32_t>& counter) {
  int32_t n = counter.load();
  // A negative count is left as it is and fails calls until it is set again. A positive one drops
  // by one through compare-exchange; a lost race reloads n, so a count of 3 fails three calls even
  // across threads.
  while (n != 0) {
    if (n < 0) return true;
    if (counter.compare_exchange_weak(n, n - 1)) return true;
  }
  return false;
}

// Live reservations: base -> length. Uses the runtime heap only.
std::mutex& RegionLock() {
  // Built on first use, like the map below, so a reservation made during another file's static
  // initialisation finds it constructed.
  static std::mutex m;
  return m;
}
std::map<uintptr_t, size_t>& Regions() {
  static std::map<uintptr_t, size_t> regions;
  return regions;
}

// RoundUp(5000, 4096) is 8192. A sum past the range of size_t wraps to a small result, which
// VirtualAllocate detects as length < size.
size_t RoundUp(size_t n, size_t to) { return (n + to - 1) / to * to; }

int ToProt(PageProtect_e protect) {
  switch (protect) {
    case e_PageReadOnly:
      return PROT_READ;
    case e_PageReadWrite:
      return PROT_READ | PROT_WRITE;
    default:
      return PROT_NONE;
  }
}

// Reads one "Key:   value kB" figure of a /proc status file, in bytes.
bool ReadKb(const char* path, const char* key, uint64_t* o_pValue) {
  FILE* f = fopen(path, "r");
  if (f == nullptr) return false;
  char line[256];
  size_t keyLen = strlen(key);
  bool found = false;
  while (fgets(line, sizeof line, f)) {
    // The colon must follow directly, so a longer key with the same beginning does not match.
    if (strncmp(line, key, keyLen) == 0 && line[keyLen] == ':') {
      unsigned long long kb = 0;
      if (sscanf(line + keyLen + 1, "%llu", &kb) == 1) {
        *o_pValue = uint64_t(kb) * 1024;
        found = true;
      }
      break;
    }
  }
  fclose(f);
  return found;
}

}  // namespace

void GetSystemInfo(SystemInfo_s* o_pInfo) {
  o_pInfo->m_nPageSize = k_nPageSize;
  o_pInfo->m_nAllocationGranularity = k_nGranularity;
  o_pInfo->m_nMinApplicationAddress = k_nGranularity;
  o_pInfo->m_nMaxApplicationAddress = k_nMaxApplicationAddress;
}

void* VirtualAllocate(size_t size, uint32_t flags) {
  if (size == 0 || TakeFailure(g_nAllocateFailures)) return nullptr;
  size_t length = RoundUp(size, k_nPageSize);
  if (length < size) return nullptr;
  // Map extra room so the base can move to a granularity boundary, then trim.
  size_t mapped = length + k_nGranularity - k_nPageSize;
  int prot = (flags & e_VirtualCommit) ? (PROT_READ | PROT_WRITE) : PROT_NONE;
  void* p = mmap(nullptr, mapped, prot, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  uintptr_t raw = reinterpret_cast<uintptr_t>(p);
  // With size 5000, length is 8192 and mapped is 69632. If raw is 0x11000, base becomes 0x20000:
  // 61440 bytes go from the front and none from the end. If raw is already 0x20000, the front
  // stays and 61440 bytes go from the end.
  uintptr_t base = RoundUp(raw, k_nGranularity);
  if (base > raw) munmap(p, base - raw);
  uintptr_t end = base + length;
  if (raw + mapped > end) munmap(reinterpret_cast<void*>(end), raw + mapped - end);
  {
    std::lock_guard<std::mutex> lock(RegionLock());
    Regions()[base] = length;
  }
  g_nAllocateCount.fetch_add(1);
  // Called after the lock is dropped, so an observer that reserves or releases memory itself does
  // not deadlock.
  if (VirtualReserveObserver_t observer = g_pOnReserve.load()) observer(reinterpret_cast<void*>(base), size);
  return reinterpret_cast<void*>(base);
}

bool VirtualCommit(void* address, size_t size) {
  if (address == nullptr || TakeFailure(g_nAllocateFailures)) return false;
  // The range grows outward to whole pages: address 0x11800 with size 0x1000 commits 0x11000 to
  // 0x13000, two pages.
  uintptr_t start = reinterpret_cast<uintptr_t>(address) / k_nPageSize * k_nPageSize;
  size_t length = RoundUp(reinterpret_cast<uintptr_t>(address) + size - start, k_nPageSize);
  return mprotect(reinterpret_cast<void*>(start), length, PROT_READ | PROT_WRITE) == 0;
}

bool VirtualRelease(void* address) {
  if (address == nullptr) return true;
  size_t length = 0;
  {
    std::lock_guard<std::mutex> lock(RegionLock());
    auto it = Regions().find(reinterpret_cast<uintptr_t>(address));
    if (it == Regions().end()) return false;
    length = it->second;
    // The record goes before the munmap. The other way round, another thread could be given the
    // same base in between, and its new record would be erased here.
    Regions().erase(it);
  }
  if (munmap(address, length) != 0) return false;
  if (VirtualReleaseObserver_t observer = g_pOnRelease.load()) observer(address);
  return true;
}

void SetVirtualMemoryObservers(VirtualReserveObserver_t onReserve, VirtualReleaseObserver_t onRelease) {
  g_pOnReserve.store(onReserve);
  g_pOnRelease.store(onRelease);
}

bool AdviseHugePages(void* address, size_t size) {
  const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
  // Rounds inward, so bytes of neighbours sharing the edge pages are left out: with 4096-byte
  // pages, address 0x1800 and size 0x2000 leave only 0x2000 to 0x3000.
  const uintptr_t begin = (uintptr_t(address) + page - 1) & ~(page - 1);
  const uintptr_t end = (uintptr_t(address) + size) & ~(page - 1);
  if (address == nullptr || end <= begin) return false;
  return madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE) == 0;
}

bool PrefaultForWrite(void* address, size_t size) {
#ifdef MADV_POPULATE_WRITE
  const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
  const uintptr_t begin = (uintptr_t(address) + page - 1) & ~(page - 1);
  const uintptr_t end = (uintptr_t(address) + size) & ~(page - 1);
  if (address == nullptr || end <= begin) return false;
  return madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE) == 0;
#else
  (void)address;
  (void)size;
  // Built without the constant, callers get the same answer as from a refusing kernel: the pages
  // are faulted in by their first writes.
  return false;
#endif
}

bool VirtualProtect(void* address, size_t size, PageProtect_e protect) {
  if (address == nullptr || TakeFailure(g_nProtectFailures)) return false;
  uintptr_t start = reinterpret_cast<uintptr_t>(address);
  // Unlike VirtualCommit, an address inside a page is refused; only the length is rounded up.
  if (start % k_nPageSize != 0) return false;
  return mprotect(address, RoundUp(size, k_nPageSize), ToProt(protect)) == 0;
}

bool QueryMemoryStatus(MemoryStatus_s* o_pStatus) {
  if (TakeFailure(g_nStatusFailures)) return false;
  // Filled locally and copied out last, so the caller's struct is untouched when the query fails.
  MemoryStatus_s s{};
  bool haveTotal = ReadKb("/proc/meminfo", "MemTotal", &s.m_nTotalPhysical);
  bool haveAvail = ReadKb("/proc/meminfo", "MemAvailable", &s.m_nAvailablePhysical);
  if (!haveTotal || !haveAvail) {
    struct sysinfo si;
    if (sysinfo(&si) != 0) return false;
    // Only the figure that /proc/meminfo did not give is replaced.
    if (!haveTotal) s.m_nTotalPhysical = uint64_t(si.totalram) * si.mem_unit;
    if (!haveAvail) s.m_nAvailablePhysical = uint64_t(si.freeram + si.bufferram) * si.mem_unit;
  }
  s.m_nTotalVirtual = uint64_t(k_nMaxApplicationAddress) + 1 - k_nGranularity;
  uint64_t vmSize = 0;
  ReadKb("/proc/self/status", "VmSize", &vmSize);
  // An unreadable VmSize stays 0 and leaves the whole range available; the comparison keeps the
  // unsigned subtraction from wrapping.
  s.m_nAvailableVirtual = vmSize < s.m_nTotalVirtual ? s.m_nTotalVirtual - vmSize : 0;
  *o_pStatus = s;
  return true;
}

bool QueryProcessMemory(ProcessMemory_s* o_pMemory) {
  if (TakeFailure(g_nStatusFailures)) return false;
  ProcessMemory_s m{};
  uint64_t anon = 0, swap = 0;
  // Only the resident size is required; a missing RssAnon or VmSwap counts as 0.
  if (!ReadKb("/proc/self/status", "VmRSS", &m.m_nWorkingSet)) return false;
  ReadKb("/proc/self/status", "RssAnon", &anon);
  ReadKb("/proc/self/status", "VmSwap", &swap);
  m.m_nPrivateBytes = anon + swap;
  *o_pMemory = m;
  return true;
}

bool TrimProcessHeap() { return malloc_trim(0) != 0; }

bool KeepHeapMapped(size_t largestHeapBlock, size_t keepFree) {
  const bool mmap = mallopt(M_MMAP_THRESHOLD, static_cast<int>(largestHeapBlock)) != 0;
  const bool trim = mallopt(M_TRIM_THRESHOLD, static_cast<int>(keepFree)) != 0;
  return mmap && trim;
}

void GrowThreadHeap(size_t bytes) {
  constexpr size_t k_nBlock = size_t{1} << 20;
  std::vector<void*> blocks;
  blocks.reserve(bytes / k_nBlock + 1);
  for (size_t grown = 0; grown < bytes; grown += k_nBlock) {
    void* block = malloc(k_nBlock);
    if (block == nullptr) break;
    blocks.push_back(block);
  }
  // Blocks are freed only once all are held; freed one by one, malloc could hand out the same
  // block again and the heap would not grow. A request of 2.5 MiB takes three blocks.
  for (void* block : blocks) free(block);
}

uint64_t FindLargestFreeRegion(uintptr_t* o_pBase) { return FindLargestFreeRegionOf(0, o_pBase); }

uint64_t FindLargestFreeRegionOf(int pid, uintptr_t* o_pBase) {
  char path[64];
  if (pid == 0)
    snprintf(path, sizeof path, "/proc/self/maps");
  else
    snprintf(path, sizeof path, "/proc/%d/maps", pid);
  FILE* f = fopen(path, "r");
  if (f == nullptr) return 0;
  uintptr_t previousEnd = k_nGranularity;
  uint64_t best = 0;
  uintptr_t bestBase = 0;
  char line[512];
  while (fgets(line, sizeof line, f)) {
    unsigned long long start = 0, end = 0;
    if (sscanf(line, "%llx-%llx", &start, &end) != 2) continue;
    if (start > k_nMaxApplicationAddress) break;
    // Relies on the maps being listed by rising address. The strict comparison keeps the lowest of
    // equally large gaps.
    if (start > previousEnd && start - previousEnd > best) {
      best = start - previousEnd;
      bestBase = previousEnd;
    }
    if (end > previousEnd) previousEnd = end;
    // Lines longer than the buffer continue on the next read; skip their rest.
    while (strchr(line, '\n') == nullptr && fgets(line, sizeof line, f)) {
    }
  }
  fclose(f);
  // The space above the last mapping is a gap too, but no further line closes it, so it is
  // measured here.
  if (k_nMaxApplicationAddress + 1 > previousEnd && k_nMaxApplicationAddress + 1 - previousEnd > best) {
    best = k_nMaxApplicationAddress + 1 - previousEnd;
    bestBase = previousEnd;
  }
  if (o_pBase) *o_pBase = bestBase;
  return best;
}

void SetVirtualAllocateFailures(int32_t count) { g_nAllocateFailures = count; }
void SetVirtualProtectFailures(int32_t count) { g_nProtectFailures = count; }
void SetMemoryStatusFailures(int32_t count) { g_nStatusFailures = count; }
uint64_t GetVirtualAllocateCount() { return g_nAllocateCount.load(); }

}  // namespace vkKernel_n
