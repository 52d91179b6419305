/*
 * Paints captured movie frames into a caller-supplied pixel buffer with cairo, and measures plain
 * text with the same layout code it draws with. The HAL object only holds the current buffer and
 * an initialised flag; BeginFrame checks both and opens the frame, and Display draws nothing
 * outside an open frame. Display wraps the buffer as a cairo surface, clips to the viewport,
 * paints the background and then draws the capture's widgets in their stored order, so later ones
 * cover earlier ones. The font selected on the cairo context is shared state: text is measured and
 * shown with whichever one was set last.
 */
#include "Platform/MoviePlayer/Render.h"

#include <cairo.h>

#include <cmath>
#include <cstring>

#include "Platform/Kernel/DiagnosticLog.h"
#include "Platform/MoviePlayer/Capture.h"
#include "Platform/MoviePlayer/Value.h"
#include "Platform/Window/TextWrap.h"

namespace MoviePlayer_n {
namespace Render {
namespace {

using GFx::TextAlign_e;
using GFx::WidgetKind_e;
using GFx::WidgetState_s;

constexpr const char* k_szFont = "DejaVu Sans";
constexpr double k_fMinFitSize = 8;  // a fitted text shrinks no further

// Unpacks 0xAARRGGBB. The scale dims or brightens the colour channels and leaves alpha alone;
// brightening can pass 1, so channels are capped: 0xE0 at 1.25 gives about 1.10, drawn as 1.
void SetColor(cairo_t* cr, uint32_t argb, double scale = 1.0) {
  double a = ((argb >> 24) & 0xFF) / 255.0;
  double r = ((argb >> 16) & 0xFF) / 255.0 * scale, g = ((argb >> 8) & 0xFF) / 255.0 * scale,
         b = (argb & 0xFF) / 255.0 * scale;
  cairo_set_source_rgba(cr, r > 1 ? 1 : r, g > 1 ? 1 : g, b > 1 ? 1 : b, a);
}

// Only adds the outline to the path; the caller fills or strokes it. The radius is held to half
// the shorter side, so a 100 by 20 box asked for radius 30 gets 10 and round ends.
void Box(cairo_t* cr, double x, double y, double w, double h, double radius) {
  if (radius <= 0) {
    cairo_rectangle(cr, x, y, w, h);
    return;
  }
  double r = std::fmin(radius, std::fmin(w, h) / 2);
  // Without a new sub-path the first arc would be joined by a line to any current point left on
  // the context.
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
  cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
  cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

void SelectFont(cairo_t* cr, double size, bool bold) {
  cairo_select_font_face(cr, k_szFont, CAIRO_FONT_SLANT_NORMAL,
                         bold ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr, size);
}

// Lines of the text: '\n' breaks, and with `wrap` words move to the next line
// when the line would pass the width (TextWrap.h).
Array<String> LayOutLines(cairo_t* cr, const String& text, double width, bool wrap) {
  // Both branches return lines for the font already selected on the context, so SelectFont has to
  // run first.
  Array<String> lines;
  if (wrap) {
    const auto measure = [cr](const std::string& s) {
      cairo_text_extents_t ext;
      cairo_text_extents(cr, s.c_str(), &ext);
      return ext.x_advance;
    };
    for (const std::string& line : vkWindow_n::WrapText(std::string(text.data(), text.size()), width, measure, 1001))
      lines.push_back(String(line.data(), line.size()));
    return lines;
  }
  size_t start = 0;
  for (;;) {
    size_t nl = text.find('\n', start);
    lines.push_back(text.substr(start, nl == String::npos ? String::npos : nl - start));
    // Ends after the last line, or once 1001 lines are held, dropping the rest. A trailing '\n'
    // yields a final empty line, and an empty text yields one empty line.
    if (nl == String::npos || lines.size() > 1000) break;
    start = nl + 1;
  }
  return lines;
}

// The text's lines in the box and the font size they are drawn at: with `fit`
// the size steps down (to a floor) until the wrapped lines fit the height.
TextLayout_s LayOutText(cairo_t* cr, const String& text, double w, double h, double size, bool bold, bool wrap,
                        bool fit) {
  TextLayout_s layout;
  for (layout.fSize = size;; layout.fSize -= 0.5) {
    SelectFont(cr, layout.fSize, bold);
    cairo_font_extents_t fe;
    cairo_font_extents(cr, &fe);
    layout.fLineHeight = fe.height;
    layout.fAscent = fe.ascent;
    layout.cLines = LayOutLines(cr, text, w, wrap || fit);
    // At the break the size, metrics and lines all belong to the same pass. From size 9 the passes
    // are 9, 8.5 and 8, where 7.5 would be under the floor; a start below 8.5 never shrinks. At
    // the floor the lines may still be taller than the box.
    if (!fit || layout.fSize - 0.5 < k_fMinFitSize || fe.height * double(layout.cLines.size()) <= h) break;
  }
  // Widths are measured once, after the loop, because the context still has the final size
  // selected.
  layout.cWidths.clear();
  for (const String& line : layout.cLines) {
    cairo_text_extents_t ext;
    cairo_text_extents(cr, line.c_str(), &ext);
    layout.cWidths.push_back(ext.x_advance);
  }
  return layout;
}

void DrawText(cairo_t* cr, const String& raw, double x, double y, double w, double h, double size, bool bold,
              TextAlign_e align, bool wrap, bool centreVertically, uint32_t color, bool fit = false) {
  if (raw.empty() || w <= 0 || h <= 0) return;
  // cairo puts the whole context into an error state when given invalid UTF-8, so the text is
  // repaired before it is measured or shown.
  const String text = GFx::ToValidUtf8(raw);
  cairo_save(cr);
  cairo_rectangle(cr, x, y, w, h);
  cairo_clip(cr);
  const TextLayout_s layout = LayOutText(cr, text, w, h, size, bold, wrap, fit);
  const double total = layout.fLineHeight * double(layout.cLines.size());
  // A fitted text is centred vertically too. If the lines are taller than the box, this puts the
  // top above y and the clip cuts equally at both ends.
  const double top = centreVertically || fit ? y + (h - total) / 2 : y;
  SetColor(cr, color);
  for (size_t i = 0; i < layout.cLines.size(); ++i) {
    const double advance = layout.cWidths[i];
    double lx = align == TextAlign_e::Left ? x : align == TextAlign_e::Center ? x + (w - advance) / 2 : x + w - advance;
    cairo_move_to(cr, lx, top + layout.fAscent + layout.fLineHeight * double(i));
    cairo_show_text(cr, layout.cLines[i].c_str());
  }
  cairo_restore(cr);
}

// Stretches the image to the box, each axis on its own scale. The cairo surface borrows the
// image's pixels, so the image must outlive this call.
void DrawImage(cairo_t* cr, const GFx::Image& image, double x, double y, double w, double h) {
  cairo_surface_t* s = cairo_image_surface_create_for_data(image.GetPixels(), CAIRO_FORMAT_ARGB32, image.GetWidth(),
                                                           image.GetHeight(), image.GetStride());
  cairo_save(cr);
  // The clip is set before the translate and scale, in the caller's coordinates. It is also what
  // bounds the paint below, since the padded pattern extends without end.
  cairo_rectangle(cr, x, y, w, h);
  cairo_clip(cr);
  cairo_translate(cr, x, y);
  cairo_scale(cr, w / image.GetWidth(), h / image.GetHeight());
  cairo_set_source_surface(cr, s, 0, 0);
  cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_BILINEAR);
  // Edge pixels extend outwards: a scaled-up image keeps its edges opaque.
  cairo_pattern_set_extend(cairo_get_source(cr), CAIRO_EXTEND_PAD);
  cairo_paint(cr);
  cairo_restore(cr);
  cairo_surface_destroy(s);
}

// The image scaled to fit the box keeping its shape, centred in it.
void DrawImageFit(cairo_t* cr, const GFx::Image& image, double x, double y, double w, double h) {
  // The smaller ratio wins: a 200 by 100 image in a 100 by 100 box is drawn at 0.5 as 100 by 50,
  // moved down 25.
  const double scale = std::fmin(w / image.GetWidth(), h / image.GetHeight());
  const double fw = image.GetWidth() * scale, fh = image.GetHeight() * scale;
  DrawImage(cr, image, x + (w - fw) / 2, y + (h - fh) / 2, fw, fh);
}

// Rows of a check or radio list: a mark (filled when marked, dimmed when
// locked) and the row's text; rows past the list's height are not drawn.
void DrawList(cairo_t* cr, const WidgetState_s& w) {
  const GFx::WidgetDef_s& d = w.def;
  if (d.eListMode == GFx::ListMode_e::Slides) {
    // A slide index past the rows, or a row without an image, draws nothing.
    if (w.nSlide < w.cRows.size() && w.cRows[w.nSlide].pImage)
      DrawImageFit(cr, *w.cRows[w.nSlide].pImage, d.fX, d.fY, d.fW, d.fH);
    return;
  }
  double rowH = d.fRowHeight, mark = std::fmin(rowH * 0.6, d.fFontSize);
  for (size_t i = 0; i < w.cRows.size(); ++i) {
    double top = d.fY + rowH * double(i);
    // The half unit forgives rounding in the heights: with rows of 20, a list 59.6 high still
    // shows its third row.
    if (top + rowH > d.fY + d.fH + 0.5) break;
    const GFx::ListRow_s& r = w.cRows[i];
    double mx = d.fX + 2, my = top + (rowH - mark) / 2;
    double scale = r.bLocked ? 0.55 : 1.0;
    if (d.eListMode == GFx::ListMode_e::Radio) {
      // The previous row's text leaves a current point, which cairo_restore does not clear; a new
      // sub-path keeps the circle from being joined to it.
      cairo_new_sub_path(cr);
      cairo_arc(cr, mx + mark / 2, my + mark / 2, mark / 2, 0, 2 * M_PI);
    } else {
      cairo_rectangle(cr, mx, my, mark, mark);
    }
    SetColor(cr, d.nBackColor, scale);
    if (r.bMarked) {
      cairo_fill(cr);
    } else {
      cairo_set_line_width(cr, 1.5);
      cairo_stroke(cr);
    }
    // A locked row's text keeps its colour at half the alpha: 0xFF becomes 0x7F.
    uint32_t text = r.bLocked ? (d.nColor & 0x00FFFFFF) | ((d.nColor >> 25) << 24) : d.nColor;
    if (w.bFocus && i == w.nCursor) {
      // The keyboard focus: a ring round the cursor's row in the text's colour.
      cairo_rectangle(cr, d.fX + 0.5, top + 0.5, d.fW - 1, rowH - 1);
      SetColor(cr, d.nColor);
      cairo_set_line_width(cr, 1);
      cairo_stroke(cr);
    }
    double tx = mx + mark + 6;
    DrawText(cr, r.sText, tx, top, d.fX + d.fW - tx, rowH, d.fFontSize, d.bBold, TextAlign_e::Left, false, true, text);
  }
}

void DrawWidget(cairo_t* cr, const WidgetState_s& w) {
  const GFx::WidgetDef_s& d = w.def;
  double x = d.fX, y = d.fY, width = d.fW, height = d.fH;
  if (width <= 0 || height <= 0) return;
  switch (d.eKind) {
    case WidgetKind_e::Rect:
      Box(cr, x, y, width, height, d.fRadius);
      SetColor(cr, d.nColor);
      cairo_fill(cr);
      break;
    case WidgetKind_e::Text:
      if (d.bHtml) {
        // The captured state is const, so when it has no HTML layout yet, one is built on a
        // temporary copy, drawn unscrolled and discarded with the copy.
        if (w.pHtml)
          w.pHtml->Draw(cr, float(x), float(y), w.fScroll);
        else
          WidgetState_s(w).EnsureHtml().Draw(cr, float(x), float(y), 0);
        break;
      }
      DrawText(cr, d.sText, x, y, width, height, d.fFontSize, d.bBold, d.eAlign, d.bWrap, false, d.nColor, d.bFit);
      break;
    case WidgetKind_e::Image:
      if (w.pImage) DrawImage(cr, *w.pImage, x, y, width, height);
      break;
    case WidgetKind_e::Progress: {
      Box(cr, x, y, width, height, d.fRadius);
      SetColor(cr, d.nBackColor);
      cairo_fill(cr);
      // NaN needs its own test because it fails both comparisons and would otherwise pass through
      // the clamp.
      double v = std::isnan(d.fValue) ? 0 : d.fValue < 0 ? 0 : d.fValue > 1 ? 1 : d.fValue;
      if (v > 0) {
        // The filled part is a box of its own, so Box caps its radius by the filled width: 4 wide
        // gives at most 2.
        Box(cr, x, y, width * v, height, d.fRadius);
        SetColor(cr, d.nColor);
        cairo_fill(cr);
      }
      break;
    }
    case WidgetKind_e::Button: {
      // The order sets precedence: disabled hides pressed, and pressed hides hover.
      double scale = !d.bEnabled ? 0.55 : w.bPressed ? 0.8 : w.bHover ? 1.25 : 1.0;
      Box(cr, x, y, width, height, d.fRadius);
      SetColor(cr, d.nBackColor, scale);
      cairo_fill(cr);
      if (w.bFocus) {
        // The keyboard focus: a ring in the label's colour just inside the face.
        Box(cr, x + 2, y + 2, width - 4, height - 4, d.fRadius > 2 ? d.fRadius - 2 : 0);
        SetColor(cr, d.nColor);
        cairo_set_line_width(cr, 2);
        cairo_stroke(cr);
      }
      uint32_t text = d.bEnabled ? d.nColor : (d.nColor & 0x00FFFFFF) | ((d.nColor >> 25) << 24);
      DrawText(cr, d.sText, x, y, width, height, d.fFontSize, d.bBold, TextAlign_e::Center, false, true, text);
      break;
    }
    case WidgetKind_e::List:
      DrawList(cr, w);
      break;
  }
}

}  // namespace

// Measuring needs a cairo context but no real target, so a one-pixel surface serves. The given
// text is laid out, not the definition's own, by the routine DrawText uses, so lines and size
// follow the same rules as drawing.
TextLayout_s LayOutTextWidget(const GFx::WidgetDef_s& def, const String& text) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1);
  cairo_t* cr = cairo_create(surface);
  const TextLayout_s layout =
      LayOutText(cr, GFx::ToValidUtf8(text), def.fW, def.fH, def.fFontSize, def.bBold, def.bWrap, def.bFit);
  cairo_destroy(cr);
  cairo_surface_destroy(surface);
  return layout;
}

// Accepts any target, even an empty one; BeginFrame is where the buffer is checked.
bool D3D9::HAL::InitHAL(const HALInitParams& params) {
  m_Target = params.Target;
  m_nConfigFlags = params.ConfigFlags;
  m_bInitialized = true;
  return true;
}

bool D3D9::HAL::ShutdownHAL() {
  m_Target = RenderTarget_s();
  m_bInitialized = false;
  return true;
}

// The initialised flag stays set, so the HAL needs no new InitHAL after the reset; with the target
// empty, BeginFrame returns false until another one is given.
void D3D9::HAL::PrepareForReset() { m_Target = RenderTarget_s(); }

// The target is stored either way; false tells the caller that the HAL is not initialised.
bool D3D9::HAL::RestoreAfterReset(const RenderTarget_s& target) {
  m_Target = target;
  return m_bInitialized;
}

Renderer2D::Renderer2D(D3D9::HAL* hal) : m_pHAL(Ptr<D3D9::HAL>::Share(hal)) {}

bool Renderer2D::BeginFrame() {
  // The conditional yields a temporary copy of the target, which this reference keeps alive to the
  // end of the function.
  const RenderTarget_s& t = m_pHAL ? m_pHAL->GetRenderTarget() : RenderTarget_s();
  // cairo needs rows that hold four bytes per pixel and a pitch that is a multiple of 4: a width
  // of 100 needs at least 400.
  m_bInFrame = m_pHAL && m_pHAL->IsInitialized() && t.pPixels != nullptr && t.nWidth > 0 && t.nHeight > 0 &&
               t.nPitch >= t.nWidth * 4 && t.nPitch % 4 == 0;
  return m_bInFrame;
}

// Counts only frames that BeginFrame opened, so a repeated call adds nothing.
void Renderer2D::EndFrame() {
  if (m_bInFrame) ++m_nFrames;
  m_bInFrame = false;
}

void Renderer2D::Display(const GFx::MovieDisplayHandle& handle) {
  const GFx::CaptureData* capture = handle.GetCapture();
  if (!m_bInFrame || capture == nullptr) return;
  const RenderTarget_s& t = m_pHAL->GetRenderTarget();
  cairo_surface_t* surface =
      cairo_image_surface_create_for_data(t.pPixels, CAIRO_FORMAT_ARGB32, t.nWidth, t.nHeight, t.nPitch);
  const GFx::Viewport& vp = capture->viewport;
  // A context clipped to the viewport, its origin at the stage's.
  const auto open = [&] {
    cairo_t* cr = cairo_create(surface);
    cairo_rectangle(cr, vp.Left, vp.Top, vp.Width, vp.Height);
    cairo_clip(cr);
    // A second clip intersects the first, so a scissor can only narrow the viewport. Its rectangle
    // is in buffer coordinates because the translate comes after; an empty scissor is ignored.
    if (vp.ScissorWidth > 0 && vp.ScissorHeight > 0) {
      cairo_rectangle(cr, vp.ScissorLeft, vp.ScissorTop, vp.ScissorWidth, vp.ScissorHeight);
      cairo_clip(cr);
    }
    cairo_translate(cr, vp.Left, vp.Top);
    return cr;
  };
  cairo_t* cr = open();
  if (capture->fBackgroundAlpha > 0) {
    uint32_t rgb = capture->nBackgroundColor;
    cairo_set_source_rgba(cr, ((rgb >> 16) & 0xFF) / 255.0, ((rgb >> 8) & 0xFF) / 255.0, (rgb & 0xFF) / 255.0,
                          capture->fBackgroundAlpha);
    cairo_paint(cr);
  }
  for (const WidgetState_s& w : capture->cItems) {
    cairo_save(cr);
    DrawWidget(cr, w);
    cairo_restore(cr);
    // A cairo error sticks to its context: the next widget gets a fresh one.
    const cairo_status_t status = cairo_status(cr);
    if (status == CAIRO_STATUS_SUCCESS) continue;
    // Only the first failure in the renderer's life is logged; later ones are just counted, so a
    // widget that fails each frame does not flood the log.
    if (m_nDrawErrors++ == 0)
      vkKernel_n::LogLine(vkKernel_n::e_LogWarning, "MoviePlayer", "Drawing the widget \"%s\" failed: %s\n",
                          w.def.sId.c_str(), cairo_status_to_string(status));
    cairo_destroy(cr);
    // The failed context's clip and origin go with it, so both are set up again; what was already
    // drawn stays in the surface.
    cr = open();
  }
  cairo_destroy(cr);
  // Completes pending drawing before the buffer's owner reads the pixels. Destroying the surface
  // leaves the buffer itself in place.
  cairo_surface_flush(surface);
  cairo_surface_destroy(surface);
}

}  // namespace Render
}  // namespace MoviePlayer_n
