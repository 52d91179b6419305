// Data files of the local source: the start-up check, slot headers, creation
// and syncing; the free space in them is RDBDataSpace_c's (RDBDataSpace.cpp).
//
// A data file is the magic "RDB0" followed by slots: a 16-byte header (type,
// instance, size, space) and the stored bytes, padded so that the next header
// starts m_nSpace bytes behind this one's end. Gaps between slots are free
// space; the map of them lives in memory only and is rebuilt from the index.

#include "CoreResourceDatabase/LocalRDBSource.h"

#include <algorithm>
#include <vector>

#include "CoreDebug/Assert.h"
#include "CoreDebug/DebugPrint.h"
#include "CoreUtils/ByteOrder.h"

namespace {
const char k_Channel[] = "ResourceManager";
constexpr double k_fMB = 1048576.0;

String DataFileName(const String& folder, uint32_t n) {
  return String::Formatted("%s%02u.rdbdata", folder.GetCString(), n);
}

std::atomic<LocalRDBSource_c::DataFileSyncHook_t> s_DataFileSyncHook{nullptr};
std::atomic<LocalRDBSource_c::DataFileSyncFault_t> s_DataFileSyncFault{nullptr};
std::atomic<LocalRDBSource_c::DataFileSyncTurnHook_t> s_DataFileSyncTurnHook{nullptr};
}  // namespace

void LocalRDBSource_c::SetDataFileSyncHook(DataFileSyncHook_t hook) { s_DataFileSyncHook = hook; }

void LocalRDBSource_c::SetDataFileSyncFaultForTests(DataFileSyncFault_t fault) { s_DataFileSyncFault = fault; }

void LocalRDBSource_c::SetDataFileSyncTurnHookForTests(DataFileSyncTurnHook_t hook) { s_DataFileSyncTurnHook = hook; }

void LocalRDBSource_c::SetDataFileLimits(uint32_t fileSize, uint64_t minPreallocation) {
  ThreadMutexLock_c lock(*this);
  m_nDataFileSize = fileSize ? fileSize : k_nRDBDataFileSize;
  RDBDataSpace_c::Policy_s policy = m_Space.GetPolicy();
  policy.m_nDataFileSize = m_nDataFileSize;
  policy.m_nMinPreallocation = minPreallocation ? minPreallocation : k_nRDBMinPreallocation;
  m_Space.SetPolicy(policy);
}

uint32_t LocalRDBSource_c::LogicalFileSize(uint64_t size) const {
  return RDBDataSpace_c::LogicalFileSize(size, m_nDataFileSize);
}

uint64_t LocalRDBSource_c::EstimatedIndexFileSize() const {
  const uint64_t n = m_cIndices.Size();
  uint64_t bytes = RDBRecords_n::k_nIndexFileHeaderSize + 4 + 20 +
                   n * (RDBRecords_n::k_nIndexSize + RDBRecords_n::k_nLocationSize + RDBRecords_n::k_nLocalHashSize);
  for (const Bundle& bundle : m_cBundles)
    bytes += 4 + bundle.m_sName.GetLength() + 1 + 4 + uint64_t(RDBRecords_n::k_nIndexSize) * bundle.m_cResources.Size();
  return bytes;
}

void LocalRDBSource_c::CheckDataFiles() {
  ThreadMutexLock_c lock(*this);
  for (uint32_t i = 0; i < m_nNumRDBFiles; ++i) {
    const String name = DataFileName(m_sFolder, i);
    IOFile file;
    if (!IOFile::Exists(name.GetCString(), IOFILEFLAG_Absolute) ||
        !file.Open(name.GetCString(), IOFILEFLAG_Read | IOFILEFLAG_Write | IOFILEFLAG_Absolute)) {
      if (InvalidateDataFile(uint8_t(i)) != 0)
        dbPrint(DB_ERROR, k_Channel, "Unable to open %s, invalidated all resources in it", name.GetCString());
      continue;
    }
    uint8_t magicBytes[4] = {};
    const bool magicRead = file.ReadAt(magicBytes, 0, sizeof magicBytes) == sizeof magicBytes;
    const uint32_t magic = magicRead ? ByteOrder_n::ReadLE32(magicBytes) : 0;
    const uint64_t fileSize = file.GetSize();
    file.Close();

    if (magic != k_nRDBDataFileMagic) {
      InvalidateDataFile(uint8_t(i));
      IOFile::Delete(name.GetCString(), IOFILEFLAG_Absolute);
      dbPrint(DB_ERROR, k_Channel, "%s has unknown magic (%08x), deleted and invalidated all resources in it",
              name.GetCString(), magic);
      continue;
    }
    // Locations cut off by a truncated file become absent, in memory only.
    uint32_t before = 0, marked = 0;
    uint64_t largestEnd = 0;
    for (RDBLocation& location : m_cLocations) {
      if (location.m_nRDBFile != i) continue;
      ++before;
      const uint64_t end = uint64_t(location.m_nOffset) + location.m_nSize;
      if (location.m_nOffset >= k_nRDBMinDataOffset && end <= fileSize) continue;
      largestEnd = std::max(largestEnd, end);
      location.m_nRDBFile = RDBLOCATIONFILEINDEX_Invalid;
      location.m_nOffset = 0;
      ++marked;
    }
    if (marked != 0)
      dbPrint(DB_ERROR, k_Channel,
              "%s had been truncated to %u files and %.2f MB (should have been %d files and %.2f MB)",
              name.GetCString(), before - marked, double(fileSize) / k_fMB, int(before), double(largestEnd) / k_fMB);
  }
}

uint32_t LocalRDBSource_c::InvalidateDataFile(uint8_t file) {
  ThreadMutexLock_c lock(*this);
  uint32_t count = 0;
  uint64_t bytes = 0;
  for (RDBLocation& location : m_cLocations) {
    if (location.m_nRDBFile != file) continue;
    location.m_nRDBFile = RDBLOCATIONFILEINDEX_Invalid;
    location.m_nOffset = 0;
    ++count;
    bytes += location.m_nSize;
  }
  if (count != 0) {
    dbPrint(DB_ERROR, k_Channel, "Invalidated %d (%.2f MB) resources in file %d", int(count), double(bytes) / k_fMB,
            int(file));
    SetFlags(LOCALRDBFLAG_IndicesChanged);
  }
  return count;
}

bool LocalRDBSource_c::ReadResourceHeader(uint8_t file, uint32_t headerOffset, RDBDataResourceHeader& out) {
  ThreadMutexLock_c lock(*this);
  if (file >= k_nRDBMaxDataFiles || !m_aDataFiles[file].m_File.IsOpen()) return false;
  uint8_t bytes[RDBRecords_n::k_nDataResourceHeaderSize];
  if (m_aDataFiles[file].m_File.ReadAtOnly(bytes, headerOffset, sizeof bytes) != sizeof bytes) return false;
  RDBRecords_n::Decode(bytes, out);
  return true;
}

bool LocalRDBSource_c::WriteResourceHeader(uint8_t file, uint32_t headerOffset, const RDBDataResourceHeader& header) {
  uint8_t bytes[RDBRecords_n::k_nDataResourceHeaderSize];
  RDBRecords_n::Encode(header, bytes);
  return RDBDataFileWrite(file, bytes, headerOffset, sizeof bytes);
}

bool LocalRDBSource_c::RDBDataFileWrite(uint8_t file, const void* bytes, uint64_t offset, uint32_t size) {
  ThreadMutexLock_c lock(*this);
  const bool open = file < k_nRDBMaxDataFiles && m_aDataFiles[file].m_File.IsOpen();
  int error = 0;
  const uint32_t written = open && size ? m_aDataFiles[file].m_File.WriteAtOnly(bytes, offset, size, &error) : 0;
  if (open) m_WrittenDataFiles.set(file);
  if (open && written == size) return true;
  if (vkKernel_n::IsNoSpaceError(error)) {
    m_Space.MarkOutOfDiskSpace();
    dbPrint(DB_ERROR, k_Channel, "RDBDataFileWrite: no space left for data file %d", int(file));
  } else if (open) {
    NoteDataFileError(file, error);
  }
  dbPrint(DB_ERROR, k_Channel,
          "RDBDataFileWrite failed: requested %u bytes, written %u.\n file %2d, offset = %10u, size = %10u", size,
          written, int(file), unsigned(offset), size);
  return false;
}

uint64_t LocalRDBSource_c::GetDataFileSize(uint8_t file) {
  ThreadMutexLock_c lock(*this);
  if (file >= k_nRDBMaxDataFiles || !m_aDataFiles[file].m_File.IsOpen()) return 0;
  return m_aDataFiles[file].m_File.GetSize();
}

bool LocalRDBSource_c::ReadDataFile(uint8_t file, void* bytes, uint64_t offset, uint32_t size) {
  ThreadMutexLock_c lock(*this);
  if (file >= k_nRDBMaxDataFiles || !m_aDataFiles[file].m_File.IsOpen()) return false;
  return m_aDataFiles[file].m_File.ReadAtOnly(bytes, offset, size) == size;
}

bool LocalRDBSource_c::WriteDataFile(uint8_t file, const void* bytes, uint64_t offset, uint32_t size) {
  return RDBDataFileWrite(file, bytes, offset, size);
}

bool LocalRDBSource_c::MakeDataFile(uint8_t file, uint64_t size) {
  if (OpenNewDataFile(file, size)) return true;
  SetFlags(LOCALRDBFLAG_DataFileCreateFailed);
  return false;
}

void LocalRDBSource_c::MarkOutOfDate(uint32_t type, uint32_t instance) {
  WriteIndexEntry(ResourceID_t(type, instance));
}

bool LocalRDBSource_c::CreateDataFile(uint32_t n, uint64_t size) {
  ThreadMutexLock_c lock(*this);
  if (!OpenNewDataFile(n, size)) return false;
  m_Space.AddDataFile(uint8_t(n), size);
  return true;
}

bool LocalRDBSource_c::OpenNewDataFile(uint32_t n, uint64_t size) {
  ThreadMutexLock_c lock(*this);
  if (n >= k_nRDBMaxDataFiles) return false;
  const String name = DataFileName(m_sFolder, n);
  {
    IOFile file;
    if (!file.Open(name.GetCString(), IOFILEFLAG_Write | IOFILEFLAG_Truncate | IOFILEFLAG_Absolute)) return false;
    uint8_t magic[4];
    ByteOrder_n::WriteLE32(magic, k_nRDBDataFileMagic);
    // Growing reserves the space on disk (a full disk fails here).
    const bool ok = (size == 0 || file.SetSize(size)) && file.WriteAt(magic, 0, sizeof magic) == sizeof magic;
    if (!file.Close() || !ok) {
      IOFile::Delete(name.GetCString(), IOFILEFLAG_Absolute);
      return false;
    }
  }
  RDBDataFileSlot& slot = m_aDataFiles[n];
  if (!slot.m_File.Open(name.GetCString(),
                        IOFILEFLAG_Read | IOFILEFLAG_Write | IOFILEFLAG_RandomAccess | IOFILEFLAG_Absolute))
    return false;
  slot.m_sFileName = name;
  m_WrittenDataFiles.set(n);  // its magic
  m_nNumRDBFiles = uint8_t(std::max<uint32_t>(m_nNumRDBFiles, n + 1));
  dbPrint(DB_ERROR, k_Channel, "Created new rdbdata file (%d) of size %d", int(n), int(size));
  return true;
}

bool LocalRDBSource_c::SyncDataFile(uint32_t n, IOFile& file, int* pError) {
  if (DataFileSyncFault_t fault = s_DataFileSyncFault.load()) {
    if (const int error = fault(n)) {
      *pError = error;
      return false;
    }
  }
  return file.SyncData(pError);
}

bool LocalRDBSource_c::SyncDataFileInTurn(uint32_t n, IOFile& file, DataFileSyncer_e by, int* pError) {
  if (DataFileSyncTurnHook_t hook = s_DataFileSyncTurnHook.load()) hook(n, by);
  // A write-back error is reported to one sync only: two at once could leave it to the
  // one whose result says nothing of the slots it lost.
  std::lock_guard<std::mutex> turn(m_aSyncTurns[n]);
  SyncResult_t result;
  result.m_nFile = uint8_t(n);
  {
    std::lock_guard<std::mutex> guard(m_SyncLock);
    result.m_nBegin = m_aNotedSlots[n];
  }
  result.m_bFailed = !SyncDataFile(n, file, &result.m_nError);
  const bool synced = !result.m_bFailed;
  if (synced) result.m_nError = 0;
  {
    // Slots noted after this are refused when it failed (their insert compares the count).
    std::lock_guard<std::mutex> guard(m_SyncLock);
    result.m_nEnd = m_aNotedSlots[n];
    if (!synced) ++m_aFailedSyncs[n];
    m_aSyncResults.push_back(result);
    m_bSyncResults = true;
  }
  if (pError) *pError = result.m_nError;
  return synced;
}

bool LocalRDBSource_c::NoteUnsyncedSlot(uint8_t file, const RDBIndex_s& key, uint32_t dataOffset,
                                        const uint32_t* failedSyncs) {
  ThreadMutexLock_c lock(*this);
  if (file >= k_nRDBMaxDataFiles) return false;
  UnsyncedSlot_t slot;
  {
    std::lock_guard<std::mutex> guard(m_SyncLock);
    if (failedSyncs != nullptr && *failedSyncs != m_aFailedSyncs[file]) return false;
    slot.m_nNoted = ++m_aNotedSlots[file];
  }
  m_WrittenDataFiles.set(file);
  slot.m_Key = key;
  slot.m_nOffset = dataOffset;
  m_aUnsyncedSlots[file].push_back(slot);
  return true;
}

void LocalRDBSource_c::NoteDataFileError(uint8_t file, int error) {
  ThreadMutexLock_c lock(*this);
  if (file >= k_nRDBMaxDataFiles || vkKernel_n::IsNoSpaceError(error)) return;
  // Once may be a passing fault (its slots are fetched again); twice in one file, the
  // resources fetched again would be lost again, without end.
  if (++m_aDataFileErrors[file] < 2 || m_bDiskFailing.exchange(true)) return;
  dbPrint(DB_ERROR, k_Channel, "Data file %d failed again (error %d): its disk is failing, nothing more is stored",
          int(file), error);
}

void LocalRDBSource_c::DropUnsyncedSlots(uint32_t n, int error, uint64_t upTo) {
  ThreadMutexLock_c lock(*this);
  if (vkKernel_n::IsNoSpaceError(error)) {
    m_Space.MarkOutOfDiskSpace();
    dbPrint(DB_ERROR, k_Channel, "No space left to sync data file %d", int(n));
  }
  NoteDataFileError(uint8_t(n), error);
  uint32_t dropped = 0;
  std::vector<UnsyncedSlot_t>& slots = m_aUnsyncedSlots[n];
  for (const UnsyncedSlot_t& slot : slots) {
    if (slot.m_nNoted > upTo) continue;
    uint32_t position;
    if (!Search(slot.m_Key.m_nType, slot.m_Key.m_nInstance, position) || position >= m_cLocations.Size()) continue;
    RDBLocation& location = m_cLocations[position];
    if (location.m_nRDBFile != n || location.m_nOffset != slot.m_nOffset) continue;
    location.m_nRDBFile = RDBLOCATIONFILEINDEX_Invalid;
    location.m_nOffset = 0;
    if (position < m_LocalHashes.Size()) m_LocalHashes[position].m_StoredHash = MD5Digest_t();
    SetFlags(LOCALRDBFLAG_IndicesChanged);
    ++dropped;
  }
  std::erase_if(slots, [upTo](const UnsyncedSlot_t& slot) { return slot.m_nNoted <= upTo; });
  dbPrint(DB_ERROR, k_Channel,
          "Failed to sync data file %d (error %d): %u resources written since its last sync are lost", int(n), error,
          dropped);
}

void LocalRDBSource_c::ApplySyncResults() {
  if (!m_bSyncResults.load(std::memory_order_acquire)) return;
  ThreadMutexLock_c lock(*this);
  std::vector<SyncResult_t> results;
  {
    std::lock_guard<std::mutex> guard(m_SyncLock);
    results.swap(m_aSyncResults);
    m_bSyncResults = false;
  }
  for (const SyncResult_t& result : results) {
    if (result.m_bFailed) {
      DropUnsyncedSlots(result.m_nFile, result.m_nError, result.m_nEnd);
      continue;
    }
    const uint64_t covered = result.m_nBegin;
    std::erase_if(m_aUnsyncedSlots[result.m_nFile],
                  [covered](const UnsyncedSlot_t& slot) { return slot.m_nNoted <= covered; });
  }
}

void LocalRDBSource_c::DataFileFlusher_c::Post(uint8_t n, bool sync) {
  std::lock_guard<std::mutex> lock(m_Lock);
  if (!HasThreadHandle() && !Start(true)) {
    // No thread: the caller's write stays as it is, the save syncs it.
    dbPrint(DB_ERROR, k_Channel, "The data-file flusher could not be started");
    return;
  }
  (sync ? m_Sync : m_Writeback).set(n);
  if (!m_bCounted) {
    m_bCounted = true;
    m_Source.m_Space.BeginWrite();
  }
  Set();
}

int LocalRDBSource_c::DataFileFlusher_c::Run() {
  SetName("RDB Data Flush");
  while (!IsStopRequested()) {
    std::bitset<k_nRDBMaxDataFiles> writeback, sync;
    {
      std::lock_guard<std::mutex> lock(m_Lock);
      writeback = m_Writeback;
      sync = m_Sync;
      m_Writeback.reset();
      m_Sync.reset();
    }
    if (writeback.none() && sync.none()) {
      Wait(1000);
      continue;
    }
    for (uint32_t n = 0; n < k_nRDBMaxDataFiles; ++n) {
      IOFile& file = m_Source.m_aDataFiles[n].m_File;
      if (sync.test(n)) {
        // An early start only: the save syncs again. A failure is reported once, so
        // its result is applied before the next save (or insert) goes on.
        m_Source.SyncDataFileInTurn(n, file, e_SyncByFlusher, nullptr);
      } else if (writeback.test(n)) {
        file.StartWriteback();
      }
    }
    bool idle = false;
    {
      std::lock_guard<std::mutex> lock(m_Lock);
      idle = m_Writeback.none() && m_Sync.none();
      if (idle) m_bCounted = false;
    }
    if (idle) m_Source.m_Space.EndSlotWrite();
  }
  return 0;
}

bool LocalRDBSource_c::SyncWrittenDataFiles() {
  ThreadMutexLock_c lock(*this);
  bool ok = true;
  for (uint32_t n = 0; n < k_nRDBMaxDataFiles && m_WrittenDataFiles.any(); ++n) {
    if (!m_WrittenDataFiles.test(n)) continue;
    IOFile& file = m_aDataFiles[n].m_File;
    if (!file.IsOpen()) {
      m_WrittenDataFiles.reset(n);  // closed slots are synced before they close
      m_aUnsyncedSlots[n].clear();
      continue;
    }
    if (DataFileSyncHook_t hook = s_DataFileSyncHook.load()) hook(n);
    // A sync that failed is not tried again: the error is reported once, and a
    // later sync could succeed without the bytes.
    m_WrittenDataFiles.reset(n);
    ok = SyncDataFileInTurn(n, file, e_SyncBySave, nullptr) && ok;
  }
  // This sync of each file came after any other one under way: all their results are in.
  ApplySyncResults();
  return ok;
}

void LocalRDBSource_c::UpdateUnusedSpace(bool rewriteSpaceFields) {
  ThreadMutexLock_c lock(*this);
  const uint32_t inUse = m_Space.UpdateUnusedSpace({m_cLocations.GetData(), m_cLocations.Size()}, rewriteSpaceFields);
  m_nNumRDBFiles = uint8_t(std::max<uint32_t>(m_nNumRDBFiles, inUse));
}

bool LocalRDBSource_c::CheckLocations() {
  ThreadMutexLock_c lock(*this);
  return m_Space.CheckLocations({m_cLocations.GetData(), m_cLocations.Size()});
}
