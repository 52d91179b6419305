#pragma once
// The process-wide front of the resource system: one instance (the singleton)
// between Initialise and ShutdownInstance, reached through GetInstance, which is
// null outside that span. The manager owns its sources (in search order: the
// local source, the read-only sources of the RDB sub-folders, a server source),
// the object cache, the request lists, the spare resource buffers, the
// replacement table and the download log. The sources and request types live
// in the library below (CoreResourceDatabase) and reach the singleton only as
// their ResourceHost_i, installed for the same span.
//
// m_cSources changes only in Initialise and ShutdownInstance, on the thread that
// runs them, while no other thread uses the manager; everyone else reads it
// without a lock. Lock order: m_UpdateLock, m_Lock, a source's lock,
// m_FinishedLock; m_ReleaseCandidatesLock before m_Lock.
//
// The periodic cache pass runs on the delayed-jobs thread under a process-wide
// pass lock and only on the live singleton; ShutdownInstance runs the last pass
// itself, withdraws the periodic job and waits until no pass can still be
// running before it deletes the manager.

#include <oneapi/tbb/concurrent_queue.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <set>
#include <shared_mutex>
#include <vector>

#include "CoreContainers/vkVector.h"
#include "CoreHTTPManager/HTTPStatistics.h"
#include "CoreIO/Codec/MD5Digest.h"
#include "CoreIO/File/IOFile.h"
#include "CorePtr/Ptr.h"
#include "CoreResourceDatabase/RDBDownloadQueue.h"
#include "CoreResourceDatabase/RDBObject.h"
#include "CoreResourceDatabase/ResourceHost.h"
#include "CoreResourceDatabase/ResourceRequest.h"
#include "CoreResourceManager/ResourceReplacement.h"
#include "CoreSignals/Signal.h"
#include "CoreString/String.h"
#include "CoreTech/CoreTask/AutoResetEvent.h"
#include "CoreTech/CoreTask/ThreadMutex.h"
#include "CoreUtils/ResourceID.h"

class BinaryStream;
class IOBuffer;
class LocalRDBSource_c;
class RDBSource_c;
class ResourceBuffer;
class ResourceStream_c;
struct RDBLocation;
namespace cfg {
class ConfigTree_t;
}

// Manager flags; the public setters touch bits 16 to 31 only.
enum ResourceManagerFlags_e : uint32_t {
  RESMNGRFLAG_CacheUnusedObjects = 0x800000,  // the cache pass may keep unused objects within the budget
};
constexpr uint32_t k_nResourceManagerPublicFlags = 0xFFFF0000;

// Flags of ResourceManager_c::Initialise.
enum ResourceManagerInitFlags_e : uint32_t {
  RESMNGRINIT_EnableServerSource = 0x01,   // a server source keeps RDBSOURCEFLAG_Enabled
  RESMNGRINIT_LocalSource = 0x02,          // create the local source over "RDB\"
  RESMNGRINIT_MergeRDBFolders = 0x04,      // every sub-folder of RDB becomes a read-only source
  RESMNGRINIT_UpdateFromHashIndex = 0x08,  // load "RDB/RDBHashIndex.bin" and update the local index
  RESMNGRINIT_FixedIndexSize = 0x10,       // the local source without LOCALRDBFLAG_IndexPermitResizing
  RESMNGRINIT_LogDownloads = 0x20,         // sets g_bLogDownloadedResources
  RESMNGRINIT_NoServerConnect = 0x40,      // a server source neither connects nor loads its digests
};

// Set when Initialise created a local source; never cleared.
extern std::atomic<bool> g_bLocalRDBSourceCreated;

// (g_bLogDownloadedResources, set by Initialise flag 0x20, and IsDownloadDecompressedType
// are the download route's: RDBDownloadQueue.h; IsStoredDecompressedType is the local
// source's insertion's: RDBInsertion.h.)

class ResourceManager_c : public ResourceHost_i {
 public:
  // An unused object gathered by the cache pass, with the time it was last used.
  struct TimestampedObject {
    Ptr_c<RDBObject_t> m_pObject;
    uint32_t m_nTime = 0;
    bool operator<(const TimestampedObject& o) const { return m_nTime < o.m_nTime; }
  };
  using ObjectMap_t = std::map<ResourceID_t, Ptr_c<RDBObject_t>>;

  static constexpr uint32_t k_nCachePassIntervalMs = 500;
  static constexpr uint64_t k_nWow64CacheBudget = 0x20000000;
  static constexpr uint32_t k_nBufferPoolLimit = 0x500000;
  static constexpr uint32_t k_nMaxPooledBufferSize = 0x80000;

  // ---- Life cycle ----
  // Creates the singleton (or adopts `existing`) and the sources the flags ask
  // for, registers the periodic cache pass and reads the replacement table. True
  // at once, changing nothing, when a manager exists; false when none can be made.
  static bool Initialise(uint32_t flags, ResourceManager_c* existing, cfg::ConfigTree_t* config);
  // Runs the last cache pass, stops and deletes every source in list order,
  // closes the download log and deletes the singleton. Nothing without one.
  static void ShutdownInstance();
  // Shuts the download manager down, runs the processing pass while a request
  // made in the last 120 s is outstanding (at most about two minutes), then
  // flushes every unused object.
  static void PrepareForShutdown();
  static ResourceManager_c* GetInstance() { return s_pInstance.load(std::memory_order_acquire); }

  ResourceManager_c();
  // Deletes the pooled buffers, then the members; the sources are ShutdownInstance's.
  virtual ~ResourceManager_c();
  ResourceManager_c(const ResourceManager_c&) = delete;
  ResourceManager_c& operator=(const ResourceManager_c&) = delete;

  // ---- Object cache (ResourceManager.Cache.cpp) ----
  // Removes the object's entry from the cache (moving the cache cursor past it)
  // and drops the passed reference; false for null or an object not cached.
  virtual bool UnregisterObject(Ptr_c<RDBObject_t> object);
  // One slice of the cache walk (all of it with `all`); after each complete walk
  // the unused objects gathered are kept (used recently, within the budget,
  // while caching is on) or released. Objects released.
  uint32_t UpdateCache(bool all);
  // UpdateCache(true) again while it releases something, at most 8 times.
  void UpdateCacheFully();
  // Releases every unused cached object of `type` (0: all), in rounds until
  // nothing more becomes unused, and empties the buffer pool; the number released.
  uint32_t FlushCache(uint32_t type);
  // True while a request made at most 120 seconds ago is outstanding; an older
  // one is reported once per resource for the run.
  bool HasRecentRequests();
  // Writes "RDBCache ..." and "ResourceBufferCache ..." listings.
  void DumpCacheContents();
  // Writes per-type totals to "RDBCacheStats ..."; its name, or empty.
  String DumpCacheStats();
  // One outstanding finished request of a debug snapshot.
  struct DebugRequestRecord_s {
    ResourceID_t m_Identity;
    uint32_t m_nOne = 1;
    uint32_t m_nZero = 0;
    uint8_t m_nZeroByte = 0;
    bool m_bAsync = false;  // not a synchronous load
    uint32_t m_nDescendants = 0;
    uint32_t m_nAncestors = 0;
  };
  // One cached object of a debug snapshot.
  struct DebugObjectRecord_s {
    ResourceID_t m_Identity;
    uint32_t m_nStoredSize = 0;
    uint32_t m_nMemorySize = 0;
    uint32_t m_nRefCount = 0;
    uint32_t m_nIdleSeconds = 0;
    bool m_bLoadFailed = false;
    bool m_bNotFound = false;
  };
  // The totals of a debug snapshot, in their published order.
  struct DebugStatistics_s {
    uint32_t m_nReserved0 = 0;
    uint32_t m_nFinished = 0;
    uint32_t m_nReserved1 = 0;
    uint32_t m_nFinishedAgain = 0;
    uint32_t m_nCachedObjects = 0;
    uint64_t m_nStoredBytes = 0;
    uint64_t m_nMemoryBytes = 0;
    uint32_t m_nEmptyObjects = 0;  // memory size 0
    uint32_t m_nKeptCount = 0;
    uint64_t m_nKeptBytes = 0;
    uint64_t m_nKeptSecondarySize = 0;
    uint64_t m_nCacheBudget = 0;
    uint32_t m_nCacheMisses = 0;
    uint32_t m_nCacheHits = 0;
    uint32_t m_nObjectsCreated = 0;
    uint32_t m_nReserved2 = 0;
    uint32_t m_nSyncFetchCount = 0;
    uint32_t m_nSyncFetchBytes = 0;
    uint32_t m_nSyncFetchMs = 0;
    uint32_t m_nDownloadsStarted = 0;
    uint64_t m_nBytesReceived = 0;
    uint32_t m_nDownloadTasks = 0;  // pending and running, both queues
    uint64_t m_nBytesExpected = 0;  // still to come
    uint32_t m_nReserved3 = 0;
    uint32_t m_nUnregisteredTypeRequests = 0;
    uint32_t m_nSecondsRunning = 0;
  };
  // Fills the lists (emptied first), the download history and the totals.
  void GetDebugSnapshot(std::vector<DebugRequestRecord_s>& requests, std::vector<DebugObjectRecord_s>& objects,
                        HTTPHistory_t& history, DebugStatistics_s& statistics);
  uint32_t GetCachePassCount() const { return m_nCachePasses.load(std::memory_order_relaxed); }
  uint32_t GetCachedObjectCount();
  uint64_t GetKeptBytes() const { return m_nKeptBytes; }
  uint32_t GetKeptCount() const { return m_nKeptCount; }
  // Tests only: the byte budget of kept unused objects.
  void SetCacheBudgetForTests(uint64_t bytes) { m_nCacheBudget = bytes; }
  // (CalendarNow is ResourceHost_i's.)

  // ---- Flags and settings ----
  void SetFlags(uint32_t bits) { m_nFlags.fetch_or(bits & k_nResourceManagerPublicFlags); }
  void ClearFlags(uint32_t bits) { m_nFlags.fetch_and(~(bits & k_nResourceManagerPublicFlags)); }
  bool AnyFlagsSet(uint32_t bits) const { return (m_nFlags.load() & bits) != 0; }
  uint32_t GetFlags() const { return m_nFlags.load(); }
  void EnableObjectCaching() { m_nFlags.fetch_or(RESMNGRFLAG_CacheUnusedObjects); }
  void DisableObjectCaching();
  bool IsOwnerThread() const override;
  uint32_t GetOwnerThreadId() const { return m_nOwnerThreadId; }
  uint32_t GetObjectsCreated() const { return m_nObjectsCreated; }
  void ResetObjectCounters() { m_nObjectsCreated = 0; }
  uint32_t GetStartTime() const { return m_nStartTime; }
  uint64_t GetCacheBudget() const { return m_nCacheBudget; }
  uint32_t GetFinishedCount();
  uint32_t TakeSyncFetchMs();

  // ---- Sources ----
  uint32_t GetSourceCount() const { return m_cSources.Size(); }
  RDBSource_c* GetSource(uint32_t index) const { return index < m_cSources.Size() ? m_cSources[index] : nullptr; }

  // ---- Source walks (list order; "enabled" walks skip sources without RDBSOURCEFLAG_Enabled) ----
  // The n-th source (from 0) of the kind, enabled or not; null when there are fewer.
  RDBSource_c* FindSource(int32_t kind, int32_t n) const;
  // Locked: some local source has flag 0x200 / 0x400; clearing both on every local source.
  bool HasFlaggedLocalSource();
  bool HasLocalSourceLowOnSpace();
  void ClearLocalSourceSpaceFlags();
  // The first server source (kind 1): its dataset path, host name and "host:port",
  // empty without one; switching its dataset (false without one).
  String GetRDBServerDataset() const;
  String GetRDBServerHost() const;
  String GetRDBServerAddress() const;
  bool SetRDBServerDataset(int32_t id);
  // The first writable local source rewrites the resource's index record; false when there is none.
  bool WriteIndexEntry(const ResourceID_t& id) override;
  // The first non-zero OpenStream answer of the enabled sources; 0 when none.
  int32_t OpenStream(ResourceStream_c& stream) override;
  // Asks the enabled sources in order: 1 passes on, 4 stops with 1, any other answer
  // is returned. 1 when none has it (logged unless RESMNGRFLAG_NoMissingReport).
  int32_t FetchFromSources(const ResourceID_t& id, IOBuffer& out, uint32_t flags);
  // The same walk with FetchResourceRange, silent.
  int32_t FetchRangeFromSources(const ResourceID_t& id, IOBuffer& out, uint32_t flags, uint32_t offset, uint32_t size);
  // The instances (u32 each) from the first enabled source that lists any; their number.
  uint32_t ListInstancesOfType(uint32_t type, IOBuffer& out);
  uint32_t GetPendingRequestCount();
  uint32_t GetSyncFetchCount();
  uint32_t GetSyncFetchBytes();
  uint32_t GetSyncFetchMilliseconds();
  // A source's name for the resource; else "%u:%u" in `out` and false.
  bool GetResourceName(const ResourceID_t& id, String& out);
  // "type:instance", or one number as instance of a non-zero default type, else the sources' answer.
  bool FindResourceByName(const char* text, ResourceID_t& out, uint32_t defaultType);
  bool IsSourceThread() const;
  // FetchFromSources with SyncLoad, up to 10 attempts while the answer is neither 0 nor 1.
  bool FetchResourceData(const ResourceID_t& id, IOBuffer& out, uint32_t flags);
  // Takes ownership of the source at the front or the end of the list; false when listed already.
  // Only while no other thread uses the manager.
  bool AddSource(RDBSource_c* source, bool atFront);
  // Takes the source out of the list (the caller owns it again).
  void RemoveSource(RDBSource_c* source);

  // ---- Download log "RDBDownloads.log" ----
  // Enabling opens the file truncated, disabling closes it; the new state. The download manager writes its lines
  // through the manager while on.
  bool SetDownloadLog(bool enable);
  bool IsDownloadLogOn() const override { return m_bDownloadLog.load(std::memory_order_acquire); }
  // One line: "[%H:%M:%S] ", the text, and "\n" unless the text ends with one.
  void WriteDownloadLog(const char* text) override;

  // ---- Downloading and inserting resources ----
  // The entries to the database's download route (RDBDownloadQueue_c, which
  // builds the URL, queues the task and completes it into the checked insert).
  // RequestDownload queues a download of the resource's bytes by the digest the
  // location expects; true when queued (or, synchronously, carried out) or
  // already queued, false for a rejected location or a refused task. The route
  // emits m_DownloadRequestedSignal through OnDownloadRequested for every first
  // request, whoever made it.
  bool RequestDownload(const ResourceID_t& id, RDBLocation& location, uint32_t extraFlags, uint32_t expectedSize);
  void OnDownloadRequested(const ResourceID_t& id) override { m_DownloadRequestedSignal.Emit(id); }
  // The sources in their order; a download's bytes go in through the checked insert over them.
  std::span<RDBSource_c* const> GetSources() override { return {m_cSources.GetData(), m_cSources.Size()}; }
  // Checks downloaded or patched bytes against the digest the location wants
  // and stores them in the first writable local source that knows the resource
  // (RDBInsertion_c::InsertChecked over the sources); the buffer may be left
  // holding the decompressed form. True when a source stored them.
  bool InsertResource(const ResourceID_t& id, IOBuffer& bytes);
  // Appends every sub-folder of "RDB" as a read-only local source reconciled
  // with `main`; nothing unless `main` is a local source.
  void MergeRDBFolders(RDBSource_c* main);

  // ---- Resource buffers ----
  // A pooled or new buffer with one reference; never null.
  ResourceBuffer* AcquireResourceBuffer() override;
  // The last release of a buffer: pooled when its flags, its capacity and the
  // pool's total allow it, else deleted.
  void RecycleResourceBuffer(ResourceBuffer* buffer) override;
  void ClearBufferPool();
  uint32_t GetBufferPoolCount();
  // Tests only: the pool's limits.
  void SetBufferPoolLimitsForTests(uint32_t poolLimit, uint32_t maxPooledBufferSize);

  // ---- Object requests (ResourceManager.Requests.cpp) ----
  // The shared object of the resource for `user` (told of the outcome), loaded
  // before the return with RESMNGRFLAG_SyncLoad, else later by jobs. `parent`
  // is the object on whose behalf it is needed. Null for an unregistered type,
  // and with RESMNGRFLAG_RequireLoaded unless the object ends up ready.
  Ptr_c<RDBObject_t> Request(const ResourceID_t& id, Ptr_c<ResourceUser_t> user, uint32_t flags,
                             Ptr_c<RDBObject_t> parent, int32_t loadParameter, uint32_t extra1,
                             uint32_t extra2) override;
  // Request with a fresh object that the cache does not keep.
  Ptr_c<RDBObject_t> RequestPrivate(const ResourceID_t& id, Ptr_c<ResourceUser_t> user, uint32_t flags,
                                    Ptr_c<RDBObject_t> parent, int32_t loadParameter, uint32_t extra1, uint32_t extra2);
  Ptr_c<RDBObject_t> FindObject(const ResourceID_t& id);
  // Unloads and forgets the listed objects ((instance, type) pairs), loading them again.
  void ReloadUpdatedResources(const std::set<std::pair<uint32_t, uint32_t>>& resources);
  // Whether an enabled source holds the resource (alternate type and replacement applied).
  bool HasResource(const ResourceID_t& id);
  using FetchCallback_t = bool (*)(IOBuffer& buffer, void* userData);
  // FetchResourceData into a fresh buffer, then the callback's answer on it.
  bool FetchResourceWithCallback(const ResourceID_t& id, FetchCallback_t callback, void* userData, uint32_t flags);
  // A new stream (the caller's) over the fetched bytes past their 12-byte header; null on failure.
  BinaryStream* FetchResourceAsStream(const ResourceID_t& id);
  uint32_t GetUnregisteredTypeRequests() const { return m_nUnregisteredTypeRequests.load(); }
  uint32_t GetCacheHits() const { return m_nCacheHits.load(); }
  uint32_t GetCacheMisses() const { return m_nCacheMisses.load(); }

  // ---- Requests ----
  // The fetched bytes of an object, handed to LoadObject (which consumes the record).
  using LoadRecord_s = RDBLoadRecord_s;
  // Dispatches a SyncLoad request, or any while fewer than 101 went out since the
  // last update, at once; defers the others to the next update.
  void PostRequest(Ptr_c<ResourceRequest_c> request);
  // Offers the request to the sources in order; none taking it ends it as not found.
  void QueueRequest(Ptr_c<ResourceRequest_c> request);
  // One processing pass: deferred dispatches, then completion of the finished
  // requests; true when one was put back for later.
  bool Update() override;
  void AddFinishedRequest(Ptr_c<ResourceRequest_c> request) override;
  // Builds the object from the record's bytes and completes or parks its request.
  void LoadObject(LoadRecord_s* record) override;
  // Loads a known, idle object again; false (marking a reload) while it loads.
  bool RequeueUpdatedResource(const ResourceID_t& id) override;
  void ApplyAlternateType(ResourceID_t& id) override;
  ResourceID_t GetThreadLoadingResource();
  void SetThreadLoadingResource(const ResourceID_t& id);
  // Up to two ancestors: the resource that asked for this one, and the one that asked for that.
  std::vector<ResourceID_t> GetRequestedByChain(const ResourceID_t& id) override;
  void RecordRequestedBy(const ResourceID_t& id);
  // The lock of the object table and of request links.
  ThreadMutex_c& GetLock() override { return m_Lock; }
  void SignalRequestDone() override { m_RequestDoneEvent.Set(); }
  bool WaitForRequestDone(uint32_t milliseconds) override { return m_RequestDoneEvent.Wait(milliseconds); }

  // ---- Types and replacements ----
  bool IsAlternateType(uint32_t type) override;
  void AddAlternateType(uint32_t type);
  void RemoveAlternateType(uint32_t type);
  void ApplyReplacement(ResourceID_t& id) const;
  uint32_t CountLoadingObjects();

  // Tests only: the interval of the periodic cache pass (0 restores 500 ms), and
  // a function called inside every cache pass with the manager it runs on.
  static void SetCachePassIntervalForTests(uint32_t milliseconds);
  using CachePassObserver_t = void (*)(ResourceManager_c* manager);
  static void SetCachePassObserverForTests(CachePassObserver_t observer);

  Signal<void, const ResourceID_t&> m_DownloadRequestedSignal;
  Signal<void, const ResourceID_t&> m_ObjectCreatedSignal;
  Signal<void> m_SyncWorkBeginSignal;
  Signal<void> m_SyncWorkEndSignal;

 private:
  // The periodic job and the last pass: UpdateCache on `data` while it is the singleton.
  static void CachePassJob(void* data);
  // The codes of ResolveRequest.
  enum ResolveResult_e : uint32_t {
    e_ResolveSyncRequest = 0,
    e_ResolveAsyncRequest = 1,
    e_ResolveUnregisteredType = 2,
    e_ResolveBeingLoaded = 3,
    e_ResolveNoRequest = 4,
    e_ResolveSettled = 5,
  };
  uint32_t ResolveRequest(const ResourceID_t& asked, const ResourceID_t& resolved, const Ptr_c<ResourceUser_t>& user,
                          uint32_t& flags, Ptr_c<RDBObject_t>& parent, int32_t loadParameter, uint32_t extra1,
                          uint32_t extra2, Ptr_c<RDBObject_t>& object, Ptr_c<ResourceRequest_c>& request);
  // The index-save job of the update pass (data: the source), run only while
  // the source is still one of the live manager's.
  static void SaveIndexJob(void* data);
  // Called by the delayed-jobs thread once the withdrawn periodic job can no longer run.
  static void CachePassReleased(void* data);
  // The download manager's download-log writer while the log is on. It takes
  // only the process-wide download-log lock (a leaf: callers may hold a source
  // lock), under which the log is switched off before a manager is deleted.
  static void DownloadLogWriter(const char* line);
  // The install point's use lock (ResourceHost_i::UseLock): held shared by every
  // use of the singleton that another thread makes on its own (cache pass,
  // index-save job, the database's download notifier) for the whole use, and
  // exclusively by ShutdownInstance while it takes the singleton away: such a
  // use sees a live manager or none.
  static std::shared_mutex& InstanceUseLock() { return ResourceHost_i::UseLock(); }

  static std::atomic<ResourceManager_c*> s_pInstance;

  std::map<uint32_t, ResourceID_t> m_LoadingByThread;
  std::map<ResourceID_t, ResourceID_t> m_RequestedBy;
  ThreadMutex_c m_LoadTrackingLock;
  ObjectMap_t m_Objects;
  std::atomic<uint32_t> m_nFlags{RESMNGRFLAG_CacheUnusedObjects};
  uint32_t m_nOwnerThreadId = 0;
  vkPointerVector_x<RDBSource_c*, 4> m_cSources;
  AutoResetEvent m_RequestDoneEvent;
  ThreadMutex_c m_Lock;
  vkPointerVector_x<ResourceBuffer*, 4> m_cBufferPool;
  ThreadMutex_c m_BufferPoolLock;
  std::atomic<uint32_t> m_nObjectsCreated{0};
  std::atomic<int32_t> m_nRequestsThisUpdate{0};
  uint32_t m_nStartTime = 0;
  uint64_t m_nCacheBudget = 0;
  uint64_t m_nKeptBytes = 0;
  uint64_t m_nKeptSecondarySize = 0;
  uint32_t m_nKeptCount = 0;
  std::atomic<uint32_t> m_nCacheMisses{0};
  std::atomic<uint32_t> m_nCacheHits{0};
  uint32_t m_nBufferPoolLimit = k_nBufferPoolLimit;
  uint32_t m_nMaxPooledBufferSize = k_nMaxPooledBufferSize;
  std::atomic<uint32_t> m_nUnregisteredTypeRequests{0};
  std::atomic<uint32_t> m_nSyncFetchMs{0};
  tbb::concurrent_queue<Ptr_c<ResourceRequest_c>> m_DeferredRequests;
  vkVector_x<Ptr_c<ResourceRequest_c>, 4> m_cFinished;
  vkVector_x<Ptr_c<ResourceRequest_c>, 4> m_cProcessing;
  ThreadMutex_c m_FinishedLock;
  ThreadMutex_c m_UpdateLock;
  ObjectMap_t::iterator m_CacheCursor;
  vkVector_x<TimestampedObject, 4> m_cReleaseCandidates;
  ThreadMutex_c m_ReleaseCandidatesLock;
  std::set<uint32_t> m_AlternateTypes;
  ThreadMutex_c m_AlternateTypesLock;
  ResourceReplacement m_Replacement;
  std::atomic<bool> m_bDownloadLog{false};
  IOFile m_DownloadLogFile;
  bool m_bForceSyncLoads = false;
  std::vector<uint32_t> m_cRequestTags;

  std::atomic<uint32_t> m_nCachePasses{0};
  bool m_bCachePassRegistered = false;  // the periodic job was accepted by the job manager
};
