/*
 * Carries the slow paths of the counting scheme: the last strong release, first adoption, the side
 * block behind weak pointers, and the monitor list. When DecPtrRef brings the count to 0 it calls
 * ReleasePtrRef, which either runs the monitors and returns false, so that the caller drops the
 * hold and decides again, or destroys the object under the side block's lock. A weak upgrade on
 * another thread takes the same lock, so it waits for the destructor and then finds the target
 * cleared.
 */
#include "CorePtr/PtrTarget.h"

#include <new>
#include <string>
#include <thread>

#include "CoreDebug/Assert.h"
#include "CoreDebug/DebugPrint.h"
#include "CoreMemoryManager/MemoryPool.h"
#include "Platform/Kernel/ThreadId.h"

#define VK_PTRTARGET_SITE "CorePtr\\PtrTarget"

namespace {

inline void CpuPause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  vkKernel_n::YieldThread();
#endif
}

// Reports a count error with its formatted text; breaks when the handler asks.
void ReportCount(const char* format, int32_t nCount, int32_t line) {
  std::string text = FormatStdString(format, nCount);
  vkReportAt(text.c_str(), VK_PTRTARGET_SITE, line, e_AssertReturnOnDebug);
}

}  // namespace

// Side blocks come from the fixed-size pool "PtrTargetNotifier_c" (10240 blocks
// per bucket), so that taking the first weak reference does not touch the heap.
PtrTargetNotified_c* PtrTargetNotified_c::Create(WeakPtrTarget_c* pTarget) {
  void* p = AllocateFromSystemPool(e_SystemPool_PtrTargetNotifier, sizeof(PtrTargetNotified_c));
  // The block starts at count 1, which is the target's own reference; ~WeakPtrTarget_c gives it
  // back.
  return p ? new (p) PtrTargetNotified_c(pTarget) : nullptr;
}

void PtrTargetNotified_c::Destroy(PtrTargetNotified_c* pBlock) {
  // The block was built by placement new in pool memory, so its destructor is called by hand
  // before the memory goes back.
  pBlock->~PtrTargetNotified_c();
  FreeToSystemPool(e_SystemPool_PtrTargetNotifier, pBlock);
}

void PtrTargetNotified_c::AddRef() {
  int32_t n = m_nReferenceCount.load(std::memory_order_relaxed);
  if (n <= 0) {
    ReportCount(
        "vkAtomicRead(&m_nReferenceCount) > 0\nPtrTargetNotified_c::AddRef(): Invalid refcount %d, should be >0\n", n,
        171);
  }
  m_nReferenceCount.fetch_add(1, std::memory_order_relaxed);
}

void PtrTargetNotified_c::Release() {
  int32_t n = m_nReferenceCount.load(std::memory_order_relaxed);
  if (n <= 0) {
    ReportCount(
        "vkAtomicRead(&m_nReferenceCount) > 0\nPtrTargetNotified_c::Release(): Invalid refcount %d, should be >0\n", n,
        177);
  }
  // fetch_sub returns the old value, hence the - 1. acq_rel makes what other threads did before
  // their releases visible before the block is destroyed.
  if (m_nReferenceCount.fetch_sub(1, std::memory_order_acq_rel) - 1 == 0) Destroy(this);
}

void PtrTargetNotified_c::Lock() {
  uint32_t nThread = static_cast<uint32_t>(vkKernel_n::CurrentThreadId());
  // A relaxed read is enough: a thread finds its own id here only if it stored it itself and still
  // holds the lock.
  if (m_nOwnerThread.load(std::memory_order_relaxed) == nThread) {
    ++m_nRecursion;
    return;
  }
  while (m_nLock.exchange(1, std::memory_order_acquire) != 0) CpuPause();
  m_nOwnerThread.store(nThread, std::memory_order_relaxed);
}

void PtrTargetNotified_c::Unlock() {
  if (m_nRecursion != 0) {
    // Three nested Lock calls leave the recursion at 2, so two Unlock calls count down and the
    // third opens the lock.
    --m_nRecursion;
    return;
  }
  // The owner is cleared while the lock is still held; done afterwards, it could wipe the id of
  // the next holder.
  m_nOwnerThread.store(0, std::memory_order_relaxed);
  m_nLock.store(0, std::memory_order_release);
}

WeakPtrTarget_c::~WeakPtrTarget_c() {
  PtrTargetNotified_c* pBlock = m_pNotified.load(std::memory_order_acquire);
  if (pBlock) {
    // Must come before Release, which frees the block when no weak pointer is left.
    pBlock->m_pTarget.store(nullptr, std::memory_order_release);
    pBlock->Release();
  }
}

PtrTargetNotified_c* WeakPtrTarget_c::GetNotified() {
  PtrTargetNotified_c* pBlock = m_pNotified.load(std::memory_order_acquire);
  if (pBlock == nullptr) {
    PtrTargetNotified_c* pNew = PtrTargetNotified_c::Create(this);
    if (pNew == nullptr) return nullptr;  // no block to be had: the caller gets no weak reference
    // On failure compare_exchange_strong writes the winner's block into pBlock, so both threads go
    // on with the same one.
    if (m_pNotified.compare_exchange_strong(pBlock, pNew, std::memory_order_acq_rel)) {
      pBlock = pNew;
    } else {
      pNew->Release();  // another thread installed its block first (pBlock holds it)
    }
  }
  pBlock->AddRef();
  return pBlock;
}

void PtrTarget_c::ReleaseManagedRef() { vkCheckAt(false, "false", VK_PTRTARGET_SITE, 254); }

void PtrTarget_c::AddManagedRef() { vkCheckAt(false, "false", VK_PTRTARGET_SITE, 259); }

int PtrTarget_c::GetManagedPtrCount() {
  vkCheckAt(false, "false", VK_PTRTARGET_SITE, 264);
  return 0;
}

bool PtrTarget_c::ReleasePtrRef() {
  int nCount = GetPtrCount();
  if (nCount < 0) {
    ReportCount("GetPtrCount() >= 0\nPtrTarget_c::ReleasePtrRef(): Invalid refcount %d, should be >=0\n", nCount, 298);
  }
  if (m_pFirstMonitor != nullptr) {
    // With the count at 1, a Ptr_c that a monitor takes and drops goes 1, 2, 1 and does not start
    // another release.
    m_nReferenceCount.fetch_add(1, std::memory_order_relaxed);
    NotifyMonitors();
    return false;
  }
  PtrTargetNotified_c* pBlock = m_pNotified.load(std::memory_order_acquire);
  if (pBlock) {
    pBlock->Lock();
    vkCheckAt(m_nReferenceCount.load(std::memory_order_relaxed) == 0, "vkAtomicRead( &m_nReferenceCount ) == 0",
              VK_PTRTARGET_SITE, 303);
    pBlock->AddRef();  // the block outlives the destructor
  }
  // Destroyed at count 1: a Ptr_c taken and dropped by the destructor cannot start a second release.
  m_nReferenceCount.fetch_add(1, std::memory_order_relaxed);
  DeleteThis();
  if (pBlock) {
    // Unlock comes first because Release may free the block, and with it the lock.
    pBlock->Unlock();
    pBlock->Release();
  }
  return true;
}

// Returns the references taken so far, for the class to seed its own count: 1000000002 gives 2, an
// untouched new object gives 0. The load and the store are separate steps, so no other thread may
// change the count meanwhile.
int PtrTarget_c::SetManagedRefCount() {
  int32_t nRefCount = m_nReferenceCount.load(std::memory_order_relaxed);
  vkCheckAt(nRefCount != e_ManagedRefCount && nRefCount < e_UnmanagedRefCount,
            "nRefCount != e_ManagedRefCount && nRefCount < e_UnmanagedRefCount", VK_PTRTARGET_SITE, 234);
  m_nReferenceCount.store(e_ManagedRefCount, std::memory_order_relaxed);
  return nRefCount >= e_PreInitRefCount ? nRefCount - e_PreInitRefCount : nRefCount;
}

void PtrTarget_c::NotifyMonitors() {
  while (m_pFirstMonitor != nullptr) m_pFirstMonitor->OnLastRefReleased();
}

void PtrTarget_c::AdoptPtrRef() {
  IncPtrRef();
  if (IsManagedRefCount()) {
    FinishManagedPreInit();
    return;
  }
  // Adopting an object that is not pre-initialised would wreck its count: it is
  // reported and the new owner just shares it.
  if (vkCheckAt(GetPtrCount() > e_PreInitRefCount, "( i_pcObj->GetPtrCount() > PtrTarget_c::e_PreInitRefCount )",
                "CorePtr\\Ptr", 150)) {
    // A new object goes from 1000000000 to 1000000001 and ends at 1; with one reference kept by
    // its constructor it ends at 2.
    m_nReferenceCount.fetch_sub(e_PreInitRefCount, std::memory_order_relaxed);
  }
}

// The monitor must not be linked already, since its old links are overwritten.
void PtrTargetMonitor_c::LinkMonitor(PtrTarget_c* pTarget) {
  m_pPrevMonitor = nullptr;
  m_pNextMonitor = pTarget->m_pFirstMonitor;
  if (m_pNextMonitor) m_pNextMonitor->m_pPrevMonitor = this;
  pTarget->m_pFirstMonitor = this;
}

// Does nothing for a monitor that is not linked: both its links are null and the head is another
// monitor or null.
void PtrTargetMonitor_c::UnlinkMonitor(PtrTarget_c* pTarget) {
  if (m_pNextMonitor) m_pNextMonitor->m_pPrevMonitor = m_pPrevMonitor;
  if (m_pPrevMonitor) {
    m_pPrevMonitor->m_pNextMonitor = m_pNextMonitor;
  } else if (pTarget->m_pFirstMonitor == this) {
    pTarget->m_pFirstMonitor = m_pNextMonitor;
  }
  m_pPrevMonitor = nullptr;
  m_pNextMonitor = nullptr;
}
