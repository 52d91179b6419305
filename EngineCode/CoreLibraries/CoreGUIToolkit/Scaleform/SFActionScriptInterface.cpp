/*
 * Stores callbacks by name and runs them for the movie. Callback finds the entry, checks that
 * enough arguments follow the class name, and then calls it with the class name skipped; either
 * failure is logged and returns false.
 */
#include "CoreGUIToolkit/Scaleform/SFActionScriptInterface.h"

#include "CoreDebug/DebugPrint.h"
#include "CoreGUIToolkit/Scaleform/ActionScriptClass.h"

namespace {
const char k_szLog[] = "Scaleform";
}  // namespace

void SFActionScriptInterface::SetCallback(const String& name, const Ptr_c<SFCallbackBase>& pCallback) {
  Ptr_c<SFCallbackBase> pOld;  // released after the map holds the new one
  Ptr_c<SFCallbackBase>& slot = m_cCallbacks[name];
  pOld = std::move(slot);
  slot = pCallback;
}

Ptr_c<SFCallbackBase> SFActionScriptInterface::GetCallback(const String& name) const {
  auto it = m_cCallbacks.find(name);
  return it == m_cCallbacks.end() ? Ptr_c<SFCallbackBase>() : it->second;
}

bool SFActionScriptInterface::Callback(Scaleform::GFx::Movie* movie, const char* functionName,
                                       const Scaleform::GFx::Value* args, unsigned count) {
  // A null function name is treated as an unknown one. An entry that holds a null callback also
  // ends in the not-found branch.
  auto it = functionName ? m_cCallbacks.find(String(functionName)) : m_cCallbacks.end();
  if (it == m_cCallbacks.end() || !it->second) {
    if (dbShouldPrint(DB_ERROR, k_szLog)) {
      String call;
      ActionScriptClass::FormatDispatchCall(call, functionName, args, count);
      String text("SFActionScriptInterface::Callback. Method not found in class! Funtion:");
      text += call;
      text += "\n";
      dbPrint(DB_ERROR, k_szLog, "%s", text.GetCString());
    }
    return false;
  }
  // Held for the call: the callback may replace itself or tear its class down.
  Ptr_c<SFCallbackBase> pCallback = it->second;
  int32_t nWanted = pCallback->m_nNumArgs;
  // The zero test comes first because count is unsigned and count - 1 would wrap. With 2 arguments
  // wanted, a count of 2 is refused (1 < 2) and 3 is accepted. Extra arguments pass too, but the
  // callback isn't told how many there are.
  if (count == 0 || nWanted < 0 || count - 1 < unsigned(nWanted)) {
    if (dbShouldPrint(DB_ERROR, k_szLog)) {
      String call;
      ActionScriptClass::FormatDispatchCall(call, functionName, args, count);
      String text = String::Formatted(
          "SFActionScriptInterface::Callback. Method found in class, but the number of arguments did not match! "
          "Wanted %d args. Function:",
          nWanted);
      text += call;
      text += "\n";
      dbPrint(DB_ERROR, k_szLog, "%s", text.GetCString());
    }
    return false;
  }
  return pCallback->Call(movie, args + 1);
}
