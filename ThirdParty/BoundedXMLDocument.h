#pragma once
// TinyXML with a bound on element nesting, for every reader of XML text. TinyXML
// recurses once per level while it parses, copies, prints and destroys a tree, and so
// do our walks over its trees, so text nested deeply enough overflows the stack.
// BoundedXMLDocument_c refuses text nested deeper than k_nXMLMaxDepth before TinyXML
// parses it; walks over trees stop at the same depth.

#include <strings.h>
#include <tinyxml.h>

#include <cctype>
#include <cstdint>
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
    } else if (strncasecmp(p, "<?xml", 5) == 0) {
      // The declaration: TinyXML reads quoted values of its version, encoding and
      // standalone attributes (which may hold '>') and steps over anything else.
      auto isSpace = [](char c) { return isspace(static_cast<unsigned char>(c)) != 0; };
      const char* q = p + 5;
      while (*q) {
        if (*q == '>') {
          ++q;
          break;
        }
        while (isSpace(*q)) ++q;
        if (strncasecmp(q, "version", 7) == 0 || strncasecmp(q, "encoding", 8) == 0 ||
            strncasecmp(q, "standalone", 10) == 0) {
          // TinyXML's name bytes: ASCII letters and digits, "_-.:" and any byte from 127.
          while (*q && (isalnum(static_cast<unsigned char>(*q)) || static_cast<unsigned char>(*q) >= 127 ||
                        strchr("_-.:", *q)))
            ++q;
          while (isSpace(*q)) ++q;
          if (*q != '=') return deepest;  // TinyXML fails here
          ++q;
          while (isSpace(*q)) ++q;
          if (*q == '"' || *q == '\'') {
            const char* close = strchr(q + 1, *q);
            if (!close) return deepest;
            q = close + 1;
          } else {
            while (*q && !isSpace(*q) && *q != '/' && *q != '>') ++q;
          }
        } else {
          while (*q && *q != '>' && !isSpace(*q)) ++q;
        }
      }
      p = q;
    } else {
      // "<?...>", "<!DOCTYPE ...>" and anything else TinyXML keeps as unknown markup.
      p = skipPast(p + 1, ">");
    }
  }
  return deepest;
}

// Well-formed UTF-8. TinyXML takes a lead byte's length on trust in UTF-8 mode and
// can step past the end of a truncated or malformed sequence.
inline bool IsWellFormedUtf8(const uint8_t* p, size_t size) {
  size_t i = 0;
  while (i < size) {
    uint8_t c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t n;
    uint32_t cp;
    if (c >= 0xC2 && c <= 0xDF) {
      n = 1;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (size - i <= n) return false;
    for (size_t k = 1; k <= n; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    if ((n == 2 && (cp < 0x800 || (cp >= 0xD800 && cp < 0xE000))) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)))
      return false;
    i += n + 1;
  }
  return true;
}

// A TinyXML document whose Parse (and so LoadFile) refuses text nested deeper than
// k_nXMLMaxDepth (the document stays empty, with TinyXML's error "Error parsing
// Element." set and IsTooDeep() true), and reads text that is not well-formed
// UTF-8 byte by byte instead of as UTF-8.
class BoundedXMLDocument_c : public TiXmlDocument {
 public:
  BoundedXMLDocument_c() = default;
  explicit BoundedXMLDocument_c(const char* value) : TiXmlDocument(value) {}

  const char* Parse(const char* p, TiXmlParsingData* data = nullptr,
                    TiXmlEncoding encoding = TIXML_DEFAULT_ENCODING) override {
    m_bTooDeep = XMLNestingDepth(p, k_nXMLMaxDepth) > k_nXMLMaxDepth;
    // Text that is not well-formed UTF-8 is read byte by byte.
    if (p && !IsWellFormedUtf8(reinterpret_cast<const uint8_t*>(p), strlen(p))) encoding = TIXML_ENCODING_LEGACY;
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
