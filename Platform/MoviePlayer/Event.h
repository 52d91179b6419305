#pragma once
// Input events a movie takes, the user events it sends, and its viewport.

#include <cstdint>

namespace MoviePlayer_n {
namespace GFx {

class Event {
 public:
  enum EventType : uint32_t {
    None = 0,
    MouseMove = 1,
    MouseDown = 2,
    MouseUp = 3,
    MouseWheel = 4,
    KeyDown = 5,
    KeyUp = 6,
    // Sent by the movie to its user-event handler: the cursor shape it wants.
    SetMouseCursor = 23,
    Char = 24,
  };
  explicit Event(EventType type) : Type(type) {}
  EventType Type;
};

class MouseEvent : public Event {
 public:
  MouseEvent(EventType type, unsigned button, float x, float y, float scrollDelta = 0.0f, unsigned mouseIndex = 0)
      : Event(type), x(x), y(y), ScrollDelta(scrollDelta), Button(button), MouseIndex(mouseIndex) {}
  float x, y;
  float ScrollDelta;
  unsigned Button;
  unsigned MouseIndex;
};

class KeyEvent : public Event {
 public:
  enum Modifiers : uint8_t {
    Shift = 0x01,
    Control = 0x02,
    Alt = 0x04,
    CapsLock = 0x08,
    NumLock = 0x10,
    ScrollLock = 0x20
  };
  KeyEvent(EventType type, unsigned keyCode, uint32_t charCode = 0, uint8_t modifiers = 0, uint8_t keyboardIndex = 0)
      : Event(type), KeyCode(keyCode), CharCode(charCode), KeysState(modifiers), KeyboardIndex(keyboardIndex) {}
  unsigned KeyCode;
  uint32_t CharCode;
  uint8_t KeysState;
  uint8_t KeyboardIndex;
};

class CharEvent : public Event {
 public:
  explicit CharEvent(uint32_t charCode, uint8_t keyboardIndex = 0)
      : Event(Char), CharCode(charCode), KeyboardIndex(keyboardIndex) {}
  uint32_t CharCode;
  uint8_t KeyboardIndex;
};

class MouseCursorEvent : public Event {
 public:
  enum CursorShape : unsigned { ARROW = 0, HAND = 1, IBEAM = 2 };
  MouseCursorEvent(unsigned shape, unsigned mouseIndex)
      : Event(SetMouseCursor), CursorShape(shape), MouseIndex(mouseIndex) {}
  unsigned CursorShape;
  unsigned MouseIndex;
};

// The movie's place in the render target. The movie's stage is drawn unscaled
// from the view's top-left corner and clipped to the view (and to the scissor
// rectangle when it has a size).
struct Viewport {
  enum Flags : unsigned { View_IsRenderTexture = 0x1, View_AlphaComposite = 0x2 };
  Viewport() = default;
  Viewport(int bufferWidth, int bufferHeight, int left, int top, int width, int height, unsigned flags = 0)
      : BufferWidth(bufferWidth),
        BufferHeight(bufferHeight),
        Left(left),
        Top(top),
        Width(width),
        Height(height),
        Flags(flags) {}
  int BufferWidth = 0, BufferHeight = 0;
  int Left = 0, Top = 0, Width = 0, Height = 0;
  int ScissorLeft = 0, ScissorTop = 0, ScissorWidth = 0, ScissorHeight = 0;
  unsigned Flags = 0;
  float Scale = 1.0f;
  float AspectRatio = 1.0f;
};

// HandleEvent results.
enum HandleEventResult : unsigned { HE_NotHandled = 0, HE_Handled = 1 };

}  // namespace GFx
}  // namespace MoviePlayer_n
