// The index table's look-ups: the binary search on the key, the Find* family
// with its duplicate rule, and the getters by position.

#include "CoreResourceDatabase/RDBIndexTable.h"

#include <algorithm>

#include "CoreDebug/Assert.h"
#include "CoreTech/CoreTask/ThreadMutex.h"

// The condition; a false one is reported from this site first.
#define RDB_CHECK(cond, text) \
  ((cond) || (AssertFailed((text), __FILE__, __LINE__, e_AssertReturnOnDebug) == 2 && (vkDebugBreak(), false)))

// Binary search that relies on the entries being sorted ascending by type, then instance. It takes
// no lock itself, so the Find* methods call it with theirs held. On a miss `position` is left
// unwritten, so callers must not read it before checking the result.
bool RDBIndexTable_c::Search(uint32_t type, uint32_t instance, uint32_t& position) const {
  const RDBIndex_s key{type, instance};
  const RDBIndex_s* first = m_cIndices.GetData();
  const RDBIndex_s* last = first + m_cIndices.Size();
  // Lands on the first entry not below the key, which need not be a match: with (1,5), (1,9),
  // (2,3), a search for (1,7) stops at (1,9), position 1, and is refused by the comparison below.
  // The end test must come first, since an empty table or a key above the last entry leaves
  // nothing to dereference.
  const RDBIndex_s* it = std::lower_bound(first, last, key);
  if (it == last || *it != key) return false;
  position = uint32_t(it - first);
  return true;
}

// Reads the location without a bounds check, so `position` must already be known to lie within the
// locations. With skipDuplicates false no location is read.
bool RDBIndexTable_c::IsSkipped(uint32_t position, bool skipDuplicates) const {
  return skipDuplicates && (m_cLocations.GetData()[position].m_nFlags & RDBLOCATIONFLAG_Duplicate) != 0;
}

// The pointer returned leads into the vector's own storage and the lock ends with the call, so it
// holds only until the locations are resized or swapped, as an index reset does.
RDBLocation* RDBIndexTable_c::FindLocation(const ResourceID_t& id, uint32_t* position, bool skipDuplicates) {
  ThreadMutexLock_c lock(m_Lock);
  uint32_t index;
  if (!Search(id.m_nType, id.m_nInstance, index)) return nullptr;
  // Written before the duplicate test: a skipped duplicate returns null but still reports its
  // position.
  if (position) *position = index;
  if (!RDB_CHECK(index < m_cLocations.Size(), "index < m_cIndices.Size()")) return nullptr;
  if (IsSkipped(index, skipDuplicates)) return nullptr;
  return &m_cLocations[index];
}

const RDBLocalHash* RDBIndexTable_c::FindLocalHash(const ResourceID_t& id, uint32_t* position, bool skipDuplicates) {
  ThreadMutexLock_c lock(m_Lock);
  uint32_t index;
  if (!Search(id.m_nType, id.m_nInstance, index)) return nullptr;
  // The hashes can be fewer than the entries, since a reset leaves them empty when the source
  // lacks IndexPermitResizing; a key without a hash counts as not found.
  if (index >= m_LocalHashes.Size() || IsSkipped(index, skipDuplicates)) return nullptr;
  // Unlike in FindLocation, the position is written only on success.
  if (position) *position = index;
  return &m_LocalHashes[index];
}

RDBLocation* RDBIndexTable_c::FindLocationAndHash(const ResourceID_t& id, RDBLocalHash** localHash, uint32_t* position,
                                                  bool skipDuplicates) {
  ThreadMutexLock_c lock(m_Lock);
  uint32_t index;
  if (!Search(id.m_nType, id.m_nInstance, index)) return nullptr;
  if (position) *position = index;
  // A missing hash fails the whole look-up, even when the caller passed no `localHash`.
  if (index >= m_LocalHashes.Size() || IsSkipped(index, skipDuplicates)) return nullptr;
  if (localHash) *localHash = &m_LocalHashes[index];
  return &m_cLocations[index];
}

bool RDBIndexTable_c::FindIndexRecord(const ResourceID_t& id, RDBIndex_s** index, bool skipDuplicates) {
  if (!RDB_CHECK(index != nullptr, "localRdbIndex != NULL && localRdbLocation != NULL")) return false;
  ThreadMutexLock_c lock(m_Lock);
  uint32_t position;
  if (!Search(id.m_nType, id.m_nInstance, position) || IsSkipped(position, skipDuplicates)) return false;
  *index = &m_cIndices[position];
  return true;
}

bool RDBIndexTable_c::FindIndexAndLocation(const ResourceID_t& id, RDBIndex_s** index, RDBLocation** location,
                                           bool skipDuplicates) {
  if (!RDB_CHECK(index != nullptr && location != nullptr, "localRdbIndex != NULL && localRdbLocation != NULL"))
    return false;
  ThreadMutexLock_c lock(m_Lock);
  uint32_t position;
  if (!Search(id.m_nType, id.m_nInstance, position) || IsSkipped(position, skipDuplicates)) return false;
  *index = &m_cIndices[position];
  *location = &m_cLocations[position];
  return true;
}

// Every output is optional, and none is touched unless the look-up succeeds.
bool RDBIndexTable_c::FindEntry(const ResourceID_t& id, uint32_t* position, RDBIndex_s** index, RDBLocation** location,
                                bool skipDuplicates) {
  ThreadMutexLock_c lock(m_Lock);
  uint32_t found;
  if (!Search(id.m_nType, id.m_nInstance, found) || IsSkipped(found, skipDuplicates)) return false;
  if (position) *position = found;
  if (index) *index = &m_cIndices[found];
  if (location) *location = &m_cLocations[found];
  return true;
}

bool RDBIndexTable_c::FindEntryWithHash(const ResourceID_t& id, RDBIndex_s** index, RDBLocation** location,
                                        RDBLocalHash** localHash, bool skipDuplicates) {
  ThreadMutexLock_c lock(m_Lock);
  uint32_t found;
  if (!Search(id.m_nType, id.m_nInstance, found) || found >= m_LocalHashes.Size() || IsSkipped(found, skipDuplicates))
    return false;
  if (index) *index = &m_cIndices[found];
  if (location) *location = &m_cLocations[found];
  if (localHash) *localHash = &m_LocalHashes[found];
  return true;
}

RDBIndex_s* RDBIndexTable_c::GetIndexAt(uint32_t position) {
  ThreadMutexLock_c lock(m_Lock);
  return position < m_cIndices.Size() ? &m_cIndices[position] : nullptr;
}

// Each output is bounded by its own vector, so one position can give a location and a null hash.
void RDBIndexTable_c::GetEntryAt(uint32_t position, RDBLocation** location, RDBLocalHash** localHash) {
  ThreadMutexLock_c lock(m_Lock);
  if (location) *location = position < m_cLocations.Size() ? &m_cLocations[position] : nullptr;
  if (localHash) *localHash = position < m_LocalHashes.Size() ? &m_LocalHashes[position] : nullptr;
}

// Pointer subtraction counts elements, not bytes: the address of the sixth location gives 5.
// Nothing is checked, so the pointer must lie within the locations.
uint32_t RDBIndexTable_c::GetLocationPosition(const RDBLocation* location) const {
  return uint32_t(location - m_cLocations.GetData());
}

// Linear, because entries are sorted by key and not by place in the data files. The first match
// wins, and no match returns the number of locations, which is 0 for an empty table.
uint32_t RDBIndexTable_c::FindLocationByPlace(const RDBLocation& place) const {
  const uint32_t n = m_cLocations.Size();
  const RDBLocation* locations = m_cLocations.GetData();
  for (uint32_t i = 0; i < n; ++i) {
    if (locations[i].m_nRDBFile == place.m_nRDBFile && locations[i].m_nOffset == place.m_nOffset) return i;
  }
  return n;
}

RDBIndex_s* RDBIndexTable_c::GetIndexForLocation(const RDBLocation* location) {
  // A pointer below the array would give a negative distance that wraps when cast to unsigned; one
  // past the end is caught by the size test below.
  if (m_cIndices.IsEmpty() || location < m_cLocations.GetData()) return nullptr;
  const uint32_t position = GetLocationPosition(location);
  return position < m_cIndices.Size() ? &m_cIndices[position] : nullptr;
}
