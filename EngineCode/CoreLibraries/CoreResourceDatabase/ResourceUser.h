#pragma once
// A party that asks the resource manager for resource objects and is told
// when they are settled. Shared through Ptr_c; requests hold users weakly, so a
// user that goes away before the end is skipped. Every resource object is a
// user too, for the resources it needs while it is built.
//
// The user records what it requested (one entry per resource: type and
// instance, whatever the key) and collects the outcomes: the object, or null
// for a failure. Once FinishRequesting has been called and every request has
// an outcome, OnAllObjectsLoaded runs once per cycle, outside the user lock, on
// the thread that delivered the completing outcome; ReleaseObjects ends the
// cycle. The user lock (re-entrant) guards both collections and the
// all-requested mark; the notify-pending mark is atomic and its test-and-clear
// one exchange, so two outcomes arriving together call the hook once.

#include <atomic>
#include <cstdint>
#include <map>
#include <set>
#include <typeinfo>

#include "CorePtr/Ptr.h"
#include "CorePtr/PtrTarget.h"
#include "CoreSignals/Signal.h"
#include "CoreString/String.h"
#include "CoreTech/CoreTask/ThreadMutex.h"
#include "CoreUtils/ResourceID.h"

class RDBObject_t;

// The demangled name of a type, or its raw name.
String DemangledTypeName(const std::type_info& type);

class ResourceUser_t : public PtrTarget_c {
 public:
  struct LoadRequest {
    ResourceID_t resourceID;
    uint32_t flags = 0;
    bool operator<(const LoadRequest& o) const { return resourceID < o.resourceID; }
  };
  using LoadedMap_t = std::map<ResourceID_t, Ptr_c<RDBObject_t>>;

  ResourceUser_t();
  ~ResourceUser_t() override;
  ResourceUser_t(const ResourceUser_t&) = delete;
  ResourceUser_t& operator=(const ResourceUser_t&) = delete;

  // Called once per cycle when everything requested is settled.
  virtual void OnAllObjectsLoaded(LoadedMap_t& loaded);
  // The resource is ready in `object`: recorded as an outcome.
  virtual void ObjectLoaded(const ResourceID_t& id, Ptr_c<RDBObject_t> object);
  // The resource could not be made: recorded as a null outcome.
  virtual void ObjectFailed(const ResourceID_t& id, Ptr_c<RDBObject_t> object);
  // The name of the run-time class.
  virtual String ToString() const;

  // Records the request (the first flags of a resource stay) and asks the
  // manager for it; null without a manager.
  Ptr_c<RDBObject_t> Request(const ResourceID_t& id, uint32_t flags);
  Ptr_c<RDBObject_t> Request(const ResourceID_t& id, uint32_t flags, Ptr_c<RDBObject_t> parent, int32_t loadParameter);
  // Asks the manager again for every recorded request, holding the user lock.
  void RequestAll();
  // Loads every recorded request synchronously, in parallel on the job
  // manager's threads (on this thread without one), then calls the hook once.
  void LoadRequestedObjects();
  // No more requests follow; calls the hook when all outcomes are in already.
  void FinishRequesting();
  bool AreAllObjectsLoaded();
  // Forgets every request and outcome; a new cycle may begin.
  void ReleaseObjects();

  uint32_t GetRequestedCount();
  uint32_t GetLoadedCount();

 protected:
  // Records an outcome and calls the hook when it completes the cycle.
  void RecordOutcome(const ResourceID_t& id, Ptr_c<RDBObject_t> object);

 private:
  struct BulkLoad_s;
  static void BulkLoadJob(void* data, uint32_t index);
  bool IsCompleteLocked() const;

  ThreadMutex_c m_UserLock;
  bool m_bAllRequested = false;
  LoadedMap_t m_ObjectsLoaded;
  std::atomic<bool> m_bNotifyPending{true};
  std::set<LoadRequest> m_ObjectsRequested;
};

// A user that emits a signal with each outcome before recording it.
class SignallingResourceUser_t : public ResourceUser_t {
 public:
  void ObjectLoaded(const ResourceID_t& id, Ptr_c<RDBObject_t> object) override;
  void ObjectFailed(const ResourceID_t& id, Ptr_c<RDBObject_t> object) override;

  Signal<void, const ResourceID_t&, Ptr_c<RDBObject_t>> m_ObjectLoadedSignal;
  Signal<void, const ResourceID_t&, Ptr_c<RDBObject_t>> m_ObjectFailedSignal;
};
