// The checked insert of downloaded bytes: the first writable local source that
// knows the resource compares the digest its index wants with the bytes' own
// (decompressed first where the form asks for it) before anything is stored.
// Runs on the completion thread of a finished download, with no source lock
// held across the checks.

#include "CoreResourceDatabase/LocalRDBSource.h"

#include "CoreDebug/Assert.h"
#include "CoreDebug/DebugPrint.h"
#include "CoreHTTPManager/HTTPTask.h"
#include "CoreIO/Codec/MD5Digest.h"
#include "CoreIO/File/IOBuffer.h"
#include "CoreResourceDatabase/RDBDownloadQueue.h"

namespace {
const char k_Channel[] = "ResourceManager";
const char k_Src[] = "ResourceManager";

const uint32_t k_aStoredDecompressedTypes[] = {1000096, 1010004, 1010006, 1010008, 1010009,
                                               1010011, 1010013, 1020002, 1020003, 1020005};

// Rejects the resource's location in `source`; the flag byte afterwards (0 when the resource has left the index).
uint8_t RejectLocation(LocalRDBSource_c& source, const ResourceID_t& id) {
  return RDBDownloadQueue_c::MarkDownloadFailed(source, id, false);
}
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
    const RDBInsertOutcome_e outcome = static_cast<LocalRDBSource_c*>(candidate)->CheckAndInsert(id, bytes, digested);
    if (outcome == e_InsertStored) return true;
    if (outcome == e_InsertRefused) return false;
    // A source that tried to store the bytes may have replaced them by their decompressed form.
    if (outcome == e_InsertNotStored) digested = nullptr;
  }
  dbPrint(DB_ERROR, k_Channel, "Resource could not be inserted in any source: %u:%u.\n", id.m_nType, id.m_nInstance);
  return false;
}

RDBInsertOutcome_e LocalRDBSource_c::CheckAndInsert(const ResourceID_t& id, IOBuffer& bytes,
                                                    const HTTPBodyDigest_s* digested) {
  MD5Digest_t expected;
  {
    ThreadMutexLock_c lock(*this);
    const RDBLocation* location = FindLocation(id, nullptr, false);
    if (location == nullptr) return e_InsertNotKnown;
    expected = location->m_Hash;
  }
  const String expectedText = expected.ToHexString();

  // IOz1 and IOz2 are checked over their decompressed bytes, hashed as they are
  // decoded (no copy is made unless it is what gets stored); the codec form (IOg1)
  // and plain bytes as they are, the codec form once it decoded. A claim over the
  // data-file size cannot be stored and fails at once. A digest computed beforehand
  // (with other downloads) is taken as it is.
  IOBuffer scratch;
  bytes.Seek(0, 0);
  const bool compressed = bytes.IsCompressed();
  const bool codec = compressed && bytes.IsCodecCompressed();
  const auto decompressFailed = [&] {
    RejectLocation(*this, id);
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
    const uint8_t flags = RejectLocation(*this, id);
    dbPrint(DB_ERROR, k_Channel, "Resource %u:%u (flags:0x%X) does not have correct md5 (%s!=%s)\n", id.m_nType,
            id.m_nInstance, unsigned(flags), digestText.GetCString(), expectedText.GetCString());
    return e_InsertRefused;
  }

  if (compressed && IsStoredDecompressedType(id.GetBaseType())) {
    bytes.Seek(0, 0);
    if (!codec && !bytes.DecompressTo(scratch, k_nRDBDataFileSize)) return decompressFailed();
    scratch.Seek(0, 0);
    if (!scratch.Decompress(LocalRDBSource_c::k_nRDBDataFileSize)) return decompressFailed();
    // What is stored is the decompressed form.
    if (scratch.GetCapacity() == 0)
      bytes.Reset(false);
    else
      bytes.TakeMemory(scratch, true);
  }

  // The index may have moved on while the bytes were checked: they must still be the
  // ones it expects. No lock is held here, so that the bytes are written without it.
  if (InsertIntoRDB(bytes, id, expected)) {
    dbPrint(DB_INFO0, k_Channel, "Resource %u:%u, hashes %s/%s has been successfully inserted in source.\n", id.m_nType,
            id.m_nInstance, digestText.GetCString(), expectedText.GetCString());
    if (dbShouldPrint(DB_INFO0, k_Channel)) {
      ThreadMutexLock_c lock(*this);
      if (const RDBLocation* location = FindLocation(id, nullptr, false))
        dbPrint(DB_INFO0, k_Channel, "Location, file = %u, offset = %u.\n", unsigned(location->m_nRDBFile),
                location->m_nOffset);
    }
    return e_InsertStored;
  }
  RejectLocation(*this, id);
  dbPrint(DB_ERROR, k_Channel, "Resource %u:%u could not be inserted in source\n", id.m_nType, id.m_nInstance);
  return e_InsertNotStored;
}
