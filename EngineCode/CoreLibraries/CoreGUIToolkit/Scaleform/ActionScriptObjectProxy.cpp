/*
 * Sets and locks the weak class link here, where the full type of the class is known.
 */
#include "CoreGUIToolkit/Scaleform/ActionScriptObjectProxy.h"

#include "CoreGUIToolkit/Scaleform/ActionScriptClass.h"

ActionScriptObjectProxy::~ActionScriptObjectProxy() = default;

void ActionScriptObjectProxy::SetTarget(ActionScriptClass* pClass) { m_Target = pClass; }

Ptr_c<ActionScriptClass> ActionScriptObjectProxy::GetTarget() const { return m_Target.Lock(); }
