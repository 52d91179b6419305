// Resource buffers: reference counts, the manager's pool of spare buffers and
// its limits, handles with and without a manager, and allocation failure.

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "CoreDebug/Assert.h"
#include "CoreResourceDatabase/ResourceBuffer.h"
#include "CoreResourceManager/ResourceManager.h"

namespace {

// Follows resource buffers from being acquired, through growth and reference counting, to the last
// release, which either puts them into the manager's pool or lets them go. The fixture starts a
// manager for each test and shuts it down afterwards, so every test begins with an empty pool. The
// ResourceBufferNoManager tests need the opposite, no manager at all, to reach the handle's way of
// working without a pool.
constexpr uint32_t k_KiB = 1024;

class ResourceBufferTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(ResourceManager_c::Initialise(0, nullptr, nullptr)); }
  void TearDown() override { ResourceManager_c::ShutdownInstance(); }
  static ResourceManager_c& Manager() { return *ResourceManager_c::GetInstance(); }
  // An acquired buffer grown to exactly `capacity`.
  static ResourceBuffer* Grown(uint32_t capacity) {
    ResourceBuffer* b = Manager().AcquireResourceBuffer();
    EXPECT_TRUE(b->Reserve(capacity));
    EXPECT_EQ(b->GetCapacity(), capacity);
    return b;
  }
};

TEST_F(ResourceBufferTest, LastReleaseRecyclesWithinTheLimits) {
  struct Case {
    const char* name;
    uint32_t pooledBefore;  // KiB of capacity pooled first, in 256 KiB buffers
    uint32_t capacity;      // KiB of the released buffer
    bool pooled;
  } cases[] = {
      {"larger than the largest pooled size (64 KiB steps)", 0, 640, false},
      {"exactly the largest pooled size", 0, 512, true},
      {"pool would pass its limit", 4864, 512, false},
      {"pool filled exactly to its limit", 4864, 256, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Manager().ClearBufferPool();
    std::vector<ResourceBuffer*> first;
    // All buffers are taken before any is released; otherwise each acquire would return the one
    // just pooled and the pool would never fill. 4864 KiB makes 19 buffers of 256. One more of 256
    // reaches 5120 and is kept, while one of 512 would reach 5376 and is not.
    for (uint32_t k = 0; k < c.pooledBefore / 256; ++k) first.push_back(Grown(256 * k_KiB));
    ResourceBuffer* last = Grown(c.capacity * k_KiB);
    for (ResourceBuffer* b : first) b->Release();
    ASSERT_EQ(Manager().GetBufferPoolCount(), c.pooledBefore / 256);
    last->Release();
    EXPECT_EQ(Manager().GetBufferPoolCount(), c.pooledBefore / 256 + (c.pooled ? 1 : 0));
  }
}

TEST_F(ResourceBufferTest, OutsideMemoryAndAssignedAlignmentAreNeverPooled) {
  static char outside[256];
  ResourceBuffer* external = Manager().AcquireResourceBuffer();
  ASSERT_TRUE(external->AttachMemory(outside, sizeof outside, false));
  external->Release();
  ResourceBuffer* aligned = Manager().AcquireResourceBuffer();
  aligned->SetAlignment(256);
  aligned->Release();
  ResourceBuffer* fixed = Grown(64 * k_KiB);
  fixed->SetFixedSize();
  fixed->Release();
  EXPECT_EQ(Manager().GetBufferPoolCount(), 0u);
}

TEST_F(ResourceBufferTest, RecycledBufferIsReusedFirstEmptyWithItsMemory) {
  ResourceBuffer* a = Grown(128 * k_KiB);
  a->Write("abc", 3);
  // Kept to show that reuse preserves the allocation and not just the object.
  const uint8_t* memory = a->GetData();
  EXPECT_EQ(a->GetRefCount(), 1);
  a->AddRef();
  a->Release();
  EXPECT_EQ(Manager().GetBufferPoolCount(), 0u);  // still held
  a->Release();
  ASSERT_EQ(Manager().GetBufferPoolCount(), 1u);
  EXPECT_TRUE(a->IsUnreferenced());

  ResourceBuffer* again = Manager().AcquireResourceBuffer();
  EXPECT_EQ(again, a);
  EXPECT_EQ(again->GetSize(), 0u);
  EXPECT_EQ(again->GetPos(), 0u);
  EXPECT_EQ(again->GetRegionOffset(), 0u);
  EXPECT_EQ(again->GetCapacity(), 128u * k_KiB);
  EXPECT_EQ(again->GetData(), memory);
  ResourceBuffer* fresh = Manager().AcquireResourceBuffer();
  EXPECT_NE(fresh, a);
  EXPECT_EQ(fresh->GetCapacity(), 0u);
  // The comma operator runs Reserve before GetData, so the address tested is that of the new
  // block.
  EXPECT_EQ(reinterpret_cast<uintptr_t>((fresh->Reserve(100), fresh->GetData())) % 128, 0u);
  fresh->Release();
  again->Release();
  Manager().FlushCache(0);
  EXPECT_EQ(Manager().GetBufferPoolCount(), 0u);
}

// A global, because the handler is a plain function pointer and carries no state of its own.
int g_nAsserts = 0;
int CountAssert(const char*, const char*, int32_t, uint32_t) {
  ++g_nAsserts;
  return e_AssertContinue;
}

TEST_F(ResourceBufferTest, ReleaseOfAnUnreferencedBufferAssertsAndGoesOn) {
  ResourceBuffer* b = Manager().AcquireResourceBuffer();
  b->Release();
  ASSERT_EQ(Manager().GetBufferPoolCount(), 1u);
  const AssertHandler_t previous = SetAssertHandler(&CountAssert);
  AssertResetSites();
  b->Release();  // pooled, count 0
  SetAssertHandler(previous);
  EXPECT_EQ(g_nAsserts, 1);
  // Still one entry: if the extra release pooled the buffer again, two later acquires could
  // receive the same one.
  EXPECT_EQ(Manager().GetBufferPoolCount(), 1u);
}

TEST_F(ResourceBufferTest, HandleUsesThePoolWithAManager) {
  ResourceBuffer* held;
  {
    ResourceBufferHandle_t handle;
    held = handle.Get();
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(held->GetRefCount(), 1);
    handle->Write("x", 1);
  }
  ASSERT_EQ(Manager().GetBufferPoolCount(), 1u);
  ResourceBufferHandle_t next;
  EXPECT_EQ(next.Get(), held);
}

TEST(ResourceBufferNoManager, HandleYieldsAWorkingBufferAndFreesIt) {
  ASSERT_EQ(ResourceManager_c::GetInstance(), nullptr);
  ResourceBufferHandle_t handle;
  ASSERT_NE(handle.Get(), nullptr);
  EXPECT_EQ(handle->Write("payload", 7), 7u);
  EXPECT_EQ(handle->GetSize(), 7u);
  // Leaving the scope deletes it (the leak checker of the sanitizer build watches).
}

// Takes the place of the block allocator and fails every request.
void* FailingAllocator(uint32_t) { return nullptr; }

TEST(ResourceBufferNoManager, FailedAllocationEndsInTheOutOfMemoryReport) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The statement runs in a child process, so the replaced allocator does not affect other tests.
  // Getting as far as _exit(0) would give the wrong exit code and fail the test.
  EXPECT_EXIT(
      {
        ResourceBuffer::SetBlockAllocatorForTests(&FailingAllocator);
        ResourceBufferHandle_t handle;
        handle->Write("written through", 15);  // never reached
        _exit(0);
      },
      ::testing::ExitedWithCode(EXIT_FAILURE), "Out of memory");
}

}  // namespace
