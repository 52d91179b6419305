#pragma once
// The user-event handler of one movie, set as a state of the movie itself so
// that it takes precedence over a loader-level handler. It reacts only to the
// movie's cursor requests for the first mouse (index 0) with an arrow, hand or
// text I-beam shape: the serving wrapper's cursor-requested flag is raised.
// The wrapper is watched through a weak pointer; the flag is written only while
// the wrapper lives. Main thread only.

#include "CoreGUIToolkit/Scaleform/ScaleformKit.h"
#include "CorePtr/PtrTarget.h"
#include "CorePtr/WeakPtr.h"

class SFUserEventHandler : public Scaleform::GFx::UserEventHandler {
 public:
  // `pCursorRequested` is a member of `pWrapper`.
  SFUserEventHandler(PtrTarget_c* pWrapper, bool* pCursorRequested)
      : m_Wrapper(pWrapper), m_pCursorRequested(pCursorRequested) {}
  ~SFUserEventHandler() override = default;

  void HandleEvent(Scaleform::GFx::Movie* movie, const Scaleform::GFx::Event& event) override;

 private:
  WeakPtr_c<PtrTarget_c> m_Wrapper;
  bool* m_pCursorRequested;
};
