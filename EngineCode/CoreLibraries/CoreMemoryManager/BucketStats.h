#pragma once
// Statistics of the memory buckets: one row per small-block size class, then
// one per bucket group of the global list, and their CSV dump "MemoryBuckets".

#include <cstdint>
#include <string>
#include <vector>

struct MemoryBucketGroup_t;

namespace MemoryManager_n {

struct BucketStatsRow_s {
  std::string m_Name;
  const MemoryBucketGroup_t* m_pGroup;
  uint32_t m_nElementSize;  // block size of the last bucket walked
  uint32_t m_nBucketCount;
  uint32_t m_nAverageBucketSize;  // block area ((block size + 4) x block count) per bucket
  uint32_t m_nElementCount;
  uint32_t m_nFreeCount;
};

// Empties rows, then appends the 64 "Small Block Allocator" rows in size order
// and one row per group ("noname" when it has no name) in list order.
void CollectBucketStats(std::vector<BucketStatsRow_s>& rows);
// The CSV text of the rows, header first.
std::string FormatBucketStats(const std::vector<BucketStatsRow_s>& rows);
// Writes "MemoryBuckets" in the current folder; returns its name, or empty when
// the file cannot be written.
std::string DumpMemoryBuckets();

}  // namespace MemoryManager_n
