#pragma once
// The request service of one local source: fetching a resource's bytes from
// its data file, checking and decoding them, ranges and streams in place, the
// downloads a missing or damaged copy asks for, and the request batch the
// source thread drains in disk order.
//
// A location is copied under the source lock in the same locked step as its
// look-up and the read of its bytes, so that an index rebuilt in between
// cannot make the read use a stale place. Decoding runs outside the lock; no
// source lock is held across a synchronous download (its insertion takes the
// lock on a completion thread). The index stays the source's, reached through
// RDBRequestHost_i; the bytes are read through the source's RDBDataFileSet_c.

#include <atomic>
#include <cstdint>
#include <deque>

#include "CoreResourceDatabase/RDBRecords.h"
#include "CoreResourceDatabase/RDBSource.h"

class IOBuffer;
class RDBDataFileSet_c;
class RDBDownloadQueue_c;
class ResourceStream_c;

// What the request service asks of the source whose index it serves.
class RDBRequestHost_i {
 public:
  // Under the source lock: the location serving `id` (an entry marked
  // Duplicate counts as absent), or null.
  virtual RDBLocation* FindServingLocation(const ResourceID_t& id) = 0;
  // Under the source lock: whether the index has no entry.
  virtual bool IsIndexEmpty() = 0;
  // Where the source sends its downloads.
  virtual RDBDownloadQueue_c& GetDownloadQueue() = 0;

 protected:
  ~RDBRequestHost_i() = default;
};

class RDBRequestService_c {
 public:
  static constexpr uint32_t k_nMaxFallbackDepth = 4;

  // `source` is the source served (its lock is the source lock); `queueLock`
  // and `queue` are its request queue, which the batch takes whole.
  RDBRequestService_c(RDBSource_c& source, RDBRequestHost_i& host, RDBDataFileSet_c& files, ThreadMutex_c& queueLock,
                      std::deque<Ptr_c<ResourceRequest_c>>& queue)
      : m_Source(source), m_Host(host), m_Files(files), m_QueueLock(queueLock), m_cRequestQueue(queue) {}
  RDBRequestService_c(const RDBRequestService_c&) = delete;
  RDBRequestService_c& operator=(const RDBRequestService_c&) = delete;

  // Reads, checks and decodes the stored copy; a missing or out-of-date copy
  // asks for a download (waited for with RESMNGRFLAG_SyncLoad, else 3). A
  // fallback location serves the resource it names, `depth` hops deep so far,
  // at most k_nMaxFallbackDepth; a deeper (or looping) chain fails with 2.
  uint32_t Fetch(const ResourceID_t& id, IOBuffer& out, uint32_t requestFlags, uint32_t depth);
  // The resource from `offset` to its end, decompressed but neither checked
  // nor decoded. An offset at or past the end fails (2).
  uint32_t FetchRange(const ResourceID_t& id, IOBuffer& out, uint32_t requestFlags, uint32_t offset);
  // 1 opened over the data file, 2 a download was asked for, 0 not available.
  uint32_t OpenStream(ResourceStream_c& stream, uint32_t depth);
  // Decompresses `out` in place, checks its MD5 against the location's and
  // decodes the record envelope; a mismatch asks for a fresh download (2).
  uint32_t DecodeLocalResource(const ResourceID_t& id, IOBuffer& out, const RDBLocation& location,
                               uint32_t requestFlags);

  // The batch's remainder and the queue, under the queue lock.
  uint32_t GetPendingRequestCount();
  // The front of the batch; an empty batch first takes the whole queue and
  // sorts it by place on disk (CompareRequestsByPlace). The source thread alone.
  Ptr_c<ResourceRequest_c> PopNextRequest();
  // a before b: a has a stored location and b has none, or a's (file, offset) is lower.
  static bool CompareRequestsByPlace(const Ptr_c<ResourceRequest_c>& a, const Ptr_c<ResourceRequest_c>& b);

 private:
  // Reads the stored bytes of a location into `out`; under the source lock.
  bool ReadStoredCopy(const RDBLocation& location, IOBuffer& out);
  // Looks the resource up and reads its current stored copy in one locked step,
  // copying its location; false when it has none or the read fails.
  bool ReadCurrentCopy(const ResourceID_t& id, IOBuffer& out, RDBLocation& location);
  // Decompresses `out` and keeps the bytes from `offset` on, at position 0.
  static uint32_t ExtractWindow(IOBuffer& out, uint32_t offset);
  // The download queue's RequestDownload for the resource's current location,
  // looked up under the source lock (released first for a synchronous
  // download); false without a manager or a location. With `arrived`, a copy
  // that became current since the caller found none (an insertion finished
  // meanwhile), or, with `damaged`, one that replaced the damaged copy the
  // caller read, is not requested again: true, with *arrived set.
  bool RequestDownloadFor(const ResourceID_t& id, uint32_t extraFlags, bool* arrived = nullptr,
                          const RDBLocation* damaged = nullptr);

  RDBSource_c& m_Source;
  RDBRequestHost_i& m_Host;
  RDBDataFileSet_c& m_Files;
  ThreadMutex_c& m_QueueLock;
  std::deque<Ptr_c<ResourceRequest_c>>& m_cRequestQueue;
  // Taken from the queue by the source thread alone.
  std::deque<Ptr_c<ResourceRequest_c>> m_cRequestBatch;
  std::atomic<uint32_t> m_nBatchPending{0};
};
