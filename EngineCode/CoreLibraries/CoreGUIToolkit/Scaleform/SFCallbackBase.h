#pragma once
// One named function of an obsolete class's interface, as the movie calls it.
//
// m_nNumArgs is the number of script arguments the function needs (the class
// name not counted); the interface calls Call only when at least that many
// follow the class name. Call converts the arguments itself and hands any
// result to the calling movie as the external call's return value.

#include <cstdint>

#include "CoreGUIToolkit/Scaleform/ScaleformKit.h"
#include "CorePtr/PtrTarget.h"

class SFCallbackBase : public PtrTarget_c {
 public:
  explicit SFCallbackBase(int32_t nNumArgs) : m_nNumArgs(nNumArgs) {}

  // args points at the script arguments after the class name, at least
  // m_nNumArgs of them. False when the function could not be run.
  virtual bool Call(Scaleform::GFx::Movie* pMovie, const Scaleform::GFx::Value* args) = 0;

  int32_t m_nNumArgs;
};
