/*
 * Hands a callback's result to the calling movie as a script value, or drops it without a movie,
 * and logs failed callbacks.
 */
#include "UpdateManager/Callbacks/SFCallback.h"

#include "CoreDebug/DebugPrint.h"

namespace sf_callback_detail {

void SetResult(Scaleform::GFx::Movie* pMovie, bool value) {
  if (pMovie) pMovie->SetExternalInterfaceRetVal(Scaleform::GFx::Value(value));
}

void SetResult(Scaleform::GFx::Movie* pMovie, double value) {
  if (pMovie) pMovie->SetExternalInterfaceRetVal(Scaleform::GFx::Value(value));
}

void SetResult(Scaleform::GFx::Movie* pMovie, const String& value) {
  if (pMovie == nullptr) return;
  Scaleform::GFx::Value text;
  // CallWith's result dies when it returns, so the movie needs its own string.
  pMovie->CreateString(&text, value.GetCString());
  pMovie->SetExternalInterfaceRetVal(text);
}

void LogException(const char* what) {
  // Passing null for %s would be undefined.
  dbPrint(DB_ERROR, "Scaleform", "SFCallbackBase::Call. The callback failed: %s\n", what ? what : "");
}

}  // namespace sf_callback_detail
