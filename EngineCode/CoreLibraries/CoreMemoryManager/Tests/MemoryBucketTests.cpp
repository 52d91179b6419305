/*
 * Tests the buckets that carve a memory region into equal blocks, the pools that draw from them,
 * and the statistics gathered over both. Most tests take blocks from a pool, look at the bucket
 * header or the raw words of a block, and give the blocks back. The damage tests overwrite guards,
 * freed blocks or the header on purpose, and check both the assert that is raised and the state
 * that is left. Where a damaged field would get in the way of the final free, it is restored
 * first.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "CoreMemoryManager/BucketStats.h"
#include "CoreMemoryManager/MemoryBucket.h"
#include "CoreMemoryManager/MemoryManager.h"
#include "CoreMemoryManager/MemoryPool.h"
#include "Platform/Kernel/VirtualMemory.h"
#include "TestSupport/RecordingPrintBackend.h"
#include "TestSupport/TempDir.h"

namespace {

// The first bucket of the pool's group; it is the only one as long as a test stays within one
// bucket's blocks. The pool must have allocated before, or there is no bucket to return.
MemoryBucket* OnlyBucket(MemoryPool_c& pool) { return pool.GetGroup().m_pFirstBucket; }

TEST(MemoryBucket, RegionArithmeticFillsTheGranularity) {
  MemoryManager_n::Initialize();
  // 10240 x (20 + 4 + 8) + 24-byte header = 327704 bytes, rounded up to 6 x 65536,
  // which holds (393216 - 24) / 32 = 12287 blocks.
  EXPECT_EQ(MemoryManager_n::GetBucketRegionSize(20, 10240), 393216u);
  EXPECT_EQ(MemoryManager_n::GetBucketBlockCapacity(20, 10240), (393216u - 24) / 32);

  MemoryPool_c pool(20, "Notifier test");
  void* p = pool.Allocate(20, 10240);
  ASSERT_NE(p, nullptr);
  MemoryBucket* b = OnlyBucket(pool);
  // The bucket uses all the blocks its region can hold, not just the 10240 asked for.
  EXPECT_EQ(b->m_BlockCount, 12287u);
  EXPECT_EQ(b->m_BlockSize, 20u);
  EXPECT_EQ(b->m_FreeCount, 12286u);
  // The header sits at the very start of the region, which begins on a 64 KB boundary.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(b) % 65536, 0u);
  // A fresh bucket hands out block 0 first.
  EXPECT_EQ(static_cast<uint8_t*>(p), b->Data());
  pool.Free(p);
}

TEST(MemoryBucket, FreshBucketThreadsTheFreeListThroughItsBlocks) {
  MemoryPool_c pool(12, "Layout test");
  void* p = pool.Allocate(12, 1000);
  MemoryBucket* b = OnlyBucket(pool);
  // 12-byte elements widen to 12 (spacing 16, a multiple of 8).
  ASSERT_EQ(b->m_BlockSize, 12u);
  // Block 1 begins 16 bytes in: 12 bytes of payload and the 4-byte mark of block 0 come before it.
  const uint32_t* block1 = reinterpret_cast<const uint32_t*>(b->Data() + 16);
  // A free block holds the index of the next free one, here 2, in its first word and again in its
  // last payload word; the mark follows as word 3.
  EXPECT_EQ(block1[0], 2u);
  EXPECT_EQ(block1[2], 2u);
  EXPECT_EQ(block1[3], MEMORYBUCKET_FreeBlockMark);
  EXPECT_EQ(reinterpret_cast<const uint32_t*>(b->Data())[3], MEMORYBUCKET_UsedBlockMark);
  const uint32_t* last = reinterpret_cast<const uint32_t*>(b->Data() + 16ull * (b->m_BlockCount - 1));
  // The last block has no successor and ends the list.
  EXPECT_EQ(last[0], MEMORYBUCKET_EndOfList);
  EXPECT_EQ(b->m_FirstFree, 1u);
  pool.Free(p);
  // A freed block goes to the head of the list: block 0 becomes the first free one and links to
  // block 1, the previous head.
  EXPECT_EQ(b->m_FirstFree, 0u);
  EXPECT_EQ(reinterpret_cast<const uint32_t*>(p)[0], 1u);
  EXPECT_EQ(reinterpret_cast<const uint32_t*>(p)[3], MEMORYBUCKET_FreeBlockMark);
}

TEST(MemoryBucket, PoolBlocksAreEightAligned) {
  // With the 4-byte guard, 4, 12 and 20 bytes give spacings of 8, 16 and 24. The other three would
  // give 60, 116 and 268, which are no multiples of 8, so their blocks have to be widened.
  for (uint32_t size : {4u, 12u, 20u, 56u, 112u, 264u}) {
    MemoryPool_c pool(size, "Alignment test");
    void* a = pool.Allocate(size, 64);
    // The second block matters because its address depends on the spacing, while the first one's
    // does not.
    void* b = pool.Allocate(size, 64);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 8, 0u) << size;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(b) % 8, 0u) << size;
    EXPECT_EQ((OnlyBucket(pool)->GetBlockSpacing()) % 8, 0u) << size;
    pool.Free(a);
    pool.Free(b);
  }
}

TEST(MemoryBucket, DoubleFreeIsReportedAndChangesNothing) {
  testsupport::RecordingPrintBackend_c log;
  testsupport::AssertRecorder_c asserts;
  MemoryPool_c pool(32, "Double free test");
  void* p = pool.Allocate(32, 100);
  void* q = pool.Allocate(32, 100);
  pool.Free(p);
  MemoryBucket* b = OnlyBucket(pool);
  // Taken after the valid free, so that any change made by the second one shows.
  uint32_t freeCount = b->m_FreeCount, firstFree = b->m_FirstFree;
  pool.Free(p);
  EXPECT_TRUE(asserts.Contains("Memory block has already been freed."));
  EXPECT_EQ(asserts.Calls()[0].line, 304);
  EXPECT_EQ(asserts.Calls()[0].file, "CoreMemoryManager\\MemoryBucket");
  // The block size in the message is the widened one: 32 plus the guard is 36, no multiple of 8,
  // so the payload grows to 36 and the spacing to 40.
  EXPECT_TRUE(log.Contains("Memory bucket double free detected! Block size: 36"));
  EXPECT_EQ(b->m_FreeCount, freeCount);
  EXPECT_EQ(b->m_FirstFree, firstFree);
  pool.Free(q);
}

TEST(MemoryBucket, OverwrittenGuardIsReportedAndTheBlockStillFreed) {
  testsupport::AssertRecorder_c asserts;
  MemoryPool_c pool(16, "Guard test");
  auto* p = static_cast<uint8_t*>(pool.Allocate(16, 100));
  MemoryBucket* b = OnlyBucket(pool);
  uint32_t freeCount = b->m_FreeCount;
  // Fills the whole widened payload and the first byte of the guard. Writing only 17 bytes would
  // stay within the payload, as the block is larger than the 16 requested.
  memset(p, 0x11, b->m_BlockSize + 1);  // one byte too many
  pool.Free(p);
  EXPECT_TRUE(asserts.Contains("Memory guard after small memory block was over written with"));
  // Unlike a double free, a damaged guard does not stop the block from going back to the list.
  EXPECT_EQ(b->m_FreeCount, freeCount + 1);
}

TEST(MemoryBucket, WriteAfterFreeIsCaughtByTheNextAllocation) {
  testsupport::AssertRecorder_c asserts;
  MemoryPool_c pool(32, "Use after free test");
  auto* p = static_cast<uint8_t*>(pool.Allocate(32, 100));
  pool.Free(p);
  // Byte 5 lies in the second word, behind the link index in the first, so the check has to cover
  // more than the link.
  p[5] = 0x42;
  // The freed block is at the head of the list, so this call meets it first; it returns null
  // instead of handing out the damaged block.
  EXPECT_EQ(pool.Allocate(32, 100), nullptr);
  ASSERT_EQ(asserts.Count(), 1u);
  EXPECT_EQ(asserts.Calls()[0].line, 248);
  EXPECT_NE(asserts.Calls()[0].message.find("Small memory block was written to after being freed."), std::string::npos);

  // Validation finds the same damage.
  asserts.Clear();
  AssertResetSites();
  // The refused allocation left the block on the free list with the stray byte in it.
  OnlyBucket(pool)->Validate();
  EXPECT_TRUE(asserts.Contains("Memory validation failed because small memory block was written to"));
}

TEST(MemoryBucket, PointerIntoABlockIsRefused) {
  testsupport::AssertRecorder_c asserts;
  MemoryPool_c pool(32, "Middle pointer test");
  auto* p = static_cast<uint8_t*>(pool.Allocate(32, 100));
  uint32_t freeCount = OnlyBucket(pool)->m_FreeCount;
  // Goes to the bucket directly with an address inside the payload. The free is refused and the
  // block stays in use, so the proper free below still works.
  OnlyBucket(pool)->FreeBlock(p + 4);
  EXPECT_TRUE(asserts.Contains("Memory address is not the start address of a small block."));
  EXPECT_EQ(OnlyBucket(pool)->m_FreeCount, freeCount);
  pool.Free(p);
}

TEST(MemoryBucket, ValidateFindsTrashedGuardAndHeader) {
  testsupport::AssertRecorder_c asserts;
  MemoryPool_c pool(8, "Validate test");
  auto* p = static_cast<uint8_t*>(pool.Allocate(8, 100));
  MemoryBucket* b = OnlyBucket(pool);
  // An intact bucket must pass without an assert, or the checks below would prove nothing.
  b->Validate();
  EXPECT_EQ(asserts.Count(), 0u);
  // The guard is the word right behind the payload; dividing by 4 turns the byte size into a word
  // index.
  reinterpret_cast<uint32_t*>(p)[b->m_BlockSize / 4] = 0;  // the used block's guard
  b->Validate();
  EXPECT_TRUE(asserts.Contains("Memory guard after small memory block was over written."));
  // The guard is put back so that the next validation meets only the damaged header.
  reinterpret_cast<uint32_t*>(p)[b->m_BlockSize / 4] = MEMORYBUCKET_UsedBlockMark;
  uint32_t saved = b->m_FirstFree;
  // An index past the last block: following it would read outside the bucket's blocks. Validate
  // reports it, and Allocate returns null.
  b->m_FirstFree = b->m_BlockCount + 5;
  b->Validate();
  EXPECT_TRUE(asserts.Contains("First free link index in bucket header is beyond the scope"));
  EXPECT_EQ(pool.Allocate(8, 100), nullptr);
  EXPECT_TRUE(asserts.Contains("Corrupt memory bucket header detected.\r\nFirst link index was"));
  // The header must be whole again before the block can be freed into it.
  b->m_FirstFree = saved;
  pool.Free(p);
}

TEST(MemoryPool, ReusesFreedBlocksAndReleasesEmptyBuckets) {
  MemoryPool_c pool(48, "Reuse test");
  void* a = pool.Allocate(48, 100);
  pool.Free(a);
  void* b = pool.Allocate(48, 100);
  // The block freed last is the first to be handed out again.
  EXPECT_EQ(a, b);
  pool.Free(b);
  // Freeing the last block does not release the bucket; it stays for reuse until
  // ReleaseEmptyBuckets runs.
  EXPECT_EQ(pool.GetGroup().GetBucketCount(), 1u);
  pool.ReleaseEmptyBuckets();
  EXPECT_EQ(pool.GetGroup().GetBucketCount(), 0u);
  // The current-bucket pointer must be cleared with the release, or the next allocation would use
  // a region that is gone.
  EXPECT_EQ(pool.GetGroup().m_pCurrentBucket, nullptr);
  uint64_t regions = vkKernel_n::GetVirtualAllocateCount();
  void* c = pool.Allocate(48, 100);
  ASSERT_NE(c, nullptr);
  // The new bucket costs exactly one virtual allocation.
  EXPECT_EQ(vkKernel_n::GetVirtualAllocateCount(), regions + 1);
  EXPECT_EQ(pool.GetGroup().GetBucketCount(), 1u);
  pool.Free(c);
}

TEST(MemoryPool, OversizedRequestsUseTheRuntimeHeap) {
  MemoryPool_c pool(32, "Oversize test");
  // One byte over the element size is enough to bypass the buckets, although the widened blocks
  // would have room for it.
  void* big = pool.Allocate(33, 100);
  ASSERT_NE(big, nullptr);
  EXPECT_EQ(pool.GetGroup().GetBucketCount(), 0u);
  memset(big, 1, 33);
  pool.Free(big);  // goes back to the runtime heap (ASan checks the pairing)

  // A pool made without a size takes that of its first allocation.
  MemoryPool_c lazy("Lazy size test");
  void* p = lazy.Allocate(40, 10);
  EXPECT_EQ(lazy.GetElementSize(), 40u);
  lazy.Free(p);
}

TEST(MemoryPool, FullBucketsGetAFreshCurrentBucket) {
  MemoryPool_c pool(65536, "Big block test");
  std::vector<void*> blocks;
  for (int i = 0; i < 9; ++i) blocks.push_back(pool.Allocate(65536, 4));
  // 4 blocks asked, the rounding fits (5 x 65536 region - header) / cost of them.
  uint32_t perBucket = MemoryManager_n::GetBucketBlockCapacity(GetPoolBlockSize(65536), 4);
  // Division rounded up: with four blocks per bucket, (9 + 3) / 4 gives 3 buckets.
  EXPECT_EQ(pool.GetGroup().GetBucketCount(), (9 + perBucket - 1) / perBucket);
  for (void* p : blocks) pool.Free(p);
  // With all blocks free, the current bucket has the smallest free count above 0.
  EXPECT_NE(pool.GetGroup().m_pCurrentBucket, nullptr);
}

TEST(MemoryPool, SystemPoolsHaveTheirNames) {
  EXPECT_STREQ(GetSystemPoolName(e_SystemPool_IOBuffer), "IOBuffer Pool");
  EXPECT_STREQ(GetSystemPoolName(e_SystemPool_CodeNameThreadStack), "CodeNameInternal::ThreadStack");
  EXPECT_EQ(GetSystemPool(e_SystemPool_BinaryStreamBuffer).GetElementSize(), 272u);
  void* p = AllocateFromSystemPool(e_SystemPool_IOBuffer, 65536);
  ASSERT_NE(p, nullptr);
  // Touches every byte, so the block must be writable over its full 64 KB.
  memset(p, 0, 65536);
  FreeToSystemPool(e_SystemPool_IOBuffer, p);
}

TEST(BucketStats, RowsAddUpAndTheDumpIsCsv) {
  MemoryPool_c pool(24, "Stats test");
  std::vector<void*> blocks;
  for (int i = 0; i < 10; ++i) blocks.push_back(pool.Allocate(24, 100));
  for (int i = 0; i < 3; ++i) pool.Free(blocks[i]);
  // Never allocates, so its row must show zeros, and its null name must come out as "noname". It
  // is created after the other pool and is therefore listed before it.
  MemoryPool_c unnamed(nullptr);

  std::vector<MemoryManager_n::BucketStatsRow_s> rows;
  MemoryManager_n::CollectBucketStats(rows);
  // One row per size class of 4, 8, ... 256 bytes.
  constexpr uint32_t k_nClasses = 64;
  // At least two more rows: other pools living in the process may add theirs.
  ASSERT_GE(rows.size(), k_nClasses + 2);
  for (uint32_t i = 0; i < k_nClasses; ++i) EXPECT_EQ(rows[i].m_Name, "Small Block Allocator");
  // Groups follow in list order: newest first.
  EXPECT_EQ(rows[k_nClasses].m_Name, "noname");
  EXPECT_EQ(rows[k_nClasses].m_nBucketCount, 0u);
  const MemoryManager_n::BucketStatsRow_s& row = rows[k_nClasses + 1];
  EXPECT_EQ(row.m_Name, "Stats test");
  EXPECT_EQ(row.m_nBucketCount, 1u);
  // The 24 bytes asked for grow to 28, which with the 4-byte guard makes the spacing of 32 used
  // below.
  EXPECT_EQ(row.m_nElementSize, 28u);
  // Ten blocks taken and three given back.
  EXPECT_EQ(row.m_nElementCount - row.m_nFreeCount, 7u);
  EXPECT_EQ(row.m_nAverageBucketSize, 32u * row.m_nElementCount);

  std::string csv = MemoryManager_n::FormatBucketStats(rows);
  // Searching backwards from position 0 can only match at the start, so this tests that the text
  // begins with the header.
  EXPECT_EQ(csv.rfind("NAME,ELEMENTSIZE,BUCKETCOUNT,BUCKETSIZE,ELEMENTCOUNT,USEDELEMENTS\n", 0), 0u);
  char line[128];
  // The newlines on both sides make the search match a whole line and not part of a longer one.
  snprintf(line, sizeof line, "\nStats test,28,1,%u,%u,7\n", row.m_nAverageBucketSize, row.m_nElementCount);
  EXPECT_NE(csv.find(line), std::string::npos);
  EXPECT_NE(csv.find("\nnoname,0,0,0,0,0\n"), std::string::npos);

  testsupport::TempDir_c dir;
  char previous[PATH_MAX];
  ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
  // The dump goes to a file in the current directory, so the test moves to a temporary one and
  // returns before checking the results.
  ASSERT_EQ(chdir(dir.Path().c_str()), 0);
  std::string name = MemoryManager_n::DumpMemoryBuckets();
  std::string written = testsupport::ReadFile(dir.File("MemoryBuckets"));
  ASSERT_EQ(chdir(previous), 0);
  EXPECT_EQ(name, "MemoryBuckets");
  // The pool has not changed since the rows were collected, so the dump must contain the same
  // line.
  EXPECT_NE(written.find(line), std::string::npos);
  for (int i = 3; i < 10; ++i) pool.Free(blocks[i]);
}

}  // namespace
