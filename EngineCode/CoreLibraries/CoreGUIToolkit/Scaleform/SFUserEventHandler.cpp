/*
 * Narrows a movie's events to the cursor requests it serves, then raises a flag inside the
 * wrapper.
 */
#include "CoreGUIToolkit/Scaleform/SFUserEventHandler.h"

using Scaleform::GFx::Event;
using Scaleform::GFx::MouseCursorEvent;

void SFUserEventHandler::HandleEvent(Scaleform::GFx::Movie*, const Event& event) {
  if (event.Type != Event::SetMouseCursor) return;
  const auto& cursor = static_cast<const MouseCursorEvent&>(event);
  if (cursor.MouseIndex != 0) return;
  if (cursor.CursorShape > MouseCursorEvent::IBEAM) return;
  // Holding the lock keeps the wrapper, and so the flag inside it, alive through the write.
  Ptr_c<PtrTarget_c> pWrapper = m_Wrapper.Lock();
  if (pWrapper && m_pCursorRequested != nullptr) *m_pCursorRequested = true;
}
