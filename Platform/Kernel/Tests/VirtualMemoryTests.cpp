#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/resource.h>

#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "Platform/Kernel/VirtualMemory.h"

using namespace vkKernel_n;

TEST(VirtualMemory, ReportsWindowsLikeGranularity) {
  SystemInfo_s info;
  GetSystemInfo(&info);
  EXPECT_EQ(info.m_nPageSize, 4096u);
  EXPECT_EQ(info.m_nAllocationGranularity, 65536u);
  EXPECT_GT(info.m_nMaxApplicationAddress, info.m_nMinApplicationAddress);
}

TEST(VirtualMemory, CommittedRegionIsAlignedWritableAndReleased) {
  auto* p = static_cast<uint8_t*>(VirtualAllocate(100000, e_VirtualReserve | e_VirtualCommit));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 65536, 0u);
  memset(p, 0xAB, 100000);
  EXPECT_EQ(p[99999], 0xAB);
  EXPECT_TRUE(VirtualRelease(p));
  EXPECT_FALSE(VirtualRelease(p));  // not a live reservation any more
  EXPECT_TRUE(VirtualRelease(nullptr));
}

TEST(VirtualMemory, HugePageAdviceNeedsAWholePageAndLeavesTheMemoryAsItWas) {
  const size_t size = 4u << 20;
  auto* p = static_cast<uint8_t*>(VirtualAllocate(size, e_VirtualReserve | e_VirtualCommit));
  ASSERT_NE(p, nullptr);
  p[0] = 5;
  EXPECT_FALSE(AdviseHugePages(nullptr, size));
  EXPECT_FALSE(AdviseHugePages(p + 1, 4000));  // no whole page inside
  AdviseHugePages(p + 1, size - 1);            // a hint: kernels without huge pages refuse it
  EXPECT_EQ(p[0], 5);
  memset(p, 0xCD, size);
  EXPECT_EQ(p[size - 1], 0xCD);
  EXPECT_TRUE(VirtualRelease(p));
}

TEST(VirtualMemory, PrefaultKeepsTheContents) {
  const size_t size = 1u << 20;
  auto* p = static_cast<uint8_t*>(VirtualAllocate(size, e_VirtualReserve | e_VirtualCommit));
  ASSERT_NE(p, nullptr);
  memset(p, 0x5A, size / 2);
  EXPECT_FALSE(PrefaultForWrite(nullptr, size));
  EXPECT_FALSE(PrefaultForWrite(p + 1, 4000));  // no whole page inside
  PrefaultForWrite(p + 1, size - 1);            // older kernels refuse it
  EXPECT_EQ(p[0], 0x5A);
  EXPECT_EQ(p[size / 2 - 1], 0x5A);
  EXPECT_EQ(p[size / 2], 0);
  EXPECT_TRUE(VirtualRelease(p));
}

TEST(VirtualMemory, ReserveThenCommitAndProtect) {
  auto* p = static_cast<uint8_t*>(VirtualAllocate(65536, e_VirtualReserve));
  ASSERT_NE(p, nullptr);
  ASSERT_TRUE(VirtualCommit(p + 4096, 4096));
  p[4096] = 1;
  EXPECT_TRUE(VirtualProtect(p + 4096, 4096, e_PageReadOnly));
  EXPECT_EQ(p[4096], 1);
  EXPECT_TRUE(VirtualProtect(p + 4096, 4096, e_PageReadWrite));
  p[4097] = 2;
  EXPECT_FALSE(VirtualProtect(p + 1, 4096, e_PageReadOnly));  // not page aligned
  EXPECT_TRUE(VirtualRelease(p));
}

TEST(VirtualMemory, FailureSwitchesFailExactlyTheCountedCalls) {
  SetVirtualAllocateFailures(2);
  EXPECT_EQ(VirtualAllocate(4096, e_VirtualReserve | e_VirtualCommit), nullptr);
  EXPECT_EQ(VirtualAllocate(4096, e_VirtualReserve | e_VirtualCommit), nullptr);
  void* p = VirtualAllocate(4096, e_VirtualReserve | e_VirtualCommit);
  EXPECT_NE(p, nullptr);
  VirtualRelease(p);

  SetVirtualProtectFailures(-1);
  p = VirtualAllocate(4096, e_VirtualReserve | e_VirtualCommit);
  EXPECT_FALSE(VirtualProtect(p, 4096, e_PageReadOnly));
  EXPECT_FALSE(VirtualProtect(p, 4096, e_PageReadOnly));
  SetVirtualProtectFailures(0);
  EXPECT_TRUE(VirtualProtect(p, 4096, e_PageReadOnly));
  VirtualRelease(p);

  MemoryStatus_s status;
  SetMemoryStatusFailures(1);
  EXPECT_FALSE(QueryMemoryStatus(&status));
  EXPECT_TRUE(QueryMemoryStatus(&status));
  EXPECT_GT(status.m_nTotalPhysical, 0u);
  EXPECT_GT(status.m_nTotalVirtual, status.m_nTotalPhysical / 1024);
}

TEST(VirtualMemory, ProcessFiguresAndLargestFreeRegion) {
  ProcessMemory_s mem;
  ASSERT_TRUE(QueryProcessMemory(&mem));
  EXPECT_GT(mem.m_nWorkingSet, 0u);

  uintptr_t base = 0;
  uint64_t largest = FindLargestFreeRegion(&base);
  ASSERT_GT(largest, 0u);
  // A fresh mapping can never be larger than the largest gap, and the gap's
  // base must not lie inside a mapping we own.
  auto* p = static_cast<uint8_t*>(VirtualAllocate(1 << 20, e_VirtualReserve));
  ASSERT_NE(p, nullptr);
  uintptr_t q = reinterpret_cast<uintptr_t>(p);
  EXPECT_FALSE(base >= q && base < q + (1 << 20));
  VirtualRelease(p);
}

// A thread that allocates, fills and frees the same large blocks over and over
// (the transfer thread's receive buffers and bodies) faults their pages in once:
// with the C library's defaults the freed top of its heap goes back to the
// kernel and every round faults it in again (about 28 times as many faults).
TEST(VirtualMemory, KeptHeapFaultsRepeatedBlocksInOnce) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator takes no heap settings";
#endif
  ASSERT_TRUE(KeepHeapMapped(size_t{4} << 20, size_t{256} << 20));
  constexpr size_t k_nBlock = 1 << 20;
  constexpr int k_nLive = 8;
  constexpr int k_nRounds = 32;
  long faults = -1;
  std::thread worker([&] {
    rusage before{}, after{};
    getrusage(RUSAGE_THREAD, &before);
    for (int i = 0; i < k_nRounds; ++i) {
      volatile uint8_t* blocks[k_nLive];
      for (volatile uint8_t*& block : blocks) {
        block = static_cast<volatile uint8_t*>(malloc(k_nBlock));
        for (size_t at = 0; at < k_nBlock; at += 4096) block[at] = uint8_t(i);
      }
      for (int j = k_nLive - 1; j >= 0; --j) free(const_cast<uint8_t*>(blocks[j]));
    }
    getrusage(RUSAGE_THREAD, &after);
    faults = after.ru_minflt - before.ru_minflt;
  });
  worker.join();
  // The live blocks' pages once, with slack for the heap's own.
  EXPECT_LT(faults, long(3 * k_nLive * k_nBlock / 4096)) << faults << " faults over " << k_nRounds << " rounds";
}

// A grown heap holds the thread's later small allocations: the heap the C library
// took from the system does not grow while they fit in what was grown (more than
// the free room a heap another test's thread left may hold).
TEST(VirtualMemory, GrownThreadHeapHoldsLaterSmallAllocations) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator takes no heap settings";
#endif
  ASSERT_TRUE(KeepHeapMapped(size_t{4} << 20, size_t{256} << 20));
  constexpr size_t k_nGrow = size_t{16} << 20;
  size_t grown = 0, after = 0;
  std::thread worker([&] {
    GrowThreadHeap(k_nGrow);
    grown = mallinfo2().arena;
    std::vector<void*> blocks;
    blocks.reserve((k_nGrow / 4 * 3) / 256);
    for (size_t i = 0; i < (k_nGrow / 4 * 3) / 256; ++i) blocks.push_back(malloc(256));
    after = mallinfo2().arena;
    for (void* block : blocks) free(block);
  });
  worker.join();
  EXPECT_EQ(after, grown) << "the heap grew from " << grown << " to " << after << " bytes";
}
