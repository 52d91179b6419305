/*
 * Maintains the two linked lists a slot can be in, its signal's and its target's, and keeps
 * running emissions valid while those lists change. Removal from a signal has a fixed order: move
 * this thread's emission records past the slot, unlink it, then delete it if asked. Unlinking
 * clears m_Signal, so the destructor of a slot removed this way does not call back into the
 * signal.
 */
#include "CoreSignals/SignalBase.h"

#include "CoreDebug/Assert.h"

namespace {
thread_local EmitGuard_t* t_pEmitGuard = nullptr;

// Moves every record of this thread whose next slot is `slot` past it.
void AdvanceGuardsPast(SlotBase* slot) {
  // Outer emissions are visited too, as a nested handler may remove the slot an outer one would
  // call next. This must run before Unlink, which clears the slot's next pointer.
  for (EmitGuard_t* g = t_pEmitGuard; g; g = g->m_pPrevious)
    if (g->m_pNextSlot == slot) g->m_pNextSlot = slot->m_pNextSignalSlot;
}
}  // namespace

EmitGuard_t* GetThisThreadEmitGuardPtr() { return t_pEmitGuard; }
void SetThisThreadEmitGuardPtr(EmitGuard_t* pGuard) { t_pEmitGuard = pGuard; }

EmitGuard_t::~EmitGuard_t() {
  // Records must end in the reverse order of their creation.
  vkCheckAt(GetThisThreadEmitGuardPtr() == this, "GetThisThreadEmitGuardPtr() == this", "CoreSignals\\SignalBase", 35);
  SetThisThreadEmitGuardPtr(m_pPrevious);
}

SlotBase::SlotBase(SignalBase* pSignal, SignalTarget* pTarget, int32_t nArity)
    : m_Signal(pSignal), m_pTarget(nullptr), m_nArity(nArity) {
  if (pTarget) pTarget->AddSlot(this);
}

SlotBase::~SlotBase() {
  if (m_Signal) m_Signal->Disconnect(this, false);
  if (m_pTarget) m_pTarget->RemoveSlot(this);
}

SignalBase::SignalBase(const SignalBase& o) { CloneSlotsOf(o); }

SignalBase& SignalBase::operator=(const SignalBase& o) {
  if (this != &o) {
    // Emissions running on this thread are not marked as ended: their position moves to null, so
    // they finish without calling the new clones.
    DeleteAllSlots();
    CloneSlotsOf(o);
  }
  return *this;
}

void SignalBase::CloneSlotsOf(const SignalBase& o) {
  // Walking newest first while pushing at the head reverses the order: B, A becomes A, B.
  for (SlotBase* s = o.m_pFirstSlot; s; s = s->m_pNextSignalSlot) AddSlot(s->Clone(this));
}

void SignalBase::AddSlot(SlotBase* slot) {
  slot->m_Signal = this;
  slot->m_pPrevSignalSlot = nullptr;
  slot->m_pNextSignalSlot = m_pFirstSlot;
  if (m_pFirstSlot) m_pFirstSlot->m_pPrevSignalSlot = slot;
  m_pFirstSlot = slot;
}

void SignalBase::Unlink(SlotBase* slot) {
  // A slot built for this signal but not yet added has no neighbours and is not the head, so the
  // list stays as it is.
  if (slot->m_pPrevSignalSlot) {
    slot->m_pPrevSignalSlot->m_pNextSignalSlot = slot->m_pNextSignalSlot;
  } else if (m_pFirstSlot == slot) {
    m_pFirstSlot = slot->m_pNextSignalSlot;
  }
  if (slot->m_pNextSignalSlot) slot->m_pNextSignalSlot->m_pPrevSignalSlot = slot->m_pPrevSignalSlot;
  slot->m_pPrevSignalSlot = nullptr;
  slot->m_pNextSignalSlot = nullptr;
  slot->m_Signal = nullptr;
}

void SignalBase::Disconnect(SlotBase* slot, bool bDelete) {
  if (slot == nullptr) return;
  // A slot of another signal is refused: unlinking it here would leave that
  // signal's list pointing at it.
  if (!vkCheckAt(slot->m_Signal == this, "( slot->m_Signal == this )", "CoreSignals\\SignalSystem", 272)) return;
  AdvanceGuardsPast(slot);
  Unlink(slot);
  if (bDelete) delete slot;
}

void SignalBase::DeleteAllSlots() {
  while (SlotBase* slot = m_pFirstSlot) {
    vkCheckAt(slot->m_Signal == this, "( slot->m_Signal == this )", "CoreSignals\\SignalSystem", 272);
    AdvanceGuardsPast(slot);
    Unlink(slot);
    delete slot;  // its destructor now only leaves its target's list
  }
}

void SignalBase::DisconnectAll() {
  // Several nested emissions of this signal may be running, so the whole chain is searched.
  for (EmitGuard_t* g = t_pEmitGuard; g; g = g->m_pPrevious)
    if (g->m_pSignal == this) g->m_pSignal = nullptr;
  DeleteAllSlots();
}

void SignalTarget::AddSlot(SlotBase* slot) {
  slot->m_pTarget = this;
  slot->m_pPrevTargetSlot = nullptr;
  slot->m_pNextTargetSlot = m_pFirstSlot;
  if (m_pFirstSlot) m_pFirstSlot->m_pPrevTargetSlot = slot;
  m_pFirstSlot = slot;
}

void SignalTarget::RemoveSlot(SlotBase* slot) {
  if (slot->m_pPrevTargetSlot) {
    slot->m_pPrevTargetSlot->m_pNextTargetSlot = slot->m_pNextTargetSlot;
  } else if (m_pFirstSlot == slot) {
    m_pFirstSlot = slot->m_pNextTargetSlot;
  }
  if (slot->m_pNextTargetSlot) slot->m_pNextTargetSlot->m_pPrevTargetSlot = slot->m_pPrevTargetSlot;
  slot->m_pPrevTargetSlot = nullptr;
  slot->m_pNextTargetSlot = nullptr;
  slot->m_pTarget = nullptr;
}

// Each slot's destructor calls RemoveSlot, which advances m_pFirstSlot and so ends the loop.
void SignalTarget::DisconnectAll() {
  while (m_pFirstSlot) delete m_pFirstSlot;
}
