// The resource manager's life cycle: construction, Initialise with its sources,
// the periodic cache pass, ShutdownInstance, flags, the download log and the
// alternate types.

#include "CoreResourceManager/ResourceManager.h"

#include <condition_variable>
#include <ctime>
#include <mutex>
#include <new>
#include <shared_mutex>

#include "CoreDebug/DebugPrint.h"
#include "CoreDebug/UrlMask.h"
#include "CoreHTTPManager/HTTPManager.h"
#include "CoreMemoryManager/CodeName.h"
#include "CoreMemoryManager/MemoryInfo.h"
#include "CoreResourceDatabase/LocalRDBSource.h"
#include "CoreResourceDatabase/RDBHashIndex.h"
#include "CoreResourceDatabase/ResourceBuffer.h"
#include "CoreResourceManager/RDBServerSource.h"
#include "CoreTech/CoreTask/JobManager.h"
#include "CoreUtils/DeltaTimer.h"
#include "Platform/Kernel/Clock.h"

std::atomic<bool> g_bLocalRDBSourceCreated{false};
std::atomic<ResourceManager_c*> ResourceManager_c::s_pInstance{nullptr};

namespace {
constexpr uint32_t k_nLocalSourceFlags =
    RDBSOURCEFLAG_Enabled | RDBSOURCEFLAG_Writeable | LOCALRDBFLAG_AtomicIndexWrites | LOCALRDBFLAG_IndexPermitResizing;
static_assert(k_nLocalSourceFlags == 0x18006);
constexpr uint32_t k_nReservedSources = 4;
// PrepareForShutdown: the pause between passes, and the bound of the whole wait
// (a little beyond the two minutes a request counts as recent).
constexpr uint32_t k_nShutdownPauseMs = 10;
constexpr uint64_t k_nShutdownWaitLimitMs = 125000;
constexpr uint32_t k_nReservedPooledBuffers = 512;
constexpr uint32_t k_nReservedReleaseCandidates = 8192;

// One cache pass at a time.
std::mutex& CachePassLock() {
  static std::mutex s_Lock;
  return s_Lock;
}
std::atomic<uint32_t> g_nCachePassIntervalMs{ResourceManager_c::k_nCachePassIntervalMs};
std::atomic<ResourceManager_c::CachePassObserver_t> g_pCachePassObserver{nullptr};

// One download-log line at a time (several threads write), and the log's switch.
ThreadMutex_c& DownloadLogLock() {
  static ThreadMutex_c s_Lock;
  return s_Lock;
}

// The withdrawn periodic jobs whose last possible run has ended.
struct ReleasedJobs_s {
  std::mutex m_Lock;
  std::condition_variable m_Released;
  std::set<void*> m_Data;
};
ReleasedJobs_s& ReleasedJobs() {
  static ReleasedJobs_s s_Jobs;
  return s_Jobs;
}

}  // namespace

// Hands each download-log line of the download manager to the live manager.
void ResourceManager_c::DownloadLogWriter(const char* line) {
  ThreadMutexLock_c lock(DownloadLogLock());
  ResourceManager_c* manager = GetInstance();
  if (manager && manager->IsDownloadLogOn()) manager->WriteDownloadLog(line);
}

ResourceManager_c::ResourceManager_c() : m_Replacement("ResourceReplacement.xml") {
  CodeNameScope_c codeName(e_CodeName_ResourceManager);
  m_nOwnerThreadId = GetCurrentThreadIdU32();
  m_nStartTime = CalendarNow();
  g_nObjectTimeBase.store(m_nStartTime);
  if (MemoryManager_n::IsWow64() && !MemoryManager_n::IsMemoryConstrained()) m_nCacheBudget = k_nWow64CacheBudget;
  m_RequestDoneEvent.Create(false);
  m_CacheCursor = m_Objects.begin();
  // Failing these reservations leaves the vectors empty; they grow on first use then.
  m_cSources.Reserve(k_nReservedSources);
  m_cBufferPool.Reserve(k_nReservedPooledBuffers);
  m_cReleaseCandidates.Reserve(k_nReservedReleaseCandidates);
}

ResourceManager_c::~ResourceManager_c() {
  ClearBufferPool();
  m_DownloadLogFile.Close();
  // The sources are ShutdownInstance's to delete; the list frees only its storage.
}

bool ResourceManager_c::Initialise(uint32_t flags, ResourceManager_c* existing, cfg::ConfigTree_t* config) {
  if (GetInstance() != nullptr) return true;
  CodeNameScope_c codeName(e_CodeName_ResourceManager);
  ResourceManager_c* manager = existing ? existing : new (std::nothrow) ResourceManager_c();
  if (manager == nullptr) return false;
  s_pInstance.store(manager, std::memory_order_release);
  ResourceHost_i::Install(manager);

  if (flags & RESMNGRINIT_LogDownloads) g_bLogDownloadedResources.store(true);
  if (flags & RESMNGRINIT_LocalSource) {
    const uint32_t sourceFlags = (flags & RESMNGRINIT_FixedIndexSize)
                                     ? k_nLocalSourceFlags & ~LOCALRDBFLAG_IndexPermitResizing
                                     : k_nLocalSourceFlags;
    LocalRDBSource_c* local = LocalRDBSource_c::Create(sourceFlags, String(), config);
    if (local != nullptr) {
      manager->m_cSources.PushBack(local);
      g_bLocalRDBSourceCreated.store(true);
      if (flags & RESMNGRINIT_UpdateFromHashIndex) {
        RDBHashIndex_c hashIndex;
        if (hashIndex.LoadFromFile("RDB/RDBHashIndex.bin")) local->UpdateIndicesFromHashIndex(hashIndex);
      }
    }
    if (flags & RESMNGRINIT_MergeRDBFolders) manager->MergeRDBFolders(local);
  }

  if (RDBSource_c* server = RDBServerSource::Create(String(), (flags & RESMNGRINIT_NoServerConnect) == 0)) {
    manager->m_cSources.PushBack(server);
    if (!(flags & RESMNGRINIT_EnableServerSource)) server->ClearFlags(RDBSOURCEFLAG_Enabled);
  }

  // The job's data is the manager, so that ShutdownInstance can withdraw exactly this registration.
  manager->m_bCachePassRegistered =
      JobManager_c::AddDelayedJob(&CachePassJob, manager, g_nCachePassIntervalMs.load(), true);
  manager->m_Replacement.Load();
  return true;
}

void ResourceManager_c::ShutdownInstance() {
  ResourceManager_c* manager = GetInstance();
  if (manager == nullptr) return;
  CodeNameScope_c codeName(e_CodeName_ResourceManager);

  // The last cache pass runs here, not queued on the delayed-jobs thread, where
  // it could outlive the manager.
  CachePassJob(manager);
  // Withdraw the periodic pass and wait until its last run, if one is going on, has ended.
  if (manager->m_bCachePassRegistered && JobManager_c::RemoveDelayedJob(&CachePassJob, manager, &CachePassReleased)) {
    ReleasedJobs_s& jobs = ReleasedJobs();
    std::unique_lock<std::mutex> lock(jobs.m_Lock);
    jobs.m_Released.wait(lock, [&] { return jobs.m_Data.count(manager) != 0; });
    jobs.m_Data.erase(manager);
  }
  {
    // Every use from another thread that began has ended; none can begin now.
    std::unique_lock<std::shared_mutex> use(InstanceUseLock());
    s_pInstance.store(nullptr, std::memory_order_release);
    ResourceHost_i::Install(nullptr);
  }

  for (uint32_t i = 0; i < manager->m_cSources.Size(); ++i) {
    RDBSource_c* source = manager->m_cSources[i];
    source->SetFlags(RDBSOURCEFLAG_ShuttingDown);
    source->Stop();
  }
  // Each local source saves its index and closes its files in its destructor.
  manager->m_cSources.Clear(false);
  // Under the download-log lock: no line is being written into the manager after this.
  manager->SetDownloadLog(false);
  delete manager;
}

void ResourceManager_c::PrepareForShutdown() {
  ResourceManager_c* manager = GetInstance();
  if (manager == nullptr) return;
  HTTPManager_c::GetInstance().Shutdown();
  // Requests made in the last two minutes get to complete. The monotonic
  // deadline holds when the calendar clock stands still or steps back.
  const uint64_t deadline = GetSystemTimeMs() + k_nShutdownWaitLimitMs;
  while (manager->HasRecentRequests() && GetSystemTimeMs() < deadline) {
    manager->Update();
    manager->WaitForRequestDone(k_nShutdownPauseMs);
  }
  manager->m_nFlags.fetch_and(~uint32_t(RESMNGRFLAG_CacheUnusedObjects));
  manager->FlushCache(0);
}

void ResourceManager_c::CachePassJob(void* data) {
  std::shared_lock<std::shared_mutex> use(InstanceUseLock());
  std::lock_guard<std::mutex> lock(CachePassLock());
  ResourceManager_c* manager = GetInstance();
  if (manager == nullptr || manager != data) return;
  manager->m_nCachePasses.fetch_add(1, std::memory_order_relaxed);
  if (CachePassObserver_t observer = g_pCachePassObserver.load()) observer(manager);
  manager->UpdateCache(false);
}

void ResourceManager_c::CachePassReleased(void* data) {
  ReleasedJobs_s& jobs = ReleasedJobs();
  {
    std::lock_guard<std::mutex> lock(jobs.m_Lock);
    jobs.m_Data.insert(data);
  }
  jobs.m_Released.notify_all();
}

void ResourceManager_c::SetCachePassIntervalForTests(uint32_t milliseconds) {
  g_nCachePassIntervalMs.store(milliseconds ? milliseconds : k_nCachePassIntervalMs);
}

void ResourceManager_c::SetCachePassObserverForTests(CachePassObserver_t observer) {
  g_pCachePassObserver.store(observer);
}

void ResourceManager_c::DisableObjectCaching() {
  m_nFlags.fetch_and(~uint32_t(RESMNGRFLAG_CacheUnusedObjects));
  FlushCache(0);
}

bool ResourceManager_c::IsOwnerThread() const { return GetCurrentThreadIdU32() == m_nOwnerThreadId; }

uint32_t ResourceManager_c::GetFinishedCount() {
  ThreadMutexLock_c lock(m_Lock);
  ThreadMutexLock_c finished(m_FinishedLock);
  return m_cFinished.Size();
}

uint32_t ResourceManager_c::TakeSyncFetchMs() { return m_nSyncFetchMs.exchange(0); }

bool ResourceManager_c::SetDownloadLog(bool enable) {
  ThreadMutexLock_c lock(DownloadLogLock());
  if (enable) {
    m_DownloadLogFile.Close();
    const bool open = m_DownloadLogFile.Open("RDBDownloads.log", IOFILEFLAG_Write | IOFILEFLAG_Truncate);
    m_bDownloadLog.store(open, std::memory_order_release);
  } else {
    m_bDownloadLog.store(false, std::memory_order_release);
    m_DownloadLogFile.Close();
  }
  // The download manager's lines come here while the log is on.
  HTTPManager_c::GetInstance().SetDownloadLogWriter(m_bDownloadLog.load() ? &DownloadLogWriter : nullptr);
  return m_bDownloadLog.load();
}

void ResourceManager_c::WriteDownloadLog(const char* text) {
  char stamp[12];
  const time_t now = static_cast<time_t>(vkKernel_n::CalendarSeconds());
  struct tm local;
  localtime_r(&now, &local);
  strftime(stamp, sizeof stamp, "[%H:%M:%S] ", &local);
  String line = String(stamp) + String(MaskUrlUserInfo(text ? text : ""));  // URLs keep their passwords out
  if (!line.EndsWithNoCase("\n")) line += "\n";
  ThreadMutexLock_c lock(DownloadLogLock());
  if (m_DownloadLogFile.IsOpen()) m_DownloadLogFile.Write(line.GetCString(), line.GetLength());
}

bool ResourceManager_c::IsAlternateType(uint32_t type) {
  ThreadMutexLock_c lock(m_AlternateTypesLock);
  return m_AlternateTypes.count(type) != 0;
}

void ResourceManager_c::AddAlternateType(uint32_t type) {
  ThreadMutexLock_c lock(m_AlternateTypesLock);
  m_AlternateTypes.insert(type);
}

void ResourceManager_c::RemoveAlternateType(uint32_t type) {
  ThreadMutexLock_c lock(m_AlternateTypesLock);
  m_AlternateTypes.erase(type);
}

void ResourceManager_c::ApplyReplacement(ResourceID_t& id) const {
  if (m_Replacement.IsLoaded()) id = m_Replacement.Lookup(id);
}

uint32_t ResourceManager_c::CountLoadingObjects() {
  ThreadMutexLock_c lock(m_Lock);
  uint32_t count = 0;
  for (const auto& entry : m_Objects)
    if (entry.second && entry.second->m_pRequest) ++count;
  return count;
}
