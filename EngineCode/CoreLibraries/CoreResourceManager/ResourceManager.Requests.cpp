// The request side of the resource manager that the sources and requests rely
// on: dispatching requests to the sources, the finished list and its processing
// pass, object loading from fetched bytes, load tracking and reloads.

#include "CoreDebug/Assert.h"
#include "CoreDebug/DebugPrint.h"
#include "CPUMeter/CPUMeter.h"
#include "CoreResourceManager/RDBSource.h"
#include "CoreResourceManager/ResourceBuffer.h"
#include "CoreResourceManager/ResourceManager.h"
#include "CoreTech/CoreTask/ThreadUtils.h"
#include "CoreUtils/DeltaTimer.h"

namespace {
const char k_Channel[] = "ResourceManager";
constexpr int32_t k_nDirectDispatchLimit = 100;
constexpr int32_t k_nDeferredPerUpdate = 100;
constexpr uint32_t k_nFinishedPerUpdate = 102;
constexpr uint64_t k_nUpdateBudgetMs = 10000;
constexpr uint32_t k_nUpdateMeterSample = 5;
}  // namespace

ResourceManager_c::LoadRecord_s::~LoadRecord_s() {
  if (m_pBuffer) m_pBuffer->Release();
}

void ResourceManager_c::PostRequest(Ptr_c<ResourceRequest_c> request) {
  if (request->AnyFlagsSet(RESMNGRFLAG_SyncLoad) || m_nRequestsThisUpdate.load() <= k_nDirectDispatchLimit)
    QueueRequest(std::move(request));
  else
    m_DeferredRequests.push(std::move(request));
}

void ResourceManager_c::QueueRequest(Ptr_c<ResourceRequest_c> request) {
  m_nRequestsThisUpdate.fetch_add(1);
  for (uint32_t i = 0; i < m_cSources.Size(); ++i)
    if (m_cSources[i]->PostRequest(request)) return;
  const ResourceID_t& id = request->GetIdentity();
  if (!request->AnyFlagsSet(RESMNGRFLAG_NoMissingReport))
    dbPrintError(k_Channel, "ResourceManager_c::QueueRequest. Resource %u:%u does not exist in any available RDB sources.\n",
                 id.m_nType, id.m_nInstance);
  request->GetObject()->SetState(e_RDBObjectNotFound);
  if (request->AnyFlagsSet(RESMNGRFLAG_NotifyOnOwnerThread) || !request->Complete()) AddFinishedRequest(request);
}

void ResourceManager_c::AddFinishedRequest(Ptr_c<ResourceRequest_c> request) {
  ThreadMutexLock_c lock(m_FinishedLock);
  m_cFinished.PushBack(std::move(request));
}

bool ResourceManager_c::Update() {
  ThreadMutexLock_c update(m_UpdateLock);
  const bool owner = IsOwnerThread();
  if (owner) MarkBlockingCall(true);
  CPUMeterScope_t meter(k_nUpdateMeterSample);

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

void ResourceManager_c::LoadObject(LoadRecord_s* record) {
  Ptr_c<RDBObject_t> object = record->m_pObject;
  Ptr_c<ResourceRequest_c> request;
  {
    ThreadMutexLock_c lock(m_Lock);
    request = object->m_pRequest;
  }
  SetThreadLoadingResource(object->GetIdentity());
  object->SetState(object->LoadFromBuffer(*record->m_pBuffer) ? e_RDBObjectLoaded : e_RDBObjectLoadFailed);
  if (request && (request->AnyFlagsSet(RESMNGRFLAG_NotifyOnOwnerThread) || !request->Complete()))
    AddFinishedRequest(request);
  delete record;
  SetThreadLoadingResource(ResourceID_t::zero());
}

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

void ResourceManager_c::RecordRequestedBy(const ResourceID_t& id) {
  const ResourceID_t by = GetThreadLoadingResource();
  ThreadMutexLock_c lock(m_LoadTrackingLock);
  m_RequestedBy[id] = by;
}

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
