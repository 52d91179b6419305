#pragma once
// A read-only, reference-counted tree of an XML data file: one container per
// element (its name, its attributes as texts, its ordered children, its table of
// templates) and per text (named after the text). Elements written
// "template:<name>" are templates: they are kept in their parent's template
// table under their "template:name" attribute (else their name), never among the
// children. Any container takes the attributes it lacks from the nearest visible
// template keyed by its "template:source" attribute or else by its name, or from
// its parent when it inherits from the parent. Numeric getters evaluate the text
// as an expression, so an attribute may hold a formula.
//
// A container owns its children and templates; the parent and the template
// source are weak. A chain of inheritance or template look-ups that comes back
// to a container it has passed (a template cycle in the file) ends with none.
// Built once, then only read: ResolveTemplates, SetInheritFromParent and
// SetAttributes must not run while other threads read the tree.

#include <cstdint>
#include <map>
#include <vector>

#include "CorePtr/Ptr.h"
#include "CorePtr/PtrTarget.h"
#include "CorePtr/WeakPtr.h"
#include "CoreString/String.h"
#include "CoreUtils/GeometricTypes.h"
#include "CoreUtils/Variant.h"

class BXMLDocument;
struct BXMLNode;
class TiXmlElement;
class XMLDataContainerRoot;

class XMLDataContainer : public PtrTarget_c {
 public:
  // Elements nested deeper than this (or beyond the records a document holds) become
  // empty containers: a damaged binary document cannot make the build endless.
  static constexpr int k_nMaxDepth = 1000;  // k_nXMLMaxDepth

  explicit XMLDataContainer(XMLDataContainer* pParent = nullptr);
  // Filled from one record of the document (Init).
  XMLDataContainer(XMLDataContainer* pParent, const BXMLDocument& cDocument, const BXMLNode* pRecord);
  XMLDataContainer(const XMLDataContainer&) = delete;
  XMLDataContainer& operator=(const XMLDataContainer&) = delete;
  ~XMLDataContainer() override;

  // Fills the container from the record (null: the document's first root), then
  // resolves the templates.
  void Init(const BXMLDocument& cDocument, const BXMLNode* pRecord = nullptr);
  // Sets the template sources of this container, its templates and its children.
  void ResolveTemplates();
  // The nearest template of that key: this container's table, its template source's
  // chain, the parent's chain, then the global table; never this container itself.
  Ptr_c<XMLDataContainer> FindTemplate(const String& cKey) const;
  Ptr_c<XMLDataContainer> FindTemplate(const String& cKey, const XMLDataContainer* pAsking, bool bSkipSources) const;
  // The template keyed by the attribute's value; none when the attribute is missing.
  Ptr_c<XMLDataContainer> GetAttrTemplate(const String& cName, bool bInherit) const;
  void SetInheritFromParent(bool bInherit, bool bRecursive);
  // Replaces the attribute table with the element's attributes.
  void SetAttributes(const TiXmlElement* pElement);

  // Attribute access. With bInherit a missing attribute is looked for along the
  // inheritance chain. Getters with a default return it when the attribute is
  // missing or cannot be converted.
  const String* FindAttr(const String& cName, bool bInherit) const;
  bool HasAttr(const String& cName, bool bInherit) const { return FindAttr(cName, bInherit) != nullptr; }
  // The typed text form; void when missing.
  Variant GetAttrVariant(const String& cName, bool bInherit) const;
  Variant GetAttrExpression(const String& cName, bool bInherit, const Variant& cDefault = Variant()) const;
  bool GetAttrBool(const String& cName, bool bInherit, bool bDefault) const;
  // Expression values; the default also when the value is void.
  int32_t GetAttrInt(const String& cName, bool bInherit, int32_t nDefault) const;
  float GetAttrFloat(const String& cName, bool bInherit, float fDefault) const;
  double GetAttrDouble(const String& cName, bool bInherit, double dDefault) const;
  String GetAttrString(const String& cName, bool bInherit, const String& cDefault = String()) const;
  // A point, integer point or rectangle text; any other existing text is logged.
  Point GetAttrPoint(const String& cName, bool bInherit, const Point& cDefault) const;
  IPoint GetAttrIPoint(const String& cName, bool bInherit, const IPoint& cDefault) const;
  Rect GetAttrRect(const String& cName, bool bInherit, const Rect& cDefault) const;
  // The OR of the table's values of the attribute's words (separated by blanks, '|'
  // or ','; compared upper-cased); unknown words are ignored.
  uint32_t GetAttrFlags(const String& cName, bool bInherit, const std::map<String, uint32_t>& cTable,
                        uint32_t nDefault) const;

  Ptr_c<XMLDataContainer> GetParent() const { return m_pParent.Lock(); }
  Ptr_c<XMLDataContainer> GetTemplateSource() const { return m_pTemplateSource.Lock(); }

  // Roots only (XMLDataContainerRoot): the cache's key and use list.
  String m_sCacheKey;
  WeakPtr_c<XMLDataContainerRoot> m_pCacheNewer;
  WeakPtr_c<XMLDataContainerRoot> m_pCacheOlder;
  uint64_t m_nLastUseTime = 0;

  String m_sName;
  bool m_bIsTemplate = false;
  bool m_bInheritFromParent = false;
  std::map<String, String> m_cAttributes;
  WeakPtr_c<XMLDataContainer> m_pParent;
  std::vector<Ptr_c<XMLDataContainer>> m_cChildren;
  std::map<String, Ptr_c<XMLDataContainer>> m_cTemplates;
  WeakPtr_c<XMLDataContainer> m_pTemplateSource;

 private:
  struct SearchChain_s;

  void InitRecord(const BXMLDocument& cDocument, const BXMLNode* pRecord, int nDepth, uint64_t& nBudget);
  Ptr_c<XMLDataContainer> FindTemplateIn(const String& cKey, const XMLDataContainer* pAsking, bool bSkipSources,
                                         const SearchChain_s* pChain) const;
  // The attribute evaluated as an expression; false when missing, unparsed or void.
  bool EvaluateAttr(const String& cName, bool bInherit, Variant& cOut) const;
};
