/*
 * Turns a movie's cursor requests into calls on one provider pointer that all handler instances
 * share. The handler does not own the provider, so whoever sets it must set null before destroying
 * it. Without a provider, requests are dropped.
 */
#include "UpdateManager/Interface/SFPatcherUserEventHandler.h"

namespace {
PatcherCursorProvider_i* s_pCursorProvider = nullptr;
}

void SFPatcherUserEventHandler::SetCursorProvider(PatcherCursorProvider_i* pProvider) { s_pCursorProvider = pProvider; }
PatcherCursorProvider_i* SFPatcherUserEventHandler::GetCursorProvider() { return s_pCursorProvider; }

void SFPatcherUserEventHandler::HandleEvent(Scaleform::GFx::Movie*, const Scaleform::GFx::Event& event) {
  using Scaleform::GFx::MouseCursorEvent;
  // This check must precede the cast, which is valid only for a SetMouseCursor event.
  if (event.Type != Scaleform::GFx::Event::SetMouseCursor) return;
  const MouseCursorEvent& cursor = static_cast<const MouseCursorEvent&>(event);
  if (cursor.MouseIndex != 0 || s_pCursorProvider == nullptr) return;
  switch (cursor.CursorShape) {
    case MouseCursorEvent::ARROW:
      s_pCursorProvider->SetCursor(e_PatcherCursorArrow);
      break;
    case MouseCursorEvent::HAND:
      s_pCursorProvider->SetCursor(e_PatcherCursorHand);
      break;
    case MouseCursorEvent::IBEAM:
      s_pCursorProvider->SetCursor(e_PatcherCursorIBeam);
      break;
    default:
      break;  // other shapes leave the cursor as it is
  }
}
