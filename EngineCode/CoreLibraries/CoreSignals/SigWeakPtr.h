#pragma once
// SigWeakPtr_c<T>: a weak pointer to a T (a PtrTarget_c) that watches the
// target's last release as one of its monitors and then emits its signal with
// a Ptr_c to the dying target. After the death the weak pointer is empty.
//
// The signal is counted (plainly: one thread) so that copies of a weak pointer
// could share it; it is made with the weak pointer and deleted with its last
// owner. A slot may destroy the weak pointer while its signal fires: the
// running notification then touches nothing of it. Linking, unlinking and the
// last release happen on one thread.

#include <cstdint>

#include "CoreDebug/Assert.h"
#include "CorePtr/Ptr.h"
#include "CorePtr/PtrTarget.h"
#include "CoreSignals/Signal.h"

template <class T>
class WeakPtrSignal_c : public Signal<void, Ptr_c<T>> {
 public:
  WeakPtrSignal_c() = default;
  WeakPtrSignal_c(const WeakPtrSignal_c&) = delete;
  WeakPtrSignal_c& operator=(const WeakPtrSignal_c&) = delete;
  virtual ~WeakPtrSignal_c() { vkCheckAt(m_nRefCount == 0, "( m_nRefCount == 0 )", "CoreSignals/SigWeakPtr", 27); }

  void AddRef() { ++m_nRefCount; }
  // Deletes the signal with the last reference.
  void Release() {
    if (--m_nRefCount == 0) delete this;
  }

  int32_t m_nRefCount = 1;
};

template <class T>
class SigWeakPtr_c : public PtrTargetMonitor_c {
 public:
  explicit SigWeakPtr_c(T* pTarget = nullptr) : m_pSignal(new WeakPtrSignal_c<T>()) { Set(pTarget); }
  SigWeakPtr_c(const SigWeakPtr_c&) = delete;
  SigWeakPtr_c& operator=(const SigWeakPtr_c&) = delete;
  ~SigWeakPtr_c() override {
    if (m_pInEmitFlag != nullptr) *m_pInEmitFlag = true;
    Set(nullptr);
    m_pSignal->Release();
  }

  // Watches pTarget instead of the current target (null: none).
  void Set(T* pTarget) {
    if (m_pTarget != nullptr) UnlinkMonitor(Base(m_pTarget));
    m_pTarget = pTarget;
    if (m_pTarget != nullptr) LinkMonitor(Base(m_pTarget));
  }
  // The target while it lives, else null.
  T* Get() const { return m_pTarget; }
  // Told with a Ptr_c to the target when it dies.
  WeakPtrSignal_c<T>* GetSignal() const { return m_pSignal; }

  // The target is held at count 1: unlink, then tell the slots.
  void OnLastRefReleased() override {
    T* pTarget = m_pTarget;
    UnlinkMonitor(Base(pTarget));
    bool bDestroyed = false;
    m_pInEmitFlag = &bDestroyed;
    {
      WeakPtrSignal_c<T>* pSignal = m_pSignal;
      pSignal->AddRef();  // a slot that destroys this weak pointer leaves the signal to this call
      pSignal->Emit(Ptr_c<T>(pTarget));
      pSignal->Release();
    }
    if (bDestroyed) return;
    m_pTarget = nullptr;
    m_pInEmitFlag = nullptr;
  }

 private:
  static PtrTarget_c* Base(T* p) { return static_cast<PtrTarget_c*>(p); }

  WeakPtrSignal_c<T>* m_pSignal;
  T* m_pTarget = nullptr;
  bool* m_pInEmitFlag = nullptr;
};
