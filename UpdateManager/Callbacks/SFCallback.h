#pragma once
// Adapters between the movie's external calls and engine functions.
//
// An SFCallbackN<R, A...> stands under one name in an obsolete class's
// interface. Its signal holds exactly one slot: a member function of the target
// object (any SignalTarget, in practice the patcher) or a free function. Call
// converts the first N script arguments with sf_convert::ASToCPP (a String
// parameter starts empty, so a value of a kind it does not take gives ""),
// calls the slot and hands the result to the calling movie as the external
// call's return value: bool as a Boolean, numbers as a Number, String as a
// string. A void function sets no return value.
//
// Nothing thrown by the slot, and no call without a slot ("pure virtual call to
// VFConnector"), leaves Call: it is logged and Call returns false, so no
// exception unwinds through the movie player. Destroying the target deletes its
// slot, so no call reaches a destroyed object. Main thread only.
//
//   RegisterSFCallback(*GetInterface(), String("GetLanguageName"), this, &ASPatcher::GetLanguageName);

#include <cstdint>
#include <tuple>
#include <type_traits>
#include <utility>

#include "CoreGUIToolkit/Scaleform/SFActionScriptInterface.h"
#include "CoreGUIToolkit/Scaleform/SFCallbackBase.h"
#include "CoreGUIToolkit/Scaleform/ScaleformKit.h"
#include "CoreGUIToolkit/Scaleform/sf_convert.h"
#include "CorePtr/Ptr.h"
#include "CoreSignals/Signal.h"
#include "CoreString/String.h"

namespace sf_callback_detail {

// Sets the value as pMovie's external-call result (nothing without a movie).
void SetResult(Scaleform::GFx::Movie* pMovie, bool value);
void SetResult(Scaleform::GFx::Movie* pMovie, double value);
// The string is made in the calling movie, which then holds it.
void SetResult(Scaleform::GFx::Movie* pMovie, const String& value);
// Logs an exception that a callback's slot threw.
void LogException(const char* what);

template <class A>
using Param_t = std::remove_cvref_t<A>;

template <class A>
Param_t<A> Convert(const Scaleform::GFx::Value& value) {
  Param_t<A> out{};
  sf_convert::ASToCPP(value, out);
  return out;
}

template <class R>
void HandOver(Scaleform::GFx::Movie* pMovie, const R& result) {
  if constexpr (std::is_same_v<R, bool>) {
    SetResult(pMovie, result);
  } else if constexpr (std::is_same_v<R, int> || std::is_same_v<R, unsigned int> || std::is_same_v<R, float> ||
                       std::is_same_v<R, double>) {
    SetResult(pMovie, static_cast<double>(result));
  } else {
    static_assert(std::is_same_v<R, String>, "results are bool, int, unsigned int, float, double or String");
    SetResult(pMovie, result);
  }
}

}  // namespace sf_callback_detail

// The adapter of one signature: R the result, A the parameter types (0 to 3).
template <class R, class... A>
class SFCallbackAdapter : public SFCallbackBase {
  static_assert(sizeof...(A) <= 3, "callbacks take at most three arguments");

 public:
  SFCallbackAdapter() : SFCallbackBase(int32_t(sizeof...(A))) {}

  bool Call(Scaleform::GFx::Movie* pMovie, const Scaleform::GFx::Value* args) override {
    return CallWith(pMovie, args, std::index_sequence_for<A...>());
  }

  // Exactly one slot once registered; destroying the adapter deletes it.
  Signal<R, A...> m_Signal;

 private:
  template <size_t... I>
  bool CallWith(Scaleform::GFx::Movie* pMovie, const Scaleform::GFx::Value* args, std::index_sequence<I...>) {
    (void)args;
    try {
      std::tuple<sf_callback_detail::Param_t<A>...> values{sf_callback_detail::Convert<A>(args[I])...};
      if constexpr (std::is_void_v<R>) {
        m_Signal.Call(std::get<I>(values)...);
      } else {
        R result = m_Signal.Call(std::get<I>(values)...);
        sf_callback_detail::HandOver(pMovie, result);
      }
      return true;
    } catch (const std::exception& e) {
      sf_callback_detail::LogException(e.what());
    } catch (...) {
      sf_callback_detail::LogException("unknown exception");
    }
    return false;
  }
};

template <class R>
class SFCallback0 : public SFCallbackAdapter<R> {};
template <class R, class A1>
class SFCallback1 : public SFCallbackAdapter<R, A1> {};
template <class R, class A1, class A2>
class SFCallback2 : public SFCallbackAdapter<R, A1, A2> {};
template <class R, class A1, class A2, class A3>
class SFCallback3 : public SFCallbackAdapter<R, A1, A2, A3> {};

namespace sf_callback_detail {
template <class R, class... A>
struct CallbackFor;
template <class R>
struct CallbackFor<R> {
  using type = SFCallback0<R>;
};
template <class R, class A1>
struct CallbackFor<R, A1> {
  using type = SFCallback1<R, A1>;
};
template <class R, class A1, class A2>
struct CallbackFor<R, A1, A2> {
  using type = SFCallback2<R, A1, A2>;
};
template <class R, class A1, class A2, class A3>
struct CallbackFor<R, A1, A2, A3> {
  using type = SFCallback3<R, A1, A2, A3>;
};

// Stores a new adapter under the name (releasing the one there) and returns it, still without a slot.
template <class R, class... A>
Ptr_c<typename CallbackFor<R, A...>::type> MakeCallback(SFActionScriptInterface& iface, const String& name) {
  using Callback_t = typename CallbackFor<R, A...>::type;
  Ptr_c<Callback_t> pCallback = Ptr_c<Callback_t>::Adopt(new Callback_t());
  iface.SetCallback(name, pCallback);
  return pCallback;
}
}  // namespace sf_callback_detail

// Registers pObj's member function under the name, replacing any callback of
// that name; the adapter needs as many script arguments as the function takes.
// T derives from SignalTarget; its member functions are not const.
template <class T, class R, class... A>
Ptr_c<typename sf_callback_detail::CallbackFor<R, A...>::type> RegisterSFCallback(SFActionScriptInterface& iface,
                                                                                  const String& name, T* pObj,
                                                                                  R (T::*pFunction)(A...)) {
  auto pCallback = sf_callback_detail::MakeCallback<R, A...>(iface, name);
  pCallback->m_Signal.Connect(pObj, pFunction);
  return pCallback;
}

// The same for a free function, which no object's death disconnects.
template <class R, class... A>
Ptr_c<typename sf_callback_detail::CallbackFor<R, A...>::type> RegisterSFCallback(SFActionScriptInterface& iface,
                                                                                  const String& name,
                                                                                  R (*pFunction)(A...)) {
  auto pCallback = sf_callback_detail::MakeCallback<R, A...>(iface, name);
  pCallback->m_Signal.Connect(pFunction);
  return pCallback;
}
