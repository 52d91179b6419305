// Reads arbitrary bytes as a binary XML file (or text XML) and walks every record
// with every reader, in place and as an owned copy, then dumps, extracts a subtree
// and converts the byte order of the copy.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "CoreIO/XML/BXMLDocument.h"

namespace {
// Damaged blocks may share records, so the walk is bounded by a visit count.
uint32_t s_nVisits = 0;

void Walk(const BXMLDocument& document, const BXMLNode* node, uint32_t depth) {
  if (!node || depth > 12 || ++s_nVisits > 512) return;
  char text[16];
  document.GetValue(node);
  document.CopyValue(node, text, sizeof text);
  document.GetValueInt(node, 0, -10, 10);
  float vector[4];
  document.GetValueVector(node, vector);
  document.GetColour(node, vector);
  const uint32_t attributes = document.GetAttributeCount(node);
  for (uint32_t i = 0; i < attributes && i < 70; ++i) {
    document.GetAttributeName(node, i);
    document.CopyAttributeValue(node, i, text, sizeof text);
  }
  document.FindAttribute(node, "k");
  document.GetAttributeList(node);
  // Searches walk every claimed child (up to 65535), so only the first records get them.
  const bool search = s_nVisits <= 16;
  if (search) {
    document.FindChild(node, "a", 1);
    document.CountChildren(node, "a");
    document.GetChildText(node, "t");
    std::vector<int32_t> list;
    document.GetChildIntList(node, "t", list);
  }
  const uint32_t children = document.GetChildCount(node);
  const BXMLNode* previous = nullptr;
  for (uint32_t i = 0; i < children && i < 16; ++i) {
    const BXMLNode* child = document.GetChild(node, i);
    document.GetNextSibling(node, child);
    if (search) document.FindNextChild(node, previous, "a");
    previous = child;
    Walk(document, child, depth + 1);
  }
}

void WalkAll(const BXMLDocument& document) {
  s_nVisits = 0;
  for (uint32_t r = 0; r < document.GetRootCount() && r < 8; ++r) {
    const BXMLNode* root = document.GetRoot(r);
    document.GetNextSibling(nullptr, root);
    Walk(document, root, 0);
  }
  String dump;
  document.DumpText(dump);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  BXMLDocument view;
  if (view.LoadBytes(pData, nSize, 0)) WalkAll(view);
  BXMLDocument copy;
  if (copy.LoadBytes(pData, nSize, BXMLLOAD_CopyData)) {
    WalkAll(copy);
    BXMLDocument subtree;
    if (copy.ExtractSubtree(subtree, 7)) WalkAll(subtree);
    if (copy.GetFlags() & BXMLFLAG_OwnsData) {
      copy.SwapByteOrder();
      WalkAll(copy);
    }
  }
  return 0;
}
