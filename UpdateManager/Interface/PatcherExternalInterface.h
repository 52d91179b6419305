#pragma once
// The loader's external interface: the movie's ExternalInterface.call reaches
// the script class named by its first argument (ActionScriptClass::DispatchCall).
// Main thread only.

#include "CoreGUIToolkit/Scaleform/ScaleformKit.h"

class PatcherExternalInterface : public Scaleform::GFx::ExternalInterface {
 public:
  void Callback(Scaleform::GFx::Movie* movie, const char* methodName, const Scaleform::GFx::Value* args,
                unsigned argCount) override;
};
