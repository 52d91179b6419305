/*
 * Turns the bytes of a movie file into a MovieDesc_s, or refuses the file with one log line.
 * ReadMovieXML checks the raw bytes first (size, NUL, UTF-8, nesting), hands the text to TinyXML
 * and then lets Reader walk the element tree. Reader fills the description as it goes, and later
 * elements are checked against earlier ones in it: ids must be unique, and a binding must name a
 * widget already read. A refusal stops the walk at once, and the half-filled description is reset.
 * SniffMovieFile stands apart from this path and only classifies the leading bytes.
 */
#include "Platform/MoviePlayer/MovieReader.h"

#include <tinyxml.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "Platform/Kernel/DiagnosticLog.h"
#include "ThirdParty/BoundedXMLDocument.h"

namespace MoviePlayer_n {
namespace GFx {
namespace {

using namespace MovieLimits;

// The length test comes before memcmp, so data shorter than the text gives false and is not read
// past its end.
bool StartsWith(const uint8_t* data, size_t size, const char* text) {
  size_t n = strlen(text);
  return size >= n && memcmp(data, text, n) == 0;
}

// Deepest element nesting of the text, found without recursion, so that the
// recursive XML parser never sees a document nested deeper than the limit.
// -1 for a tag that does not end.
int NestingDepth(const char* p, const char* end) {
  int depth = 0, deepest = 0;
  while (p < end) {
    const char* lt = static_cast<const char*>(memchr(p, '<', size_t(end - p)));
    if (lt == nullptr) break;
    p = lt + 1;
    // Moves p just behind the next closing text and returns true; false when the data ends first,
    // which the callers report as an unterminated tag.
    auto skipPast = [&](const char* closing) -> bool {
      size_t n = strlen(closing);
      for (; p + n <= end; ++p)
        if (memcmp(p, closing, n) == 0) {
          p += n;
          return true;
        }
      return false;
    };
    if (end - p >= 3 && memcmp(p, "!--", 3) == 0) {
      if (!skipPast("-->")) return -1;
    } else if (end - p >= 8 && memcmp(p, "![CDATA[", 8) == 0) {
      if (!skipPast("]]>")) return -1;
    } else if (p < end && (*p == '?' || *p == '!')) {
      if (!skipPast(">")) return -1;
    } else if (p < end && *p == '/') {
      if (!skipPast(">")) return -1;
      --depth;
    } else {
      // A '>' inside a quoted attribute value does not end the tag: in label="a > b" the scan
      // skips it and stops at the one after the closing quote.
      char quote = 0;
      const char* q = p;
      for (; q < end; ++q) {
        if (quote) {
          if (*q == quote) quote = 0;
        } else if (*q == '"' || *q == '\'') {
          quote = *q;
        } else if (*q == '>') {
          break;
        }
      }
      if (q >= end) return -1;
      // Self-closing tags open no level. A movie holding a button with a self-closing click gives
      // 1 for movie and 2 for button, and the click leaves the deepest at 2.
      if (q[-1] != '/') {
        if (++depth > deepest) deepest = depth;
      }
      p = q + 1;
    }
  }
  return deepest;
}

// Every method that returns false has logged the cause through Fail, so callers just pass the
// false on and a refused file gets a single log line. The attribute readers leave their target as
// it was when an optional attribute is absent; callers rely on this by storing the default there
// first.
class Reader {
 public:
  Reader(const char* fileName, MovieDesc_s* out) : m_pFile(fileName), m_pOut(out) {}

  // Returns false so that a check can log and leave in one statement. The element may be null, for
  // causes found before or outside the tree; the line is then given as 0.
  bool Fail(const TiXmlElement* e, const char* what, const char* name = "") {
    vkKernel_n::LogLine(vkKernel_n::e_LogError, "MoviePlayer", "Movie \"%s\" refused: %s%s%s (line %d).\n", m_pFile,
                        what, *name ? " " : "", name, e ? e->Row() : 0);
    return false;
  }

  bool Number(const TiXmlElement* e, const char* name, double lo, double hi, double* out, bool required) {
    const char* text = e->Attribute(name);
    if (text == nullptr) return required ? Fail(e, "missing attribute", name) : true;
    char* endp = nullptr;
    double d = strtod(text, &endp);
    // Refuses empty text, trailing characters ("12px") and overflow ("1e999" becomes infinity).
    // The isfinite test is needed for "nan" too, since both range comparisons are false for it and
    // would let it through. Both bounds are inclusive.
    if (endp == text || *endp != 0 || !std::isfinite(d) || d < lo || d > hi)
      return Fail(e, "number out of bounds in", name);
    *out = d;
    return true;
  }
  bool Float(const TiXmlElement* e, const char* name, double lo, double hi, float* out, bool required) {
    // Starts from the current value, so that an absent optional attribute writes the default back
    // unchanged.
    double d = *out;
    if (!Number(e, name, lo, hi, &d, required)) return false;
    *out = float(d);
    return true;
  }

  // Only the exact lower-case words count; "1" or "True" refuses the file.
  bool Bool(const TiXmlElement* e, const char* name, bool* out) {
    const char* text = e->Attribute(name);
    if (text == nullptr) return true;
    if (strcmp(text, "true") == 0)
      *out = true;
    else if (strcmp(text, "false") == 0)
      *out = false;
    else
      return Fail(e, "not true or false:", name);
    return true;
  }

  // Six digits mean an opaque colour, eight carry their own alpha: "#102030" gives 0xFF102030 and
  // "#80102030" gives 0x80102030. The length check keeps the digits within 32 bits.
  bool Color(const TiXmlElement* e, const char* name, uint32_t* out) {
    const char* text = e->Attribute(name);
    if (text == nullptr) return true;
    size_t n = strlen(text);
    if ((n != 7 && n != 9) || text[0] != '#') return Fail(e, "colour is not #RRGGBB or #AARRGGBB:", name);
    uint32_t v = 0;
    for (size_t i = 1; i < n; ++i) {
      char c = text[i];
      int d = c >= '0' && c <= '9'   ? c - '0'
              : c >= 'a' && c <= 'f' ? c - 'a' + 10
              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                     : -1;
      if (d < 0) return Fail(e, "colour is not #RRGGBB or #AARRGGBB:", name);
      v = (v << 4) | uint32_t(d);
    }
    *out = n == 7 ? (0xFF000000u | v) : v;
    return true;
  }

  // The limit counts bytes of UTF-8, not characters, and a text of exactly that length is
  // accepted.
  bool Text(const TiXmlElement* e, const char* name, String* out, size_t limit) {
    const char* text = e->Attribute(name);
    if (text == nullptr) return true;
    if (strlen(text) > limit) return Fail(e, "text too long:", name);
    *out = text;
    return true;
  }

  bool Widget(const TiXmlElement* e, WidgetKind_e kind) {
    WidgetDef_s w;
    w.eKind = kind;
    // The colours that depend on the kind must be set before the attributes are read, as "color"
    // and "back" overwrite them only when present.
    if (kind == WidgetKind_e::Text || kind == WidgetKind_e::Button) w.nColor = 0xFFFFFFFF;
    if (kind == WidgetKind_e::Progress) {
      w.nColor = 0xFF3C8CDC;
      w.nBackColor = 0xFF303030;
    }
    if (kind == WidgetKind_e::Button) w.nBackColor = 0xFF3C64B4;
    if (kind == WidgetKind_e::List) w.nBackColor = 0xFF3C8CDC;
    if (!Text(e, "id", &w.sId, 64)) return false;
    if (!Float(e, "x", -k_MaxStage, k_MaxStage, &w.fX, false) ||
        !Float(e, "y", -k_MaxStage, k_MaxStage, &w.fY, false) || !Float(e, "width", 0, k_MaxStage, &w.fW, true) ||
        !Float(e, "height", 0, k_MaxStage, &w.fH, true) || !Float(e, "radius", 0, 1024, &w.fRadius, false) ||
        !Float(e, "size", 1, 256, &w.fFontSize, false) || !Number(e, "value", -1e9, 1e9, &w.fValue, false))
      return false;
    if (!Color(e, "color", &w.nColor) || !Color(e, "back", &w.nBackColor)) return false;
    if (!Bool(e, "bold", &w.bBold) || !Bool(e, "wrap", &w.bWrap) || !Bool(e, "fit", &w.bFit) ||
        !Bool(e, "visible", &w.bVisible) || !Bool(e, "enabled", &w.bEnabled) || !Bool(e, "hit", &w.bHit) ||
        !Bool(e, "escape", &w.bEscape))
      return false;
    // Tests the value rather than the attribute's presence, so escape="false" is accepted on other
    // kinds.
    if (w.bEscape && kind != WidgetKind_e::Button) return Fail(e, "escape on a widget that is no button");
    if (const char* align = e->Attribute("align")) {
      if (strcmp(align, "left") == 0)
        w.eAlign = TextAlign_e::Left;
      else if (strcmp(align, "center") == 0)
        w.eAlign = TextAlign_e::Center;
      else if (strcmp(align, "right") == 0)
        w.eAlign = TextAlign_e::Right;
      else
        return Fail(e, "align is not left, center or right");
    }
    if (!Text(e, "src", &w.sSrc, k_MaxPath) || !Text(e, "group", &w.sGroup, 64) ||
        !Text(e, "data", &w.sData, k_MaxText))
      return false;
    if (kind == WidgetKind_e::List && !List(e, &w)) return false;
    if (kind == WidgetKind_e::Button) {
      if (!Text(e, "label", &w.sText, k_MaxText)) return false;
    } else if (kind == WidgetKind_e::Text) {
      if (!Bool(e, "html", &w.bHtml) || !Text(e, "object", &w.sListObject, 64) ||
          !Text(e, "select", &w.sSelectCall, 128))
        return false;
      // GetText gives only text that is the element's first child, and the loop below refuses
      // child elements. Markup for an html text therefore has to be escaped or put in a CDATA
      // section.
      const char* t = e->GetText();
      if (t != nullptr) {
        if (strlen(t) > k_MaxText) return Fail(e, "text too long");
        w.sText = t;
      }
    }
    for (const TiXmlElement* c = e->FirstChildElement(); c; c = c->NextSiblingElement()) {
      if (kind != WidgetKind_e::Button || strcmp(c->Value(), "click") != 0)
        return Fail(c, "unexpected element", c->Value());
      if (!Click(c, &w)) return false;
    }
    // Bind looks a widget up by id, so a non-empty id must be unique. Widgets without an id may
    // repeat, but no binding can name them.
    for (const WidgetDef_s& other : m_pOut->cWidgets)
      if (!w.sId.empty() && other.sId == w.sId) return Fail(e, "duplicate id", w.sId.c_str());
    m_pOut->cWidgets.push_back(std::move(w));
    return true;
  }

  bool Click(const TiXmlElement* e, WidgetDef_s* w) {
    // Works as the "already read" mark because the check below refuses a click with neither call
    // nor show; an accepted click leaves at least one of them set.
    if (!w->sClickCall.empty() || !w->sClickShow.empty()) return Fail(e, "second click");
    if (!Text(e, "call", &w->sClickCall, 128) || !Text(e, "show", &w->sClickShow, 64)) return false;
    if (w->sClickCall.empty() && w->sClickShow.empty()) return Fail(e, "missing attribute", "call");
    return Args(e, &w->cClickArgs);
  }

  // The `arg` children of a click or a call binding.
  bool Args(const TiXmlElement* e, Array<ClickArg_s>* out) {
    for (const TiXmlElement* a = e->FirstChildElement(); a; a = a->NextSiblingElement()) {
      if (strcmp(a->Value(), "arg") != 0) return Fail(a, "unexpected element", a->Value());
      // Checked before the push, so 16 arguments pass and the 17th refuses the file.
      if (out->size() >= k_MaxArgs) return Fail(a, "too many arguments");
      ClickArg_s arg;
      // An empty argument is a valid empty string, but as a number or bool it is refused below.
      const char* text = a->GetText() ? a->GetText() : "";
      if (strlen(text) > k_MaxText) return Fail(a, "text too long");
      const char* type = a->Attribute("type");
      if (type == nullptr || strcmp(type, "string") == 0) {
        arg.eKind = ClickArg_s::String;
        arg.sText = text;
      } else if (strcmp(type, "number") == 0) {
        char* endp = nullptr;
        arg.eKind = ClickArg_s::Number;
        arg.fNumber = strtod(text, &endp);
        if (endp == text || *endp != 0 || !std::isfinite(arg.fNumber)) return Fail(a, "not a number");
      } else if (strcmp(type, "bool") == 0) {
        arg.eKind = ClickArg_s::Bool;
        if (strcmp(text, "true") == 0)
          arg.bValue = true;
        else if (strcmp(text, "false") != 0)
          return Fail(a, "not true or false");
      } else {
        return Fail(a, "argument type is not string, number or bool");
      }
      out->push_back(std::move(arg));
    }
    return true;
  }

  bool List(const TiXmlElement* e, WidgetDef_s* w) {
    const char* mode = e->Attribute("mode");
    // Without a mode the list is a check list; an unknown mode is refused rather than defaulted.
    if (mode == nullptr || strcmp(mode, "check") == 0)
      w->eListMode = ListMode_e::Check;
    else if (strcmp(mode, "radio") == 0)
      w->eListMode = ListMode_e::Radio;
    else if (strcmp(mode, "slides") == 0)
      w->eListMode = ListMode_e::Slides;
    else
      return Fail(e, "list mode is not check, radio or slides");
    if (!Text(e, "object", &w->sListObject, 64) || !Text(e, "count", &w->sCountCall, 128) ||
        !Text(e, "item", &w->sItemCall, 128) || !Text(e, "state", &w->sStateCall, 128) ||
        !Text(e, "lock", &w->sLockCall, 128) || !Text(e, "link", &w->sLinkCall, 128) ||
        !Text(e, "time", &w->sTimeCall, 128) || !Text(e, "select", &w->sSelectCall, 128) ||
        !Text(e, "refresh", &w->sRefreshSignal, k_MaxPath) ||
        !Float(e, "row", k_MinRowHeight, k_MaxStage, &w->fRowHeight, false))
      return false;
    if (w->sCountCall.empty() || w->sItemCall.empty()) return Fail(e, "a list needs count and item");
    return true;
  }

  bool Signal(const TiXmlElement* e) {
    String path;
    if (!Text(e, "path", &path, k_MaxPath)) return false;
    // Empty is tested first, because front and back need at least one character.
    if (path.empty() || path.front() == '.' || path.back() == '.') return Fail(e, "bad signal path");
    m_pOut->cSignals.push_back(std::move(path));
    return true;
  }

  bool Bind(const TiXmlElement* e) {
    BindingDef_s b;
    String widget, prop;
    double arg = 0;
    if (!Text(e, "signal", &b.sSignal, k_MaxPath) || !Text(e, "call", &b.sCall, 128) ||
        !Text(e, "widget", &widget, 64) || !Text(e, "property", &prop, 16) ||
        !Number(e, "arg", 0, k_MaxArgs - 1, &arg, false) || !Bool(e, "invert", &b.bInvert))
      return false;
    // Equal emptiness means both are missing or both are given; exactly one of the two must be
    // set.
    if (b.sSignal.empty() == b.sCall.empty()) return Fail(e, "a binding needs either signal or call");
    // The range check has already limited arg to 0 to 15, so only fractions are left to refuse:
    // 2.5 has floor 2 and fails.
    if (arg != std::floor(arg)) return Fail(e, "arg is not a whole number");
    b.nArg = uint32_t(arg);
    if (!b.sCall.empty()) {
      if (!Args(e, &b.cCallArgs)) return false;
    } else if (e->FirstChildElement() != nullptr) {
      return Fail(e->FirstChildElement(), "unexpected element", e->FirstChildElement()->Value());
    }
    // A call made only for its effect keeps nWidget at k_NoWidget. If just one of widget and
    // property is given, the binding goes on and fails in the checks below.
    if (widget.empty() && prop.empty() && !b.sCall.empty()) {
      m_pOut->cBindings.push_back(std::move(b));
      return true;
    }
    uint32_t index = 0;
    // Searches only the widgets read so far, so a bind must stand after its widget in the file.
    // The stored index stays right because widgets are only ever appended.
    for (; index < m_pOut->cWidgets.size(); ++index)
      if (!widget.empty() && m_pOut->cWidgets[index].sId == widget) break;
    if (index == m_pOut->cWidgets.size()) return Fail(e, "binding names no earlier widget", widget.c_str());
    b.nWidget = index;
    WidgetKind_e kind = m_pOut->cWidgets[index].eKind;
    // "visible" and "data" fit every kind, and "show" any widget with a group; the rest depend on
    // the kind.
    if (prop == "text" && (kind == WidgetKind_e::Text || kind == WidgetKind_e::Button))
      b.eProp = WidgetProp_e::Text;
    else if (prop == "value" && kind == WidgetKind_e::Progress)
      b.eProp = WidgetProp_e::Value;
    else if (prop == "visible")
      b.eProp = WidgetProp_e::Visible;
    else if (prop == "enabled" && kind == WidgetKind_e::Button)
      b.eProp = WidgetProp_e::Enabled;
    else if (prop == "src" && kind == WidgetKind_e::Image)
      b.eProp = WidgetProp_e::Src;
    else if (prop == "data")
      b.eProp = WidgetProp_e::Data;
    else if (prop == "show" && !m_pOut->cWidgets[index].sGroup.empty())
      b.eProp = WidgetProp_e::Show;
    else
      return Fail(e, "property does not fit the widget:", prop.c_str());
    m_pOut->cBindings.push_back(std::move(b));
    return true;
  }

  bool Root(const TiXmlElement* root) {
    if (root == nullptr || strcmp(root->Value(), "movie") != 0) return Fail(root, "the root element is not <movie>");
    if (!Float(root, "width", 1, k_MaxStage, &m_pOut->fWidth, true) ||
        !Float(root, "height", 1, k_MaxStage, &m_pOut->fHeight, true))
      return false;
    // Replaces the description's initial 0 before the optional attribute is read, so a movie
    // without a framerate runs at 30.
    m_pOut->fFrameRate = 30;
    if (!Float(root, "framerate", 1, k_MaxFrameRate, &m_pOut->fFrameRate, false)) return false;
    if (!Bool(root, "framework", &m_pOut->bFramework) || !Text(root, "group", &m_pOut->sGroup, 64)) return false;
    uint32_t count = 0;
    for (const TiXmlElement* e = root->FirstChildElement(); e; e = e->NextSiblingElement()) {
      // Counts only the direct children of the root; clicks and arguments are not included. The
      // 2049th is refused, which also keeps widget indices far below k_NoWidget.
      if (++count > k_MaxElements) return Fail(e, "too many elements");
      const char* name = e->Value();
      bool ok;
      if (strcmp(name, "rect") == 0)
        ok = Widget(e, WidgetKind_e::Rect);
      else if (strcmp(name, "text") == 0)
        ok = Widget(e, WidgetKind_e::Text);
      else if (strcmp(name, "image") == 0)
        ok = Widget(e, WidgetKind_e::Image);
      else if (strcmp(name, "progress") == 0)
        ok = Widget(e, WidgetKind_e::Progress);
      else if (strcmp(name, "button") == 0)
        ok = Widget(e, WidgetKind_e::Button);
      else if (strcmp(name, "list") == 0)
        ok = Widget(e, WidgetKind_e::List);
      else if (strcmp(name, "signal") == 0)
        ok = Signal(e);
      else if (strcmp(name, "bind") == 0)
        ok = Bind(e);
      else
        ok = Fail(e, "unknown element", name);
      if (!ok) return false;
    }
    return true;
  }

 private:
  // Borrowed, not copied: the name must outlive the reader.
  const char* m_pFile;
  MovieDesc_s* m_pOut;
};

}  // namespace

// Looks at the start only, so XML here does not mean that ReadMovieXML will accept the file.
// Anything but white space, declarations and comments before the root, a DOCTYPE for instance,
// gives Unknown.
MovieFileKind_e SniffMovieFile(const uint8_t* data, size_t size) {
  if (StartsWith(data, size, "FWS") || StartsWith(data, size, "CWS") || StartsWith(data, size, "ZWS"))
    return MovieFileKind_e::SWF;
  size_t i = 0;
  if (StartsWith(data, size, "\xEF\xBB\xBF")) i = 3;
  for (;;) {
    while (i < size && (data[i] == ' ' || data[i] == '\t' || data[i] == '\r' || data[i] == '\n')) ++i;
    if (StartsWith(data + i, size - i, "<?") || StartsWith(data + i, size - i, "<!--")) {
      // Reading the second byte is within bounds, as either match above needs at least two.
      const char* closing = data[i + 1] == '?' ? "?>" : "-->";
      size_t n = strlen(closing);
      size_t j = i + 2;
      while (j + n <= size && memcmp(data + j, closing, n) != 0) ++j;
      if (j + n > size) return MovieFileKind_e::Unknown;
      i = j + n;
      continue;
    }
    break;
  }
  // The name takes six bytes, and the one after it must end it, so "movies" is not taken for
  // "movie". Data that stops right after the name is Unknown.
  if (StartsWith(data + i, size - i, "<movie") && size - i > 6) {
    uint8_t c = data[i + 6];
    if (c == ' ' || c == '>' || c == '/' || c == '\t' || c == '\r' || c == '\n') return MovieFileKind_e::XML;
  }
  return MovieFileKind_e::Unknown;
}

bool ReadMovieXML(const uint8_t* data, size_t size, const char* fileName, MovieDesc_s* out) {
  *out = MovieDesc_s();
  Reader reader(fileName, out);
  // Comes first, so that the scans and the copy below handle at most 1 MiB.
  if (size > k_MaxFileSize) return reader.Fail(nullptr, "file larger than 1 MiB");
  // The parser takes a NUL-terminated string and would stop at an embedded NUL, silently dropping
  // the rest of the file.
  if (memchr(data, 0, size) != nullptr) return reader.Fail(nullptr, "file holds a NUL byte");
  if (!IsWellFormedUtf8(data, size)) return reader.Fail(nullptr, "file is not well-formed UTF-8");
  // The raw bytes carry no terminator; the copy supplies the one Parse needs.
  String text(reinterpret_cast<const char*>(data), size);
  int depth = NestingDepth(text.data(), text.data() + text.size());
  if (depth < 0) return reader.Fail(nullptr, "unterminated tag");
  if (depth > k_MaxDepth) return reader.Fail(nullptr, "elements nested too deep");
  TiXmlDocument doc;
  doc.Parse(text.c_str(), nullptr, TIXML_ENCODING_UTF8);
  if (doc.Error()) {
    vkKernel_n::LogLine(vkKernel_n::e_LogError, "MoviePlayer", "Movie \"%s\" refused: XML error \"%s\" (line %d).\n",
                        fileName, doc.ErrorDesc(), doc.ErrorRow());
    return false;
  }
  // The root may have been partly read by the time a later element fails, so the description is
  // cleared and the caller gets no half-read movie.
  if (!reader.Root(doc.RootElement())) {
    *out = MovieDesc_s();
    return false;
  }
  return true;
}

}  // namespace GFx
}  // namespace MoviePlayer_n
