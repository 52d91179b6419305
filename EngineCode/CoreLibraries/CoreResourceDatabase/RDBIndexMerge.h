#pragma once
// The resets of a local source's index and the walk that merges a
// generator's items into it (UpdateIndicesFromGenerator), over the parts they
// change: the index table and, reset with it, the bundles, the free space,
// the data-file count and the header's resource count. Everything runs under
// the source lock.

#include <cstdint>

#include "CoreContainers/vkVector.h"
#include "CoreResourceDatabase/RDBIndexTable.h"
#include "CoreResourceDatabase/RDBRecords.h"
#include "CoreResourceDatabase/RDBSource.h"

struct RDBBundle_t;
class RDBDataFileSet_c;
class RDBDataSpace_c;

// Counts of a generator walk; the caller zeroes them.
struct IndexUpdateStats_t {
  uint32_t m_nNew = 0;
  uint32_t m_nDeleted = 0;
  uint32_t m_nChanged = 0;
  uint32_t m_nChangedHash = 0;
  uint32_t m_nUnchanged = 0;
  uint64_t m_nNewBytes = 0;
  uint64_t m_nDeletedBytes = 0;
  uint64_t m_nChangedBytes = 0;
  uint64_t m_nChangedHashBytes = 0;
  uint64_t m_nUnchangedBytes = 0;
};

// Produces items in ascending (type, instance) order.
class RDBResourceGenerator_i {
 public:
  virtual ~RDBResourceGenerator_i() = default;
  virtual void Next() = 0;
  virtual void GetCurrent(GeneratedResource_t& out) = 0;
  virtual bool AtEnd() = 0;

  uint8_t m_bIndexWasEmpty = 0;  // set by the walk when the index was empty
  // Set by a generator that never yields more items than the count it is
  // walked with: the walk then merges into the index's own storage.
  uint8_t m_bYieldsAtMostCount = 0;
};

// The index and what is reset with it; the source gives its lock, its flags
// (IndicesChanged, IndexPermitResizing) and whether it shuts down.
struct RDBIndexParts_t {
  RDBSource_c& m_Source;
  RDBIndexTable_c& m_Table;
  vkVector_x<RDBBundle_t>& m_Bundles;
  RDBDataSpace_c& m_Space;
  RDBDataFileSet_c& m_DataFiles;
  RDBIndexFileHeader& m_Header;
};

// LocalRDBSource_c::ResetIndices over the parts, under the source lock.
bool ResetIndexParts(const RDBIndexParts_t& parts, uint32_t count, bool resize,
                     RDBIndexTable_c::IndexVector_t* newIndices, RDBIndexTable_c::LocationVector_t* newLocations,
                     RDBIndexTable_c::LocalHashVector_t* newLocalHashes, bool zeroed);
// LocalRDBSource_c::UpdateIndicesFromGenerator over the parts; the caller holds the source lock.
bool MergeGeneratedItems(const RDBIndexParts_t& parts, RDBResourceGenerator_i& generator, uint32_t count, bool prune,
                         IndexUpdateStats_t& stats);
