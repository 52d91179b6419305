// The modal dialog window, in order:
//   text helpers: the font, colours, word wrap, which controls take focus;
//   Dialog_c: the controls' state, buttons, focus, keys, clicks, typing and
//   the drawing of each control kind;
//   MeasureDialogText and DialogDisplayAvailable;
//   the window: its names, placement and creation, the event handling and the
//   loop with its time-out, RunDialogWindow;
//   the outcome as text (FormatDialogOutcome, ParseDialogOutcome).

#include "Platform/Window/DialogWindow.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <cairo-xlib.h>
#include <cairo.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "Platform/Window/TextWrap.h"
#include "Platform/Window/X11Backend.h"

namespace vkWindow_n {

// ---- text helpers ----
namespace {

constexpr const char* k_szFont = "DejaVu Sans";
constexpr double k_fFontSize = 11;

// Face, size and metrics the same on every surface, so a measure on an image
// surface holds on the window.
void SelectFont(cairo_t* cr) {
  cairo_select_font_face(cr, k_szFont, CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr, k_fFontSize);
  cairo_font_options_t* options = cairo_font_options_create();
  cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
  cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
  cairo_set_font_options(cr, options);
  cairo_font_options_destroy(options);
}

// `rgb` is 0xRRGGBB; each byte is scaled to cairo's range of 0 to 1.
void SetRgb(cairo_t* cr, uint32_t rgb) {
  cairo_set_source_rgb(cr, ((rgb >> 16) & 0xFF) / 255.0, ((rgb >> 8) & 0xFF) / 255.0, (rgb & 0xFF) / 255.0);
}

// Lines of `text` within `width` (TextWrap.h), as the dialog's font draws them.
std::vector<std::string> Wrap(cairo_t* cr, const std::string& text, double width) {
  // Measures by the advance, which counts spaces at the end of a line; the ink width would leave
  // them out.
  return WrapText(
      text, width,
      [cr](const std::string& s) {
        cairo_text_extents_t e;
        cairo_text_extents(cr, s.c_str(), &e);
        return e.x_advance;
      },
      400);
}

// Decides both keyboard focus and mouse hits: the constructor, MoveFocus and OnClick all ask it,
// so labels, icons and read-only text get neither.
bool TakesFocus(const DialogControl_s& c) {
  return c.m_eKind == DialogControl_s::Edit || c.m_eKind == DialogControl_s::MultiLineEdit ||
         c.m_eKind == DialogControl_s::Button || c.m_eKind == DialogControl_s::CheckBox;
}

// Xlib's call in place of exit() when the server goes away: the dialog ends unanswered.
void OnDialogDisplayLost(Display*, void* pLost) { *static_cast<bool*>(pLost) = true; }

bool IsEdit(const DialogControl_s& c) {
  return c.m_eKind == DialogControl_s::Edit || c.m_eKind == DialogControl_s::MultiLineEdit;
}

// ---- Dialog_c ----
class Dialog_c {
 public:
  // Keeps a reference to the spec, which must outlive the dialog. The texts and checks run
  // parallel to the control list, so one index serves all three. The first control that can take
  // the focus gets it.
  explicit Dialog_c(const DialogSpec_s& spec)
      : m_Spec(spec), m_cTexts(spec.m_cControls.size()), m_cChecked(spec.m_cControls.size(), false) {
    for (size_t i = 0; i < spec.m_cControls.size(); ++i) {
      if (IsEdit(spec.m_cControls[i])) m_cTexts[i] = spec.m_cControls[i].m_sText;
      m_cChecked[i] = spec.m_cControls[i].m_bChecked;
      if (m_nFocus < 0 && TakesFocus(spec.m_cControls[i])) m_nFocus = int(i);
    }
  }

  // Pairs of control id and current text, in control order. They serve both the outcome and the
  // callback that enables buttons, which thus judges what is typed at that moment.
  std::vector<std::pair<int32_t, std::string>> Texts() const {
    std::vector<std::pair<int32_t, std::string>> out;
    for (size_t i = 0; i < m_Spec.m_cControls.size(); ++i)
      if (IsEdit(m_Spec.m_cControls[i])) out.push_back({m_Spec.m_cControls[i].m_nId, m_cTexts[i]});
    return out;
  }

  std::vector<std::pair<int32_t, bool>> Checks() const {
    std::vector<std::pair<int32_t, bool>> out;
    for (size_t i = 0; i < m_Spec.m_cControls.size(); ++i)
      if (m_Spec.m_cControls[i].m_eKind == DialogControl_s::CheckBox)
        out.push_back({m_Spec.m_cControls[i].m_nId, bool(m_cChecked[i])});
    return out;
  }

  // Asked afresh each time and not stored, so a button follows the typing without any notice.
  // Without a callback all buttons are enabled. The callback runs on redraws, focus steps and
  // presses, so it should be quick.
  bool Enabled(int32_t button) const { return !m_Spec.m_fnEnabled || m_Spec.m_fnEnabled(button, Texts()); }

  // The one place where an answer is set; keys, clicks and the close message all come here. Id 0
  // is refused because m_nPressed uses it for "nothing yet". An id without a button control is
  // ignored too, so Escape does nothing in a dialog whose m_nEscapeId names no button.
  void Press(int32_t button) {
    if (button == 0 || !Enabled(button)) return;
    for (const DialogControl_s& c : m_Spec.m_cControls)
      if (c.m_eKind == DialogControl_s::Button && c.m_nId == button) {
        m_nPressed = button;
        return;
      }
  }

  void MoveFocus(bool back) {
    const int n = int(m_Spec.m_cControls.size());
    for (int step = 1; step <= n; ++step) {
      // Adding n - step in place of subtracting keeps the sum from going negative. With 5 controls
      // and the focus at 1, going back tries 0, 4, 3, 2 and at last 1 itself.
      const int i = ((m_nFocus < 0 ? 0 : m_nFocus) + (back ? n - step : step)) % n;
      const DialogControl_s& c = m_Spec.m_cControls[size_t(i)];
      // Disabled buttons are passed over. When nothing qualifies, the focus stays where it was.
      if (TakesFocus(c) && (c.m_eKind != DialogControl_s::Button || Enabled(c.m_nId))) {
        m_nFocus = i;
        return;
      }
    }
  }

  void OnKey(XKeyEvent& key) {
    char buffer[16];
    KeySym keysym = NoSymbol;
    // Gives the keysym for the special keys and up to 16 bytes of text for typing. The buffer is
    // not null-terminated; `n` is its length.
    const int n = XLookupString(&key, buffer, sizeof buffer, &keysym, nullptr);
    const DialogControl_s* focus = m_nFocus >= 0 ? &m_Spec.m_cControls[size_t(m_nFocus)] : nullptr;
    // Null unless an edit has the focus. The branches below test it or pass it to Type, which
    // ignores null.
    std::string* text = focus && IsEdit(*focus) ? &m_cTexts[size_t(m_nFocus)] : nullptr;
    // The order of the branches matters: Escape, Return, Tab and BackSpace produce bytes as well,
    // so plain typing comes last.
    if (keysym == XK_Escape) {
      Press(m_Spec.m_nEscapeId);
    } else if (keysym == XK_Return || keysym == XK_KP_Enter) {
      if (focus && focus->m_eKind == DialogControl_s::MultiLineEdit) {
        // A line break is stored as two bytes, and both count against the cap.
        Type(text, focus->m_nCap, "\r\n");
      } else if (focus && focus->m_eKind == DialogControl_s::Button) {
        Press(focus->m_nId);
      } else {
        // From a single-line edit, a check box or no focus at all, Return presses the default
        // button.
        for (const DialogControl_s& c : m_Spec.m_cControls)
          if (c.m_eKind == DialogControl_s::Button && c.m_bDefault) Press(c.m_nId);
      }
    } else if (keysym == XK_Tab || keysym == XK_ISO_Left_Tab) {
      // Shift+Tab comes as a keysym of its own or as Tab with the Shift bit, depending on the
      // keyboard map.
      MoveFocus(keysym == XK_ISO_Left_Tab || (key.state & ShiftMask) != 0);
    } else if (keysym == XK_space && focus && focus->m_eKind == DialogControl_s::Button) {
      Press(focus->m_nId);
    } else if (keysym == XK_space && focus && focus->m_eKind == DialogControl_s::CheckBox) {
      m_cChecked[size_t(m_nFocus)] = !m_cChecked[size_t(m_nFocus)];
    } else if (keysym == XK_BackSpace && text && !text->empty()) {
      // Steps back over UTF-8 continuation bytes to the lead byte, so one press removes a whole
      // character. In 61 C3 A9, `end` goes from 2 to 1 and only the 61 stays.
      size_t end = text->size() - 1;
      while (end > 0 && (static_cast<unsigned char>((*text)[end]) & 0xC0) == 0x80) --end;
      // A CR LF pair goes in one press, as it was typed in one.
      if (end > 0 && (*text)[end] == '\n' && (*text)[end - 1] == '\r') --end;
      text->resize(end);
    } else if (text && n > 0) {
      std::string typed;
      for (int i = 0; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(buffer[i]);
        // Control bytes add nothing; BackSpace in an empty edit gets here as 0x08 and is dropped.
        if (c < 0x20 || c == 0x7F) continue;
        if (c < 0x80) {
          typed += char(c);
        } else {  // Latin-1
          // Codes from 0x80 take two bytes in UTF-8: 0xE9 becomes 0xC0 | 3 = 0xC3 and 0x80 | 0x29
          // = 0xA9.
          typed += char(0xC0 | (c >> 6));
          typed += char(0x80 | (c & 0x3F));
        }
      }
      Type(text, focus->m_nCap, typed.c_str());
    }
  }

  // Appends all of `typed` or nothing, so the cap cannot split a character or a CR LF pair. The
  // cap counts bytes: with 3 of 4 used, a two-byte character is refused.
  static void Type(std::string* text, size_t cap, const char* typed) {
    if (text && text->size() + strlen(typed) <= cap) *text += typed;
  }

  void OnClick(int x, int y) {
    for (size_t i = 0; i < m_Spec.m_cControls.size(); ++i) {
      const DialogControl_s& c = m_Spec.m_cControls[i];
      // The right and bottom edges are outside, so controls that touch share no pixel.
      if (!TakesFocus(c) || x < c.m_nX || y < c.m_nY || x >= c.m_nX + c.m_nWidth || y >= c.m_nY + c.m_nHeight) continue;
      if (c.m_eKind == DialogControl_s::Button) {
        // A disabled button swallows the click and the focus does not move.
        if (!Enabled(c.m_nId)) return;
        m_nFocus = int(i);
        Press(c.m_nId);
      } else if (c.m_eKind == DialogControl_s::CheckBox) {
        m_nFocus = int(i);
        m_cChecked[i] = !m_cChecked[i];
      } else {
        m_nFocus = int(i);
      }
      return;
    }
  }

  void Draw(cairo_t* cr) const {
    SetRgb(cr, 0xF0F0F0);
    cairo_paint(cr);
    SelectFont(cr);
    cairo_font_extents_t fe;
    cairo_font_extents(cr, &fe);
    for (size_t i = 0; i < m_Spec.m_cControls.size(); ++i) {
      // The drawing of a control may leave a clip, a scale or another font behind; the restore
      // keeps these from the next control.
      cairo_save(cr);
      DrawControl(cr, fe, i);
      cairo_restore(cr);
    }
  }

  int32_t Pressed() const { return m_nPressed; }

 private:
  // How a control's text is set inside its box.
  struct TextStyle_s {
    uint32_t m_nColor = 0x000000;
    double m_fPad = 0;
    bool m_bCentre = false;
  };

  // Kinds that paint themselves completely return from the switch. The others draw their frame, if
  // they have one, set the style and go on to DrawText; labels take the default style.
  void DrawControl(cairo_t* cr, const cairo_font_extents_t& fe, size_t i) const {
    const DialogControl_s& c = m_Spec.m_cControls[i];
    const bool focused = int(i) == m_nFocus;
    std::string text = IsEdit(c) ? m_cTexts[i] : c.m_sText;
    TextStyle_s style;
    switch (c.m_eKind) {
      case DialogControl_s::Separator:
        SetRgb(cr, 0xA0A0A0);
        // A side below 2 pixels is drawn as 1, so a separator of no thickness still shows as a
        // line.
        cairo_rectangle(cr, c.m_nX, c.m_nY, c.m_nWidth < 2 ? 1 : c.m_nWidth, c.m_nHeight < 2 ? 1 : c.m_nHeight);
        cairo_fill(cr);
        return;
      case DialogControl_s::Edit:
      case DialogControl_s::MultiLineEdit:
      case DialogControl_s::ReadOnlyText:
        DrawTextBox(cr, c, focused);
        style.m_fPad = 3;
        // Added to the drawn copy only, so it is wrapped and aligned with the text but never
        // reaches the outcome. Read-only text cannot have the focus and so shows no caret.
        if (focused) text += "|";  // the caret, at the end
        break;
      case DialogControl_s::CheckBox:
        DrawCheckBox(cr, fe, c, focused, m_cChecked[i] != 0);
        return;
      case DialogControl_s::Icon:
        DrawIcon(cr, c);
        return;
      case DialogControl_s::Button: {
        const bool enabled = Enabled(c.m_nId);
        DrawButton(cr, c, focused);
        style.m_nColor = enabled ? 0x000000 : 0xA0A0A0;
        style.m_bCentre = true;
        break;
      }
      default:
        break;
    }
    DrawText(cr, fe, c, text, style);
  }

  static void DrawTextBox(cairo_t* cr, const DialogControl_s& c, bool focused) {
    SetRgb(cr, c.m_eKind == DialogControl_s::ReadOnlyText ? 0xF8F8F8 : 0xFFFFFF);
    cairo_rectangle(cr, c.m_nX, c.m_nY, c.m_nWidth, c.m_nHeight);
    // Keeps the path, which the border below strokes; a plain fill would drop it.
    cairo_fill_preserve(cr);
    SetRgb(cr, focused ? 0x0078D7 : 0x7A7A7A);
    cairo_set_line_width(cr, focused ? 2 : 1);
    cairo_stroke(cr);
  }

  static void DrawButton(cairo_t* cr, const DialogControl_s& c, bool focused) {
    SetRgb(cr, 0xE1E1E1);
    cairo_rectangle(cr, c.m_nX, c.m_nY, c.m_nWidth, c.m_nHeight);
    cairo_fill_preserve(cr);
    // The focus colour wins over that of the default button; either state gives the thicker
    // border.
    SetRgb(cr, focused ? 0x0078D7 : c.m_bDefault ? 0x303030 : 0xADADAD);
    cairo_set_line_width(cr, focused || c.m_bDefault ? 2 : 1);
    cairo_stroke(cr);
  }

  // The sign of a message box: a red disc with a white cross (error), a yellow
  // triangle with a black '!' (warning), a blue disc with a white '?' or 'i'.
  static void DrawIcon(cairo_t* cr, const DialogControl_s& c) {
    // The signs are drawn on a 32 by 32 grid and scaled to the shorter side: a 48 by 40 box gives
    // a scale of 40 / 32 = 1.25.
    const double size = std::min(c.m_nWidth, c.m_nHeight), x = c.m_nX, y = c.m_nY;
    if (size <= 0) return;
    cairo_translate(cr, x, y);
    cairo_scale(cr, size / 32, size / 32);
    // An icon's id picks its sign: 0x30 the triangle, 0x10 the cross, 0x20 the question mark, and
    // other values the "i".
    if (c.m_nId == 0x30) {
      cairo_move_to(cr, 16, 1.5);
      cairo_line_to(cr, 31, 29.5);
      cairo_line_to(cr, 1, 29.5);
      cairo_close_path(cr);
      SetRgb(cr, 0xFFC800);
      cairo_fill_preserve(cr);
      SetRgb(cr, 0x8A6A00);
      cairo_set_line_width(cr, 1);
      cairo_stroke(cr);
      SetRgb(cr, 0x000000);
      cairo_rectangle(cr, 14.5, 10, 3, 11);
      cairo_rectangle(cr, 14.5, 23, 3, 3);
      cairo_fill(cr);
      return;
    }
    cairo_arc(cr, 16, 16, 15, 0, 2 * 3.14159265358979);
    SetRgb(cr, c.m_nId == 0x10 ? 0xD32F2F : 0x1E64C8);
    cairo_fill(cr);
    SetRgb(cr, 0xFFFFFF);
    if (c.m_nId == 0x10) {
      cairo_set_line_width(cr, 3.5);
      cairo_move_to(cr, 10, 10);
      cairo_line_to(cr, 22, 22);
      cairo_move_to(cr, 22, 10);
      cairo_line_to(cr, 10, 22);
      cairo_stroke(cr);
      return;
    }
    cairo_select_font_face(cr, k_szFont, CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
    cairo_set_font_size(cr, 22);
    const char* sign = c.m_nId == 0x20 ? "?" : "i";
    cairo_text_extents_t e;
    cairo_text_extents(cr, sign, &e);
    // Centres the ink and not the advance. The bearings lead from the text origin to the corner of
    // the ink, so they are taken off along with half its size.
    cairo_move_to(cr, 16 - e.x_bearing - e.width / 2, 16 - e.y_bearing - e.height / 2);
    cairo_show_text(cr, sign);
  }

  // The box at the left, centred on the first line; the text beside it.
  static void DrawCheckBox(cairo_t* cr, const cairo_font_extents_t& fe, const DialogControl_s& c, bool focused,
                           bool checked) {
    const double x = c.m_nX, y = c.m_nY, w = c.m_nWidth, h = c.m_nHeight;
    // Half of the spare line height goes above the box; a line lower than the box puts it at the
    // top.
    const double box = 13, top = y + std::max(0.0, (fe.height - box) / 2);
    SetRgb(cr, 0xFFFFFF);
    // The half pixel lays the 1-pixel stroke on whole pixels, so the border stays sharp and the
    // box 13 wide.
    cairo_rectangle(cr, x + 0.5, top + 0.5, box - 1, box - 1);
    cairo_fill_preserve(cr);
    SetRgb(cr, focused ? 0x0078D7 : 0x333333);
    cairo_set_line_width(cr, 1);
    cairo_stroke(cr);
    if (checked) {
      SetRgb(cr, 0x000000);
      cairo_set_line_width(cr, 2);
      cairo_move_to(cr, x + 3, top + 7);
      cairo_line_to(cr, x + 5.5, top + 10);
      cairo_line_to(cr, x + 10.5, top + 3.5);
      cairo_stroke(cr);
    }
    SetRgb(cr, 0x000000);
    cairo_rectangle(cr, x, y, w, h);
    cairo_clip(cr);
    // SelectFont gives the measuring surface the same font, so these line breaks hold here. A
    // control no wider than the indent gives one unwrapped line, which the clip cuts off.
    const DialogTextSize_s size = MeasureDialogText(c.m_sText, w - k_nDialogCheckBoxIndent);
    for (size_t l = 0; l < size.m_cLines.size(); ++l) {
      cairo_move_to(cr, x + k_nDialogCheckBoxIndent, y + fe.ascent + fe.height * double(l));
      cairo_show_text(cr, size.m_cLines[l].c_str());
    }
  }

  // The text clipped to the box; labels and multi-line boxes wrap, and a box fuller than
  // its height shows its last lines, where the typing is.
  static void DrawText(cairo_t* cr, const cairo_font_extents_t& fe, const DialogControl_s& c, const std::string& text,
                       const TextStyle_s& style) {
    const double x = c.m_nX, y = c.m_nY, w = c.m_nWidth, h = c.m_nHeight, pad = style.m_fPad;
    const bool centre = style.m_bCentre, right = c.m_eKind == DialogControl_s::RightLabel;
    cairo_rectangle(cr, x, y, w, h);
    cairo_clip(cr);
    SetRgb(cr, style.m_nColor);
    // Single-line edits and buttons stay on one line whatever their width.
    const bool wrap = c.m_eKind != DialogControl_s::Edit && c.m_eKind != DialogControl_s::Button;
    std::vector<std::string> lines = wrap ? Wrap(cr, text, w - 2 * pad) : std::vector<std::string>{text};
    size_t first = 0;
    // At least one line, however low the box. A height of 50 with a pad of 3 and lines of 13 fits
    // 44 / 13, so 3 lines.
    const size_t fit = size_t(std::max(1.0, (h - 2 * pad) / fe.height));
    if (IsEdit(c) && lines.size() > fit) first = lines.size() - fit;
    double top = centre ? y + (h - fe.height) / 2 : y + pad;
    for (size_t l = first; l < lines.size(); ++l) {
      cairo_text_extents_t e;
      cairo_text_extents(cr, lines[l].c_str(), &e);
      double lx = centre ? x + (w - e.x_advance) / 2 : right ? x + w - e.x_advance : x + pad;
      // A text too long for a single-line edit is set against the right edge, so the caret stays
      // in view and the start is clipped.
      if (c.m_eKind == DialogControl_s::Edit && e.x_advance > w - 2 * pad) lx = x + w - pad - e.x_advance;
      // cairo places text by its baseline, hence the ascent. Counting from `first` puts the first
      // line shown at the top.
      cairo_move_to(cr, lx, top + fe.ascent + fe.height * double(l - first));
      cairo_show_text(cr, lines[l].c_str());
    }
  }

  const DialogSpec_s& m_Spec;
  std::vector<std::string> m_cTexts;  // by control index; edits only
  std::vector<char> m_cChecked;       // by control index; check boxes only
  // Index into the controls, or -1 when none can take the focus.
  int m_nFocus = -1;
  // 0 until Press accepts a button; any other value ends the event loop.
  int32_t m_nPressed = 0;
};

}  // namespace

// ---- MeasureDialogText and DialogDisplayAvailable ----
DialogTextSize_s MeasureDialogText(const std::string& sText, double fWidth) {
  // One pixel is enough, as nothing is drawn. An image surface needs no display, so text can be
  // measured before a window exists.
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1);
  cairo_t* cr = cairo_create(surface);
  SelectFont(cr);
  cairo_font_extents_t fe;
  cairo_font_extents(cr, &fe);
  DialogTextSize_s size;
  // Without a positive width the text stays one line, even when it holds line breaks.
  size.m_cLines = fWidth > 0 ? Wrap(cr, sText, fWidth) : std::vector<std::string>{sText};
  for (const std::string& line : size.m_cLines) {
    cairo_text_extents_t e;
    cairo_text_extents(cr, line.c_str(), &e);
    size.m_fWidth = std::max(size.m_fWidth, e.x_advance);
  }
  size.m_fHeight = fe.height * double(size.m_cLines.size());
  cairo_destroy(cr);
  cairo_surface_destroy(surface);
  return size;
}

// An empty text without a width is one empty line, so its height is that of a line.
double DialogLineHeight() { return MeasureDialogText("", 0).m_fHeight; }

// Reads the environment only and connects to nothing, so RunDialogWindow can still fail with ENXIO
// after a true.
bool DialogDisplayAvailable() {
  const char* display = std::getenv("DISPLAY");
  const char* backend = std::getenv("VK_WINDOW_BACKEND");
  return display != nullptr && display[0] != '\0' && (backend == nullptr || std::strcmp(backend, "headless") != 0);
}

// Opens and closes a connection of its own. 0 means that the display did not open.
int32_t DialogScreenWidth(const char* pzDisplay) {
  Display* d = XOpenDisplay(pzDisplay);
  if (d == nullptr) return 0;
  const int32_t width = DisplayWidth(d, DefaultScreen(d));
  XCloseDisplay(d);
  return width;
}

// ---- the window ----
namespace {

// A dialog's window on its display, and the surface it is drawn on.
struct DialogWindow_s {
  Display* m_pDisplay = nullptr;
  Window m_nWindow = 0;
  Atom m_nProtocols = 0, m_nDeleteWindow = 0;
  cairo_surface_t* m_pSurface = nullptr;
  cairo_t* m_pCairo = nullptr;
};

// The title, the dialog type and the close button's message.
void NameDialogWindow(DialogWindow_s& win, const DialogSpec_s& cSpec) {
  Display* d = win.m_pDisplay;
  const Window w = win.m_nWindow;
  XStoreName(d, w, cSpec.m_sTitle.c_str());
  // XStoreName serves older window managers; this property carries the title as UTF-8.
  XChangeProperty(d, w, XInternAtom(d, "_NET_WM_NAME", False), XInternAtom(d, "UTF8_STRING", False), 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(cSpec.m_sTitle.data()), int(cSpec.m_sTitle.size()));
  Atom dialogType = XInternAtom(d, "_NET_WM_WINDOW_TYPE_DIALOG", False);
  // Xlib takes 32-bit property data as an array of long, and an Atom has that size on 64-bit
  // systems too.
  XChangeProperty(d, w, XInternAtom(d, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&dialogType), 1);
  // Asks the window manager to send a message when the close button is used, in place of cutting
  // the connection. HandleDialogEvent compares with both atoms.
  win.m_nDeleteWindow = XInternAtom(d, "WM_DELETE_WINDOW", False);
  win.m_nProtocols = XInternAtom(d, "WM_PROTOCOLS", False);
  XSetWMProtocols(d, w, &win.m_nDeleteWindow, 1);
}

// The window at (x, y) in its one size, taking the input focus.
void FixDialogPlacement(const DialogWindow_s& win, const DialogSpec_s& cSpec, int x, int y) {
  XSizeHints size{};
  // Equal minimum and maximum sizes ask for a window that cannot be resized; the controls have
  // fixed places and the cairo surface keeps its first size.
  size.flags = PPosition | PMinSize | PMaxSize;
  size.x = x;
  size.y = y;
  size.min_width = size.max_width = cSpec.m_nWidth;
  size.min_height = size.max_height = cSpec.m_nHeight;
  XSetWMNormalHints(win.m_pDisplay, win.m_nWindow, &size);
  XWMHints hints{};
  hints.flags = InputHint;
  hints.input = True;
  XSetWMHints(win.m_pDisplay, win.m_nWindow, &hints);
}

// Creates the window centred on the default screen, maps it and makes its surface; false when
// the server gives no window.
bool CreateDialogWindow(Display* d, const DialogSpec_s& cSpec, DialogWindow_s* o_pWin) {
  const int screen = DefaultScreen(d);
  const int x = (DisplayWidth(d, screen) - cSpec.m_nWidth) / 2, y = (DisplayHeight(d, screen) - cSpec.m_nHeight) / 2;
  const Window w = XCreateSimpleWindow(d, RootWindow(d, screen), x, y, unsigned(cSpec.m_nWidth),
                                       unsigned(cSpec.m_nHeight), 0, BlackPixel(d, screen), WhitePixel(d, screen));
  if (w == 0) return false;
  o_pWin->m_pDisplay = d;
  o_pWin->m_nWindow = w;
  // Selected before the window is mapped, or the MapNotify that starts the drawing could be
  // missed. StructureNotifyMask brings both that event and DestroyNotify.
  XSelectInput(d, w, ExposureMask | KeyPressMask | ButtonPressMask | StructureNotifyMask);
  NameDialogWindow(*o_pWin, cSpec);
  FixDialogPlacement(*o_pWin, cSpec, x, y);
  XMapRaised(d, w);
  o_pWin->m_pSurface = cairo_xlib_surface_create(d, w, DefaultVisual(d, screen), cSpec.m_nWidth, cSpec.m_nHeight);
  o_pWin->m_pCairo = cairo_create(o_pWin->m_pSurface);
  return true;
}

// What the event loop has seen of the window.
struct DialogState_s {
  // Dirty from the start, so the first drawing does not depend on an Expose event.
  bool m_bMapped = false, m_bDirty = true, m_bClosed = false;
};

// Keys and clicks change only the dialog's state and mark it dirty. The loop then draws once for
// the whole batch of events. Only the first MapNotify draws here, because fnShown must find the
// window painted.
void HandleDialogEvent(const DialogWindow_s& win, const DialogSpec_s& cSpec, XEvent& e, Dialog_c& dialog,
                       DialogState_s& state, const std::function<void(unsigned long nWindow)>& fnShown) {
  switch (e.type) {
    case MapNotify:
      // A window that is hidden and shown again sends another MapNotify, which must not take the
      // focus or call fnShown a second time.
      if (!state.m_bMapped) {
        state.m_bMapped = true;
        // Done only once the window is mapped, since the server refuses the focus to a window that
        // is not viewable.
        XSetInputFocus(win.m_pDisplay, win.m_nWindow, RevertToParent, CurrentTime);  // the foreground window
        dialog.Draw(win.m_pCairo);
        cairo_surface_flush(win.m_pSurface);
        // Waits until the server has processed the drawing, so that fnShown is called with the
        // contents in place.
        XSync(win.m_pDisplay, False);
        if (fnShown) fnShown(win.m_nWindow);
      }
      break;
    case Expose:
      state.m_bDirty = true;
      break;
    case KeyPress:
      dialog.OnKey(e.xkey);
      state.m_bDirty = true;
      break;
    case ButtonPress:
      // The wheel also arrives as button presses, with other numbers, and must not click anything.
      if (e.xbutton.button == Button1) dialog.OnClick(e.xbutton.x, e.xbutton.y);
      state.m_bDirty = true;
      break;
    case ClientMessage:
      // The close button counts as Escape, so it leaves the dialog open when the escape button is
      // disabled or does not exist.
      if (e.xclient.message_type == win.m_nProtocols && Atom(e.xclient.data.l[0]) == win.m_nDeleteWindow)
        dialog.Press(cSpec.m_nEscapeId);
      state.m_bDirty = true;
      break;
    case DestroyNotify:
      state.m_bClosed = true;
      break;
    default:
      break;
  }
}

// Events until a button is pressed, the window closes or the display is `lost`; 0, or
// ETIMEDOUT when `nTimeoutMs` (if not negative) passed first.
int RunDialogLoop(const DialogWindow_s& win, const DialogSpec_s& cSpec, int32_t nTimeoutMs, const bool& lost,
                  Dialog_c& dialog, DialogState_s& state, const std::function<void(unsigned long nWindow)>& fnShown) {
  Display* d = win.m_pDisplay;
  // The steady clock does not jump when the system time is set. For a negative time-out the value
  // is never used.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(nTimeoutMs < 0 ? 0 : nTimeoutMs);
  while (dialog.Pressed() == 0 && !state.m_bClosed && !lost) {
    // Takes all waiting events before drawing or sleeping. `lost` is set from inside Xlib calls,
    // so it is tested again before each further event.
    while (!lost && XPending(d) > 0) {
      XEvent e;
      XNextEvent(d, &e);
      HandleDialogEvent(win, cSpec, e, dialog, state, fnShown);
    }
    if (dialog.Pressed() != 0 || state.m_bClosed || lost) break;
    // Before the window is mapped the dirty flag stays set, and the drawing is made up for later.
    if (state.m_bDirty && state.m_bMapped) {
      dialog.Draw(win.m_pCairo);
      cairo_surface_flush(win.m_pSurface);
      XFlush(d);
      state.m_bDirty = false;
    }
    // A round trip of the drawing may have read events into Xlib's queue, leaving the
    // socket empty: those first, or the wait would sleep over a key already pressed.
    if (XPending(d) > 0) continue;
    int wait = -1;
    if (nTimeoutMs >= 0) {
      // Worked out anew on each turn, so events do not extend the limit. It comes after the event
      // handling, so a press already queued wins over the time-out. Less than a millisecond left
      // counts as passed.
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return ETIMEDOUT;
      wait = int(left.count());
    }
    pollfd p{ConnectionNumber(d), POLLIN, 0};
    // The result is not needed: an event, the time-out or a signal all lead back to the top, where
    // each condition is tested again. A wait of -1 has no limit.
    poll(&p, 1, wait);
  }
  return 0;
}

}  // namespace

int RunDialogWindow(const DialogSpec_s& cSpec, DialogOutcome_s* o_pOutcome, const char* pzDisplay, int32_t nTimeoutMs,
                    const std::function<void(unsigned long nWindow)>& fnShown) {
  // Refused before a display is opened, so there is nothing to release.
  if (cSpec.m_nWidth <= 0 || cSpec.m_nHeight <= 0 || cSpec.m_nWidth > 4096 || cSpec.m_nHeight > 4096) return ENXIO;
  Display* d = XOpenDisplay(pzDisplay);
  if (d == nullptr) return ENXIO;
  bool lost = false;
  InstallX11IOErrorHandler();
  // Without this, Xlib ends the whole process when the connection breaks. The handler writes to
  // `lost` in this frame, so the display must be closed before the function returns.
  XSetIOErrorExitHandler(d, &OnDialogDisplayLost, &lost);
  DialogWindow_s win;
  if (!CreateDialogWindow(d, cSpec, &win)) {
    XCloseDisplay(d);
    return ENXIO;
  }
  Dialog_c dialog(cSpec);
  DialogState_s state;
  int result = RunDialogLoop(win, cSpec, nTimeoutMs, lost, dialog, state, fnShown);
  if (result == 0 && (dialog.Pressed() == 0 || lost)) result = ENXIO;  // the window or the server went away
  // On a time-out or a failure the caller's outcome is left as it was.
  if (result == 0 && o_pOutcome != nullptr) {
    o_pOutcome->m_nButton = dialog.Pressed();
    o_pOutcome->m_cTexts = dialog.Texts();
    o_pOutcome->m_cChecks = dialog.Checks();
  }
  // The cairo objects go first, because releasing the surface still uses the display connection.
  cairo_destroy(win.m_pCairo);
  cairo_surface_destroy(win.m_pSurface);
  // A window that is already destroyed would bring a BadWindow error, and a lost server can take
  // no request.
  if (!state.m_bClosed && !lost) XDestroyWindow(d, win.m_nWindow);
  XCloseDisplay(d);
  return result;
}

// ---- the outcome as text ----
std::string FormatDialogOutcome(const DialogOutcome_s& cOutcome) {
  std::string out = "dialog-button " + std::to_string(cOutcome.m_nButton) + "\n";
  for (const auto& t : cOutcome.m_cTexts) {
    out += "dialog-text " + std::to_string(t.first) + " ";
    // Escaping backslash, LF and CR keeps each entry on one line, so ParseDialogOutcome can split
    // at line feeds. A CR LF in a text becomes the four characters \r\n.
    for (char c : t.second) {
      if (c == '\\')
        out += "\\\\";
      else if (c == '\n')
        out += "\\n";
      else if (c == '\r')
        out += "\\r";
      else
        out += c;
    }
    out += "\n";
  }
  for (const auto& c : cOutcome.m_cChecks)
    out += "dialog-check " + std::to_string(c.first) + (c.second ? " 1\n" : " 0\n");
  return out;
}

// The reverse of FormatDialogOutcome. Lines may come in any order; unknown ones, and text or check
// lines without a space after the id, are skipped. Only a missing button line makes it fail, and
// then `*o_pOutcome` is not touched.
bool ParseDialogOutcome(const std::string& sText, DialogOutcome_s* o_pOutcome) {
  DialogOutcome_s out;
  bool haveButton = false;
  size_t start = 0;
  while (start < sText.size()) {
    size_t end = sText.find('\n', start);
    // A last line without a line feed still counts.
    if (end == std::string::npos) end = sText.size();
    const std::string line = sText.substr(start, end - start);
    start = end + 1;
    if (line.rfind("dialog-button ", 0) == 0) {
      out.m_nButton = int32_t(std::strtol(line.c_str() + 14, nullptr, 10));
      haveButton = true;
    } else if (line.rfind("dialog-text ", 0) == 0) {
      char* rest = nullptr;
      const long id = std::strtol(line.c_str() + 12, &rest, 10);
      // The space is there even for an empty text, so "dialog-text 7 " gives id 7 with an empty
      // string.
      if (rest == nullptr || *rest != ' ') continue;
      std::string text;
      for (const char* p = rest + 1; *p; ++p) {
        // After a backslash, `n` and `r` stand for LF and CR and other characters for themselves,
        // which also undoes the doubled backslash. A single backslash at the end of the line is
        // kept.
        if (*p == '\\' && p[1] != '\0') {
          ++p;
          text += *p == 'n' ? '\n' : *p == 'r' ? '\r' : *p;
        } else {
          text += *p;
        }
      }
      out.m_cTexts.push_back({int32_t(id), text});
    } else if (line.rfind("dialog-check ", 0) == 0) {
      char* rest = nullptr;
      const long id = std::strtol(line.c_str() + 13, &rest, 10);
      if (rest == nullptr || *rest != ' ') continue;
      // Only an exact "1" means checked; anything else reads as unchecked.
      out.m_cChecks.push_back({int32_t(id), std::strcmp(rest + 1, "1") == 0});
    }
  }
  if (!haveButton) return false;
  *o_pOutcome = std::move(out);
  return true;
}

}  // namespace vkWindow_n
