/*
 * Tests that virtual memory reservations are recorded in the trace map while the allocation hooks
 * are installed, and that heaps are described by the module that created them. The fixture
 * prepares the manager, a map of full capacity and the hooks before each test. The tests then
 * reserve and release address space and look the addresses up in the map. Tests that remove the
 * hooks or shrink the map rely on this setup, or restore the map themselves.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "CoreMemoryManager/AllocationHooks.h"
#include "CoreMemoryManager/CodeName.h"
#include "CoreMemoryManager/HeapArea.h"
#include "Platform/Kernel/VirtualMemory.h"

namespace {

using namespace MemoryManager_n;

class AllocationHooksTest : public ::testing::Test {
 protected:
  // There is no teardown, so in a shared process the hooks may still be installed from the test
  // before; installing them again has to succeed.
  void SetUp() override {
    Initialize();
    InitTraceMap(k_nTraceMapCapacity);
    ASSERT_TRUE(InstallAllocationHooks());
  }
};

TEST_F(AllocationHooksTest, ReservationIsRecordedWithCallerCodeNamesAndErasedOnRelease) {
  void* p = nullptr;
  {
    // The scope ends before the lookup, so the name found below must have been copied when the
    // reservation was made.
    CodeNameScope_c scope(e_CodeName_JobManager);
    p = vkKernel_n::VirtualAllocate(100000, vkKernel_n::e_VirtualReserve);
  }
  ASSERT_NE(p, nullptr);
  TraceServiceBlock block{};
  ASSERT_TRUE(TraceMapFind(reinterpret_cast<uintptr_t>(p), &block));
  EXPECT_TRUE(block.IsValid());
  // The size as requested, not rounded up to whole pages.
  EXPECT_EQ(block.m_nSize, 100000u);
  EXPECT_NE(memchr(block.m_aCodeNames, e_CodeName_JobManager, 8), nullptr);

  // Compared relative to this count, as the map may hold other reservations too.
  uint32_t count = TraceMapCount();
  ASSERT_TRUE(vkKernel_n::VirtualRelease(p));
  EXPECT_FALSE(TraceMapFind(reinterpret_cast<uintptr_t>(p), nullptr));
  EXPECT_EQ(TraceMapCount(), count - 1);
  // A release of an address never recorded changes nothing.
  EXPECT_FALSE(TraceMapErase(0x12340000));
  EXPECT_EQ(TraceMapCount(), count - 1);
}

TEST_F(AllocationHooksTest, ReservationInsideAHookIsNotRecorded) {
  // Raising the depth by hand imitates a reservation made from within a hook.
  ++HookDepth();
  void* p = vkKernel_n::VirtualAllocate(65536, vkKernel_n::e_VirtualReserve);
  --HookDepth();
  ASSERT_NE(p, nullptr);
  EXPECT_FALSE(TraceMapFind(reinterpret_cast<uintptr_t>(p), nullptr));
  EXPECT_EQ(HookDepth(), 0u);
  vkKernel_n::VirtualRelease(p);

  RemoveAllocationHooks();
  p = vkKernel_n::VirtualAllocate(65536, vkKernel_n::e_VirtualReserve);
  EXPECT_FALSE(TraceMapFind(reinterpret_cast<uintptr_t>(p), nullptr));
  vkKernel_n::VirtualRelease(p);
}

TEST_F(AllocationHooksTest, FullMapRefusesNewEntriesAndKeepsOldOnes) {
  // The map made in SetUp goes first, so that the capacity of 2 takes effect.
  DestroyTraceMap();
  InitTraceMap(2);
  ASSERT_EQ(TraceMapCount(), 0u);
  TraceServiceBlock block{};
  block.m_nMagic = k_nServiceBlockMagic;
  block.m_nSize = 8;
  block.ComputeCrc();
  EXPECT_TRUE(TraceMapInsert(0x3000, block));
  EXPECT_FALSE(TraceMapInsert(0x3000, block));  // already present
  EXPECT_TRUE(TraceMapInsert(0x1000, block));
  EXPECT_FALSE(TraceMapInsert(0x2000, block));  // full
  // The hook finds the map full: the reservation goes unrecorded and the two entries stay.
  void* p = vkKernel_n::VirtualAllocate(65536, vkKernel_n::e_VirtualReserve);
  EXPECT_EQ(TraceMapCount(), 2u);
  // Keys are kept in ascending order, not in order of insertion: 0x3000 went in first but sits at
  // index 1.
  EXPECT_EQ(TraceMapKeyAt(0), 0x1000u);
  EXPECT_EQ(TraceMapKeyAt(1), 0x3000u);
  EXPECT_EQ(TraceMapValueAt(1).m_nSize, 8u);
  EXPECT_TRUE(TraceMapErase(0x1000));
  EXPECT_TRUE(TraceMapInsert(0x2000, block));
  // The erased entry made room, and 0x2000 sorts before 0x3000.
  EXPECT_EQ(TraceMapKeyAt(0), 0x2000u);
  vkKernel_n::VirtualRelease(p);
  DestroyTraceMap();
  EXPECT_EQ(TraceMapCount(), 0u);
  InitTraceMap(k_nTraceMapCapacity);
}

TEST_F(AllocationHooksTest, DescribeHeapNamesTheCreatingModule) {
  HeapArea_c* area = HeapArea_c::Create(1 << 20);
  ASSERT_NE(area, nullptr);
  const char* text = DescribeHeap(area);
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "CoreMemoryManagerTests");
  EXPECT_EQ(DescribeHeap(area), text);  // described once, then stored
  HeapArea_c::Destroy(area);
  EXPECT_EQ(DescribeHeap(area), nullptr);

  int local = 0;
  // The address of a local stands for the heap, and a function linked into the test program for
  // the creating code, so the module is the test's own.
  RecordHeapCreated(&local, reinterpret_cast<const void*>(&DescribeHeap), false);
  text = DescribeHeap(&local);
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "CoreMemoryManagerTests ON ALLOC");
  RecordHeapDestroyed(&local);
  EXPECT_EQ(DescribeHeap(&local), nullptr);
}

}  // namespace
