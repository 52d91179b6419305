#pragma once
// Base of every place resource bytes come from (the local database, a remote
// resource server). A source is a thread (Thread_c, with its wake event) and a
// lock (the ThreadMutex_c base, re-entrant): the source lock. The base never
// takes the source lock itself; each concrete source guards its own data with it.
//
// The flag word holds the base bits below and the concrete source's own bits.
// It is atomic, so that a flag set by one thread (ShuttingDown, by the manager)
// is seen by a walk running on another.
//
// Creators start the thread; the destructor stops it. A concrete source stops
// it in its own destructor already, before its members go.

#include <atomic>
#include <cstdint>
#include <deque>

#include "CorePtr/Ptr.h"
#include "CoreResourceDatabase/ResourceRequest.h"
#include "CoreString/String.h"
#include "CoreTech/CoreTask/Thread.h"
#include "CoreTech/CoreTask/ThreadMutex.h"
#include "CoreUtils/ResourceID.h"

class IOBuffer;
class RDBInsertion_c;
class ResourceRequest_c;
class ResourceStream_c;

enum RDBSourceFlags_e : uint32_t {
  RDBSOURCEFLAG_Unnamed1 = 0x1,   // set by the constructor; no behaviour depends on it
  RDBSOURCEFLAG_Enabled = 0x2,    // the manager asks this source for resources
  RDBSOURCEFLAG_Writeable = 0x4,  // the source accepts inserted resources
  RDBSOURCEFLAG_ShuttingDown = 0x8,
  RDBSOURCEFLAG_Unnamed200 = 0x200,  // tested by the manager on local sources; set by nothing
  RDBSOURCEFLAG_Unnamed400 = 0x400,  // a local source's data-file creation failed
};

// Answers of GetSourceKind.
enum RDBSourceKind_e : uint32_t {
  RDBSOURCEKIND_Base = 0,
  RDBSOURCEKIND_Server = 1,
  RDBSOURCEKIND_Local = 2,
};

// Results of FetchResource and FetchResourceRange, for every source.
enum RDBFetchResult_e : uint32_t {
  RDBFETCH_Fetched = 0,          // the bytes are in the buffer, decoded
  RDBFETCH_NotInSource = 1,      // this source does not have the resource
  RDBFETCH_Failed = 2,           // a later attempt may succeed
  RDBFETCH_DownloadPending = 3,  // a download is under way; the buffer may be empty
  RDBFETCH_NotFound = 4,         // counts as 1
  RDBFETCH_OutOfRange = 5,       // the range starts at or past the resource's end: final, never retried
};

// Request flag: hand back the bytes as stored, without decompressing them first.
constexpr uint32_t RESMNGRFLAG_Raw = 0x40;

class RDBSource_c : public Thread_c, public ThreadMutex_c {
 public:
  // The thread is not started (the concrete source starts it); flags 0x1.
  RDBSource_c();
  // Stops the thread (when the concrete source has not already).
  ~RDBSource_c() override;
  RDBSource_c(const RDBSource_c&) = delete;
  RDBSource_c& operator=(const RDBSource_c&) = delete;

  virtual uint32_t GetSourceKind() const { return RDBSOURCEKIND_Base; }
  // The insertion of a source that stores downloaded bytes; null for the others.
  virtual RDBInsertion_c* GetInsertion() { return nullptr; }
  virtual bool HasResource(const ResourceID_t& id) = 0;
  // One of RDBFetchResult_e.
  virtual uint32_t FetchResource(const ResourceID_t& id, IOBuffer& out, uint32_t requestFlags) = 0;
  // `size` bytes from `offset` (cut at the resource's end) into `out` at its
  // position, `out` then at 0. The base fetches the whole resource and copies
  // the range; an offset at or past the end is a failure (2) and copies nothing.
  virtual uint32_t FetchResourceRange(const ResourceID_t& id, IOBuffer& out, uint32_t requestFlags, uint32_t offset,
                                      uint32_t size);
  // Writes the instances of the type to `out` as u32 words; the count. The base has none.
  virtual uint32_t ListInstancesOfType(uint32_t type, IOBuffer& out);
  virtual uint32_t OpenStream(ResourceStream_c& stream);
  // Bytes read.
  virtual uint32_t ReadStream(ResourceStream_c& stream, void* dst, uint32_t count);
  virtual void CloseStream(ResourceStream_c& stream);
  // Serves a SyncLoad request at once on the calling thread, posts any other as
  // a job on the resource master thread; true (the base takes every request).
  virtual bool PostRequest(Ptr_c<ResourceRequest_c> request);
  // Requests waiting in m_cRequestQueue.
  virtual uint32_t GetPendingRequestCount();
  // The front of m_cRequestQueue, removed; null when it is empty.
  virtual Ptr_c<ResourceRequest_c> PopNextRequest();
  virtual bool FindResourceByName(const char* name, ResourceID_t* out, uint32_t type);
  virtual bool GetResourceName(const ResourceID_t& id, String& out);
  // Answered true by every source; nothing relies on it.
  virtual bool IsSourceReady() { return true; }

  // The source flag word (Thread_c::GetFlags is the thread's own).
  uint32_t GetFlags() const { return m_nFlags.load(std::memory_order_acquire); }
  void SetFlags(uint32_t bits) { m_nFlags.fetch_or(bits, std::memory_order_acq_rel); }
  void ClearFlags(uint32_t bits) { m_nFlags.fetch_and(~bits, std::memory_order_acq_rel); }
  bool AllFlagsSet(uint32_t bits) const { return (GetFlags() & bits) == bits; }
  bool AnyFlagsSet(uint32_t bits) const { return (GetFlags() & bits) != 0; }

  bool IsEnabled() const { return AnyFlagsSet(RDBSOURCEFLAG_Enabled); }
  bool IsWriteable() const { return AnyFlagsSet(RDBSOURCEFLAG_Writeable); }
  bool IsShuttingDown() const { return AnyFlagsSet(RDBSOURCEFLAG_ShuttingDown); }
  void SetFlag1() { SetFlags(RDBSOURCEFLAG_Unnamed1); }
  void ClearFlag1() { ClearFlags(RDBSOURCEFLAG_Unnamed1); }
  bool HasFlag200() const { return AnyFlagsSet(RDBSOURCEFLAG_Unnamed200); }
  bool HasFlag400() const { return AnyFlagsSet(RDBSOURCEFLAG_Unnamed400); }
  // Clears 0x200 and 0x400 together, leaving every other bit.
  void ClearFlags200And400() { ClearFlags(RDBSOURCEFLAG_Unnamed200 | RDBSOURCEFLAG_Unnamed400); }

  // Turns a resource's stored bytes, from the buffer's position on, into its
  // content: an outer compressed buffer (unless `requestFlags` has RESMNGRFLAG_Raw),
  // the "RDBH" envelope deciphered with the identity's key, an inner compressed
  // buffer. 0: the buffer holds the content (after an envelope at position 0;
  // bytes without one are left as they are, the position where it was);
  // 2: failed (missing key, malformed or truncated record), the buffer not usable.
  static uint32_t Decode(const ResourceID_t& id, IOBuffer& buf, uint32_t requestFlags);
  // The envelope from just past its flags word: replaces the buffer's bytes by the
  // deciphered content cut to its real size. 0 or 2, as Decode.
  static uint32_t Decrypt(const ResourceID_t& id, IOBuffer& buf);

  // Fetches the request's bytes, retrying failures, and hands them to the
  // manager's object loading, or ends the request as not found.
  void ProcessRequest(Ptr_c<ResourceRequest_c> request);
  // Job function; its data is a heap record {source, request}, consumed.
  static void ProcessRequestJob(void* data);
  // Request-processing statistics.
  uint64_t GetTotalBytesFetched() const { return m_nTotalBytesFetched; }
  uint32_t GetNotFoundCount() const { return m_nNotFoundCount; }
  uint32_t GetRetryCount() const { return m_nRetryCount; }

  uint32_t GetSyncFetchCount() const { return m_nSyncFetchCount; }
  uint32_t GetSyncFetchBytes() const { return m_nSyncFetchBytes; }
  uint32_t GetSyncFetchMilliseconds() const { return m_nSyncFetchMilliseconds; }
  void ResetSyncFetchStats() {
    m_nSyncFetchCount = 0;
    m_nSyncFetchBytes = 0;
    m_nSyncFetchMilliseconds = 0;
  }

  // Counts one synchronous fetch and its milliseconds in the source's figures
  // for its scope (nothing when not `active`); SetBytes adds what it brought.
  class SyncFetchTimer_c {
   public:
    SyncFetchTimer_c(RDBSource_c& source, bool active);
    ~SyncFetchTimer_c();
    SyncFetchTimer_c(const SyncFetchTimer_c&) = delete;
    SyncFetchTimer_c& operator=(const SyncFetchTimer_c&) = delete;
    void SetBytes(uint32_t bytes) { m_nBytes = bytes; }

   private:
    RDBSource_c& m_Source;
    bool m_bActive;
    uint32_t m_nBytes = 0;
    uint64_t m_nStartUs = 0;
  };

 protected:
  // The source thread: hands each queued request to a worker job; otherwise
  // waits on the wake event for up to a second, until a stop is requested.
  int Run() override;
  // Queues a ProcessRequestJob for the request on `thread` (JobManager_c::AddJob).
  bool PostProcessJob(Ptr_c<ResourceRequest_c> request, int thread);

  std::deque<Ptr_c<ResourceRequest_c>> m_cRequestQueue;
  ThreadMutex_c m_QueueLock;  // guards m_cRequestQueue

  std::atomic<uint64_t> m_nTotalBytesFetched{0};
  std::atomic<uint32_t> m_nNotFoundCount{0};
  std::atomic<uint32_t> m_nRetryCount{0};
  std::atomic<uint32_t> m_nSyncFetchCount{0};
  std::atomic<uint32_t> m_nSyncFetchBytes{0};
  std::atomic<uint32_t> m_nSyncFetchMilliseconds{0};

 private:
  std::atomic<uint32_t> m_nFlags{RDBSOURCEFLAG_Unnamed1};
};
