#pragma once
// Where a local source sends the downloads it decides on: by default the
// process's download manager and resource manager. A test puts an object of its
// own in their place (LocalRDBSource_c::SetDownloadQueue) to see the decisions
// without any transfer.

#include <cstdint>

#include "CoreHTTPManager/HTTPTask.h"
#include "CoreUtils/ResourceID.h"

class LocalRDBSource_c;
class String;
struct RDBLocation;

class RDBDownloadQueue_c {
 public:
  virtual ~RDBDownloadQueue_c() = default;

  // HTTPManager_c::AddTask without a target file.
  virtual bool AddTask(const String& url, uint32_t flags, void* userData, HTTPTaskNotifier_t notifier,
                       uint32_t expectedSize);
  // HTTPManager_c::ShufflePendingTasks.
  virtual void ShufflePendingTasks();
  // The resource manager's RequestDownload (through ResourceHost_i); false without one.
  virtual bool RequestDownload(const ResourceID_t& id, RDBLocation& location, uint32_t requestFlags,
                               uint32_t expectedSize);
  // The resource manager's IsAlternateType (through ResourceHost_i); false without one.
  virtual bool IsAlternateType(uint32_t type);

  // The process's managers.
  static RDBDownloadQueue_c& GetDefault();
};

// User data of a resource-patch download. Made by the queueing, owned and
// freed by OnResourcePatchDownloaded once the task has ended (or by the
// queueing when the task was refused).
struct ResourcePatchTaskData_t {
  LocalRDBSource_c* m_pSource = nullptr;
  ResourceID_t m_ResourceID;  // zero key
  uint32_t m_nSize = 0;       // download size of the new version (the hash index's), for a whole download instead
};
