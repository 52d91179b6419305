/*
 * Turns member and free functions into slots behind a typed call, and fires them. Connect picks a
 * SlotFull class at compile time from the handler's own parameters, creates it and pushes it at
 * the head of the list inherited from SignalBase. Emit and Call place an EmitGuard_t on the stack,
 * then InvokeSlot reads the slot's stored arity, casts the untyped SlotBase to the matching Slot0
 * to Slot3 and calls Invoke. That cast is unchecked: Connect proves the types with static_assert,
 * while a direct AddSlot leaves this to its caller. Signal only selects Signal0 to Signal3 from
 * the argument positions in use.
 */
#pragma once
// Typed signals and slots over SignalBase.
//
//   Signal<void, int, const String&> sig;       // up to three arguments
//   sig.Connect(pObj, &Obj::OnChanged);         // member of a SignalTarget, any leading arguments
//   sig.Connect(&FreeFunction);                 // free function, any leading arguments
//   sig.Emit(1, text);                          // newest slot first; false if a handler destroyed sig
//   R r = sig.Call(1, text);                    // only the newest slot; no slot and R not void throws
//
// A slot takes the first 0 to 3 of the signal's arguments (its arity); the
// parameter types must be the signal's own. Emission allocates nothing.

#include <cstdlib>
#include <stdexcept>
#include <tuple>
#include <type_traits>

#include "CoreSignals/SignalBase.h"

// Filler of the argument positions a signal does not use.
struct SignalUnusedArg {};

// The typed call layer between SlotBase and the concrete slots. InvokeSlot chooses among Slot0 to
// Slot3 by m_nArity alone, so a class derived from one of them must hand the matching number to
// the inherited constructor.
template <class R>
class Slot0 : public SlotBase {
 public:
  using SlotBase::SlotBase;
  virtual R Invoke() = 0;
};
template <class R, class A1>
class Slot1 : public SlotBase {
 public:
  using SlotBase::SlotBase;
  virtual R Invoke(A1 a1) = 0;
};
template <class R, class A1, class A2>
class Slot2 : public SlotBase {
 public:
  using SlotBase::SlotBase;
  virtual R Invoke(A1 a1, A2 a2) = 0;
};
template <class R, class A1, class A2, class A3>
class Slot3 : public SlotBase {
 public:
  using SlotBase::SlotBase;
  virtual R Invoke(A1 a1, A2 a2, A3 a3) = 0;
};

// Signature tags: a member function of T, or a free function (T unused).
template <class R, class T>
struct SignalSignatureObj0 {};
template <class R, class A1, class T>
struct SignalSignatureObj1 {};
template <class R, class A1, class A2, class T>
struct SignalSignatureObj2 {};
template <class R, class A1, class A2, class A3, class T>
struct SignalSignatureObj3 {};
// T defaults to the same filler that StaticSlot passes as the slot's own T; the two must be equal
// for the free-function specializations below to match.
template <class R, class T = SignalUnusedArg>
struct SignalSignatureStat0 {};
template <class R, class A1, class T = SignalUnusedArg>
struct SignalSignatureStat1 {};
template <class R, class A1, class A2, class T = SignalUnusedArg>
struct SignalSignatureStat2 {};
template <class R, class A1, class A2, class A3, class T = SignalUnusedArg>
struct SignalSignatureStat3 {};

// Declared but not defined: the signature tag selects the member or the free-function
// specialization, and any other combination is an incomplete type that fails to compile.
template <class T, class Sig, class R>
class SlotFull0;
template <class T, class Sig, class R, class A1>
class SlotFull1;
template <class T, class Sig, class R, class A1, class A2>
class SlotFull2;
template <class T, class Sig, class R, class A1, class A2, class A3>
class SlotFull3;

// Member-function slots: the base holds T's SignalTarget part; Invoke converts it back to T.
template <class T, class R>
class SlotFull0<T, SignalSignatureObj0<R, T>, R> : public Slot0<R> {
 public:
  using Function_t = R (T::*)();
  // pObj must not be null: a null target is not registered anywhere, and Invoke would call through
  // it. The conversion to SignalTarget may change the address when T has several bases, which is
  // why Clone and Invoke cast back. That cast does not compile if SignalTarget is a virtual base
  // of T.
  SlotFull0(SignalBase* pSignal, T* pObj, Function_t pFunction)
      : Slot0<R>(pSignal, static_cast<SignalTarget*>(pObj), 0), m_pFunction(pFunction) {}
  SlotBase* Clone(SignalBase* pSignal) const override {
    return new SlotFull0(pSignal, static_cast<T*>(this->m_pTarget), m_pFunction);
  }
  // Target and function are read before the call and nothing of the slot after it, so the handler
  // may delete this slot or its own object.
  R Invoke() override { return (static_cast<T*>(this->m_pTarget)->*m_pFunction)(); }

  Function_t m_pFunction;
};

// A1 keeps the exact form of the signature, const and reference included. A by-value A1 is copied
// twice per slot: into Invoke's parameter and again into the handler's.
template <class T, class R, class A1>
class SlotFull1<T, SignalSignatureObj1<R, A1, T>, R, A1> : public Slot1<R, A1> {
 public:
  using Function_t = R (T::*)(A1);
  SlotFull1(SignalBase* pSignal, T* pObj, Function_t pFunction)
      : Slot1<R, A1>(pSignal, static_cast<SignalTarget*>(pObj), 1), m_pFunction(pFunction) {}
  SlotBase* Clone(SignalBase* pSignal) const override {
    return new SlotFull1(pSignal, static_cast<T*>(this->m_pTarget), m_pFunction);
  }
  R Invoke(A1 a1) override { return (static_cast<T*>(this->m_pTarget)->*m_pFunction)(a1); }

  Function_t m_pFunction;
};

template <class T, class R, class A1, class A2>
class SlotFull2<T, SignalSignatureObj2<R, A1, A2, T>, R, A1, A2> : public Slot2<R, A1, A2> {
 public:
  using Function_t = R (T::*)(A1, A2);
  SlotFull2(SignalBase* pSignal, T* pObj, Function_t pFunction)
      : Slot2<R, A1, A2>(pSignal, static_cast<SignalTarget*>(pObj), 2), m_pFunction(pFunction) {}
  SlotBase* Clone(SignalBase* pSignal) const override {
    return new SlotFull2(pSignal, static_cast<T*>(this->m_pTarget), m_pFunction);
  }
  R Invoke(A1 a1, A2 a2) override { return (static_cast<T*>(this->m_pTarget)->*m_pFunction)(a1, a2); }

  Function_t m_pFunction;
};

template <class T, class R, class A1, class A2, class A3>
class SlotFull3<T, SignalSignatureObj3<R, A1, A2, A3, T>, R, A1, A2, A3> : public Slot3<R, A1, A2, A3> {
 public:
  using Function_t = R (T::*)(A1, A2, A3);
  SlotFull3(SignalBase* pSignal, T* pObj, Function_t pFunction)
      : Slot3<R, A1, A2, A3>(pSignal, static_cast<SignalTarget*>(pObj), 3), m_pFunction(pFunction) {}
  SlotBase* Clone(SignalBase* pSignal) const override {
    return new SlotFull3(pSignal, static_cast<T*>(this->m_pTarget), m_pFunction);
  }
  R Invoke(A1 a1, A2 a2, A3 a3) override { return (static_cast<T*>(this->m_pTarget)->*m_pFunction)(a1, a2, a3); }

  Function_t m_pFunction;
};

// Free-function slots: no target.
template <class T, class R>
class SlotFull0<T, SignalSignatureStat0<R, T>, R> : public Slot0<R> {
 public:
  using Function_t = R (*)();
  // With a null target the slot is in no target's list, so no object's death removes it; it goes
  // with its signal or through Disconnect.
  SlotFull0(SignalBase* pSignal, Function_t pFunction) : Slot0<R>(pSignal, nullptr, 0), m_pFunction(pFunction) {}
  SlotBase* Clone(SignalBase* pSignal) const override { return new SlotFull0(pSignal, m_pFunction); }
  R Invoke() override { return m_pFunction(); }

  Function_t m_pFunction;
};

template <class T, class R, class A1>
class SlotFull1<T, SignalSignatureStat1<R, A1, T>, R, A1> : public Slot1<R, A1> {
 public:
  using Function_t = R (*)(A1);
  SlotFull1(SignalBase* pSignal, Function_t pFunction) : Slot1<R, A1>(pSignal, nullptr, 1), m_pFunction(pFunction) {}
  SlotBase* Clone(SignalBase* pSignal) const override { return new SlotFull1(pSignal, m_pFunction); }
  R Invoke(A1 a1) override { return m_pFunction(a1); }

  Function_t m_pFunction;
};

template <class T, class R, class A1, class A2>
class SlotFull2<T, SignalSignatureStat2<R, A1, A2, T>, R, A1, A2> : public Slot2<R, A1, A2> {
 public:
  using Function_t = R (*)(A1, A2);
  SlotFull2(SignalBase* pSignal, Function_t pFunction)
      : Slot2<R, A1, A2>(pSignal, nullptr, 2), m_pFunction(pFunction) {}
  SlotBase* Clone(SignalBase* pSignal) const override { return new SlotFull2(pSignal, m_pFunction); }
  R Invoke(A1 a1, A2 a2) override { return m_pFunction(a1, a2); }

  Function_t m_pFunction;
};

template <class T, class R, class A1, class A2, class A3>
class SlotFull3<T, SignalSignatureStat3<R, A1, A2, A3, T>, R, A1, A2, A3> : public Slot3<R, A1, A2, A3> {
 public:
  using Function_t = R (*)(A1, A2, A3);
  SlotFull3(SignalBase* pSignal, Function_t pFunction)
      : Slot3<R, A1, A2, A3>(pSignal, nullptr, 3), m_pFunction(pFunction) {}
  SlotBase* Clone(SignalBase* pSignal) const override { return new SlotFull3(pSignal, m_pFunction); }
  R Invoke(A1 a1, A2 a2, A3 a3) override { return m_pFunction(a1, a2, a3); }

  Function_t m_pFunction;
};

namespace signal_detail {

// Maps the handler's parameter list to its slot class. For a void member of T taking an int, P is
// just int and the type is SlotFull1<T, SignalSignatureObj1<void, int, T>, void, int>. More than
// three parameters have no definition.
template <class T, class R, class... P>
struct MemberSlot;
template <class T, class R>
struct MemberSlot<T, R> {
  using type = SlotFull0<T, SignalSignatureObj0<R, T>, R>;
};
template <class T, class R, class A1>
struct MemberSlot<T, R, A1> {
  using type = SlotFull1<T, SignalSignatureObj1<R, A1, T>, R, A1>;
};
template <class T, class R, class A1, class A2>
struct MemberSlot<T, R, A1, A2> {
  using type = SlotFull2<T, SignalSignatureObj2<R, A1, A2, T>, R, A1, A2>;
};
template <class T, class R, class A1, class A2, class A3>
struct MemberSlot<T, R, A1, A2, A3> {
  using type = SlotFull3<T, SignalSignatureObj3<R, A1, A2, A3, T>, R, A1, A2, A3>;
};

// The same choice for free functions, with SignalUnusedArg standing in for the object type.
template <class R, class... P>
struct StaticSlot;
template <class R>
struct StaticSlot<R> {
  using type = SlotFull0<SignalUnusedArg, SignalSignatureStat0<R>, R>;
};
template <class R, class A1>
struct StaticSlot<R, A1> {
  using type = SlotFull1<SignalUnusedArg, SignalSignatureStat1<R, A1>, R, A1>;
};
template <class R, class A1, class A2>
struct StaticSlot<R, A1, A2> {
  using type = SlotFull2<SignalUnusedArg, SignalSignatureStat2<R, A1, A2>, R, A1, A2>;
};
template <class R, class A1, class A2, class A3>
struct StaticSlot<R, A1, A2, A3> {
  using type = SlotFull3<SignalUnusedArg, SignalSignatureStat3<R, A1, A2, A3>, R, A1, A2, A3>;
};

// True when P... are the first sizeof...(P) of A....
template <class Tp, class Ta>
struct IsPrefix : std::false_type {};
// An empty P matches whatever is left of A, so a handler without parameters fits every signal.
template <class... A>
struct IsPrefix<std::tuple<>, std::tuple<A...>> : std::true_type {};
// Peels one type off each list and compares exactly, without conversions. <int> against <int,
// const String&> reaches the empty P and is true; <int, int> against <int> is left with <int>
// against an empty list and falls to the false primary.
template <class P1, class... P, class A1, class... A>
struct IsPrefix<std::tuple<P1, P...>, std::tuple<A1, A...>>
    : std::bool_constant<std::is_same_v<P1, A1> && IsPrefix<std::tuple<P...>, std::tuple<A...>>::value> {};

template <size_t I, class... A>
using ArgAt = std::tuple_element_t<I, std::tuple<A...>>;

}  // namespace signal_detail

// The emission logic shared by Signal0 to Signal3; A are the signal's arguments.
template <class R, class... A>
class SignalEmitter : public SignalBase {
  // InvokeSlot has cases for arity 0 to 3 only.
  static_assert(sizeof...(A) <= 3, "slots take at most three arguments");

 public:
  static constexpr int32_t k_nNumArgs = int32_t(sizeof...(A));

  // Connects a member function of pObj (a SignalTarget) taking the signal's first arguments.
  template <class T, class... P>
  SlotBase* Connect(std::type_identity_t<T>* pObj, R (T::*pFunction)(P...)) {
    // T is deduced from pFunction alone, because type_identity_t blocks deduction from pObj; a
    // pointer to a derived object therefore works with an inherited handler. The return type must
    // be the signal's R, and const member functions do not match.
    static_assert(signal_detail::IsPrefix<std::tuple<P...>, std::tuple<A...>>::value,
                  "the slot must take the signal's first arguments");
    // The constructor already enters the slot in pObj's list; AddSlot then enters it in this
    // signal's. The returned pointer is valid only until the signal, the target or a deleting
    // Disconnect destroys the slot.
    SlotBase* pSlot = new typename signal_detail::MemberSlot<T, R, P...>::type(this, pObj, pFunction);
    AddSlot(pSlot);
    return pSlot;
  }
  // Connects a free function taking the signal's first arguments; returns the new slot.
  template <class... P>
  SlotBase* Connect(R (*pFunction)(P...)) {
    static_assert(signal_detail::IsPrefix<std::tuple<P...>, std::tuple<A...>>::value,
                  "the slot must take the signal's first arguments");
    // pFunction is stored as given and must not be null by the time the slot fires.
    SlotBase* pSlot = new typename signal_detail::StaticSlot<R, P...>::type(this, pFunction);
    AddSlot(pSlot);
    return pSlot;
  }

  // Calls every slot, newest first, each with as many arguments as it takes.
  // False when a handler destroyed the signal (no later slot is called then).
  bool Emit(A... a) {
    if (m_pFirstSlot == nullptr) return true;
    // The position is kept in the guard and not in a local, because Disconnect moves it while a
    // handler runs.
    EmitGuard_t guard(this, m_pFirstSlot);
    while (SlotBase* pSlot = guard.m_pNextSlot) {
      // Step on before the call, since the handler may delete pSlot and its next pointer with it.
      // With slots C, B, A the guard names B while C runs; if C deletes B, the guard is moved to
      // A. A slot connected meanwhile enters at the head, behind this position, and waits for the
      // next emission.
      guard.m_pNextSlot = pSlot->m_pNextSignalSlot;
      // A slot added directly through AddSlot may want more arguments than there are and is
      // skipped. Results are dropped. Arguments passed by non-const reference carry one slot's
      // changes on to the next.
      if (pSlot->m_nArity <= k_nNumArgs) InvokeSlot(pSlot, a...);
      // Ask the guard, not the signal, which may be gone. A handler that calls DisconnectAll also
      // clears this pointer, so Emit then returns false although the signal still exists.
      if (guard.m_pSignal == nullptr) return false;
    }
    return true;
  }

  // Calls only the newest slot and returns its result. Without a slot that can
  // take the call, returns for R void and otherwise throws std::runtime_error.
  R Call(A... a) {
    if (m_pFirstSlot == nullptr) return NoHandler();
    EmitGuard_t guard(this, m_pFirstSlot);
    SlotBase* pSlot = m_pFirstSlot;
    // Older slots are not tried when the newest wants too many arguments. Nothing of the signal is
    // read after the handler returns, so it may destroy the signal and its result still reaches
    // the caller.
    if (pSlot->m_nArity <= k_nNumArgs) return InvokeSlot(pSlot, a...);
    return NoHandler();
  }

 protected:
  static R NoHandler() {
    // For R void the throw is compiled out and the function simply returns.
    if constexpr (!std::is_void_v<R>) throw std::runtime_error("pure virtual call to VFConnector");
  }

  static R InvokeSlot(SlotBase* pSlot, A&... a) {
    // Holds references to the caller's parameters, so the cases below can pick them by position
    // without a copy.
    std::tuple<A&...> args(a...);
    (void)args;
    // In a Signal<void, int, const String&> a slot of arity 1 is cast to Slot1<void, int>. Arity
    // and types must agree with the slot's real base, or the cast is undefined behaviour.
    switch (pSlot->m_nArity) {
      case 0:
        return static_cast<Slot0<R>*>(pSlot)->Invoke();
      case 1:
        // ArgAt<0> does not exist for a signal without arguments, so the branch must vanish at
        // compile time; the case then leads to the abort below. The next two cases work the same
        // way.
        if constexpr (sizeof...(A) >= 1)
          return static_cast<Slot1<R, signal_detail::ArgAt<0, A...>>*>(pSlot)->Invoke(std::get<0>(args));
        break;
      case 2:
        if constexpr (sizeof...(A) >= 2)
          return static_cast<Slot2<R, signal_detail::ArgAt<0, A...>, signal_detail::ArgAt<1, A...>>*>(pSlot)->Invoke(
              std::get<0>(args), std::get<1>(args));
        break;
      case 3:
        if constexpr (sizeof...(A) >= 3)
          return static_cast<Slot3<R, signal_detail::ArgAt<0, A...>, signal_detail::ArgAt<1, A...>,
                                   signal_detail::ArgAt<2, A...>>*>(pSlot)
              ->Invoke(std::get<0>(args), std::get<1>(args), std::get<2>(args));
        break;
    }
    std::abort();  // callers check the arity against the signal's arguments
  }
};

// These classes add no members. Copying one goes through SignalBase and clones the slots.
template <class R>
class Signal0 : public SignalEmitter<R> {};
template <class R, class A1>
class Signal1 : public SignalEmitter<R, A1> {};
template <class R, class A1, class A2>
class Signal2 : public SignalEmitter<R, A1, A2> {};
template <class R, class A1, class A2, class A3>
class Signal3 : public SignalEmitter<R, A1, A2, A3> {};

namespace signal_detail {
template <class R, class A1, class A2, class A3, class A4, class A5, class A6, class A7, class A8, class A9>
struct SelectSignal {
  // Positions 4 to 9 are accepted in the parameter list but must keep their default.
  static_assert(std::is_same_v<A4, SignalUnusedArg> && std::is_same_v<A5, SignalUnusedArg> &&
                    std::is_same_v<A6, SignalUnusedArg> && std::is_same_v<A7, SignalUnusedArg> &&
                    std::is_same_v<A8, SignalUnusedArg> && std::is_same_v<A9, SignalUnusedArg>,
                "slots take at most three arguments");
  static constexpr bool k_bU1 = std::is_same_v<A1, SignalUnusedArg>;
  static constexpr bool k_bU2 = std::is_same_v<A2, SignalUnusedArg>;
  static constexpr bool k_bU3 = std::is_same_v<A3, SignalUnusedArg>;
  // An unused position requires the next to be unused too. Signal<void, int> gives false, true,
  // true, passes and selects Signal1<void, int>; an unused A1 before an int A2 gives true, false
  // and is rejected. The classes not selected are only named, not instantiated.
  static_assert((!k_bU1 || k_bU2) && (!k_bU2 || k_bU3), "unused argument positions come last");
  using type = std::conditional_t<
      k_bU1, Signal0<R>,
      std::conditional_t<k_bU2, Signal1<R, A1>, std::conditional_t<k_bU3, Signal2<R, A1, A2>, Signal3<R, A1, A2, A3>>>>;
};
}  // namespace signal_detail

// The typed signal: result R and the argument types used, the rest left to SignalUnusedArg.
template <class R, class A1 = SignalUnusedArg, class A2 = SignalUnusedArg, class A3 = SignalUnusedArg,
          class A4 = SignalUnusedArg, class A5 = SignalUnusedArg, class A6 = SignalUnusedArg,
          class A7 = SignalUnusedArg, class A8 = SignalUnusedArg, class A9 = SignalUnusedArg>
class Signal : public signal_detail::SelectSignal<R, A1, A2, A3, A4, A5, A6, A7, A8, A9>::type {};
