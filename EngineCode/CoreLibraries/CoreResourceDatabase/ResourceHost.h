#pragma once
// What the resource sources and the request types ask of the resource manager
// above them. They sit in the library below the manager and never name it: the
// manager installs itself here when Initialise makes it the singleton and
// removes itself in ShutdownInstance, before its sources stop. Get() is null
// outside that span, as ResourceManager_c::GetInstance is, and every caller
// handles the null case (most by doing without; a local source inserts into
// itself alone). A download notifier of the HTTP manager reaches its owner the
// same way: through a function given from above, never by including it. The
// database's downloads go through its own route (RDBDownloadQueue_c), which
// asks the host only for its sources, its owner thread and the notice of a
// first request.
//
// The calendar clock and the object time base live here too, so that the
// types below the manager stamp times without it.

#include <atomic>
#include <cstdint>
#include <shared_mutex>
#include <span>
#include <vector>

#include "CorePtr/Ptr.h"
#include "CoreUtils/ResourceID.h"

class RDBObject_t;
class RDBSource_c;
class ResourceBuffer;
class ResourceRequest_c;
class ResourceStream_c;
class ResourceUser_t;
class ThreadMutex_c;

// The fetched bytes of an object (RDBObject.h), handed to LoadObject.
struct RDBLoadRecord_s;

class ResourceHost_i {
 public:
  // The installed manager; null when none runs.
  static ResourceHost_i* Get() { return s_pHost.load(std::memory_order_acquire); }
  // Installs `host` (null removes it). The manager's start and shutdown only.
  static void Install(ResourceHost_i* host) { s_pHost.store(host, std::memory_order_release); }
  // Held shared by every use of the installed host that another thread makes on
  // its own (a download's completion, the manager's cache pass and index-save
  // job) for the whole use, and exclusively while the host is removed: such a
  // use sees a live host or none.
  static std::shared_mutex& UseLock();

  // Seconds of the kernel's calendar clock (UTC): the cache's and the object use times' clock.
  static uint32_t CalendarNow();

  // The manager's lock over the request graph.
  virtual ThreadMutex_c& GetLock() = 0;
  // ResourceManager_c::Request: the shared object of the resource for `user`.
  virtual Ptr_c<RDBObject_t> Request(const ResourceID_t& id, Ptr_c<ResourceUser_t> user, uint32_t flags,
                                     Ptr_c<RDBObject_t> parent, int32_t loadParameter, uint32_t extra1,
                                     uint32_t extra2) = 0;
  // Up to two ancestors: the resource that asked for this one, and the one that asked for that.
  virtual std::vector<ResourceID_t> GetRequestedByChain(const ResourceID_t& id) = 0;
  // Loads a known, idle object again; false (marking a reload) while it loads.
  virtual bool RequeueUpdatedResource(const ResourceID_t& id) = 0;
  // One processing pass; true when a request was put back for later.
  virtual bool Update() = 0;
  virtual void SignalRequestDone() = 0;
  virtual bool WaitForRequestDone(uint32_t milliseconds) = 0;
  // Builds the object from the record's bytes (consumed) and completes or parks its request.
  virtual void LoadObject(RDBLoadRecord_s* record) = 0;
  virtual void AddFinishedRequest(Ptr_c<ResourceRequest_c> request) = 0;
  // Marks the resource out of date in the writable local source; false when that failed.
  virtual bool WriteIndexEntry(const ResourceID_t& id) = 0;
  // A spare resource buffer with one reference, or null; and its way back.
  virtual ResourceBuffer* AcquireResourceBuffer() = 0;
  virtual void RecycleResourceBuffer(ResourceBuffer* buffer) = 0;
  virtual void ApplyAlternateType(ResourceID_t& id) = 0;
  virtual bool IsAlternateType(uint32_t type) = 0;
  // The first non-zero OpenStream answer of the enabled sources; 0 when none.
  virtual int32_t OpenStream(ResourceStream_c& stream) = 0;
  virtual bool IsDownloadLogOn() const = 0;
  virtual void WriteDownloadLog(const char* text) = 0;
  // The manager's sources in their order (those the download route and a checked
  // insert walk), valid while it is installed.
  virtual std::span<RDBSource_c* const> GetSources() = 0;
  // Whether the caller runs on the thread that made the manager (a synchronous
  // download there is marked as a blocking call).
  virtual bool IsOwnerThread() const = 0;
  // The download route is about to queue the first download of the resource.
  virtual void OnDownloadRequested(const ResourceID_t& id) = 0;

 protected:
  ResourceHost_i() = default;
  virtual ~ResourceHost_i() = default;
  ResourceHost_i(const ResourceHost_i&) = delete;
  ResourceHost_i& operator=(const ResourceHost_i&) = delete;

 private:
  static std::atomic<ResourceHost_i*> s_pHost;
};

// Seconds that objects count their use times from; the start time of the last manager.
extern std::atomic<uint32_t> g_nObjectTimeBase;
void SetObjectTimeBase(uint32_t seconds);
