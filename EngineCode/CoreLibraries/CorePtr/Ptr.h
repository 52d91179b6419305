#pragma once
// Ptr_c<T>: strong pointer to a PtrTarget_c; owns one reference while set.
//
// Adoption versus sharing, spelled apart:
//   Ptr_c<T>::Adopt(new T(...))  takes first ownership of a newly made object:
//                                ends its pre-initialised state, count 1.
//                                The only way to hand a new object its first owner.
//   Ptr_c<T>(p), `ptr = p`       shares an object that already has owners (or
//                                `this` inside a constructor): adds a reference.
// Sharing a new object never adopts it (it would stay pre-initialised and live
// for ever); adopting an owned object is reported and shares it instead.
//
// One Ptr_c object is used by one thread at a time; the count itself is atomic.

#include <cstddef>
#include <type_traits>
#include <utility>

#include "CoreDebug/Assert.h"
#include "CorePtr/PtrTarget.h"

template <class T>
class WeakPtr_c;

template <class T>
class Ptr_c {
 public:
  using element_type = T;

  Ptr_c() = default;
  Ptr_c(std::nullptr_t) {}
  // Shares an object that already has owners (count above 0).
  explicit Ptr_c(T* i_pcObj) : m_pObj(i_pcObj) {
    if (i_pcObj) {
      vkCheckAt(Target(i_pcObj)->GetPtrCount() > 0, "( i_pcObj->GetPtrCount() > 0 )", "CorePtr\\Ptr", 124);
      Target(i_pcObj)->IncPtrRef();
    }
  }
  // Takes first ownership of a newly made object (null gives an empty pointer).
  [[nodiscard]] static Ptr_c Adopt(T* i_pcObj) {
    Ptr_c r;
    r.m_pObj = i_pcObj;
    if (i_pcObj) Target(i_pcObj)->AdoptPtrRef();
    return r;
  }
  Ptr_c(const Ptr_c& o) : m_pObj(o.m_pObj) {
    if (m_pObj) Target(m_pObj)->IncPtrRef();
  }
  template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  Ptr_c(const Ptr_c<U>& o) : m_pObj(o.Get()) {
    if (m_pObj) Target(m_pObj)->IncPtrRef();
  }
  Ptr_c(Ptr_c&& o) noexcept : m_pObj(o.m_pObj) { o.m_pObj = nullptr; }
  template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  Ptr_c(Ptr_c<U>&& o) noexcept : m_pObj(o.Release()) {}
  // The upgrade of a weak pointer: empty when the target is gone (see WeakPtr.h).
  explicit Ptr_c(const WeakPtr_c<T>& o);
  ~Ptr_c() { Reset(); }

  // Assignment shares the source's object. The new reference is taken before
  // the old one is dropped, so an object kept alive only by the old target
  // survives the assignment.
  Ptr_c& operator=(const Ptr_c& o) { return Assign(o.m_pObj); }
  template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  Ptr_c& operator=(const Ptr_c<U>& o) {
    return Assign(o.Get());
  }
  Ptr_c& operator=(T* p) { return Assign(p); }
  Ptr_c& operator=(std::nullptr_t) {
    Reset();
    return *this;
  }
  Ptr_c& operator=(Ptr_c&& o) noexcept {
    if (this != &o) {
      T* pOld = m_pObj;
      m_pObj = o.m_pObj;
      o.m_pObj = nullptr;
      if (pOld) Target(pOld)->DecPtrRef();
    }
    return *this;
  }

  // Drops the reference (the field is cleared first).
  void Reset() {
    if (T* p = m_pObj) {
      m_pObj = nullptr;
      Target(p)->DecPtrRef();
    }
  }

  T* Get() const { return m_pObj; }
  T* operator->() const { return m_pObj; }
  T& operator*() const { return *m_pObj; }
  explicit operator bool() const { return m_pObj != nullptr; }
  bool IsNull() const { return m_pObj == nullptr; }

  template <class U>
  bool operator==(const Ptr_c<U>& o) const {
    return m_pObj == o.Get();
  }
  bool operator==(const T* p) const { return m_pObj == p; }
  bool operator==(std::nullptr_t) const { return m_pObj == nullptr; }

 private:
  template <class U>
  friend class Ptr_c;
  friend class WeakPtr_c<T>;

  static PtrTarget_c* Target(T* p) { return const_cast<PtrTarget_c*>(static_cast<const PtrTarget_c*>(p)); }

  Ptr_c& Assign(T* p) {
    if (p == m_pObj) return *this;
    if (p) Target(p)->IncPtrRef();
    T* pOld = m_pObj;
    m_pObj = p;
    if (pOld) Target(pOld)->DecPtrRef();
    return *this;
  }
  // Hands the reference over to the caller.
  T* Release() {
    T* p = m_pObj;
    m_pObj = nullptr;
    return p;
  }

  T* m_pObj = nullptr;
};

#include "CorePtr/WeakPtr.h"
