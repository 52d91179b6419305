#pragma once
// Player-internal: the HTML subset a text field takes, and its layout.
//
// Tags: p, div, br, h1-h6 (bold lines, larger), b/strong, i/em, u, font
// (color "#RRGGBB", size in pixels), a (href), ul, ol, li, span; the contents
// of head, title, script and style are not shown; every other tag is dropped
// and its text kept. Entities: the named ones of HTML 4's common set and
// numeric ones (&#N; &#xH;); an unknown entity stays as written. White space
// collapses as HTML's does; a text without any tag keeps its line breaks.
//
// A layout is made for one text, width and base style, and is immutable after:
// captures share it. The text is made well-formed UTF-8 and cut between
// characters first; parsing and layout take time linear in the page. When the text is taller than the box the lines are
// laid out narrower, leaving room for a scroll bar at the right edge.

#include <cstdint>

#include "Platform/MoviePlayer/Kernel.h"

typedef struct _cairo cairo_t;

namespace MoviePlayer_n {
namespace GFx {

struct HtmlStyle_s {
  bool bBold = false;
  bool bItalic = false;
  bool bUnderline = false;
  uint32_t nColor = 0xFFFFFFFF;  // ARGB
  float fSize = 14;
  int nLink = -1;  // index into the links, -1 for none
  bool operator==(const HtmlStyle_s& o) const {
    return bBold == o.bBold && bItalic == o.bItalic && bUnderline == o.bUnderline && nColor == o.nColor &&
           fSize == o.fSize && nLink == o.nLink;
  }
};

struct HtmlRun_s {
  enum Kind_e { Text, LineBreak, Paragraph, Bullet } eKind = Text;
  String sText;  // Text: collapsed text; Bullet: the mark ("\u2022" or "3.")
  HtmlStyle_s style;
  int nDepth = 0;  // list nesting of what follows
};

struct HtmlDoc_s {
  Array<HtmlRun_s> cRuns;
  Array<String> cLinks;  // hrefs, by HtmlStyle_s::nLink
};

namespace HtmlLimits {
constexpr size_t k_MaxPageText = 256 * 1024;  // bytes of a text an html widget keeps
constexpr int k_MaxNesting = 64;              // open style tags tracked
constexpr size_t k_MaxLines = 20000;
constexpr float k_ScrollBarWidth = 10;
constexpr float k_ListIndent = 22;
}  // namespace HtmlLimits

// Parses the subset into runs in `base` style.
HtmlDoc_s ParseHtmlText(const String& text, const HtmlStyle_s& base);

class HtmlLayout : public RefCountBase {
 public:
  // Lays out `text` for a box of `width` x `height`.
  static Ptr<HtmlLayout> Build(const String& text, float width, float height, const HtmlStyle_s& base);
  // Whether this layout was made for these inputs.
  bool IsFor(const String& text, float width, float height, const HtmlStyle_s& base) const {
    return m_fWidth == width && m_fHeight == height && m_Base == base && m_sSource == text;
  }
  bool IsSource(const String& text) const { return m_sSource == text; }
  float GetContentHeight() const { return m_fContentHeight; }
  // The largest scroll offset (0 when everything fits).
  float GetMaxScroll() const { return m_fContentHeight > m_fHeight ? m_fContentHeight - m_fHeight : 0; }
  bool HasScrollBar() const { return m_bScrollBar; }
  // One line of the base style, for the wheel and the arrow keys.
  float GetLineStep() const { return m_fLineStep; }
  // The link under a point of the box (scroll applied), -1 for none.
  int LinkAt(float x, float y, float scroll) const;
  const String& GetLink(int n) const { return m_Doc.cLinks[size_t(n)]; }
  // The scroll bar's thumb in box coordinates, for `scroll`.
  void GetThumb(float scroll, float* o_top, float* o_height) const;
  // Draws the visible lines and the scroll bar into the box at (x, y).
  void Draw(cairo_t* cr, float x, float y, float scroll) const;

 private:
  struct Fragment_s {
    float fX = 0, fWidth = 0;
    String sText;
    HtmlStyle_s style;
  };
  struct Line_s {
    float fY = 0, fHeight = 0, fAscent = 0;
    Array<Fragment_s> cFragments;
  };
  struct Metrics_s;
  class LineBreaker_c;
  HtmlLayout() = default;
  void LayOut(Metrics_s& metrics, float width);

  String m_sSource;
  float m_fWidth = 0, m_fHeight = 0;
  HtmlStyle_s m_Base;
  HtmlDoc_s m_Doc;
  Array<Array<float>> m_Advances;  // while building: per run, per byte (HtmlText.cpp)
  Array<Line_s> m_Lines;
  float m_fContentHeight = 0;
  float m_fLineStep = 16;
  bool m_bScrollBar = false;
};

}  // namespace GFx
}  // namespace MoviePlayer_n
