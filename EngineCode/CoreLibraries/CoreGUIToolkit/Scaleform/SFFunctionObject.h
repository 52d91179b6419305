#pragma once
// Function objects: what a script call of a declared class's constructor,
// method or static function reaches. Each converts the script arguments to the
// declared parameter types (sf_convert::ASToCPP), calls the bound engine
// function and converts its result back (sf_convert::CPPtoAS).
//
// Arguments are never refused: a missing argument is read as undefined (false,
// 0, an empty String or Variant), surplus arguments are ignored. A
// Scaleform::GFx::Value parameter receives the script value itself, an
// SFVarArgs parameter the rest of the arguments from its position on.
//
// Function objects are counted and allocated by the kit; each holds only a weak
// link to its declaration and runs even when the declaration is gone. While a
// call runs, s_pCurrentCallParams (constructors: s_pCurrentConstructorParams)
// names its parameters; nested calls see their own and restore the outer ones.

#include <tuple>
#include <type_traits>
#include <utility>

#include "CoreGUIToolkit/Scaleform/ActionScriptClass.h"
#include "CoreGUIToolkit/Scaleform/ActionScriptObjectProxy.h"
#include "CoreGUIToolkit/Scaleform/ScaleformKit.h"
#include "CoreGUIToolkit/Scaleform/sf_convert.h"
#include "CorePtr/Ptr.h"
#include "CorePtr/WeakPtr.h"
#include "CoreString/String.h"

// Filler of the argument positions a function object does not use.
struct SFFOUnusedArgType {};

// The script arguments from a parameter's position on; null and 0 when none.
struct SFVarArgs {
  const Scaleform::GFx::Value* m_pArgs = nullptr;
  unsigned m_nCount = 0;
};

class SFFunctionObjectBase : public Scaleform::GFx::FunctionHandler {
 public:
  SFFunctionObjectBase(const Ptr_c<ActionScriptClass>& pDeclaration, const String& name);
  ~SFFunctionObjectBase() override;

  // The member name under which the object is installed.
  const String& GetName() const { return m_sName; }
  // The declaration while it lives, else null.
  Ptr_c<ActionScriptClass> LockDeclaration() const { return m_Declaration.Lock(); }

  // The method or static-function call in progress, or null.
  static const Params* s_pCurrentCallParams;
  // The constructor call in progress, or null.
  static const Params* s_pCurrentConstructorParams;

 protected:
  // Sets one of the two parameter slots for a call and restores it afterwards.
  class ParamsScope {
   public:
    ParamsScope(const Params*& slot, const Params* params) : m_rSlot(slot), m_pSaved(slot) { slot = params; }
    ~ParamsScope() { m_rSlot = m_pSaved; }
    ParamsScope(const ParamsScope&) = delete;
    ParamsScope& operator=(const ParamsScope&) = delete;

   private:
    const Params*& m_rSlot;
    const Params* m_pSaved;
  };

  String m_sName;
  WeakPtr_c<ActionScriptClass> m_Declaration;
};

// A constructor object: always named "_constructor".
class SFConstructorObjectBase : public SFFunctionObjectBase {
 public:
  explicit SFConstructorObjectBase(const Ptr_c<ActionScriptClass>& pDeclaration)
      : SFFunctionObjectBase(pDeclaration, String("_constructor")) {}
};

namespace sffo_detail {

using Params = Scaleform::GFx::FunctionHandler::Params;

// Argument i of the call, or undefined past the count.
const Scaleform::GFx::Value& ArgAt(const Params& p, unsigned i);

// One converted argument of parameter type P.
template <class P>
struct Arg {
  using Decayed = std::remove_cv_t<std::remove_reference_t<P>>;
  Arg(const Params& p, unsigned i) {
    if constexpr (std::is_same_v<Decayed, Scaleform::GFx::Value>) {
      m_Value = ArgAt(p, i);
    } else if constexpr (std::is_same_v<Decayed, SFVarArgs>) {
      if (i < p.ArgCount) m_Value = SFVarArgs{p.pArgs + i, p.ArgCount - i};
    } else if constexpr (std::is_enum_v<Decayed>) {
      int n = 0;
      sf_convert::ASToCPP(ArgAt(p, i), n);
      m_Value = static_cast<Decayed>(n);
    } else {
      sf_convert::ASToCPP(ArgAt(p, i), m_Value);
    }
  }
  Decayed& Get() { return m_Value; }
  Decayed m_Value{};
};

// Converts the arguments and hands them to f as lvalues.
template <class... A, class F, size_t... I>
void WithArgs(const Params& p, F&& f, std::index_sequence<I...>) {
  std::tuple<Arg<A>...> args(Arg<A>(p, unsigned(I))...);
  (void)args;
  f(std::get<I>(args).Get()...);
}

template <class R>
Scaleform::GFx::Value ToScript(const R& result) {
  if constexpr (std::is_enum_v<R>)
    return sf_convert::CPPtoAS(static_cast<int>(result));
  else
    return sf_convert::CPPtoAS(result);
}

// Runs f with the converted arguments and stores its result unless R is void.
template <class R, class... A, class F>
void CallAndStore(const Params& p, F&& f) {
  if constexpr (std::is_void_v<R>) {
    WithArgs<A...>(
        p, [&](auto&... a) { f(a...); }, std::index_sequence_for<A...>());
  } else {
    WithArgs<A...>(
        p,
        [&](auto&... a) {
          Scaleform::GFx::Value result = ToScript<std::remove_cv_t<std::remove_reference_t<R>>>(f(a...));
          if (p.pRetVal) *p.pRetVal = result;
        },
        std::index_sequence_for<A...>());
  }
}

// Drops trailing SFFOUnusedArgType positions.
template <class... T>
struct List {};
template <class L, class... T>
struct Used;
template <class... U>
struct Used<List<U...>> {
  using type = List<U...>;
};
template <class... U, class T, class... Rest>
struct Used<List<U...>, T, Rest...> {
  using type =
      std::conditional_t<std::is_same_v<T, SFFOUnusedArgType>, List<U...>, typename Used<List<U..., T>, Rest...>::type>;
};

void LogMethodWithoutObject(const String& name, const Ptr_c<ActionScriptClass>& pDeclaration);

}  // namespace sffo_detail

// A free function of the declaring class, called with the converted arguments.
template <class D, class C, class R, class... A>
class SFStaticFunctionObjectV : public SFFunctionObjectBase {
  static_assert(sizeof...(A) <= 10, "function objects take at most ten arguments");

 public:
  using Function_t = R (*)(A...);
  SFStaticFunctionObjectV(const Ptr_c<ActionScriptClass>& pDeclaration, const String& name, Function_t pFunction)
      : SFFunctionObjectBase(pDeclaration, name), m_pFunction(pFunction) {}

  void Call(const Params& p) override {
    ParamsScope scope(s_pCurrentCallParams, &p);
    Ptr_c<ActionScriptClass> pDeclaration = LockDeclaration();
    sffo_detail::CallAndStore<R, A...>(p, [this](auto&... a) -> R { return m_pFunction(a...); });
  }

 private:
  Function_t m_pFunction;
};

// A member function of C called on the engine object bound to the script
// `this`, which must be user data of class D (D derives from C). Without such
// an object the call logs at ERROR and leaves the result undefined.
template <class D, class C, class R, class... A>
class SFMethodObjectV : public SFFunctionObjectBase {
  static_assert(sizeof...(A) <= 10, "function objects take at most ten arguments");

 public:
  using Method_t = R (C::*)(A...);
  using ConstMethod_t = R (C::*)(A...) const;
  SFMethodObjectV(const Ptr_c<ActionScriptClass>& pDeclaration, const String& name, Method_t pMethod)
      : SFFunctionObjectBase(pDeclaration, name), m_pMethod(pMethod) {}
  SFMethodObjectV(const Ptr_c<ActionScriptClass>& pDeclaration, const String& name, ConstMethod_t pMethod)
      : SFFunctionObjectBase(pDeclaration, name), m_pConstMethod(pMethod) {}

  void Call(const Params& p) override {
    ParamsScope scope(s_pCurrentCallParams, &p);
    Ptr_c<ActionScriptClass> pDeclaration = LockDeclaration();
    Scaleform::GFx::ASUserData* pData = p.pThis ? p.pThis->GetUserData() : nullptr;
    D* pObject = dynamic_cast<D*>(pData);
    if (pObject == nullptr) {
      sffo_detail::LogMethodWithoutObject(m_sName, pDeclaration);
      return;
    }
    Ptr_c<D> pKeep(pObject);
    C* pTarget = pObject;
    sffo_detail::CallAndStore<R, A...>(p, [this, pTarget](auto&... a) -> R {
      return m_pMethod ? (pTarget->*m_pMethod)(a...) : (pTarget->*m_pConstMethod)(a...);
    });
  }

 private:
  Method_t m_pMethod = nullptr;
  ConstMethod_t m_pConstMethod = nullptr;
};

// Creates a T (an ActionScriptObject subclass) bound to the new script object.
template <class T, class... A>
class SFConstructorObjectV : public SFConstructorObjectBase {
  static_assert(sizeof...(A) <= 10, "function objects take at most ten arguments");

 public:
  explicit SFConstructorObjectV(const Ptr_c<ActionScriptClass>& pDeclaration) : SFConstructorObjectBase(pDeclaration) {}

  void Call(const Params& p) override {
    ParamsScope scope(s_pCurrentConstructorParams, &p);
    Ptr_c<ActionScriptClass> pDeclaration = LockDeclaration();
    sffo_detail::WithArgs<A...>(
        p,
        [&](auto&... a) {
          Ptr_c<T> pObject = Ptr_c<T>::Adopt(new T(a...));
          static_cast<ActionScriptObjectProxy*>(pObject.Get())->SetTarget(pDeclaration.Get());
          if (p.pThis) p.pThis->SetUserData(pObject.Get());
        },
        std::index_sequence_for<A...>());
  }
};

// The fixed-arity names.
template <class D, class C, class R>
using SFStaticFunctionObject0 = SFStaticFunctionObjectV<D, C, R>;
template <class D, class C, class R, class A1>
using SFStaticFunctionObject1 = SFStaticFunctionObjectV<D, C, R, A1>;
template <class D, class C, class R, class A1, class A2>
using SFStaticFunctionObject2 = SFStaticFunctionObjectV<D, C, R, A1, A2>;
template <class D, class C, class R, class A1, class A2, class A3>
using SFStaticFunctionObject3 = SFStaticFunctionObjectV<D, C, R, A1, A2, A3>;
template <class D, class C, class R, class A1, class A2, class A3, class A4>
using SFStaticFunctionObject4 = SFStaticFunctionObjectV<D, C, R, A1, A2, A3, A4>;
template <class D, class C, class R>
using SFMethodObject0 = SFMethodObjectV<D, C, R>;
template <class D, class C, class R, class A1>
using SFMethodObject1 = SFMethodObjectV<D, C, R, A1>;
template <class T>
using SFConstructorObject0 = SFConstructorObjectV<T>;
template <class T, class A1>
using SFConstructorObject1 = SFConstructorObjectV<T, A1>;

namespace sffo_detail {
template <class D, class C, class R, class L>
struct StaticOf;
template <class D, class C, class R, class... A>
struct StaticOf<D, C, R, List<A...>> {
  using type = SFStaticFunctionObjectV<D, C, R, A...>;
};
template <class D, class C, class R, class L>
struct MethodOf;
template <class D, class C, class R, class... A>
struct MethodOf<D, C, R, List<A...>> {
  using type = SFMethodObjectV<D, C, R, A...>;
};
template <class T, class L>
struct ConstructorOf;
template <class T, class... A>
struct ConstructorOf<T, List<A...>> {
  using type = SFConstructorObjectV<T, A...>;
};
}  // namespace sffo_detail

// The full templates: up to ten argument types, the rest SFFOUnusedArgType.
template <class D, class C, class R, class A1 = SFFOUnusedArgType, class A2 = SFFOUnusedArgType,
          class A3 = SFFOUnusedArgType, class A4 = SFFOUnusedArgType, class A5 = SFFOUnusedArgType,
          class A6 = SFFOUnusedArgType, class A7 = SFFOUnusedArgType, class A8 = SFFOUnusedArgType,
          class A9 = SFFOUnusedArgType, class A10 = SFFOUnusedArgType>
class SFStaticFunctionObject
    : public sffo_detail::StaticOf<
          D, C, R,
          typename sffo_detail::Used<sffo_detail::List<>, A1, A2, A3, A4, A5, A6, A7, A8, A9, A10>::type>::type {
  using Base = typename sffo_detail::StaticOf<
      D, C, R, typename sffo_detail::Used<sffo_detail::List<>, A1, A2, A3, A4, A5, A6, A7, A8, A9, A10>::type>::type;

 public:
  using Base::Base;
};

template <class D, class C, class R, class A1 = SFFOUnusedArgType, class A2 = SFFOUnusedArgType,
          class A3 = SFFOUnusedArgType, class A4 = SFFOUnusedArgType, class A5 = SFFOUnusedArgType,
          class A6 = SFFOUnusedArgType, class A7 = SFFOUnusedArgType, class A8 = SFFOUnusedArgType,
          class A9 = SFFOUnusedArgType, class A10 = SFFOUnusedArgType>
class SFMethodObject
    : public sffo_detail::MethodOf<
          D, C, R,
          typename sffo_detail::Used<sffo_detail::List<>, A1, A2, A3, A4, A5, A6, A7, A8, A9, A10>::type>::type {
  using Base = typename sffo_detail::MethodOf<
      D, C, R, typename sffo_detail::Used<sffo_detail::List<>, A1, A2, A3, A4, A5, A6, A7, A8, A9, A10>::type>::type;

 public:
  using Base::Base;
};

template <class T, class A1 = SFFOUnusedArgType, class A2 = SFFOUnusedArgType, class A3 = SFFOUnusedArgType,
          class A4 = SFFOUnusedArgType, class A5 = SFFOUnusedArgType, class A6 = SFFOUnusedArgType,
          class A7 = SFFOUnusedArgType, class A8 = SFFOUnusedArgType, class A9 = SFFOUnusedArgType,
          class A10 = SFFOUnusedArgType>
class SFConstructorObject
    : public sffo_detail::ConstructorOf<
          T, typename sffo_detail::Used<sffo_detail::List<>, A1, A2, A3, A4, A5, A6, A7, A8, A9, A10>::type>::type {
  using Base = typename sffo_detail::ConstructorOf<
      T, typename sffo_detail::Used<sffo_detail::List<>, A1, A2, A3, A4, A5, A6, A7, A8, A9, A10>::type>::type;

 public:
  using Base::Base;
};
