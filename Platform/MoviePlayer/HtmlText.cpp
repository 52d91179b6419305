// The HTML subset of text fields: parsing into runs and their layout, in order:
//   the entity table and decoding, the markup test, colour parsing;
//   Parser_c: the tag reader, the style stack, headings, lists and
//   style tags, giving the runs of an HtmlDoc_s;
//   cairo helpers: font, colour and character length;
//   HtmlLayout::Metrics_s: fonts and the advances of each character;
//   HtmlLayout::Build, then LineBreaker_c: words on lines, bullets, cuts
//   of words wider than a line;
//   LayOut, LinkAt, GetThumb and Draw.

#include "Platform/MoviePlayer/HtmlText.h"

#include <cairo.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "Platform/Kernel/DiagnosticLog.h"
#include "Platform/MoviePlayer/Value.h"

namespace MoviePlayer_n {
namespace GFx {
namespace {

constexpr const char* k_szFont = "DejaVu Sans";

// ---- the entity table and decoding, the markup test, colour parsing ----
struct Entity_s {
  const char* m_pName;
  uint32_t m_nCode;
};
constexpr Entity_s k_Entities[] = {
    {"lt", '<'},       {"gt", '>'},        {"amp", '&'},      {"quot", '"'},     {"apos", '\''},
    {"nbsp", 0xA0},    {"copy", 0xA9},     {"reg", 0xAE},     {"trade", 0x2122}, {"mdash", 0x2014},
    {"ndash", 0x2013}, {"hellip", 0x2026}, {"laquo", 0xAB},   {"raquo", 0xBB},   {"bull", 0x2022},
    {"euro", 0x20AC},  {"lsquo", 0x2018},  {"rsquo", 0x2019}, {"ldquo", 0x201C}, {"rdquo", 0x201D},
    {"deg", 0xB0},     {"middot", 0xB7},   {"sect", 0xA7},    {"para", 0xB6},    {"times", 0xD7},
};

void AppendUtf8(String& out, uint32_t c) {
  if (c == 0 || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
  AppendUtf8CodePoint(out, c);
}

// Sizes a page asks for: within 4..96 pixels, on a quarter-pixel grid, so that
// a page names few fonts (nested headings would grow without end).
float FontSize(float v) { return std::clamp(std::round(v * 4) / 4, 4.0f, 96.0f); }

char Lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// The entity at t[i] == '&': its character, and i past it. False when it is none we know.
bool DecodeEntity(const String& t, size_t& i, uint32_t* o_code) {
  // Only the next few bytes are looked at: a page of '&' stays linear.
  constexpr size_t k_MaxEntity = 12;
  const size_t room = std::min(t.size() - i - 1, k_MaxEntity);
  const void* found = room > 0 ? std::memchr(t.data() + i + 1, ';', room) : nullptr;
  if (found == nullptr) return false;
  const size_t semi = size_t(static_cast<const char*>(found) - t.data());
  const String name = t.substr(i + 1, semi - i - 1);
  uint32_t code = 0;
  if (name.size() >= 2 && name[0] == '#') {
    const bool hex = name[1] == 'x' || name[1] == 'X';
    size_t k = hex ? 2 : 1;
    if (k >= name.size()) return false;
    for (; k < name.size(); ++k) {
      const char c = Lower(name[k]);
      int d = c >= '0' && c <= '9' ? c - '0' : hex && c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
      if (d < 0) return false;
      code = code * (hex ? 16 : 10) + uint32_t(d);
      if (code > 0x10FFFF) return false;
    }
  } else {
    bool found = false;
    for (const Entity_s& e : k_Entities)
      if (name == e.m_pName) {
        code = e.m_nCode;
        found = true;
        break;
      }
    if (!found) return false;
  }
  *o_code = code;
  i = semi + 1;
  return true;
}

// Whether the text holds a tag at all (else its line breaks are kept).
bool HasMarkup(const String& t) {
  for (size_t i = t.find('<'); i != String::npos && i + 1 < t.size(); i = t.find('<', i + 1)) {
    const char c = t[i + 1];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '/' || c == '!') return true;
  }
  return false;
}

bool ParseColor(const String& v, uint32_t* io_argb) {
  if (v.size() != 7 || v[0] != '#') return false;
  uint32_t rgb = 0;
  for (size_t k = 1; k < 7; ++k) {
    const char c = Lower(v[k]);
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (d < 0) return false;
    rgb = (rgb << 4) | uint32_t(d);
  }
  *io_argb = (*io_argb & 0xFF000000u) | rgb;
  return true;
}

// ---- Parser_c ----
struct Tag_s {
  String sName;  // lower case
  bool bClose = false;
  bool bSelfClose = false;
  Array<std::pair<String, String>> cAttrs;  // names lower case, values entity-decoded
  const String* Attr(const char* name) const {
    for (const auto& a : cAttrs)
      if (a.first == name) return &a.second;
    return nullptr;
  }
};

class Parser_c {
 public:
  Parser_c(const String& text, const HtmlStyle_s& base) : m_Text(text), m_Base(base) {}

  HtmlDoc_s Run() {
    const bool plain = !HasMarkup(m_Text);
    size_t i = 0;
    while (i < m_Text.size()) {
      const char c = m_Text[i];
      if (c == '<' && !plain && !m_bNoTagsAhead) {
        Tag_s tag;
        const size_t end = ReadTag(i, &tag);
        if (end != String::npos) {
          i = end;
          if (!tag.sName.empty()) OnTag(tag, &i);
          continue;
        }
      }
      if (c == '&') {
        uint32_t code = 0;
        if (DecodeEntity(m_Text, i, &code)) {
          AppendUtf8(m_Pending, code);
          m_bLastSpace = false;
          continue;
        }
      }
      if (IsSpace(c)) {
        if (plain && c == '\n') {
          Break(HtmlRun_s::LineBreak);
        } else if (!m_bLastSpace) {
          m_Pending += ' ';
          m_bLastSpace = true;
        }
      } else {
        m_Pending += c;
        m_bLastSpace = false;
      }
      ++i;
    }
    Flush();
    return std::move(m_Doc);
  }

 private:
  struct Open_s {
    String sName;
    HtmlStyle_s style;
  };

  const HtmlStyle_s& Current() const { return m_Open.empty() ? m_Base : m_Open.back().style; }

  // Reads the tag at m_Text[i] == '<' into `tag` (an empty name for comments,
  // declarations and processing instructions); the index past it, or npos
  // when no tag begins here. A tag still open at the end of the text sets
  // m_bNoTagsAhead: every later '<' is text then, so that the page is read
  // once, not once per '<'.
  size_t ReadTag(size_t i, Tag_s* tag) {
    const size_t end = ScanTag(i, tag);
    if (end == k_RanOff) {
      m_bNoTagsAhead = true;
      return String::npos;
    }
    return end;
  }

  static constexpr size_t k_RanOff = String::npos - 1;
  static constexpr size_t k_MaxAttributes = 64;  // kept per tag; the rest are read and dropped

  size_t ScanTag(size_t i, Tag_s* tag) const {
    const String& t = m_Text;
    if (t.compare(i, 4, "<!--") == 0) {
      const size_t end = t.find("-->", i + 4);
      return end == String::npos ? t.size() : end + 3;
    }
    if (i + 1 < t.size() && (t[i + 1] == '!' || t[i + 1] == '?')) {
      const size_t end = t.find('>', i);
      return end == String::npos ? t.size() : end + 1;
    }
    size_t k = i + 1;
    if (k < t.size() && t[k] == '/') {
      tag->bClose = true;
      ++k;
    }
    const size_t nameStart = k;
    while (k < t.size() && (std::isalnum(static_cast<unsigned char>(t[k])) != 0)) tag->sName += Lower(t[k++]);
    if (k == nameStart) return String::npos;
    for (;;) {
      while (k < t.size() && IsSpace(t[k])) ++k;
      if (k >= t.size()) return k_RanOff;
      if (t[k] == '>') return k + 1;
      if (t[k] == '/') {
        tag->bSelfClose = true;
        ++k;
        continue;
      }
      String name, value;
      while (k < t.size() && !IsSpace(t[k]) && t[k] != '=' && t[k] != '>' && t[k] != '/') name += Lower(t[k++]);
      if (name.empty()) {
        ++k;  // a stray character
        continue;
      }
      while (k < t.size() && IsSpace(t[k])) ++k;
      if (k < t.size() && t[k] == '=') {
        ++k;
        while (k < t.size() && IsSpace(t[k])) ++k;
        if (k < t.size() && (t[k] == '"' || t[k] == '\'')) {
          const char q = t[k++];
          const size_t close = t.find(q, k);
          if (close == String::npos) return k_RanOff;
          value = t.substr(k, close - k);
          k = close + 1;
        } else {
          while (k < t.size() && !IsSpace(t[k]) && t[k] != '>') value += t[k++];
        }
      }
      String decoded;
      for (size_t v = 0; v < value.size();) {
        uint32_t code = 0;
        if (value[v] == '&' && DecodeEntity(value, v, &code)) {
          AppendUtf8(decoded, code);
        } else {
          decoded += value[v++];
        }
      }
      if (tag->cAttrs.size() < k_MaxAttributes) tag->cAttrs.push_back({std::move(name), std::move(decoded)});
    }
  }

  void Flush() {
    if (m_Pending.empty()) return;
    HtmlRun_s r;
    r.sText = std::move(m_Pending);
    r.style = Current();
    r.nDepth = m_nDepth;
    m_Doc.cRuns.push_back(std::move(r));
    m_Pending.clear();
  }

  void Break(HtmlRun_s::Kind_e kind, const String& mark = String()) {
    Flush();
    HtmlRun_s r;
    r.eKind = kind;
    r.sText = mark;
    r.style = Current();
    r.nDepth = m_nDepth;
    m_Doc.cRuns.push_back(std::move(r));
    m_bLastSpace = true;
  }

  void Push(const String& name, const HtmlStyle_s& style) {
    Flush();
    if (m_Open.size() < size_t(HtmlLimits::k_MaxNesting)) m_Open.push_back({name, style});
  }

  void Pop(const String& name) {
    for (size_t n = m_Open.size(); n-- > 0;)
      if (m_Open[n].sName == name) {
        Flush();
        m_Open.resize(n);
        return;
      }
  }

  static bool IsHeading(const String& n) { return n.size() == 2 && n[0] == 'h' && n[1] >= '1' && n[1] <= '6'; }

  static bool IsHidden(const String& n) { return n == "head" || n == "title" || n == "script" || n == "style"; }

  void OnTag(const Tag_s& tag, size_t* io_pos) {
    const String& n = tag.sName;
    if (!tag.bClose && IsHidden(n)) {
      *io_pos = SkipHidden(n, *io_pos);
      return;
    }
    if (n == "br") {
      if (!tag.bClose) Break(HtmlRun_s::LineBreak);
      return;
    }
    if (n == "p" || n == "div" || n == "blockquote" || n == "tr" || n == "table") {
      Break(HtmlRun_s::Paragraph);
      return;
    }
    if (IsHeading(n))
      OnHeading(tag);
    else if (n == "ul" || n == "ol")
      OnList(tag);
    else if (n == "li")
      OnListItem(tag);
    else
      OnStyleTag(tag);
  }

  // Not shown: the index past the end tag that matches the open tag `n` ending at `pos`.
  size_t SkipHidden(const String& n, size_t pos) const {
    const String close = "</" + n;
    size_t k = pos;
    for (;; ++k) {
      k = m_Text.find("</", k);
      if (k == String::npos) break;
      bool match = true;
      for (size_t c = 0; c < close.size() && match; ++c)
        match = k + c < m_Text.size() && Lower(m_Text[k + c]) == close[c];
      if (match) break;
    }
    if (k == String::npos) return m_Text.size();
    const size_t end = m_Text.find('>', k);
    return end == String::npos ? m_Text.size() : end + 1;
  }

  void OnHeading(const Tag_s& tag) {
    const String& n = tag.sName;
    if (tag.bClose) Pop(n);
    Break(HtmlRun_s::Paragraph);
    if (!tag.bClose && !tag.bSelfClose) {
      static constexpr float k_Scale[] = {1.5f, 1.3f, 1.15f, 1.05f, 1.0f, 0.95f};
      HtmlStyle_s s = Current();
      s.bBold = true;
      s.fSize = FontSize(s.fSize * k_Scale[n[1] - '1']);
      Push(n, s);
    }
  }

  // ul and ol: a list's counter, and the depth of what follows.
  void OnList(const Tag_s& tag) {
    if (tag.bSelfClose) return;
    Flush();
    if (!tag.bClose) {
      if (m_nDepth == 0) Break(HtmlRun_s::Paragraph);
      if (m_cCounters.size() < 8) {
        m_cCounters.push_back(tag.sName == "ol" ? 1 : 0);
        m_nDepth = int(m_cCounters.size());
      }
    } else if (!m_cCounters.empty()) {
      m_cCounters.pop_back();
      m_nDepth = int(m_cCounters.size());
      if (m_nDepth == 0) Break(HtmlRun_s::Paragraph);
    }
  }

  void OnListItem(const Tag_s& tag) {
    if (tag.bClose) return;
    String mark = "\u2022";
    if (!m_cCounters.empty() && m_cCounters.back() > 0)
      mark = std::to_string(m_cCounters.back()++).c_str() + String(".");
    if (m_nDepth == 0) m_nDepth = 1;  // an item outside a list still indents
    Break(HtmlRun_s::Bullet, mark);
    if (m_cCounters.empty()) m_nDepth = 0;
    m_bLastSpace = true;
  }

  // b, strong, i, em, u, font, a and span open or close a style; any other tag is dropped, its text kept.
  void OnStyleTag(const Tag_s& tag) {
    const String& n = tag.sName;
    HtmlStyle_s s = Current();
    if (n == "b" || n == "strong") {
      s.bBold = true;
    } else if (n == "i" || n == "em") {
      s.bItalic = true;
    } else if (n == "u") {
      s.bUnderline = true;
    } else if (n == "font") {
      if (!tag.bClose) {
        if (const String* color = tag.Attr("color")) ParseColor(*color, &s.nColor);
        if (const String* size = tag.Attr("size")) {
          const double v = std::atof(size->c_str());
          if (v >= 4 && v <= 96) s.fSize = FontSize(float(v));
        }
      }
    } else if (n == "a") {
      if (!tag.bClose) {
        const String* href = tag.Attr("href");
        if (href != nullptr && !href->empty() && m_Doc.cLinks.size() < 4096) {
          s.nLink = int(m_Doc.cLinks.size());
          s.bUnderline = true;
          m_Doc.cLinks.push_back(*href);
        }
      }
    } else if (n != "span") {
      return;
    }
    if (tag.bClose)
      Pop(n);
    else if (!tag.bSelfClose)
      Push(n, s);
  }

  const String& m_Text;
  HtmlStyle_s m_Base;
  HtmlDoc_s m_Doc;
  Array<Open_s> m_Open;
  Array<int> m_cCounters;  // per open list: 0 bullets, else the next number
  int m_nDepth = 0;
  String m_Pending;
  bool m_bLastSpace = true;
  bool m_bNoTagsAhead = false;
};

// ---- cairo helpers ----
void SelectFont(cairo_t* cr, const HtmlStyle_s& s) {
  cairo_select_font_face(cr, k_szFont, s.bItalic ? CAIRO_FONT_SLANT_ITALIC : CAIRO_FONT_SLANT_NORMAL,
                         s.bBold ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr, s.fSize);
}

void SetColor(cairo_t* cr, uint32_t argb, double alphaScale = 1.0) {
  cairo_set_source_rgba(cr, ((argb >> 16) & 0xFF) / 255.0, ((argb >> 8) & 0xFF) / 255.0, (argb & 0xFF) / 255.0,
                        ((argb >> 24) & 0xFF) / 255.0 * alphaScale);
}

// Bytes of the UTF-8 sequence that starts at `p`.
size_t CharLength(const String& s, size_t p) {
  size_t n = 1;
  while (p + n < s.size() && (static_cast<unsigned char>(s[p + n]) & 0xC0) == 0x80) ++n;
  return n;
}

constexpr size_t k_MeasureChunk = 4096;  // bytes shaped at once

}  // namespace

// ---- HtmlLayout::Metrics_s ----
// The fonts of one layout and the advance of every character of its text
// runs, measured once: the line breaking then only adds numbers.
struct HtmlLayout::Metrics_s {
  struct Font_s {
    bool bBold, bItalic;
    float fSize;
    cairo_scaled_font_t* pFont;
    float fHeight, fAscent, fSpace;
  };
  explicit Metrics_s(cairo_t* cr) : m_cr(cr) {}
  ~Metrics_s() {
    for (const Font_s& f : m_Fonts) cairo_scaled_font_destroy(f.pFont);
  }
  Metrics_s(const Metrics_s&) = delete;
  Metrics_s& operator=(const Metrics_s&) = delete;

  const Font_s& Font(const HtmlStyle_s& s) {
    for (const Font_s& f : m_Fonts)
      if (f.bBold == s.bBold && f.bItalic == s.bItalic && f.fSize == s.fSize) return f;
    SelectFont(m_cr, s);
    cairo_scaled_font_t* font = cairo_scaled_font_reference(cairo_get_scaled_font(m_cr));
    cairo_font_extents_t fe;
    cairo_scaled_font_extents(font, &fe);
    cairo_text_extents_t space;
    cairo_scaled_font_text_extents(font, " ", &space);
    m_Fonts.push_back({s.bBold, s.bItalic, s.fSize, font, float(fe.height), float(fe.ascent), float(space.x_advance)});
    return m_Fonts.back();
  }

  // Per byte of `text` (well-formed UTF-8): the advance of the character that
  // starts there, 0 for the bytes inside a character.
  void Advances(const HtmlStyle_s& style, const String& text, Array<float>* o_advances) {
    cairo_scaled_font_t* font = Font(style).pFont;
    o_advances->assign(text.size(), 0.0f);
    for (size_t at = 0; at < text.size();) {
      size_t end = std::min(text.size(), at + k_MeasureChunk);
      while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
      if (!Shape(font, text.data() + at, end - at, o_advances->data() + at)) {
        // Not shaped as a whole: each character alone.
        for (size_t k = at; k < end; k += CharLength(text, k)) {
          const String one = text.substr(k, CharLength(text, k));
          cairo_text_extents_t ext;
          cairo_scaled_font_text_extents(font, one.c_str(), &ext);
          (*o_advances)[k] = float(ext.x_advance);
        }
      }
      at = end;
    }
  }

  float Width(const HtmlStyle_s& style, const String& text) {
    Array<float> advances;
    Advances(style, text, &advances);
    double w = 0;
    for (float a : advances) w += a;
    return float(w);
  }

  bool Failed() const { return cairo_status(m_cr) != CAIRO_STATUS_SUCCESS; }

 private:
  // Glyph positions of one piece: each cluster's advance at its first byte.
  static bool Shape(cairo_scaled_font_t* font, const char* text, size_t size, float* o_advances) {
    cairo_glyph_t* glyphs = nullptr;
    cairo_text_cluster_t* clusters = nullptr;
    int glyphCount = 0, clusterCount = 0;
    cairo_text_cluster_flags_t flags = cairo_text_cluster_flags_t(0);
    if (cairo_scaled_font_text_to_glyphs(font, 0, 0, text, int(size), &glyphs, &glyphCount, &clusters, &clusterCount,
                                         &flags) != CAIRO_STATUS_SUCCESS)
      return false;
    bool ok = (flags & CAIRO_TEXT_CLUSTER_FLAG_BACKWARD) == 0;
    double endX = 0;
    if (glyphCount > 0) {
      cairo_text_extents_t last;
      cairo_scaled_font_glyph_extents(font, &glyphs[glyphCount - 1], 1, &last);
      endX = glyphs[glyphCount - 1].x + last.x_advance;
    }
    size_t byte = 0;
    int glyph = 0;
    for (int c = 0; c < clusterCount && ok; ++c) {
      const double from = glyph < glyphCount ? glyphs[glyph].x : endX;
      glyph += clusters[c].num_glyphs;
      const double to = glyph < glyphCount ? glyphs[glyph].x : endX;
      if (byte >= size) {
        ok = false;
        break;
      }
      o_advances[byte] = float(to - from);
      byte += size_t(clusters[c].num_bytes);
    }
    cairo_glyph_free(glyphs);
    cairo_text_cluster_free(clusters);
    return ok && byte == size;
  }

  cairo_t* m_cr;
  Array<Font_s> m_Fonts;
};

HtmlDoc_s ParseHtmlText(const String& text, const HtmlStyle_s& base) { return Parser_c(text, base).Run(); }

// ---- HtmlLayout::Build, then LineBreaker_c ----
Ptr<HtmlLayout> HtmlLayout::Build(const String& text, float width, float height, const HtmlStyle_s& base) {
  Ptr<HtmlLayout> layout(new HtmlLayout());
  layout->m_sSource = text;
  layout->m_fWidth = width;
  layout->m_fHeight = height;
  layout->m_Base = base;
  // Cut between characters, and nothing ill-formed reaches cairo.
  layout->m_Doc = ParseHtmlText(ToValidUtf8(text, HtmlLimits::k_MaxPageText), base);
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1);
  cairo_t* cr = cairo_create(surface);
  {
    Metrics_s metrics(cr);
    layout->m_fLineStep = metrics.Font(base).fHeight;
    layout->m_Advances.resize(layout->m_Doc.cRuns.size());
    for (size_t r = 0; r < layout->m_Doc.cRuns.size(); ++r) {
      const HtmlRun_s& run = layout->m_Doc.cRuns[r];
      if (run.eKind == HtmlRun_s::Text) metrics.Advances(run.style, run.sText, &layout->m_Advances[r]);
    }
    layout->LayOut(metrics, width);
    const float bar = HtmlLimits::k_ScrollBarWidth + 4;
    if (layout->m_fContentHeight > height && width > 2 * bar) {
      layout->m_bScrollBar = true;
      layout->LayOut(metrics, width - bar);
    }
    if (metrics.Failed()) {
      vkKernel_n::LogLine(vkKernel_n::e_LogWarning, "MoviePlayer", "A page could not be measured: %s\n",
                          cairo_status_to_string(cairo_status(cr)));
      layout->m_Lines.clear();
      layout->m_fContentHeight = 0;
      layout->m_bScrollBar = false;
    }
  }
  layout->m_Advances.clear();
  layout->m_Advances.shrink_to_fit();
  cairo_destroy(cr);
  cairo_surface_destroy(surface);
  return layout;
}

// One pass of line breaking at one width: the line being filled, the pen on it, and
// whether the gap of a paragraph was made since the last line.
class HtmlLayout::LineBreaker_c {
 public:
  LineBreaker_c(HtmlLayout& layout, Metrics_s& metrics, float width)
      : m_Layout(layout), m_Metrics(metrics), m_fWidth(width), m_LastStyle(layout.m_Base) {}

  bool Full() const { return m_Layout.m_Lines.size() >= HtmlLimits::k_MaxLines; }
  float Height() const { return m_fY; }

  // `advance`: per byte of a text run's text, as Metrics_s::Advances gives it.
  void Add(const HtmlRun_s& run, const Array<float>& advance) {
    m_LastStyle = run.style;
    switch (run.eKind) {
      case HtmlRun_s::LineBreak:
        Finish(true, run.nDepth);
        return;
      case HtmlRun_s::Paragraph:
        Finish(false, run.nDepth);
        if (!m_bGapDone && !m_Layout.m_Lines.empty()) m_fY += m_Layout.m_fLineStep * 0.5f;
        m_bGapDone = true;
        return;
      case HtmlRun_s::Bullet:
        AddBullet(run);
        return;
      case HtmlRun_s::Text:
        AddText(run, advance);
        return;
    }
  }

  // Ends the line (an empty one only when `force`d); what follows starts at the indent of `nextDepth`.
  void Finish(bool force, int nextDepth) {
    if (m_Line.cFragments.empty() && !force) {
      m_fLineStart = m_fX = IndentOf(nextDepth);
      return;
    }
    if (Full()) return;
    float height = 0, ascent = 0;
    if (m_Line.cFragments.empty()) {
      const Metrics_s::Font_s& f = m_Metrics.Font(m_LastStyle);
      height = f.fHeight;
      ascent = f.fAscent;
    }
    for (const Fragment_s& fragment : m_Line.cFragments) {
      const Metrics_s::Font_s& f = m_Metrics.Font(fragment.style);
      height = std::max(height, f.fHeight);
      ascent = std::max(ascent, f.fAscent);
    }
    m_Line.fY = m_fY;
    m_Line.fHeight = height;
    m_Line.fAscent = ascent;
    m_fY += height;
    m_Layout.m_Lines.push_back(std::move(m_Line));
    m_Line = Line_s();
    m_fLineStart = m_fX = IndentOf(nextDepth);
    m_bPendingSpace = false;
    m_bGapDone = false;
  }

 private:
  static float IndentOf(int depth) { return float(depth) * HtmlLimits::k_ListIndent; }

  static double Span(const Array<float>& advance, size_t from, size_t to) {
    double w = 0;
    for (size_t k = from; k < to; ++k) w += advance[k];
    return w;
  }

  // The mark hangs left of the item's indent, where the item's text starts.
  void AddBullet(const HtmlRun_s& run) {
    Finish(false, run.nDepth);
    const float w = m_Metrics.Width(run.style, run.sText);
    const float indent = IndentOf(run.nDepth);
    m_Line.cFragments.push_back({std::max(0.0f, indent - w - 6), w, run.sText, run.style});
    m_fLineStart = m_fX = indent;
    m_bPendingSpace = false;
    m_bGapDone = false;
  }

  void AddText(const HtmlRun_s& run, const Array<float>& advance) {
    const float spaceW = m_Metrics.Font(run.style).fSpace;
    const String& t = run.sText;
    size_t i = 0;
    while (i < t.size() && !Full()) {
      if (t[i] == ' ') {
        m_bPendingSpace = true;
        ++i;
        continue;
      }
      size_t end = t.find(' ', i);
      if (end == String::npos) end = t.size();
      AddWord(run, advance, i, end, spaceW);
      i = end;
    }
  }

  // The word t[start, end): on this line if it fits, else on the next. A word wider than
  // the line is cut where it passes the width: each character is added once, so a long
  // word costs its length.
  void AddWord(const HtmlRun_s& run, const Array<float>& advance, size_t start, size_t end, float spaceW) {
    const String& t = run.sText;
    double w = Span(advance, start, end);
    const float at = m_bPendingSpace && m_fX > m_fLineStart ? m_fX + spaceW : m_fX;
    if (at + w > m_fWidth && m_fX > m_fLineStart) Finish(false, run.nDepth);
    while (w > m_fWidth - m_fLineStart && end - start > CharLength(t, start) && !Full()) {
      double head = 0;
      const size_t cut = FittingHead(t, advance, start, end, &head);
      if (cut >= end) break;
      Place(t.data() + start, cut - start, run.style, float(head), spaceW);
      Finish(false, run.nDepth);
      start = cut;
      w -= head;
    }
    if (!Full()) Place(t.data() + start, end - start, run.style, float(w), spaceW);
  }

  // Where t[start, end) is cut to fit the room of a line (at least one character), and
  // the width of the head before the cut.
  size_t FittingHead(const String& t, const Array<float>& advance, size_t start, size_t end, double* o_head) const {
    const double room = m_fWidth - m_fLineStart;
    size_t cut = start;
    double head = 0;
    while (cut < end) {
      const size_t n = CharLength(t, cut);
      const double next = head + Span(advance, cut, cut + n);
      if (cut > start && next > room) break;
      head = next;
      cut += n;
    }
    *o_head = head;
    return cut;
  }

  // Puts a word on the line after the pending space, joined to the last fragment when that
  // has its style and ends at the pen.
  void Place(const char* word, size_t size, const HtmlStyle_s& style, float w, float spaceW) {
    const float at = m_bPendingSpace && m_fX > m_fLineStart ? m_fX + spaceW : m_fX;
    m_bPendingSpace = false;
    m_bGapDone = false;
    if (!m_Line.cFragments.empty()) {
      Fragment_s& last = m_Line.cFragments.back();
      if (last.style == style && std::fabs(last.fX + last.fWidth - m_fX) < 0.01f) {
        if (at > m_fX) last.sText += ' ';
        last.sText.append(word, size);
        last.fWidth = at + w - last.fX;
        m_fX = at + w;
        return;
      }
    }
    m_Line.cFragments.push_back({at, w, String(word, size), style});
    m_fX = at + w;
  }

  HtmlLayout& m_Layout;
  Metrics_s& m_Metrics;
  const float m_fWidth;
  Line_s m_Line;
  float m_fY = 0, m_fLineStart = 0, m_fX = 0;
  bool m_bPendingSpace = false, m_bGapDone = true;
  HtmlStyle_s m_LastStyle;
};

// ---- LayOut, LinkAt, GetThumb and Draw ----
void HtmlLayout::LayOut(Metrics_s& metrics, float width) {
  m_Lines.clear();
  LineBreaker_c breaker(*this, metrics, width);
  for (size_t r = 0; r < m_Doc.cRuns.size() && !breaker.Full(); ++r) breaker.Add(m_Doc.cRuns[r], m_Advances[r]);
  breaker.Finish(false, 0);
  m_fContentHeight = breaker.Height();
}

int HtmlLayout::LinkAt(float x, float y, float scroll) const {
  const float yy = y + scroll;
  for (const Line_s& line : m_Lines) {
    if (yy < line.fY || yy >= line.fY + line.fHeight) continue;
    for (const Fragment_s& f : line.cFragments)
      if (f.style.nLink >= 0 && x >= f.fX && x < f.fX + f.fWidth) return f.style.nLink;
    return -1;
  }
  return -1;
}

void HtmlLayout::GetThumb(float scroll, float* o_top, float* o_height) const {
  const float maxScroll = GetMaxScroll();
  if (maxScroll <= 0) {
    *o_top = 0;
    *o_height = m_fHeight;
    return;
  }
  const float h = std::min(m_fHeight, std::max(16.0f, m_fHeight * m_fHeight / m_fContentHeight));
  *o_height = h;
  *o_top = (m_fHeight - h) * std::clamp(scroll, 0.0f, maxScroll) / maxScroll;
}

void HtmlLayout::Draw(cairo_t* cr, float x, float y, float scroll) const {
  if (m_fWidth <= 0 || m_fHeight <= 0) return;
  cairo_save(cr);
  cairo_rectangle(cr, x, y, m_fWidth, m_fHeight);
  cairo_clip(cr);
  for (const Line_s& line : m_Lines) {
    const float top = y + line.fY - scroll;
    if (top + line.fHeight < y) continue;
    if (top > y + m_fHeight) break;
    const float baseline = top + line.fAscent;
    for (const Fragment_s& f : line.cFragments) {
      SelectFont(cr, f.style);
      SetColor(cr, f.style.nColor);
      cairo_move_to(cr, x + f.fX, baseline);
      cairo_show_text(cr, f.sText.c_str());
      if (f.style.bUnderline) {
        const float thick = std::max(1.0f, f.style.fSize / 14);
        cairo_rectangle(cr, x + f.fX, baseline + std::max(1.0f, f.style.fSize / 10), f.fWidth, thick);
        cairo_fill(cr);
      }
    }
  }
  if (m_bScrollBar) {
    const float barX = x + m_fWidth - HtmlLimits::k_ScrollBarWidth;
    cairo_rectangle(cr, barX, y, HtmlLimits::k_ScrollBarWidth, m_fHeight);
    SetColor(cr, m_Base.nColor, 0.2);
    cairo_fill(cr);
    float top = 0, height = 0;
    GetThumb(scroll, &top, &height);
    cairo_rectangle(cr, barX + 1, y + top, HtmlLimits::k_ScrollBarWidth - 2, height);
    SetColor(cr, m_Base.nColor, 0.7);
    cairo_fill(cr);
  }
  cairo_restore(cr);
}

}  // namespace GFx
}  // namespace MoviePlayer_n
