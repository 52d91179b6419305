#pragma once
// A script object as engine code sees it: the script value and a weak link to
// the script class that declared it. The link never keeps the class alive; a
// dead or absent class reads as null.

#include "CoreGUIToolkit/Scaleform/ScaleformKit.h"
#include "CorePtr/Ptr.h"
#include "CorePtr/WeakPtr.h"

class ActionScriptClass;

class ActionScriptObjectProxy {
 public:
  ActionScriptObjectProxy() = default;
  explicit ActionScriptObjectProxy(const Scaleform::GFx::Value& value) : m_Value(value) {}
  ActionScriptObjectProxy(const ActionScriptObjectProxy&) = delete;
  ActionScriptObjectProxy& operator=(const ActionScriptObjectProxy&) = delete;
  virtual ~ActionScriptObjectProxy();

  virtual Scaleform::GFx::Value GetValue() const { return m_Value; }
  virtual void SetValue(const Scaleform::GFx::Value& value) { m_Value = value; }

  // Null clears the link.
  void SetTarget(ActionScriptClass* pClass);
  // The declaring class while it lives, else null.
  Ptr_c<ActionScriptClass> GetTarget() const;

 protected:
  Scaleform::GFx::Value m_Value;

 private:
  WeakPtr_c<ActionScriptClass> m_Target;
};
