/*
 * Wraps one GFx movie and passes viewport, time and input on to it. The constructor links the
 * movie back to the wrapper through its user data, which FromMovie reads and the destructor
 * clears. Both viewport setters store their part and then apply the whole, so neither loses what
 * the other set. Advance leaves a capture that DrawCaptured later displays, and key events take
 * their modifier bits from one key-state source shared by all wrappers.
 */
#include "CoreGUIToolkit/Scaleform/SFMovieWrapper.h"

#include "CoreDebug/Assert.h"
#include "CoreGUIToolkit/Scaleform/Fpu53Scope.h"
#include "CoreGUIToolkit/Scaleform/SFUserEventHandler.h"
#include "CoreGUIToolkit/Scaleform/sf_convert.h"

using Scaleform::GFx::Value;
namespace GFx = Scaleform::GFx;

namespace {

// Not owned: the source must stay valid until it is replaced or set to null, since
// GetHeldModifiers reads it for each key event sent.
const SFKeyStateSource_i* s_pKeyStateSource = nullptr;

}  // namespace

SFMovieWrapper::SFMovieWrapper(GFx::Movie* pMovie, const String& name)
    : m_pMovie(Scaleform::Ptr<GFx::Movie>::Share(pMovie)), m_sName(name) {
  vkAssert(pMovie != nullptr);
  // With a null movie the wrapper stays empty; the viewport, input, hit test and drawing methods
  // test m_pMovie and then do nothing.
  if (!m_pMovie) return;
  m_pMovie->SetBackgroundAlpha(0.0f);
  m_pMovie->SetBackgroundColor(0);
  Scaleform::Ptr<GFx::UserEventHandler> handler(new SFUserEventHandler(this, &m_bCursorRequested));
  m_pMovie->SetState(GFx::State_UserEventHandler, handler.GetPtr());
  // A plain pointer that holds no reference, so the movie does not keep its wrapper alive.
  m_pMovie->SetUserData(this);
}

SFMovieWrapper::~SFMovieWrapper() {
  // If something else still holds the movie, FromMovie must find null there and not a destroyed
  // wrapper.
  if (m_pMovie) m_pMovie->SetUserData(nullptr);
  m_pMovie = Scaleform::Ptr<GFx::Movie>();
}

Ptr_c<SFMovieWrapper> SFMovieWrapper::FromMovie(GFx::Movie* pMovie) {
  auto* wrapper = pMovie ? static_cast<SFMovieWrapper*>(pMovie->GetUserData()) : nullptr;
  if (wrapper == nullptr) return Ptr_c<SFMovieWrapper>();
  // The wrapper must already be held by someone before another reference is taken from the raw
  // pointer.
  vkCheckAt(wrapper->GetPtrCount() > 0, "wrapper->GetPtrCount() > 0", "SFMovieWrapper", 88);
  return Ptr_c<SFMovieWrapper>(wrapper);
}

void SFMovieWrapper::SetViewport(const Point& size) {
  // A width of 1279.5 becomes 1280, and exactly 1280 becomes 1281.
  m_nViewportWidth = int(size.x) + 1;
  m_nViewportHeight = int(size.y) + 1;
  ApplyViewport();
}

void SFMovieWrapper::SetViewportFlags(int flags) {
  m_nViewportFlags = flags;
  ApplyViewport();
}

void SFMovieWrapper::ApplyViewport() {
  if (!m_pMovie) return;
  // The buffer size and the visible rectangle are the same, so the movie covers the whole area
  // from 0, 0.
  GFx::Viewport viewport(m_nViewportWidth, m_nViewportHeight, 0, 0, m_nViewportWidth, m_nViewportHeight,
                         unsigned(m_nViewportFlags));
  viewport.Scale = 1.0f;
  viewport.AspectRatio = 1.0f;
  m_pMovie->SetViewport(viewport);
}

void SFMovieWrapper::Advance(float deltaSeconds) {
  // The last argument makes GFx capture the display state after advancing; without it DrawCaptured
  // would find nothing new.
  if (m_pMovie) m_pMovie->Advance(deltaSeconds, 2, true);
}

void SFMovieWrapper::SendMouseMove(const Point& point) {
  if (m_pMovie) m_pMovie->HandleEvent(GFx::MouseEvent(GFx::Event::MouseMove, 0, point.x, point.y, 0.0f, 0));
}

void SFMovieWrapper::SendMouseDown(const Point& point, int button) {
  if (m_pMovie)
    m_pMovie->HandleEvent(GFx::MouseEvent(GFx::Event::MouseDown, unsigned(button), point.x, point.y, 0.0f, 0));
}

void SFMovieWrapper::SendMouseUp(const Point& point, int button) {
  if (m_pMovie)
    m_pMovie->HandleEvent(GFx::MouseEvent(GFx::Event::MouseUp, unsigned(button), point.x, point.y, 0.0f, 0));
}

void SFMovieWrapper::SendMouseWheel(const Point& point, float delta) {
  if (m_pMovie) m_pMovie->HandleEvent(GFx::MouseEvent(GFx::Event::MouseWheel, 0, point.x, point.y, delta, 0));
}

uint8_t SFMovieWrapper::GetHeldModifiers() {
  static const struct {
    int nKey;
    uint8_t nBit;
  } k_Modifiers[] = {
      {e_VK_Shift, GFx::KeyEvent::Shift},     {e_VK_Control, GFx::KeyEvent::Control},
      {e_VK_Alt, GFx::KeyEvent::Alt},         {e_VK_CapsLock, GFx::KeyEvent::CapsLock},
      {e_VK_NumLock, GFx::KeyEvent::NumLock}, {e_VK_ScrollLock, GFx::KeyEvent::ScrollLock},
  };
  if (s_pKeyStateSource == nullptr) return 0;
  uint8_t bits = 0;
  // Only the held bit counts: 0x8001 (held and toggled) sets the modifier, 0x0001 (toggled but
  // released) does not.
  for (const auto& m : k_Modifiers)
    if (s_pKeyStateSource->GetKeyState(m.nKey) & 0x8000) bits |= m.nBit;
  return bits;
}

void SFMovieWrapper::SendKey(int keyCode, bool down) {
  if (keyCode == 0 || !m_pMovie) return;
  // Modifiers are read at the moment of sending, so a key's up event can carry other bits than its
  // down event, for example when Shift is released in between.
  m_pMovie->HandleEvent(
      GFx::KeyEvent(down ? GFx::Event::KeyDown : GFx::Event::KeyUp, unsigned(keyCode), 0, GetHeldModifiers(), 0));
}

void SFMovieWrapper::SendChar(const String& text) {
  if (!m_pMovie) return;
  uint32_t code = 0;
  if (!text.IsEmpty()) {
    int32_t length = 0;
    // Only this first character is sent; the length is filled in by the decoder and not used.
    code = text.DecodeCharAt(0, &length);
  }
  m_pMovie->HandleEvent(GFx::CharEvent(code, 0));
}

bool SFMovieWrapper::HitTest(const Point& point) {
  if (!m_pMovie) return false;
  Value self;
  if (!m_pMovie->GetVariable(&self, "this")) return false;
  Value point2d;
  {
    // The inner block limits the 53-bit precision to converting the coordinates and creating the
    // point; it ends before the member is called.
    Fpu53Scope precision;
    Value args[2] = {Value(double(point.x)), Value(double(point.y))};
    m_pMovie->CreateObject(&point2d, "flash.geom.Point", args, 2);
  }
  // The names are joined without a separator: a movie "Hud" is logged as "HudCustomHitTest".
  String logName = m_sName;
  logName += "CustomHitTest";
  Value result;
  if (!InvokeMember(&result, logName, self, "CustomHitTest", point2d)) return false;
  return sf_convert::ASToCPP<bool>(result);
}

bool SFMovieWrapper::InvokeMember(Value* out, const String& logName, const Value& object, const char* member,
                                  const Value& argument) {
  // The local lets callers pass a null out. A non-null out is overwritten even when the call
  // fails, so check the return value before using it.
  Value result;
  bool ok = ::InvokeMember(result, logName, object, member, argument);
  if (out) *out = result;
  return ok;
}

void SFMovieWrapper::DrawCaptured(Scaleform::Render::Renderer2D* pRenderer) {
  if (!m_pMovie || pRenderer == nullptr) return;
  GFx::MovieDisplayHandle handle = m_pMovie->GetDisplayHandle();
  // NextCapture has to come first: it moves the handle to the latest capture for this render
  // context, and when it reports none, nothing is displayed.
  if (handle.NextCapture(pRenderer->GetContext())) pRenderer->Display(handle);
}

void SFMovieWrapper::SetKeyStateSource(const SFKeyStateSource_i* pSource) { s_pKeyStateSource = pSource; }
