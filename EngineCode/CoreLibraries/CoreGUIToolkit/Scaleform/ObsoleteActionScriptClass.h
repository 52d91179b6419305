#pragma once
// An engine class reached by name through the movie's external interface.
//
// The movie calls ExternalInterface.call(function, className, args...);
// ActionScriptClass::DispatchCall finds the class registered under className
// and runs the callback of its interface named function. The interface is made
// with the class and lives with it; derived classes fill it in their
// constructors. Callbacks bound to a derived object are slots on its
// SignalTarget part, so none outlives the object.

#include "CoreGUIToolkit/Scaleform/SFActionScriptInterface.h"
#include "CorePtr/Ptr.h"
#include "CorePtr/PtrTarget.h"
#include "CoreSignals/SignalBase.h"

class ObsoleteActionScriptClass : public PtrTarget_c, public SignalTarget {
 public:
  ObsoleteActionScriptClass();
  ~ObsoleteActionScriptClass() override;

  const Ptr_c<SFActionScriptInterface>& GetInterface() const { return m_pInterface; }

 private:
  Ptr_c<SFActionScriptInterface> m_pInterface;
};
