#pragma once
// A named pool of fixed-size blocks over a bucket group. The element size is
// fixed by the constructor or, when 0, by the first allocation; requests
// larger than it are served by the runtime heap and given back there. Pool
// blocks are 8-aligned: the block size is widened so that the block spacing
// (block plus guard word) is a multiple of 8.

#include <cstdint>

#include "CoreMemoryManager/MemoryBucket.h"

class MemoryPool_c {
 public:
  explicit MemoryPool_c(const char* name);
  MemoryPool_c(uint32_t elementSize, const char* name);
  MemoryPool_c(const MemoryPool_c&) = delete;
  MemoryPool_c& operator=(const MemoryPool_c&) = delete;

  // A block of at least `size` bytes, or null. `blocksPerBucket` sizes a new bucket.
  void* Allocate(uint32_t size, uint32_t blocksPerBucket);
  // Null is ignored; a pointer of no bucket goes back to the runtime heap.
  void Free(void* p);
  void ReleaseEmptyBuckets();
  // Makes a bucket of blockCount blocks of blockSize bytes when there is no current one.
  void Reserve(uint32_t blockSize, uint32_t blockCount);

  uint32_t GetElementSize() const { return m_nElementSize; }
  MemoryBucketGroup_t& GetGroup() { return m_Group; }

 private:
  uint32_t m_nElementSize;
  MemoryBucketGroup_t m_Group;
};

// Block size that a pool uses for elements of `size` bytes.
uint32_t GetPoolBlockSize(uint32_t size);

// The pools of the system, made on first use and kept for the life of the process.
enum SystemPool_e {
  e_SystemPool_IOBuffer,             // "IOBuffer Pool": 65536-byte blocks, 4 per bucket
  e_SystemPool_BinaryStreamBuffer,   // "BinaryStreamData::Buffer": 272 (264 with 32-bit links), 1024
  e_SystemPool_FileEntry,            // "FileEntry_s": sized by its first use, 1024
  e_SystemPool_PtrTargetNotifier,    // "PtrTargetNotifier_c": sized by its first use, 10240
  e_SystemPool_ResourceBuffer,       // "ResourceBuffer": sized by its first use, 128
  e_SystemPool_CodeNameThreadStack,  // "CodeNameInternal::ThreadStack": owned by the code names
  e_SystemPool_Count
};
const char* GetSystemPoolName(SystemPool_e pool);
uint32_t GetSystemPoolBlocksPerBucket(SystemPool_e pool);
MemoryPool_c& GetSystemPool(SystemPool_e pool);
void* AllocateFromSystemPool(SystemPool_e pool, uint32_t size);
void FreeToSystemPool(SystemPool_e pool, void* p);
