// The request service every source has: the source thread's loop, posting and
// serving one request with its retries.

#include "CoreResourceDatabase/RDBSource.h"

#include <new>

#include "CoreDebug/Assert.h"
#include "CoreDebug/DebugPrint.h"
#include "CoreMemoryManager/CodeName.h"
#include "CoreResourceDatabase/ResourceBuffer.h"
#include "CoreResourceDatabase/ResourceHost.h"
#include "CoreTech/CoreTask/JobManager.h"
#include "CoreTech/CoreTask/ThreadUtils.h"

namespace {
const char k_Channel[] = "ResourceManager";
constexpr uint32_t k_nIdleWaitMs = 1000;
// A failed fetch ends the request only when the attempt count goes above this value, so a count of
// 5 still gets another try and 6 does not.
constexpr uint32_t k_nMaxAttempts = 5;
constexpr uint32_t k_nMarkOutOfDateAttempt = 3;

// Carries the source and request through the job manager's void* argument. Whoever ends up with
// the record deletes it: ProcessRequestJob after serving it, or PostProcessJob when no job could
// be queued.
struct ProcessRequestJob_s {
  RDBSource_c* m_pSource;
  Ptr_c<ResourceRequest_c> m_pRequest;
};

// Tests the log channel first, so that neither the text nor the chain of requesters is built when
// nobody will see it. Without a manager only the first line is printed, and null identities (0:0)
// in the chain are left out.
void ReportMissing(const ResourceID_t& id) {
  if (!dbShouldPrint(DB_DATAERROR, k_Channel)) return;
  String text =
      String::Formatted("RDBSource_c::ProcessRequest. Resource %u:%u does not exist in any available RDB sources.\n",
                        id.m_nType, id.m_nInstance);
  if (ResourceHost_i* manager = ResourceHost_i::Get())
    for (const ResourceID_t& by : manager->GetRequestedByChain(id))
      if (by.m_nType != 0 || by.m_nInstance != 0)
        text += String::Formatted("  Requested by -> [%u:%u]\n", by.m_nType, by.m_nInstance);
  dbPrint(DB_DATAERROR, k_Channel, "%s", text.GetCString());
}
}  // namespace

int RDBSource_c::Run() {
  CodeNameScope_c codeName(e_CodeName_ResourceManagerRDBSource);
  while (!IsStopRequested()) {
    if (Ptr_c<ResourceRequest_c> request = PopNextRequest()) {
      // Once AddJob has returned true the record belongs to the worker, which may already have
      // deleted it, so nothing here may touch it afterwards.
      auto* job = new ProcessRequestJob_s{this, std::move(request)};
      // Without a job manager the thread serves the request itself.
      if (!JobManager_c::AddJob(&ProcessRequestJob, job, 0, e_AnyThread)) ProcessRequestJob(job);
      // Goes straight back for the next request, so a backlog is drained without waiting, with a
      // stop request still noticed between two of them.
      continue;
    }
    // Woken by Stop and by new work; without a wake event Wait fails at once,
    // and the sleep keeps the loop from spinning.
    if (!AutoResetEvent::Wait(k_nIdleWaitMs) && !AutoResetEvent::IsCreated()) SleepMilliseconds(10);
  }
  return 0;
}

// False does not mean that the request was lost: it then waits in m_cRequestQueue instead of in a
// job.
bool RDBSource_c::PostProcessJob(Ptr_c<ResourceRequest_c> request, int thread) {
  auto* job = new ProcessRequestJob_s{this, std::move(request)};
  if (JobManager_c::AddJob(&ProcessRequestJob, job, 0, thread)) return true;
  // No job manager to take it: the source thread serves it from the queue, so
  // that a request posted again from inside its processing does not recurse.
  {
    ThreadMutexLock_c lock(m_QueueLock);
    m_cRequestQueue.push_back(std::move(job->m_pRequest));
  }
  delete job;
  // Set comes after the push, so that the woken thread finds the request in the queue.
  AutoResetEvent::Set();
  return false;
}

void RDBSource_c::ProcessRequestJob(void* data) {
  auto* job = static_cast<ProcessRequestJob_s*>(data);
  {
    CodeNameScope_c codeName(e_CodeName_ResourceManagerRDBSource);
    if (job->m_pSource) job->m_pSource->ProcessRequest(job->m_pRequest);
  }
  delete job;
}

bool RDBSource_c::PostRequest(Ptr_c<ResourceRequest_c> request) {
  if (request->AnyFlagsSet(RESMNGRFLAG_SyncLoad))
    ProcessRequest(std::move(request));
  else
    PostProcessJob(std::move(request), e_ResourceThread);
  return true;
}

// The buffer starts with this call's own reference, given back at the end or before a retry is
// posted. PostRequest is handed a copy of the pointer, so `request` and `id` stay usable here
// after it.
void RDBSource_c::ProcessRequest(Ptr_c<ResourceRequest_c> request) {
  ResourceHost_i* manager = ResourceHost_i::Get();
  const bool sync = request->AnyFlagsSet(RESMNGRFLAG_SyncLoad);
  ResourceBuffer* buffer = manager ? manager->AcquireResourceBuffer() : nullptr;
  if (buffer == nullptr) {
    // A SyncLoad request is not posted again: PostRequest would serve it at once on this thread
    // and recurse into this method.
    if (!sync) PostRequest(request);
    return;
  }
  Ptr_c<RDBObject_t> object = request->GetObject();
  const ResourceID_t& id = request->GetIdentity();
  const uint32_t flags = request->GetFlags();
  bool notFound = false;
  // Only a failed SyncLoad request goes round again; each other outcome leaves the loop, and a
  // later attempt then runs as a new job.
  for (;;) {
    object->SetState(e_RDBObjectFetching);
    uint32_t result = request->HasRange()
                          ? FetchResourceRange(id, *buffer, flags, request->GetRangeOffset(), request->GetRangeSize())
                          : FetchResource(id, *buffer, flags);
    if (result == RDBFETCH_DownloadPending) {
      vkAssertMsg(!sync, "!(request->AnyFlagsSet(RESMNGRFLAG_SyncLoad))");
      // Bytes that are already in the buffer are good enough to load, even with a download still
      // under way.
      if (buffer->GetSize() != 0) {
        result = RDBFETCH_Fetched;
      } else {
        // The state is set before posting, since another thread may take the request at once and
        // set its own state on the object.
        object->SetState(e_RDBObjectIdle);
        PostRequest(request);
        break;
      }
    }
    if (result == RDBFETCH_Fetched) {
      buffer->Seek(0, 0);
      m_nTotalBytesFetched += buffer->GetSize();
      object->SetDataSize(buffer->GetSize());
      object->SetState(e_RDBObjectFetched);
      // The load record needs a reference of its own, because the one taken at the top is released
      // at the end of this method.
      buffer->AddRef();
      manager->LoadObject(new RDBLoadRecord_s{object, buffer});
      break;
    }
    if (result == RDBFETCH_Failed) {
      ++m_nRetryCount;
      const uint32_t attempts = request->IncrementAttempts();
      // For counts 1 to 6 in turn: 1 and 2 retry, 3 first calls WriteIndexEntry and retries if
      // that succeeds, 4 and 5 retry, and 6 ends as not found.
      if (attempts > k_nMaxAttempts) {
        notFound = true;
        break;
      }
      // Halfway, the stored copy is suspect: have it fetched anew.
      if (attempts == k_nMarkOutOfDateAttempt && !manager->WriteIndexEntry(id)) {
        notFound = true;
        break;
      }
      if (sync) continue;
      buffer->Release();
      // The buffer is given back before the retry is posted, and the null keeps the final Release
      // from dropping the reference twice.
      buffer = nullptr;
      PostRequest(request);
      break;
    }
    if (result == RDBFETCH_OutOfRange) {
      // Another attempt gives the same answer, and the stored copy is not at fault.
      if (dbShouldPrint(DB_DATAERROR, k_Channel))
        dbPrint(DB_DATAERROR, k_Channel,
                "RDBSource_c::ProcessRequest. Range at %u lies past the end of resource %u:%u.\n",
                request->GetRangeOffset(), id.m_nType, id.m_nInstance);
      notFound = true;
      break;
    }
    if (result == RDBFETCH_NotInSource || result == RDBFETCH_NotFound) {
      ++m_nNotFoundCount;
      if (!request->AnyFlagsSet(RESMNGRFLAG_NoMissingReport)) ReportMissing(id);
      notFound = true;
    }
    break;
  }
  if (notFound) {
    object->SetState(e_RDBObjectNotFound);
    // Complete is not even tried when the owner's thread has to be told; the request then goes to
    // the manager's finished list, as it does when Complete returns false. The manager cannot be
    // null here, since the buffer came from it.
    if (request->AnyFlagsSet(RESMNGRFLAG_NotifyOnOwnerThread) || !request->Complete())
      manager->AddFinishedRequest(request);
  }
  if (buffer) buffer->Release();
}
