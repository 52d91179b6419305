#pragma once
// Signals and slots: untyped core.
//
// A signal (SignalBase) keeps a list of slots, newest first. Each slot binds one
// free function, or one member function of an object deriving from SignalTarget;
// the target keeps its own list of the slots bound to it. Destroying either end
// removes the connection: a dying signal deletes its slots, a dying target
// deletes the slots bound to it. There are no locks: a signal, its slots and
// their targets are used by one thread at a time.
//
// A firing signal keeps an EmitGuard_t on the emitting thread's stack, chained
// per thread, so that a handler may disconnect any slot (or destroy the signal)
// while the signal fires: a disconnection moves every guard of the thread past
// the slot, a destroyed signal marks its guards so the emission stops.

#include <cstdint>

class SignalBase;
class SignalTarget;

class SlotBase {
 public:
  // Stores the signal, target and arity and registers with the target; the
  // caller puts the slot in the signal's list (SignalBase::AddSlot).
  SlotBase(SignalBase* pSignal, SignalTarget* pTarget, int32_t nArity);
  SlotBase(const SlotBase&) = delete;
  SlotBase& operator=(const SlotBase&) = delete;
  // Leaves the signal's list (without deleting) and the target's list.
  virtual ~SlotBase();
  // A new slot of the same kind, target and function for pSignal: registered
  // with the target, not yet in pSignal's list.
  virtual SlotBase* Clone(SignalBase* pSignal) const = 0;

  SignalBase* m_Signal;     // null once disconnected
  SignalTarget* m_pTarget;  // null for a free function
  int32_t m_nArity;         // signal arguments the slot takes, 0 to 3
  SlotBase* m_pPrevSignalSlot = nullptr;
  SlotBase* m_pNextSignalSlot = nullptr;
  SlotBase* m_pPrevTargetSlot = nullptr;
  SlotBase* m_pNextTargetSlot = nullptr;
};

class SignalBase {
 public:
  SignalBase() = default;
  // Holds clones of the source's slots.
  SignalBase(const SignalBase& o);
  // Deletes its own slots, then clones the source's.
  SignalBase& operator=(const SignalBase& o);
  ~SignalBase() { DisconnectAll(); }

  // Pushes the slot at the head of the list.
  void AddSlot(SlotBase* slot);
  // Takes the slot out of the list (a null slot is ignored); with bDelete it is destroyed.
  void Disconnect(SlotBase* slot, bool bDelete);
  // Marks the thread's running emissions of this signal as ended, then
  // disconnects and deletes every slot. The destructor.
  void DisconnectAll();

  SlotBase* GetFirstSlot() const { return m_pFirstSlot; }
  bool IsEmpty() const { return m_pFirstSlot == nullptr; }

 protected:
  void DeleteAllSlots();
  void CloneSlotsOf(const SignalBase& o);
  void Unlink(SlotBase* slot);

  SlotBase* m_pFirstSlot = nullptr;
};

class SignalTarget {
 public:
  SignalTarget() = default;
  // Connections belong to the object they were made for: a copy has none and
  // assignment changes nothing.
  SignalTarget(const SignalTarget&) {}
  SignalTarget& operator=(const SignalTarget&) { return *this; }
  virtual ~SignalTarget() { DisconnectAll(); }

  // Pushes the slot at the head of this target's list and sets its target.
  void AddSlot(SlotBase* slot);
  // Unlinks the slot from this target's list and clears its target.
  void RemoveSlot(SlotBase* slot);
  // Deletes every slot bound to this target (each leaves its signal too).
  void DisconnectAll();

  SlotBase* GetFirstSlot() const { return m_pFirstSlot; }

 private:
  SlotBase* m_pFirstSlot = nullptr;
};

struct EmitGuard_t;
EmitGuard_t* GetThisThreadEmitGuardPtr();
void SetThisThreadEmitGuardPtr(EmitGuard_t* pGuard);

// Record of one running emission, innermost first per thread. Constructing it
// makes it the thread's current record; destroying it (also when a handler
// throws) restores the previous one.
struct EmitGuard_t {
  EmitGuard_t(SignalBase* pSignal, SlotBase* pNextSlot)
      : m_pNextSlot(pNextSlot), m_pSignal(pSignal), m_pPrevious(GetThisThreadEmitGuardPtr()) {
    SetThisThreadEmitGuardPtr(this);
  }
  EmitGuard_t(const EmitGuard_t&) = delete;
  EmitGuard_t& operator=(const EmitGuard_t&) = delete;
  ~EmitGuard_t();

  SlotBase* m_pNextSlot;  // the next slot to call
  SignalBase* m_pSignal;  // null once the signal was destroyed
  EmitGuard_t* m_pPrevious;
};
