/*
 * Carries one resource load from its creation to the news of its outcome. The constructor hooks
 * the request to its object and below a parent; users and child requests join afterwards. Complete
 * finishes the object, holds back while children are pending, then tells the users first and the
 * parents' objects second. Two locks split the state: the link lock guards the parent and child
 * lists and the object's pointer to its request, the spin lock guards the user list. Where both
 * are needed, the link lock is taken first. Complete calls users and parent objects with neither
 * held.
 */
#include "CoreResourceDatabase/ResourceRequest.h"

#include <algorithm>
#include <ctime>

#include "CoreDebug/Assert.h"
#include "CoreDebug/DebugPrint.h"
#include "CoreResourceDatabase/ResourceHost.h"
#include "CoreTech/CoreTask/ThreadMutex.h"

namespace {
const char k_Channel[] = "ResourceManager";
constexpr uint32_t k_nReservedLinks = 16;
// Bounds one wait in Complete, so its loop looks at the child list again even when no signal
// comes.
constexpr uint32_t k_nSyncWaitSliceMs = 50;

// The manager's m_Lock, which guards the links; a lock of its own without a manager.
ThreadMutex_c& LinkLock() {
  static ThreadMutex_c s_Fallback;
  ResourceHost_i* manager = ResourceHost_i::Get();
  return manager ? manager->GetLock() : s_Fallback;
}

// "  Requested by -> [t:i]\n" for each known ancestor of the identity.
String RequestedByLines(const ResourceID_t& id) {
  // Stays empty without a manager; an ancestor with type 0 and instance 0 counts as unknown and is
  // skipped.
  String text;
  if (ResourceHost_i* manager = ResourceHost_i::Get())
    for (const ResourceID_t& by : manager->GetRequestedByChain(id))
      if (by.m_nType != 0 || by.m_nInstance != 0)
        text += String::Formatted("  Requested by -> [%u:%u]\n", by.m_nType, by.m_nInstance);
  return text;
}
}  // namespace

ResourceRequest_c::ResourceRequest_c(Ptr_c<RDBObject_t> object, uint32_t flags, RequestPtr_t parent,
                                     uint32_t rangeOffset, uint32_t rangeSize)
    : m_pObject(std::move(object)),
      m_nRangeOffset(rangeOffset),
      m_nRangeSize(rangeSize),
      m_nCreationTime(ResourceHost_i::CalendarNow()) {
  if (m_pObject) m_Identity = m_pObject->GetIdentity();
  m_cChildren.Reserve(k_nReservedLinks);
  m_cParents.Reserve(k_nReservedLinks);
  m_cUsers.Reserve(k_nReservedLinks);
  {
    // The object's pointer to its request belongs to the state under the link lock, because
    // Complete clears it under the same lock.
    ThreadMutexLock_c lock(LinkLock());
    if (m_pObject) m_pObject->m_pRequest = RequestPtr_t(this);
  }
  // The parent's flags must be merged before the two rules below, so that an inherited SyncLoad
  // also cancels this request's own FinishOnOwnerThread.
  if (parent) {
    parent->AddChild(RequestPtr_t(this));
    flags |= parent->GetFlags() & (RESMNGRFLAG_SyncLoad | RESMNGRFLAG_NotifyOnOwnerThread);
  }
  // The order of these two rules matters. Flags 0x20 below a SyncLoad parent (0x8) become 0x28 and
  // then 0x8, without gaining 0x4; flags 0x20 alone become 0x24.
  if (flags & RESMNGRFLAG_SyncLoad) flags &= ~uint32_t(RESMNGRFLAG_FinishOnOwnerThread);
  if (flags & RESMNGRFLAG_FinishOnOwnerThread) flags |= RESMNGRFLAG_NotifyOnOwnerThread;
  m_nFlags.store(flags);
}

ResourceRequest_c::~ResourceRequest_c() {
  // A child holds a counted pointer to its parent, so a request with linked children cannot
  // normally reach this point; leftover children or users mean that completion or unlinking was
  // skipped.
  vkAssert(m_cChildren.IsEmpty());
  vkAssert(m_cUsers.IsEmpty());
  if (AnyFlagsSet(RESMNGRFLAG_ReloadPending))
    if (ResourceHost_i* manager = ResourceHost_i::Get()) manager->RequeueUpdatedResource(m_Identity);
}

void ResourceRequest_c::LockUsers() {
  // A failed exchange writes the value it found into expected. It has to go back to 0 before the
  // next try, or the loop would swap 1 for 1 and enter a lock that someone else holds.
  uint32_t expected = 0;
  while (!m_UserLock.compare_exchange_weak(expected, 1, std::memory_order_acquire)) expected = 0;
}

// Compares objects, not requests, so a second request for the same object is found too. Walks the
// child lists without locking; the caller holds the link lock.
bool ResourceRequest_c::HasObjectBelow(const RDBObject_t* object) {
  for (uint32_t i = 0; i < m_cChildren.Size(); ++i) {
    ResourceRequest_c* child = m_cChildren[i].Get();
    if (child->m_pObject.Get() == object || child->HasObjectBelow(object)) return true;
  }
  return false;
}

bool ResourceRequest_c::AddChild(const RequestPtr_t& child) {
  ThreadMutexLock_c lock(LinkLock());
  if (child.Get() == this) {
    vkAssertMsg(false, "pcChild != ptr_tmp_cast(this)");
    return false;
  }
  // The new child is refused when its object is already waited for anywhere below, directly or
  // through another child. Both lists are left untouched in that case.
  if (!child || HasObjectBelow(child->m_pObject.Get())) return false;
  m_cChildren.PushBack(child);
  child->m_cParents.PushBack(RequestPtr_t(this));
  return true;
}

bool ResourceRequest_c::AddToParent(const RequestPtr_t& parent) {
  return parent && parent->AddChild(RequestPtr_t(this));
}

void ResourceRequest_c::RemoveChild(const RequestPtr_t& child) {
  if (!child) return;
  ThreadMutexLock_c lock(LinkLock());
  // Keep the child alive while its links go.
  RequestPtr_t keep = child;
  // Runs from the back so that an erase does not shift entries still to be visited. The loop does
  // not stop at the first match, so duplicate links go as well.
  for (uint32_t i = m_cChildren.Size(); i-- > 0;)
    if (m_cChildren[i].Get() == child.Get()) m_cChildren.Erase(m_cChildren.cbegin() + i);
  vkVector_x<RequestPtr_t>& parents = child->m_cParents;
  for (uint32_t i = parents.Size(); i-- > 0;)
    if (parents[i].Get() == this) parents.Erase(parents.cbegin() + i);
  vkAssertMsg(std::find(m_cChildren.begin(), m_cChildren.end(), child) == m_cChildren.end(),
              "std::find(m_cChildren.Begin(), m_cChildren.End(), pcChild) == m_cChildren.End()");
  vkAssertMsg(std::find_if(parents.begin(), parents.end(), [this](const RequestPtr_t& p) { return p.Get() == this; }) ==
                  parents.end(),
              "std::find(pcChild->m_cParents.Begin(), pcChild->m_cParents.End(), this) == pcChild->m_cParents.End()");
}

void ResourceRequest_c::RemoveFromParent(const RequestPtr_t& parent) {
  if (parent) parent->RemoveChild(RequestPtr_t(this));
}

void ResourceRequest_c::AddUser(const Ptr_c<ResourceUser_t>& user) {
  if (!user) return;
  // Users are compared as weak pointers and stored that way, so a request never keeps its user
  // alive.
  const WeakPtr_c<ResourceUser_t> weak(user);
  LockUsers();
  const bool duplicate = std::find(m_cUsers.begin(), m_cUsers.end(), weak) != m_cUsers.end();
  if (!duplicate) m_cUsers.PushBack(weak);
  UnlockUsers();
  if (duplicate)
    dbPrint(DB_INFO1, k_Channel, "%s", "ResourceRequest_c::AddUser: this user has already been added to the request.");
}

void ResourceRequest_c::RemoveUser(const Ptr_c<ResourceUser_t>& user) {
  if (!user) return;
  const WeakPtr_c<ResourceUser_t> weak(user);
  LockUsers();
  const auto it = std::find(m_cUsers.begin(), m_cUsers.end(), weak);
  if (it != m_cUsers.end()) m_cUsers.Erase(it);
  UnlockUsers();
}

Ptr_c<ResourceUser_t> ResourceRequest_c::PopNextUser() {
  for (;;) {
    // The weak entry is dropped outside the spin lock (its release may free a side block).
    WeakPtr_c<ResourceUser_t> entry;
    LockUsers();
    if (m_cUsers.IsEmpty()) {
      UnlockUsers();
      return Ptr_c<ResourceUser_t>();
    }
    // Taking the entry from the back gives last added, first told. It leaves the list before the
    // lock is released, so two threads popping at once cannot get the same entry.
    entry = std::move(m_cUsers.Back());
    m_cUsers.PopBack();
    UnlockUsers();
    // The user may have died since it was added; Lock then gives null and the loop goes on with
    // the next entry.
    Ptr_c<ResourceUser_t> user = entry.Lock();
    if (user) return user;
  }
}

void ResourceRequest_c::Detach(const Ptr_c<ResourceUser_t>& user, const RequestPtr_t& parent) {
  if (parent) parent->RemoveChild(RequestPtr_t(this));
  RemoveUser(user);
  // Both locks are held for the test and the flag, so no parent or user can be added between
  // finding the lists empty and marking the request abandoned.
  ThreadMutexLock_c links(LinkLock());
  LockUsers();
  if (m_cParents.IsEmpty() && m_cUsers.IsEmpty()) SetFlags(RESMNGRFLAG_Abandoned);
  UnlockUsers();
}

// Counts links, not distinct requests: two children sharing one grandchild give 2 + 1 + 1 = 4.
// Each level takes the link lock while the level above still holds it, so the mutex must allow the
// same thread to enter again.
uint32_t ResourceRequest_c::CountChildren(bool recursive) {
  ThreadMutexLock_c lock(LinkLock());
  uint32_t count = m_cChildren.Size();
  if (recursive)
    for (uint32_t i = 0; i < m_cChildren.Size(); ++i) count += m_cChildren[i]->CountChildren(true);
  return count;
}

uint32_t ResourceRequest_c::CountParents(bool recursive) {
  ThreadMutexLock_c lock(LinkLock());
  uint32_t count = m_cParents.Size();
  if (recursive)
    for (uint32_t i = 0; i < m_cParents.Size(); ++i) count += m_cParents[i]->CountParents(true);
  return count;
}

void ResourceRequest_c::ReportMissingChild(const ResourceUser_t& addressee) const {
  // Asked first so that the text and the manager's ancestor lookup cost nothing when the channel
  // is silent.
  if (!dbShouldPrint(DB_DATAERROR, k_Channel)) return;
  const String text = addressee.ToString() +
                      String::Formatted(" requested child resource %u:%u which does not exist in any RDB sources.\n",
                                        m_Identity.m_nType, m_Identity.m_nInstance) +
                      RequestedByLines(m_Identity);
  dbPrint(DB_DATAERROR, k_Channel, "%s", text.GetCString());
}

// May be called again after it returned false: the object is then past the Loaded state, so
// FinishLoad is not repeated and only the remaining steps run.
bool ResourceRequest_c::Complete() {
  RDBObject_t& object = *m_pObject;
  // This request stays alive until its notifications are done, whoever drops it meanwhile.
  RequestPtr_t self(this);
  if (object.GetState() == e_RDBObjectLoaded &&
      !(AnyFlagsSet(RESMNGRFLAG_FinishOnOwnerThread) && !object.IsReadyToFinish())) {
    object.FinishLoad();
    // FinishLoad can itself request children, so the child list is read after it, and under the
    // lock, to choose between Ready and WaitingForChildren.
    ThreadMutexLock_c lock(LinkLock());
    object.SetState(m_cChildren.IsEmpty() ? e_RDBObjectReady : e_RDBObjectWaitingForChildren);
  }
  if (AnyFlagsSet(RESMNGRFLAG_SyncLoad)) {
    // Children complete on other calls, possibly in the manager's update on this
    // very thread: run it while waiting, never just spin.
    for (;;) {
      {
        // The lock covers just this check. Holding it during the update or the wait would keep
        // other threads from unlinking the children being waited for.
        ThreadMutexLock_c lock(LinkLock());
        if (m_cChildren.IsEmpty()) break;
      }
      ResourceHost_i* manager = ResourceHost_i::Get();
      // Without a manager nobody drives the children; the check below then returns false if some
      // are left.
      if (manager == nullptr) break;
      manager->Update();
      manager->WaitForRequestDone(k_nSyncWaitSliceMs);
    }
  }
  {
    ThreadMutexLock_c lock(LinkLock());
    // Users and parents stay registered on this early return, so a later call can still tell them.
    if (!m_cChildren.IsEmpty()) return false;
    if (object.GetState() == e_RDBObjectWaitingForChildren) object.SetState(e_RDBObjectReady);
    // Object and request point at each other. Dropping this side breaks the cycle, and self keeps
    // the request alive for the notifications below.
    object.m_pRequest = RequestPtr_t();
  }

  // Read once, so users and parents are told the same outcome even if a callback changes the
  // object's state.
  const uint32_t state = object.GetState();
  const uint32_t type = m_Identity.m_nType;
  const uint32_t instance = m_Identity.m_nInstance;
  if (state == e_RDBObjectReady) {
    dbPrint(DB_INFO1, k_Channel, "Notifying users resource %u:%u loaded successfully.\n", type, instance);
    while (Ptr_c<ResourceUser_t> user = PopNextUser()) user->ObjectLoaded(m_Identity, m_pObject);
  } else {
    dbPrint(DB_INFO2, k_Channel, "Notifying users resource %u:%u failed to load.\n", type, instance);
    // Silences the report for the users, either for the whole request by flag or by the type of
    // the object.
    const bool quiet =
        AnyFlagsSet(RESMNGRFLAG_NoMissingReport) ||
        std::find(m_cQuietTypes.begin(), m_cQuietTypes.end(), object.GetIdentity().m_nType) != m_cQuietTypes.end();
    while (Ptr_c<ResourceUser_t> user = PopNextUser()) {
      if (state == e_RDBObjectNotFound && !quiet) ReportMissingChild(*user);
      user->ObjectFailed(m_Identity, m_pObject);
    }
  }
  // One parent is handled per round and the list is read afresh each time, because the callbacks
  // run unlocked and may change it.
  for (;;) {
    RequestPtr_t parent;
    {
      ThreadMutexLock_c lock(LinkLock());
      vkAssert(m_cChildren.IsEmpty());
      if (m_cParents.IsEmpty()) break;
      parent = m_cParents.Back();
    }
    // The link goes before the parent's object is told, so a completion of the parent started from
    // that callback no longer counts this child as pending. It also shortens m_cParents, which is
    // what ends the loop.
    parent->RemoveChild(self);
    RDBObject_t* parentObject = parent->m_pObject.Get();
    if (parentObject == nullptr) continue;
    if (state == e_RDBObjectReady) {
      parentObject->ObjectLoaded(m_Identity, m_pObject);
    } else {
      if (state == e_RDBObjectNotFound && !AnyFlagsSet(RESMNGRFLAG_NoMissingReport)) ReportMissingChild(*parentObject);
      parentObject->ObjectFailed(m_Identity, m_pObject);
    }
  }
  // Comes last, so whoever waits for it finds users and parents already told. A child created
  // below a SyncLoad parent inherits the flag and therefore signals too.
  if (AnyFlagsSet(RESMNGRFLAG_SyncLoad))
    if (ResourceHost_i* manager = ResourceHost_i::Get()) manager->SignalRequestDone();
  return true;
}
