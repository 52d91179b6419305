// Storing a resource's bytes in a data file and recording them in the index.
//
// Order matters for a crash at any moment: the slot is reserved and its header
// written, then the bytes, and only then does the index name the slot. A slot
// that no location names becomes free space again at the next scan, unless the
// next start finds it whole in the slot chain (RecoverSlotsAfterIndex).

#include "CoreResourceDatabase/LocalRDBSource.h"

#include <algorithm>

#include "CoreDebug/Assert.h"
#include "CoreDebug/DebugPrint.h"
#include "CoreIO/File/IOBuffer.h"
#include "CoreResourceDatabase/ResourceHost.h"
#include "Platform/Kernel/Clock.h"

namespace {
const char k_Channel[] = "ResourceManager";

std::atomic<LocalRDBSource_c::InsertWriteHook_t> s_InsertWriteHook{nullptr};

uint64_t NowMs() { return uint64_t(vkKernel_n::MonotonicMilliseconds()); }
}  // namespace

void LocalRDBSource_c::SetInsertWriteHookForTests(InsertWriteHook_t hook) { s_InsertWriteHook = hook; }

bool LocalRDBSource_c::InsertIntoRDB(IOBuffer& bytes, RDBLocation* location) {
  // A caller holding the lock keeps everything under it, the write included.
  const bool unlockForWrite = !IsLockedByCurrentThread();
  ThreadMutexLock_c lock(*this);
  if (!ReadyToInsert(bytes)) return false;
  const RDBLocation* first = m_cLocations.GetData();
  const bool inside =
      location != nullptr && !m_cLocations.IsEmpty() && location >= first && location < first + m_cLocations.Size();
  const RDBIndex_s* index = inside ? GetIndexForLocation(location) : nullptr;
  vkAssertMsg(index != nullptr, "pIndex != NULL");
  if (index == nullptr) return false;
  return InsertBytes(bytes, *index, location->m_Hash, unlockForWrite);
}

bool LocalRDBSource_c::InsertIntoRDB(IOBuffer& bytes, const ResourceID_t& id, const MD5Digest_t& expected) {
  const bool unlockForWrite = !IsLockedByCurrentThread();
  ThreadMutexLock_c lock(*this);
  if (!ReadyToInsert(bytes)) return false;
  uint32_t position;
  if (!Search(id.m_nType, id.m_nInstance, position) || position >= m_cLocations.Size() ||
      m_cLocations[position].m_Hash != expected)
    return false;
  return InsertBytes(bytes, m_cIndices[position], expected, unlockForWrite);
}

bool LocalRDBSource_c::ReadyToInsert(IOBuffer& bytes) {
  if (!IsWriteable()) {
    dbPrint(DB_ERROR, k_Channel, "Attempting to insert a resource into a read-only RDB.");
    return false;
  }
  bytes.Seek(0, 0);
  return true;
}

bool LocalRDBSource_c::InsertBytes(IOBuffer& bytes, const RDBIndex_s& entry, const MD5Digest_t& hash,
                                   bool unlockForWrite) {
  const RDBIndex_s key = entry;
  const uint64_t size = bytes.GetSize();
  const RDBFreeSpace space = size <= k_nRDBDataFileSize ? AllocateSpace(uint32_t(size)) : RDBFreeSpace();
  if (space.m_nRDBFile == RDBLOCATIONFILEINDEX_Invalid) {
    dbPrint(DB_ERROR, k_Channel, "InsertIntoRDB: Allocated space file index is invalid, requested size: %u.",
            unsigned(size));
    return false;
  }
  const uint8_t file = space.m_nRDBFile;
  const uint32_t headerOffset = space.m_nOffset;
  RDBDataResourceHeader header;
  if (!ReadResourceHeader(file, headerOffset, header)) {
    dbPrint(DB_ERROR, k_Channel, "InsertIntoRDB: Failed reading resource header at %u:%u.", unsigned(file),
            headerOffset);
    return false;
  }
  if (header.m_nSize < size || header.m_nSize > k_nRDBDataFileSize || header.m_nSpace < size ||
      header.m_nSpace > k_nRDBDataFileSize) {
    dbPrint(DB_ERROR, k_Channel,
            "InsertIntoRDB: Invalid resource header found at %u:%u: size %u, space %u (requested size: %u)",
            unsigned(file), headerOffset, header.m_nSize, header.m_nSpace, unsigned(size));
    return false;
  }
  header.m_nType = key.m_nType;
  header.m_nInstance = key.m_nInstance;
  if (!WriteResourceHeader(file, headerOffset, header)) {
    dbPrint(DB_ERROR, k_Channel, "InsertIntoRDB: Failed writing resource header at %u:%u.", unsigned(file),
            headerOffset);
    return false;
  }
  const uint32_t dataOffset = headerOffset + k_nRDBDataResourceHeaderSize;

  // Reserved until the entry names it (or the insertion fails): the free-space
  // scan keeps the slot, and nothing closes or moves its file meanwhile.
  ReservedSlot_t reserved;
  reserved.m_Place.m_nRDBFile = file;
  reserved.m_Place.m_nOffset = dataOffset;
  reserved.m_Place.m_nSize = uint32_t(size);
  reserved.m_nTicket = ++m_nNextSlotTicket;
  m_ReservedSlots.push_back(reserved);
  IOFile& dataFile = m_aDataFiles[file].m_File;
  // A save this insert will make syncs the data files under the lock: the bytes of
  // this file are synced before, without it, so that other inserts go on meanwhile
  // and the save finds little left.
  const bool presync = unlockForWrite && AllFlagsSet(LOCALRDBFLAG_IndexPermitResizing) && IsSaveDue(NowMs(), size);
  // A sync of this file that fails meanwhile may have lost these bytes as well.
  const uint32_t failedSyncs = m_aFailedSyncs[file];
  if (unlockForWrite) {
    {
      std::lock_guard<std::mutex> writes(m_SlotWriteLock);
      ++m_nSlotWrites;
    }
    Unlock();
  }
  if (InsertWriteHook_t hook = s_InsertWriteHook.load()) hook(file, dataOffset);
  // The slot's file stays open while a write is counted (DropReservedSlots waits for it).
  int error = 0;
  const uint32_t written = size ? dataFile.WriteAt(bytes.GetData(), dataOffset, uint32_t(size), &error) : 0;
  // Stored bytes go on to the disk as they come (outside the lock: the start may wait
  // for the device), so that the sync before an index save has little left to wait for.
  if (unlockForWrite && written == size && m_nBytesToWriteBack.fetch_add(size) + size >= k_nWritebackStep &&
      m_nBytesToWriteBack.exchange(0) >= k_nWritebackStep)
    dataFile.StartWriteback();
  uint64_t presyncMs = 0;
  bool presyncFailed = false;
  int presyncError = 0;
  if (presync && written == size) {
    const uint64_t startMs = NowMs();
    // An early start only: the save syncs again under the lock. A failure is
    // reported once, so it counts as the save's.
    presyncFailed = !SyncDataFile(file, dataFile, &presyncError);
    const uint64_t endMs = NowMs();
    presyncMs = endMs > startMs ? endMs - startMs : 0;
  }
  if (unlockForWrite) {
    {
      std::lock_guard<std::mutex> writes(m_SlotWriteLock);
      --m_nSlotWrites;
    }
    m_SlotWriteDone.notify_all();
    Lock();
  }
  m_nPresyncCostMs += presyncMs;
  if (presyncFailed) DropUnsyncedSlots(file, presyncError);

  const auto mine = std::find_if(m_ReservedSlots.begin(), m_ReservedSlots.end(),
                                 [&reserved](const ReservedSlot_t& r) { return r.m_nTicket == reserved.m_nTicket; });
  if (mine == m_ReservedSlots.end()) {
    dbPrint(DB_ERROR, k_Channel, "InsertIntoRDB: The data files changed while resource data was written at %u:%u.",
            unsigned(file), dataOffset);
    return false;
  }
  m_ReservedSlots.erase(mine);
  // The next save syncs what was written, whichever save came meanwhile.
  m_WrittenDataFiles.set(file);
  if (written != size) {
    if (vkKernel_n::IsNoSpaceError(error)) {
      m_bOutOfDiskSpace = true;
      dbPrint(DB_ERROR, k_Channel, "RDBDataFileWrite: no space left for data file %d", int(file));
    }
    dbPrint(DB_ERROR, k_Channel,
            "RDBDataFileWrite failed: requested %u bytes, written %u.\n file %2d, offset = %10u, size = %10u",
            unsigned(size), written, int(file), dataOffset, unsigned(size));
    dbPrint(DB_ERROR, k_Channel, "InsertIntoRDB: Failed writing resource data at %u:%u, size %u.", unsigned(file),
            dataOffset, unsigned(size));
    return false;
  }
  if (m_aFailedSyncs[file] != failedSyncs) {
    dbPrint(DB_ERROR, k_Channel, "InsertIntoRDB: A sync of data file %d failed while resource data was written at %u.",
            int(file), dataOffset);
    return false;
  }
  // The index may have moved on while the bytes were written.
  uint32_t position;
  if (!Search(key.m_nType, key.m_nInstance, position) || position >= m_cLocations.Size() ||
      m_cLocations[position].m_Hash != hash) {
    dbPrint(DB_ERROR, k_Channel, "InsertIntoRDB: The index no longer expects the bytes written at %u:%u.",
            unsigned(file), dataOffset);
    return false;
  }
  EntryPlace_t place;
  place.m_nOffset = dataOffset;
  place.m_nSize = uint32_t(size);
  place.m_nRDBFile = file;
  NoteUnsyncedSlot(file, key, dataOffset);
  if (!UpdateIndexEntry(key, place, k_nRDBLocationFlagsClearedByInsert, 0, hash)) return false;
  m_nBytesSinceSave += size;
  // A stop loses little: the index follows the stored bytes as the save policy allows.
  if (AllFlagsSet(LOCALRDBFLAG_IndexPermitResizing)) SaveIndices(false);
  return true;
}

void LocalRDBSource_c::DropReservedSlots() {
  ThreadMutexLock_c lock(*this);
  {
    std::unique_lock<std::mutex> writes(m_SlotWriteLock);
    m_SlotWriteDone.wait(writes, [this] { return m_nSlotWrites == 0; });
  }
  m_ReservedSlots.clear();
}

bool LocalRDBSource_c::InsertCheckedResource(const ResourceID_t& id, IOBuffer& bytes) {
  if (ResourceHost_i* manager = ResourceHost_i::Get()) return manager->InsertResource(id, bytes);
  // Without a manager this source is the only one there is.
  const RDBInsertOutcome_e outcome = InsertIntoSource(*this, id, bytes);
  if (outcome == e_InsertStored) return true;
  if (outcome != e_InsertRefused)
    dbPrint(DB_ERROR, k_Channel, "Resource could not be inserted in any source: %u:%u.\n", id.m_nType, id.m_nInstance);
  return false;
}
