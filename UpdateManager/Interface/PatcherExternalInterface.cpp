/*
 * Forwards a movie's external call with its arguments unchanged; finding the class and refusing
 * bad calls happens below DispatchCall.
 */
#include "UpdateManager/Interface/PatcherExternalInterface.h"

#include "CoreGUIToolkit/Scaleform/ActionScriptClass.h"

void PatcherExternalInterface::Callback(Scaleform::GFx::Movie* movie, const char* methodName,
                                        const Scaleform::GFx::Value* args, unsigned argCount) {
  ActionScriptClass::DispatchCall(movie, methodName, args, argCount);
}
