#pragma once
// Typed handles on one member of an engine object's own script object.
//
// ASMemberProxyBase is empty until Bind names the member and its owner (the
// proxy of the engine object holding it). Its path, the owner's class path,
// ".", and the member name (the member name alone while the owner has no live
// class), names the member in logs.

#include "CoreGUIToolkit/Scaleform/ActionScriptClass.h"
#include "CoreGUIToolkit/Scaleform/ActionScriptObjectProxy.h"
#include "CoreGUIToolkit/Scaleform/SFMember.h"
#include "CoreGUIToolkit/Scaleform/ScaleformKit.h"
#include "CoreGUIToolkit/Scaleform/sf_convert.h"
#include "CoreSignals/Signal.h"
#include "CoreSignals/SignalBase.h"
#include "CoreString/String.h"

class ASMemberProxyBase {
 public:
  ASMemberProxyBase() = default;
  ASMemberProxyBase(const ASMemberProxyBase&) = delete;
  ASMemberProxyBase& operator=(const ASMemberProxyBase&) = delete;

  // `name` must outlive the proxy (a constant text).
  void Bind(const char* name, ActionScriptObjectProxy* owner) {
    m_pzName = name ? name : "";
    m_pOwner = owner;
    Ptr_c<ActionScriptClass> pClass = owner ? owner->GetTarget() : Ptr_c<ActionScriptClass>();
    if (pClass) {
      m_sPath = pClass->GetClassPath();
      m_sPath += ".";
      m_sPath += m_pzName;
    } else {
      m_sPath = m_pzName;
    }
  }
  const char* GetName() const { return m_pzName; }
  const String& GetPath() const { return m_sPath; }
  ActionScriptObjectProxy* GetOwner() const { return m_pOwner; }

 protected:
  const char* m_pzName = "";
  ActionScriptObjectProxy* m_pOwner = nullptr;
  String m_sPath;
};

// A member of type T: assigning sets it on the owner's script object.
template <class T>
class ASDataMemberProxy : public ASMemberProxyBase {
 public:
  ASDataMemberProxy& operator=(const T& value) {
    if (m_pOwner != nullptr) {
      Scaleform::GFx::Value object = m_pOwner->GetValue();
      SFSetMember(object, m_pzName, sf_convert::CPPtoAS(value));
    }
    return *this;
  }
  // The member's current script value; false when it cannot be read.
  bool GetMember(Scaleform::GFx::Value* out) const {
    return m_pOwner != nullptr && SFGetMember(m_pOwner->GetValue(), m_pzName, out);
  }
};

// A script signal member ("com.Utils.Signal"): Emit calls its "Emit" with the
// argument through InvokeMember, the member path serving as the log name.
template <class R, class A1>
class ASSignalProxy1 : public SignalTarget, public ASDataMemberProxy<Scaleform::GFx::Value> {
 public:
  ~ASSignalProxy1() override = default;
  void Emit(const A1& argument) {
    Scaleform::GFx::Value signal;
    if (!GetMember(&signal)) return;
    Scaleform::GFx::Value result;
    InvokeMember(result, m_sPath, signal, "Emit", sf_convert::CPPtoAS(argument));
  }
  using ASDataMemberProxy<Scaleform::GFx::Value>::operator=;
};

template <class R, class A1, class A2 = SignalUnusedArg, class A3 = SignalUnusedArg>
class ASSignalProxy : public ASSignalProxy1<R, A1> {
  static_assert(std::is_same_v<A2, SignalUnusedArg> && std::is_same_v<A3, SignalUnusedArg>,
                "script signal proxies take one argument");

 public:
  using ASSignalProxy1<R, A1>::operator=;
};
