#pragma once
// The loader's user-event handler: the movie's cursor requests for the first
// mouse set the window's cursor (arrow, hand or text I-beam). Movies of the clip
// manager carry a handler of their own, which the player asks first. Main
// thread only.

#include "CoreGUIToolkit/Scaleform/ScaleformKit.h"

enum PatcherCursor_e {
  e_PatcherCursorArrow = 0,
  e_PatcherCursorHand = 1,
  e_PatcherCursorIBeam = 2,
};

// What shows the cursor: the interface window fills it.
class PatcherCursorProvider_i {
 public:
  virtual ~PatcherCursorProvider_i() = default;
  virtual void SetCursor(PatcherCursor_e eCursor) = 0;
};

class SFPatcherUserEventHandler : public Scaleform::GFx::UserEventHandler {
 public:
  void HandleEvent(Scaleform::GFx::Movie* movie, const Scaleform::GFx::Event& event) override;

  // Null: cursor requests are dropped.
  static void SetCursorProvider(PatcherCursorProvider_i* pProvider);
  static PatcherCursorProvider_i* GetCursorProvider();
};
