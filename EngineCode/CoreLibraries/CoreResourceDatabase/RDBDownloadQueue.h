#pragma once
// The database's one route to the download manager: every download a local
// source decides on (the queueing's whole resources, binary patches and packs,
// the request service's missing copies, a failed patch's whole resource) goes
// through a source's queue, and a whole resource comes back through its
// completion (OnResourceDownloaded) into the checked insert, all in this
// library. The default queue is the process's download manager; a test puts an
// object of its own in its place (LocalRDBSource_c::SetDownloadQueue) to see
// the decisions without any transfer.
//
// A whole resource is fetched by the digest its location expects. The location
// belongs to its source's index: its flag byte is changed only under the lock of
// the local source whose index holds it, looked up again under that lock, and no
// source lock is held across a synchronous task (it completes on a completion
// thread, which takes the source lock to insert). Of the manager above it uses
// only what ResourceHost_i offers: its sources, its owner thread and the notice
// of a first request; without a host no whole resource is requested.

#include <atomic>
#include <cstdint>

#include "CoreHTTPManager/HTTPTask.h"
#include "CoreUtils/ResourceID.h"

class LocalRDBSource_c;
class String;
struct MD5Digest_t;
struct RDBLocation;

// Set by the manager's Initialise flag 0x20: every downloaded resource is logged. Never cleared.
extern std::atomic<bool> g_bLogDownloadedResources;
// Every type but 1010004: the download manager unpacks the body before delivery.
bool IsDownloadDecompressedType(uint32_t type);

class RDBDownloadQueue_c {
 public:
  virtual ~RDBDownloadQueue_c() = default;

  // HTTPManager_c::AddTask without a target file.
  virtual bool AddTask(const String& url, uint32_t flags, void* userData, HTTPTaskNotifier_t notifier,
                       uint32_t expectedSize);
  // HTTPManager_c::ShufflePendingTasks.
  virtual void ShufflePendingTasks();
  // Queues a download of the resource's bytes by the digest the location
  // expects (the first request marks it DownloadRequested and OutOfDate and
  // tells the host); with HTTPTASKFLAG_Sync joins the queued task and waits for
  // it. True when queued (or, synchronously, carried out) or already queued;
  // false for a rejected location, a refused task or without a host.
  virtual bool RequestDownload(const ResourceID_t& id, RDBLocation& location, uint32_t requestFlags,
                               uint32_t expectedSize);
  // The resource manager's IsAlternateType (through ResourceHost_i); false without one.
  virtual bool IsAlternateType(uint32_t type);

  // The process's download manager.
  static RDBDownloadQueue_c& GetDefault();

  // "rdb/res/" and the digest as 2, 1 and 29 hexadecimal digits in three segments.
  static String BuildResourceURL(const MD5Digest_t& hash);
  // The notifier of whole-resource downloads (the download manager's completion
  // threads, in parallel): the bytes go through the checked insert over the
  // host's sources; a final failure marks the location failed.
  static int OnResourceDownloaded(HTTPTask_s* task);
};

// User data of a resource-patch download. Made by the queueing, owned and
// freed by OnResourcePatchDownloaded once the task has ended (or by the
// queueing when the task was refused).
struct ResourcePatchTaskData_t {
  LocalRDBSource_c* m_pSource = nullptr;
  ResourceID_t m_ResourceID;  // zero key
  uint32_t m_nSize = 0;       // download size of the new version (the hash index's), for a whole download instead
};
