// Builds a container tree from arbitrary bytes (text or binary XML), resolves its
// templates, reads every attribute through every getter along the inheritance
// chains, and reads the tree as a message (preference files: PreferenceFileFuzz).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>

#include "CoreIO/XML/BXMLDocument.h"
#include "CoreIO/XML/MessageXML.h"
#include "CoreIO/XML/XMLDataContainerRoot.h"
#include "CoreUtils/Message.h"

namespace {
uint32_t s_nVisits = 0;

void Walk(const XMLDataContainer& c, int nDepth) {
  if (nDepth > 64 || ++s_nVisits > 2000) return;
  static const std::map<String, uint32_t> k_cFlags = {{String("A"), 1}, {String("B"), 2}};
  for (const auto& a : c.m_cAttributes) {
    c.GetAttrInt(a.first, true, 0);
    c.GetAttrDouble(a.first, true, 0.0);
    c.GetAttrBool(a.first, true, false);
    c.GetAttrRect(a.first, true, Rect());
    c.GetAttrIPoint(a.first, true, IPoint());
    c.GetAttrFlags(a.first, true, k_cFlags, 0);
    c.GetAttrTemplate(a.first, true);
  }
  c.FindAttr(String("missing"), true);
  c.FindTemplate(String("missing"));
  for (const auto& t : c.m_cTemplates) Walk(*t.second, nDepth + 1);
  for (const auto& k : c.m_cChildren) Walk(*k, nDepth + 1);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool s_bQuiet = (freopen("/dev/null", "w", stdout), true);  // the parser reports on stdout
  (void)s_bQuiet;
  BXMLDocument cDocument;
  if (!cDocument.LoadBytes(data, size, BXMLLOAD_CopyData)) return 0;
  Ptr_c<XMLDataContainerRoot> pRoot = Ptr_c<XMLDataContainerRoot>::Adopt(new XMLDataContainerRoot(cDocument, nullptr));
  s_nVisits = 0;
  Walk(*pRoot, 0);
  pRoot->SetInheritFromParent(true, true);
  s_nVisits = 0;
  Walk(*pRoot, 0);
  Message cMessage;
  MessageXML::ReadXML(cMessage, *pRoot);
  return 0;
}
