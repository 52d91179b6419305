#pragma once
// WeakPtr_c<T>: refers to a PtrTarget_c without keeping it alive, through the
// target's side block. Lock (or the Ptr_c constructor) upgrades it: the result
// is empty once the target has been destroyed. Two weak pointers compare equal
// only while they name the same living target.

#include "CorePtr/Ptr.h"
#include "CorePtr/PtrTarget.h"

template <class T>
class WeakPtr_c {
 public:
  WeakPtr_c() = default;
  WeakPtr_c(T* p) { Set(p); }
  template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  WeakPtr_c(const Ptr_c<U>& p) {
    Set(p.Get());
  }
  // A copy of a weak pointer to a dead target is empty.
  WeakPtr_c(const WeakPtr_c& o) { CopyFrom(o); }
  WeakPtr_c(WeakPtr_c&& o) noexcept : m_pNotified(o.m_pNotified), m_pObj(o.m_pObj) {
    o.m_pNotified = nullptr;
    o.m_pObj = nullptr;
  }
  ~WeakPtr_c() { Reset(); }

  WeakPtr_c& operator=(const WeakPtr_c& o) {
    if (this != &o) {
      PtrTargetNotified_c* pOld = m_pNotified;
      m_pNotified = nullptr;
      m_pObj = nullptr;
      CopyFrom(o);
      if (pOld) pOld->Release();
    }
    return *this;
  }
  WeakPtr_c& operator=(WeakPtr_c&& o) noexcept {
    if (this != &o) {
      Reset();
      std::swap(m_pNotified, o.m_pNotified);
      std::swap(m_pObj, o.m_pObj);
    }
    return *this;
  }
  WeakPtr_c& operator=(T* p) {
    Set(p);
    return *this;
  }
  template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  WeakPtr_c& operator=(const Ptr_c<U>& p) {
    Set(p.Get());
    return *this;
  }

  // A strong pointer to the target, or an empty one when it is gone.
  Ptr_c<T> Lock() const {
    Ptr_c<T> r;
    if (m_pNotified) {
      m_pNotified->Lock();
      if (m_pNotified->GetTarget() != nullptr && Ptr_c<T>::Target(m_pObj)->TryAddPtrRef()) r.m_pObj = m_pObj;
      m_pNotified->Unlock();
    }
    return r;
  }
  void Reset() {
    if (PtrTargetNotified_c* p = m_pNotified) {
      m_pNotified = nullptr;
      m_pObj = nullptr;
      p->Release();
    }
  }
  bool IsEmpty() const { return m_pNotified == nullptr; }

  bool operator==(const WeakPtr_c& o) const {
    return m_pNotified != nullptr && m_pNotified == o.m_pNotified && m_pNotified->GetTarget() != nullptr;
  }
  bool operator!=(const WeakPtr_c& o) const { return !(*this == o); }

 private:
  void Set(T* p) {
    PtrTargetNotified_c* pNew = p ? Ptr_c<T>::Target(p)->GetNotified() : nullptr;
    PtrTargetNotified_c* pOld = m_pNotified;
    m_pNotified = pNew;
    m_pObj = pNew ? p : nullptr;  // without a block the weak pointer stays empty
    if (pOld) pOld->Release();
  }
  void CopyFrom(const WeakPtr_c& o) {
    if (o.m_pNotified && o.m_pNotified->GetTarget() != nullptr) {
      o.m_pNotified->AddRef();
      m_pNotified = o.m_pNotified;
      m_pObj = o.m_pObj;
    }
  }

  PtrTargetNotified_c* m_pNotified = nullptr;
  T* m_pObj = nullptr;
};

template <class T>
Ptr_c<T>::Ptr_c(const WeakPtr_c<T>& o) : Ptr_c(o.Lock()) {}
