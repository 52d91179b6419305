// Index look-ups, resets and the generator walk of the local source.

#include "CoreResourceManager/LocalRDBSource.h"

#include <algorithm>

#include "CoreDebug/Assert.h"
#include "CoreIO/File/IOBuffer.h"
#include "Platform/Kernel/VirtualMemory.h"

// The condition; a false one is reported from this site first.
#define RDB_CHECK(cond, text) \
  ((cond) || (AssertFailed((text), __FILE__, __LINE__, e_AssertReturnOnDebug) == 2 && (vkDebugBreak(), false)))

namespace {
bool IsValidLocation(const RDBLocation& l) { return l.IsValid(); }
}  // namespace

// Binary search over m_cIndices, which must be sorted by type and then instance. The position
// found also applies to m_cLocations and m_LocalHashes, as the three vectors run in parallel. A
// miss leaves `position` untouched. Takes no lock; the look-ups that call it hold one.
bool LocalRDBSource_c::Search(uint32_t type, uint32_t instance, uint32_t& position) const {
  const RDBIndex_s key{type, instance};
  const RDBIndex_s* first = m_cIndices.GetData();
  const RDBIndex_s* last = first + m_cIndices.Size();
  const RDBIndex_s* it = std::lower_bound(first, last, key);
  if (it == last || *it != key) return false;
  position = uint32_t(it - first);
  return true;
}

// Reads the location without a range check, so the position has to come from a search and the
// vectors have to be of equal length.
bool LocalRDBSource_c::IsSkipped(uint32_t position, bool skipDuplicates) const {
  return skipDuplicates && (m_cLocations.GetData()[position].m_nFlags & RDBLOCATIONFLAG_Duplicate) != 0;
}

// Finds duplicates too, as it has no flag to leave them out.
bool LocalRDBSource_c::FindIndex(const ResourceID_t& id, uint32_t& position) {
  ThreadMutexLock_c lock(*this);
  return Search(id.m_nType, id.m_nInstance, position);
}

// The pointer leads into m_cLocations and outlives the lock taken here, so it is good only until
// the vectors are resized or swapped; callers that need it longer must hold the lock. `position`
// is set even if the entry is then refused as a duplicate.
RDBLocation* LocalRDBSource_c::FindLocation(const ResourceID_t& id, uint32_t* position, bool skipDuplicates) {
  ThreadMutexLock_c lock(*this);
  uint32_t index;
  if (!Search(id.m_nType, id.m_nInstance, index)) return nullptr;
  if (position) *position = index;
  if (!RDB_CHECK(index < m_cLocations.Size(), "index < m_cIndices.Size()")) return nullptr;
  if (IsSkipped(index, skipDuplicates)) return nullptr;
  return &m_cLocations[index];
}

// Local hashes are sized only when the index permits resizing, so a position beyond them is an
// ordinary miss. Unlike in FindLocation, `position` is set only on success.
const RDBLocalHash* LocalRDBSource_c::FindLocalHash(const ResourceID_t& id, uint32_t* position, bool skipDuplicates) {
  ThreadMutexLock_c lock(*this);
  uint32_t index;
  if (!Search(id.m_nType, id.m_nInstance, index)) return nullptr;
  if (index >= m_LocalHashes.Size() || IsSkipped(index, skipDuplicates)) return nullptr;
  if (position) *position = index;
  return &m_LocalHashes[index];
}

// Needs an index that permits resizing. `position` is already set when a missing hash or a skipped
// duplicate leads to a null result, so the returned pointer is what tells success.
RDBLocation* LocalRDBSource_c::FindLocationAndHash(const ResourceID_t& id, RDBLocalHash** localHash, uint32_t* position,
                                                   bool skipDuplicates) {
  ThreadMutexLock_c lock(*this);
  vkAssertMsg(AllFlagsSet(LOCALRDBFLAG_IndexPermitResizing),
              "AllBitsSet( GetFlags(), LOCALRDBFLAG_IndexPermitResizing )");
  uint32_t index;
  if (!Search(id.m_nType, id.m_nInstance, index)) return nullptr;
  if (position) *position = index;
  if (index >= m_LocalHashes.Size() || IsSkipped(index, skipDuplicates)) return nullptr;
  if (localHash) *localHash = &m_LocalHashes[index];
  return &m_cLocations[index];
}

// The out pointer is required and is tested before the lock is taken; *index is written only on
// success.
bool LocalRDBSource_c::FindIndexRecord(const ResourceID_t& id, RDBIndex_s** index, bool skipDuplicates) {
  if (!RDB_CHECK(index != nullptr, "localRdbIndex != NULL && localRdbLocation != NULL")) return false;
  ThreadMutexLock_c lock(*this);
  uint32_t position;
  if (!Search(id.m_nType, id.m_nInstance, position) || IsSkipped(position, skipDuplicates)) return false;
  *index = &m_cIndices[position];
  return true;
}

// Both out pointers are required, unlike in FindEntry, and both are written together or not at
// all.
bool LocalRDBSource_c::FindIndexAndLocation(const ResourceID_t& id, RDBIndex_s** index, RDBLocation** location,
                                            bool skipDuplicates) {
  if (!RDB_CHECK(index != nullptr && location != nullptr, "localRdbIndex != NULL && localRdbLocation != NULL"))
    return false;
  ThreadMutexLock_c lock(*this);
  uint32_t position;
  if (!Search(id.m_nType, id.m_nInstance, position) || IsSkipped(position, skipDuplicates)) return false;
  *index = &m_cIndices[position];
  *location = &m_cLocations[position];
  return true;
}

// Each out pointer may be null, so a caller can ask for just the parts it needs, or simply whether
// the entry exists.
bool LocalRDBSource_c::FindEntry(const ResourceID_t& id, uint32_t* position, RDBIndex_s** index, RDBLocation** location,
                                 bool skipDuplicates) {
  ThreadMutexLock_c lock(*this);
  uint32_t found;
  if (!Search(id.m_nType, id.m_nInstance, found) || IsSkipped(found, skipDuplicates)) return false;
  if (position) *position = found;
  if (index) *index = &m_cIndices[found];
  if (location) *location = &m_cLocations[found];
  return true;
}

// An entry without a local hash counts as not found, even if the caller passes no pointer for the
// hash.
bool LocalRDBSource_c::FindEntryWithHash(const ResourceID_t& id, RDBIndex_s** index, RDBLocation** location,
                                         RDBLocalHash** localHash, bool skipDuplicates) {
  ThreadMutexLock_c lock(*this);
  vkAssertMsg(AllFlagsSet(LOCALRDBFLAG_IndexPermitResizing),
              "AllBitsSet( GetFlags(), LOCALRDBFLAG_IndexPermitResizing )");
  uint32_t found;
  if (!Search(id.m_nType, id.m_nInstance, found) || found >= m_LocalHashes.Size() || IsSkipped(found, skipDuplicates))
    return false;
  if (index) *index = &m_cIndices[found];
  if (location) *location = &m_cLocations[found];
  if (localHash) *localHash = &m_LocalHashes[found];
  return true;
}

RDBIndex_s* LocalRDBSource_c::GetIndexAt(uint32_t position) {
  ThreadMutexLock_c lock(*this);
  return position < m_cIndices.Size() ? &m_cIndices[position] : nullptr;
}

// Each pointer is judged by its own vector, so an index without local hashes gives a location
// together with a null hash.
void LocalRDBSource_c::GetEntryAt(uint32_t position, RDBLocation** location, RDBLocalHash** localHash) {
  ThreadMutexLock_c lock(*this);
  if (location) *location = position < m_cLocations.Size() ? &m_cLocations[position] : nullptr;
  if (localHash) *localHash = position < m_LocalHashes.Size() ? &m_LocalHashes[position] : nullptr;
}

// Plain pointer arithmetic: the location must be an element of m_cLocations, not a copy, and
// nothing here checks that.
uint32_t LocalRDBSource_c::GetLocationPosition(const RDBLocation* location) const {
  return uint32_t(location - m_cLocations.GetData());
}

// Locations are ordered by resource and not by place, so each one has to be looked at. The number
// of locations is returned when none matches.
uint32_t LocalRDBSource_c::FindLocationByPlace(const RDBLocation& place) const {
  const uint32_t n = m_cLocations.Size();
  const RDBLocation* locations = m_cLocations.GetData();
  for (uint32_t i = 0; i < n; ++i) {
    if (locations[i].m_nRDBFile == place.m_nRDBFile && locations[i].m_nOffset == place.m_nOffset) return i;
  }
  return n;
}

// Works because an entry has the same position in both vectors. A pointer in front of the
// locations, or one just past their end, gives null.
RDBIndex_s* LocalRDBSource_c::GetIndexForLocation(const RDBLocation* location) {
  if (m_cIndices.IsEmpty() || location < m_cLocations.GetData()) return nullptr;
  const uint32_t position = GetLocationPosition(location);
  return position < m_cIndices.Size() ? &m_cIndices[position] : nullptr;
}

// Gives the places in the index file of one entry's location and local hash. This holds only while
// memory and file agree on the entries, hence the demand that no change is pending.
void LocalRDBSource_c::GetIndexFileOffsets(const RDBLocation* location, uint64_t& locationOffset,
                                           uint64_t& localHashOffset) {
  vkAssertMsg(!AnyFlagsSet(LOCALRDBFLAG_IndicesChanged), "AllBitsCleared( GetFlags(), LOCALRDBFLAG_IndicesChanged )");
  const uint32_t localIndex = GetLocationPosition(location);
  vkAssertMsg(!m_cLocations.IsEmpty() && localIndex < m_cLocations.Size(),
              "!m_cLocations.IsEmpty() && localIndex < m_cLocations.Size()");
  // All index records come before the first location record: with 10 resources, the entry at
  // position 2 lies behind the file header, 10 index records and 2 location records.
  locationOffset = uint64_t(RDBRecords_n::k_nIndexFileHeaderSize) +
                   uint64_t(RDBRecords_n::k_nIndexSize) * m_RDBIndexFileHeader.m_ResourceCount +
                   uint64_t(RDBRecords_n::k_nLocationSize) * localIndex;
  localHashOffset = m_nLocalHashesOffset + uint64_t(RDBRecords_n::k_nLocalHashSize) * localIndex;
}

// Writes the instances as 32-bit values and rewinds the buffer for reading. The count comes from
// the buffer's size, so it is right only for a buffer that was empty on entry.
uint32_t LocalRDBSource_c::ListInstancesOfType(uint32_t type, IOBuffer& out) {
  ThreadMutexLock_c lock(*this);
  const RDBIndex_s* first = m_cIndices.GetData();
  const RDBIndex_s* last = first + m_cIndices.Size();
  // The first entry of the type: every instance follows it in ascending order.
  const RDBIndex_s* it = std::lower_bound(first, last, RDBIndex_s{type, 0});
  for (; it != last && it->m_nType == type; ++it) out.WriteUint32(it->m_nInstance);
  out.Seek(0, 0);
  return uint32_t(out.GetSize() / 4);
}

namespace {
// Sizes a vector of the index to n entries that the merge writes before it
// reads them: nothing is written here, and the fresh storage is advised huge
// pages before its first touch.
template <class Vector_t>
bool SizeForOverwrite(Vector_t& vector, uint32_t n) {
  if (!vector.Reserve(n)) return false;
  vkKernel_n::AdviseHugePages(vector.GetData(), size_t(n) * sizeof(typename Vector_t::value_type));
  return vector.ResizeForOverwrite(n);
}
}  // namespace

// Empties the index and sizes its vectors for `count` entries, or for none without `resize`.
// Vectors passed in receive the old contents by swapping, so nothing is copied. Without `zeroed`
// the new entries hold no defined values and each must be written before it is read. After a false
// result the vectors may differ in length.
bool LocalRDBSource_c::ResetIndices(uint32_t count, bool resize, IndexVector_t* newIndices,
                                    LocationVector_t* newLocations, LocalHashVector_t* newLocalHashes, bool zeroed) {
  ThreadMutexLock_c lock(*this);
  m_cBundles.Clear(false);
  m_Space.Clear();
  m_nNumRDBFiles = 0;
  // The old locations are handed over only together with the old indices; the local hashes are
  // swapped separately below.
  if (newIndices) {
    m_cIndices.Swap(*newIndices);
    if (newLocations) m_cLocations.Swap(*newLocations);
  }
  // After a swap this clears what the caller's vectors had held.
  m_cIndices.Clear(false);
  m_cLocations.Clear(false);
  const uint32_t n = resize ? count : 0;
  bool result = zeroed ? m_cIndices.Resize(n, RDBIndex_s()) && m_cLocations.Resize(n, RDBLocation())
                       : SizeForOverwrite(m_cIndices, n) && SizeForOverwrite(m_cLocations, n);
  if (newLocalHashes) {
    vkAssertMsg(AllFlagsSet(LOCALRDBFLAG_IndexPermitResizing),
                "AllBitsSet( GetFlags(), LOCALRDBFLAG_IndexPermitResizing )");
    m_LocalHashes.Swap(*newLocalHashes);
  }
  m_LocalHashes.Clear(false);
  // Every vector must be sized for the reset to succeed.
  if (resize && AllFlagsSet(LOCALRDBFLAG_IndexPermitResizing))
    result = (zeroed ? m_LocalHashes.Resize(n, RDBLocalHash()) : SizeForOverwrite(m_LocalHashes, n)) && result;
  // The caller decides whether the new contents count as a change; UpdateIndicesFromGenerator sets
  // the flag again at its end.
  ClearFlags(LOCALRDBFLAG_IndicesChanged);
  m_RDBIndexFileHeader.m_ResourceCount = n;
  return result;
}

// Writes an entry that has no counterpart to merge with: a new one from the generator, or an old
// one that is being kept. Returns whether its flags caused it to be marked out of date.
bool LocalRDBSource_c::StoreGeneratedEntry(const GeneratedResource_t& item, uint32_t position) {
  vkAssertMsg(item.m_Index.m_nType != 0, "resource.m_Index.m_nType != 0");
  vkAssertMsg(IsValidLocation(item.m_Location),
              "(resource.m_Location.m_nRDBFile == RDBLOCATIONFILEINDEX_Invalid) || (resource.m_Location.m_nOffset "
              ">= (sizeof(RDBDataFileHeader) + sizeof(RDBDataResourceHeader)))");
  m_cIndices[position] = item.m_Index;
  RDBLocation& location = m_cLocations[position];
  location = item.m_Location;
  location.m_nFlags &= uint8_t(~RDBLOCATIONFLAG_Fallback);
  // Tested on the item's own flags, so clearing Fallback in the stored copy just before has no
  // influence on the result.
  const bool outOfDate = (item.m_Location.m_nFlags & k_nRDBLocationFlagsMarkOutOfDate) != 0;
  if (outOfDate) location.m_nFlags |= RDBLOCATIONFLAG_OutOfDate;
  if (position < m_LocalHashes.Size()) m_LocalHashes[position] = item.m_LocalHash;
  return outOfDate;
}

// Combines a generated entry with the old entry of the same resource. `changed` reports a
// different hash or different flags, and `hashChanged` a different hash alone.
void LocalRDBSource_c::MergeGeneratedEntry(const GeneratedResource_t& item, uint32_t position, const RDBIndex_s&,
                                           const RDBLocation& oldLocation, const RDBLocalHash& oldLocalHash,
                                           bool& changed, bool& hashChanged) {
  vkAssertMsg(item.m_Index.m_nType != 0, "resource.m_Index.m_nType != 0");
  vkAssertMsg(IsValidLocation(item.m_Location),
              "(resource.m_Location.m_nRDBFile == RDBLOCATIONFILEINDEX_Invalid) || (resource.m_Location.m_nOffset "
              ">= (sizeof(RDBDataFileHeader) + sizeof(RDBDataResourceHeader)))");
  vkAssertMsg(IsValidLocation(oldLocation),
              "(iOldLoc->m_nRDBFile == RDBLOCATIONFILEINDEX_Invalid) || (iOldLoc->m_nOffset >= "
              "(sizeof(RDBDataFileHeader) + sizeof(RDBDataResourceHeader)))");
  m_cIndices[position] = item.m_Index;
  RDBLocation location;
  RDBLocalHash localHash;
  if (!item.m_Location.IsStored()) {
    // The stored copy stays where it was.
    location = oldLocation;
    location.m_Language = item.m_Location.m_Language;
    localHash.m_StoredHash = oldLocalHash.m_StoredHash;
  } else {
    location = item.m_Location;
    localHash.m_StoredHash = item.m_LocalHash.m_StoredHash;
  }
  // The source hash comes from the new item in either case.
  localHash.m_SourceHash = item.m_LocalHash.m_SourceHash;
  // An old out-of-date mark survives the merge but is left out of the comparison below. With the
  // same hash, old flags of just OutOfDate and new flags of 0, the entry counts as unchanged and
  // stays out of date.
  location.m_nFlags = uint8_t((oldLocation.m_nFlags & RDBLOCATIONFLAG_OutOfDate) | item.m_Location.m_nFlags);
  hashChanged = item.m_Location.m_Hash != oldLocation.m_Hash;
  changed = hashChanged || uint8_t(oldLocation.m_nFlags & ~RDBLOCATIONFLAG_OutOfDate) != item.m_Location.m_nFlags;
  if (changed) {
    if (hashChanged) {
      // The stored bytes belong to the old hash, so the entry takes the new one and is marked as
      // needing new bytes. A change of flags alone does not do this.
      location.m_nFlags |= RDBLOCATIONFLAG_OutOfDate;
      location.m_Hash = item.m_Location.m_Hash;
    }
    if (item.m_Location.m_nFlags & k_nRDBLocationFlagsMarkOutOfDate)
      location.m_nFlags &= uint8_t(~RDBLOCATIONFLAG_Fallback);
  }
  m_cLocations[position] = location;
  if (position < m_LocalHashes.Size()) m_LocalHashes[position] = localHash;
}

// Run after each write in the generator walk, because the vectors were sized without values and
// hold nothing defined until then.
void LocalRDBSource_c::CheckWrittenEntry(uint32_t position) {
  vkAssertMsg(m_cIndices[position].m_nType != 0, "iIdx->m_nType != 0");
  vkAssertMsg(IsValidLocation(m_cLocations[position]),
              "(iLoc->m_nRDBFile == RDBLOCATIONFILEINDEX_Invalid) || (iLoc->m_nOffset >= "
              "(sizeof(RDBDataFileHeader) + sizeof(RDBDataResourceHeader)))");
}

// Merges two sorted sequences, the old index and the generator's items, into freshly sized
// vectors; the generator must deliver ascending order. `count` is the room for the result. With
// old entries 1 and 3 and generated 2 and 3, 1 is kept, 2 is new and 3 is merged, which needs 3
// places; with `prune` 1 is dropped and 2 suffice. On success the bundles, the free-space map and
// the file count are left reset.
bool LocalRDBSource_c::UpdateIndicesFromGenerator(ResourceGenerator& generator, uint32_t count, bool prune,
                                                  IndexUpdateStats_t& stats) {
  vkAssertMsg(AllFlagsSet(LOCALRDBFLAG_IndexPermitResizing),
              "AllBitsSet( GetFlags(), LOCALRDBFLAG_IndexPermitResizing )");
  // Held for the whole walk: the vectors are rebuilt in place.
  ThreadMutexLock_c lock(*this);

  IndexVector_t oldIndices;
  LocationVector_t oldLocations;
  LocalHashVector_t oldLocalHashes;
  // Kept to put the previous state back when the walk has to be abandoned.
  vkVector_x<Bundle> oldBundles;
  // Swapped out before the reset, which would otherwise clear them beyond recovery.
  oldBundles.Swap(m_cBundles);
  const uint8_t oldNumRDBFiles = m_nNumRDBFiles;
  const uint32_t oldResourceCount = m_RDBIndexFileHeader.m_ResourceCount;
  // ResetIndices clears this flag, so its state is kept for restore().
  const uint32_t oldChanged = GetFlags() & LOCALRDBFLAG_IndicesChanged;
  // The reset empties the free-space map; an abandoned walk puts it back.
  FreeSpaceMap_t oldFreeSpace;
  m_Space.Swap(oldFreeSpace);

  bool reset;
  // With nothing to merge, the old vectors stay empty and each generated item takes the path for
  // new entries.
  if (m_cIndices.IsEmpty()) {
    generator.m_bIndexWasEmpty = 1;
    reset = ResetIndices(count, true, nullptr, nullptr, nullptr, false);
  } else {
    reset = ResetIndices(count, true, &oldIndices, &oldLocations, &oldLocalHashes, false);
  }
  // Works by swapping, so it may run only once: a second call would bring the half-built state
  // back. Each place that calls it returns at once.
  auto restore = [&] {
    m_cIndices.Swap(oldIndices);
    m_cLocations.Swap(oldLocations);
    m_LocalHashes.Swap(oldLocalHashes);
    m_cBundles.Swap(oldBundles);
    m_Space.Swap(oldFreeSpace);
    m_nNumRDBFiles = oldNumRDBFiles;
    m_RDBIndexFileHeader.m_ResourceCount = oldResourceCount;
    SetFlags(oldChanged);
  };
  if (!reset) {
    restore();
    return false;
  }

  const uint32_t oldCount = oldIndices.Size();
  const uint32_t capacity = m_cIndices.Size();
  uint32_t read = 0;
  uint32_t write = 0;
  bool keptEntryMarked = false;
  // True when there is room for one more entry; reports and refuses otherwise.
  auto room = [&] {
    // Checked before an entry is written, so a `count` that is too small ends the walk instead of
    // writing past the vectors.
    if (write < capacity) return true;
    vkAssertMsg(false, "iIdx != m_cIndices.End()");
    return false;
  };
  auto oldEntry = [&](uint32_t i) {
    GeneratedResource_t old;
    old.m_Index = oldIndices[i];
    old.m_Location = oldLocations[i];
    if (i < oldLocalHashes.Size()) old.m_LocalHash = oldLocalHashes[i];
    return old;
  };

  GeneratedResource_t item;
  while (!generator.AtEnd()) {
    if (!room()) {
      restore();
      return false;
    }
    // A shutdown leaves an empty index instead of the restored one, with no change flagged.
    if (IsShuttingDown()) {
      ResetIndices(0, true);
      return false;
    }
    generator.GetCurrent(item);
    const uint32_t size = item.m_Location.m_nSize;
    // The exhausted old index is tested first, so oldIndices is not read beyond its end.
    if (read == oldCount || item.m_Index < oldIndices[read]) {
      StoreGeneratedEntry(item, write);
      stats.m_nNew += 1;
      stats.m_nNewBytes += size;
      generator.Next();
      CheckWrittenEntry(write++);
    } else if (oldIndices[read] < item.m_Index) {
      const uint32_t oldSize = oldLocations[read].m_nSize;
      // The old entry has no generated counterpart. Only `read` moves on, and the same generated
      // item is compared with the next old entry in the following round.
      if (prune) {
        stats.m_nDeleted += 1;
        stats.m_nDeletedBytes += oldSize;
      } else {
        keptEntryMarked |= StoreGeneratedEntry(oldEntry(read), write);
        stats.m_nUnchanged += 1;
        stats.m_nUnchangedBytes += oldSize;
        CheckWrittenEntry(write++);
      }
      ++read;
    } else {
      bool changed = false;
      bool hashChanged = false;
      const RDBLocalHash oldHash = read < oldLocalHashes.Size() ? oldLocalHashes[read] : RDBLocalHash();
      // The old entries live in vectors of their own, so writing at `write` cannot overwrite one
      // that has yet to be read.
      MergeGeneratedEntry(item, write, oldIndices[read], oldLocations[read], oldHash, changed, hashChanged);
      if (changed) {
        stats.m_nChanged += 1;
        stats.m_nChangedBytes += size;
        // Entries with a new hash are counted in both groups: they are a part of the changed ones.
        if (hashChanged) {
          stats.m_nChangedHash += 1;
          stats.m_nChangedHashBytes += size;
        }
      } else {
        stats.m_nUnchanged += 1;
        stats.m_nUnchangedBytes += size;
      }
      ++read;
      generator.Next();
      CheckWrittenEntry(write++);
    }
  }
  // Old entries that sort behind the last generated item are left over here; they are dropped or
  // appended, and the order stays intact.
  for (; read < oldCount; ++read) {
    const uint32_t oldSize = oldLocations[read].m_nSize;
    if (prune) {
      stats.m_nDeleted += 1;
      stats.m_nDeletedBytes += oldSize;
      continue;
    }
    if (!room()) {
      restore();
      return false;
    }
    keptEntryMarked |= StoreGeneratedEntry(oldEntry(read), write);
    stats.m_nNew += 1;
    stats.m_nNewBytes += oldSize;
    CheckWrittenEntry(write++);
  }
  // Placeholders never stay behind: they are neither sorted nor valid.
  vkAssertMsg(prune || write == capacity, "iLoc == m_cLocations.End()");
  // Fewer entries than `count` were written, so the vectors and the resource count are cut to the
  // same length to stay in step.
  if (write < capacity) {
    m_cIndices.Resize(write);
    m_cLocations.Resize(write);
    if (m_LocalHashes.Size() > write) m_LocalHashes.Resize(write);
    m_RDBIndexFileHeader.m_ResourceCount = write;
  }
  // keptEntryMarked is needed beside the counts, because a kept entry can gain an out-of-date mark
  // while being counted as unchanged.
  if (keptEntryMarked || stats.m_nNew || stats.m_nDeleted || stats.m_nChanged) SetFlags(LOCALRDBFLAG_IndicesChanged);
  return true;
}
