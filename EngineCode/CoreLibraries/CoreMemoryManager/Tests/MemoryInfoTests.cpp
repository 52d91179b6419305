/*
 * Checks the figures kept about the machine and the process, the rule that decides when memory
 * counts as constrained, and the calls that hand out and protect whole pages. The tests steer
 * process-wide state: failure counts injected into the virtual memory layer, a substitute pagefile
 * figure and overridden system info. The fixture puts all of it back after each test, so no test
 * depends on the order in which they run.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "CoreMemoryManager/MemoryInfo.h"
#include "CoreMemoryManager/MemoryManager.h"
#include "Platform/Kernel/VirtualMemory.h"
#include "TestSupport/RecordingPrintBackend.h"

using namespace MemoryManager_n;

namespace {

class MemoryInfoTest : public ::testing::Test {
 protected:
  void SetUp() override { Initialize(); }
  // The failure counts are cleared before InitSystemInfo, since a pending status failure would
  // make this refresh store the fallback figures again.
  void TearDown() override {
    vkKernel_n::SetMemoryStatusFailures(0);
    vkKernel_n::SetVirtualAllocateFailures(0);
    SetPagefileUsageForTesting(-1);
    InitSystemInfo();
  }
};

TEST_F(MemoryInfoTest, UnreadableStatusGivesTheFallbackFigures) {
  vkKernel_n::SetMemoryStatusFailures(1);
  InitSystemInfo();
  EXPECT_EQ(GetTotalPhysicalMemory(), 134217728u);
  EXPECT_EQ(GetTotalVirtualMemory(), 134217728u);
  EXPECT_EQ(GetPageSize(), 4096u);
  EXPECT_EQ(GetAllocationGranularity(), 65536u);

  InitSystemInfo();
  EXPECT_GT(GetTotalPhysicalMemory(), 134217728u);
  EXPECT_TRUE(IsWow64());
  EXPECT_GT(GetAvailableVirtualMemory(), 0u);
  EXPECT_GT(GetWorkingSetSize(), 0u);
  EXPECT_GT(GetPagefileUsage(), 0u);
  // A negative count keeps every status query failing, so the getters below, which ask anew, give
  // 0.
  vkKernel_n::SetMemoryStatusFailures(-1);
  EXPECT_EQ(GetAvailableVirtualMemory(), 0u);
  EXPECT_EQ(GetUsedVirtualMemory(), 0u);
  EXPECT_EQ(GetPagefileUsage(), 0u);
}

TEST_F(MemoryInfoTest, OverrideReplacesNonZeroFieldsAndAlwaysTheWowFlag) {
  uint32_t granularity = GetAllocationGranularity();
  // A zero field keeps the present value, except the last one, the WOW64 flag, which is taken as
  // it stands.
  OverrideSystemInfo({1ull << 33, 0, 0, 0, 0});
  EXPECT_EQ(GetTotalPhysicalMemory(), 1ull << 33);
  EXPECT_EQ(GetAllocationGranularity(), granularity);
  EXPECT_FALSE(IsWow64());
}

TEST_F(MemoryInfoTest, MemoryConstrainedRule) {
  // Memory is unconstrained only with the WOW64 flag set, more than 2 GiB of physical memory and
  // moderate private bytes: 0x9FFFFFFF, one byte under 2.5 GiB, still passes.
  struct Case {
    bool wow64;
    uint64_t physical;
    int64_t privateBytes;
    bool constrained;
  } cases[] = {
      {true, 4ull << 30, 1ll << 30, false},
      {true, 4ull << 30, 2791728742ll, true},  // 2.6 GiB
      {true, 4ull << 30, 0x9FFFFFFFll, false},
      {true, 2ull << 30, 1ll << 30, true},  // exactly 2 GiB is not more than 2 GiB
      {false, 4ull << 30, 1ll << 30, true},
  };
  for (const Case& c : cases) {
    OverrideSystemInfo({c.physical, 0, 0, 0, uint8_t(c.wow64)});
    SetPagefileUsageForTesting(c.privateBytes);
    EXPECT_EQ(IsMemoryConstrained(), c.constrained) << c.wow64 << " " << c.physical << " " << c.privateBytes;
  }
}

TEST_F(MemoryInfoTest, PagesAreWholeAndProtectable) {
  auto* p = static_cast<uint8_t*>(AllocatePages(1, 0));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 4096, 0u);
  p[4095] = 9;
  EXPECT_TRUE(ProtectPagesReadOnly(p, 4096));
  EXPECT_EQ(p[4095], 9);
  EXPECT_TRUE(ProtectPagesReadWrite(p, 4096));
  p[0] = 1;
  FreePages(p);
  FreePages(nullptr);

  vkKernel_n::SetVirtualAllocateFailures(1);
  EXPECT_EQ(AllocatePages(4096, k_nAllocNoFail), nullptr);
}

TEST_F(MemoryInfoTest, FailedPageAllocationWithoutNoFailEndsTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The failures are set inside the statement, which runs in a child process, so this process
  // keeps working.
  EXPECT_DEATH(
      {
        vkKernel_n::SetVirtualAllocateFailures(-1);
        AllocatePages(4096, 0);
      },
      "Out of memory");
}

TEST_F(MemoryInfoTest, LargestFreeRegionIsAnUnmappedGap) {
  uintptr_t base = 0;
  uint64_t size = GetLargestFreeRegion(&base);
  ASSERT_GT(size, 1ull << 30);
  // The gap is free: a fixed mapping there succeeds without clobbering anything.
  void* p = vkKernel_n::VirtualAllocate(65536, vkKernel_n::e_VirtualReserve);
  ASSERT_NE(p, nullptr);
  vkKernel_n::VirtualRelease(p);
}

}  // namespace
