// The local source's request service entry points: the look-ups and the
// posting of requests are the index's; fetches, streams and the request batch
// are m_Requests' (RDBRequestService_c).

#include "CoreResourceDatabase/LocalRDBSource.h"

#include "CoreDebug/Assert.h"
#include "CoreResourceDatabase/RDBDownloadQueue.h"

// Answers look-ups from the index and passes fetches, streams and decoding on to m_Requests.
// Posting is the one step that decides something here: under the source lock it ties the request
// to its index location, refuses what this source cannot serve and asks for a download of a
// missing or stale copy, then leaves the queueing to the base class.
bool LocalRDBSource_c::HasResource(const ResourceID_t& id) {
  uint32_t position;
  return FindIndex(id, position);
}

uint32_t LocalRDBSource_c::FetchResource(const ResourceID_t& id, IOBuffer& out, uint32_t requestFlags) {
  return m_Requests.Fetch(id, out, requestFlags, 0);
}

uint32_t LocalRDBSource_c::FetchResourceRange(const ResourceID_t& id, IOBuffer& out, uint32_t requestFlags,
                                              uint32_t offset, uint32_t) {
  return m_Requests.FetchRange(id, out, requestFlags, offset);
}

uint32_t LocalRDBSource_c::OpenStream(ResourceStream_c& stream) { return m_Requests.OpenStream(stream, 0); }

uint32_t LocalRDBSource_c::DecodeLocalResource(const ResourceID_t& id, IOBuffer& out, const RDBLocation& location,
                                               uint32_t requestFlags) {
  return m_Requests.DecodeLocalResource(id, out, location, requestFlags);
}

bool LocalRDBSource_c::PostRequest(Ptr_c<ResourceRequest_c> request) {
  const ResourceID_t id = request->GetIdentity();
  {
    // The lock covers only the index checks and is released before the base class takes the
    // request.
    ThreadMutexLock_c lock(*this);
    if (m_Table.Indices().IsEmpty()) return false;
    uint32_t position;
    // An unknown key is not refused: it skips these checks and is posted without a location set
    // here.
    if (FindIndex(id, position)) {
      RDBIndex_s* index = m_Table.GetIndexAt(position);
      RDBLocation* location = position < m_Table.Locations().Size() ? &m_Table.Locations()[position] : nullptr;
      vkAssertMsg(index != nullptr && location != nullptr, "localRdbIndex != NULL && localRdbLocation != NULL");
      if (location == nullptr) return false;
      request->m_pLocation = location;
      if (location->m_nFlags & RDBLOCATIONFLAG_Duplicate) return false;
      // A stale copy in file 3 is requested again and the request still posted, without waiting
      // for the download; a read-only source returns false instead.
      if (location->m_nRDBFile == RDBLOCATIONFILEINDEX_Invalid ||
          (location->m_nFlags & RDBLOCATIONFLAG_OutOfDate) != 0) {
        if (!IsWriteable()) return false;
        GetDownloadQueue().RequestDownload(id, *location, 0, 0);
      }
    }
  }
  return RDBSource_c::PostRequest(std::move(request));
}
