// Binary resource patches: the stored copy of a resource turned into the
// version the index wants by a VCDIFF delta, checked by MD5 at both ends.
//
// The entry is looked up and the stored copy read under the source lock (a
// rebuild may replace the index and the data files in between); decoding and
// the checks run without it, and the insertion takes it again and looks the
// entry up anew.

#include "CoreResourceDatabase/LocalRDBSource.h"

#include <sstream>
#include <string>

#include "CoreDebug/Assert.h"
#include "CoreDebug/DebugPrint.h"
#include "CoreHTTPManager/HTTPTask.h"
#include "CoreIO/BinaryStream/IdentityStreams.h"
#include "CoreIO/Codec/MD5Digest.h"
#include "CoreIO/File/IOBuffer.h"
#include "CoreIO/File/IOMapping.h"
#include "CoreResourceDatabase/RDBDownloadQueue.h"
#include "CoreResourceDatabase/RDBHashIndex.h"
#include "CoreResourceDatabase/XDelta.h"

namespace {
const char k_Channel[] = "RDBManager";

std::string IdText(const ResourceID_t& id) {
  std::ostringstream text;
  PrintResourceID(text, id);
  return text.str();
}

std::string HexText(const MD5Digest_t& digest) { return HashToHexString(digest).GetCString(); }

void LogError(const std::string& text) {
  if (dbShouldPrint(DB_ERROR, k_Channel)) dbPrint(DB_ERROR, k_Channel, "%s", text.c_str());
}

MD5Digest_t DigestOf(IOBuffer& buffer) {
  MD5Digest_t digest;
  MD5Digest_t::FromBuffer(buffer.GetData(), size_t(buffer.GetSize()), digest);
  return digest;
}
}  // namespace

bool LocalRDBSource_c::ApplyResourcePatch(const ResourceID_t& id, IOBuffer& patch) {
  vkAssertMsg(AllFlagsSet(LOCALRDBFLAG_IndexPermitResizing),
              "AllBitsSet( GetFlags(), LOCALRDBFLAG_IndexPermitResizing )");
  RDBIndex_s key;
  RDBLocation location;
  MD5Digest_t storedHash;
  uint32_t dataFileSize = 0;
  IONotReallyMapping copy;
  {
    ThreadMutexLock_c lock(*this);
    dataFileSize = m_Space.GetPolicy().m_nDataFileSize;
    RDBIndex_s* index = nullptr;
    RDBLocation* found = nullptr;
    RDBLocalHash* localHash = nullptr;
    if (!FindEntryWithHash(id, &index, &found, &localHash, false)) {
      LogError("ApplyResourcePatch: could not find resource in the index " + IdText(id));
      return false;
    }
    vkAssertMsg(index != nullptr && found != nullptr && localHash != nullptr,
                "pcIndex != NULL && pcLocation != NULL && pcLocalHashes != NULL");
    key = *index;
    location = *found;
    storedHash = localHash->m_StoredHash;
    if (location.m_nRDBFile >= RDBLOCATIONFILEINDEX_FirstSpecial) return false;  // no stored copy
    if (!m_DataFiles.GetFile(location.m_nRDBFile).MapRegion(&copy, location.m_nOffset, location.m_nSize)) {
      LogError("ApplyResourcePatch: could not map in resources " + IdText(id));
      return false;
    }
  }

  // The stored digest is over the decompressed bytes of "IOz1" and "IOz2", over
  // the codec form ("IOg1") as stored. A copy that fails to decompress stays as
  // it is and fails the digest below.
  if (copy.IsCompressed() && !copy.IsCodecCompressed()) copy.Decompress(dataFileSize);
  const MD5Digest_t copyHash = DigestOf(copy);
  // A pack stored the wanted version first: there is nothing left to patch.
  if (copyHash == storedHash && copyHash == location.m_Hash && !(location.m_nFlags & RDBLOCATIONFLAG_OutOfDate))
    return true;
  if (copyHash != storedHash) {
    LogError("ApplyResourcePatch: resource " + IdText(id) + " does not match old hash " + HexText(copyHash) +
             " != " + HexText(storedHash));
    return false;
  }

  // The result has to fit one data file; the bound also keeps a hostile delta
  // from making the decoder allocate without limit.
  IOBuffer result;
  if (!XDeltaDecode(copy, patch, result, dataFileSize)) {
    LogError("ApplyResourcePatch: failed to apply patch to resource " + IdText(id));
    return false;
  }
  const MD5Digest_t resultHash = DigestOf(result);
  if (resultHash != location.m_Hash) {
    LogError("ApplyResourcePatch: resource " + IdText(id) + " does not match new hash " + HexText(resultHash) +
             " != " + HexText(location.m_Hash));
    return false;
  }
  result.Seek(0, 0);
  if (InsertCheckedResource(ResourceID_t(key.m_nType, key.m_nInstance), result)) return true;
  LogError("ApplyResourcePatch: failed to insert resource " + IdText(id));
  return false;
}

int OnResourcePatchDownloaded(HTTPTask_s* task) {
  auto* data = static_cast<ResourcePatchTaskData_t*>(task->m_pUserData);
  vkAssertMsg(data != nullptr, "pcData != NULL");
  if (data == nullptr || data->m_pSource == nullptr) {
    delete data;
    return HTTPTASKRESULT_Done;
  }
  LocalRDBSource_c& source = *data->m_pSource;
  const ResourceID_t id = data->m_ResourceID;
  const std::string url = task->m_URL.GetCString();

  if (task->IsTaskFailed()) {
    LogError("resource patch " + url + " failed to download");
  } else {
    // A body that does not decompress ends the task as failed (it is never
    // retried), and the failure comes back here.
    task->Seek(0, 0);
    if (!task->Decompress(LocalRDBSource_c::k_nRDBDataFileSize)) return HTTPTASKRESULT_Retry;
    task->Seek(0, 0);
    if (source.ApplyResourcePatch(id, *task)) {
      delete data;
      return HTTPTASKRESULT_Done;
    }
    LogError("failed to apply resource patch " + IdText(id) + ", " + url);
  }

  // The whole resource instead, by the size published for the new version (the
  // location's is the stored copy's).
  {
    ThreadMutexLock_c lock(source);
    uint32_t index = 0;
    if (source.FindIndex(id, index)) {
      vkAssertMsg(index < source.GetIndexTable().GetIndexCount(), "index < m_Table.Indices().Size()");
      RDBLocation* location = nullptr;
      source.GetIndexTable().GetEntryAt(index, &location, nullptr);
      if (location != nullptr) source.GetDownloadQueue().RequestDownload(id, *location, 0, data->m_nSize);
    }
  }
  delete data;
  return HTTPTASKRESULT_Done;
}
