#pragma once
// One outstanding load of one resource object, shared through Ptr_c by its
// object, the manager's lists, the sources serving it and the requests linked
// to it. Requests form a graph: a child is in its parent's m_cChildren exactly
// when the parent is in the child's m_cParents; both links change together
// under the manager's m_Lock. Users are held weakly and told the outcome once,
// last added first, at completion.
//
// Made with Ptr_c<ResourceRequest_c>::Adopt(new ResourceRequest_c(...)); the
// constructor attaches the request to its object.

#include <atomic>
#include <cstdint>
#include <vector>

#include "CoreContainers/vkVector.h"
#include "CorePtr/Ptr.h"
#include "CorePtr/PtrTarget.h"
#include "CorePtr/WeakPtr.h"
#include "CoreResourceDatabase/RDBObject.h"
#include "CoreUtils/ResourceID.h"

struct RDBLocation;

// Request flags: one word carried by every request and passed to the sources' fetches.
enum ResourceRequestFlags_e : uint32_t {
  RESMNGRFLAG_Private = 0x1,
  RESMNGRFLAG_RequireLoaded = 0x2,
  RESMNGRFLAG_NotifyOnOwnerThread = 0x4,   // completion runs only on the manager's owner thread
  RESMNGRFLAG_SyncLoad = 0x8,              // loaded on the requesting thread before the request returns
  RESMNGRFLAG_FinishOnOwnerThread = 0x20,  // FinishLoad only once the object is ready; implies 0x4
  RESMNGRFLAG_ShortLived = 0x80,
  RESMNGRFLAG_ReloadPending = 0x20000,  // the destructor asks for a new load
  RESMNGRFLAG_Abandoned = 0x200000,     // no user and no parent wait any more
  RESMNGRFLAG_NoMissingReport = 0x2000000,
};

class ResourceRequest_c : public PtrTarget_c {
 public:
  using RequestPtr_t = Ptr_c<ResourceRequest_c>;

  // Attaches itself to the object and, with a parent, links below it, taking the
  // parent's SyncLoad and NotifyOnOwnerThread. SyncLoad drops FinishOnOwnerThread;
  // FinishOnOwnerThread implies NotifyOnOwnerThread.
  ResourceRequest_c(Ptr_c<RDBObject_t> object, uint32_t flags, RequestPtr_t parent, uint32_t rangeOffset,
                    uint32_t rangeSize);
  ~ResourceRequest_c() override;
  ResourceRequest_c(const ResourceRequest_c&) = delete;
  ResourceRequest_c& operator=(const ResourceRequest_c&) = delete;

  // False for this request itself or when a request for the child's object is below already.
  bool AddChild(const RequestPtr_t& child);
  bool AddToParent(const RequestPtr_t& parent);
  void RemoveChild(const RequestPtr_t& child);
  void RemoveFromParent(const RequestPtr_t& parent);
  // A null user is ignored; a user is kept once.
  void AddUser(const Ptr_c<ResourceUser_t>& user);
  void RemoveUser(const Ptr_c<ResourceUser_t>& user);
  // The last added user still alive, removed; dead entries are dropped. Null when none is left.
  Ptr_c<ResourceUser_t> PopNextUser();
  // Unlinks from the parent (when given) and the user; abandoned when nobody is left.
  void Detach(const Ptr_c<ResourceUser_t>& user, const RequestPtr_t& parent);
  // Finishes the object and tells users and parents' objects the outcome; false
  // while children are pending (the caller completes it again later). A SyncLoad
  // request waits for its children, running the manager's update meanwhile.
  bool Complete();
  uint32_t CountChildren(bool recursive);
  uint32_t CountParents(bool recursive);

  const Ptr_c<RDBObject_t>& GetObject() const { return m_pObject; }
  const ResourceID_t& GetIdentity() const { return m_Identity; }
  uint32_t GetFlags() const { return m_nFlags.load(); }
  void SetFlags(uint32_t bits) { m_nFlags.fetch_or(bits); }
  void ClearFlags(uint32_t bits) { m_nFlags.fetch_and(~bits); }
  bool AnyFlagsSet(uint32_t mask) const { return (m_nFlags.load() & mask) != 0; }
  bool HasRange() const { return m_nRangeOffset != 0 || m_nRangeSize != 0; }
  uint32_t GetRangeOffset() const { return m_nRangeOffset; }
  uint32_t GetRangeSize() const { return m_nRangeSize; }
  // The attempt count after the increment.
  uint32_t IncrementAttempts() { return ++m_nAttempts; }
  uint32_t GetAttempts() const { return m_nAttempts.load(); }
  uint64_t GetCreationTime() const { return m_nCreationTime; }

  const RDBLocation* m_pLocation = nullptr;  // set by a local source that takes the request
  std::vector<uint32_t> m_cQuietTypes;       // types whose absence is not reported

 private:
  void LockUsers();
  void UnlockUsers() { m_UserLock.store(0, std::memory_order_release); }
  // Depth first below this request: a request for the object.
  bool HasObjectBelow(const RDBObject_t* object);
  void ReportMissingChild(const ResourceUser_t& addressee) const;

  std::atomic<uint32_t> m_UserLock{0};
  Ptr_c<RDBObject_t> m_pObject;
  ResourceID_t m_Identity;
  vkVector_x<RequestPtr_t> m_cChildren;
  vkVector_x<RequestPtr_t> m_cParents;
  std::atomic<uint32_t> m_nFlags{0};
  vkVector_x<WeakPtr_c<ResourceUser_t>> m_cUsers;
  uint32_t m_nRangeOffset = 0;
  uint32_t m_nRangeSize = 0;
  std::atomic<uint32_t> m_nAttempts{0};
  uint64_t m_nCreationTime = 0;
};
