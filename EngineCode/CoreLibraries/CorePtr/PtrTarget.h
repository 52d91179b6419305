#pragma once
// Intrusive reference counting.
//
// WeakPtrTarget_c   root: owns the weak-reference side block once one is asked for.
// PtrTarget_c       base of every shared engine object: the strong count and the
//                   list of monitors told of the last release.
// PtrTargetNotified_c  side block shared by the target and its WeakPtr_c; lives as
//                   long as either refers to it; its target is cleared when the
//                   target is destroyed.
// PtrTargetMonitor_c   observer of a target's last release; may revive it.
//
// Count states of a PtrTarget_c:
//   pre-initialised  e_PreInitRefCount plus the Ptr_c taken during construction;
//                    the first owner adopts it (Ptr_c<T>::Adopt) and subtracts
//                    e_PreInitRefCount, so a Ptr_c of `this` made and dropped in
//                    a constructor can never delete the half-built object;
//   alive            1 or more;
//   releasing        the count reached 0; it is held at 1 while monitors run, or
//                    while the destructor runs under the side block's lock;
//   managed          the field holds e_ManagedRefCount for good and every count
//                    operation goes to the virtual managed-count operations.

#include <atomic>
#include <cstdint>

class PtrTarget_c;
class PtrTargetMonitor_c;
template <class T>
class Ptr_c;
template <class T>
class WeakPtr_c;

// Weak-reference side block. Counts changes atomically; the lock is a recursive
// spin lock keyed by thread id that serialises weak upgrades against deletion.
class PtrTargetNotified_c {
 public:
  void AddRef();
  // At zero the block is freed.
  void Release();
  void Lock();
  void Unlock();
  // Null once the target has been destroyed.
  class WeakPtrTarget_c* GetTarget() const {
    return m_pTarget.load(std::memory_order_acquire);
  }
  int32_t GetRefCount() const { return m_nReferenceCount.load(std::memory_order_relaxed); }

 private:
  friend class WeakPtrTarget_c;
  friend class PtrTarget_c;
  explicit PtrTargetNotified_c(class WeakPtrTarget_c* pTarget) : m_pTarget(pTarget) {}
  ~PtrTargetNotified_c() = default;
  // Blocks come from one allocation point, meant for the "PtrTargetNotifier_c" pool.
  static PtrTargetNotified_c* Create(class WeakPtrTarget_c* pTarget);
  static void Destroy(PtrTargetNotified_c* pBlock);

  std::atomic<int32_t> m_nReferenceCount{1};
  std::atomic<uint32_t> m_nLock{0};
  uint32_t m_nRecursion = 0;
  std::atomic<uint32_t> m_nOwnerThread{0};
  std::atomic<class WeakPtrTarget_c*> m_pTarget;
};

class WeakPtrTarget_c {
 public:
  WeakPtrTarget_c() = default;
  // A copy is a new object: it shares no side block.
  WeakPtrTarget_c(const WeakPtrTarget_c&) {}
  WeakPtrTarget_c& operator=(const WeakPtrTarget_c&) { return *this; }
  // Clears the block's target and drops the target's reference on it.
  virtual ~WeakPtrTarget_c();

  // The side block with one reference added for the caller, made on first use;
  // null only when the pool cannot give a block.
  PtrTargetNotified_c* GetNotified();

 protected:
  std::atomic<PtrTargetNotified_c*> m_pNotified{nullptr};
};

class PtrTarget_c : public WeakPtrTarget_c {
 public:
  static constexpr int32_t e_PreInitRefCount = 1000000000;
  static constexpr int32_t e_ManagedRefCount = 1001000000;
  static constexpr int32_t e_UnmanagedRefCount = 1002000000;

  PtrTarget_c() = default;
  // A copy is a new object: pre-initialised, no monitors.
  PtrTarget_c(const PtrTarget_c& o) : WeakPtrTarget_c(o) {}
  PtrTarget_c& operator=(const PtrTarget_c&) { return *this; }
  ~PtrTarget_c() override = default;

  // Destroys the object (deleting destructor); returns true. Objects that come
  // from elsewhere than `new` override it.
  virtual bool DeleteThis() {
    delete this;
    return true;
  }
  // Managed counting: a class that counts for itself overrides these.
  virtual void ReleaseManagedRef();
  virtual void AddManagedRef();
  // Adds a reference through AddManagedRef and reports success.
  virtual bool TryAddManagedRef() {
    AddManagedRef();
    return true;
  }
  virtual int GetManagedPtrCount();
  // Called by adoption instead of the pre-init subtraction.
  virtual void FinishManagedPreInit() {}

  int GetPtrCount() const {
    int32_t n = m_nReferenceCount.load(std::memory_order_relaxed);
    return n == e_ManagedRefCount ? const_cast<PtrTarget_c*>(this)->GetManagedPtrCount() : n;
  }
  bool IsManagedRefCount() const { return m_nReferenceCount.load(std::memory_order_relaxed) == e_ManagedRefCount; }

  void IncPtrRef() {
    if (IsManagedRefCount()) {
      AddManagedRef();
      return;
    }
    m_nReferenceCount.fetch_add(1, std::memory_order_relaxed);
  }
  // Drops one strong reference; the last one deletes the object unless a monitor revives it.
  void DecPtrRef() {
    if (IsManagedRefCount()) {
      ReleaseManagedRef();
      return;
    }
    if (m_nReferenceCount.fetch_sub(1, std::memory_order_acq_rel) - 1 > 0) return;
    while (!ReleasePtrRef()) {
      // Monitors ran with the count held at 1; decide again.
      if (m_nReferenceCount.fetch_sub(1, std::memory_order_acq_rel) - 1 > 0) return;
    }
  }
  // Adds a reference only while the target is alive (count 1 or more).
  bool TryAddPtrRef() {
    if (IsManagedRefCount()) return TryAddManagedRef();
    int32_t n = m_nReferenceCount.load(std::memory_order_relaxed);
    while (n >= 1) {
      if (m_nReferenceCount.compare_exchange_weak(n, n + 1, std::memory_order_acq_rel)) return true;
    }
    return false;
  }
  // The slow path at count 0: true when the object was deleted, false when
  // monitors ran (and left the count at 1).
  bool ReleasePtrRef();
  // Switches to managed counting; returns the real count (pre-init offset removed).
  int SetManagedRefCount();
  // Tells the monitors, first to last, until the list is empty.
  void NotifyMonitors();

  PtrTargetMonitor_c* GetFirstMonitor() const { return m_pFirstMonitor; }

 private:
  template <class T>
  friend class Ptr_c;
  friend class PtrTargetMonitor_c;

  // First ownership: Ptr_c<T>::Adopt.
  void AdoptPtrRef();

  std::atomic<int32_t> m_nReferenceCount{e_PreInitRefCount};
  PtrTargetMonitor_c* m_pFirstMonitor = nullptr;
};

// Observer of a target's last release. Monitors of one target form a doubly
// linked list headed by the target, newest first; the list is not locked (link,
// unlink and the last release happen on one thread). OnLastRefReleased runs
// with the target held at count 1; it must unlink this monitor before it
// returns (the release loop runs until the list is empty) and may take Ptr_c
// references to the target, keeping one to revive it.
class PtrTargetMonitor_c {
 public:
  PtrTargetMonitor_c() = default;
  PtrTargetMonitor_c(const PtrTargetMonitor_c&) = delete;
  PtrTargetMonitor_c& operator=(const PtrTargetMonitor_c&) = delete;
  virtual ~PtrTargetMonitor_c() = default;
  virtual void OnLastRefReleased() = 0;

  PtrTargetMonitor_c* GetPrevMonitor() const { return m_pPrevMonitor; }
  PtrTargetMonitor_c* GetNextMonitor() const { return m_pNextMonitor; }

 protected:
  // Links this monitor at the head of pTarget's list.
  void LinkMonitor(PtrTarget_c* pTarget);
  // Unlinks this monitor from pTarget's list and clears both links.
  void UnlinkMonitor(PtrTarget_c* pTarget);

 private:
  PtrTargetMonitor_c* m_pPrevMonitor = nullptr;
  PtrTargetMonitor_c* m_pNextMonitor = nullptr;
};
