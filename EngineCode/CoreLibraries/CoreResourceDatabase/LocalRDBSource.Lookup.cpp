// The local source's index in memory, m_Table (RDBIndexTable_c, which holds
// the look-ups and their rules). In this order:
//   look-ups     the source's entry points into the table (FindIndex, the
//                Find* that the source names) and ListInstancesOfType;
//   the walk     the entry points of the resets and of the generator walk
//                (RDBIndexMerge.cpp has both).

#include "CoreResourceDatabase/LocalRDBSource.h"

#include <algorithm>

#include "CoreDebug/Assert.h"
#include "CoreIO/File/IOBuffer.h"

// --- Look-ups ---
bool LocalRDBSource_c::FindIndex(const ResourceID_t& id, uint32_t& position) {
  ThreadMutexLock_c lock(*this);
  return m_Table.Search(id.m_nType, id.m_nInstance, position);
}

RDBLocation* LocalRDBSource_c::FindLocation(const ResourceID_t& id, uint32_t* position, bool skipDuplicates) {
  return m_Table.FindLocation(id, position, skipDuplicates);
}

RDBLocation* LocalRDBSource_c::FindLocationAndHash(const ResourceID_t& id, RDBLocalHash** localHash, uint32_t* position,
                                                   bool skipDuplicates) {
  vkAssertMsg(AllFlagsSet(LOCALRDBFLAG_IndexPermitResizing),
              "AllBitsSet( GetFlags(), LOCALRDBFLAG_IndexPermitResizing )");
  return m_Table.FindLocationAndHash(id, localHash, position, skipDuplicates);
}

bool LocalRDBSource_c::FindEntryWithHash(const ResourceID_t& id, RDBIndex_s** index, RDBLocation** location,
                                         RDBLocalHash** localHash, bool skipDuplicates) {
  vkAssertMsg(AllFlagsSet(LOCALRDBFLAG_IndexPermitResizing),
              "AllBitsSet( GetFlags(), LOCALRDBFLAG_IndexPermitResizing )");
  return m_Table.FindEntryWithHash(id, index, location, localHash, skipDuplicates);
}

uint32_t LocalRDBSource_c::ListInstancesOfType(uint32_t type, IOBuffer& out) {
  ThreadMutexLock_c lock(*this);
  const RDBIndex_s* first = m_Table.Indices().GetData();
  const RDBIndex_s* last = first + m_Table.Indices().Size();
  // The first entry of the type: every instance follows it in ascending order.
  const RDBIndex_s* it = std::lower_bound(first, last, RDBIndex_s{type, 0});
  for (; it != last && it->m_nType == type; ++it) out.WriteUint32(it->m_nInstance);
  out.Seek(0, 0);
  return uint32_t(out.GetSize() / 4);
}

// --- The walk ---
bool LocalRDBSource_c::ResetIndices(uint32_t count, bool resize, IndexVector_t* newIndices,
                                    LocationVector_t* newLocations, LocalHashVector_t* newLocalHashes, bool zeroed) {
  return ResetIndexParts(m_IndexParts, count, resize, newIndices, newLocations, newLocalHashes, zeroed);
}

bool LocalRDBSource_c::UpdateIndicesFromGenerator(ResourceGenerator& generator, uint32_t count, bool prune,
                                                  IndexUpdateStats_t& stats) {
  vkAssertMsg(AllFlagsSet(LOCALRDBFLAG_IndexPermitResizing),
              "AllBitsSet( GetFlags(), LOCALRDBFLAG_IndexPermitResizing )");
  // Held for the whole walk: the vectors are rebuilt in place.
  ThreadMutexLock_c lock(*this);
  return MergeGeneratedItems(m_IndexParts, generator, count, prune, stats);
}
