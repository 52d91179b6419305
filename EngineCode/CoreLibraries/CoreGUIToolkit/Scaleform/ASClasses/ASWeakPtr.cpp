/*
 * Tracks the death of script targets and reports it later, outside the release that caused it. Set
 * links the weak pointer to a target, its signal calls OnTargetDied, which pushes the object onto
 * a global list, and DispatchObjectDied pops the list and calls the scripts. The list runs through
 * the objects themselves, so the destructor has to unlink an object that is still waiting.
 */
#include "CoreGUIToolkit/Scaleform/ASClasses/ASWeakPtr.h"

#include "CoreDebug/Assert.h"
#include "CoreGUIToolkit/Scaleform/ActionScriptClassDecl.h"

using Scaleform::GFx::Value;

namespace asc {

namespace {

// Head of a list linked through m_pNextDead, newest first: if A dies before B, B is dispatched
// before A. It holds no references.
ASWeakPtr* g_pDeathQueue = nullptr;

}  // namespace

ASWeakPtr::ASWeakPtr(Value& target) {
  m_WeakPtr.GetSignal()->Connect(this, &ASWeakPtr::OnTargetDied);
  Set(target);
}

ASWeakPtr::~ASWeakPtr() {
  if (m_bInDeathQueue) {
    // The walk keeps the address of the link that leads to the current entry, so removing the head
    // and removing a later entry are the same assignment.
    for (ASWeakPtr** pp = &g_pDeathQueue; *pp != nullptr; pp = &(*pp)->m_pNextDead) {
      if (*pp == this) {
        *pp = m_pNextDead;
        break;
      }
    }
  }
}

void ASWeakPtr::RegisterClass() {
  Ptr_c<ActionScriptClassDecl<ASWeakPtr>> pDecl = ActionScriptClassDecl<ASWeakPtr>::Create(String("com.Utils.WeakPtr"));
  pDecl->SetConstructor<Value&>();
  pDecl->AddMethod("Set", &ASWeakPtr::Set);
  pDecl->AddMethod("Get", &ASWeakPtr::Get);
  ActionScriptClass::RegisterClass(pDecl);
}

void ASWeakPtr::Set(Value& target) {
  if (!target.IsObject()) {
    m_pMovie = nullptr;
    m_WeakPtr.Set(nullptr);
    return;
  }
  // Holds the target while the weak pointer is being linked, and lets go when Set returns, so that
  // the WeakPtr itself does not keep the target alive.
  Ptr_c<PtrTarget_c> pTarget;
  if (Scaleform::GFx::ASUserData* pData = target.GetUserData()) {
    PtrTarget_c* pWrapper = dynamic_cast<PtrTarget_c*>(pData);
    if (pWrapper == nullptr) {
      vkReportAt("wrapperObj != NULL", "Scaleform\\ASClasses\\ASWeakPtr", 99);
    } else {
      pTarget = Ptr_c<PtrTarget_c>(pWrapper);
      m_WeakPtr.Set(pTarget.Get());
    }
  } else {
    // Bound to the target explicitly: inside the WeakPtr's own constructor the
    // constructor call's `this` is the WeakPtr, not the target.
    pTarget = Ptr_c<PtrTarget_c>::Adopt(new ActionScriptObject<PtrTarget_c>(ASBindToValue, target));
    m_WeakPtr.Set(pTarget.Get());
  }
  m_pMovie = ActionScriptClass::GetMovie().GetPtr();
}

Value ASWeakPtr::Get() {
  Value value;
  PtrTarget_c* pRaw = m_WeakPtr.Get();
  if (pRaw == nullptr) return value;
  // The counted pointer keeps the target alive while its script value is read.
  Ptr_c<PtrTarget_c> pTarget(pRaw);
  auto* pData = dynamic_cast<Scaleform::GFx::ASUserData*>(pTarget.Get());
  if (pData == nullptr || !pData->GetLastObjectValue(&value)) value.SetUndefined();
  return value;
}

void ASWeakPtr::OnTargetDied(Ptr_c<PtrTarget_c>) {
  // A second push would overwrite m_pNextDead, and for an entry already at the head would link it
  // to itself, making the list endless.
  if (m_bInDeathQueue) return;
  m_bInDeathQueue = true;
  m_pNextDead = g_pDeathQueue;
  g_pDeathQueue = this;
}

bool ASWeakPtr::DispatchObjectDied() {
  if (g_pDeathQueue == nullptr) return false;
  // Each entry is unlinked and its flag cleared before its script runs, so the script can arm it
  // again, queue it again or destroy it. Reading the head afresh on each turn also picks up
  // entries that scripts add or remove.
  while (ASWeakPtr* pHead = g_pDeathQueue) {
    g_pDeathQueue = pHead->m_pNextDead;
    pHead->m_pNextDead = nullptr;
    pHead->m_bInDeathQueue = false;
    // An entry armed under another movie is dropped without a call, not kept for later.
    if (pHead->m_pMovie != ActionScriptClass::GetMovie().GetPtr()) continue;
    // The script may free the WeakPtr: only the value copy is used from here on.
    Value self = pHead->GetValue();
    if (self.IsObject() && self.HasMember("OnObjectDied")) self.Invoke("OnObjectDied", nullptr, &self, 1);
  }
  return true;
}

}  // namespace asc
