// The checked insert of downloaded bytes: the first writable local source that
// knows the resource compares the digest its index wants with the bytes' own
// (decompressed first where the form asks for it) before anything is stored
// (RDBInsertion_c::CheckAndInsert). Runs on the completion thread of a finished
// download, with no source lock held across the checks.

#include "CoreResourceDatabase/LocalRDBSource.h"

#include "CoreDebug/Assert.h"
#include "CoreDebug/DebugPrint.h"
#include "CoreHTTPManager/HTTPTask.h"
#include "CoreIO/Codec/MD5Digest.h"
#include "CoreIO/File/IOBuffer.h"
#include "CoreResourceDatabase/RDBDownloadQueue.h"

namespace {
const char k_Channel[] = "ResourceManager";

const uint32_t k_aStoredDecompressedTypes[] = {1000096, 1010004, 1010006, 1010008, 1010009,
                                               1010011, 1010013, 1020002, 1020003, 1020005};
}  // namespace

// A digest computed with the download manager's bound covers what the check here would.
static_assert(LocalRDBSource_c::k_nRDBDataFileSize == k_HTTPDefaultSizeLimit);

bool IsStoredDecompressedType(uint32_t type) {
  for (uint32_t t : k_aStoredDecompressedTypes)
    if (t == type) return true;
  return false;
}

bool LocalRDBSource_c::InsertChecked(std::span<RDBSource_c* const> sources, const ResourceID_t& id, IOBuffer& bytes,
                                     const HTTPBodyDigest_s* digested) {
  for (RDBSource_c* candidate : sources) {
    if (candidate == nullptr || candidate->GetSourceKind() != RDBSOURCEKIND_Local || !candidate->IsWriteable())
      continue;
    const RDBInsertOutcome_e outcome =
        static_cast<LocalRDBSource_c*>(candidate)->m_Insertion.CheckAndInsert(id, bytes, digested);
    if (outcome == e_InsertStored) return true;
    if (outcome == e_InsertRefused) return false;
    // A source that tried to store the bytes may have replaced them by their decompressed form.
    if (outcome == e_InsertNotStored) digested = nullptr;
  }
  dbPrint(DB_ERROR, k_Channel, "Resource could not be inserted in any source: %u:%u.\n", id.m_nType, id.m_nInstance);
  return false;
}
