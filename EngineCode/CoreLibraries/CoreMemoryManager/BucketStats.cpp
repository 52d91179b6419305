/*
 * Walks the small-block classes and the global list of bucket groups, sums each group into a row,
 * and turns the rows into CSV. DumpMemoryBuckets runs the whole path: open the stream, collect,
 * format, write, close. Each group is summed under its own lock, so a row is consistent in itself,
 * while different rows may show different moments.
 */
#include "CoreMemoryManager/BucketStats.h"

#include <cstdio>

#include "CoreMemoryManager/MemoryBucket.h"
#include "CoreMemoryManager/MemoryManager.h"
#include "Platform/Kernel/FileLayer.h"

namespace MemoryManager_n {
namespace {

// Sums the buckets of a group; the caller holds the group's lock.
BucketStatsRow_s MakeRow(const char* name, MemoryBucketGroup_t* group) {
  BucketStatsRow_s row{name, group, 0, 0, 0, 0, 0};
  uint64_t area = 0;
  for (MemoryBucket* b = group->m_pFirstBucket; b != nullptr; b = b->m_pNext) {
    row.m_nElementSize = b->m_BlockSize;
    ++row.m_nBucketCount;
    // Widened to 64 bits before multiplying. 100 blocks of 16 bytes count as (16 + 4) x 100 =
    // 2000.
    area += uint64_t(b->m_BlockSize + 4) * b->m_BlockCount;
    row.m_nElementCount += b->m_BlockCount;
    row.m_nFreeCount += b->m_FreeCount;
  }
  // Buckets of 2000 and 4000 bytes average 3000; a group without buckets gives 0 instead of
  // dividing by zero.
  row.m_nAverageBucketSize = row.m_nBucketCount ? static_cast<uint32_t>(area / row.m_nBucketCount) : 0;
  return row;
}

}  // namespace

void CollectBucketStats(std::vector<BucketStatsRow_s>& rows) {
  Initialize();
  rows.clear();
  rows.reserve(16);
  // Size classes first, each under its own lock (a class lock comes before the global lock).
  for (uint32_t i = 0; i < k_nSmallBlockClassCount; ++i) {
    MemoryBucketGroup_t* group = GetSmallBlockClass(i);
    if (group == nullptr) continue;
    BucketGroupLock_c lock(group);
    rows.push_back(MakeRow("Small Block Allocator", group));
  }
  // Each class lock was released at the end of its loop pass, so none is held here. The global
  // lock covers the whole walk of the list.
  std::lock_guard<std::recursive_mutex> global(GetGlobalLock());
  for (MemoryBucketGroup_t* g = GetFirstBucketGroup(); g != nullptr; g = g->m_pNextGroup) {
    BucketGroupLock_c lock(g);
    rows.push_back(MakeRow(g->m_pName ? g->m_pName : "noname", g));
  }
}

std::string FormatBucketStats(const std::vector<BucketStatsRow_s>& rows) {
  std::string text = "NAME,ELEMENTSIZE,BUCKETCOUNT,BUCKETSIZE,ELEMENTCOUNT,USEDELEMENTS\n";
  for (const BucketStatsRow_s& r : rows) {
    // The last column is derived: 100 elements with 30 free are written as 70 used.
    char line[512];
    snprintf(line, sizeof line, "%s,%u,%u,%u,%u,%u\n", r.m_Name.c_str(), r.m_nElementSize, r.m_nBucketCount,
             r.m_nAverageBucketSize, r.m_nElementCount, r.m_nElementCount - r.m_nFreeCount);
    text += line;
  }
  return text;
}

std::string DumpMemoryBuckets() {
  const char* name = "MemoryBuckets";
  // Opened before collecting, so a failure here costs no walk and takes no bucket locks.
  FILE* f = vkKernel_n::StreamOpen(name, "wb");
  if (f == nullptr) return std::string();
  std::vector<BucketStatsRow_s> rows;
  CollectBucketStats(rows);
  std::string text = FormatBucketStats(rows);
  bool ok = vkKernel_n::StreamWrite(f, text.data(), text.size()) == 0;
  // The close stands first in the expression so that it runs even after a failed write; a failed
  // close also makes the dump fail.
  ok = vkKernel_n::StreamClose(f) == 0 && ok;
  return ok ? std::string(name) : std::string();
}

}  // namespace MemoryManager_n
