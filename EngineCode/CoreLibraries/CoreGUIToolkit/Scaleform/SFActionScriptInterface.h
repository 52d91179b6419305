#pragma once
// The table of named callbacks of an obsolete class, in name order.
//
// A name holds at most one callback; storing another under it releases the
// first. Main thread only, like every call from the movie.

#include <map>

#include "CoreGUIToolkit/Scaleform/SFCallbackBase.h"
#include "CoreGUIToolkit/Scaleform/ScaleformKit.h"
#include "CorePtr/Ptr.h"
#include "CorePtr/PtrTarget.h"
#include "CoreString/String.h"

class SFActionScriptInterface : public PtrTarget_c {
 public:
  using CallbackMap_t = std::map<String, Ptr_c<SFCallbackBase>>;

  // Stores the callback under the name, replacing (and releasing) the one there.
  void SetCallback(const String& name, const Ptr_c<SFCallbackBase>& pCallback);
  // Null when no callback has the name.
  Ptr_c<SFCallbackBase> GetCallback(const String& name) const;
  const CallbackMap_t& GetCallbacks() const { return m_cCallbacks; }

  // Runs the callback named functionName. args[0] is the class name; the
  // callback needs at least m_nNumArgs values after it. An unknown name or too
  // few arguments is logged and runs nothing (false); otherwise the callback's result.
  bool Callback(Scaleform::GFx::Movie* movie, const char* functionName, const Scaleform::GFx::Value* args,
                unsigned count);

 private:
  CallbackMap_t m_cCallbacks;
};
