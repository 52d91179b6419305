// The local source's insertions (entry points into m_Insertion, an
// RDBInsertion_c, which says how an insertion runs) and the checked insert of
// bytes that a patch, a pack or a prepatch made.

#include "CoreResourceDatabase/LocalRDBSource.h"

#include "CoreDebug/Assert.h"
#include "CoreDebug/DebugPrint.h"
#include "CoreIO/File/IOBuffer.h"
#include "CoreResourceDatabase/RDBRecords.h"
#include "CoreResourceDatabase/ResourceHost.h"

namespace {
const char k_Channel[] = "ResourceManager";
}  // namespace

bool LocalRDBSource_c::InsertIntoRDB(IOBuffer& bytes, RDBLocation* location) {
  return m_Insertion.Insert(bytes, location);
}

bool LocalRDBSource_c::InsertIntoRDB(IOBuffer& bytes, const ResourceID_t& id, const MD5Digest_t& expected) {
  return m_Insertion.Insert(bytes, id, expected);
}

RDBInsertOutcome_e LocalRDBSource_c::CheckAndInsert(const ResourceID_t& id, IOBuffer& bytes,
                                                    const HTTPBodyDigest_s* digested) {
  return m_Insertion.CheckAndInsert(id, bytes, digested);
}

bool LocalRDBSource_c::InsertCheckedResource(const ResourceID_t& id, IOBuffer& bytes) {
  // The manager's sources, as ResourceManager_c::InsertResource takes them, without going up to it.
  if (ResourceHost_i* manager = ResourceHost_i::Get())
    return RDBInsertion_c::InsertChecked(manager->GetSources(), id, bytes);
  // Without a manager this source is the only one there is.
  const RDBInsertOutcome_e outcome = CheckAndInsert(id, bytes, nullptr);
  if (outcome == e_InsertStored) return true;
  if (outcome != e_InsertRefused)
    dbPrint(DB_ERROR, k_Channel, "Resource could not be inserted in any source: %u:%u.\n", id.m_nType, id.m_nInstance);
  return false;
}
