// The source's entry points into its index file (m_IndexFile, RDBIndexFile.cpp)
// under the source lock, and the updates of one entry, in memory and in le.idx.
// What the file asks of the source is LocalRDBSourceHost_c's.

#include "CoreResourceDatabase/LocalRDBSource.h"

#include "CoreTech/CoreTask/ThreadUtils.h"

bool LocalRDBSource_c::LoadIndicesWithFallback(const String& name) {
  ThreadMutexLock_c lock(*this);
  return m_IndexFile.LoadWithFallback(name);
}

bool LocalRDBSource_c::LoadIndices(const String& name, bool saveChanges) {
  ThreadMutexLock_c lock(*this);
  return m_IndexFile.Load(name, saveChanges);
}

// A forced save waits for the lock. An unforced one gives up with false when the lock is taken, so
// false does not have to mean that writing failed.
bool LocalRDBSource_c::SaveIndices(bool force) {
  if (force)
    Lock();
  else if (!TryLock())
    return false;
  // The lock was taken by hand because it may be only tried; this guard releases it on leaving the
  // function, after Save has run.
  struct Unlock_s {
    LocalRDBSource_c& m_Source;
    ~Unlock_s() { m_Source.Unlock(); }
  } unlock{*this};
  return m_IndexFile.Save(force);
}

// Replaces an entry's place, flags and stored hash, leaving its other location fields as they are.
// A resizing index is changed in memory and flagged for saving; otherwise the entry is rewritten
// in the index file first and in memory after. False if the key is not in the index.
bool LocalRDBSource_c::UpdateIndexEntry(const RDBIndex_s& key, const EntryPlace_t& place, uint8_t clearFlags,
                                        uint8_t setFlags, const MD5Digest_t& storedHash) {
  ThreadMutexLock_c lock(*this);
  uint32_t position;
  if (!m_Table.Search(key.m_nType, key.m_nInstance, position)) return false;
  // Worked on as a copy, so that each failure below leaves the table's entry untouched.
  RDBLocation location = m_Table.Locations()[position];
  location.m_nOffset = place.m_nOffset;
  location.m_nSize = place.m_nSize;
  location.m_nRDBFile = place.m_nRDBFile;
  // Clearing comes before setting, so a bit given in both masks ends up set. Flags 0x06 with clear
  // 0x02 and set 0x01 give 0x05.
  location.m_nFlags = uint8_t((location.m_nFlags & ~clearFlags) | setFlags);
  if (AllFlagsSet(LOCALRDBFLAG_IndexPermitResizing)) {
    if (position >= m_Table.LocalHashes().Size()) return false;
    m_Table.Locations()[position] = location;
    m_Table.LocalHashes()[position].m_StoredHash = storedHash;
    SetFlags(LOCALRDBFLAG_IndicesChanged);
    return true;
  }
  // Tests the flags as they stand in the table, so passing the duplicate bit in clearFlags does
  // not get past this.
  if (m_Table.Locations()[position].m_nFlags & RDBLOCATIONFLAG_Duplicate) return false;
  // The entry written in place names its bytes at once: they reach the disk first.
  if (!m_DataFiles.SyncWritten()) return false;
  uint64_t locationOffset = 0, localHashOffset = 0;
  // The file offsets are found from the entry's address, so this has to be the table's own element
  // and not the local copy.
  m_IndexFile.GetEntryOffsets(&m_Table.Locations()[position], locationOffset, localHashOffset);
  // Memory follows only once the file has been written; after a failed rewrite the table still
  // holds the old entry.
  if (!m_IndexFile.RewriteEntry(locationOffset, localHashOffset, location, storedHash)) return false;
  m_Table.Locations()[position] = location;
  return true;
}

// Marks an entry out of date by passing its own offset, size and file back through
// UpdateIndexEntry with that one flag added. Duplicates are refused up front, so in a resizing
// index as well, where UpdateIndexEntry itself would accept them.
bool LocalRDBSource_c::WriteIndexEntry(const ResourceID_t& id) {
  ThreadMutexLock_c lock(*this);
  uint32_t position;
  if (!m_Table.Search(id.m_nType, id.m_nInstance, position)) return false;
  const RDBLocation location = m_Table.Locations()[position];
  if (location.m_nFlags & RDBLOCATIONFLAG_Duplicate) return false;
  EntryPlace_t place;
  place.m_nOffset = location.m_nOffset;
  place.m_nSize = location.m_nSize;
  place.m_nRDBFile = location.m_nRDBFile;
  return UpdateIndexEntry(m_Table.Indices()[position], place, 0, RDBLOCATIONFLAG_OutOfDate, location.m_Hash);
}

// Takes a pointer into the table's location array and turns it back into an id. Null, an empty
// table and pointers outside the array give false: with 10 entries, first + 9 is the last accepted
// and first + 10 is refused. The pointer must come from the current array, since a rebuild may
// move or reorder the entries.
bool LocalRDBSource_c::MarkLocationOutOfDate(const RDBLocation* location) {
  ThreadMutexLock_c lock(*this);
  const RDBLocation* first = m_Table.Locations().GetData();
  if (location == nullptr || m_Table.Locations().IsEmpty() || location < first ||
      location >= first + m_Table.Locations().Size())
    return false;
  // Indices and locations run in parallel, so the location's position also finds its key.
  const uint32_t position = m_Table.GetLocationPosition(location);
  return WriteIndexEntry(ResourceID_t(m_Table.Indices()[position].m_nType, m_Table.Indices()[position].m_nInstance));
}
