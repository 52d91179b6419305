#pragma once
// Readers of a posted bug-report document for tests: base64 attachments and the
// CDATA text of an element.

#include <cstdint>
#include <string>

namespace testsupport {

inline std::string DecodeBase64(const std::string& text) {
  static const std::string k_Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    size_t v = k_Alphabet.find(c);
    if (v == std::string::npos) continue;
    bits = (bits << 6) | static_cast<uint32_t>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xFF);
    }
  }
  return out;
}

// The CDATA text of element `name` in the document, or "<missing>".
inline std::string ElementData(const std::string& doc, const std::string& name) {
  size_t at = doc.find("<" + name);
  if (at == std::string::npos) return "<missing>";
  size_t start = doc.find("<![CDATA[", at);
  if (start == std::string::npos) return "<missing>";
  start += 9;
  size_t end = doc.find("]]>", start);
  return doc.substr(start, end - start);
}

}  // namespace testsupport
