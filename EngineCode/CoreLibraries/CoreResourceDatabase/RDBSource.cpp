/*
 * Supplies the defaults of a source that overrides little: no instance lists, streams or names,
 * and a range cut out of a whole fetch. The request queue is first in, first out under
 * m_QueueLock; PostProcessJob adds to it when no job manager takes the work, and Run empties it
 * through PopNextRequest. The timer adds its figures to the source's atomic counters, so fetches
 * on several threads can be timed at once.
 */
#include "CoreResourceDatabase/RDBSource.h"

#include "CoreIO/File/IOBuffer.h"
#include "CoreResourceDatabase/ResourceBuffer.h"
#include "CoreTech/CoreTask/ThreadUtils.h"
#include "Platform/Kernel/Clock.h"

RDBSource_c::RDBSource_c() = default;

// The derived part is already gone here, so a thread still running would reach only the base's
// virtual methods.
RDBSource_c::~RDBSource_c() { Stop(); }

uint32_t RDBSource_c::ListInstancesOfType(uint32_t, IOBuffer&) { return 0; }
uint32_t RDBSource_c::OpenStream(ResourceStream_c&) { return 0; }
uint32_t RDBSource_c::ReadStream(ResourceStream_c&, void*, uint32_t) { return 0; }
void RDBSource_c::CloseStream(ResourceStream_c&) {}
bool RDBSource_c::FindResourceByName(const char*, ResourceID_t*, uint32_t) { return false; }
bool RDBSource_c::GetResourceName(const ResourceID_t&, String&) { return false; }

uint32_t RDBSource_c::FetchResourceRange(const ResourceID_t& id, IOBuffer& out, uint32_t requestFlags, uint32_t offset,
                                         uint32_t size) {
  ResourceBufferHandle_t whole;
  const uint32_t result = FetchResource(id, *whole, requestFlags);
  if (result != RDBFETCH_Fetched) return result;
  const uint64_t total = whole->GetSize();
  // Nothing lies at or past the end: a failure rather than an empty success.
  if (offset >= total) return RDBFETCH_Failed;
  // Comparing with what is left avoids a sum of offset and size that could overflow. With a total
  // of 100, offset 90 and size 20, the 10 bytes left are copied.
  const uint64_t count = size > total - offset ? total - offset : size;
  out.Write(whole->GetData() + offset, static_cast<uint32_t>(count));
  out.Seek(0, 0);
  return RDBFETCH_Fetched;
}

uint32_t RDBSource_c::GetPendingRequestCount() {
  ThreadMutexLock_c lock(m_QueueLock);
  return static_cast<uint32_t>(m_cRequestQueue.size());
}

Ptr_c<ResourceRequest_c> RDBSource_c::PopNextRequest() {
  ThreadMutexLock_c lock(m_QueueLock);
  if (m_cRequestQueue.empty()) return Ptr_c<ResourceRequest_c>();
  Ptr_c<ResourceRequest_c> request = std::move(m_cRequestQueue.front());
  m_cRequestQueue.pop_front();
  return request;
}

namespace {
uint64_t MicrosecondsNow() { return static_cast<uint64_t>(vkKernel_n::MonotonicMicroseconds()); }
}  // namespace

RDBSource_c::SyncFetchTimer_c::SyncFetchTimer_c(RDBSource_c& source, bool active)
    : m_Source(source), m_bActive(active) {
  if (!m_bActive) return;
  m_Source.m_nSyncFetchCount.fetch_add(1);
  m_nStartUs = MicrosecondsNow();
}

RDBSource_c::SyncFetchTimer_c::~SyncFetchTimer_c() {
  if (!m_bActive) return;
  m_Source.m_nSyncFetchBytes.fetch_add(m_nBytes);
  // Each fetch is rounded down on its own: 1999 microseconds add 1, and two fetches of 900 add
  // nothing.
  m_Source.m_nSyncFetchMilliseconds.fetch_add(static_cast<uint32_t>((MicrosecondsNow() - m_nStartUs) / 1000));
}
