// Storing a resource's bytes in a data file and recording them in the index.
//
// Order matters for a crash at any moment: the slot is reserved, then its header
// and the bytes are written (in one request), and only then does the index name
// the slot. A slot that no location names becomes free space again at the next
// scan, unless the next start finds it whole in the slot chain
// (RecoverSlotsAfterIndex). A save writes the headers of slots still reserved
// first, so that the chain reaches every slot the saved index names.
//
// An insertion runs in three steps, each under its own lock rule: ReserveSlot
// (under the source lock), WriteSlot (without it, unless the caller holds it)
// and NameSlot (under it again). The slot steps are the data files'
// (RDBDataFileSet_c), the index's are here. The slot stays reserved in the
// space from the first step to the last.

#include "CoreResourceDatabase/LocalRDBSource.h"

#include "CoreDebug/Assert.h"
#include "CoreDebug/DebugPrint.h"
#include "CoreIO/File/IOBuffer.h"
#include "CoreResourceDatabase/RDBRecords.h"
#include "CoreResourceDatabase/ResourceHost.h"
#include "Platform/Kernel/Clock.h"

namespace {
const char k_Channel[] = "ResourceManager";

uint64_t NowMs() { return uint64_t(vkKernel_n::MonotonicMilliseconds()); }
}  // namespace

bool LocalRDBSource_c::InsertIntoRDB(IOBuffer& bytes, RDBLocation* location) {
  SlotInsert_t insert;
  {
    ThreadMutexLock_c lock(*this);
    if (!ReadyToInsert(bytes)) return false;
    const RDBLocation* first = m_Table.Locations().GetData();
    const bool inside = location != nullptr && !m_Table.Locations().IsEmpty() && location >= first &&
                        location < first + m_Table.Locations().Size();
    const RDBIndex_s* index = inside ? m_Table.GetIndexForLocation(location) : nullptr;
    vkAssertMsg(index != nullptr, "pIndex != NULL");
    if (index == nullptr || !ReserveSlot(bytes, *index, location->m_Hash, insert)) return false;
  }
  return WriteAndNameSlot(bytes, insert);
}

bool LocalRDBSource_c::InsertIntoRDB(IOBuffer& bytes, const ResourceID_t& id, const MD5Digest_t& expected) {
  SlotInsert_t insert;
  {
    ThreadMutexLock_c lock(*this);
    if (!ReadyToInsert(bytes)) return false;
    uint32_t position;
    if (!m_Table.Search(id.m_nType, id.m_nInstance, position) || position >= m_Table.Locations().Size() ||
        m_Table.Locations()[position].m_Hash != expected)
      return false;
    if (!ReserveSlot(bytes, m_Table.Indices()[position], expected, insert)) return false;
  }
  return WriteAndNameSlot(bytes, insert);
}

bool LocalRDBSource_c::ReadyToInsert(IOBuffer& bytes) {
  if (!IsWriteable()) {
    dbPrint(DB_ERROR, k_Channel, "Attempting to insert a resource into a read-only RDB.");
    return false;
  }
  if (IsDiskFailing()) {
    dbPrint(DB_ERROR, k_Channel, "InsertIntoRDB: the disk of the data files is failing; nothing is stored.");
    return false;
  }
  bytes.Seek(0, 0);
  return true;
}

bool LocalRDBSource_c::WriteAndNameSlot(IOBuffer& bytes, SlotInsert_t& insert) {
  m_DataFiles.WriteSlot(bytes, insert);
  bool named;
  {
    ThreadMutexLock_c lock(*this);
    named = NameSlot(insert);
  }
  if (insert.m_bFileAhead) m_DataFiles.MakeFileAhead();
  return named;
}

uint64_t LocalRDBSource_c::RequestedSlotBytes(const RDBIndex_s& key) {
  uint32_t own = UINT32_MAX;
  if (!m_Table.Search(key.m_nType, key.m_nInstance, own)) own = UINT32_MAX;
  uint64_t bytes = 0;
  for (uint32_t i = 0; i < m_Table.Locations().Size(); ++i)
    if (i != own && (m_Table.Locations()[i].m_nFlags & RDBLOCATIONFLAG_DownloadRequested))
      bytes += ((uint64_t(m_Table.Locations()[i].m_nSize) + 3) & ~uint64_t(3)) + k_nRDBDataResourceHeaderSize;
  return bytes;
}

bool LocalRDBSource_c::ReserveSlot(IOBuffer& bytes, const RDBIndex_s& key, const MD5Digest_t& hash,
                                   SlotInsert_t& insert) {
  // Under the source lock.
  const uint64_t size = bytes.GetSize();
  if (!m_DataFiles.ReserveSlot(size, key, hash, insert)) return false;
  // The slot after the last that fits waits for no creation when the other
  // requested downloads need more than the free space has left.
  uint32_t largest = 0;
  insert.m_bFileAhead = m_Space.IsFileAheadDue(largest) && RequestedSlotBytes(key) > largest;
  // A save this insert will make syncs the data files under the lock: the bytes of
  // this file are synced before, without it, so that other inserts go on meanwhile
  // and the save finds little left.
  insert.m_bPresync = AllFlagsSet(LOCALRDBFLAG_IndexPermitResizing) && IsSaveDue(NowMs(), size);
  return true;
}

bool LocalRDBSource_c::NameSlot(const SlotInsert_t& insert) {
  // Under the source lock: the entry names the written slot, when the index still expects its bytes.
  const uint8_t file = insert.m_nFile;
  const uint32_t dataOffset = insert.m_nDataOffset;
  const uint32_t size = insert.m_nSize;
  m_nPresyncCostMs += insert.m_nPresyncMs;
  if (!m_DataFiles.ReleaseSlot(insert)) return false;
  // The index may have moved on while the bytes were written.
  const RDBIndex_s& key = insert.m_Key;
  uint32_t position;
  if (!m_Table.Search(key.m_nType, key.m_nInstance, position) || position >= m_Table.Locations().Size() ||
      m_Table.Locations()[position].m_Hash != insert.m_Hash) {
    dbPrint(DB_ERROR, k_Channel, "InsertIntoRDB: The index no longer expects the bytes written at %u:%u.",
            unsigned(file), dataOffset);
    return false;
  }
  EntryPlace_t place;
  place.m_nOffset = dataOffset;
  place.m_nSize = size;
  place.m_nRDBFile = file;
  // Checked as the slot is noted: a failed sync reported any time after the reservation counts.
  if (!m_DataFiles.NoteUnsyncedSlot(file, key, dataOffset, &insert.m_nFailedSyncs)) {
    dbPrint(DB_ERROR, k_Channel, "InsertIntoRDB: A sync of data file %d failed while resource data was written at %u.",
            int(file), dataOffset);
    return false;
  }
  if (!UpdateIndexEntry(key, place, k_nRDBLocationFlagsClearedByInsert, 0, insert.m_Hash)) return false;
  m_nBytesSinceSave += size;
  // A stop loses little: the index follows the stored bytes as the save policy allows.
  if (AllFlagsSet(LOCALRDBFLAG_IndexPermitResizing)) SaveIndices(false);
  return true;
}

bool LocalRDBSource_c::InsertCheckedResource(const ResourceID_t& id, IOBuffer& bytes) {
  // The manager's sources, as ResourceManager_c::InsertResource takes them, without going up to it.
  if (ResourceHost_i* manager = ResourceHost_i::Get()) return InsertChecked(manager->GetSources(), id, bytes);
  // Without a manager this source is the only one there is.
  const RDBInsertOutcome_e outcome = CheckAndInsert(id, bytes, nullptr);
  if (outcome == e_InsertStored) return true;
  if (outcome != e_InsertRefused)
    dbPrint(DB_ERROR, k_Channel, "Resource could not be inserted in any source: %u:%u.\n", id.m_nType, id.m_nInstance);
  return false;
}
