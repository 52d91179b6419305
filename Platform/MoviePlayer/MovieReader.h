#pragma once
// The movie file form (README "Movie files"): a `<movie>` XML document with the
// stage size, frame rate, widgets, signal objects, bindings of signal arguments
// or external-call results to widget properties, lists filled through the
// external interface, widget groups shown one at a time, and clicks that call
// the external interface. Every number is bounded; a file outside the bounds is
// refused whole.

#include <cstdint>

#include "Platform/MoviePlayer/Kernel.h"

namespace MoviePlayer_n {
namespace GFx {

enum class MovieFileKind_e { SWF, XML, Unknown };

// What the first bytes say: an SWF signature ("FWS", "CWS", "ZWS"), a `<movie>`
// document (after an optional byte-order mark, white space, declaration and
// comments), or neither.
MovieFileKind_e SniffMovieFile(const uint8_t* data, size_t size);

enum class WidgetKind_e { Rect, Text, Image, Progress, Button, List };
// Data: a text any widget carries for its list's clicks; Show: a truthy value
// shows the widget's group.
enum class WidgetProp_e { Text, Value, Visible, Enabled, Src, Data, Show };
// Check: rows with a mark the player toggles; Radio: rows of which one is
// chosen; Slides: one image at a time, each for its display time.
enum class ListMode_e { Check, Radio, Slides };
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
  // Text: wraps (as bWrap), and the size shrinks until every line fits the box,
  // centred in its height.
  bool bFit = false;
  // Text: the text is the HTML subset of HtmlText.h, wrapped and scrolled; an
  // http or https link calls `sSelectCall` with (`sListObject` when not empty,
  // href); a link of any other scheme does nothing.
  bool bHtml = false;
  TextAlign_e eAlign = TextAlign_e::Left;
  String sText;  // text, or a button's label
  String sSrc;   // image name
  double fValue = 0;
  bool bVisible = true;
  bool bEnabled = true;
  // False: drawn, but the stage's hit test passes through it (a press there is
  // on the window's caption, which drags the window).
  bool bHit = true;
  bool bEscape = false;  // button: the Escape key presses it
  String sGroup;         // shown only while the clip shows this group (empty: always)
  String sData;
  String sClickCall;  // button: external-interface method, empty for none
  Array<ClickArg_s> cClickArgs;
  String sClickShow;  // button: the group a click shows, empty for none
  // List: external-interface methods, each called with the object (when not
  // empty) and then the row index; empty methods are not called.
  ListMode_e eListMode = ListMode_e::Check;
  String sListObject;
  String sCountCall;   // number of rows
  String sItemCall;    // row text, or a slide's image name
  String sStateCall;   // Check: whether the row is marked; Radio: the chosen index (no row index)
  String sLockCall;    // Check: whether the row cannot be toggled
  String sLinkCall;    // Slides: what a click hands to the select method
  String sTimeCall;    // Slides: display time in seconds
  String sSelectCall;  // Check: (index, marked); Radio: (index); Slides: (link)
  String sRefreshSignal;
  float fRowHeight = 20;
};

// A signal binding writes argument `nArg` of each Emit; a call binding writes
// the result of an external call made once, when the clip is set up (with no
// widget it is made only for its effect; an undefined result writes nothing).
struct BindingDef_s {
  static constexpr uint32_t k_NoWidget = ~0u;
  String sSignal;  // path of the signal object
  uint32_t nArg = 0;
  String sCall;
  Array<ClickArg_s> cCallArgs;
  uint32_t nWidget = k_NoWidget;  // index into the widgets
  WidgetProp_e eProp = WidgetProp_e::Text;
  bool bInvert = false;  // visible, enabled and show take the opposite
};

struct MovieDesc_s {
  float fWidth = 0, fHeight = 0, fFrameRate = 0;
  bool bFramework = false;
  String sGroup;  // the group shown first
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
constexpr float k_MinRowHeight = 4;
// Rows a list keeps; rows beyond the list's height are not drawn.
constexpr uint32_t k_MaxListRows = 256;
}  // namespace MovieLimits

// Reads a `<movie>` document. False, with an ERROR log line naming `fileName`
// and the cause, for anything outside the form or its bounds.
bool ReadMovieXML(const uint8_t* data, size_t size, const char* fileName, MovieDesc_s* out);

}  // namespace GFx
}  // namespace MoviePlayer_n
