/*
 * Keeps the books of an object that needs a set of resources: what it asked for, what has arrived,
 * and whether the closing hook is still due. Request records an entry and passes it to the host;
 * the outcome comes back through ObjectLoaded or ObjectFailed into RecordOutcome. FinishRequesting
 * declares the set closed, and from then on equal counts mean completion. LoadRequestedObjects is
 * the other route, loading the recorded set in parallel jobs and calling the hook itself.
 * m_UserLock guards both containers.
 */
#include "CoreResourceDatabase/ResourceUser.h"

#include <cxxabi.h>
#include <oneapi/tbb/concurrent_queue.h>

#include <cstdlib>
#include <typeinfo>
#include <vector>

#include "CoreDebug/Assert.h"
#include "CoreDebug/DebugPrint.h"
#include "CoreResourceDatabase/RDBObject.h"
#include "CoreResourceDatabase/ResourceHost.h"
#include "CoreResourceDatabase/ResourceRequest.h"
#include "CoreTech/CoreTask/JobManager.h"

namespace {
const char k_Channel[] = "ResourceUser";
}  // namespace

String DemangledTypeName(const std::type_info& type) {
  int status = 0;
  char* name = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  String text(status == 0 && name ? name : type.name());
  // __cxa_demangle allocates the name with malloc, so it is released with free; free accepts the
  // null of a failed call.
  free(name);
  return text;
}

// Shared by the jobs of one bulk load. Each job pops one entry, so which job gets which resource
// does not matter.
struct ResourceUser_t::BulkLoad_s {
  ResourceUser_t* m_pUser;
  tbb::concurrent_queue<LoadRequest> m_Queue;
};

ResourceUser_t::ResourceUser_t() = default;

ResourceUser_t::~ResourceUser_t() {
  // Declared outside the locked block, so the objects are released after the lock is gone; their
  // destructors may run other code.
  LoadedMap_t loaded;
  {
    ThreadMutexLock_c lock(m_UserLock);
    loaded.swap(m_ObjectsLoaded);
    m_ObjectsRequested.clear();
  }
}

void ResourceUser_t::OnAllObjectsLoaded(LoadedMap_t&) {}

String ResourceUser_t::ToString() const { return DemangledTypeName(typeid(*this)); }

bool ResourceUser_t::IsCompleteLocked() const {
  // Failures are stored as null entries and count as arrived: 3 requested, 2 loaded and 1 failed
  // compare as 3 == 3. The caller holds m_UserLock.
  return m_bAllRequested && m_ObjectsRequested.size() == m_ObjectsLoaded.size();
}

void ResourceUser_t::RecordOutcome(const ResourceID_t& id, Ptr_c<RDBObject_t> object) {
  // Takes over an object replaced by a second outcome for the same id, so that its release happens
  // outside the lock.
  Ptr_c<RDBObject_t> previous;
  bool complete;
  {
    ThreadMutexLock_c lock(m_UserLock);
    Ptr_c<RDBObject_t>& slot = m_ObjectsLoaded[id];
    previous = std::move(slot);
    slot = std::move(object);
    complete = IsCompleteLocked();
  }
  // The exchange lets just one thread run the hook when several see the set complete, and the hook
  // runs without the lock.
  if (complete && m_bNotifyPending.exchange(false)) OnAllObjectsLoaded(m_ObjectsLoaded);
}

void ResourceUser_t::ObjectLoaded(const ResourceID_t& id, Ptr_c<RDBObject_t> object) {
  // An object that stored itself in its own map would hold a reference to itself and never be
  // freed.
  vkAssertMsg(static_cast<ResourceUser_t*>(object.Get()) != this, "object != ptr_tmp_cast(this)");
  RecordOutcome(id, std::move(object));
}

void ResourceUser_t::ObjectFailed(const ResourceID_t& id, Ptr_c<RDBObject_t>) {
  RecordOutcome(id, Ptr_c<RDBObject_t>());
}

Ptr_c<RDBObject_t> ResourceUser_t::Request(const ResourceID_t& id, uint32_t flags) {
  return Request(id, flags, Ptr_c<RDBObject_t>(), 0);
}

Ptr_c<RDBObject_t> ResourceUser_t::Request(const ResourceID_t& id, uint32_t flags, Ptr_c<RDBObject_t> parent,
                                           int32_t loadParameter) {
  {
    // Recorded before the manager is asked, because the outcome may arrive during that call and
    // completion compares it with this set.
    ThreadMutexLock_c lock(m_UserLock);
    m_ObjectsRequested.insert(LoadRequest{id, flags});
  }
  ResourceHost_i* manager = ResourceHost_i::Get();
  if (manager == nullptr) {
    if (dbShouldPrint(DB_ERROR, k_Channel))
      dbPrint(DB_ERROR, k_Channel, "ResourceManager not initialized, failed load of %u:%u.\n", id.m_nType,
              id.m_nInstance);
    return Ptr_c<RDBObject_t>();
  }
  return manager->Request(id, Ptr_c<ResourceUser_t>(this), flags, std::move(parent), loadParameter, 0, 0);
}

void ResourceUser_t::RequestAll() {
  ThreadMutexLock_c lock(m_UserLock);
  ResourceHost_i* manager = ResourceHost_i::Get();
  // The recorded entries stay in the set, so a later call can still send them.
  if (manager == nullptr) return;
  for (const LoadRequest& entry : m_ObjectsRequested)
    manager->Request(entry.resourceID, Ptr_c<ResourceUser_t>(this), entry.flags, Ptr_c<RDBObject_t>(), 0, 0, 0);
}

void ResourceUser_t::BulkLoadJob(void* data, uint32_t) {
  BulkLoad_s& load = *static_cast<BulkLoad_s*>(data);
  LoadRequest entry;
  if (!load.m_Queue.try_pop(entry)) {
    vkAssertMsg(false, "Request queue is empty: logical error.");
    return;
  }
  // SyncLoad makes the request return with the load done, so the end of the jobs is the end of the
  // bulk load.
  if (ResourceHost_i* manager = ResourceHost_i::Get())
    manager->Request(entry.resourceID, Ptr_c<ResourceUser_t>(load.m_pUser), entry.flags | RESMNGRFLAG_SyncLoad,
                     Ptr_c<RDBObject_t>(), 0, 0, 0);
}

void ResourceUser_t::LoadRequestedObjects() {
  // The arrivals of the bulk load do not call the hook; it runs once at the end.
  const bool pending = m_bNotifyPending.exchange(false);
  // Lives on this stack frame and is handed to the jobs by address, so they must have finished
  // when ParallelFor returns.
  BulkLoad_s load{this, {}};
  uint32_t scheduled = 0;
  {
    // The lock is released before the jobs start, since their outcomes take it on other threads.
    ThreadMutexLock_c lock(m_UserLock);
    for (const LoadRequest& entry : m_ObjectsRequested) {
      vkAssertMsg(m_ObjectsLoaded.find(entry.resourceID) == m_ObjectsLoaded.end(),
                  "m_ObjectsLoaded.find( it->resourceID ) == m_ObjectsLoaded.end()");
      load.m_Queue.push(entry);
      ++scheduled;
    }
  }
  vkAssertMsg(scheduled > 0, "numScheduled > 0");
  // When ParallelFor declines, the same jobs run here one after another, again one per queued
  // entry.
  if (scheduled > 0 && !JobManager_c::ParallelFor(&BulkLoadJob, scheduled, &load))
    for (uint32_t i = 0; i < scheduled; ++i) BulkLoadJob(&load, i);
  m_bNotifyPending.store(pending);
  OnAllObjectsLoaded(m_ObjectsLoaded);
}

void ResourceUser_t::FinishRequesting() {
  bool complete;
  {
    ThreadMutexLock_c lock(m_UserLock);
    // Until this is set, arrivals cannot complete the set, even if the counts happen to match
    // between two requests.
    m_bAllRequested = true;
    m_bNotifyPending.store(true);
    complete = IsCompleteLocked();
  }
  // Covers the case that everything arrived before this call. Otherwise the last arrival runs the
  // hook, and the exchange keeps the two from both doing so.
  if (complete && m_bNotifyPending.exchange(false)) OnAllObjectsLoaded(m_ObjectsLoaded);
}

bool ResourceUser_t::AreAllObjectsLoaded() {
  ThreadMutexLock_c lock(m_UserLock);
  // False before FinishRequesting, even when everything asked for so far has arrived.
  return IsCompleteLocked();
}

void ResourceUser_t::ReleaseObjects() {
  LoadedMap_t loaded;
  {
    ThreadMutexLock_c lock(m_UserLock);
    if (!m_ObjectsRequested.empty())
      vkAssertMsg(IsCompleteLocked(), "m_ObjectsRequested.empty() || AreAllObjectsLoaded()");
    // Moved out so that the objects are released after the lock; clearing the flag below opens the
    // user for a new round of requests.
    loaded.swap(m_ObjectsLoaded);
    m_ObjectsRequested.clear();
    m_bAllRequested = false;
  }
}

uint32_t ResourceUser_t::GetRequestedCount() {
  ThreadMutexLock_c lock(m_UserLock);
  return static_cast<uint32_t>(m_ObjectsRequested.size());
}

uint32_t ResourceUser_t::GetLoadedCount() {
  ThreadMutexLock_c lock(m_UserLock);
  // Includes resources that failed, which are stored as null.
  return static_cast<uint32_t>(m_ObjectsLoaded.size());
}

void SignallingResourceUser_t::ObjectLoaded(const ResourceID_t& id, Ptr_c<RDBObject_t> object) {
  // Emitted before the base records the outcome, so listeners hear of the last object before
  // OnAllObjectsLoaded runs. It must also come before object is moved away.
  m_ObjectLoadedSignal.Emit(id, object);
  ResourceUser_t::ObjectLoaded(id, std::move(object));
}

void SignallingResourceUser_t::ObjectFailed(const ResourceID_t& id, Ptr_c<RDBObject_t> object) {
  // Listeners receive the failed object itself, while the base class stores null for it.
  m_ObjectFailedSignal.Emit(id, object);
  ResourceUser_t::ObjectFailed(id, std::move(object));
}
