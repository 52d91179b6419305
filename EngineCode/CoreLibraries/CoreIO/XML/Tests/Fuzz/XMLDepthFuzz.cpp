// Checks the nesting scan against TinyXML on arbitrary text: a document the scan lets
// through never grows a tree deeper than the scan counted, so no text nested past
// the limit reaches TinyXML's recursion.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "ThirdParty/BoundedXMLDocument.h"

namespace {
int TreeDepth(const TiXmlNode& document) {
  int deepest = 0;
  std::vector<std::pair<const TiXmlNode*, int>> pending{{&document, 0}};
  while (!pending.empty()) {
    const auto [node, depth] = pending.back();
    pending.pop_back();
    if (depth > deepest) deepest = depth;
    for (const TiXmlElement* child = node->FirstChildElement(); child; child = child->NextSiblingElement())
      pending.emplace_back(child, depth + 1);
  }
  return deepest;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  // A small limit lets short inputs reach it.
  const int limit = 8;
  const int scanned = XMLNestingDepth(text.c_str(), limit);
  if (scanned > limit) return 0;
  // Read as every reader hands text to TinyXML: byte by byte unless well-formed UTF-8.
  const bool utf8 = IsWellFormedUtf8(reinterpret_cast<const uint8_t*>(text.c_str()), strlen(text.c_str()));
  TiXmlDocument document;
  document.Parse(text.c_str(), nullptr, utf8 ? TIXML_DEFAULT_ENCODING : TIXML_ENCODING_LEGACY);
  if (TreeDepth(document) > scanned) abort();
  BoundedXMLDocument_c bounded;
  bounded.Parse(text.c_str());
  if (bounded.IsTooDeep()) abort();
  return 0;
}
