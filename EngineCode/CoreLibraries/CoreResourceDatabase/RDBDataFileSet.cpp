// The data files of a local source (RDBDataFileSet.h says what it keeps).
//
// Map of this file: the test hooks; the slots (names, opening, closing); the
// data files as the space sees them, slot headers and writes, and creation; the
// syncs (one in each file's turn), the slots they cover or lose and the
// failures that make the disk failing; the flusher thread; the save's sync of
// every written file; last, the slot steps of an insertion (reserve, write,
// release, and the next data file made ahead of need).
//
// A data file is the magic "RDB0" followed by slots: a 16-byte header (type,
// instance, size, space) and the stored bytes, padded so that the next header
// starts m_nSpace bytes behind this one's end. Gaps between slots are free
// space; the map of them lives in memory only and is rebuilt from the index.

#include "CoreResourceDatabase/RDBDataFileSet.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "CoreDebug/DebugPrint.h"
#include "CoreIO/File/IOBuffer.h"
#include "CoreTech/CoreTask/ThreadMutex.h"
#include "CoreUtils/ByteOrder.h"
#include "Platform/Kernel/Clock.h"
#include "Platform/Kernel/FileLayer.h"

namespace {
const char k_Channel[] = "ResourceManager";

std::atomic<RDBDataFileSet_c::DataFileSyncHook_t> s_DataFileSyncHook{nullptr};
std::atomic<RDBDataFileSet_c::DataFileSyncFault_t> s_DataFileSyncFault{nullptr};
std::atomic<RDBDataFileSet_c::DataFileSyncTurnHook_t> s_DataFileSyncTurnHook{nullptr};
std::atomic<RDBDataFileSet_c::InsertWriteHook_t> s_InsertWriteHook{nullptr};
std::atomic<RDBDataFileSet_c::DataFileMakeHook_t> s_DataFileMakeHook{nullptr};
std::atomic<RDBDataFileSet_c::InsertWriteHook_t> s_InsertWriteTurnHook{nullptr};
std::atomic<uint64_t> s_nSyncAheadStep{0};

uint64_t NowMs() { return uint64_t(vkKernel_n::MonotonicMilliseconds()); }

// A data file's write turn. The writer before this one most often stores a body of
// a few tens of KiB, done within microseconds, less than a sleep and a wake take
// (on a virtual machine waking an idle processor costs tens of microseconds): so
// the turn is first tried for about as long as such a write lasts, and only then
// slept for.
constexpr int k_nTurnTries = 128;
constexpr int k_nPausesPerTry = 8;
void TakeWriteTurn(std::mutex& turn) {
  for (int i = 0; i < k_nTurnTries; ++i) {
    if (turn.try_lock()) return;
    for (int k = 0; k < k_nPausesPerTry; ++k) __builtin_ia32_pause();
  }
  turn.lock();
}

// An open data file that holds its magic and nothing else.
bool IsMagicOnly(IOFile& file) {
  uint8_t magic[k_nRDBDataFileHeaderSize] = {};
  return file.IsOpen() && file.GetSize() == k_nRDBDataFileHeaderSize &&
         file.ReadAt(magic, 0, sizeof magic) == sizeof magic && ByteOrder_n::ReadLE32(magic) == k_nRDBDataFileMagic;
}
}  // namespace

// --- The test hooks ---
void RDBDataFileSet_c::SetDataFileSyncHook(DataFileSyncHook_t hook) { s_DataFileSyncHook = hook; }
void RDBDataFileSet_c::SetDataFileSyncFaultForTests(DataFileSyncFault_t fault) { s_DataFileSyncFault = fault; }
void RDBDataFileSet_c::SetDataFileSyncTurnHookForTests(DataFileSyncTurnHook_t hook) { s_DataFileSyncTurnHook = hook; }
void RDBDataFileSet_c::SetInsertWriteHookForTests(InsertWriteHook_t hook) { s_InsertWriteHook = hook; }
void RDBDataFileSet_c::SetDataFileMakeHookForTests(DataFileMakeHook_t hook) { s_DataFileMakeHook = hook; }
void RDBDataFileSet_c::SetInsertWriteTurnHookForTests(InsertWriteHook_t hook) { s_InsertWriteTurnHook = hook; }
void RDBDataFileSet_c::SetSyncAheadStepForTests(uint64_t bytes) { s_nSyncAheadStep = bytes; }

// --- The slots ---
String RDBDataFileSet_c::FileName(const String& folder, uint32_t n) {
  return String::Formatted("%s%02u.rdbdata", folder.GetCString(), n);
}

String RDBDataFileSet_c::GetFileName(uint32_t n) {
  ThreadMutexLock_c lock(m_Lock);
  return n < k_nRDBMaxDataFiles ? m_aFiles[n].m_sFileName : String();
}

bool RDBDataFileSet_c::IsOpen(uint32_t n) {
  ThreadMutexLock_c lock(m_Lock);
  return n < k_nRDBMaxDataFiles && m_aFiles[n].m_File.IsOpen();
}

void RDBDataFileSet_c::OpenAll(bool initial, bool writeable) {
  ThreadMutexLock_c lock(m_Lock);
  for (uint32_t n = 0; n < k_nRDBMaxDataFiles; ++n) {
    Slot_s& slot = m_aFiles[n];
    slot.m_sFileName = FileName(m_sFolder, n);
    if (!IOFile::Exists(slot.m_sFileName.GetCString(), IOFILEFLAG_Absolute)) continue;
    if (!slot.m_File.Open(slot.m_sFileName.GetCString(),
                          IOFILEFLAG_Read | IOFILEFLAG_Write | IOFILEFLAG_RandomAccess | IOFILEFLAG_Absolute) &&
        initial)
      dbPrint(DB_ERROR, k_Channel, "LocalRDBSource::Initialise(): can't open file %u", n);
    if (initial && writeable && IsMagicOnly(slot.m_File)) {
      slot.m_File.Close();
      if (IOFile::Delete(slot.m_sFileName.GetCString(), IOFILEFLAG_Absolute))
        dbPrint(DB_IMPORTANT, k_Channel, "Removed the empty data file %s", slot.m_sFileName.GetCString());
    }
  }
}

void RDBDataFileSet_c::Close() {
  ThreadMutexLock_c lock(m_Lock);
  SyncWritten();
  for (Slot_s& slot : m_aFiles) slot.m_File.Close();
}

// --- The data files as the space sees them ---
bool RDBDataFileSet_c::ReadResourceHeader(uint8_t file, uint32_t headerOffset, RDBDataResourceHeader& out) {
  ThreadMutexLock_c lock(m_Lock);
  if (file >= k_nRDBMaxDataFiles || !m_aFiles[file].m_File.IsOpen()) return false;
  uint8_t bytes[RDBRecords_n::k_nDataResourceHeaderSize];
  if (m_aFiles[file].m_File.ReadAtOnly(bytes, headerOffset, sizeof bytes) != sizeof bytes) return false;
  RDBRecords_n::Decode(bytes, out);
  return true;
}

bool RDBDataFileSet_c::WriteResourceHeader(uint8_t file, uint32_t headerOffset, const RDBDataResourceHeader& header) {
  uint8_t bytes[RDBRecords_n::k_nDataResourceHeaderSize];
  RDBRecords_n::Encode(header, bytes);
  return RDBDataFileWrite(file, bytes, headerOffset, sizeof bytes);
}

bool RDBDataFileSet_c::RDBDataFileWrite(uint8_t file, const void* bytes, uint64_t offset, uint32_t size) {
  ThreadMutexLock_c lock(m_Lock);
  const bool open = file < k_nRDBMaxDataFiles && m_aFiles[file].m_File.IsOpen();
  int error = 0;
  const uint32_t written = open && size ? m_aFiles[file].m_File.WriteAtOnly(bytes, offset, size, &error) : 0;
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

uint64_t RDBDataFileSet_c::GetDataFileSize(uint8_t file) {
  ThreadMutexLock_c lock(m_Lock);
  if (file >= k_nRDBMaxDataFiles || !m_aFiles[file].m_File.IsOpen()) return 0;
  return m_aFiles[file].m_File.GetSize();
}

bool RDBDataFileSet_c::ReadDataFile(uint8_t file, void* bytes, uint64_t offset, uint32_t size) {
  ThreadMutexLock_c lock(m_Lock);
  if (file >= k_nRDBMaxDataFiles || !m_aFiles[file].m_File.IsOpen()) return false;
  return m_aFiles[file].m_File.ReadAtOnly(bytes, offset, size) == size;
}

bool RDBDataFileSet_c::WriteDataFile(uint8_t file, const void* bytes, uint64_t offset, uint32_t size) {
  return RDBDataFileWrite(file, bytes, offset, size);
}

bool RDBDataFileSet_c::MakeDataFile(uint8_t file, uint64_t size) {
  if (OpenNewDataFile(file, size)) return true;
  m_Host.NoteDataFileCreateFailed();
  return false;
}

bool RDBDataFileSet_c::CreateDataFile(uint32_t n, uint64_t size) {
  ThreadMutexLock_c lock(m_Lock);
  if (!OpenNewDataFile(n, size)) return false;
  m_Space.AddDataFile(uint8_t(n), size);
  return true;
}

bool RDBDataFileSet_c::PrepareDataFile(uint8_t file, uint64_t size) {
  if (DataFileMakeHook_t hook = s_DataFileMakeHook.load()) hook(file);
  if (WriteNewDataFile(file, size)) return true;
  m_Host.NoteDataFileCreateFailed();
  return false;
}

bool RDBDataFileSet_c::OpenPreparedDataFile(uint8_t file, uint64_t size) {
  ThreadMutexLock_c lock(m_Lock);
  if (OpenWrittenDataFile(file, size)) return true;
  m_Host.NoteDataFileCreateFailed();
  return false;
}

bool RDBDataFileSet_c::WriteNewDataFile(uint32_t n, uint64_t size) const {
  if (n >= k_nRDBMaxDataFiles) return false;
  const String name = FileName(m_sFolder, n);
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
  return true;
}

bool RDBDataFileSet_c::OpenNewDataFile(uint32_t n, uint64_t size) {
  ThreadMutexLock_c lock(m_Lock);
  return WriteNewDataFile(n, size) && OpenWrittenDataFile(n, size);
}

bool RDBDataFileSet_c::OpenWrittenDataFile(uint32_t n, uint64_t size) {
  if (n >= k_nRDBMaxDataFiles) return false;
  const String name = FileName(m_sFolder, n);
  Slot_s& slot = m_aFiles[n];
  if (!slot.m_File.Open(name.GetCString(),
                        IOFILEFLAG_Read | IOFILEFLAG_Write | IOFILEFLAG_RandomAccess | IOFILEFLAG_Absolute))
    return false;
  slot.m_sFileName = name;
  m_WrittenDataFiles.set(n);  // its magic
  RaiseFileCount(n + 1);
  dbPrint(DB_ERROR, k_Channel, "Created new rdbdata file (%d) of size %d", int(n), int(size));
  return true;
}

// --- The syncs ---
bool RDBDataFileSet_c::SyncDataFile(uint32_t n, IOFile& file, int* pError) {
  if (DataFileSyncFault_t fault = s_DataFileSyncFault.load()) {
    if (const int error = fault(n)) {
      *pError = error;
      return false;
    }
  }
  return file.SyncData(pError);
}

bool RDBDataFileSet_c::SyncDataFileInTurn(uint32_t n, IOFile& file, DataFileSyncer_e by, int* pError) {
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
    if (!synced) {
      ++m_aFailedSyncs[n];
      result.m_nRefused = std::exchange(m_aInsertsUnderWay[n], 0);
    }
    m_aSyncResults.push_back(result);
    m_bSyncResults = true;
  }
  if (pError) *pError = result.m_nError;
  return synced;
}

bool RDBDataFileSet_c::NoteUnsyncedSlot(uint8_t file, const RDBIndex_s& key, uint32_t dataOffset,
                                        const uint32_t* failedSyncs) {
  ThreadMutexLock_c lock(m_Lock);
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

void RDBDataFileSet_c::NoteDataFileError(uint8_t file, int error) {
  ThreadMutexLock_c lock(m_Lock);
  if (file >= k_nRDBMaxDataFiles || vkKernel_n::IsNoSpaceError(error)) return;
  // Once may be a passing fault (its slots are fetched again); twice in one file, the
  // resources fetched again would be lost again, without end.
  if (++m_aDataFileErrors[file] < 2 || m_bDiskFailing.exchange(true)) return;
  dbPrint(DB_ERROR, k_Channel, "Data file %d failed again (error %d): its disk is failing, nothing more is stored",
          int(file), error);
}

void RDBDataFileSet_c::DropUnsyncedSlots(uint32_t n, int error, uint64_t upTo, uint32_t refused) {
  ThreadMutexLock_c lock(m_Lock);
  if (vkKernel_n::IsNoSpaceError(error)) {
    m_Space.MarkOutOfDiskSpace();
    dbPrint(DB_ERROR, k_Channel, "No space left to sync data file %d", int(n));
  }
  NoteDataFileError(uint8_t(n), error);
  uint32_t dropped = refused;
  std::vector<UnsyncedSlot_t>& slots = m_aUnsyncedSlots[n];
  for (const UnsyncedSlot_t& slot : slots) {
    if (slot.m_nNoted <= upTo && m_Host.DropLostSlot(slot.m_Key, uint8_t(n), slot.m_nOffset)) ++dropped;
  }
  std::erase_if(slots, [upTo](const UnsyncedSlot_t& slot) { return slot.m_nNoted <= upTo; });
  dbPrint(DB_ERROR, k_Channel,
          "Failed to sync data file %d (error %d): %u resources written since its last sync are lost", int(n), error,
          dropped);
}

void RDBDataFileSet_c::ApplySyncResults() {
  if (!m_bSyncResults.load(std::memory_order_acquire)) return;
  ThreadMutexLock_c lock(m_Lock);
  std::vector<SyncResult_t> results;
  {
    std::lock_guard<std::mutex> guard(m_SyncLock);
    results.swap(m_aSyncResults);
    m_bSyncResults = false;
  }
  for (const SyncResult_t& result : results) {
    if (result.m_bFailed) {
      DropUnsyncedSlots(result.m_nFile, result.m_nError, result.m_nEnd, result.m_nRefused);
      continue;
    }
    const uint64_t covered = result.m_nBegin;
    std::erase_if(m_aUnsyncedSlots[result.m_nFile],
                  [covered](const UnsyncedSlot_t& slot) { return slot.m_nNoted <= covered; });
  }
}

// --- The flusher thread ---
void RDBDataFileSet_c::Flusher_c::Post(uint8_t n, bool sync) {
  std::lock_guard<std::mutex> lock(m_Lock);
  if (!HasThreadHandle() && !Start(true)) {
    // No thread: the caller's write stays as it is, the save syncs it.
    dbPrint(DB_ERROR, k_Channel, "The data-file flusher could not be started");
    return;
  }
  (sync ? m_Sync : m_Writeback).set(n);
  if (!m_bCounted) {
    m_bCounted = true;
    m_Files.m_Space.BeginWrite();
  }
  Set();
}

int RDBDataFileSet_c::Flusher_c::Run() {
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
      IOFile& file = m_Files.m_aFiles[n].m_File;
      if (sync.test(n)) {
        // An early start only: the save syncs again. A failure is reported once, so
        // its result is applied before the next save (or insert) goes on.
        m_Files.SyncDataFileInTurn(n, file, e_SyncByFlusher, nullptr);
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
    if (idle) m_Files.m_Space.EndSlotWrite();
  }
  return 0;
}

// --- The save's sync ---
bool RDBDataFileSet_c::SyncWritten() {
  ThreadMutexLock_c lock(m_Lock);
  bool ok = true;
  for (uint32_t n = 0; n < k_nRDBMaxDataFiles && m_WrittenDataFiles.any(); ++n) {
    if (!m_WrittenDataFiles.test(n)) continue;
    IOFile& file = m_aFiles[n].m_File;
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
// --- The slot steps of an insertion ---
bool RDBDataFileSet_c::ReserveSlot(uint64_t size, const RDBIndex_s& key, const MD5Digest_t& hash,
                                   SlotInsert_t& insert) {
  // Under the source lock: a slot for the bytes, reserved in the space with its
  // header naming the entry, which the write brings with the bytes.
  RDBDataResourceHeader standing;
  const RDBFreeSpace space =
      size <= RDBDataSpace_c::k_nDefaultDataFileSize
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
  insert.m_pFile = &m_aFiles[file].m_File;
  // Reserved until the entry names it (or the insertion fails): the free-space
  // scan keeps the slot, and nothing closes or moves its file meanwhile.
  insert.m_nTicket = m_Space.Reserve(file, insert.m_nDataOffset, insert.m_nSize, &insert.m_Header);
  // A sync of this file that fails meanwhile may have lost these bytes as well.
  {
    std::lock_guard<std::mutex> guard(m_SyncLock);
    insert.m_nFailedSyncs = m_aFailedSyncs[file];
    ++m_aInsertsUnderWay[file];
  }
  return true;
}

bool RDBDataFileSet_c::SlotHeaderStands(uint8_t file, uint32_t headerOffset, const RDBDataResourceHeader& standing,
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

void RDBDataFileSet_c::WriteSlot(IOBuffer& bytes, SlotInsert_t& insert) {
  // Without the source lock, unless the caller holds it: the header and the bytes
  // into the reserved slot (only the bytes when a save wrote the header meanwhile).
  if (InsertWriteHook_t hook = s_InsertWriteHook.load()) hook(insert.m_nFile, insert.m_nDataOffset);
  const uint32_t size = insert.m_nSize;
  const bool withHeader = m_Space.BeginHeaderWrite(insert.m_nTicket);
  uint8_t header[k_nRDBDataResourceHeaderSize];
  const uint32_t headerSize = withHeader ? k_nRDBDataResourceHeaderSize : 0;
  if (withHeader) RDBRecords_n::Encode(insert.m_Header, header);
  uint32_t done = 0;
  if (headerSize + size)
    done = WriteInTurn(insert, header, headerSize, bytes.GetData(), size, insert.m_nDataOffset - headerSize);
  if (withHeader) m_Space.EndHeaderWrite(insert.m_nTicket);
  insert.m_nWritten = done > headerSize ? done - headerSize : 0;
  insert.m_bWriteFailed = done != headerSize + size;
  insert.m_bHeaderWriteFailed = done < headerSize;
  if (!insert.m_bWriteFailed) NoteStoredBytes(insert, size);
  EndSlotWrite(insert);
}

void RDBDataFileSet_c::WriteSlotInPieces(const SlotPieces_t& pieces, SlotInsert_t& insert) {
  // As WriteSlot, the header alone first: a save that writes the pending headers
  // waits for no more than that while the pieces come.
  if (InsertWriteHook_t hook = s_InsertWriteHook.load()) hook(insert.m_nFile, insert.m_nDataOffset);
  const uint32_t size = insert.m_nSize;
  if (m_Space.BeginHeaderWrite(insert.m_nTicket)) {
    uint8_t header[k_nRDBDataResourceHeaderSize];
    RDBRecords_n::Encode(insert.m_Header, header);
    insert.m_bHeaderWriteFailed =
        WriteInTurn(insert, header, k_nRDBDataResourceHeaderSize, nullptr, 0,
                    insert.m_nDataOffset - k_nRDBDataResourceHeaderSize) != k_nRDBDataResourceHeaderSize;
    m_Space.EndHeaderWrite(insert.m_nTicket);
  }
  bool failed = insert.m_bHeaderWriteFailed;
  uint64_t written = 0;
  std::vector<uint8_t> piece;
  piece.reserve(std::min(size, k_nSlotPieceBytes));
  const auto flush = [&] {
    if (failed || piece.empty()) return !failed;
    const uint32_t n = uint32_t(piece.size());
    const uint32_t done = WriteInTurn(insert, nullptr, 0, piece.data(), n, insert.m_nDataOffset + written);
    written += done;
    failed = done != n;
    if (!failed) NoteStoredBytes(insert, n);
    piece.clear();
    return !failed;
  };
  const bool given = pieces([&](const uint8_t* data, size_t count) {
    if (written + piece.size() + count > size) return false;
    while (count != 0) {
      const size_t take = std::min<size_t>(count, k_nSlotPieceBytes - piece.size());
      piece.insert(piece.end(), data, data + take);
      data += take;
      count -= take;
      if (piece.size() == k_nSlotPieceBytes && !flush()) return false;
    }
    return true;
  });
  const bool whole = given && flush() && written == size;
  insert.m_nWritten = uint32_t(written);
  insert.m_bWriteFailed = failed;
  insert.m_bBytesRefused = !failed && !whole;
  EndSlotWrite(insert);
}

uint32_t RDBDataFileSet_c::WriteInTurn(SlotInsert_t& insert, const uint8_t* header, uint32_t headerSize,
                                       const uint8_t* bytes, uint32_t size, uint64_t offset) {
  // The slot's file stays open while its write is counted (DropReservations waits for it).
  TakeWriteTurn(m_aWriteTurns[insert.m_nFile]);
  std::lock_guard<std::mutex> turn(m_aWriteTurns[insert.m_nFile], std::adopt_lock);
  if (InsertWriteHook_t hook = s_InsertWriteTurnHook.load()) hook(insert.m_nFile, insert.m_nDataOffset);
  return insert.m_pFile->WriteAtOnly(header, headerSize, bytes, size, offset, &insert.m_nWriteError);
}

void RDBDataFileSet_c::NoteStoredBytes(const SlotInsert_t& insert, uint64_t size) {
  // Stored bytes go on to the disk as they come (the start may wait for the
  // device), and every few tens of MB the file is also synced, so that the device
  // flushes as the bytes come. Both on the flusher's thread: this insert goes on at once.
  const RDBWriteBehind_c::Due_s due = m_WriteBehind.Stored(size, insert.m_bPresync, s_nSyncAheadStep.load());
  if (due.m_bWriteBack) m_Flusher.Post(insert.m_nFile, false);
  if (due.m_bSyncAhead) m_Flusher.Post(insert.m_nFile, true);
}

void RDBDataFileSet_c::EndSlotWrite(SlotInsert_t& insert) {
  if (insert.m_bPresync && !insert.m_bWriteFailed && !insert.m_bBytesRefused) PresyncDataFile(insert, *insert.m_pFile);
  m_Space.EndSlotWrite();
}

void RDBDataFileSet_c::PresyncDataFile(SlotInsert_t& insert, IOFile& dataFile) {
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

bool RDBDataFileSet_c::ReleaseSlot(const SlotInsert_t& insert) {
  // Under the source lock: the reservation ends; the index names the slot next.
  const uint8_t file = insert.m_nFile;
  const uint32_t dataOffset = insert.m_nDataOffset;
  const uint32_t size = insert.m_nSize;
  {
    // One refused by a failed sync since was counted by it.
    std::lock_guard<std::mutex> guard(m_SyncLock);
    if (insert.m_nFailedSyncs == m_aFailedSyncs[file]) --m_aInsertsUnderWay[file];
  }
  ApplySyncResults();
  if (!m_Space.Release(insert.m_nTicket)) {
    dbPrint(DB_ERROR, k_Channel, "InsertIntoRDB: The data files changed while resource data was written at %u:%u.",
            unsigned(file), dataOffset);
    return false;
  }
  // The next save syncs what was written, whichever save came meanwhile.
  m_WrittenDataFiles.set(file);
  if (insert.m_bBytesRefused) {
    dbPrint(DB_ERROR, k_Channel,
            "InsertIntoRDB: The bytes written at %u:%u were not the %u expected; nothing is stored.", unsigned(file),
            dataOffset, size);
    return false;
  }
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
  return true;
}

void RDBDataFileSet_c::MakeFileAhead() {
  const uint8_t file = m_Space.MakeFileAhead();
  // Its first sync commits its making before the save at the end needs it.
  if (file != RDBLOCATIONFILEINDEX_Invalid) m_Flusher.Post(file, true);
}
