#pragma once
// A small modal dialog on the X display, drawn with cairo: labels, single- and
// multi-line edit boxes, read-only text boxes, push buttons, check boxes and
// separators, laid out in pixels. Labels wrap to their width; a dialog whose
// labels are sized by MeasureDialogText shows every text in full. Keyboard focus starts on the first control that takes
// it and moves with Tab and Shift+Tab (and a click); Enter presses the focused button, or the default one (a multi-line
// edit takes Enter as a new line); Escape and the window's close box press the escape button. A disabled button cannot
// be pressed. Space or a click toggles a check box. An icon control draws the error, warning,
// question or information sign its id names (the message box flags 0x10, 0x30, 0x20, 0x40) in its box. Text typed goes
// into the focused edit at its end (Backspace removes the last character), up to the edit's cap.
//
// The dialog has its own display connection and runs on the calling thread; it
// touches nothing else of the process.

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace vkWindow_n {

struct DialogControl_s {
  enum Kind_e { Label, RightLabel, Edit, MultiLineEdit, ReadOnlyText, Button, Separator, CheckBox, Icon };
  Kind_e m_eKind = Label;
  int32_t m_nId = -1;
  std::string m_sText;  // UTF-8: a label, a button's caption, an edit's first text
  int32_t m_nX = 0, m_nY = 0, m_nWidth = 0, m_nHeight = 0;
  bool m_bDefault = false;  // the button Enter presses when no button has the focus
  bool m_bChecked = false;  // check boxes: the first state
  size_t m_nCap = 8192;     // edits: bytes kept
};

struct DialogSpec_s {
  std::string m_sTitle;
  int32_t m_nWidth = 0, m_nHeight = 0;
  std::vector<DialogControl_s> m_cControls;  // drawn in order; focus follows this order
  int32_t m_nEscapeId = 0;                   // the button Escape presses; 0 for none
  // Whether a button may be pressed, given the edits' texts by id (null: all may).
  std::function<bool(int32_t nButton, const std::vector<std::pair<int32_t, std::string>>& cTexts)> m_fnEnabled;
};

struct DialogOutcome_s {
  int32_t m_nButton = 0;                                  // the button pressed
  std::vector<std::pair<int32_t, std::string>> m_cTexts;  // every edit's text at that moment, by id
  std::vector<std::pair<int32_t, bool>> m_cChecks;        // every check box's state, by id
  const std::string* GetText(int32_t nId) const {
    for (const auto& t : m_cTexts)
      if (t.first == nId) return &t.second;
    return nullptr;
  }
  bool IsChecked(int32_t nId) const {
    for (const auto& c : m_cChecks)
      if (c.first == nId) return c.second;
    return false;
  }
};

// Dialog units (of an 8-point dialog font) to pixels.
inline int32_t DialogUnitsX(int32_t n) { return n * 3 / 2; }
inline int32_t DialogUnitsY(int32_t n) { return n * 13 / 8; }

// A control placed and sized in dialog units; an edit keeps at most `cap` bytes.
inline DialogControl_s MakeDialogControl(DialogControl_s::Kind_e kind, int32_t id, const std::string& text, int32_t x,
                                         int32_t y, int32_t w, int32_t h, size_t cap) {
  DialogControl_s c;
  c.m_eKind = kind;
  c.m_nId = id;
  c.m_sText = text;
  c.m_nX = DialogUnitsX(x);
  c.m_nY = DialogUnitsY(y);
  c.m_nWidth = DialogUnitsX(w);
  c.m_nHeight = DialogUnitsY(h);
  c.m_nCap = cap;
  return c;
}

// A text as the dialog draws it: its lines within `fWidth` pixels (0: no
// wrapping; a word wider than that breaks between characters), the widest
// line's advance and the lines' height.
struct DialogTextSize_s {
  std::vector<std::string> m_cLines;
  double m_fWidth = 0;
  double m_fHeight = 0;
};
DialogTextSize_s MeasureDialogText(const std::string& sText, double fWidth);
// The height of one line of dialog text.
double DialogLineHeight();
// Room a check box's text leaves on its left for the box.
constexpr int32_t k_nDialogCheckBoxIndent = 18;

// Whether a dialog should go on a display: $DISPLAY is set and the window
// backend is not chosen headless (VK_WINDOW_BACKEND).
bool DialogDisplayAvailable();
// The width of the default screen of the display (null: $DISPLAY); 0 when it does not open.
int32_t DialogScreenWidth(const char* pzDisplay = nullptr);

// Shows the dialog until a button is pressed, at most `nTimeoutMs` (negative:
// no limit). 0 with the outcome; ENXIO when the display (null: $DISPLAY) does
// not open, the window cannot be made or the X server goes away (never
// Xlib's exit()); ETIMEDOUT at the deadline.
// `fnShown`, when given, is called once the window is on the screen with its X
// window id (for tests that send it events).
int RunDialogWindow(const DialogSpec_s& cSpec, DialogOutcome_s* o_pOutcome, const char* pzDisplay, int32_t nTimeoutMs,
                    const std::function<void(unsigned long nWindow)>& fnShown = nullptr);

// The outcome as lines a parent process reads back ("dialog-button N",
// "dialog-text ID TEXT" with '\\' and new lines escaped, "dialog-check ID 0|1"), and back again;
// other lines are ignored. False when no button line is found.
std::string FormatDialogOutcome(const DialogOutcome_s& cOutcome);
bool ParseDialogOutcome(const std::string& sText, DialogOutcome_s* o_pOutcome);

}  // namespace vkWindow_n
