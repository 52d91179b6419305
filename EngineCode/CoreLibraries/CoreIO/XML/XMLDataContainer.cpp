/*
 * Builds a container tree from the records of a BXMLDocument and answers attribute and template
 * look-ups on it. InitRecord makes the tree recursively, and ResolveTemplates then links
 * containers to their sources; it has to wait for the finished tree because a source may sit in
 * the table of a container further up. The attribute getters all start from FindAttr, which walks
 * parent or source links to a text, and differ in how they convert it: as plain typed text, as an
 * expression or as flag words. Parent and source links are weak, so each step of a walk locks the
 * next container first.
 */
#include "CoreIO/XML/XMLDataContainer.h"

#include <tinyxml.h>

#include <algorithm>
#include <cstring>

#include "CoreDebug/DebugPrint.h"
#include "CoreIO/Expression/ExpressionParser.h"
#include "CoreIO/XML/BXMLDocument.h"
#include "CoreIO/XML/XMLDataContainerRoot.h"
#include "ThirdParty/BoundedXMLDocument.h"

static_assert(XMLDataContainer::k_nMaxDepth == k_nXMLMaxDepth, "containers nest as deep as the XML readers allow");

namespace {

constexpr const char k_szTemplatePrefix[] = "template:";
// Counts the characters without the terminating null, so it must change together with the prefix.
constexpr int32_t k_nTemplatePrefixLength = 9;
// Attribute names are stored whole, so these keys keep the prefix that InitRecord cuts off element
// names.
const String k_sTemplateName("template:name");
const String k_sTemplateSource("template:source");

}  // namespace

// The template sources a look-up is asking, innermost first.
struct XMLDataContainer::SearchChain_s {
  const XMLDataContainer* m_pContainer;
  // Null for the outermost source. The link points into the stack frame of an outer FindTemplateIn
  // call, so a chain must not outlive its look-up.
  const SearchChain_s* m_pOuter;

  bool Contains(const XMLDataContainer* p) const {
    for (const SearchChain_s* c = this; c != nullptr; c = c->m_pOuter)
      if (c->m_pContainer == p) return true;
    return false;
  }
};

XMLDataContainer::XMLDataContainer(XMLDataContainer* pParent) {
  if (pParent) m_pParent = pParent;
}

// Unlike Init, this leaves the template sources unresolved, and a null record gives an empty
// container instead of the document's first root.
XMLDataContainer::XMLDataContainer(XMLDataContainer* pParent, const BXMLDocument& cDocument, const BXMLNode* pRecord)
    : XMLDataContainer(pParent) {
  // The data cannot hold more records than this, so a sound tree never runs out of budget. The
  // count is passed by reference and shared by the whole recursion.
  uint64_t nBudget = cDocument.GetDataSize() / sizeof(BXMLNode);
  InitRecord(cDocument, pRecord, 0, nBudget);
}

XMLDataContainer::~XMLDataContainer() = default;

void XMLDataContainer::Init(const BXMLDocument& cDocument, const BXMLNode* pRecord) {
  if (pRecord == nullptr) pRecord = cDocument.GetRoot(0);
  if (pRecord == nullptr) return;
  uint64_t nBudget = cDocument.GetDataSize() / sizeof(BXMLNode);
  InitRecord(cDocument, pRecord, 0, nBudget);
  ResolveTemplates();
}

void XMLDataContainer::InitRecord(const BXMLDocument& cDocument, const BXMLNode* pRecord, int nDepth,
                                  uint64_t& nBudget) {
  if (pRecord == nullptr) return;
  uint32_t nChildren = cDocument.GetChildCount(pRecord);
  // The child count comes from the data and is capped before memory is set aside: a record
  // claiming 60000 children with a budget of 500 reserves room for 500.
  m_cChildren.reserve(std::min<uint32_t>(nChildren, static_cast<uint32_t>(std::min<uint64_t>(nBudget, 0xFFFF))));

  const char* pzValue = cDocument.GetValue(pRecord);
  String sValue(pzValue ? pzValue : "");
  // The length test comes first so that memcmp cannot read past a short name. "template:Button"
  // becomes a template named "Button"; "Button" stays an ordinary element.
  if (sValue.GetLength() >= k_nTemplatePrefixLength &&
      std::memcmp(sValue.GetCString(), k_szTemplatePrefix, k_nTemplatePrefixLength) == 0) {
    m_bIsTemplate = true;
    m_sName = String(sValue, k_nTemplatePrefixLength);
  } else {
    m_bIsTemplate = false;
    m_sName = sValue;
  }

  uint32_t nAttributes = cDocument.GetAttributeCount(pRecord);
  for (uint32_t i = 0; i < nAttributes; ++i) {
    const char* pzName = cDocument.GetAttributeName(pRecord, i);
    const char* pzAttrValue = cDocument.GetAttributeValue(pRecord, i);
    // A repeated attribute name keeps its last value.
    if (pzName && pzAttrValue) m_cAttributes[String(pzName)] = String(pzAttrValue);
  }

  // Every container made costs one unit of the budget, so damaged records that share
  // children or claim more than exist cannot multiply the tree.
  for (uint32_t i = 0; i < nChildren && nBudget > 0; ++i) {
    --nBudget;
    Ptr_c<XMLDataContainer> pChild = Ptr_c<XMLDataContainer>::Adopt(new XMLDataContainer(this));
    // With the limit at 1000, a container at depth 999 still gets its children, but they stay
    // empty and nameless, and so count as ordinary children.
    if (nDepth + 1 < k_nMaxDepth) pChild->InitRecord(cDocument, cDocument.GetChild(pRecord, i), nDepth + 1, nBudget);
    // Only the filled child knows whether it is a template, so this test must follow InitRecord.
    if (pChild->m_bIsTemplate) {
      auto a = pChild->m_cAttributes.find(k_sTemplateName);
      const String& sKey = a != pChild->m_cAttributes.end() ? a->second : pChild->m_sName;
      // Of two sibling templates with the same key the later one replaces the earlier.
      m_cTemplates[sKey] = pChild;
    } else {
      m_cChildren.push_back(std::move(pChild));
    }
  }
}

void XMLDataContainer::ResolveTemplates() {
  auto a = m_cAttributes.find(k_sTemplateSource);
  const String& sKey = a != m_cAttributes.end() ? a->second : m_sName;
  // Skipping sources makes the result independent of the order in which containers are resolved,
  // since no half-built source link is followed. A key without a match clears the old source.
  m_pTemplateSource = FindTemplate(sKey, nullptr, true);
  for (auto& t : m_cTemplates) t.second->ResolveTemplates();
  for (auto& c : m_cChildren) c->ResolveTemplates();
}

Ptr_c<XMLDataContainer> XMLDataContainer::FindTemplate(const String& cKey) const {
  return FindTemplateIn(cKey, nullptr, false, nullptr);
}

Ptr_c<XMLDataContainer> XMLDataContainer::FindTemplate(const String& cKey, const XMLDataContainer* pAsking,
                                                       bool bSkipSources) const {
  return FindTemplateIn(cKey, pAsking, bSkipSources, nullptr);
}

Ptr_c<XMLDataContainer> XMLDataContainer::FindTemplateIn(const String& cKey, const XMLDataContainer* pAsking,
                                                         bool bSkipSources, const SearchChain_s* pChain) const {
  if (cKey.IsEmpty()) return nullptr;
  Ptr_c<XMLDataContainer> pFound;
  auto t = m_cTemplates.find(cKey);
  // A template looking for its own key must not get itself from its parent's table; it goes on
  // outwards, so it can build on an outer template of the same name.
  if (t != m_cTemplates.end() && t->second.Get() != pAsking) pFound = t->second;
  if (!pFound && !bSkipSources) {
    // Parent links form a tree, so a look-up can only come round through template
    // sources: asking a source this look-up already asks would never end.
    Ptr_c<XMLDataContainer> pSource = m_pTemplateSource.Lock();
    if (pSource && !(pChain && pChain->Contains(pSource.Get()))) {
      SearchChain_s cChain{pSource.Get(), pChain};
      // The source runs a full look-up of its own, through its parents and the global table,
      // before this container's parents are asked. The new chain entry stops a deeper call from
      // asking the same source again.
      pFound = pSource->FindTemplateIn(cKey, nullptr, false, &cChain);
    }
  }
  if (!pFound) {
    if (Ptr_c<XMLDataContainer> pParent = m_pParent.Lock())
      pFound = pParent->FindTemplateIn(cKey, this, bSkipSources, pChain);
  }
  if (!pFound) pFound = XMLDataContainerRoot::FindGlobalTemplate(cKey, true);
  // This holds at each level of the recursion: a parent that finds itself reports none, and the
  // child that asked then tries the global table on its own behalf.
  if (pFound.Get() == this) return nullptr;
  return pFound;
}

// The attribute may be inherited, but the search for the template starts at this container, not
// where the attribute was found.
Ptr_c<XMLDataContainer> XMLDataContainer::GetAttrTemplate(const String& cName, bool bInherit) const {
  const String* pValue = FindAttr(cName, bInherit);
  if (pValue == nullptr) return nullptr;
  return FindTemplate(*pValue);
}

void XMLDataContainer::SetInheritFromParent(bool bInherit, bool bRecursive) {
  m_bInheritFromParent = bInherit;
  if (!bRecursive) return;
  for (auto& t : m_cTemplates) t.second->SetInheritFromParent(bInherit, true);
  for (auto& c : m_cChildren) c->SetInheritFromParent(bInherit, true);
}

// The template source is not looked up again, so a changed "template:source" takes effect only
// after ResolveTemplates. Pointers obtained earlier from FindAttr into this table become invalid.
void XMLDataContainer::SetAttributes(const TiXmlElement* pElement) {
  m_cAttributes.clear();
  if (pElement == nullptr) return;
  for (const TiXmlAttribute* a = pElement->FirstAttribute(); a != nullptr; a = a->Next())
    m_cAttributes[String(a->Name())] = String(a->Value());
}

// Returns a pointer into the table of the container that holds the attribute, valid while that
// entry exists. Each step follows the parent or the source, never both. If A has source T, T has
// source U and U has source T, a name none of them holds is looked for in A, T and U; the second
// arrival at T ends the walk with null.
const String* XMLDataContainer::FindAttr(const String& cName, bool bInherit) const {
  auto a = m_cAttributes.find(cName);
  if (a != m_cAttributes.end()) return &a->second;
  if (!bInherit) return nullptr;
  // Parent links form a tree, so the chain can only come round through template
  // sources: one it has already followed ends the walk.
  std::vector<const XMLDataContainer*> cSourcesFollowed;
  Ptr_c<XMLDataContainer> pCurrent;  // keeps the container walked alive; the tree owns what is found
  const XMLDataContainer* p = this;
  for (;;) {
    Ptr_c<XMLDataContainer> pNext;
    if (p->m_bInheritFromParent) {
      pNext = p->m_pParent.Lock();
    } else {
      pNext = p->m_pTemplateSource.Lock();
      if (pNext) {
        if (std::find(cSourcesFollowed.begin(), cSourcesFollowed.end(), pNext.Get()) != cSourcesFollowed.end())
          return nullptr;
        cSourcesFollowed.push_back(pNext.Get());
      }
    }
    if (!pNext) return nullptr;
    pCurrent = std::move(pNext);
    p = pCurrent.Get();
    auto f = p->m_cAttributes.find(cName);
    if (f != p->m_cAttributes.end()) return &f->second;
  }
}

Variant XMLDataContainer::GetAttrVariant(const String& cName, bool bInherit) const {
  Variant v;
  if (const String* p = FindAttr(cName, bInherit)) v.FromString(p->GetCString());
  return v;
}

// An expression that evaluates to void is returned as void, whereas the numeric getters use their
// default then.
Variant XMLDataContainer::GetAttrExpression(const String& cName, bool bInherit, const Variant& cDefault) const {
  const String* p = FindAttr(cName, bInherit);
  Variant v;
  if (p == nullptr || !ExpressionParser::Evaluate(*p, &v)) return cDefault;
  return v;
}

// Callers may use cOut only when this returns true; a void result also counts as a failure.
bool XMLDataContainer::EvaluateAttr(const String& cName, bool bInherit, Variant& cOut) const {
  const String* p = FindAttr(cName, bInherit);
  if (p == nullptr || !ExpressionParser::Evaluate(*p, &cOut)) return false;
  return cOut.GetType() != T_VOID;
}

// The text is converted directly, so a formula is not evaluated here as it is in the numeric
// getters.
bool XMLDataContainer::GetAttrBool(const String& cName, bool bInherit, bool bDefault) const {
  const String* p = FindAttr(cName, bInherit);
  if (p == nullptr) return bDefault;
  Variant v;
  v.FromString(p->GetCString());
  if (v.GetType() == T_VOID) return bDefault;
  return v.GetBool();
}

int32_t XMLDataContainer::GetAttrInt(const String& cName, bool bInherit, int32_t nDefault) const {
  Variant v;
  return EvaluateAttr(cName, bInherit, v) ? v.GetInt32() : nDefault;
}

float XMLDataContainer::GetAttrFloat(const String& cName, bool bInherit, float fDefault) const {
  Variant v;
  return EvaluateAttr(cName, bInherit, v) ? v.GetFloat() : fDefault;
}

double XMLDataContainer::GetAttrDouble(const String& cName, bool bInherit, double dDefault) const {
  Variant v;
  return EvaluateAttr(cName, bInherit, v) ? v.GetDouble() : dDefault;
}

// An attribute that exists but is empty returns the empty text, not the default.
String XMLDataContainer::GetAttrString(const String& cName, bool bInherit, const String& cDefault) const {
  const String* p = FindAttr(cName, bInherit);
  return p ? *p : cDefault;
}

Point XMLDataContainer::GetAttrPoint(const String& cName, bool bInherit, const Point& cDefault) const {
  const String* p = FindAttr(cName, bInherit);
  if (p == nullptr) return cDefault;
  Variant v;
  v.FromString(p->GetCString());
  // Either point type will do, since the getter converts to the requested one.
  if (v.GetType() == T_POINT || v.GetType() == T_IPOINT) return v.GetPoint();
  dbPrintError("XMLObject", "XMLDataContainer::GetAttrPoint() failed to parse '%s' as a Point.\n", p->GetCString());
  return cDefault;
}

IPoint XMLDataContainer::GetAttrIPoint(const String& cName, bool bInherit, const IPoint& cDefault) const {
  const String* p = FindAttr(cName, bInherit);
  if (p == nullptr) return cDefault;
  Variant v;
  v.FromString(p->GetCString());
  if (v.GetType() == T_POINT || v.GetType() == T_IPOINT) return v.GetIPoint();
  dbPrintError("XMLObject", "XMLDataContainer::GetAttrIPoint() failed to parse '%s' as a IPoint.\n", p->GetCString());
  return cDefault;
}

Rect XMLDataContainer::GetAttrRect(const String& cName, bool bInherit, const Rect& cDefault) const {
  const String* p = FindAttr(cName, bInherit);
  if (p == nullptr) return cDefault;
  Variant v;
  v.FromString(p->GetCString());
  if (v.GetType() == T_RECT || v.GetType() == T_IRECT) return v.GetRect();
  dbPrintError("XMLObject", "XMLDataContainer::GetAttrRect() failed to parse '%s' as a Rect.\n", p->GetCString());
  return cDefault;
}

// The table's keys must be upper case to match. With LEFT = 1 and TOP = 4, the text "left|top,foo"
// becomes the words LEFT, TOP and FOO and gives 1 | 4 = 5.
uint32_t XMLDataContainer::GetAttrFlags(const String& cName, bool bInherit, const std::map<String, uint32_t>& cTable,
                                        uint32_t nDefault) const {
  const String* p = FindAttr(cName, bInherit);
  if (p == nullptr) return nDefault;
  String sText = p->ReplaceChars(String("|,"), ' ');
  sText.ToUpper();
  std::vector<String> cWords;
  sText.Tokenize(cWords, 0, String(" |,"));
  uint32_t nFlags = 0;
  for (const String& sWord : cWords) {
    auto i = cTable.find(sWord);
    if (i != cTable.end()) nFlags |= i->second;
  }
  // An existing attribute without a known word gives 0, not the default.
  return nFlags;
}
