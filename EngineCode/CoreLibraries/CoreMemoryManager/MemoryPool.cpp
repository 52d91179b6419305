/*
 * Serves fixed-size blocks from a bucket group, under the group's lock, and hands requests larger
 * than the element size to malloc. A free needs no size: it searches the group's buckets for the
 * pointer and takes one found in none of them for a malloc block. The system pools are such pools,
 * built on first use from a table indexed by the enum.
 */
#include "CoreMemoryManager/MemoryPool.h"

#include <cstdlib>
#include <mutex>

#include "CoreMemoryManager/MemoryManager.h"

namespace {

struct SystemPoolInfo_s {
  const char* m_szName;
  uint32_t m_nElementSize;  // 0: set by the first allocation
  uint32_t m_nBlocksPerBucket;
};

// Pointer-holding records widen on 64 bits, so their pools take their size from the first use.
const SystemPoolInfo_s k_aSystemPools[e_SystemPool_Count] = {
    {"IOBuffer Pool", 65536, 4}, {"BinaryStreamData::Buffer", 272, 1024},
    {"FileEntry_s", 0, 1024},    {"PtrTargetNotifier_c", 0, 10240},
    {"ResourceBuffer", 0, 128},  {"CodeNameInternal::ThreadStack", 128, 128},
};

// Runs the manager's set-up before the group of a pool is made.
uint32_t InitializeFirst(uint32_t elementSize) {
  MemoryManager_n::Initialize();
  return elementSize;
}

}  // namespace

// Rounds up to 4, then adds 4 if the block and its 4-byte guard do not span a multiple of 8: 272
// becomes 276, spaced 280 apart.
uint32_t GetPoolBlockSize(uint32_t size) {
  uint32_t block = (size + 3) & ~3u;
  if ((block + 4) % 8 != 0) block += 4;
  return block;
}

MemoryPool_c::MemoryPool_c(const char* name) : MemoryPool_c(0, name) {}

// Members are initialized in declaration order, so m_nElementSize, and with it the manager's
// set-up, comes before m_Group.
MemoryPool_c::MemoryPool_c(uint32_t elementSize, const char* name)
    : m_nElementSize(InitializeFirst(elementSize)), m_Group(name) {}

void* MemoryPool_c::Allocate(uint32_t size, uint32_t blocksPerBucket) {
  BucketGroupLock_c lock(&m_Group);
  if (m_nElementSize == 0) m_nElementSize = size;
  if (size > m_nElementSize) return malloc(size);
  MemoryBucket* bucket = m_Group.m_pCurrentBucket;
  // blocksPerBucket matters only here, when the current bucket is missing or full.
  if (bucket == nullptr || bucket->m_FreeCount == 0) {
    bucket = m_Group.CreateBucket(GetPoolBlockSize(m_nElementSize), blocksPerBucket);
    if (bucket == nullptr) return nullptr;
  }
  return bucket->AllocateBlockInline(&m_Group);
}

void MemoryPool_c::Free(void* p) {
  if (p == nullptr) return;
  BucketGroupLock_c lock(&m_Group);
  for (MemoryBucket* b = m_Group.m_pFirstBucket; b != nullptr; b = b->m_pNext) {
    if (b->Contains(p)) {
      b->FreeBlock(p);
      return;
    }
  }
  free(p);
}

void MemoryPool_c::ReleaseEmptyBuckets() {
  BucketGroupLock_c lock(&m_Group);
  m_Group.ReleaseEmptyBuckets();
}

void MemoryPool_c::Reserve(uint32_t blockSize, uint32_t blockCount) {
  BucketGroupLock_c lock(&m_Group);
  if (m_Group.m_pCurrentBucket == nullptr) m_Group.CreateBucket(GetPoolBlockSize(blockSize), blockCount);
}

const char* GetSystemPoolName(SystemPool_e pool) { return k_aSystemPools[pool].m_szName; }

uint32_t GetSystemPoolBlocksPerBucket(SystemPool_e pool) { return k_aSystemPools[pool].m_nBlocksPerBucket; }

MemoryPool_c& GetSystemPool(SystemPool_e pool) {
  static MemoryPool_c* pools[e_SystemPool_Count] = {};
  static std::once_flag once[e_SystemPool_Count];
  // One flag per pool: concurrent first users wait for a single construction, and the pool is
  // never deleted, so the reference stays valid.
  std::call_once(once[pool], [pool] {
    pools[pool] = new MemoryPool_c(k_aSystemPools[pool].m_nElementSize, k_aSystemPools[pool].m_szName);
  });
  return *pools[pool];
}

void* AllocateFromSystemPool(SystemPool_e pool, uint32_t size) {
  return GetSystemPool(pool).Allocate(size, k_aSystemPools[pool].m_nBlocksPerBucket);
}

void FreeToSystemPool(SystemPool_e pool, void* p) { GetSystemPool(pool).Free(p); }
