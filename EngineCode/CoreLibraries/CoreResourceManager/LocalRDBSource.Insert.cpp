// Storing a resource's bytes in a data file and recording them in the index.
//
// Order matters for a crash at any moment: the slot is reserved and its header
// written, then the bytes, and only then does the index name the slot. A slot
// that no location names becomes free space again at the next scan, unless the
// next start finds it whole behind the indexed slots (RecoverSlotsAfterIndex).

#include "CoreResourceManager/LocalRDBSource.h"

#include "CoreDebug/Assert.h"
#include "CoreDebug/DebugPrint.h"
#include "CoreIO/File/IOBuffer.h"
#include "CoreResourceManager/ResourceHost.h"

namespace {
const char k_Channel[] = "ResourceManager";
}  // namespace

bool LocalRDBSource_c::InsertIntoRDB(IOBuffer& bytes, RDBLocation* location) {
  ThreadMutexLock_c lock(*this);
  if (!IsWriteable()) {
    dbPrint(DB_ERROR, k_Channel, "Attempting to insert a resource into a read-only RDB.");
    return false;
  }
  bytes.Seek(0, 0);
  const RDBLocation* first = m_cLocations.GetData();
  const bool inside =
      location != nullptr && !m_cLocations.IsEmpty() && location >= first && location < first + m_cLocations.Size();
  const RDBIndex_s* index = inside ? GetIndexForLocation(location) : nullptr;
  vkAssertMsg(index != nullptr, "pIndex != NULL");
  if (index == nullptr) return false;
  const RDBIndex_s key = *index;
  const MD5Digest_t hash = location->m_Hash;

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
  if (!RDBDataFileWrite(file, bytes.GetData(), dataOffset, uint32_t(size))) {
    dbPrint(DB_ERROR, k_Channel, "InsertIntoRDB: Failed writing resource data at %u:%u, size %u.", unsigned(file),
            dataOffset, unsigned(size));
    return false;
  }
  EntryPlace_t place;
  place.m_nOffset = dataOffset;
  place.m_nSize = uint32_t(size);
  place.m_nRDBFile = file;
  if (!UpdateIndexEntry(key, place, k_nRDBLocationFlagsClearedByInsert, 0, hash)) return false;
  m_nBytesSinceSave += size;
  // A stop loses little: the index follows the stored bytes as the save policy allows.
  if (AllFlagsSet(LOCALRDBFLAG_IndexPermitResizing)) SaveIndices(false);
  return true;
}

bool LocalRDBSource_c::InsertCheckedResource(const ResourceID_t& id, IOBuffer& bytes) {
  if (ResourceHost_i* manager = ResourceHost_i::Get()) return manager->InsertResource(id, bytes);
  // Without a manager this source is the only one there is.
  const RDBInsertOutcome_e outcome = InsertIntoSource(*this, id, bytes);
  if (outcome == e_InsertStored) return true;
  if (outcome != e_InsertRefused)
    dbPrint(DB_ERROR, k_Channel, "Resource could not be inserted in any source: %u:%u.\n", id.m_nType,
            id.m_nInstance);
  return false;
}
