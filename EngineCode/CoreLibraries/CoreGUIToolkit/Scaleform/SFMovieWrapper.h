#pragma once
// SFMovieWrapper: one top-level movie of the clip manager and the program's only
// way to talk to it: viewport, advancing, input events, hit testing and timed
// member calls. The wrapper is the movie's user data while it lives; the movie
// lives as long as the wrapper. Main thread only.

#include <cstdint>

#include "CoreGUIToolkit/Scaleform/ScaleformKit.h"
#include "CorePtr/Ptr.h"
#include "CorePtr/PtrTarget.h"
#include "CoreString/String.h"
#include "CoreUtils/GeometricTypes.h"

// Key state as the window backend tracks it, in the form of the Windows call:
// bit 0x8000 while the key is held down, bit 0x0001 while it is toggled on.
class SFKeyStateSource_i {
 public:
  virtual ~SFKeyStateSource_i() = default;
  virtual uint16_t GetKeyState(int virtualKey) const = 0;
};

class SFMovieWrapper : public PtrTarget_c {
 public:
  // Virtual-key codes of the modifier keys the send functions read.
  enum VirtualKey_e : int {
    e_VK_Shift = 0x10,
    e_VK_Control = 0x11,
    e_VK_Alt = 0x12,
    e_VK_CapsLock = 0x14,
    e_VK_NumLock = 0x90,
    e_VK_ScrollLock = 0x91,
  };

  // Makes the movie's background fully transparent, sets a user-event handler
  // of its own on it and stores this as its user data.
  SFMovieWrapper(Scaleform::GFx::Movie* pMovie, const String& name);
  ~SFMovieWrapper() override;

  // The wrapper stored in a movie's user data, or null.
  static Ptr_c<SFMovieWrapper> FromMovie(Scaleform::GFx::Movie* pMovie);

  // Width and height are the size truncated, plus one; then applied to the movie.
  virtual void SetViewport(const Point& size);
  // Stores the flags and applies the stored size again (no further plus one).
  void SetViewportFlags(int flags);

  void Advance(float deltaSeconds);

  // Input, in window pixels; mouse and keyboard index 0.
  void SendMouseMove(const Point& point);
  void SendMouseDown(const Point& point, int button);
  void SendMouseUp(const Point& point, int button);
  void SendMouseWheel(const Point& point, float delta);
  // Key code 0 sends nothing. The modifier bits are those of the keys held down
  // (a toggled Caps Lock that is not held carries no bit).
  void SendKey(int keyCode, bool down);
  // The first character of the text (a character reference counts as one); 0 for "".
  void SendChar(const String& text);

  // The movie's "this".CustomHitTest(flash.geom.Point(x, y)) as a bool; a movie
  // without that member is never hit.
  bool HitTest(const Point& point);
  // Calls member of object with one argument, timed (calls over 10 ms are
  // logged under logName). False when the member is missing or no function.
  bool InvokeMember(Scaleform::GFx::Value* out, const String& logName, const Scaleform::GFx::Value& object,
                    const char* member, const Scaleform::GFx::Value& argument);

  // Displays the movie's newest capture, if it has one not yet taken.
  virtual void DrawCaptured(Scaleform::Render::Renderer2D* pRenderer);

  Scaleform::GFx::Movie* GetMovie() const { return m_pMovie.GetPtr(); }
  const String& GetName() const { return m_sName; }
  int GetViewportWidth() const { return m_nViewportWidth; }
  int GetViewportHeight() const { return m_nViewportHeight; }
  int GetViewportFlags() const { return m_nViewportFlags; }
  // Set by the movie's user-event handler when the movie asks for a cursor; never reset.
  int GetCursorRequested() const { return m_bCursorRequested ? 1 : 0; }
  void SetCursorRequested() { m_bCursorRequested = true; }

  // The backend the modifier bits come from; null: no key is held.
  static void SetKeyStateSource(const SFKeyStateSource_i* pSource);
  // The modifier bits of the keys held now.
  static uint8_t GetHeldModifiers();

 protected:
  void ApplyViewport();

  Scaleform::Ptr<Scaleform::GFx::Movie> m_pMovie;
  String m_sName;
  int m_nViewportWidth = 0;
  int m_nViewportHeight = 0;
  int m_nViewportFlags = 0;
  bool m_bCursorRequested = false;
};
