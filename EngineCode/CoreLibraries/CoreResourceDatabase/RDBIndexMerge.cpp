// The resets of a local source's index and its generator walk, in this order:
//   resets       ResetIndexParts (empty, or sized to zeroed or unwritten
//                placeholders);
//   the walk     RDBIndexMerge_c, one walk of UpdateIndicesFromGenerator in
//                steps (start, merge the items, pass the old entries left,
//                finish, or restore or abandon), then its entry steps:
//                PrepareInPlaceMerge (old entries moved to the tail of the
//                vectors' own storage), StoreGeneratedEntry,
//                MergeGeneratedEntry, CheckWrittenEntry; then the entry point.

#include "CoreResourceDatabase/RDBIndexMerge.h"

#include <algorithm>
#include <cstring>

#include "CoreDebug/Assert.h"
#include "CoreDebug/DebugPrint.h"
#include "CoreResourceDatabase/LocalRDBFlags.h"
#include "CoreResourceDatabase/RDBDataFileSet.h"
#include "CoreResourceDatabase/RDBDataSpace.h"
#include "CoreResourceDatabase/RDBIndexFile.h"
#include "Platform/Kernel/VirtualMemory.h"

namespace {
constexpr const char* k_Channel = "LocalRDBSource";

using IndexVector_t = RDBIndexTable_c::IndexVector_t;
using LocationVector_t = RDBIndexTable_c::LocationVector_t;
using LocalHashVector_t = RDBIndexTable_c::LocalHashVector_t;
using FreeSpaceMap_t = RDBDataSpace_c::FreeSpaceMap_t;

bool IsValidLocation(const RDBLocation& l) { return l.IsValid(); }
}  // namespace

// --- Resets ---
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

bool ResetIndexParts(const RDBIndexParts_t& parts, uint32_t count, bool resize, IndexVector_t* newIndices,
                     LocationVector_t* newLocations, LocalHashVector_t* newLocalHashes, bool zeroed) {
  ThreadMutexLock_c lock(parts.m_Source);
  RDBIndexTable_c& m_Table = parts.m_Table;
  parts.m_Bundles.Clear(false);
  parts.m_Space.Clear();
  parts.m_DataFiles.SetFileCount(0);
  if (newIndices) {
    m_Table.Indices().Swap(*newIndices);
    if (newLocations) m_Table.Locations().Swap(*newLocations);
  }
  m_Table.Indices().Clear(false);
  m_Table.Locations().Clear(false);
  const uint32_t n = resize ? count : 0;
  bool result = zeroed ? m_Table.Indices().Resize(n, RDBIndex_s()) && m_Table.Locations().Resize(n, RDBLocation())
                       : SizeForOverwrite(m_Table.Indices(), n) && SizeForOverwrite(m_Table.Locations(), n);
  if (newLocalHashes) {
    vkAssertMsg(parts.m_Source.AllFlagsSet(LOCALRDBFLAG_IndexPermitResizing),
                "AllBitsSet( GetFlags(), LOCALRDBFLAG_IndexPermitResizing )");
    m_Table.LocalHashes().Swap(*newLocalHashes);
  }
  m_Table.LocalHashes().Clear(false);
  // Every vector must be sized for the reset to succeed.
  if (resize && parts.m_Source.AllFlagsSet(LOCALRDBFLAG_IndexPermitResizing))
    result = (zeroed ? m_Table.LocalHashes().Resize(n, RDBLocalHash()) : SizeForOverwrite(m_Table.LocalHashes(), n)) &&
             result;
  parts.m_Source.ClearFlags(LOCALRDBFLAG_IndicesChanged);
  parts.m_Header.m_ResourceCount = n;
  return result;
}

// --- The walk ---
namespace {
// Reserves the block a vector of the index moves into when its capacity is
// short of n: with headroom when it can be had, so that a later merge with a
// few more entries stays in place.
template <class Vector_t>
bool ReserveSpare(const Vector_t& vector, Vector_t& spare, uint32_t n) {
  if (vector.Capacity() >= n) return true;
  const uint32_t headroom = std::min(n / 32, UINT32_MAX - n);
  if (!spare.Reserve(n + headroom) && !spare.Reserve(n)) return false;
  vkKernel_n::AdviseHugePages(spare.GetData(), size_t(spare.Capacity()) * sizeof(typename Vector_t::value_type));
  return true;
}

// Sizes the vector to n with its entries moved to the tail, into `spare` when
// that was reserved. Cannot fail once ReserveSpare succeeded.
template <class Vector_t>
void MoveToTail(Vector_t& vector, Vector_t& spare, uint32_t n) {
  using T = typename Vector_t::value_type;
  const uint32_t old = vector.Size();
  if (spare.Capacity() != 0) {
    spare.ResizeForOverwrite(n);
    if (old) memcpy(static_cast<void*>(spare.GetData() + (n - old)), vector.GetData(), size_t(old) * sizeof(T));
    vector.Swap(spare);
    spare.Clear(true);
  } else {
    vector.ResizeForOverwrite(n);
    if (old && n != old)
      memmove(static_cast<void*>(vector.GetData() + (n - old)), vector.GetData(), size_t(old) * sizeof(T));
  }
}
}  // namespace

// One walk of UpdateIndicesFromGenerator, under the source lock throughout:
// the generator's items merged with the old entries, read through a cursor,
// into the index's vectors from the front.
//
// In place, the old entries lie at the tail of the index's own vectors: the
// write position never passes the next old entry to be read (a spill moves
// the rest out first), so no fresh storage is touched when the index does not
// grow. Only a generator that cannot overrun `count` gets this: an overrun
// could no longer be undone.
class RDBIndexMerge_c {
 public:
  RDBIndexMerge_c(const RDBIndexParts_t& parts, RDBResourceGenerator_i& generator, uint32_t count, bool prune,
                  IndexUpdateStats_t& stats)
      : m_Parts(parts),
        m_Source(parts.m_Source),
        m_Generator(generator),
        m_nCapacity(count),
        m_bPrune(prune),
        m_Stats(stats) {}

  // Keeps what an abandoned walk puts back and sizes the index for the walk;
  // false, with the previous state back, when memory cannot be had.
  bool Start() {
    m_OldBundles.Swap(m_Parts.m_Bundles);
    m_nOldNumRDBFiles = m_Parts.m_DataFiles.GetFileCount();
    m_nOldResourceCount = m_Parts.m_Header.m_ResourceCount;
    m_nOldChanged = m_Source.GetFlags() & LOCALRDBFLAG_IndicesChanged;
    // The reset empties the free-space map; an abandoned walk puts it back.
    m_Parts.m_Space.Swap(m_OldFreeSpace);
    const IndexVector_t& indices = m_Parts.m_Table.Indices();
    m_bInPlace = !indices.IsEmpty() && m_Generator.m_bYieldsAtMostCount &&
                 m_Parts.m_Table.Locations().Size() == indices.Size() &&
                 m_Parts.m_Table.LocalHashes().Size() == indices.Size();
    bool reset;
    if (indices.IsEmpty()) {
      m_Generator.m_bIndexWasEmpty = 1;
      reset = ResetIndexParts(m_Parts, m_nCapacity, true, nullptr, nullptr, nullptr, false);
    } else if (m_bInPlace) {
      reset = PrepareInPlaceMerge(m_nCapacity, m_nBase);
    } else {
      reset = ResetIndexParts(m_Parts, m_nCapacity, true, &m_OldIndices, &m_OldLocations, &m_OldLocalHashes, false);
    }
    if (!reset) {
      Restore();
      return false;
    }
    m_nOldCount = m_bInPlace ? m_Parts.m_Table.Indices().Size() - m_nBase : m_OldIndices.Size();
    m_pOldIndices = m_bInPlace ? m_Parts.m_Table.Indices().GetData() : m_OldIndices.GetData();
    m_pOldLocations = m_bInPlace ? m_Parts.m_Table.Locations().GetData() : m_OldLocations.GetData();
    m_pOldLocalHashes = m_bInPlace ? m_Parts.m_Table.LocalHashes().GetData() : m_OldLocalHashes.GetData();
    m_nOldHashCount = m_bInPlace ? m_nOldCount : m_OldLocalHashes.Size();
    m_nShift = m_nBase;
    return true;
  }

  // Every item of the generator, each new, merged with its old entry, or
  // behind the old entries that come before it. False when the walk was
  // refused or the source shuts down (the index is then empty).
  bool MergeItems() {
    GeneratedResource_t item;
    while (!m_Generator.AtEnd()) {
      if (!HasRoom()) return Abandon();
      if (m_Source.IsShuttingDown()) {
        ResetIndexParts(m_Parts, 0, true, nullptr, nullptr, nullptr, true);
        return false;
      }
      m_Generator.GetCurrent(item);
      if (m_nRead == m_nOldCount || item.m_Index < m_pOldIndices[ptrdiff_t(m_nRead) + m_nShift]) {
        if (!TakeNewItem(item)) return Abandon();
      } else if (const GeneratedResource_t old = OldEntry(m_nRead); old.m_Index < item.m_Index) {
        PassOldEntry(old, m_Stats.m_nUnchanged, m_Stats.m_nUnchangedBytes);
      } else {
        TakeMergedItem(item, old);
      }
    }
    return true;
  }

  // The old entries behind the last item: kept as new ones, or dropped when pruning.
  bool PassRemainingOldEntries() {
    while (m_nRead < m_nOldCount) {
      if (!m_bPrune && !HasRoom()) return Abandon();
      PassOldEntry(OldEntry(m_nRead), m_Stats.m_nNew, m_Stats.m_nNewBytes);
    }
    return true;
  }

  // Drops the placeholders left behind and marks a changed index.
  void Finish() {
    // Placeholders never stay behind: they are neither sorted nor valid.
    vkAssertMsg(m_bPrune || m_nWrite == m_nCapacity, "iLoc == m_Table.Locations().End()");
    if (m_nWrite < m_Parts.m_Table.Indices().Size()) {
      m_Parts.m_Table.Indices().Resize(m_nWrite);
      m_Parts.m_Table.Locations().Resize(m_nWrite);
      if (m_Parts.m_Table.LocalHashes().Size() > m_nWrite) m_Parts.m_Table.LocalHashes().Resize(m_nWrite);
      m_Parts.m_Header.m_ResourceCount = m_nWrite;
    }
    if (m_bKeptEntryMarked || m_Stats.m_nNew || m_Stats.m_nDeleted || m_Stats.m_nChanged)
      m_Source.SetFlags(LOCALRDBFLAG_IndicesChanged);
  }

 private:
  // For the merge in place: sizes the index to max(count, entries) with the
  // present entries moved to its tail, from `base` on; empties the bundles and
  // the free space and sets the header's count. False, with nothing changed,
  // when memory cannot be had.
  bool PrepareInPlaceMerge(uint32_t count, uint32_t& base);
  // Writes the item at `position`; true when its flags carried 0x01 or 0x20
  // (the entry is then out of date).
  bool StoreGeneratedEntry(const GeneratedResource_t& item, uint32_t position);
  // Writes the merge of the item and the old entry at `position`.
  // `inSlot`: the old entry is the one at `position`, and what equals it is not written again.
  void MergeGeneratedEntry(const GeneratedResource_t& item, uint32_t position, const RDBIndex_s& oldIndex,
                           const RDBLocation& oldLocation, const RDBLocalHash& oldLocalHash, bool& changed,
                           bool& hashChanged, bool inSlot = false);
  // Checks the entry just written at `position`.
  void CheckWrittenEntry(uint32_t position);

  // Puts the previous state back.
  void Restore() {
    if (!m_bInPlace) {
      m_Parts.m_Table.Indices().Swap(m_OldIndices);
      m_Parts.m_Table.Locations().Swap(m_OldLocations);
      m_Parts.m_Table.LocalHashes().Swap(m_OldLocalHashes);
    }
    m_Parts.m_Bundles.Swap(m_OldBundles);
    m_Parts.m_Space.Swap(m_OldFreeSpace);
    m_Parts.m_DataFiles.SetFileCount(m_nOldNumRDBFiles);
    m_Parts.m_Header.m_ResourceCount = m_nOldResourceCount;
    m_Source.SetFlags(m_nOldChanged);
  }

  // Refuses the walk: the previous index is put back, or emptied once merged over.
  bool Abandon() {
    if (m_bInPlace)
      ResetIndexParts(m_Parts, 0, true, nullptr, nullptr, nullptr, true);
    else
      Restore();
    return false;
  }

  // True when there is room for one more entry; reports and refuses otherwise.
  bool HasRoom() const {
    if (m_nWrite < m_nCapacity) return true;
    vkAssertMsg(false, "iIdx != m_Table.Indices().End()");
    return false;
  }

  GeneratedResource_t OldEntry(uint32_t i) const {
    GeneratedResource_t old;
    const ptrdiff_t at = ptrdiff_t(i) + m_nShift;
    old.m_Index = m_pOldIndices[at];
    old.m_Location = m_pOldLocations[at];
    if (i < m_nOldHashCount) old.m_LocalHash = m_pOldLocalHashes[at];
    return old;
  }

  // Before a write that no old entry makes room for: in place, once the write
  // position reaches the next old entry, the old entries left move out.
  bool SpillIfCaughtUp() {
    if (!m_bInPlace || m_bSpilled || m_nRead == m_nOldCount || m_nWrite < m_nBase + m_nRead) return true;
    const uint32_t left = m_nOldCount - m_nRead;
    if (!m_SpillIndices.ResizeForOverwrite(left) || !m_SpillLocations.ResizeForOverwrite(left) ||
        !m_SpillLocalHashes.ResizeForOverwrite(left))
      return false;
    const uint32_t from = m_nBase + m_nRead;
    memcpy(static_cast<void*>(m_SpillIndices.GetData()), m_pOldIndices + from, left * sizeof(RDBIndex_s));
    memcpy(static_cast<void*>(m_SpillLocations.GetData()), m_pOldLocations + from, left * sizeof(RDBLocation));
    memcpy(static_cast<void*>(m_SpillLocalHashes.GetData()), m_pOldLocalHashes + from, left * sizeof(RDBLocalHash));
    m_pOldIndices = m_SpillIndices.GetData();
    m_pOldLocations = m_SpillLocations.GetData();
    m_pOldLocalHashes = m_SpillLocalHashes.GetData();
    m_nShift = -ptrdiff_t(m_nRead);
    m_bSpilled = true;
    return true;
  }

  // An item before every old entry left; false (logged) when no memory is left for a spill.
  bool TakeNewItem(const GeneratedResource_t& item) {
    if (!SpillIfCaughtUp()) {
      dbPrint(DB_ERROR, k_Channel, "out of memory while merging the index; the index is emptied");
      return false;
    }
    const uint32_t size = item.m_Location.m_nSize;
    StoreGeneratedEntry(item, m_nWrite);
    m_Stats.m_nNew += 1;
    m_Stats.m_nNewBytes += size;
    m_Generator.Next();
    CheckWrittenEntry(m_nWrite++);
    return true;
  }

  // An old entry no item names: dropped when pruning, else kept and counted in `count` and `bytes`.
  void PassOldEntry(const GeneratedResource_t& old, uint32_t& count, uint64_t& bytes) {
    const uint32_t oldSize = old.m_Location.m_nSize;
    if (m_bPrune) {
      m_Stats.m_nDeleted += 1;
      m_Stats.m_nDeletedBytes += oldSize;
    } else {
      m_bKeptEntryMarked |= StoreGeneratedEntry(old, m_nWrite);
      count += 1;
      bytes += oldSize;
      CheckWrittenEntry(m_nWrite++);
    }
    ++m_nRead;
  }

  // An item with the key of the next old entry: the two merged.
  void TakeMergedItem(const GeneratedResource_t& item, const GeneratedResource_t& old) {
    const uint32_t size = item.m_Location.m_nSize;
    bool changed = false;
    bool hashChanged = false;
    const bool inSlot = m_bInPlace && !m_bSpilled && m_nWrite == m_nBase + m_nRead;
    MergeGeneratedEntry(item, m_nWrite, old.m_Index, old.m_Location, old.m_LocalHash, changed, hashChanged, inSlot);
    if (changed) {
      m_Stats.m_nChanged += 1;
      m_Stats.m_nChangedBytes += size;
      if (hashChanged) {
        m_Stats.m_nChangedHash += 1;
        m_Stats.m_nChangedHashBytes += size;
      }
    } else {
      m_Stats.m_nUnchanged += 1;
      m_Stats.m_nUnchangedBytes += size;
    }
    ++m_nRead;
    m_Generator.Next();
    CheckWrittenEntry(m_nWrite++);
  }

  const RDBIndexParts_t& m_Parts;
  RDBSource_c& m_Source;  // the lock, the flags and the shutdown
  RDBResourceGenerator_i& m_Generator;
  const uint32_t m_nCapacity;
  const bool m_bPrune;
  IndexUpdateStats_t& m_Stats;
  // The previous state, for an abandoned walk.
  IndexVector_t m_OldIndices;
  LocationVector_t m_OldLocations;
  LocalHashVector_t m_OldLocalHashes;
  vkVector_x<RDBBundle_t> m_OldBundles;
  uint8_t m_nOldNumRDBFiles = 0;
  uint32_t m_nOldResourceCount = 0;
  uint32_t m_nOldChanged = 0;
  FreeSpaceMap_t m_OldFreeSpace;
  bool m_bInPlace = false;
  uint32_t m_nBase = 0;  // in place: where the old entries start
  // Old entry i is element i + m_nShift of these arrays.
  uint32_t m_nOldCount = 0;
  const RDBIndex_s* m_pOldIndices = nullptr;
  const RDBLocation* m_pOldLocations = nullptr;
  const RDBLocalHash* m_pOldLocalHashes = nullptr;
  uint32_t m_nOldHashCount = 0;
  ptrdiff_t m_nShift = 0;
  // The old entries moved out where new entries would overtake them.
  IndexVector_t m_SpillIndices;
  LocationVector_t m_SpillLocations;
  LocalHashVector_t m_SpillLocalHashes;
  bool m_bSpilled = false;
  uint32_t m_nRead = 0;   // old entries read
  uint32_t m_nWrite = 0;  // entries written
  bool m_bKeptEntryMarked = false;
};

bool RDBIndexMerge_c::PrepareInPlaceMerge(uint32_t count, uint32_t& base) {
  ThreadMutexLock_c lock(m_Source);
  const uint32_t old = m_Parts.m_Table.Indices().Size();
  vkAssertMsg(m_Parts.m_Table.Locations().Size() == old && m_Parts.m_Table.LocalHashes().Size() == old,
              "one entry per position in each vector");
  const uint32_t n = std::max(count, old);
  // Every block is had before anything moves.
  IndexVector_t spareIndices;
  LocationVector_t spareLocations;
  LocalHashVector_t spareLocalHashes;
  if (!ReserveSpare(m_Parts.m_Table.Indices(), spareIndices, n) ||
      !ReserveSpare(m_Parts.m_Table.Locations(), spareLocations, n) ||
      !ReserveSpare(m_Parts.m_Table.LocalHashes(), spareLocalHashes, n))
    return false;
  MoveToTail(m_Parts.m_Table.Indices(), spareIndices, n);
  MoveToTail(m_Parts.m_Table.Locations(), spareLocations, n);
  MoveToTail(m_Parts.m_Table.LocalHashes(), spareLocalHashes, n);
  m_Parts.m_Bundles.Clear(false);
  m_Parts.m_Space.Clear();
  m_Parts.m_DataFiles.SetFileCount(0);
  m_Source.ClearFlags(LOCALRDBFLAG_IndicesChanged);
  m_Parts.m_Header.m_ResourceCount = n;
  base = n - old;
  return true;
}

bool RDBIndexMerge_c::StoreGeneratedEntry(const GeneratedResource_t& item, uint32_t position) {
  vkAssertMsg(item.m_Index.m_nType != 0, "resource.m_Index.m_nType != 0");
  vkAssertMsg(IsValidLocation(item.m_Location),
              "(resource.m_Location.m_nRDBFile == RDBLOCATIONFILEINDEX_Invalid) || (resource.m_Location.m_nOffset "
              ">= (sizeof(RDBDataFileHeader) + sizeof(RDBDataResourceHeader)))");
  m_Parts.m_Table.Indices()[position] = item.m_Index;
  RDBLocation& location = m_Parts.m_Table.Locations()[position];
  location = item.m_Location;
  location.m_nFlags &= uint8_t(~RDBLOCATIONFLAG_Fallback);
  const bool outOfDate = (item.m_Location.m_nFlags & k_nRDBLocationFlagsMarkOutOfDate) != 0;
  if (outOfDate) location.m_nFlags |= RDBLOCATIONFLAG_OutOfDate;
  if (position < m_Parts.m_Table.LocalHashes().Size()) m_Parts.m_Table.LocalHashes()[position] = item.m_LocalHash;
  return outOfDate;
}

void RDBIndexMerge_c::MergeGeneratedEntry(const GeneratedResource_t& item, uint32_t position, const RDBIndex_s&,
                                          const RDBLocation& oldLocation, const RDBLocalHash& oldLocalHash,
                                          bool& changed, bool& hashChanged, bool inSlot) {
  vkAssertMsg(item.m_Index.m_nType != 0, "resource.m_Index.m_nType != 0");
  vkAssertMsg(IsValidLocation(item.m_Location),
              "(resource.m_Location.m_nRDBFile == RDBLOCATIONFILEINDEX_Invalid) || (resource.m_Location.m_nOffset "
              ">= (sizeof(RDBDataFileHeader) + sizeof(RDBDataResourceHeader)))");
  vkAssertMsg(IsValidLocation(oldLocation),
              "(iOldLoc->m_nRDBFile == RDBLOCATIONFILEINDEX_Invalid) || (iOldLoc->m_nOffset >= "
              "(sizeof(RDBDataFileHeader) + sizeof(RDBDataResourceHeader)))");
  if (!inSlot) m_Parts.m_Table.Indices()[position] = item.m_Index;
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
  localHash.m_SourceHash = item.m_LocalHash.m_SourceHash;
  location.m_nFlags = uint8_t((oldLocation.m_nFlags & RDBLOCATIONFLAG_OutOfDate) | item.m_Location.m_nFlags);
  hashChanged = item.m_Location.m_Hash != oldLocation.m_Hash;
  changed = hashChanged || uint8_t(oldLocation.m_nFlags & ~RDBLOCATIONFLAG_OutOfDate) != item.m_Location.m_nFlags;
  if (changed) {
    if (hashChanged) {
      location.m_nFlags |= RDBLOCATIONFLAG_OutOfDate;
      location.m_Hash = item.m_Location.m_Hash;
    }
    if (item.m_Location.m_nFlags & k_nRDBLocationFlagsMarkOutOfDate)
      location.m_nFlags &= uint8_t(~RDBLOCATIONFLAG_Fallback);
  }
  // In its own slot an unchanged entry is left alone: no store, no dirty cache line.
  if (!inSlot || memcmp(&location, &oldLocation, sizeof location) != 0)
    m_Parts.m_Table.Locations()[position] = location;
  if (position < m_Parts.m_Table.LocalHashes().Size() &&
      (!inSlot || memcmp(&localHash, &oldLocalHash, sizeof localHash) != 0))
    m_Parts.m_Table.LocalHashes()[position] = localHash;
}

void RDBIndexMerge_c::CheckWrittenEntry(uint32_t position) {
  vkAssertMsg(m_Parts.m_Table.Indices()[position].m_nType != 0, "iIdx->m_nType != 0");
  vkAssertMsg(IsValidLocation(m_Parts.m_Table.Locations()[position]),
              "(iLoc->m_nRDBFile == RDBLOCATIONFILEINDEX_Invalid) || (iLoc->m_nOffset >= "
              "(sizeof(RDBDataFileHeader) + sizeof(RDBDataResourceHeader)))");
}

bool MergeGeneratedItems(const RDBIndexParts_t& parts, RDBResourceGenerator_i& generator, uint32_t count, bool prune,
                         IndexUpdateStats_t& stats) {
  RDBIndexMerge_c merge(parts, generator, count, prune, stats);
  if (!merge.Start() || !merge.MergeItems() || !merge.PassRemainingOldEntries()) return false;
  merge.Finish();
  return true;
}
