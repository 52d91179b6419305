#pragma once
// ActionScriptObject<T>: the engine side of a script object made by a bound
// constructor. It is the kit's user data of its script object (ASUserData), a
// proxy of that object, and the engine object T; when T is no PtrTarget_c,
// MaybePtrTarget<T> adds one that carries the engine count.
//
// Lifetime is shared through the managed count of PtrTarget_c: the count is
// the number of Ptr_c references plus one while the script object lives.
//   - While Ptr_c references exist the proxy holds a strong script value, so
//     the script object cannot be collected.
//   - When only the script refers to the object, the proxy holds none; the
//     script object's death (OnDestroy) drops the script's share.
//   - The object is freed once both are gone (its kit reference is released;
//     the kit frees it when it holds no other).
// Main thread only: the managed count is a plain integer.

#include <type_traits>

#include "CoreDebug/Assert.h"
#include "CoreGUIToolkit/Scaleform/ActionScriptObjectProxy.h"
#include "CoreGUIToolkit/Scaleform/SFFunctionObject.h"
#include "CoreGUIToolkit/Scaleform/ScaleformKit.h"
#include "CorePtr/PtrTarget.h"

struct DummyPtrTarget {};

// The count-bearing base for a T that has none of its own.
template <class T>
struct MaybePtrTarget : std::conditional_t<std::is_base_of_v<PtrTarget_c, T>, DummyPtrTarget, PtrTarget_c> {};

// Selects the constructor that binds to a given script value.
struct ASBindToValue_t {};
inline constexpr ASBindToValue_t ASBindToValue{};

template <class T>
class ActionScriptObject : public Scaleform::GFx::ASUserData,
                           public ActionScriptObjectProxy,
                           public T,
                           public MaybePtrTarget<T> {
 public:
  // Binds to `this` of the constructor call in progress. Outside a constructor
  // call there is nothing to bind: reported, and the object is then counted by
  // engine references alone.
  template <class... Args>
  requires(!(std::is_same_v<std::remove_cvref_t<Args>, ASBindToValue_t> ||
             ...)) explicit ActionScriptObject(Args&&... args)
      : ActionScriptObjectProxy(CurrentConstructorThis()), T(std::forward<Args>(args)...) {
    vkCheckAt(SFFunctionObjectBase::s_pCurrentConstructorParams != nullptr,
              "ActionScriptObject constructed outside a constructor call", "ActionScriptObject", 60);
    Bind();
  }

  // Binds to the given script object, for a wrapper made outside a
  // constructor call. A value of no object kind leaves the object unbound.
  template <class... Args>
  ActionScriptObject(ASBindToValue_t, const Scaleform::GFx::Value& scriptObject, Args&&... args)
      : ActionScriptObjectProxy(scriptObject), T(std::forward<Args>(args)...) {
    Bind();
  }

  ~ActionScriptObject() override = default;

  // The held value while it is an object; otherwise the script object the user
  // data was last bound to, so that it can be found while no strong value is held.
  Scaleform::GFx::Value GetValue() const override {
    if (m_Value.IsObject()) return m_Value;
    Scaleform::GFx::Value value;
    GetLastObjectValue(&value);
    return value;
  }
  // The script object of a natively implemented object is fixed.
  void SetValue(const Scaleform::GFx::Value&) override {
    vkReportAt("The script object of a natively implemented object may not be replaced", "ActionScriptObject", 214);
  }

  void AddManagedRef() override {
    if (m_bBound && m_nManagedCount == 1) GetLastObjectValue(&m_Value);
    ++m_nManagedCount;
  }
  void ReleaseManagedRef() override {
    --m_nManagedCount;
    if (m_nManagedCount == 1) {
      // Clearing may free the script object, whose death reaches OnDestroy:
      // the member is cleared before the local copy goes.
      Scaleform::GFx::Value value = m_Value;
      m_Value.SetUndefined();
      return;
    }
    if (m_nManagedCount == 0) {
      m_nManagedCount = 1;
      CountTarget().NotifyMonitors();
      vkCheckAt(m_nManagedCount == 1, "m_RefCount == 1", "ActionScriptObject", 122);
      m_nManagedCount = 0;
      Scaleform::GFx::ASUserData::Release();  // may delete this
    }
  }
  int GetManagedPtrCount() override { return m_nManagedCount; }
  void FinishManagedPreInit() override {
    if (m_nManagedCount == 1) m_Value.SetUndefined();
  }

  void OnDestroy(Scaleform::GFx::Movie*, void*) override {
    if (!m_bBound) return;
    m_bBound = false;
    ReleaseManagedRef();
  }

  bool IsBound() const { return m_bBound; }

 private:
  static Scaleform::GFx::Value CurrentConstructorThis() {
    const auto* params = SFFunctionObjectBase::s_pCurrentConstructorParams;
    return params != nullptr && params->pThis != nullptr ? *params->pThis : Scaleform::GFx::Value();
  }
  PtrTarget_c& CountTarget() { return static_cast<PtrTarget_c&>(*this); }

  void Bind() {
    m_bBound = m_Value.IsObject();
    m_nManagedCount = CountTarget().SetManagedRefCount() + (m_bBound ? 1 : 0);
    if (m_bBound) m_Value.SetUserData(this);
  }

  int32_t m_nManagedCount = 0;
  bool m_bBound = false;
};
