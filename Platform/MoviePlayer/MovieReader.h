#pragma once
// The movie file form (README "Movie files"): a `<movie>` XML document with the
// stage size, frame rate, widgets, signal objects, bindings of signal arguments
// to widget properties, and clicks that call the external interface. Every
// number is bounded; a file outside the bounds is refused whole.

#include <cstdint>

#include "Platform/MoviePlayer/Kernel.h"

namespace MoviePlayer_n {
namespace GFx {

enum class MovieFileKind_e { SWF, XML, Unknown };

// What the first bytes say: an SWF signature ("FWS", "CWS", "ZWS"), a `<movie>`
// document (after an optional byte-order mark, white space, declaration and
// comments), or neither.
MovieFileKind_e SniffMovieFile(const uint8_t* data, size_t size);

enum class WidgetKind_e { Rect, Text, Image, Progress, Button };
enum class WidgetProp_e { Text, Value, Visible, Enabled, Src };
enum class TextAlign_e { Left, Center, Right };

struct ClickArg_s {
  enum Kind_e { String, Number, Bool } eKind = String;
  MoviePlayer_n::String sText;
  double fNumber = 0.0;
  bool bValue = false;
};

struct WidgetDef_s {
  WidgetKind_e eKind = WidgetKind_e::Rect;
  String sId;
  float fX = 0, fY = 0, fW = 0, fH = 0;
  uint32_t nColor = 0xFFFFFFFF;      // ARGB: fill, text or bar colour
  uint32_t nBackColor = 0x00000000;  // ARGB: progress track, button face
  float fRadius = 0;
  float fFontSize = 14;
  bool bBold = false;
  bool bWrap = false;
  TextAlign_e eAlign = TextAlign_e::Left;
  String sText;  // text, or a button's label
  String sSrc;   // image name
  double fValue = 0;
  bool bVisible = true;
  bool bEnabled = true;
  String sClickCall;  // button: external-interface method, empty for none
  Array<ClickArg_s> cClickArgs;
};

struct BindingDef_s {
  String sSignal;  // path of the signal object
  uint32_t nArg = 0;
  uint32_t nWidget = 0;  // index into the widgets
  WidgetProp_e eProp = WidgetProp_e::Text;
};

struct MovieDesc_s {
  float fWidth = 0, fHeight = 0, fFrameRate = 0;
  bool bFramework = false;
  Array<WidgetDef_s> cWidgets;
  Array<String> cSignals;  // paths of signal objects the movie creates
  Array<BindingDef_s> cBindings;
};

namespace MovieLimits {
constexpr size_t k_MaxFileSize = 1 << 20;
constexpr int k_MaxDepth = 8;
constexpr uint32_t k_MaxElements = 2048;
constexpr float k_MaxStage = 8192;
constexpr float k_MaxFrameRate = 240;
constexpr size_t k_MaxText = 16384;
constexpr uint32_t k_MaxArgs = 16;
constexpr size_t k_MaxPath = 256;
}  // namespace MovieLimits

// Reads a `<movie>` document. False, with an ERROR log line naming `fileName`
// and the cause, for anything outside the form or its bounds.
bool ReadMovieXML(const uint8_t* data, size_t size, const char* fileName, MovieDesc_s* out);

}  // namespace GFx
}  // namespace MoviePlayer_n
