// The request side of the resource manager: object requests and their walk
// over the object cache, dispatching requests to the sources, the finished
// list and its processing pass, object loading from fetched bytes, load
// tracking, reloads and the byte fetches with a callback or into a stream.

#include "CoreResourceManager/ResourceManager.h"

#include <mutex>
#include <shared_mutex>

#include "CPUMeter/CPUMeter.h"
#include "CoreDebug/Assert.h"
#include "CoreDebug/DebugPrint.h"
#include "CoreIO/BinaryStream/BinaryStream.h"
#include "CoreResourceDatabase/LocalRDBSource.h"
#include "CoreResourceDatabase/RDBSource.h"
#include "CoreResourceDatabase/ResourceBuffer.h"
#include "CoreTech/CoreTask/JobManager.h"
#include "CoreTech/CoreTask/Thread.h"
#include "CoreTech/CoreTask/ThreadUtils.h"
#include "CoreUtils/DeltaTimer.h"

namespace {
// An object request is resolved against the cache, where it finds a settled object, joins a load
// in flight or creates an object with a new request. New requests go to the first source that
// accepts them, or wait in a deferred queue once too many were sent since the last update. Fetched
// bytes come back through LoadObject, and requests that cannot complete on the spot go to the
// finished list, which Update works off. Update must therefore keep running, also on the owner
// thread for requests flagged to notify there. m_Lock guards the object map; the finished list has
// its own lock.
const char k_Channel[] = "ResourceManager";
// The counter is tested before it goes up, so 101 requests go out directly and the next
// asynchronous one is deferred.
constexpr int32_t k_nDirectDispatchLimit = 100;
constexpr int32_t k_nDeferredPerUpdate = 100;
constexpr uint32_t k_nFinishedPerUpdate = 102;
constexpr uint64_t k_nUpdateBudgetMs = 10000;
constexpr uint32_t k_nUpdateMeterSample = 5;
// The next save needs a strictly later time, so two rounds lie at least 62 seconds apart.
constexpr uint32_t k_nIndexSaveIntervalSeconds = 61;
constexpr uint32_t k_nSyncWaitSliceMs = 50;
constexpr uint32_t k_nStreamHeaderSize = 12;

// The next time (calendar seconds) at which an update queues the index saves.
std::atomic<uint64_t> g_nNextIndexSave{0};

// Emits the begin signal now and the end signal when the scope ends.
class SyncWorkScope_c {
 public:
  SyncWorkScope_c(ResourceManager_c& manager, bool busy) : m_Manager(manager), m_bBusy(busy) {
    if (m_bBusy) m_Manager.m_SyncWorkBeginSignal.Emit();
  }
  ~SyncWorkScope_c() {
    if (m_bBusy) m_Manager.m_SyncWorkEndSignal.Emit();
  }
  SyncWorkScope_c(const SyncWorkScope_c&) = delete;
  SyncWorkScope_c& operator=(const SyncWorkScope_c&) = delete;

 private:
  ResourceManager_c& m_Manager;
  bool m_bBusy;
};
}  // namespace

Ptr_c<RDBObject_t> ResourceManager_c::RequestPrivate(const ResourceID_t& id, Ptr_c<ResourceUser_t> user, uint32_t flags,
                                                     Ptr_c<RDBObject_t> parent, int32_t loadParameter, uint32_t extra1,
                                                     uint32_t extra2) {
  return Request(id, std::move(user), flags | RESMNGRFLAG_Private, std::move(parent), loadParameter, extra1, extra2);
}

// Returns null when the type is not registered, or when RESMNGRFLAG_RequireLoaded is set and a
// synchronous load did not end ready or an earlier load failed. An asynchronous request returns
// its object before the load is done, whatever that flag says.
Ptr_c<RDBObject_t> ResourceManager_c::Request(const ResourceID_t& id, Ptr_c<ResourceUser_t> user, uint32_t flags,
                                              Ptr_c<RDBObject_t> parent, int32_t loadParameter, uint32_t extra1,
                                              uint32_t extra2) {
  ResourceID_t resolved = id;
  // A replacement is looked up with the alternate type already applied; HasResource uses the same
  // order, so both ask for the same id.
  ApplyAlternateType(resolved);
  ApplyReplacement(resolved);
  const uint64_t start = GetSystemTimeMs();
  if (m_bForceSyncLoads) flags |= RESMNGRFLAG_SyncLoad;
  SyncWorkScope_c busy(*this, (flags & RESMNGRFLAG_SyncLoad) != 0 && !JobManager_c::IsJobThread());

  Ptr_c<RDBObject_t> object;
  Ptr_c<ResourceRequest_c> request;
  // flags and parent go in by reference: joining a load on behalf of a synchronous parent adds
  // RESMNGRFLAG_SyncLoad, which the switch below then reads.
  const uint32_t code =
      ResolveRequest(id, resolved, user, flags, parent, loadParameter, extra1, extra2, object, request);
  Ptr_c<RDBObject_t> result;
  switch (code) {
    case e_ResolveSyncRequest: {
      PostRequest(request);
      request = Ptr_c<ResourceRequest_c>();
      bool attached;
      {
        ThreadMutexLock_c lock(m_Lock);
        attached = static_cast<bool>(object->m_pRequest);
      }
      if (attached)
        vkAssertMsg(false, String::Formatted("rdbObj->m_pRequest == NULL: Failed to synchronously load: %u:%u.",
                                             id.m_nType, id.m_nInstance)
                               .GetCString());
      if (!(flags & RESMNGRFLAG_RequireLoaded) || object->GetState() == e_RDBObjectReady) {
        if (dbShouldPrint(DB_INFO0, k_Channel)) {
          const char* thread = GetCurrentThreadName();
          dbPrint(DB_INFO0, k_Channel, "Synchronous load of %u:%u in %s took %llums.\n", id.m_nType, id.m_nInstance,
                  thread ? thread : "", static_cast<unsigned long long>(GetSystemTimeMs() - start));
        }
        result = object;
      }
      break;
    }
    case e_ResolveAsyncRequest:
      dbPrint(DB_INFO0, k_Channel, "Requested resource %u:%u added to %squeue.\n", id.m_nType, id.m_nInstance,
              (flags & RESMNGRFLAG_NotifyOnOwnerThread) ? "main thread " : "");
      result = object;
      break;
    case e_ResolveUnregisteredType:
      ++m_nUnregisteredTypeRequests;
      break;
    case e_ResolveBeingLoaded:
      if (flags & RESMNGRFLAG_SyncLoad) {
        // Update puts a request with this flag back when it runs off the owner thread, so a
        // background thread waiting below depends on the owner thread to run its own update.
        if (object->AnyRequestFlagsSet(RESMNGRFLAG_NotifyOnOwnerThread) && !IsOwnerThread())
          vkAssertMsg(false, String::Formatted("Background thread requesting a sync-load of a resource previously "
                                               "requested with NeedMainThread. Id: %u:%u.",
                                               id.m_nType, id.m_nInstance)
                                 .GetCString());
        request = Ptr_c<ResourceRequest_c>();
        // The load in flight completes on other threads or in the update run here.
        for (;;) {
          {
            // The wait ends when the request is detached from the object. It is cut into slices of
            // 50 ms so that Update runs again in between.
            ThreadMutexLock_c lock(m_Lock);
            if (!object->m_pRequest) break;
          }
          Update();
          WaitForRequestDone(k_nSyncWaitSliceMs);
        }
      }
      result = object;
      break;
    case e_ResolveNoRequest:
      result = object;
      break;
    default: {
      const uint32_t state = object->GetState();
      // States from e_RDBObjectNotFound up to e_RDBObjectReady are final, with Ready the success
      // and the lower ones treated as failures. Outside that range the object is returned without
      // notifying anyone.
      if (state < e_RDBObjectNotFound || state > e_RDBObjectReady) {
        dbPrintError(k_Channel,
                     "Resource %d:%d has not completely loaded, but is no longer being processed by the resource "
                     "manager.\n",
                     int(id.m_nType), int(id.m_nInstance));
        result = object;
      } else if (state == e_RDBObjectReady) {
        dbPrint(DB_INFO2, k_Channel, "Notifying users resource %u:%u was already loaded successfully.\n", id.m_nType,
                id.m_nInstance);
        // No load follows that could notify later, so the callbacks run here on the calling
        // thread. A parent that is also the user is told once.
        if (user) user->ObjectLoaded(id, object);
        if (parent && parent.Get() != user.Get()) parent->ObjectLoaded(id, object);
        result = object;
      } else {
        dbPrint(DB_INFO2, k_Channel, "Notifying users resource %u:%u previously failed.\n", id.m_nType, id.m_nInstance);
        if (user) user->ObjectFailed(id, object);
        if (parent && parent.Get() != user.Get()) parent->ObjectFailed(id, object);
        if (!(flags & RESMNGRFLAG_RequireLoaded)) result = object;
      }
      break;
    }
  }
  if (result)
    vkAssertMsg(result->GetIdentity() != ResourceID_t::zero(), "rdbObj->GetIdentity() != ResourceID_t::zero()");
  return result;
}

// Lookup, creation and attaching the request happen under one hold of m_Lock, so two threads
// asking for the same shared id get one object and one request. A synchronous request comes back
// unposted, for Request to post after the lock is released; an asynchronous one is already posted.
uint32_t ResourceManager_c::ResolveRequest(const ResourceID_t& asked, const ResourceID_t& resolved,
                                           const Ptr_c<ResourceUser_t>& user, uint32_t& flags,
                                           Ptr_c<RDBObject_t>& parent, int32_t loadParameter, uint32_t extra1,
                                           uint32_t extra2, Ptr_c<RDBObject_t>& object,
                                           Ptr_c<ResourceRequest_c>& request) {
  RecordRequestedBy(asked);
  ThreadMutexLock_c lock(m_Lock);
  const bool isPrivate = (flags & RESMNGRFLAG_Private) != 0;
  Ptr_c<RDBObject_t> privateSlot;
  // operator[] inserts an empty entry on a miss, which the code below fills or, for an
  // unregistered type, erases. A private request works on a local slot, so it gets a new object
  // and leaves the map alone.
  Ptr_c<RDBObject_t>& slot = isPrivate ? privateSlot : m_Objects[resolved];

  if (slot) {
    ++m_nCacheHits;
    object = slot;
    object->Touch();
    request = object->m_pRequest;
    if (!request) return e_ResolveSettled;
    if (user) {
      dbPrint(DB_INFO0, k_Channel, "Requested resource %d:%d already being processed.\n", int(asked.m_nType),
              int(asked.m_nInstance));
      request->ClearFlags(RESMNGRFLAG_Abandoned);
      request->AddUser(user);
    }
    if (parent) {
      Ptr_c<ResourceRequest_c> parentRequest = parent->m_pRequest;
      if (parentRequest && parentRequest.Get() != request.Get()) {
        if (parentRequest->AnyFlagsSet(RESMNGRFLAG_SyncLoad)) flags |= RESMNGRFLAG_SyncLoad;
        request->AddToParent(parentRequest);
      }
    }
    return e_ResolveBeingLoaded;
  }

  ++m_nCacheMisses;
  slot = RDBObject_t::Create(resolved);
  if (!slot) {
    dbPrint(DB_ERROR, k_Channel, "RDB type %u has not been registered, instance %u\n", resolved.m_nType,
            resolved.m_nInstance);
    if (!isPrivate) m_Objects.erase(resolved);
    return e_ResolveUnregisteredType;
  }
  object = slot;
  ++m_nObjectsCreated;
  if (loadParameter != 0) object->SetLoadParameter(loadParameter);
  Ptr_c<ResourceRequest_c> parentRequest;
  if (parent) {
    parentRequest = parent->m_pRequest;
    // A parent with no load in flight that is also the user is dropped as parent, so that the
    // comparison below fails and it is added as a plain user.
    if (!parentRequest && static_cast<ResourceUser_t*>(parent.Get()) == user.Get()) parent = Ptr_c<RDBObject_t>();
  }
  if (flags & RESMNGRFLAG_ShortLived) object->SetLifetime(RDBObject_t::k_nShortLifetime);

  request = Ptr_c<ResourceRequest_c>::Adopt(new ResourceRequest_c(object, flags, parentRequest, extra1, extra2));
  if (!request) return e_ResolveNoRequest;
  // Also true when both are null, which keeps a null user from being added. A user that is the
  // loading parent is not added either, since the new request was already given the parent's
  // request.
  const bool userIsParent = static_cast<ResourceUser_t*>(parent.Get()) == user.Get();
  if (request->AnyFlagsSet(RESMNGRFLAG_SyncLoad)) {
    const bool owner = IsOwnerThread();
    if (owner) MarkBlockingCall(true);
    dbPrint(DB_INFO0, k_Channel, "Requested resource %u:%u being loaded synchronously.\n", asked.m_nType,
            asked.m_nInstance);
    if (!userIsParent) request->AddUser(user);
    // Otherwise the finished load would wait in the finished list for an update on the owner
    // thread, while Request expects it to be complete when PostRequest returns.
    request->ClearFlags(RESMNGRFLAG_NotifyOnOwnerThread);
    if (owner) MarkBlockingCall(false);
    return e_ResolveSyncRequest;
  }
  m_ObjectCreatedSignal.Emit(resolved);
  if (!userIsParent) request->AddUser(user);
  PostRequest(request);
  return e_ResolveAsyncRequest;
}

Ptr_c<RDBObject_t> ResourceManager_c::FindObject(const ResourceID_t& id) {
  ThreadMutexLock_c lock(m_Lock);
  const auto it = m_Objects.find(id);
  return it == m_Objects.end() ? Ptr_c<RDBObject_t>() : it->second;
}

void ResourceManager_c::ReloadUpdatedResources(const std::set<std::pair<uint32_t, uint32_t>>& resources) {
  // The pairs hold the instance first, the reverse of the ResourceID_t constructor.
  for (const auto& [instance, type] : resources) {
    const ResourceID_t id(type, instance);
    Ptr_c<RDBObject_t> object = FindObject(id);
    if (!object) continue;
    object->SetReloadMark();
    object->ResetLoadState();
    UnregisterObject(object);
    RequeueUpdatedResource(id);
  }
}

bool ResourceManager_c::HasResource(const ResourceID_t& asked) {
  ResourceID_t id = asked;
  ApplyAlternateType(id);
  ApplyReplacement(id);
  for (uint32_t i = 0; i < m_cSources.Size(); ++i)
    if (m_cSources[i]->IsEnabled() && m_cSources[i]->HasResource(id)) return true;
  return false;
}

bool ResourceManager_c::FetchResourceWithCallback(const ResourceID_t& id, FetchCallback_t callback, void* userData,
                                                  uint32_t flags) {
  vkAssertMsg(callback != nullptr, "pCallback");
  if (callback == nullptr) return false;
  ResourceBufferHandle_t buffer;
  if (!FetchResourceData(id, *buffer, flags)) return false;
  buffer->Seek(0, 0);
  return callback(*buffer, userData);
}

// Skips the first 12 bytes: a resource of 20 bytes gives a stream over 8, one of 12 an empty
// stream, and a shorter one null. The caller owns the returned stream.
BinaryStream* ResourceManager_c::FetchResourceAsStream(const ResourceID_t& id) {
  ResourceBufferHandle_t buffer;
  if (!FetchResourceData(id, *buffer, 0) || buffer->GetSize() < k_nStreamHeaderSize) return nullptr;
  auto* stream = new BinaryStream(buffer->GetData() + k_nStreamHeaderSize,
                                  static_cast<uint32_t>(buffer->GetSize() - k_nStreamHeaderSize));
  stream->SetNetworkByteOrder(false);
  return stream;
}

// The job runs some time after it was queued, when the manager or the source may be gone. The
// shared lock is held for the whole save, and data is compared with the current sources before
// use, so the pointer of a removed source is not followed.
void ResourceManager_c::SaveIndexJob(void* data) {
  std::shared_lock<std::shared_mutex> use(InstanceUseLock());
  ResourceManager_c* manager = GetInstance();
  if (manager == nullptr) return;
  for (uint32_t i = 0; i < manager->m_cSources.Size(); ++i)
    if (manager->m_cSources[i] == data) {
      static_cast<LocalRDBSource_c*>(manager->m_cSources[i])->SaveIndices(false);
      return;
    }
}

void ResourceManager_c::PostRequest(Ptr_c<ResourceRequest_c> request) {
  if (request->AnyFlagsSet(RESMNGRFLAG_SyncLoad) || m_nRequestsThisUpdate.load() <= k_nDirectDispatchLimit)
    QueueRequest(std::move(request));
  else
    m_DeferredRequests.push(std::move(request));
}

// Sources are asked in list order and the first to accept gets the request. With no taker the
// object is marked as not found before the request completes, so the outcome is already set by
// then.
void ResourceManager_c::QueueRequest(Ptr_c<ResourceRequest_c> request) {
  m_nRequestsThisUpdate.fetch_add(1);
  for (uint32_t i = 0; i < m_cSources.Size(); ++i)
    if (m_cSources[i]->PostRequest(request)) return;
  const ResourceID_t& id = request->GetIdentity();
  if (!request->AnyFlagsSet(RESMNGRFLAG_NoMissingReport))
    dbPrintError(k_Channel,
                 "ResourceManager_c::QueueRequest. Resource %u:%u does not exist in any available RDB sources.\n",
                 id.m_nType, id.m_nInstance);
  request->GetObject()->SetState(e_RDBObjectNotFound);
  if (request->AnyFlagsSet(RESMNGRFLAG_NotifyOnOwnerThread) || !request->Complete()) AddFinishedRequest(request);
}

void ResourceManager_c::AddFinishedRequest(Ptr_c<ResourceRequest_c> request) {
  ThreadMutexLock_c lock(m_FinishedLock);
  m_cFinished.PushBack(std::move(request));
}

// Passes are serialised by m_UpdateLock, which also covers m_cProcessing. Returns true when a
// request was put back because it could not complete in this pass; those left over by the count or
// time limit do not set it.
bool ResourceManager_c::Update() {
  ThreadMutexLock_c update(m_UpdateLock);
  const bool owner = IsOwnerThread();
  if (owner) MarkBlockingCall(true);
  CPUMeterScope_t meter(k_nUpdateMeterSample);

  const uint64_t now = CalendarNow();
  if (now > g_nNextIndexSave.load()) {
    for (uint32_t i = 0; i < m_cSources.Size(); ++i)
      if (m_cSources[i]->GetSourceKind() == RDBSOURCEKIND_Local)
        JobManager_c::AddJob(&SaveIndexJob, m_cSources[i], 0, e_ResourceThread);
    g_nNextIndexSave.store(now + k_nIndexSaveIntervalSeconds);
  }

  m_nRequestsThisUpdate.store(0);
  Ptr_c<ResourceRequest_c> deferred;
  while (m_nRequestsThisUpdate.load() < k_nDeferredPerUpdate && m_DeferredRequests.try_pop(deferred))
    QueueRequest(std::move(deferred));

  const uint64_t deadline = GetSystemTimeMs() + k_nUpdateBudgetMs;
  bool putBack = false;
  bool any;
  {
    ThreadMutexLock_c lock(m_FinishedLock);
    any = !m_cFinished.IsEmpty();
    if (any) {
      m_SyncWorkBeginSignal.Emit();
      // After the swap, other threads and code run from Complete can add finished requests while
      // this pass works on m_cProcessing.
      m_cFinished.Swap(m_cProcessing);
      vkAssert(m_cFinished.Size() == 0);
    }
  }
  if (any) {
    uint32_t handled = 0;
    for (uint32_t i = m_cProcessing.Size(); i-- > 0;) {
      Ptr_c<ResourceRequest_c>& request = m_cProcessing[i];
      if ((!owner && request->AnyFlagsSet(RESMNGRFLAG_NotifyOnOwnerThread)) || !request->Complete()) {
        AddFinishedRequest(request);
        putBack = true;
      }
      // Of 150 requests the pass handles indices 149 down to 48, which makes 102, and puts 47 down
      // to 0 back. The time is checked after a request, so at least one is handled.
      if (GetSystemTimeMs() > deadline || ++handled == k_nFinishedPerUpdate) {
        // The rest waits for the next pass, in the walk's direction.
        for (uint32_t j = i; j-- > 0;) AddFinishedRequest(m_cProcessing[j]);
        break;
      }
    }
    m_cProcessing.Clear(false);
    m_SyncWorkEndSignal.Emit();
  }
  if (owner) MarkBlockingCall(false);
  return putBack;
}

// Takes over the record and deletes it. The new state is set before the request completes; a
// request that must notify on the owner thread, or that cannot complete yet, goes to the finished
// list for Update.
void ResourceManager_c::LoadObject(LoadRecord_s* record) {
  Ptr_c<RDBObject_t> object = record->m_pObject;
  Ptr_c<ResourceRequest_c> request;
  {
    ThreadMutexLock_c lock(m_Lock);
    request = object->m_pRequest;
  }
  // Requests made from LoadFromBuffer on this thread are recorded as asked for by this object.
  SetThreadLoadingResource(object->GetIdentity());
  object->SetState(object->LoadFromBuffer(*record->m_pBuffer) ? e_RDBObjectLoaded : e_RDBObjectLoadFailed);
  if (request && (request->AnyFlagsSet(RESMNGRFLAG_NotifyOnOwnerThread) || !request->Complete()))
    AddFinishedRequest(request);
  delete record;
  SetThreadLoadingResource(ResourceID_t::zero());
}

// True when a new request was posted. A load in flight is flagged with RESMNGRFLAG_ReloadPending
// instead, and that case gives false, as does an id that is not cached.
bool ResourceManager_c::RequeueUpdatedResource(const ResourceID_t& asked) {
  ResourceID_t id = asked;
  ApplyAlternateType(id);
  ThreadMutexLock_c lock(m_Lock);
  const auto it = m_Objects.find(id);
  if (it == m_Objects.end() || !it->second) return false;
  Ptr_c<RDBObject_t> object = it->second;
  if (object->m_pRequest) {
    object->m_pRequest->SetFlags(RESMNGRFLAG_ReloadPending);
    return false;
  }
  Ptr_c<ResourceRequest_c> request =
      Ptr_c<ResourceRequest_c>::Adopt(new ResourceRequest_c(object, 0, Ptr_c<ResourceRequest_c>(), 0, 0));
  dbPrint(DB_INFO0, k_Channel, "Updated resource %u:%u added to queue.\n", id.m_nType, id.m_nInstance);
  PostRequest(request);
  return true;
}

// Keeps the alternate type only when an enabled source has the resource under it; otherwise the id
// comes back unchanged.
void ResourceManager_c::ApplyAlternateType(ResourceID_t& id) {
  if (!IsAlternateType(id.m_nType)) return;
  const uint32_t type = id.m_nType;
  id.m_nType = type | ResourceID_t::k_nAlternateTypeBit;
  for (uint32_t i = 0; i < m_cSources.Size(); ++i)
    if (m_cSources[i]->IsEnabled() && m_cSources[i]->HasResource(id)) return;
  id.m_nType = type;
}

ResourceID_t ResourceManager_c::GetThreadLoadingResource() {
  ThreadMutexLock_c lock(m_LoadTrackingLock);
  const auto it = m_LoadingByThread.find(GetCurrentThreadIdU32());
  return it == m_LoadingByThread.end() ? ResourceID_t() : it->second;
}

void ResourceManager_c::SetThreadLoadingResource(const ResourceID_t& id) {
  ThreadMutexLock_c lock(m_LoadTrackingLock);
  m_LoadingByThread[GetCurrentThreadIdU32()] = id;
}

// GetThreadLoadingResource takes the tracking lock itself, so it is called before the lock is
// taken here. A later request for the same id replaces the entry.
void ResourceManager_c::RecordRequestedBy(const ResourceID_t& id) {
  const ResourceID_t by = GetThreadLoadingResource();
  ThreadMutexLock_c lock(m_LoadTrackingLock);
  m_RequestedBy[id] = by;
}

// If loading A asked for B and loading B asked for C, the chain for C is B, A. The limit of two
// steps also ends the walk when entries point at each other.
std::vector<ResourceID_t> ResourceManager_c::GetRequestedByChain(const ResourceID_t& id) {
  std::vector<ResourceID_t> chain;
  ThreadMutexLock_c lock(m_LoadTrackingLock);
  ResourceID_t at = id;
  for (int step = 0; step < 2; ++step) {
    const auto it = m_RequestedBy.find(at);
    if (it == m_RequestedBy.end() || it->second == ResourceID_t::zero()) break;
    chain.push_back(it->second);
    at = it->second;
  }
  return chain;
}
