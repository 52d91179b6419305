#pragma once
// Member access on script objects that honours script properties: a getter
// "__get__" + name or a setter "__set__" + name stands in for the member.
// Both run with the x87 precision control at 53 bits.

#include <cstdint>

#include "CoreGUIToolkit/Scaleform/ScaleformKit.h"

// The member, else the result of its getter called without arguments; false
// (out unchanged) when both fail.
bool SFGetMember(const Scaleform::GFx::Value& object, const char* name, Scaleform::GFx::Value* out);
// Calls the setter with the value when the object has one, else sets the member.
bool SFSetMember(Scaleform::GFx::Value& object, const char* name, const Scaleform::GFx::Value& value);
// The same with an int set as a Number.
bool SFSetMember(Scaleform::GFx::Value& object, const char* name, int value);

// The current movie's variable at path: true and out set when it exists,
// false and out unchanged otherwise.
bool SFGetVariable(Scaleform::GFx::Value& out, const char* path);
// Sets the current movie's variable at path to the value as a Number.
bool SFSetVariableNumber(const char* path, uint32_t value);
// Calls the movie's function at path with arguments by format ("%s", "%d",
// "%f"), without a result.
bool SFInvokeArgs(Scaleform::GFx::Movie* pMovie, const char* path, const char* format, ...);
