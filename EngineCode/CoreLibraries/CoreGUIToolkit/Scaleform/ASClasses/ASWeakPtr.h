#pragma once
// "com.Utils.WeakPtr": lets the interface movie refer to a script object
// without keeping it alive, and be told after it died.
//
// A WeakPtr watches the engine count behind its target: the target's own
// engine object when the script object has one, else a small wrapper made for
// the script object and bound to it (never to the WeakPtr's own script
// object). At the target's last release the WeakPtr is queued once; the clip
// manager dispatches the queue after every advance, calling the WeakPtr's
// script method "OnObjectDied" with the WeakPtr itself, provided the movie
// current at its last "Set" is still current. States: empty, armed (linked to a
// target), fired (target gone, waiting in the queue). Main thread only; the
// queue is not locked.

#include "CoreGUIToolkit/Scaleform/ActionScriptObject.h"
#include "CoreGUIToolkit/Scaleform/ScaleformKit.h"
#include "CorePtr/Ptr.h"
#include "CorePtr/PtrTarget.h"
#include "CoreSignals/SigWeakPtr.h"
#include "CoreSignals/SignalBase.h"

namespace asc {

class ASWeakPtr : public ActionScriptObject<PtrTarget_c>, public SignalTarget {
 public:
  // Made only by the script constructor, which then does what Set does.
  explicit ASWeakPtr(Scaleform::GFx::Value& target);
  ~ASWeakPtr() override;

  // Declares the class and its methods and registers it.
  static void RegisterClass();

  // An object, array or display object arms the WeakPtr on it and records the
  // current movie; any other value empties it.
  void Set(Scaleform::GFx::Value& target);
  // The target's script object while it lives, else undefined.
  Scaleform::GFx::Value Get();

  // Dispatches the death queue (calls scripts); true when it was not empty.
  static bool DispatchObjectDied();

  // Slot of the weak pointer's signal: queues this object once.
  void OnTargetDied(Ptr_c<PtrTarget_c> pTarget);

  bool IsInDeathQueue() const { return m_bInDeathQueue; }

 private:
  SigWeakPtr_c<PtrTarget_c> m_WeakPtr;
  // Compared only; no reference is held.
  Scaleform::GFx::Movie* m_pMovie = nullptr;
  ASWeakPtr* m_pNextDead = nullptr;
  bool m_bInDeathQueue = false;
};

}  // namespace asc
