// The checked insert of downloaded bytes and the insertion's steps, in this
// order: the types stored decompressed; InsertChecked (the first writable local
// source that knows the resource takes the bytes) and CheckAndInsert (the
// digest the index wants against the bytes' own, decompressed first where the
// form asks for it, before anything is stored; it runs on the completion
// thread of a finished download, with no source lock held across the checks);
// the two insertions; then their steps.
//
// Storing a resource's bytes in a data file and recording them in the index.
//
// Order matters for a crash at any moment: the slot is reserved, then its header
// and the bytes are written (in one request, or for bytes inflated as they are
// written, the header and then the pieces), and only then does the index name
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

#include "CoreResourceDatabase/RDBInsertion.h"

#include "CoreDebug/Assert.h"
#include "CoreDebug/DebugPrint.h"
#include "CoreHTTPManager/HTTPTask.h"
#include "CoreIO/Codec/IOCompression.h"
#include "CoreIO/Codec/MD5Digest.h"
#include "CoreIO/File/IOBuffer.h"
#include "CoreResourceDatabase/RDBDataSpace.h"
#include "CoreResourceDatabase/RDBIndexFile.h"
#include "CoreResourceDatabase/RDBIndexTable.h"
#include "CoreResourceDatabase/RDBRecords.h"
#include "CoreResourceDatabase/RDBSource.h"
#include "Platform/Kernel/Clock.h"

namespace {
const char k_Channel[] = "ResourceManager";
const char k_Src[] = "ResourceManager";

const uint32_t k_aStoredDecompressedTypes[] = {1000096, 1010004, 1010006, 1010008, 1010009,
                                               1010011, 1010013, 1020002, 1020003, 1020005};

constexpr uint32_t k_nRDBDataFileSize = RDBDataSpace_c::k_nDefaultDataFileSize;

uint64_t NowMs() { return uint64_t(vkKernel_n::MonotonicMilliseconds()); }
}  // namespace

// A digest computed with the download manager's bound covers what the check here would.
static_assert(k_nRDBDataFileSize == k_HTTPDefaultSizeLimit);
// Bytes inflated into their slot hold no more than the download manager charged for them.
static_assert(RDBDataFileSet_c::k_nSlotPieceBytes == k_HTTPInflatedPieceBytes);

bool IsStoredDecompressedType(uint32_t type) {
  for (uint32_t t : k_aStoredDecompressedTypes)
    if (t == type) return true;
  return false;
}

bool RDBInsertion_c::InsertChecked(std::span<RDBSource_c* const> sources, const ResourceID_t& id, IOBuffer& bytes,
                                   const HTTPBodyDigest_s* digested) {
  for (RDBSource_c* candidate : sources) {
    RDBInsertion_c* insertion = candidate ? candidate->GetInsertion() : nullptr;
    if (insertion == nullptr || !candidate->IsWriteable()) continue;
    const RDBInsertOutcome_e outcome = insertion->CheckAndInsert(id, bytes, digested);
    if (outcome == e_InsertStored) return true;
    if (outcome == e_InsertRefused) return false;
    // A source that tried to store the bytes may have replaced them by their decompressed
    // form; bytes inflated into their slot as they came stay as they are.
    if (outcome == e_InsertNotStored && !(digested && digested->m_bInflateInPieces)) digested = nullptr;
  }
  dbPrint(DB_ERROR, k_Channel, "Resource could not be inserted in any source: %u:%u.\n", id.m_nType, id.m_nInstance);
  return false;
}

uint8_t RDBInsertion_c::MarkDownloadFailed(const ResourceID_t& id, bool requestedOnly) {
  ThreadMutexLock_c lock(m_Lock);
  RDBLocation* location = m_Host.FindLocation(id);
  if (location == nullptr) return 0;
  if (requestedOnly && !(location->m_nFlags & RDBLOCATIONFLAG_DownloadRequested)) return location->m_nFlags;
  location->m_nFlags =
      uint8_t((location->m_nFlags & ~RDBLOCATIONFLAG_DownloadRequested) | RDBLOCATIONFLAG_DownloadFailed);
  return location->m_nFlags;
}

bool RDBInsertion_c::HoldsLocation(const RDBLocation& location) {
  return m_Table.GetIndexForLocation(&location) != nullptr;
}

bool RDBInsertion_c::IsStoreUnusable() {
  return m_Host.IsWriteable() && (m_Space.IsOutOfDiskSpace() || m_DataFiles.IsDiskFailing());
}

RDBInsertOutcome_e RDBInsertion_c::CheckAndInsert(const ResourceID_t& id, IOBuffer& bytes,
                                                  const HTTPBodyDigest_s* digested) {
  MD5Digest_t expected;
  {
    ThreadMutexLock_c lock(m_Lock);
    const RDBLocation* location = m_Host.FindLocation(id);
    if (location == nullptr) return e_InsertNotKnown;
    expected = location->m_Hash;
  }
  const String expectedText = expected.ToHexString();

  // IOz1 and IOz2 are checked over their decompressed bytes, hashed as they are
  // decoded (no copy is made unless it is what gets stored); the codec form (IOg1)
  // and plain bytes as they are, the codec form once it decoded. A claim over the
  // data-file size cannot be stored and fails at once. A digest computed beforehand
  // (with other downloads) is taken as it is. Bytes to inflate in pieces stand for
  // the plain bytes they inflate to, which are what is stored.
  IOBuffer scratch;
  bytes.Seek(0, 0);
  const bool inPieces = digested && digested->m_bComputed && digested->m_bInflateInPieces;
  const bool compressed = !inPieces && bytes.IsCompressed();
  const bool codec = compressed && bytes.IsCodecCompressed();
  const auto decompressFailed = [&] {
    MarkDownloadFailed(id, false);
    dbPrint(DB_ERROR, k_Channel, "Resource can't be decompressed: %u:%u, hash = %s.\n", id.m_nType, id.m_nInstance,
            expectedText.GetCString());
    const String message = String::Formatted("ResourceManager: Resource can't be decompressed: %u:%u, hash = %s.\n",
                                             id.m_nType, id.m_nInstance, expectedText.GetCString());
    vkReportAt(message.GetCString(), k_Src, 1, e_AssertSilent);
    return e_InsertRefused;
  };
  if (codec) {
    bytes.Seek(0, 0);
    if (!bytes.DecompressTo(scratch, k_nRDBDataFileSize)) return decompressFailed();
  }
  vkAssertMsg(bytes.GetSize() <= UINT32_MAX, "bufferToCompare->GetSize() <= SIZE_MAX");
  MD5Digest_t digest;
  if (digested && digested->m_bComputed)
    digest = digested->m_Digest;
  else if (!DigestResourceBody(bytes, digest, k_nRDBDataFileSize))
    return decompressFailed();
  const String digestText = digest.ToHexString();
  if (digest != expected) {
    const uint8_t flags = MarkDownloadFailed(id, false);
    dbPrint(DB_ERROR, k_Channel, "Resource %u:%u (flags:0x%X) does not have correct md5 (%s!=%s)\n", id.m_nType,
            id.m_nInstance, unsigned(flags), digestText.GetCString(), expectedText.GetCString());
    return e_InsertRefused;
  }

  if (compressed && IsStoredDecompressedType(id.GetBaseType())) {
    bytes.Seek(0, 0);
    if (!codec && !bytes.DecompressTo(scratch, k_nRDBDataFileSize)) return decompressFailed();
    scratch.Seek(0, 0);
    if (!scratch.Decompress(k_nRDBDataFileSize)) return decompressFailed();
    // What is stored is the decompressed form.
    if (scratch.GetCapacity() == 0)
      bytes.Reset(false);
    else
      bytes.TakeMemory(scratch, true);
  }

  // The index may have moved on while the bytes were checked: they must still be the
  // ones it expects. No lock is held here, so that the bytes are written without it.
  const RDBInsertOutcome_e stored = inPieces                      ? InsertInflated(bytes, id, expected)
                                    : Insert(bytes, id, expected) ? e_InsertStored
                                                                  : e_InsertNotStored;
  if (stored == e_InsertRefused) return decompressFailed();
  if (stored == e_InsertStored) {
    dbPrint(DB_INFO0, k_Channel, "Resource %u:%u, hashes %s/%s has been successfully inserted in source.\n", id.m_nType,
            id.m_nInstance, digestText.GetCString(), expectedText.GetCString());
    if (dbShouldPrint(DB_INFO0, k_Channel)) {
      ThreadMutexLock_c lock(m_Lock);
      if (const RDBLocation* location = m_Host.FindLocation(id))
        dbPrint(DB_INFO0, k_Channel, "Location, file = %u, offset = %u.\n", unsigned(location->m_nRDBFile),
                location->m_nOffset);
    }
    return e_InsertStored;
  }
  MarkDownloadFailed(id, false);
  dbPrint(DB_ERROR, k_Channel, "Resource %u:%u could not be inserted in source\n", id.m_nType, id.m_nInstance);
  return e_InsertNotStored;
}

bool RDBInsertion_c::Insert(IOBuffer& bytes, RDBLocation* location) {
  SlotInsert_t insert;
  {
    ThreadMutexLock_c lock(m_Lock);
    if (!ReadyToInsert(bytes)) return false;
    const RDBLocation* first = m_Table.Locations().GetData();
    const bool inside = location != nullptr && !m_Table.Locations().IsEmpty() && location >= first &&
                        location < first + m_Table.Locations().Size();
    const RDBIndex_s* index = inside ? m_Table.GetIndexForLocation(location) : nullptr;
    vkAssertMsg(index != nullptr, "pIndex != NULL");
    if (index == nullptr || !ReserveSlot(bytes.GetSize(), *index, location->m_Hash, insert)) return false;
  }
  return WriteAndNameSlot(bytes, insert);
}

bool RDBInsertion_c::Insert(IOBuffer& bytes, const ResourceID_t& id, const MD5Digest_t& expected) {
  SlotInsert_t insert;
  return ReserveForEntry(bytes, id, expected, bytes.GetSize(), insert) && WriteAndNameSlot(bytes, insert);
}

RDBInsertOutcome_e RDBInsertion_c::InsertInflated(IOBuffer& bytes, const ResourceID_t& id,
                                                  const MD5Digest_t& expected) {
  // The slot takes the size the header claims: the inflater gives exactly that many
  // bytes or fails, and the slot is named only once all of them were written.
  uint32_t tag = 0, claim = 0;
  if (!IOCompression::ReadInflateHeader(bytes.GetData(), static_cast<size_t>(bytes.GetSize()), tag, claim))
    return e_InsertRefused;
  SlotInsert_t insert;
  if (!ReserveForEntry(bytes, id, expected, claim, insert)) return e_InsertNotStored;
  m_DataFiles.WriteSlotInPieces(
      [&bytes](const RDBDataFileSet_c::SlotPieceSink_t& sink) {
        bytes.Seek(0, 0);
        return IOCompression::DecompressInPieces(bytes, k_nRDBDataFileSize, sink);
      },
      insert);
  if (NameWrittenSlot(insert)) return e_InsertStored;
  return insert.m_bBytesRefused ? e_InsertRefused : e_InsertNotStored;
}

bool RDBInsertion_c::ReserveForEntry(IOBuffer& bytes, const ResourceID_t& id, const MD5Digest_t& expected,
                                     uint64_t size, SlotInsert_t& insert) {
  ThreadMutexLock_c lock(m_Lock);
  if (!ReadyToInsert(bytes)) return false;
  uint32_t position;
  if (!m_Table.Search(id.m_nType, id.m_nInstance, position) || position >= m_Table.Locations().Size() ||
      m_Table.Locations()[position].m_Hash != expected)
    return false;
  return ReserveSlot(size, m_Table.Indices()[position], expected, insert);
}

bool RDBInsertion_c::ReadyToInsert(IOBuffer& bytes) {
  if (!m_Host.IsWriteable()) {
    dbPrint(DB_ERROR, k_Channel, "Attempting to insert a resource into a read-only RDB.");
    return false;
  }
  if (m_DataFiles.IsDiskFailing()) {
    dbPrint(DB_ERROR, k_Channel, "InsertIntoRDB: the disk of the data files is failing; nothing is stored.");
    return false;
  }
  bytes.Seek(0, 0);
  return true;
}

bool RDBInsertion_c::WriteAndNameSlot(IOBuffer& bytes, SlotInsert_t& insert) {
  m_DataFiles.WriteSlot(bytes, insert);
  return NameWrittenSlot(insert);
}

bool RDBInsertion_c::NameWrittenSlot(SlotInsert_t& insert) {
  bool named;
  {
    ThreadMutexLock_c lock(m_Lock);
    named = NameSlot(insert);
  }
  if (insert.m_bFileAhead) m_DataFiles.MakeFileAhead();
  return named;
}

uint64_t RDBInsertion_c::RequestedSlotBytes(const RDBIndex_s& key) {
  uint32_t own = UINT32_MAX;
  if (!m_Table.Search(key.m_nType, key.m_nInstance, own)) own = UINT32_MAX;
  uint64_t bytes = 0;
  for (uint32_t i = 0; i < m_Table.Locations().Size(); ++i)
    if (i != own && (m_Table.Locations()[i].m_nFlags & RDBLOCATIONFLAG_DownloadRequested))
      bytes += ((uint64_t(m_Table.Locations()[i].m_nSize) + 3) & ~uint64_t(3)) + k_nRDBDataResourceHeaderSize;
  return bytes;
}

bool RDBInsertion_c::ReserveSlot(uint64_t size, const RDBIndex_s& key, const MD5Digest_t& hash, SlotInsert_t& insert) {
  // Under the source lock.
  if (!m_DataFiles.ReserveSlot(size, key, hash, insert)) return false;
  // The slot after the last that fits waits for no creation when the other
  // requested downloads need more than the free space has left.
  uint32_t largest = 0;
  insert.m_bFileAhead = m_Space.IsFileAheadDue(largest) && RequestedSlotBytes(key) > largest;
  // A save this insert will make syncs the data files under the lock: the bytes of
  // this file are synced before, without it, so that other inserts go on meanwhile
  // and the save finds little left.
  insert.m_bPresync = m_Host.IsIndexResizing() && m_IndexFile.IsSaveDue(NowMs(), size);
  return true;
}

bool RDBInsertion_c::NameSlot(const SlotInsert_t& insert) {
  // Under the source lock: the entry names the written slot, when the index still expects its bytes.
  const uint8_t file = insert.m_nFile;
  const uint32_t dataOffset = insert.m_nDataOffset;
  const uint32_t size = insert.m_nSize;
  m_IndexFile.NotePresyncCost(insert.m_nPresyncMs);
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
  RDBEntryPlace_t place;
  place.m_nOffset = dataOffset;
  place.m_nSize = size;
  place.m_nRDBFile = file;
  // Checked as the slot is noted: a failed sync reported any time after the reservation counts.
  if (!m_DataFiles.NoteUnsyncedSlot(file, key, dataOffset, &insert.m_nFailedSyncs)) {
    dbPrint(DB_ERROR, k_Channel, "InsertIntoRDB: A sync of data file %d failed while resource data was written at %u.",
            int(file), dataOffset);
    return false;
  }
  if (!m_Host.UpdateIndexEntry(key, place, k_nRDBLocationFlagsClearedByInsert, 0, insert.m_Hash)) return false;
  m_IndexFile.NoteStored(size);
  // A stop loses little: the index follows the stored bytes as the save policy allows.
  if (m_Host.IsIndexResizing()) m_Host.SaveIndices();
  return true;
}
