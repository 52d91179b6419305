// The object cache: the periodic slice walk and its keep-or-release decision,
// flushing, unregistering, the pending-load test and the inspection dumps.
//
// An object is unused when the cache holds its only reference (count 1), or
// the cache and one release candidate (count 2). Objects are never destroyed
// under a lock here: released references are collected and dropped after the
// locks are released.

#include "CoreResourceManager/ResourceManager.h"

#include <algorithm>
#include <map>
#include <set>
#include <typeinfo>
#include <utility>
#include <vector>

#include "CoreDebug/Assert.h"
#include "CoreDebug/DebugPrint.h"
#include "CoreHTTPManager/HTTPManager.h"
#include "CoreIO/File/IOBuffer.h"
#include "CoreMemoryManager/MemoryTracking.h"
#include "CoreResourceDatabase/ResourceBuffer.h"
#include "CoreResourceDatabase/ResourceRequest.h"
#include "CoreResourceDatabase/ResourceUser.h"

namespace {
// Unused objects are released in two stages: calls to UpdateCache walk the object map in slices
// and collect candidates, and the call that reaches the end of the map decides which of them stay
// within the lifetime and the byte budget. FlushCache skips that decision and releases unused
// objects at once, round after round. Where the candidate lock and m_Lock are both needed, the
// candidate lock comes first. The cursor m_CacheCursor outlives a call, so code that erases an
// entry must first move the cursor off it. The remaining methods read the same map for load checks
// and dumps.
const char k_Channel[] = "ResourceManager";
// A walk over 1200 entries takes three calls of 500, 500 and 200 entries, and the third one makes
// the decision.
constexpr uint32_t k_nEntriesPerSlice = 500;
constexpr uint32_t k_nFullPasses = 8;
constexpr uint32_t k_nLifetimeScale = 1000;
constexpr uint32_t k_nRecentRequestSeconds = 120;
constexpr uint32_t k_nDumpFlags = IOFILEFLAG_Write | IOFILEFLAG_Truncate | IOFILEFLAG_Absolute;
static_assert(k_nDumpFlags == 0x2600);

void WriteText(IOFile& file, const String& text) { file.Write(text.GetCString(), text.GetLength()); }
}  // namespace

uint32_t ResourceManager_c::GetCachedObjectCount() {
  ThreadMutexLock_c lock(m_Lock);
  return static_cast<uint32_t>(m_Objects.size());
}

bool ResourceManager_c::UnregisterObject(Ptr_c<RDBObject_t> object) {
  if (!object) return false;
  // Declared outside the locked block, so that the cache's reference is dropped after m_Lock is
  // released.
  Ptr_c<RDBObject_t> entry;
  {
    ThreadMutexLock_c lock(m_Lock);
    const auto it = m_Objects.find(object->GetIdentity());
    // A private object of the same resource is not the cached one.
    if (it == m_Objects.end() || it->second.Get() != object.Get()) return false;
    // The walk may be standing on this entry; stepping on first keeps the cursor valid across the
    // erase.
    if (m_CacheCursor == it) ++m_CacheCursor;
    entry = std::move(it->second);
    m_Objects.erase(it);
  }
  return true;
}

// Returns the number of objects released, which is 0 for a slice that stops before the end of the
// map. With the argument true the walk runs from the cursor to the end in one call.
uint32_t ResourceManager_c::UpdateCache(bool all) {
  {
    ThreadMutexLock_c candidates(m_ReleaseCandidatesLock);
    ThreadMutexLock_c lock(m_Lock);
    uint32_t visited = 0;
    while ((all || visited < k_nEntriesPerSlice) && m_CacheCursor != m_Objects.end()) {
      const auto it = m_CacheCursor++;
      ++visited;
      // Count 1 means that the cache alone holds the object; the candidate made here raises it to
      // 2, which the decision below tests for.
      if (it->second && it->second->GetPtrCount() == 1)
        m_cReleaseCandidates.PushBack(TimestampedObject{it->second, it->second->GetLastUse()});
    }
    if (m_CacheCursor != m_Objects.end()) return 0;
    m_CacheCursor = m_Objects.begin();
  }

  // A complete walk: decide on what it gathered.
  const uint32_t now = CalendarNow() - m_nStartTime;
  const bool caching = AnyFlagsSet(RESMNGRFLAG_CacheUnusedObjects);
  uint32_t released = 0;
  std::vector<Ptr_c<RDBObject_t>> drop;
  {
    ThreadMutexLock_c candidates(m_ReleaseCandidatesLock);
    const uint64_t initial = m_nKeptBytes;
    m_nKeptBytes = 0;
    m_nKeptSecondarySize = 0;
    m_nKeptCount = 0;
    // The budget is handed out in this order, so the sort decides which objects are kept when they
    // do not all fit.
    std::sort(m_cReleaseCandidates.begin(), m_cReleaseCandidates.end());
    for (TimestampedObject& candidate : m_cReleaseCandidates) {
      RDBObject_t& object = *candidate.m_pObject;
      // Taken up again, or gone from the cache, since it was gathered.
      if (object.GetPtrCount() != 2) continue;
      const uint64_t memory = object.GetDataSize();
      // Kept while used within its lifetime: the recently used stay, the old go.
      const bool recent = object.GetLastUse() + k_nLifetimeScale * uint32_t(object.GetLifetime()) > now;
      // An object that does not fit is passed over and a later, smaller one may still be kept:
      // with a budget of 100, recent objects of 60, 50 and 30 bytes leave 60 and 30 in the cache.
      // Reaching the budget exactly is already too much. Without the caching flag nothing is kept.
      if (caching && m_nKeptBytes + memory < m_nCacheBudget && recent) {
        m_nKeptBytes += memory;
        m_nKeptSecondarySize += object.GetFullDataSize();
        ++m_nKeptCount;
      } else {
        // Takes m_Lock inside the candidate lock, the same order as in the walk above. The
        // candidate still holds a reference, so the object outlives this call.
        UnregisterObject(candidate.m_pObject);
        ++released;
      }
    }
    if (dbShouldPrint(DB_INFO0, k_Channel))
      dbPrint(DB_INFO0, k_Channel, "UpdateCache: initial size = %llu, released %u, kept %u final size = %llu",
              static_cast<unsigned long long>(initial), released, m_nKeptCount,
              static_cast<unsigned long long>(m_nKeptBytes));
    drop.reserve(m_cReleaseCandidates.Size());
    for (TimestampedObject& candidate : m_cReleaseCandidates) drop.push_back(std::move(candidate.m_pObject));
    m_cReleaseCandidates.Clear(false);
  }
  drop.clear();
  IOBuffer::TrimPool();
  return released;
}

// Releasing an object can drop the last outside reference to another one, which the next pass then
// finds unused. Ends at the first pass that releases nothing, or after eight.
void ResourceManager_c::UpdateCacheFully() {
  for (uint32_t i = 0; i < k_nFullPasses; ++i)
    if (UpdateCache(true) == 0) break;
}

// Type 0 stands for every type. Objects left in place are counted again in each round, in both
// counters, so the difference is the number released: three objects of which two go, one per
// round, give seen 3+2+1 and kept 2+1+1, a result of 2.
uint32_t ResourceManager_c::FlushCache(uint32_t type) {
  uint32_t seen = 0;
  uint32_t kept = 0;
  for (;;) {
    std::vector<Ptr_c<RDBObject_t>> drop;
    // Candidates of an unfinished walk go first, so that their references do
    // not count as users below; dropped outside the locks.
    {
      ThreadMutexLock_c candidates(m_ReleaseCandidatesLock);
      for (TimestampedObject& candidate : m_cReleaseCandidates) drop.push_back(std::move(candidate.m_pObject));
      m_cReleaseCandidates.Clear(false);
    }
    drop.clear();

    bool releasedAny = false;
    {
      // Holding the candidate lock keeps UpdateCache from adding references while the counts are
      // read.
      ThreadMutexLock_c candidates(m_ReleaseCandidatesLock);
      ThreadMutexLock_c lock(m_Lock);
      for (auto it = m_Objects.begin(); it != m_Objects.end();) {
        const auto next = std::next(it);
        if (it->second) {
          RDBObject_t& object = *it->second;
          ++seen;
          if (object.GetPtrCount() != 1 || (type != 0 && object.GetIdentity().m_nType != type)) {
            ++kept;
            if (dbShouldPrint(DB_INFO2, k_Channel))
              dbPrint(DB_INFO2, k_Channel, "%d: %s", object.GetPtrCount(),
                      DemangledTypeName(typeid(object)).GetCString());
          } else {
            if (m_CacheCursor == it) m_CacheCursor = next;
            drop.push_back(std::move(it->second));
            m_Objects.erase(it);
            releasedAny = true;
          }
        }
        it = next;
      }
    }
    // Destroying these may leave further objects unused: another round.
    drop.clear();
    if (!releasedAny) break;
  }
  ClearBufferPool();
  IOBuffer::TrimPool();
  if (dbShouldPrint(DB_IMPORTANT, k_Channel))
    dbPrint(DB_IMPORTANT, k_Channel, "Flush cache (%u) %u -> %u", type, seen, kept);
  return seen - kept;
}

// True while some pending request is at most 120 seconds old. An older one no longer counts and is
// reported once for its type and instance, since s_Warned remembers the pair across calls.
bool ResourceManager_c::HasRecentRequests() {
  static ThreadMutex_c s_WarnedLock;
  static std::set<std::pair<uint32_t, uint32_t>> s_Warned;
  const uint64_t now = CalendarNow();
  ThreadMutexLock_c lock(m_Lock);
  for (const auto& entry : m_Objects) {
    if (!entry.second || !entry.second->m_pRequest) continue;
    const uint64_t made = entry.second->m_pRequest->GetCreationTime();
    // A creation time ahead of now, as after the clock was set back, counts as recent; it is
    // tested first because the unsigned subtraction would wrap. Otherwise an age of 120 is recent
    // and 121 is not.
    if (made > now || now - made <= k_nRecentRequestSeconds) return true;
    const ResourceID_t& id = entry.second->GetIdentity();
    ThreadMutexLock_c warned(s_WarnedLock);
    if (s_Warned.insert({id.m_nType, id.m_nInstance}).second) {
      const String text =
          String::Formatted("Resource %u:%u takes more than 120 seconds to load", id.m_nType, id.m_nInstance);
      vkReportAt(text.GetCString(), __FILE__, __LINE__);
    }
  }
  return false;
}

// Writes the object map and the buffer pool to two files, each under its own lock. If one file
// cannot be opened, the other is still tried.
void ResourceManager_c::DumpCacheContents() {
  IOFile file;
  if (file.Open(IOFile::MakeDatedFileName("RDBCache").GetCString(), k_nDumpFlags)) {
    {
      ThreadMutexLock_c lock(m_Lock);
      WriteText(file, "TYPE:INSTANCE REFCOUNT\r\n");
      for (const auto& entry : m_Objects)
        WriteText(file, String::Formatted("%08u:%u   %d\r\n", entry.first.m_nType, entry.first.m_nInstance,
                                          entry.second ? entry.second->GetPtrCount() : 0));
    }
    file.Close();
  }
  if (file.Open(IOFile::MakeDatedFileName("ResourceBufferCache").GetCString(), k_nDumpFlags)) {
    {
      ThreadMutexLock_c lock(m_BufferPoolLock);
      WriteText(file, "BUFFERSIZE BUFFERSPACE\r\n");
      for (uint32_t i = 0; i < m_cBufferPool.Size(); ++i)
        WriteText(file, String::Formatted("%d %d\r\n", int32_t(uint32_t(m_cBufferPool[i]->GetSize())),
                                          int32_t(uint32_t(m_cBufferPool[i]->GetCapacity()))));
    }
    file.Close();
  }
  MemoryManager_n::ProfileMarker("DumpCacheContents");
}

// Sums are gathered under m_Lock and written after it is released. Returns the file name, or an
// empty string when the file could not be opened.
String ResourceManager_c::DumpCacheStats() {
  const String name = IOFile::MakeDatedFileName("RDBCacheStats");
  IOFile file;
  if (!file.Open(name.GetCString(), k_nDumpFlags)) return String();
  struct Totals_s {
    uint32_t m_anValue[6] = {};  // used: count, memory, disk; cached: count, memory, disk
  };
  std::map<uint32_t, Totals_s> totals;
  {
    ThreadMutexLock_c lock(m_Lock);
    for (const auto& entry : m_Objects) {
      if (!entry.second) continue;
      const RDBObject_t& object = *entry.second;
      // Slots 0 to 2 take objects with further references, slots 3 to 5 those held by the cache
      // alone.
      uint32_t* v = totals[object.GetIdentity().m_nType].m_anValue + (object.GetPtrCount() == 1 ? 3 : 0);
      v[0] += 1;
      v[1] += object.GetDataSize();
      v[2] += static_cast<uint32_t>(object.GetFullDataSize());
    }
  }
  WriteText(file, "TYPE NUMUSED USEDMEMSIZE USEDDISKSIZE NUMCACHED CACHEDMEMSIZE CACHEDDISKSIZE\r\n");
  for (const auto& [type, t] : totals) {
    const uint32_t* v = t.m_anValue;
    WriteText(file, String::Formatted("%08u,%d,%d,%d,%d,%d,%d\r\n", type, int32_t(v[0]), int32_t(v[1]), int32_t(v[2]),
                                      int32_t(v[3]), int32_t(v[4]), int32_t(v[5])));
  }
  file.Close();
  return name;
}

void ResourceManager_c::GetDebugSnapshot(std::vector<DebugRequestRecord_s>& requests,
                                         std::vector<DebugObjectRecord_s>& objects, HTTPHistory_t& history,
                                         DebugStatistics_s& statistics) {
  requests.clear();
  objects.clear();
  history.clear();
  statistics = DebugStatistics_s();
  const uint32_t now = CalendarNow();
  {
    ThreadMutexLock_c lock(m_Lock);
    {
      ThreadMutexLock_c finished(m_FinishedLock);
      for (uint32_t i = 0; i < m_cFinished.Size(); ++i) {
        ResourceRequest_c& request = *m_cFinished[i];
        DebugRequestRecord_s record;
        record.m_Identity = request.GetIdentity();
        record.m_bAsync = !request.AnyFlagsSet(RESMNGRFLAG_SyncLoad);
        record.m_nDescendants = request.CountChildren(true);
        record.m_nAncestors = request.CountParents(true);
        requests.push_back(record);
      }
      statistics.m_nFinished = statistics.m_nFinishedAgain = m_cFinished.Size();
    }
    for (const auto& entry : m_Objects) {
      if (!entry.second) continue;
      const RDBObject_t& object = *entry.second;
      DebugObjectRecord_s record;
      record.m_Identity = object.GetIdentity();
      record.m_nStoredSize = static_cast<uint32_t>(object.GetFullDataSize());
      record.m_nMemorySize = object.GetDataSize();
      record.m_nRefCount = static_cast<uint32_t>(object.GetPtrCount());
      // Last use counts from the manager's start: with a start at 4000, a last use of 300 and now
      // at 5000, the object has been idle for 700 seconds.
      record.m_nIdleSeconds = now - m_nStartTime - object.GetLastUse();
      record.m_bLoadFailed = object.GetState() == e_RDBObjectLoadFailed;
      record.m_bNotFound = object.GetState() == e_RDBObjectNotFound;
      objects.push_back(record);
      statistics.m_nStoredBytes += object.GetFullDataSize();
      statistics.m_nMemoryBytes += record.m_nMemorySize;
      if (record.m_nMemorySize == 0) ++statistics.m_nEmptyObjects;
    }
    statistics.m_nCachedObjects = static_cast<uint32_t>(objects.size());
    statistics.m_nKeptCount = m_nKeptCount;
    statistics.m_nKeptBytes = m_nKeptBytes;
    statistics.m_nKeptSecondarySize = m_nKeptSecondarySize;
    statistics.m_nCacheBudget = m_nCacheBudget;
    statistics.m_nCacheMisses = m_nCacheMisses.load();
    statistics.m_nCacheHits = m_nCacheHits.load();
    statistics.m_nObjectsCreated = m_nObjectsCreated.load();
    statistics.m_nUnregisteredTypeRequests = m_nUnregisteredTypeRequests.load();
    statistics.m_nSecondsRunning = now - m_nStartTime;
  }
  statistics.m_nSyncFetchCount = GetSyncFetchCount();
  statistics.m_nSyncFetchBytes = GetSyncFetchBytes();
  statistics.m_nSyncFetchMs = GetSyncFetchMilliseconds();
  // The download manager's own lock is taken with none of ours held.
  HTTPManager_c& http = HTTPManager_c::GetInstance();
  http.GetStatistics().GetDownloadHistory(history);
  statistics.m_nDownloadsStarted = http.GetStatistics().GetFilesStarted();
  statistics.m_nBytesReceived = http.GetStatistics().GetBytesReceived();
  statistics.m_nDownloadTasks = static_cast<uint32_t>(http.GetTaskCount(3));
  const uint64_t total = http.GetStatistics().GetBytesTotal();
  // Clamped to 0, as the unsigned difference would wrap if more was received than the total.
  statistics.m_nBytesExpected = total > statistics.m_nBytesReceived ? total - statistics.m_nBytesReceived : 0;
}
