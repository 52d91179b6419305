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
// and NameSlot (under it again). The slot stays reserved in the space from the
// first step to the last.

#include "CoreResourceDatabase/LocalRDBSource.h"

#include "CoreDebug/Assert.h"
#include "CoreDebug/DebugPrint.h"
#include "CoreIO/File/IOBuffer.h"
#include "CoreResourceDatabase/RDBRecords.h"
#include "CoreResourceDatabase/ResourceHost.h"
#include "Platform/Kernel/Clock.h"

namespace {
const char k_Channel[] = "ResourceManager";

std::atomic<LocalRDBSource_c::InsertWriteHook_t> s_InsertWriteHook{nullptr};
std::atomic<LocalRDBSource_c::InsertWriteHook_t> s_InsertWriteTurnHook{nullptr};
std::atomic<uint64_t> s_nSyncAheadStep{0};

uint64_t NowMs() { return uint64_t(vkKernel_n::MonotonicMilliseconds()); }
}  // namespace

void LocalRDBSource_c::SetInsertWriteHookForTests(InsertWriteHook_t hook) { s_InsertWriteHook = hook; }
void LocalRDBSource_c::SetInsertWriteTurnHookForTests(InsertWriteHook_t hook) { s_InsertWriteTurnHook = hook; }
void LocalRDBSource_c::SetSyncAheadStepForTests(uint64_t bytes) { s_nSyncAheadStep = bytes; }

bool LocalRDBSource_c::InsertIntoRDB(IOBuffer& bytes, RDBLocation* location) {
  SlotInsert_t insert;
  {
    ThreadMutexLock_c lock(*this);
    if (!ReadyToInsert(bytes)) return false;
    const RDBLocation* first = m_cLocations.GetData();
    const bool inside =
        location != nullptr && !m_cLocations.IsEmpty() && location >= first && location < first + m_cLocations.Size();
    const RDBIndex_s* index = inside ? GetIndexForLocation(location) : nullptr;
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
    if (!Search(id.m_nType, id.m_nInstance, position) || position >= m_cLocations.Size() ||
        m_cLocations[position].m_Hash != expected)
      return false;
    if (!ReserveSlot(bytes, m_cIndices[position], expected, insert)) return false;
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
  WriteSlot(bytes, insert);
  bool named;
  {
    ThreadMutexLock_c lock(*this);
    named = NameSlot(insert);
  }
  if (insert.m_bFileAhead) MakeDataFileAhead();
  return named;
}

uint64_t LocalRDBSource_c::RequestedSlotBytes(const RDBIndex_s& key) {
  uint32_t own = UINT32_MAX;
  if (!Search(key.m_nType, key.m_nInstance, own)) own = UINT32_MAX;
  uint64_t bytes = 0;
  for (uint32_t i = 0; i < m_cLocations.Size(); ++i)
    if (i != own && (m_cLocations[i].m_nFlags & RDBLOCATIONFLAG_DownloadRequested))
      bytes += ((uint64_t(m_cLocations[i].m_nSize) + 3) & ~uint64_t(3)) + k_nRDBDataResourceHeaderSize;
  return bytes;
}

void LocalRDBSource_c::MakeDataFileAhead() {
  const uint8_t file = m_Space.MakeFileAhead();
  // Its first sync commits its making before the save at the end needs it.
  if (file != RDBLOCATIONFILEINDEX_Invalid) m_Flusher.Post(file, true);
}

bool LocalRDBSource_c::ReserveSlot(IOBuffer& bytes, const RDBIndex_s& key, const MD5Digest_t& hash,
                                   SlotInsert_t& insert) {
  // Under the source lock: a slot for the bytes, reserved in the space with its
  // header naming the entry, which the write brings with the bytes.
  const uint64_t size = bytes.GetSize();
  RDBDataResourceHeader standing;
  const RDBFreeSpace space =
      size <= k_nRDBDataFileSize
          ? m_Space.AllocateSpace(uint32_t(size), key.m_nType, key.m_nInstance, &insert.m_Header, &standing)
          : RDBFreeSpace();
  if (space.m_nRDBFile == RDBLOCATIONFILEINDEX_Invalid) {
    dbPrint(DB_ERROR, k_Channel, "InsertIntoRDB: Allocated space file index is invalid, requested size: %u.",
            unsigned(size));
    return false;
  }
  const uint8_t file = space.m_nRDBFile;
  const uint32_t headerOffset = space.m_nOffset;
  // The slot stays out of the free space until the next scan: the bytes go elsewhere.
  if (!SlotHeaderStands(file, headerOffset, standing, uint32_t(size))) return false;
  insert.m_Key = key;
  insert.m_Hash = hash;
  insert.m_nSize = uint32_t(size);
  insert.m_nFile = file;
  insert.m_nDataOffset = headerOffset + k_nRDBDataResourceHeaderSize;
  insert.m_pFile = &m_aDataFiles[file].m_File;
  // Reserved until the entry names it (or the insertion fails): the free-space
  // scan keeps the slot, and nothing closes or moves its file meanwhile.
  insert.m_nTicket = m_Space.Reserve(file, insert.m_nDataOffset, insert.m_nSize, &insert.m_Header);
  // The slot after the last that fits waits for no creation when the other
  // requested downloads need more than the free space has left.
  uint32_t largest = 0;
  insert.m_bFileAhead = m_Space.IsFileAheadDue(largest) && RequestedSlotBytes(key) > largest;
  // A save this insert will make syncs the data files under the lock: the bytes of
  // this file are synced before, without it, so that other inserts go on meanwhile
  // and the save finds little left.
  insert.m_bPresync = AllFlagsSet(LOCALRDBFLAG_IndexPermitResizing) && IsSaveDue(NowMs(), size);
  // A sync of this file that fails meanwhile may have lost these bytes as well.
  {
    std::lock_guard<std::mutex> guard(m_SyncLock);
    insert.m_nFailedSyncs = m_aFailedSyncs[file];
  }
  return true;
}

bool LocalRDBSource_c::SlotHeaderStands(uint8_t file, uint32_t headerOffset, const RDBDataResourceHeader& standing,
                                        uint32_t size) {
  // Under the source lock. Nothing stands behind the file's end: the untouched tail.
  if (standing == RDBDataResourceHeader() && headerOffset >= GetDataFileSize(file)) return true;
  RDBDataResourceHeader found;
  if (!ReadResourceHeader(file, headerOffset, found)) {
    dbPrint(DB_ERROR, k_Channel, "InsertIntoRDB: Failed reading resource header at %u:%u.", unsigned(file),
            headerOffset);
    return false;
  }
  // Anything else was written by someone else (or the disk lost a write): not ours to overwrite.
  if (found == standing) return true;
  dbPrint(DB_ERROR, k_Channel,
          "InsertIntoRDB: Invalid resource header found at %u:%u: size %u, space %u (requested size: %u)",
          unsigned(file), headerOffset, found.m_nSize, found.m_nSpace, size);
  return false;
}

void LocalRDBSource_c::WriteSlot(IOBuffer& bytes, SlotInsert_t& insert) {
  // Without the source lock, unless the caller holds it: the header and the bytes
  // into the reserved slot (only the bytes when a save wrote the header meanwhile).
  if (InsertWriteHook_t hook = s_InsertWriteHook.load()) hook(insert.m_nFile, insert.m_nDataOffset);
  // The slot's file stays open while its write is counted (DropReservations waits for it).
  IOFile& dataFile = *insert.m_pFile;
  const uint32_t size = insert.m_nSize;
  const bool withHeader = m_Space.BeginHeaderWrite(insert.m_nTicket);
  uint8_t header[k_nRDBDataResourceHeaderSize];
  const uint32_t headerSize = withHeader ? k_nRDBDataResourceHeaderSize : 0;
  if (withHeader) RDBRecords_n::Encode(insert.m_Header, header);
  uint32_t done = 0;
  if (headerSize + size) {
    std::lock_guard<std::mutex> turn(m_aWriteTurns[insert.m_nFile]);
    if (InsertWriteHook_t hook = s_InsertWriteTurnHook.load()) hook(insert.m_nFile, insert.m_nDataOffset);
    done = dataFile.WriteAtOnly(header, headerSize, bytes.GetData(), size, insert.m_nDataOffset - headerSize,
                                &insert.m_nWriteError);
  }
  if (withHeader) m_Space.EndHeaderWrite(insert.m_nTicket);
  insert.m_nWritten = done > headerSize ? done - headerSize : 0;
  insert.m_bWriteFailed = done != headerSize + size;
  insert.m_bHeaderWriteFailed = done < headerSize;
  // Stored bytes go on to the disk as they come (the start may wait for the
  // device), and every few tens of MB the file is also synced, so that the device
  // flushes as the bytes come. Both on the flusher's thread: this insert goes on at once.
  const bool written = !insert.m_bWriteFailed;
  if (written) {
    const RDBWriteBehind_c::Due_s due = m_WriteBehind.Stored(size, insert.m_bPresync, s_nSyncAheadStep.load());
    if (due.m_bWriteBack) m_Flusher.Post(insert.m_nFile, false);
    if (due.m_bSyncAhead) m_Flusher.Post(insert.m_nFile, true);
  }
  if (insert.m_bPresync && written) PresyncDataFile(insert, dataFile);
  m_Space.EndSlotWrite();
}

void LocalRDBSource_c::PresyncDataFile(SlotInsert_t& insert, IOFile& dataFile) {
  // An early start only: the save syncs again under the lock. A failure is
  // reported once, so its result is applied before the save names anything.
  // While other inserts write meanwhile a pass leaves their bytes to the next one:
  // a few passes leave the sync under the lock little.
  const uint64_t startMs = NowMs();
  uint64_t endMs = startMs;
  for (uint32_t pass = 0; pass < k_nPresyncPasses; ++pass) {
    const uint64_t passStartMs = endMs;
    const bool synced = SyncDataFileInTurn(insert.m_nFile, dataFile, e_SyncByInsert, nullptr);
    endMs = NowMs();
    if (!synced || endMs < passStartMs + k_nPresyncShortPassMs) break;
  }
  // A save's early sync counts in its cost.
  insert.m_nPresyncMs = endMs > startMs ? endMs - startMs : 0;
}

bool LocalRDBSource_c::NameSlot(const SlotInsert_t& insert) {
  // Under the source lock: the entry names the written slot, when the index still expects its bytes.
  const uint8_t file = insert.m_nFile;
  const uint32_t dataOffset = insert.m_nDataOffset;
  const uint32_t size = insert.m_nSize;
  m_nPresyncCostMs += insert.m_nPresyncMs;
  ApplySyncResults();
  if (!m_Space.Release(insert.m_nTicket)) {
    dbPrint(DB_ERROR, k_Channel, "InsertIntoRDB: The data files changed while resource data was written at %u:%u.",
            unsigned(file), dataOffset);
    return false;
  }
  // The next save syncs what was written, whichever save came meanwhile.
  m_WrittenDataFiles.set(file);
  if (insert.m_bWriteFailed) {
    if (vkKernel_n::IsNoSpaceError(insert.m_nWriteError)) {
      m_Space.MarkOutOfDiskSpace();
      dbPrint(DB_ERROR, k_Channel, "RDBDataFileWrite: no space left for data file %d", int(file));
    }
    NoteDataFileError(file, insert.m_nWriteError);
    dbPrint(DB_ERROR, k_Channel,
            "RDBDataFileWrite failed: requested %u bytes, written %u.\n file %2d, offset = %10u, size = %10u", size,
            insert.m_nWritten, int(file), dataOffset, size);
    if (insert.m_bHeaderWriteFailed)
      dbPrint(DB_ERROR, k_Channel, "InsertIntoRDB: Failed writing resource header at %u:%u.", unsigned(file),
              dataOffset - k_nRDBDataResourceHeaderSize);
    else
      dbPrint(DB_ERROR, k_Channel, "InsertIntoRDB: Failed writing resource data at %u:%u, size %u.", unsigned(file),
              dataOffset, size);
    return false;
  }
  // The index may have moved on while the bytes were written.
  const RDBIndex_s& key = insert.m_Key;
  uint32_t position;
  if (!Search(key.m_nType, key.m_nInstance, position) || position >= m_cLocations.Size() ||
      m_cLocations[position].m_Hash != insert.m_Hash) {
    dbPrint(DB_ERROR, k_Channel, "InsertIntoRDB: The index no longer expects the bytes written at %u:%u.",
            unsigned(file), dataOffset);
    return false;
  }
  EntryPlace_t place;
  place.m_nOffset = dataOffset;
  place.m_nSize = size;
  place.m_nRDBFile = file;
  // Checked as the slot is noted: a failed sync reported any time after the reservation counts.
  if (!NoteUnsyncedSlot(file, key, dataOffset, &insert.m_nFailedSyncs)) {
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
