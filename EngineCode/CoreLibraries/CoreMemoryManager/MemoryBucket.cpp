/*
 * Carves large system regions into equal-sized blocks and finds misuse of them by their guards and
 * fill pattern. A group's CreateBucket sizes a region, threads its blocks into a free list and
 * makes it current; AllocateBlock pops the head of that list and the freeing calls push blocks
 * back through LinkFreeBlock. A group that dies hands its buckets to a shared spare chain, so
 * outstanding blocks stay valid. The group list and spare chain change under the global lock;
 * bucket fields and a group's bucket list depend on the group's lock, which the caller must
 * already hold because these methods do not take it.
 */
#include "CoreMemoryManager/MemoryBucket.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "CoreDebug/Assert.h"
#include "CoreDebug/DebugPrint.h"
#include "CoreMemoryManager/CodeName.h"
#include "CoreMemoryManager/MemoryInfo.h"
#include "CoreMemoryManager/MemoryManager.h"
#include "CoreMemoryManager/MemoryTracking.h"
#include "Platform/Kernel/VirtualMemory.h"

namespace {

constexpr const char* k_szSource = "CoreMemoryManager\\MemoryBucket";
constexpr const char* k_szLogType = "MemoryManager";
// Address 1 marks a destroyed group. GetLock's fast path accepts only values above 1, so both null
// and this mark reach MakeLock, which tells them apart.
RecursiveSpinLock_c* const k_pDestroyedLock = reinterpret_cast<RecursiveSpinLock_c*>(uintptr_t(1));

MemoryBucketGroup_t* g_pFirstGroup = nullptr;
MemoryBucket* g_pFirstSpare = nullptr;

// Reports an assertion of this file with the manager depth raised.
void Report(int32_t line, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Formats into a fixed buffer, so longer messages are cut to 511 characters. The depth scope stays
// open for the whole report call; CreateBucket reads that depth to decide whether it may reclaim
// memory.
void Report(int32_t line, const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  MemoryManager_n::DepthScope_c depth;
  vkReportAt(text, k_szSource, line, e_AssertReturnOnDebug);
}

uint32_t* Words(void* block) { return static_cast<uint32_t*>(block); }
// blockSize must be the rounded size stored in the bucket, otherwise the guard is looked for
// inside the block or at an unaligned address.
uint32_t& GuardOf(void* block, uint32_t blockSize) {
  return *reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(block) + blockSize);
}

}  // namespace

namespace MemoryManager_n {

MemoryBucketGroup_t* GetFirstBucketGroup() { return g_pFirstGroup; }
MemoryBucket* GetFirstSpareBucket() { return g_pFirstSpare; }

// Each block costs its size rounded up to 4, plus 4 bytes of guard and 8 of code-name record.
// Blocks of 16 bytes cost 28, so 100 of them need 2800 + 24 = 2824 bytes, which is then rounded up
// to whole granules. The arithmetic is 64-bit so that large counts do not wrap.
uint64_t GetBucketRegionSize(uint32_t blockSize, uint32_t blockCount) {
  uint64_t size = (uint64_t(blockSize) + 3) & ~uint64_t(3);
  uint64_t cost = size + 4 + 8;
  uint64_t granularity = GetAllocationGranularity();
  uint64_t region = uint64_t(blockCount) * cost + MEMORYBUCKET_HeaderSize;
  return (region + granularity - 1) / granularity * granularity;
}

// Turns the rounding slack into extra blocks. If the region for 100 blocks of 16 bytes came to
// 65536 bytes, (65536 - 24) / 28 gives 2339 blocks. The cost here must stay equal to the one in
// GetBucketRegionSize, or the records would run past the region.
uint32_t GetBucketBlockCapacity(uint32_t blockSize, uint32_t blockCount) {
  uint64_t cost = ((uint64_t(blockSize) + 3) & ~uint64_t(3)) + 12;
  uint64_t n = (GetBucketRegionSize(blockSize, blockCount) - MEMORYBUCKET_HeaderSize) / cost;
  // The cap keeps the highest index below MEMORYBUCKET_EndOfList, so no real block can be mistaken
  // for the end of the list.
  return n > 0xFFFFFFFEull ? 0xFFFFFFFEu : static_cast<uint32_t>(n);
}

// The bucket must already be unlinked from its group, since its header disappears with the region.
// The profile is told first, while the header can still be read.
void ReleaseBucketRegion(MemoryBucket* bucket) {
  if (bucket == nullptr) return;
  CodeNameScope_c scope(e_CodeName_MemoryBucket);
  ProfileBucketReleased(bucket);
  vkKernel_n::VirtualRelease(bucket);
}

}  // namespace MemoryManager_n

MemoryBucketGroup_t::MemoryBucketGroup_t(const char* name) : MemoryBucketGroup_t(name, true) {}

// Links at the head, so the newest group comes first. An unlinked group keeps m_bLinked false,
// which makes the destructor leave the global list alone.
MemoryBucketGroup_t::MemoryBucketGroup_t(const char* name, bool linkGlobally)
    : m_pLock(nullptr),
      m_pName(nullptr),
      m_pFirstBucket(nullptr),
      m_pCurrentBucket(nullptr),
      m_pPrevGroup(nullptr),
      m_pNextGroup(nullptr),
      m_bLinked(false) {
  std::lock_guard<std::recursive_mutex> lock(MemoryManager_n::GetGlobalLock());
  if (linkGlobally) {
    m_pNextGroup = g_pFirstGroup;
    if (g_pFirstGroup) g_pFirstGroup->m_pPrevGroup = this;
    g_pFirstGroup = this;
    m_bLinked = true;
  }
  // The copy belongs to the group and is freed by the destructor; a null name stays null.
  if (name) m_pName = strdup(name);
}

// No thread may still be using the group's lock here, because its storage is part of the group and
// goes away with it.
MemoryBucketGroup_t::~MemoryBucketGroup_t() {
  {
    std::lock_guard<std::recursive_mutex> lock(MemoryManager_n::GetGlobalLock());
    if (m_pFirstBucket) {
      // The tail is needed to splice the whole chain in front of the spare list in one step; the
      // cost grows with the number of buckets.
      MemoryBucket* last = m_pFirstBucket;
      while (last->m_pNext) last = last->m_pNext;
      last->m_pNext = g_pFirstSpare;
      g_pFirstSpare = m_pFirstBucket;
      m_pFirstBucket = nullptr;
      m_pCurrentBucket = nullptr;
    }
    if (m_bLinked) {
      if (m_pPrevGroup)
        m_pPrevGroup->m_pNextGroup = m_pNextGroup;
      else
        g_pFirstGroup = m_pNextGroup;
      if (m_pNextGroup) m_pNextGroup->m_pPrevGroup = m_pPrevGroup;
      m_bLinked = false;
    }
  }
  // From here GetLock returns null, and a BucketGroupLock_c made on the group does nothing.
  m_pLock.store(k_pDestroyedLock);
  free(m_pName);
  m_pName = nullptr;
}

// Returns the existing lock, publishes the embedded one, or returns null for a destroyed group.
RecursiveSpinLock_c* MemoryBucketGroup_t::MakeLock() {
  RecursiveSpinLock_c* lock = m_pLock.load(std::memory_order_acquire);
  if (lock == k_pDestroyedLock) return nullptr;
  if (lock != nullptr) return lock;
  // Published once even when two threads ask at the same time.
  MemoryManager_n::DepthScope_c depth;
  // When another thread wins the exchange, `lock` receives the value it stored: either the same
  // embedded lock or the destroyed mark.
  if (m_pLock.compare_exchange_strong(lock, &m_LockStorage, std::memory_order_acq_rel)) return &m_LockStorage;
  return lock == k_pDestroyedLock ? nullptr : lock;
}

// Tries once, then reclaims memory and tries once more. The two checks before that only report;
// the call goes on with the size rounded up to 4, so 10 becomes 12.
MemoryBucket* MemoryBucketGroup_t::CreateBucket(uint32_t blockSize, uint32_t blockCount) {
  CodeNameScope_c scope(e_CodeName_MemoryBucket);
  MemoryManager_n::Initialize();
  if (blockSize & (MEMORYBUCKET_Granularity - 1)) {
    Report(142,
           "!(blockSize & (MEMORYBUCKET_Granularity - 1))\n Memory buckets can only manage memory blocks with a size "
           "divisible by MEMORYMANAGER_BucketSizeGranularity.\r\nRequested size was %u.\n",
           blockSize);
  }
  uint32_t size = (blockSize + 3) & ~3u;
  uint64_t region = MemoryManager_n::GetBucketRegionSize(blockSize, blockCount);
  if (region <= MEMORYMANAGER_SmallBlockSizeLimit) {
    Report(164,
           "bytes > MEMORYMANAGER_SmallBlockSizeLimit\n Memory buckets cannot be allocated from within other "
           "buckets.\r\nRequested bucket of %u blocks with %u bytes per block is too small.\n",
           blockCount, size + 4);
  }
  MemoryBucket* bucket = TryCreateBucket(blockSize, blockCount);
  if (bucket != nullptr) return bucket;
  // Reclaiming is attempted only at depth zero. The scope opened below raises the depth, so a
  // nested call that sees it gives up here instead of reclaiming again.
  if (MemoryManager_n::GetManagerDepth() != 0) {
    MemoryManager_n::ReportOutOfMemory();
    return nullptr;
  }
  MemoryManager_n::DepthScope_c depth;
  MemoryManager_n::ReclaimMemory(0);
  // A second failure returns null without an out-of-memory report from this method.
  return TryCreateBucket(blockSize, blockCount);
}

// Gets a region, builds the free list in it and links the bucket. Nothing in the group changes
// until the bucket is complete, so a failure leaves the group as it was.
MemoryBucket* MemoryBucketGroup_t::TryCreateBucket(uint32_t blockSize, uint32_t blockCount) {
  uint32_t size = (blockSize + 3) & ~3u;
  uint64_t region = MemoryManager_n::GetBucketRegionSize(blockSize, blockCount);
  uint32_t count = MemoryManager_n::GetBucketBlockCapacity(blockSize, blockCount);
  // Possible with blockCount 0, when the header's single granule is too small for even one block.
  if (count == 0) return nullptr;
  void* mem = vkKernel_n::VirtualAllocate(
      region, vkKernel_n::e_VirtualReserve | vkKernel_n::e_VirtualCommit | vkKernel_n::e_VirtualTopDown);
  if (mem == nullptr) return nullptr;
  // Before the first touch below: large regions are then backed by huge pages
  // where the kernel allows, so their blocks need fewer address translations.
  vkKernel_n::AdviseHugePages(mem, region);
  auto* bucket = static_cast<MemoryBucket*>(mem);
  bucket->m_pNext = nullptr;
  bucket->m_FirstFree = 0;
  bucket->m_FreeCount = count;
  bucket->m_BlockSize = size;
  bucket->m_BlockCount = count;
  // Each word of a block gets the index of the next one. With three blocks, block 0 is filled with
  // 1, block 1 with 2 and block 2 with the end mark. Allocation later compares these words to
  // detect writes after free, so filling only the first would not do.
  uint32_t words = size / 4;
  uint8_t* block = bucket->Data();
  for (uint32_t i = 0; i < count; ++i, block += size + 4) {
    uint32_t next = (i + 1 < count) ? i + 1 : MEMORYBUCKET_EndOfList;
    uint32_t* w = Words(block);
    for (uint32_t k = 0; k < words; ++k) w[k] = next;
    GuardOf(block, size) = MEMORYBUCKET_FreeBlockMark;
  }
  // Code-name records are zero: the region is fresh.
  bucket->m_pNext = m_pFirstBucket;
  // The new bucket becomes current even if older ones still have free blocks.
  m_pFirstBucket = bucket;
  m_pCurrentBucket = bucket;
  MemoryManager_n::ProfileBucketCreated(bucket, size, count);
  return bucket;
}

// Prefers the fullest bucket that still has room, which gives emptier ones a chance to drain and
// be released. Free counts of 0, 5 and 2 select the bucket with 2; on a tie the first in the list
// wins, and if all are full the current bucket becomes null.
void MemoryBucketGroup_t::ChooseCurrentBucket() {
  MemoryBucket* best = nullptr;
  for (MemoryBucket* b = m_pFirstBucket; b != nullptr; b = b->m_pNext)
    if (b->m_FreeCount != 0 && (best == nullptr || b->m_FreeCount < best->m_FreeCount)) best = b;
  m_pCurrentBucket = best;
}

// Only unlinks: the region stays allocated and is the caller's to release or relink. Returns
// false, changing nothing, if the bucket is not in this group.
bool MemoryBucketGroup_t::RemoveBucket(MemoryBucket* bucket) {
  MemoryBucket** link = &m_pFirstBucket;
  while (*link != nullptr && *link != bucket) link = &(*link)->m_pNext;
  if (*link == nullptr) return false;
  *link = bucket->m_pNext;
  bucket->m_pNext = nullptr;
  // Must follow the unlinking, or the search could pick the same bucket again.
  if (m_pCurrentBucket == bucket) ChooseCurrentBucket();
  return true;
}

// Blocks held in thread caches count as used, so a bucket with cached blocks is kept. After a
// removal `link` stays put, because it already refers to the next bucket.
void MemoryBucketGroup_t::ReleaseEmptyBuckets() {
  MemoryBucket** link = &m_pFirstBucket;
  while (*link != nullptr) {
    MemoryBucket* b = *link;
    if (b->m_FreeCount == b->m_BlockCount) {
      *link = b->m_pNext;
      // Done before the release, so m_pCurrentBucket does not point into a region that is gone.
      if (m_pCurrentBucket == b) ChooseCurrentBucket();
      MemoryManager_n::ReleaseBucketRegion(b);
    } else {
      link = &b->m_pNext;
    }
  }
}

uint32_t MemoryBucketGroup_t::GetBucketCount() const {
  uint32_t n = 0;
  for (MemoryBucket* b = m_pFirstBucket; b != nullptr; b = b->m_pNext) ++n;
  return n;
}

// All checks come before the first write, so a null return leaves the bucket unchanged. The inline
// forms rely on this when they fall back here for the report.
void* MemoryBucket::AllocateBlock(MemoryBucketGroup_t* group) {
  // A full bucket has the end mark as its first index and fails here too, so callers must pick a
  // bucket with free blocks.
  if (m_FirstFree >= m_BlockCount) {
    Report(281,
           "m_FirstFree < m_BlockCount\nCorrupt memory bucket header detected.\r\nFirst link index was %u.\r\nShould "
           "have been less than %u.\n",
           m_FirstFree, m_BlockCount);
    return nullptr;
  }
  uint32_t index = m_FirstFree;
  uint8_t* block = Data() + uint64_t(index) * GetBlockSpacing();
  uint32_t guard = GuardOf(block, m_BlockSize);
  // Tested apart from the general overwrite check so that a used mark of any owner, not just the
  // plain one, gets its own message.
  if (MemoryBucket_n::IsUsedMark(guard)) {
    dbPrintError(k_szLogType,
                 "Memory block at the start of the free list appears to be in use. Block size: %u, first free: %u, "
                 "free count: %u",
                 m_BlockSize, m_FirstFree, m_FreeCount);
    Report(258, "false\nMemory block at the start of the free list appears to be in use.\n");
    return nullptr;
  }
  if (guard != MEMORYBUCKET_FreeBlockMark) {
    dbPrintError(k_szLogType,
                 "Memory bucket free block overwrite detected! Block size: %u, guard value: %u, first free: %u, free "
                 "count: %u",
                 m_BlockSize, guard, m_FirstFree, m_FreeCount);
    Report(233, "false\nMemory bucket free block overwrite detected.\n");
    return nullptr;
  }
  // Every word equals its predecessor exactly when every word equals the first;
  // that form has no early exit and runs vectorised.
  const uint32_t* w = Words(block);
  const uint32_t words = m_BlockSize / 4;
  const uint32_t first = w[0];
  uint32_t differ = 0;
  for (uint32_t k = 1; k < words; ++k) differ |= w[k] ^ first;
  if (differ != 0) {
    // The search needs no bound: a non-zero `differ` means that some neighbouring pair of words is
    // unequal.
    uint32_t k = 1;
    while (w[k] == w[k - 1]) ++k;
    // While a profile runs, the finding goes to it instead of an assertion; the allocation fails
    // either way.
    if (MemoryManager_n::IsProfileRunning()) {
      MemoryManager_n::ProfileWrittenAfterFree(block, w[k], w[k - 1]);
      return nullptr;
    }
    Report(248,
           "(( uint32* )pMem )[ nIdx ] == (( uint32* )pMem )[ nIdx - 1 ]\nSmall memory block was written to after "
           "being freed. (%u - %u)\n",
           w[k], w[k - 1]);
    return nullptr;
  }
  // The bucket changes from here on. The block's words still hold the link, already saved in
  // `first`, which becomes the new list head.
  GuardOf(block, m_BlockSize) = MEMORYBUCKET_UsedBlockMark;
  uint8_t* record = CodeNameRecord(index);
  CopyThreadCodeNames8(record);
  MemoryManager_n::OnAllocateTracked(record, m_BlockSize);
  m_FirstFree = first;
  // Taking the last block moves the group to another bucket. A null group skips this, leaving the
  // choice to the caller.
  if (--m_FreeCount == 0 && group != nullptr) group->ChooseCurrentBucket();
  MemoryManager_n::TrackPoolAllocation(block, this, m_BlockSize);
  return block;
}

// The pointer must lie inside this bucket; only its alignment to a block start is checked. With
// 16-byte blocks the spacing is 20: offset 40 is block 2, while offset 44 leaves a remainder of 4
// and is rejected.
void MemoryBucket::FreeBlock(void* p) {
  uint64_t offset = static_cast<uint64_t>(static_cast<uint8_t*>(p) - Data());
  uint64_t blockIndex = BlockIndexOf(offset);
  uint32_t index = static_cast<uint32_t>(blockIndex);
  if (offset - blockIndex * GetBlockSpacing() != 0) {
    dbPrintError(k_szLogType,
                 "Trying to free an invalid block from a bucket! Block size: %u, first free: %u, free count: %u",
                 m_BlockSize, m_FirstFree, m_FreeCount);
    Report(340,
           "!(( uint32 )(( uint8* )pMem - m_Data ) %% GetBlockSpacing())\nMemory address is not the start address of a "
           "small block.\n");
    return;
  }
  FreeBlockAt(p, index);
}

// A free or cached mark means the block was already given back, and linking it again would corrupt
// the list, so the answer is false. Other values count as an overrun, and the free may go on
// because LinkFreeBlock rewrites the guard.
bool MemoryBucket::CheckGuardOnFree(void* p, uint32_t index, uint32_t guard) {
  if (guard == MEMORYBUCKET_FreeBlockMark || guard == MEMORYBUCKET_CachedBlockMark) {
    dbPrintError(k_szLogType,
                 "Memory bucket double free detected! Block size: %u, guard value: %u, index: %u, first free: %u, free "
                 "count: %u",
                 m_BlockSize, guard, index, m_FirstFree, m_FreeCount);
    Report(304, "false\nMemory block has already been freed.\n");
    return false;
  }
  if (MemoryManager_n::IsProfileRunning()) {
    MemoryManager_n::ProfileGuardOverwritten(p, guard);
  } else {
    dbPrintError(k_szLogType,
                 "Memory bucket used block overwrite detected! Block size: %u, guard value: %u, index: %u, first "
                 "free: %u, free count: %u",
                 m_BlockSize, guard, index, m_FirstFree, m_FreeCount);
    Report(315, "false\nMemory guard after small memory block was over written with %u.\n", guard);
  }
  return true;
}

void MemoryBucket::ReportCachedBlockOverwrite(void* p, uint32_t index, uint32_t guard) {
  if (MemoryManager_n::IsProfileRunning()) {
    MemoryManager_n::ProfileGuardOverwritten(p, guard);
    return;
  }
  dbPrintError(k_szLogType,
               "Memory bucket free block overwrite detected! Block size: %u, guard value: %u, index: %u, first free: "
               "%u, free count: %u",
               m_BlockSize, guard, index, m_FirstFree, m_FreeCount);
  Report(233, "false\nMemory bucket free block overwrite detected.\n");
}

// Does not look at the old guard, so callers must rule out a double free first. If the list starts
// at 7 and block 3 is freed, block 3 is filled with 7 and the head becomes 3, making it the next
// one handed out. The group's current bucket is not updated here.
void MemoryBucket::LinkFreeBlock(void* p, uint32_t index) {
  uint32_t* w = Words(p);
  const uint32_t link = m_FirstFree, words = m_BlockSize / 4;  // locals: the stores cannot alias them
  for (uint32_t k = 0; k < words; ++k) w[k] = link;
  GuardOf(p, m_BlockSize) = MEMORYBUCKET_FreeBlockMark;
  ++m_FreeCount;
  m_FirstFree = index;
}

// Makes no tracking calls, matching TakeBlockForCache, which made none when it took the block.
void MemoryBucket::ReturnCachedBlock(void* p, uint32_t index) {
  uint32_t guard = GuardOf(p, m_BlockSize);
  if (guard != MEMORYBUCKET_CachedBlockMark) ReportCachedBlockOverwrite(p, index, guard);
  LinkFreeBlock(p, index);
}

void MemoryBucket::FreeBlockAt(void* p, uint32_t index) {
  uint32_t guard = GuardOf(p, m_BlockSize);
  // Only the plain used mark passes directly. A mark with a cache id folded in goes to
  // CheckGuardOnFree as well and is handled there as an overwrite.
  if (guard != MEMORYBUCKET_UsedBlockMark && !CheckGuardOnFree(p, index, guard)) return;
  // The code-name record lies behind all the blocks, so filling the freed block does not disturb
  // it.
  MemoryManager_n::OnFreeTracked(CodeNameRecord(index), m_BlockSize);
  LinkFreeBlock(p, index);
  MemoryManager_n::TrackPoolFree(p, this, m_BlockSize);
}

// Walks the free list first, then examines the guards of the blocks the walk did not reach. It
// reports findings but repairs nothing.
void MemoryBucket::Validate() {
  if (!((m_FirstFree == MEMORYBUCKET_EndOfList) || (m_FirstFree < m_BlockCount))) {
    Report(376,
           "( m_FirstFree == 0xFFFFFFFF ) || ( m_FirstFree < m_BlockCount )\nFirst free link index in bucket header is "
           "beyond the scope of this memory bucket. (Most likely the index has been trashed.)\n");
    return;
  }
  // Marks the blocks on the free list; the list can be no longer than the bucket.
  uint32_t bitmapWords = (m_BlockCount + 63) / 64;
  // One bit per block, rounded up: 65 blocks take two words. Asking for at least one word means
  // that null can only be a failed allocation.
  uint64_t* onList = static_cast<uint64_t*>(calloc(bitmapWords ? bitmapWords : 1, sizeof(uint64_t)));
  uint32_t count = 0;
  uint32_t idx = m_FirstFree;
  while (idx != MEMORYBUCKET_EndOfList) {
    if (idx >= m_BlockCount) {
      Report(392,
             "nIdx < ( sint32 )m_BlockCount\nNext link in small block free list is beyond the scope of this memory "
             "bucket. (Most likely the index has been trashed.)\n");
      break;
    }
    // Stopping at a block already seen keeps `count` a count of distinct blocks, for the
    // comparison with m_FreeCount at the end.
    if (onList && (onList[idx / 64] >> (idx % 64)) & 1) break;  // a loop in the list
    if (onList) onList[idx / 64] |= uint64_t(1) << (idx % 64);
    ++count;
    uint8_t* block = Data() + uint64_t(idx) * GetBlockSpacing();
    const uint32_t* w = Words(block);
    for (uint32_t k = 1; k < m_BlockSize / 4; ++k) {
      if (w[k] != w[k - 1]) {
        Report(388,
               "(( uint32* )pMem )[ nMemIdx ] == (( uint32* )pMem )[ nMemIdx - 1 ]\nMemory validation failed because "
               "small memory block was written to after being freed.\n");
        // Leaves only the word loop. The walk goes on with the block's first word, which is
        // range-checked on the next round.
        break;
      }
    }
    idx = w[0];
  }
  // Skipped when the bitmap could not be allocated, since free blocks could then not be told from
  // used ones. If the walk was cut short, free blocks beyond that point are examined here too, and
  // their free marks are reported as overwritten guards.
  for (uint32_t i = 0; onList && i < m_BlockCount; ++i) {
    if ((onList[i / 64] >> (i % 64)) & 1) continue;
    uint8_t* block = Data() + uint64_t(i) * GetBlockSpacing();
    uint32_t guard = GuardOf(block, m_BlockSize);
    if (!MemoryBucket_n::IsUsedMark(guard) && guard != MEMORYBUCKET_CachedBlockMark) {
      Report(400,
             "(( uint32* )(( uint8* )pMem + m_BlockSize ))[ 0 ] == MEMORYBUCKET_UsedBlockMark\nMemory guard after "
             "small memory block was over written.\n");
    }
  }
  free(onList);
  // A walk that stopped early at a bad link or a loop usually shows up here as well, because the
  // blocks behind that point were not counted.
  if (count != m_FreeCount) {
    Report(404,
           "nCount == m_FreeCount\nThis bucket's free block list contains more entries than the bucket's free "
           "count.\n");
    Report(405, "nCount == m_FreeCount");
  }
}
