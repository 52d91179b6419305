// The request service of a local source (RDBRequestService.h says what it does).
//
// Map of this file: helpers over locations; reading a stored copy; the
// download for a missing or damaged copy; whole fetches, their check and
// decoding; ranges; streams; the request batch in disk order.

#include "CoreResourceDatabase/RDBRequestService.h"

#include <algorithm>

#include "CoreDebug/Assert.h"
#include "CoreDebug/DebugPrint.h"
#include "CoreHTTPManager/HTTPTask.h"
#include "CoreIO/Codec/IOCompression.h"
#include "CoreIO/Codec/MD5Digest.h"
#include "CoreIO/File/IOBuffer.h"
#include "CoreResourceDatabase/RDBDataFileSet.h"
#include "CoreResourceDatabase/RDBDownloadQueue.h"
#include "CoreResourceDatabase/ResourceHost.h"
#include "CoreResourceDatabase/ResourceStream.h"
#include "CoreTech/CoreTask/JobManager.h"

// --- Helpers over locations ---
namespace {
const char k_Channel[] = "ResourceManager";
// Stored as they come: their digest is never compared.
constexpr uint32_t k_nUncheckedType = 1010004;
constexpr uint32_t k_nStreamOpenFlags = IOFILEFLAG_Read | IOFILEFLAG_RandomAccess | IOFILEFLAG_Absolute;
static_assert(k_nStreamOpenFlags == 0x2900);

// A line of "RDBDownloads.log" naming the resource, while the log is on.
void LogFetch(const char* format, const ResourceID_t& id) {
  ResourceHost_i* manager = ResourceHost_i::Get();
  if (manager == nullptr || !manager->IsDownloadLogOn()) return;
  manager->WriteDownloadLog(String::Formatted(format, int(id.m_nType), int(id.m_nInstance)).GetCString());
}

bool IsOutOfDate(const RDBLocation& location) { return (location.m_nFlags & RDBLOCATIONFLAG_OutOfDate) != 0; }
bool IsInDataFile(const RDBLocation& location) { return location.m_nRDBFile < RDBLOCATIONFILEINDEX_FirstSpecial; }
bool IsFallback(const RDBLocation& location) {
  return !IsInDataFile(location) && (location.m_nFlags & RDBLOCATIONFLAG_Fallback) != 0;
}
// The resource a fallback location serves instead: same type, the instance its size field names.
ResourceID_t FallbackOf(const ResourceID_t& id, const RDBLocation& location) {
  return ResourceID_t(id.m_nType, location.m_nSize);
}

}  // namespace

// --- Reading a stored copy ---
bool RDBRequestService_c::ReadStoredCopy(const RDBLocation& location, IOBuffer& out) {
  ThreadMutexLock_c lock(m_Source);
  if (!IsInDataFile(location)) return false;
  IOFile& file = m_Files.GetFile(location.m_nRDBFile);
  out.Reset(false);
  if (!file.IsOpen() || !out.SetSize(location.m_nSize)) return false;
  if (location.m_nSize != 0 &&
      file.ReadAtOnly(out.GetData(), location.m_nOffset, location.m_nSize) != location.m_nSize) {
    out.Reset(false);
    return false;
  }
  out.Seek(0, 0);
  return true;
}

bool RDBRequestService_c::ReadCurrentCopy(const ResourceID_t& id, IOBuffer& out, RDBLocation& location) {
  ThreadMutexLock_c lock(m_Source);
  const RDBLocation* found = m_Host.FindServingLocation(id);
  if (found == nullptr || !IsInDataFile(*found) || IsOutOfDate(*found)) return false;
  location = *found;
  return ReadStoredCopy(location, out);
}

// --- The download for a missing or damaged copy ---
bool RDBRequestService_c::RequestDownloadFor(const ResourceID_t& id, uint32_t extraFlags, bool* arrived,
                                             const RDBLocation* damaged) {
  if (arrived != nullptr) *arrived = false;
  // Without a manager there is no download to ask for.
  if (ResourceHost_i::Get() == nullptr) return false;
  RDBDownloadQueue_c& downloads = m_Host.GetDownloadQueue();
  RDBLocation* location;
  {
    ThreadMutexLock_c lock(m_Source);
    location = m_Host.FindServingLocation(id);
    if (location == nullptr) return false;
    // Requested again, the good copy would be marked out of date and fetched twice.
    const bool replaced =
        damaged == nullptr || location->m_nRDBFile != damaged->m_nRDBFile || location->m_nOffset != damaged->m_nOffset;
    if (arrived != nullptr && IsInDataFile(*location) && !IsOutOfDate(*location) && replaced) {
      *arrived = true;
      return true;
    }
    if (!(extraFlags & HTTPTASKFLAG_Sync)) return downloads.RequestDownload(id, *location, extraFlags, 0);
  }
  // A completion thread takes this lock to insert the bytes: it must be free
  // while the synchronous transfer runs. RequestDownload checks the location
  // against the index again under the lock.
  return downloads.RequestDownload(id, *location, extraFlags, 0);
}

// --- Whole fetches ---
uint32_t RDBRequestService_c::Fetch(const ResourceID_t& id, IOBuffer& out, uint32_t requestFlags, uint32_t depth) {
  RDBSource_c::SyncFetchTimer_c section(m_Source,
                                        (requestFlags & RESMNGRFLAG_SyncLoad) != 0 && !JobManager_c::IsJobThread());
  LogFetch("INFO: LocalRDBSource_c: ResourceID_t(%d:%d) FetchResource request.", id);
  RDBLocation location;
  bool read = false;
  {
    ThreadMutexLock_c lock(m_Source);
    const RDBLocation* found = m_Host.FindServingLocation(id);
    if (found == nullptr) {
      LogFetch("IMPORTANT: LocalRDBSource_c: ResourceID_t(%d:%d) not found.", id);
      return RDBFETCH_NotInSource;
    }
    location = *found;
    if (!m_Source.IsWriteable() && (location.m_nRDBFile == RDBLOCATIONFILEINDEX_Invalid || IsOutOfDate(location)))
      return RDBFETCH_NotInSource;
    if (IsInDataFile(location) && !IsOutOfDate(location)) {
      if (!ReadStoredCopy(location, out)) return RDBFETCH_Failed;
      read = true;
    }
  }
  if (read) {
    LogFetch("INFO: LocalRDBSource_c: ResourceID_t(%d:%d) found locally.", id);
    return DecodeLocalResource(id, out, location, requestFlags);
  }

  if (IsFallback(location)) {
    LogFetch("INFO: LocalRDBSource_c: ResourceID_t(%d:%d) not found, using fallback.", id);
    RequestDownloadFor(id, HTTPTASKFLAG_AssertOnFailure);
    // A chain that leads back to itself would never end.
    if (depth >= k_nMaxFallbackDepth) {
      dbPrint(DB_ERROR, k_Channel, "LocalRDBSource_c: fallback chain of %u:%u is deeper than %u.\n", id.m_nType,
              id.m_nInstance, k_nMaxFallbackDepth);
      return RDBFETCH_Failed;
    }
    return Fetch(FallbackOf(id, location), out, requestFlags, depth + 1);
  }

  bool arrived = false;
  if (requestFlags & RESMNGRFLAG_SyncLoad) {
    LogFetch("ERROR: LocalRDBSource_c: ResourceID_t(%d:%d) downloaded synchronously.", id);
    if (RequestDownloadFor(id, HTTPTASKFLAG_AssertOnFailure | HTTPTASKFLAG_Sync, &arrived) &&
        ReadCurrentCopy(id, out, location)) {
      LogFetch("ERROR: LocalRDBSource_c: ResourceID_t(%d:%d) downloaded synchronously.", id);
      section.SetBytes(location.m_nSize);
      return DecodeLocalResource(id, out, location, requestFlags);
    }
  } else if (RequestDownloadFor(id, HTTPTASKFLAG_AssertOnFailure, &arrived)) {
    return arrived ? Fetch(id, out, requestFlags, depth + 1) : RDBFETCH_DownloadPending;
  }
  LogFetch("ERROR: LocalRDBSource_c: ResourceID_t(%d:%d) failed to fetch.", id);
  return RDBFETCH_Failed;
}

uint32_t RDBRequestService_c::DecodeLocalResource(const ResourceID_t& id, IOBuffer& out, const RDBLocation& location,
                                                  uint32_t requestFlags) {
  if (requestFlags & RESMNGRFLAG_Raw) return RDBFETCH_Fetched;
  out.Seek(0, 0);
  const bool check = !(location.m_nFlags & RDBLOCATIONFLAG_NoHashCheck) && id.m_nType != k_nUncheckedType;
  // The digest of a codec buffer is over its stored form, of IOz1/IOz2 over the decompressed bytes.
  MD5Digest_t digest;
  const bool digestStored = check && !IOCompression::IsDigestOverDecompressed(out);
  if (digestStored) MD5Digest_t::FromBuffer(out.GetData(), static_cast<size_t>(out.GetSize()), digest);
  out.Decompress(0);
  out.Seek(0, 0);
  if (check) {
    if (!digestStored) MD5Digest_t::FromBuffer(out.GetData(), static_cast<size_t>(out.GetSize()), digest);
    if (digest != location.m_Hash) {
      dbPrint(DB_ERROR, k_Channel, "LocalRDBSource local resource %u:%u can't be decoded (hash = %s).", id.m_nType,
              id.m_nInstance, location.m_Hash.ToHexString().GetCString());
      // The stored copy is replaced by the next download.
      bool arrived = false;
      RequestDownloadFor(id, 0, &arrived, &location);
      return RDBFETCH_Failed;
    }
  }
  return RDBSource_c::Decode(id, out, requestFlags);
}

// --- Ranges ---
uint32_t RDBRequestService_c::ExtractWindow(IOBuffer& out, uint32_t offset) {
  out.Seek(0, 0);
  // Bytes that do not decompress are no window of the resource.
  if (!out.Decompress(0)) return RDBFETCH_Failed;
  if (offset != 0) {
    // The copy is sound; the request asks for bytes it does not have.
    if (offset >= out.GetSize()) {
      out.Reset(false);
      return RDBFETCH_OutOfRange;
    }
    out.RemoveFront(offset);
  }
  out.Seek(0, 0);
  return RDBFETCH_Fetched;
}

uint32_t RDBRequestService_c::FetchRange(const ResourceID_t& id, IOBuffer& out, uint32_t requestFlags,
                                         uint32_t offset) {
  RDBSource_c::SyncFetchTimer_c section(m_Source,
                                        (requestFlags & RESMNGRFLAG_SyncLoad) != 0 && !JobManager_c::IsJobThread());
  RDBLocation location;
  bool read = false;
  {
    ThreadMutexLock_c lock(m_Source);
    const RDBLocation* found = m_Host.FindServingLocation(id);
    if (found == nullptr) return RDBFETCH_NotInSource;
    location = *found;
    if (IsInDataFile(location) && !IsOutOfDate(location)) {
      if (!ReadStoredCopy(location, out)) return RDBFETCH_Failed;
      read = true;
    }
  }
  if (read) return ExtractWindow(out, offset);

  if (IsFallback(location)) {
    RequestDownloadFor(id, 0);
    // The whole fallback resource, as a fetch of it gives it.
    return Fetch(FallbackOf(id, location), out, requestFlags, 1);
  }

  bool arrived = false;
  if (!(requestFlags & RESMNGRFLAG_SyncLoad)) {
    if (!RequestDownloadFor(id, 0, &arrived)) return RDBFETCH_Failed;
    if (!arrived) return RDBFETCH_DownloadPending;
  } else if (!RequestDownloadFor(id, HTTPTASKFLAG_Sync, &arrived)) {
    return RDBFETCH_Failed;
  }
  if (!ReadCurrentCopy(id, out, location)) return RDBFETCH_Failed;
  section.SetBytes(location.m_nSize);
  return ExtractWindow(out, offset);
}

// --- Streams ---
uint32_t RDBRequestService_c::OpenStream(ResourceStream_c& stream, uint32_t depth) {
  const ResourceID_t id = stream.GetIdentity();
  RDBLocation location;
  String fileName;
  {
    ThreadMutexLock_c lock(m_Source);
    const RDBLocation* found = m_Host.FindServingLocation(id);
    if (found == nullptr) return 0;
    location = *found;
    if (IsInDataFile(location) && !IsOutOfDate(location)) fileName = m_Files.GetFileName(location.m_nRDBFile);
  }
  if (!fileName.IsEmpty())
    return stream.OpenLocal(fileName.GetCString(), location.m_nOffset, location.m_nSize, k_nStreamOpenFlags) ? 1 : 0;
  RequestDownloadFor(id, 0);
  if (!IsFallback(location)) return 2;
  if (depth >= k_nMaxFallbackDepth) return 0;
  stream.SetIdentity(FallbackOf(id, location));
  return OpenStream(stream, depth + 1);
}

// --- The request batch in disk order ---
bool RDBRequestService_c::CompareRequestsByPlace(const Ptr_c<ResourceRequest_c>& a, const Ptr_c<ResourceRequest_c>& b) {
  const RDBLocation* la = a->m_pLocation;
  const RDBLocation* lb = b->m_pLocation;
  if (la == nullptr || la->m_nRDBFile == RDBLOCATIONFILEINDEX_Invalid) return false;
  if (lb == nullptr || lb->m_nRDBFile == RDBLOCATIONFILEINDEX_Invalid) return true;
  if (la->m_nRDBFile != lb->m_nRDBFile) return la->m_nRDBFile < lb->m_nRDBFile;
  return la->m_nOffset < lb->m_nOffset;
}

Ptr_c<ResourceRequest_c> RDBRequestService_c::PopNextRequest() {
  if (m_cRequestBatch.empty()) {
    {
      ThreadMutexLock_c lock(m_QueueLock);
      m_cRequestBatch.swap(m_cRequestQueue);
      m_nBatchPending.store(static_cast<uint32_t>(m_cRequestBatch.size()));
    }
    if (!m_cRequestBatch.empty()) {
      ThreadMutexLock_c lock(m_Source);
      if (!m_Host.IsIndexEmpty()) std::sort(m_cRequestBatch.begin(), m_cRequestBatch.end(), &CompareRequestsByPlace);
    }
  }
  if (m_cRequestBatch.empty()) return Ptr_c<ResourceRequest_c>();
  Ptr_c<ResourceRequest_c> request = std::move(m_cRequestBatch.front());
  m_cRequestBatch.pop_front();
  m_nBatchPending.fetch_sub(1);
  return request;
}

uint32_t RDBRequestService_c::GetPendingRequestCount() {
  ThreadMutexLock_c lock(m_QueueLock);
  return m_nBatchPending.load() + static_cast<uint32_t>(m_cRequestQueue.size());
}
