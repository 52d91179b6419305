// The local source as the host of its data files, its index file, its
// request service and its insertion (LocalRDBSourceHost_c, LocalRDBSourceHost.h): the source's
// own answers to its parts, over its public entries.

#include "CoreResourceDatabase/LocalRDBSource.h"

#include "CoreResourceDatabase/LocalRDBSourceHost.h"

// Duplicates are skipped here, unlike in FindLocation below, which accepts them.
RDBLocation* LocalRDBSourceHost_c::FindServingLocation(const ResourceID_t& id) {
  return m_Source.FindLocation(id, nullptr, true);
}

bool LocalRDBSourceHost_c::IsIndexEmpty() { return m_Source.GetIndexTable().Indices().IsEmpty(); }

RDBDownloadQueue_c& LocalRDBSourceHost_c::GetDownloadQueue() { return m_Source.GetDownloadQueue(); }

void LocalRDBSourceHost_c::NoteDataFileCreateFailed() { m_Source.SetFlags(LOCALRDBFLAG_DataFileCreateFailed); }

// WriteIndexEntry keeps the entry's place and adds the out-of-date flag. Its result is dropped, so
// an id that is not in the index, or whose entry is a duplicate, is passed over silently.
void LocalRDBSourceHost_c::MarkOutOfDate(uint32_t type, uint32_t instance) {
  m_Source.WriteIndexEntry(ResourceID_t(type, instance));
}

uint64_t LocalRDBSourceHost_c::GetIndexFileBound() { return m_Source.GetIndexFile().EstimatedSize(); }

// Detaches an entry from a slot whose bytes are lost, but only while the entry still names exactly
// that slot. If it has since moved from offset 0 to 4096 of the same file, a report for offset 0
// returns false and leaves the newer copy alone.
bool LocalRDBSourceHost_c::DropLostSlot(const RDBIndex_s& key, uint8_t file, uint32_t dataOffset) {
  ThreadMutexLock_c lock(m_Source);
  RDBIndexTable_c& table = m_Source.GetIndexTable();
  uint32_t position;
  if (!table.Search(key.m_nType, key.m_nInstance, position) || position >= table.Locations().Size()) return false;
  RDBLocation& location = table.Locations()[position];
  if (location.m_nRDBFile != file || location.m_nOffset != dataOffset) return false;
  location.m_nRDBFile = RDBLOCATIONFILEINDEX_Invalid;
  location.m_nOffset = 0;
  // The local hashes can be fewer than the locations, hence the bound of their own. The digest is
  // reset because it described bytes the entry no longer names.
  if (position < table.LocalHashes().Size()) table.LocalHashes()[position].m_StoredHash = MD5Digest_t();
  // The change is in memory only; the flag is what tells a later save that there is something to
  // write.
  m_Source.SetFlags(LOCALRDBFLAG_IndicesChanged);
  return true;
}

// A snapshot of the source's flags at the time of the call; later flag changes do not reach a mode
// already handed out.
RDBIndexFileMode_t LocalRDBSourceHost_c::GetIndexFileMode() const {
  RDBIndexFileMode_t mode;
  mode.m_bWriteable = m_Source.IsWriteable();
  mode.m_bResizing = m_Source.AllFlagsSet(LOCALRDBFLAG_IndexPermitResizing);
  mode.m_bKeepBackups = m_Source.AnyFlagsSet(LOCALRDBFLAG_KeepIndexBackups);
  mode.m_bAtomicWrites = m_Source.AnyFlagsSet(LOCALRDBFLAG_AtomicIndexWrites);
  mode.m_bChanged = m_Source.AnyFlagsSet(LOCALRDBFLAG_IndicesChanged);
  return mode;
}

void LocalRDBSourceHost_c::SetIndicesChanged(bool changed) {
  if (changed)
    m_Source.SetFlags(LOCALRDBFLAG_IndicesChanged);
  else
    m_Source.ClearFlags(LOCALRDBFLAG_IndicesChanged);
}

bool LocalRDBSourceHost_c::ResetIndexForFile(uint32_t count) { return m_Source.ResetIndices(count, true); }

// The headers are written before the sync so that the sync covers them too. The other way round, a
// saved index could name slots whose headers had not reached the disk. False means the sync
// failed.
bool LocalRDBSourceHost_c::PrepareIndexSave() {
  // The chain reaches every slot the index names, behind slots still being written too.
  m_Source.GetSpace().WritePendingHeaders();
  return m_Source.GetDataFiles().SyncWritten();
}

// Free space exactly equal to the estimate still counts as room.
bool LocalRDBSourceHost_c::HasRoomForIndexFile() {
  return m_Source.GetSpace().FreeDiskSpace() >= m_Source.GetIndexFile().EstimatedSize();
}

bool LocalRDBSourceHost_c::MarkOutOfSpaceForIndex() { return m_Source.GetSpace().MarkOutOfDiskSpace(); }

void LocalRDBSourceHost_c::SetDataFileCount(uint8_t count) { m_Source.GetDataFiles().SetFileCount(count); }

RDBLocation* LocalRDBSourceHost_c::FindLocation(const ResourceID_t& id) {
  return m_Source.FindLocation(id, nullptr, false);
}

bool LocalRDBSourceHost_c::IsWriteable() { return m_Source.IsWriteable(); }

bool LocalRDBSourceHost_c::IsIndexResizing() { return m_Source.AllFlagsSet(LOCALRDBFLAG_IndexPermitResizing); }

// Works differently by mode: a resizing index changes in memory and waits for a save, while any
// other has its entry rewritten in the file at once.
bool LocalRDBSourceHost_c::UpdateIndexEntry(const RDBIndex_s& key, const RDBEntryPlace_t& place, uint8_t clearFlags,
                                            uint8_t setFlags, const MD5Digest_t& storedHash) {
  return m_Source.UpdateIndexEntry(key, place, clearFlags, setFlags, storedHash);
}

// Unforced, so it does not wait for the source lock: if another thread holds it, nothing is saved,
// and the caller is not told.
void LocalRDBSourceHost_c::SaveIndices() { m_Source.SaveIndices(false); }
