#pragma once
// A tree of textual settings addressed by slash-separated keys with optional
// element indices ("Servers/Server[2]/Port"; no index means element 0). Each node
// holds one value (empty means not set) and named lists of child elements; element
// 0 of a list is the default of its siblings: a read under element n that finds
// nothing retries the same key under element 0, innermost index first.
//
// The tree only grows: imports and stores add entries and replace values. Element
// indices that a key or an "ID" attribute gives are refused for stores when they are
// negative or above k_MaxIndex, so input never makes a giant list; keys of more than
// k_MaxDepth parts and imported elements nested deeper are refused too, so the tree's
// walks (and TinyXML's over an export) never run out of stack.
// No lock: the owner orders writers against readers.

#include <boost/regex_fwd.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class BXMLDocument;
struct BXMLNode;
class String;
class TiXmlDocument;
class TiXmlElement;

namespace cfg {

struct ConfigKeyPart_t {
  std::string cKey;
  int32_t nIndex = 0;
};

class ConfigTree_t {
 public:
  using Elements_t = std::vector<std::shared_ptr<ConfigTree_t>>;
  using Children_t = std::map<std::string, Elements_t>;

  // Highest element index a store or an import may create: room for any real
  // list of siblings, while a hostile index cannot make a giant list.
  static constexpr int32_t k_MaxIndex = 65535;
  // Deepest node a store or an import may create: an export, under its "Config"
  // root, then stays within the XML readers' nesting limit.
  static constexpr size_t k_MaxDepth = 999;

  explicit ConfigTree_t(const std::string& value = std::string()) : m_sValue(value) {}

  // The stored value, or `defaultValue`; the reference lives while the tree is unchanged.
  const std::string& GetValue(const std::string& key, const std::string& defaultValue) const;
  // atoi of a non-empty value, else the default.
  int GetInt(const std::string& key, int defaultValue) const;
  bool GetBool(const std::string& key, bool defaultValue) const;
  // `flags` with `bits` set or cleared by a non-empty value; unchanged without one.
  uint32_t GetFlag(const std::string& key, uint32_t flags, uint32_t bits) const;
  // "Yes" or "True" in any case.
  static bool StringToBool(const std::string& text);

  // Creates what is missing and stores the value.
  void SetValue(const std::string& key, const std::string& value);
  void SetInt(const std::string& key, int value);
  // The key's parent path exists and holds a child with the key's last name.
  bool HasKey(const std::string& key) const;
  bool IsEmpty() const { return m_sValue.empty() && m_cChildren.empty(); }
  // The text up to and including the '/' before the last part ("a/b/c/" gives "a/b/").
  static void ParentKey(const std::string& key, std::string& parent);

  // Merges an XML text: a "Config" root merges its content here, any other root
  // becomes a top-level key. False only when the text does not parse.
  bool ImportXML(const std::string& text);
  // False when the file cannot be opened (search paths apply).
  bool ImportXMLFile(const std::string& name);
  // The file, then "<name>.local" when the file itself loaded; the file's result.
  bool ImportXMLFileWithLocal(const std::string& name);
  // A new document with one "Config" element; the caller owns it.
  TiXmlDocument* ExportXML() const;
  // Writes the export as text XML or as a ".bxml" block; false when the save failed.
  bool SaveXML(const String& name, bool binary) const;
  // Merges the other tree into this one.
  void CopyFrom(const ConfigTree_t& other);
  // Logs the tree at level 6 on "ConfigTree".
  void Dump(int indent) const;

  // Lenient key parsing: parts at every '/', the index after the first '[' read as
  // strtol base 0 (clamped to 32 bits).
  static void SplitKey(const std::string& key, std::vector<ConfigKeyPart_t>& parts);
  // The index of one part, erasing the text from the '[' on; 0 without one.
  static int32_t ParseIndex(std::string& part);

  // Queries (ConfigTreeQueries.cpp).
  using ValueList_t = std::vector<std::pair<std::string, int32_t>>;
  using PathValueList_t = std::vector<std::pair<std::string, std::string>>;
  // Appends {text, element index} for the elements behind the first "[*]" of the key:
  // the element's value, or the rest of the key read under it; element 0 only with
  // `includeElementZero`.
  void ValueEnumeration(const std::string& key, ValueList_t& out, bool includeElementZero) const;
  // Every leaf whose own name matches the whole pattern, with its path below `prefix`.
  PathValueList_t Enumerate(const std::string& pattern, const std::string& prefix) const;
  // The same from the root, keeping the paths that contain `filter`.
  PathValueList_t Enumerate(const std::string& pattern, const String& filter) const;
  // The key read under the context, then under each parent context up to the root;
  // "Kind" answers the context's last name.
  std::string FindValueRelative(const std::string& context, const std::string& key) const;
  // The text with each "( key )" replaced by the key's value relative to the context.
  std::string FormatValue(const std::string& text, const std::string& context) const;
  // Strict look-up: checks the key's grammar, walks it exactly, then searches the
  // default elements; `defaultNode` when nothing is found.
  const ConfigTree_t* FindNode(const std::string& key, const ConfigTree_t* defaultNode) const;
  // Copies into this tree the values at or under elements of index above 0 of `other`.
  void MergeIndexedElements(const ConfigTree_t& other);
  // The key's last name without its index ("" when the key is not a plain path).
  static std::string GetKeyName(const std::string& key);
  static std::string JoinKey(const std::string& context, const std::string& key);
  static std::string KeyTail(const std::string& key);
  static std::string StripContextName(const std::string& context, const std::string& key);

  std::string m_sValue;
  Children_t m_cChildren;

 private:
  // Exact walk of every part (names present, indices in range, slots filled); null otherwise.
  const ConfigTree_t* WalkKeyParts(const std::vector<ConfigKeyPart_t>& parts) const;
  void EnumerateNode(const boost::regex& pattern, const std::string& prefix, const String* filter,
                     PathValueList_t& out) const;
  void MergeIndexedNode(const ConfigTree_t& node, bool copy, const std::string& key);
  // Read-only walk: the child map holding the part where the walk ended and that part.
  bool FindParent(const std::string& key, const Children_t*& pMap, ConfigKeyPart_t& subKey) const;
  // Walks every part but the last, creating what is missing.
  ConfigTree_t* FindOrCreateParent(const std::vector<ConfigKeyPart_t>& parts);
  void ImportDocument(const BXMLDocument& document);
  // `depth` is this node's depth below the tree's root (0).
  void ImportXMLElement(const BXMLDocument& document, const BXMLNode* element, size_t depth);
  void ImportChildren(const BXMLDocument& document, const std::vector<const BXMLNode*>& children, size_t depth);
  void ExportChildren(TiXmlElement& parent) const;
};

std::string EscapeAngleBrackets(const std::string& text);
std::string UnescapeAngleBrackets(const std::string& text);

}  // namespace cfg
