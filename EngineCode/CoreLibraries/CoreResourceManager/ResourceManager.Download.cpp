// Downloading resources by digest, verifying and inserting them, the sub-folder
// sources and the download log.
//
// A location's flag byte belongs to its source's index: every change to it is
// made under that source's lock, with the location looked up again under the
// lock, since the index may be rebuilt between two steps. No source lock is held
// across a download task: a synchronous task completes on a completion thread,
// which takes the source lock to insert.

#include "CoreResourceManager/ResourceManager.h"

#include <new>

#include "CoreDebug/Assert.h"
#include "CoreDebug/DebugPrint.h"
#include "CoreHTTPManager/HTTPManager.h"
#include "CoreIO/Codec/MD5Digest.h"
#include "CoreIO/File/IOBuffer.h"
#include "CoreIO/File/IOFileIterator.h"
#include "CoreResourceDatabase/LocalRDBSource.h"
#include "CoreTech/CoreTask/ThreadUtils.h"

namespace {
const char k_Channel[] = "ResourceManager";
const char k_Src[] = "ResourceManager";

constexpr uint32_t k_nRequestedFlags = RDBLOCATIONFLAG_DownloadRequested | RDBLOCATIONFLAG_OutOfDate;
static_assert(k_nRequestedFlags == 0x88);
constexpr uint32_t k_nJoinTaskFlags = HTTPTASKFLAG_MemoryOnly | HTTPTASKFLAG_ResourceID;
constexpr uint32_t k_nFirstTaskFlags = k_nJoinTaskFlags | HTTPTASKFLAG_NoDedupe;
static_assert(k_nJoinTaskFlags == 0x0A && k_nFirstTaskFlags == 0x2A);

LocalRDBSource_c* AsWritableLocal(RDBSource_c* source) {
  if (source == nullptr || source->GetSourceKind() != RDBSOURCEKIND_Local || !source->IsWriteable()) return nullptr;
  return static_cast<LocalRDBSource_c*>(source);
}

// Holds the lock of the local source whose index holds `location`, if any does.
class LocationOwnerLock_c {
 public:
  LocationOwnerLock_c(const vkPointerVector_x<RDBSource_c*, 4>& sources, const RDBLocation& location) {
    for (uint32_t i = 0; i < sources.Size() && m_pOwner == nullptr; ++i) {
      if (sources[i]->GetSourceKind() != RDBSOURCEKIND_Local) continue;
      LocalRDBSource_c* local = static_cast<LocalRDBSource_c*>(sources[i]);
      local->Lock();
      if (local->GetIndexForLocation(&location) != nullptr)
        m_pOwner = local;
      else
        local->Unlock();
    }
  }
  ~LocationOwnerLock_c() {
    if (m_pOwner) m_pOwner->Unlock();
  }
  LocationOwnerLock_c(const LocationOwnerLock_c&) = delete;
  LocationOwnerLock_c& operator=(const LocationOwnerLock_c&) = delete;

 private:
  LocalRDBSource_c* m_pOwner = nullptr;
};

const char k_HexDigits[] = "0123456789abcdef";
}  // namespace

String ResourceManager_c::BuildResourceURL(const MD5Digest_t& hash) {
  const uint8_t* h = hash.m_Digest;
  char path[8 + 2 + 1 + 1 + 1 + 29 + 1];
  char* p = path;
  for (const char c : {'r', 'd', 'b', '/', 'r', 'e', 's', '/'}) *p++ = c;
  *p++ = k_HexDigits[h[0] >> 4];
  *p++ = k_HexDigits[h[0] & 15];
  *p++ = '/';
  *p++ = k_HexDigits[h[1] >> 4];
  *p++ = '/';
  *p++ = k_HexDigits[h[1] & 15];
  for (uint32_t i = 2; i < MD5Digest_t::k_Size; ++i) {
    *p++ = k_HexDigits[h[i] >> 4];
    *p++ = k_HexDigits[h[i] & 15];
  }
  *p = '\0';
  return String(path);
}

bool ResourceManager_c::RequestDownload(const ResourceID_t& id, RDBLocation& location, uint32_t extraFlags,
                                        uint32_t expectedSize) {
  MD5Digest_t hash;
  bool alreadyRequested;
  {
    LocationOwnerLock_c lock(m_cSources, location);
    if (location.m_nFlags & RDBLOCATIONFLAG_DownloadFailed) return false;
    hash = location.m_Hash;
    alreadyRequested = (location.m_nFlags & RDBLOCATIONFLAG_DownloadRequested) != 0;
    // Marked in the same locked step as the test, so that of two first requests only one queues a task.
    if (!alreadyRequested) location.m_nFlags |= k_nRequestedFlags;
  }
  const String url = BuildResourceURL(hash);
  uint32_t flags = extraFlags;
  if (IsDownloadDecompressedType(id.GetBaseType())) flags |= HTTPTASKFLAG_Decompress;
  HTTPManager_c& http = HTTPManager_c::GetInstance();
  ResourceID_t userData = id;
  // The index gives the download size, the bytes as served (compressed or not): the
  // body must be that size; decompressed bytes are bounded by their own header, and a
  // large claim is inflated only once its digest is the published one.

  if (alreadyRequested) {
    if (!(extraFlags & HTTPTASKFLAG_Sync)) return true;  // the queued task delivers the bytes
    // Without NoDedupe the download manager joins the queued task, starts it and waits.
    const bool owner = IsOwnerThread();
    if (owner) MarkBlockingCall(true);
    const bool added =
        http.AddTask(String(), url, flags | k_nJoinTaskFlags, &userData, &OnResourceDownloaded, expectedSize, 0, &hash);
    if (owner) MarkBlockingCall(false);
    return added;
  }

  m_DownloadRequestedSignal.Emit(id);
  dbPrint(DB_INFO2, k_Channel, "Requesting download for resource %u:%u.\n", id.m_nType, id.m_nInstance);
  if (http.AddTask(String(), url, flags | k_nFirstTaskFlags, &userData, &OnResourceDownloaded, expectedSize, 0, &hash))
    return true;
  LocationOwnerLock_c lock(m_cSources, location);
  location.m_nFlags &= uint8_t(~RDBLOCATIONFLAG_DownloadRequested);  // the out-of-date bit stays
  return false;
}

bool ResourceManager_c::InsertResource(const ResourceID_t& id, IOBuffer& bytes) {
  return InsertResource(id, bytes, nullptr);
}

bool ResourceManager_c::InsertResource(const ResourceID_t& id, IOBuffer& bytes, const HTTPBodyDigest_s* digested) {
  return LocalRDBSource_c::InsertChecked(GetSources(), id, bytes, digested);
}

int ResourceManager_c::OnResourceDownloaded(HTTPTask_s* task) {
  std::shared_lock<std::shared_mutex> use(InstanceUseLock());
  ResourceManager_c* manager = GetInstance();
  if (manager == nullptr) return HTTPTASKRESULT_Fail;
  // Failure bits come only with the final failure, after the last retry.
  if (task->IsTaskFailed()) {
    manager->MarkDownloadFailed(task->m_ResourceID);
    return HTTPTASKRESULT_Fail;
  }
  if (g_bLogDownloadedResources.load())
    dbPrint(DB_ERROR, k_Channel, "Downloaded resource %u:%u (size:%u)\n", task->m_ResourceID.m_nInstance,
            task->m_ResourceID.m_nType, static_cast<uint32_t>(task->GetSize()));
  if (manager->InsertResource(task->m_ResourceID, *task, task->GetBodyDigest())) return HTTPTASKRESULT_Done;
  // Without room, or on a failing disk, the bytes fetched again would only fail again.
  for (uint32_t i = 0; i < manager->m_cSources.Size(); ++i)
    if (const LocalRDBSource_c* local = AsWritableLocal(manager->m_cSources[i]);
        local && (local->IsOutOfDiskSpace() || local->IsDiskFailing()))
      return HTTPTASKRESULT_Fail;
  return HTTPTASKRESULT_Retry;
}

void ResourceManager_c::MarkDownloadFailed(const ResourceID_t& id) {
  for (uint32_t i = 0; i < m_cSources.Size(); ++i) {
    RDBSource_c* source = m_cSources[i];
    if (source->GetSourceKind() != RDBSOURCEKIND_Local) continue;
    LocalRDBSource_c& local = *static_cast<LocalRDBSource_c*>(source);
    ThreadMutexLock_c lock(local);
    RDBLocation* location = local.FindLocation(id, nullptr, false);
    if (location && (location->m_nFlags & RDBLOCATIONFLAG_DownloadRequested))
      location->m_nFlags =
          uint8_t((location->m_nFlags & ~RDBLOCATIONFLAG_DownloadRequested) | RDBLOCATIONFLAG_DownloadFailed);
  }
}

void ResourceManager_c::MergeRDBFolders(RDBSource_c* main) {
  DirectoryIterator_t listing("RDB/*", 0);
  if (main != nullptr && main->GetSourceKind() == RDBSOURCEKIND_Local) {
    LocalRDBSource_c& mainLocal = *static_cast<LocalRDBSource_c*>(main);
    const uint32_t flags = (mainLocal.GetFlags() & LOCALRDBFLAG_IndexPermitResizing) | RDBSOURCEFLAG_Enabled;
    while (listing.Next()) {
      const char* path = listing.GetPath();
      if (!IOFile::IsDirectory(path)) continue;
      LocalRDBSource_c* source = new (std::nothrow) LocalRDBSource_c(flags, String(path), 1, nullptr);
      if (source == nullptr) continue;
      // Read-only before it loads: a sub-folder source never writes into its folder
      // (no ".previous" copy of its index, no save at the end).
      source->ClearFlags(RDBSOURCEFLAG_Writeable);
      if (!source->Initialise(false)) dbPrint(DB_ERROR, k_Channel, "LocalRDBSource: Initialise failed!");
      mainLocal.MarkDuplicatesWith(*source);
      m_cSources.PushBack(source);
    }
  }
  listing.Close();
}
