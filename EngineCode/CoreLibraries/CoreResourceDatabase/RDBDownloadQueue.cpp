// The database's download route: the default queue over the process's download
// manager, whole resources requested by digest and completed into the checked
// insert, and the failure mark of a location.

#include "CoreResourceDatabase/RDBDownloadQueue.h"

#include <mutex>
#include <shared_mutex>
#include <span>

#include "CoreDebug/DebugPrint.h"
#include "CoreHTTPManager/HTTPManager.h"
#include "CoreIO/Codec/MD5Digest.h"
#include "CoreResourceDatabase/RDBInsertion.h"
#include "CoreResourceDatabase/RDBRecords.h"
#include "CoreResourceDatabase/RDBSource.h"
#include "CoreResourceDatabase/ResourceHost.h"
#include "CoreTech/CoreTask/ThreadUtils.h"

std::atomic<bool> g_bLogDownloadedResources{false};

namespace {
const char k_Channel[] = "ResourceManager";

constexpr uint32_t k_nNotDownloadDecompressedType = 1010004;
constexpr uint32_t k_nRequestedFlags = RDBLOCATIONFLAG_DownloadRequested | RDBLOCATIONFLAG_OutOfDate;
static_assert(k_nRequestedFlags == 0x88);
constexpr uint32_t k_nJoinTaskFlags = HTTPTASKFLAG_MemoryOnly | HTTPTASKFLAG_ResourceID;
constexpr uint32_t k_nFirstTaskFlags = k_nJoinTaskFlags | HTTPTASKFLAG_NoDedupe;
static_assert(k_nJoinTaskFlags == 0x0A && k_nFirstTaskFlags == 0x2A);

const char k_HexDigits[] = "0123456789abcdef";

using Sources_t = std::span<RDBSource_c* const>;

// The insertion of a local source; null for the others.
RDBInsertion_c* InsertionOf(RDBSource_c* source) { return source ? source->GetInsertion() : nullptr; }

// Holds the lock of the local source whose index holds `location`, if any does.
class LocationOwnerLock_c {
 public:
  LocationOwnerLock_c(Sources_t sources, const RDBLocation& location) {
    for (RDBSource_c* source : sources) {
      RDBInsertion_c* local = InsertionOf(source);
      if (local == nullptr) continue;
      ThreadMutex_c& lock = local->GetSourceLock();
      lock.Lock();
      if (local->HoldsLocation(location)) {
        m_pOwner = &lock;
        return;
      }
      lock.Unlock();
    }
  }
  ~LocationOwnerLock_c() {
    if (m_pOwner) m_pOwner->Unlock();
  }
  LocationOwnerLock_c(const LocationOwnerLock_c&) = delete;
  LocationOwnerLock_c& operator=(const LocationOwnerLock_c&) = delete;

 private:
  ThreadMutex_c* m_pOwner = nullptr;
};

// Without room, or on a failing disk, the bytes fetched again would only fail again.
bool IsStoreUnusable(Sources_t sources) {
  for (RDBSource_c* source : sources)
    if (RDBInsertion_c* local = InsertionOf(source); local && local->IsStoreUnusable()) return true;
  return false;
}
}  // namespace

bool IsDownloadDecompressedType(uint32_t type) { return type != k_nNotDownloadDecompressedType; }

RDBDownloadQueue_c& RDBDownloadQueue_c::GetDefault() {
  static RDBDownloadQueue_c s_Queue;
  return s_Queue;
}

bool RDBDownloadQueue_c::AddTask(const String& url, uint32_t flags, void* userData, HTTPTaskNotifier_t notifier,
                                 uint32_t expectedSize) {
  return HTTPManager_c::GetInstance().AddTask(String(), url, flags, userData, notifier, expectedSize);
}

void RDBDownloadQueue_c::ShufflePendingTasks() { HTTPManager_c::GetInstance().ShufflePendingTasks(); }

bool RDBDownloadQueue_c::IsAlternateType(uint32_t type) {
  ResourceHost_i* manager = ResourceHost_i::Get();
  return manager != nullptr && manager->IsAlternateType(type);
}

String RDBDownloadQueue_c::BuildResourceURL(const MD5Digest_t& hash) {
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

bool RDBDownloadQueue_c::RequestDownload(const ResourceID_t& id, RDBLocation& location, uint32_t requestFlags,
                                         uint32_t expectedSize) {
  ResourceHost_i* host = ResourceHost_i::Get();
  if (host == nullptr) return false;
  MD5Digest_t hash;
  bool alreadyRequested;
  {
    LocationOwnerLock_c lock(host->GetSources(), location);
    if (location.m_nFlags & RDBLOCATIONFLAG_DownloadFailed) return false;
    hash = location.m_Hash;
    alreadyRequested = (location.m_nFlags & RDBLOCATIONFLAG_DownloadRequested) != 0;
    // Marked in the same locked step as the test, so that of two first requests only one queues a task.
    if (!alreadyRequested) location.m_nFlags |= k_nRequestedFlags;
  }
  const String url = BuildResourceURL(hash);
  uint32_t flags = requestFlags;
  // The insert takes a large body that matched its digest as it inflates, into its slot.
  if (IsDownloadDecompressedType(id.GetBaseType())) flags |= HTTPTASKFLAG_Decompress | HTTPTASKFLAG_InPieces;
  HTTPManager_c& http = HTTPManager_c::GetInstance();
  ResourceID_t userData = id;
  // The index gives the download size, the bytes as served (compressed or not): the
  // body must be that size; decompressed bytes are bounded by their own header, and a
  // large claim is inflated only once its digest is the published one.

  if (alreadyRequested) {
    if (!(requestFlags & HTTPTASKFLAG_Sync)) return true;  // the queued task delivers the bytes
    // Without NoDedupe the download manager joins the queued task, starts it and waits.
    const bool owner = host->IsOwnerThread();
    if (owner) MarkBlockingCall(true);
    const bool added =
        http.AddTask(String(), url, flags | k_nJoinTaskFlags, &userData, &OnResourceDownloaded, expectedSize, 0, &hash);
    if (owner) MarkBlockingCall(false);
    return added;
  }

  host->OnDownloadRequested(id);
  dbPrint(DB_INFO2, k_Channel, "Requesting download for resource %u:%u.\n", id.m_nType, id.m_nInstance);
  if (http.AddTask(String(), url, flags | k_nFirstTaskFlags, &userData, &OnResourceDownloaded, expectedSize, 0, &hash))
    return true;
  LocationOwnerLock_c lock(host->GetSources(), location);
  location.m_nFlags &= uint8_t(~RDBLOCATIONFLAG_DownloadRequested);  // the out-of-date bit stays
  return false;
}

int RDBDownloadQueue_c::OnResourceDownloaded(HTTPTask_s* task) {
  // The host and its sources stay while the use lock is held.
  std::shared_lock<std::shared_mutex> use(ResourceHost_i::UseLock());
  ResourceHost_i* host = ResourceHost_i::Get();
  if (host == nullptr) return HTTPTASKRESULT_Fail;
  const Sources_t sources = host->GetSources();
  const ResourceID_t& id = task->m_ResourceID;
  // Failure bits come only with the final failure, after the last retry.
  if (task->IsTaskFailed()) {
    for (RDBSource_c* source : sources)
      if (RDBInsertion_c* local = InsertionOf(source)) local->MarkDownloadFailed(id, true);
    return HTTPTASKRESULT_Fail;
  }
  if (g_bLogDownloadedResources.load())
    dbPrint(DB_ERROR, k_Channel, "Downloaded resource %u:%u (size:%u)\n", id.m_nInstance, id.m_nType,
            static_cast<uint32_t>(task->GetSize()));
  if (RDBInsertion_c::InsertChecked(sources, id, *task, task->GetBodyDigest())) return HTTPTASKRESULT_Done;
  return IsStoreUnusable(sources) ? HTTPTASKRESULT_Fail : HTTPTASKRESULT_Retry;
}
