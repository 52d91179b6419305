#pragma once
// TinyXML with a bound on element nesting, for every reader of XML text. TinyXML
// recurses once per level while it parses, copies, prints and destroys a tree, and so
// do our walks over its trees, so text nested deeply enough overflows the stack.
// BoundedXMLDocument_c refuses text nested deeper than k_nXMLMaxDepth before TinyXML
// parses it; walks over trees stop at the same depth.

#include <tinyxml.h>

#include <cstring>

// Deepest element nesting any reader accepts (a root element alone is depth 1).
constexpr int k_nXMLMaxDepth = 1000;

// The deepest element nesting of the text up to its first zero byte, reading markup
// as TinyXML does (comments, CDATA sections, declarations and other "<!" or "<?"
// markup hold no elements; quoted attribute values may hold '>'). Counting stops as
// soon as the depth passes `limit`, which is then returned plus one.
inline int XMLNestingDepth(const char* text, int limit) {
  if (!text) return 0;
  // TinyXML's test for an element name's first byte: an ASCII letter, '_' or any byte from 127.
  auto startsName = [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 127;
  };
  auto skipPast = [](const char* p, const char* marker) {
    const char* found = strstr(p, marker);
    return found ? found + strlen(marker) : p + strlen(p);
  };
  int depth = 0;
  int deepest = 0;
  const char* p = text;
  while ((p = strchr(p, '<')) != nullptr) {
    const unsigned char next = static_cast<unsigned char>(p[1]);
    if (strncmp(p, "<!--", 4) == 0) {
      p = skipPast(p + 4, "-->");
    } else if (strncmp(p, "<![CDATA[", 9) == 0) {
      p = skipPast(p + 9, "]]>");
    } else if (next == '/') {
      if (depth > 0) --depth;
      p = skipPast(p + 2, ">");
    } else if (startsName(next)) {
      // An element's start tag: its name and attributes up to the '>' outside quotes.
      if (depth + 1 > deepest) {
        deepest = depth + 1;
        if (deepest > limit) return deepest;
      }
      const char* q = p + 1;
      char last = '\0';
      while (*q && *q != '>') {
        if (*q == '"' || *q == '\'') {
          const char* close = strchr(q + 1, *q);
          if (!close) return deepest;  // TinyXML fails here
          q = close;
        }
        last = *q++;
      }
      if (!*q) return deepest;
      if (last != '/') ++depth;
      p = q + 1;
    } else {
      // "<?...>", "<!DOCTYPE ...>" and anything else TinyXML keeps as unknown markup.
      p = skipPast(p + 1, ">");
    }
  }
  return deepest;
}

// A TinyXML document whose Parse (and so LoadFile) refuses text nested deeper than
// k_nXMLMaxDepth: the document stays empty, with TinyXML's error "Error parsing
// Element." set and IsTooDeep() true.
class BoundedXMLDocument_c : public TiXmlDocument {
 public:
  BoundedXMLDocument_c() = default;
  explicit BoundedXMLDocument_c(const char* value) : TiXmlDocument(value) {}

  const char* Parse(const char* p, TiXmlParsingData* data = nullptr,
                    TiXmlEncoding encoding = TIXML_DEFAULT_ENCODING) override {
    m_bTooDeep = XMLNestingDepth(p, k_nXMLMaxDepth) > k_nXMLMaxDepth;
    if (!m_bTooDeep) return TiXmlDocument::Parse(p, data, encoding);
    ClearError();
    SetError(TIXML_ERROR_PARSING_ELEMENT, nullptr, nullptr, encoding);
    return nullptr;
  }
  // The last Parse was refused for its nesting.
  bool IsTooDeep() const { return m_bTooDeep; }

 private:
  bool m_bTooDeep = false;
};
