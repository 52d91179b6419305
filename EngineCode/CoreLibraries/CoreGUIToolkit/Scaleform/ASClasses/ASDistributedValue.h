#pragma once
// "com.GameInterface.DistributedValueBase": the interface movie's view of the
// settings registry. Each script object is a DistributedValue_c observer bound
// to one name; the class's static functions work on any name.
//
// A change tells the object's script by calling "Emit" on its "SignalChanged"
// member (a "com.Utils.Signal") with the object itself; the script then reads
// the value. A change made on the main thread (the thread that registered the
// class) is emitted at once, inside the change. A change made on another thread
// never touches the movie there: the object is queued through a link that does
// not keep it alive, once however often it changes, and DispatchChanges emits
// the queue on the main thread (the clip manager calls it before each advance).
// A queued object destroyed before the dispatch is skipped.
//
// Everything but OnValueChanged is main thread only.

#include <memory>

#include "CoreGUIToolkit/Scaleform/ASMemberProxy.h"
#include "CoreGUIToolkit/Scaleform/ActionScriptObject.h"
#include "CoreGUIToolkit/Scaleform/ScaleformKit.h"
#include "CoreString/String.h"
#include "CoreUtils/DistributedValue.h"

namespace asc {

class ASDistributedValue : public ActionScriptObject<DistributedValue_c> {
 public:
  // Made only by the script constructor: observes a non-empty name (making a
  // missing one with category 4) and sets "SignalChanged" to a new signal
  // object of the current movie (undefined without one).
  explicit ASDistributedValue(const String& name);
  // Stops observing first, waiting for notices running on other threads.
  ~ASDistributedValue() override;

  // Declares the class with its constructor and seventeen functions, records
  // the calling thread as the main thread and registers the class.
  static void RegisterClass();

  // Emits "SignalChanged" now on the main thread, else queues this object.
  void OnValueChanged(const String& name, int32_t category, const Variant& value) override;

  // A new script array [minimum, maximum] of the entry; undefined in place of
  // a bound the entry lacks (or of both for an unknown name). Undefined
  // without a current movie.
  static Scaleform::GFx::Value GetMinMaxValues(const String& name);

  // Emits "SignalChanged" of every object queued by other threads, in the
  // order they were first queued; main thread. True when the queue was not empty.
  static bool DispatchChanges();

  // Shared with the queue: cleared when the object dies.
  struct Link_s {
    ASDistributedValue* m_pOwner = nullptr;  // main thread only
    bool m_bQueued = false;                  // under the queue's lock
  };

 private:
  void EmitChanged();

  std::shared_ptr<Link_s> m_pLink;
  ASSignalProxy<void, Scaleform::GFx::Value> m_SignalChanged;
};

}  // namespace asc
