/*
 * Holds configuration as a tree in which a node has a text value and named lists of child nodes,
 * addressed by keys such as "a[1]/b". Writes check the whole key before creating nodes, while
 * reads fall back to less specific keys when nothing is set. XML import merges into the existing
 * tree, and export, saving and copying go through an XML document built from it. Slots in a child
 * list may be null, so code that walks a list must test each one.
 */
#include "CoreIO/Config/ConfigTree.h"

#include <tinyxml.h>

#include <algorithm>
#include <boost/algorithm/string.hpp>
#include <climits>
#include <cstdlib>
#include <set>

#include "CoreDebug/Assert.h"
#include "CoreDebug/DebugPrint.h"
#include "CoreIO/File/IOFile.h"
#include "CoreIO/XML/BXMLDocument.h"
#include "CoreIO/XML/XMLWriter.h"
#include "CoreString/String.h"
#include "ThirdParty/BoundedXMLDocument.h"

namespace cfg {
// The extra level is the "Config" element that ExportXML wraps around the tree.
static_assert(ConfigTree_t::k_MaxDepth + 1 == k_nXMLMaxDepth, "an export nests as deep as the XML readers allow");

namespace {
constexpr const char* k_Channel = "ConfigTree";
constexpr const char* k_Source = "CoreIO\\ConfigTree";

// Builds the trace only when it would print.
void Trace(int level, const char* channel, const std::string& text) {
  if (dbShouldPrint(level, channel)) dbPrint(level, channel, "%s\n", text.c_str());
}

void Trace(const std::string& text) { Trace(DB_INFO2, k_Channel, text); }

// Base 0 accepts prefixes, so "[0x10]" is 16 and "[010]" is 8. Parsing stops at the closing
// bracket, and text without a number gives 0.
int32_t ReadIndex(const char* text) {
  const long value = strtol(text, nullptr, 0);
  return static_cast<int32_t>(std::clamp<long>(value, INT32_MIN, INT32_MAX));
}

// Decimal only: "12abc" gives 12, text without leading digits gives 0, and values too large for an
// int stop at its limits.
int ToInt(const std::string& text) {
  const long value = strtol(text.c_str(), nullptr, 10);
  return static_cast<int>(std::clamp<long>(value, INT_MIN, INT_MAX));
}

// The upper bound limits how far one key can make a list grow; a negative index would turn into a
// huge size when cast.
bool IndexAllowed(int32_t index) { return index >= 0 && index <= ConfigTree_t::k_MaxIndex; }

// Grows the list to hold `index` and fills an empty slot there with a new node.
ConfigTree_t* Element(ConfigTree_t::Elements_t& elements, int32_t index) {
  // The index must have passed IndexAllowed. Growing the list moves the shared pointers but not
  // the nodes, so node pointers handed out earlier stay valid.
  if (static_cast<size_t>(index) >= elements.size()) elements.resize(static_cast<size_t>(index) + 1);
  if (!elements[index]) elements[index] = std::make_shared<ConfigTree_t>();
  return elements[index].get();
}

// Removes the last "[...]" group whose "]" stands at or before `limit`; false without one.
bool StripIndexBefore(std::string& key, size_t limit) {
  // With the limit at the end of the key, "a[1]/b[2]" becomes "a[1]/b"; with the limit at the "b",
  // it becomes "a/b[2]".
  const size_t close = key.rfind(']', limit);
  if (close == std::string::npos) return false;
  const size_t open = key.rfind('[', close);
  if (open == std::string::npos) return false;
  key.erase(open, close - open + 1);
  return true;
}
}  // namespace

// Gives at least one part even for an empty key, so callers may use parts.back(). "a[2]/b" yields
// (a, 2) and (b, 0); a doubled or trailing slash yields a part with an empty name.
void ConfigTree_t::SplitKey(const std::string& key, std::vector<ConfigKeyPart_t>& parts) {
  parts.clear();
  size_t start = 0;
  while (true) {
    const size_t slash = key.find('/', start);
    ConfigKeyPart_t part;
    part.cKey = key.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    part.nIndex = ParseIndex(part.cKey);
    parts.push_back(std::move(part));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
}

// Cuts the part at its first bracket, dropping whatever follows. Without a bracket the index is 0,
// so "b" and "b[0]" name the same element.
int32_t ConfigTree_t::ParseIndex(std::string& part) {
  const size_t bracket = part.find('[');
  if (bracket == std::string::npos) return 0;
  const int32_t index = ReadIndex(part.c_str() + bracket + 1);
  part.erase(bracket);
  return index;
}

// Walks the key and reports the child map and the part where the walk stopped. A missing name
// gives false, with subKey naming the part that failed. An index outside the list falls back to
// element 0, and an empty slot ends the walk early with true, so a true result does not promise
// that a node exists there.
bool ConfigTree_t::FindParent(const std::string& key, const Children_t*& pMap, ConfigKeyPart_t& subKey) const {
  std::vector<ConfigKeyPart_t> parts;
  SplitKey(key, parts);
  const ConfigTree_t* node = this;
  pMap = nullptr;
  for (size_t i = 0; i < parts.size(); ++i) {
    subKey = parts[i];
    const auto found = node->m_cChildren.find(parts[i].cKey);
    if (found == node->m_cChildren.end()) return false;
    pMap = &node->m_cChildren;
    const Elements_t& elements = found->second;
    int32_t index = parts[i].nIndex;
    if (index < 0 || static_cast<size_t>(index) >= elements.size()) index = 0;
    if (elements.empty() || !elements[index]) return true;
    node = elements[index].get();
  }
  return true;
}

// Looks the key up and, when nothing is set, retries with one index group removed, so "a[1]/b" can
// take its value from "a/b". An empty value counts as not set. The result refers to a node's own
// text or to defaultValue itself, so a caller that keeps the reference must keep that object
// alive.
const std::string& ConfigTree_t::GetValue(const std::string& key, const std::string& defaultValue) const {
  std::string current = key;
  while (true) {
    const Children_t* pMap = nullptr;
    ConfigKeyPart_t subKey;
    if (!FindParent(current, pMap, subKey)) {
      Trace("Value not found for subkey '" + subKey.cKey + "' looking for '" + current + "'");
      const size_t close = current.rfind(']');
      // Each retry removes a bracket group, so the loop ends once the key has none left to strip.
      if (close == std::string::npos || !StripIndexBefore(current, close)) return defaultValue;
      continue;
    }
    const auto found = pMap->find(subKey.cKey);
    if (found == pMap->end()) {
      Trace("Value not found for key '" + current + "'. SubKey is '" + subKey.cKey + "' Must look in default node");
      return defaultValue;
    }
    const Elements_t& elements = found->second;
    int32_t index = subKey.nIndex;
    if (index < 0 || static_cast<size_t>(index) >= elements.size()) {
      Trace("Key index outside range [" + std::to_string(index) + "] '" + current + "'. SubKey is '" + subKey.cKey +
            "'");
      index = 0;
    }
    if (!elements.empty() && elements[index] && !elements[index]->m_sValue.empty()) return elements[index]->m_sValue;
    Trace("Value not set for key '" + current + "'. SubKey is '" + subKey.cKey + "'");
    // Searching backwards from the last name leaves that name's own index alone: an empty value at
    // "a[1]/b[2]" leads to "a/b[2]", not to "a[1]/b".
    const size_t last = current.rfind(subKey.cKey);
    if (last == std::string::npos || !StripIndexBefore(current, last)) return defaultValue;
  }
}

int ConfigTree_t::GetInt(const std::string& key, int defaultValue) const {
  // Being static, the empty default outlives the returned reference; it also tells an unset key
  // from a set one, as a stored empty value reads as unset too.
  static const std::string s_Empty;
  const std::string& value = GetValue(key, s_Empty);
  return value.empty() ? defaultValue : ToInt(value);
}

bool ConfigTree_t::GetBool(const std::string& key, bool defaultValue) const {
  static const std::string s_Empty;
  const std::string& value = GetValue(key, s_Empty);
  // The default applies only when nothing is set; text other than yes or true, in either case,
  // reads as false.
  return value.empty() ? defaultValue : StringToBool(value);
}

uint32_t ConfigTree_t::GetFlag(const std::string& key, uint32_t flags, uint32_t bits) const {
  static const std::string s_Empty;
  const std::string& value = GetValue(key, s_Empty);
  if (value.empty()) return flags;
  // With flags 5 and bits 4, "yes" gives 5 and "no" gives 1; an unset key has already returned the
  // flags unchanged.
  return StringToBool(value) ? (flags | bits) : (flags & ~bits);
}

bool ConfigTree_t::StringToBool(const std::string& text) {
  const std::string upper = boost::algorithm::to_upper_copy(text);
  return upper == "YES" || upper == "TRUE";
}

ConfigTree_t* ConfigTree_t::FindOrCreateParent(const std::vector<ConfigKeyPart_t>& parts) {
  ConfigTree_t* node = this;
  // Stops before the last part, which the caller handles. Nodes missing on the way are created
  // with empty values, so the indices must have been checked first.
  for (size_t i = 0; i + 1 < parts.size(); ++i) node = Element(node->m_cChildren[parts[i].cKey], parts[i].nIndex);
  return node;
}

// Every part is checked before the first node is created, so a refused key leaves the tree as it
// was.
void ConfigTree_t::SetValue(const std::string& key, const std::string& value) {
  std::vector<ConfigKeyPart_t> parts;
  SplitKey(key, parts);
  if (parts.size() > k_MaxDepth) {
    dbPrint(DB_WARNING, k_Channel, "Key of %zu parts is deeper than %zu; value not stored\n", parts.size(), k_MaxDepth);
    return;
  }
  for (const ConfigKeyPart_t& part : parts) {
    // Empty names never match on reading, so nothing is stored under one.
    if (part.cKey.empty()) {
      dbPrint(DB_WARNING, k_Channel, "Empty part in key '%s'; value not stored\n", key.c_str());
      return;
    }
    if (!IndexAllowed(part.nIndex)) {
      dbPrint(DB_WARNING, k_Channel, "Index [%d] in key '%s' is outside 0..%d; value not stored\n", part.nIndex,
              key.c_str(), k_MaxIndex);
      return;
    }
  }
  ConfigTree_t* parent = FindOrCreateParent(parts);
  const ConfigKeyPart_t& last = parts.back();
  const std::string index = std::to_string(last.nIndex);
  auto found = parent->m_cChildren.find(last.cKey);
  if (found == parent->m_cChildren.end()) {
    Elements_t& elements = parent->m_cChildren[last.cKey];
    // Slots below the index stay null: storing a new "b[2]" gives a list of three with only the
    // last one filled.
    elements.resize(static_cast<size_t>(last.nIndex) + 1);
    Trace("Inserting Value into NEW tree Key[" + key + "] Index[" + index + "] Value[" + value + "]");
    elements[last.nIndex] = std::make_shared<ConfigTree_t>(value);
    return;
  }
  Trace("Inserting Value into Exsisting tree Key[" + key + "] Index[" + index + "] Value[" + value + "]");
  // Replaces the text alone; children the node already has are kept.
  Element(found->second, last.nIndex)->m_sValue = value;
}

void ConfigTree_t::SetInt(const std::string& key, int value) { SetValue(key, std::to_string(value)); }

// Stricter than GetValue: an index on the way must name a filled slot, with no fallback to element
// 0. The index of the last part is ignored, so "a/b[9]" is found as soon as "a" has a child list
// named "b".
bool ConfigTree_t::HasKey(const std::string& key) const {
  std::vector<ConfigKeyPart_t> parts;
  SplitKey(key, parts);
  const ConfigTree_t* node = this;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    const auto found = node->m_cChildren.find(parts[i].cKey);
    if (found == node->m_cChildren.end()) return false;
    const int32_t index = parts[i].nIndex;
    if (index < 0 || static_cast<size_t>(index) >= found->second.size() || !found->second[index]) return false;
    node = found->second[index].get();
  }
  return node->m_cChildren.count(parts.back().cKey) != 0;
}

// Keeps the trailing slash of the parent: "a/b/c" gives "a/b/", and a single name gives an empty
// string. The two arguments must be different strings, because parent is cleared before key is
// searched.
void ConfigTree_t::ParentKey(const std::string& key, std::string& parent) {
  vkCheckAt(key.length() > 0, "cKey.length() > 0", k_Source, 1165);
  parent.clear();
  if (key.length() >= 2) {
    // Starting at the second last character skips a slash that ends the key, so "a/b/" gives "a/".
    // The length test keeps the subtraction from wrapping.
    const size_t slash = key.rfind('/', key.length() - 2);
    if (slash != std::string::npos) parent = key.substr(0, slash + 1);
  }
  Trace("ParentKey is " + parent);
}

// Merges into what the tree already holds; text that does not parse leaves the tree unchanged.
bool ConfigTree_t::ImportXML(const std::string& text) {
  BXMLDocument document;
  if (!document.ParseText(text.c_str())) {
    if (dbShouldPrint(DB_ERROR, "ConfigTree_t"))
      dbPrint(DB_ERROR, "ConfigTree_t", " ImportXML: could not parse xml: %s\n", document.GetError().GetCString());
    return false;
  }
  ImportDocument(document);
  return true;
}

void ConfigTree_t::ImportDocument(const BXMLDocument& document) {
  const BXMLNode* root = document.GetRoot(0);
  if (!root) return;
  const char* name = document.GetValue(root);
  // A leading "Config" element is only a wrapper, so its children become the top level and further
  // roots are not read. Otherwise the roots themselves become top-level names.
  if (!document.IsText(root) && name && std::string(name) == "Config") {
    ImportXMLElement(document, root, 0);
    return;
  }
  std::vector<const BXMLNode*> roots;
  for (uint32_t i = 0; i < document.GetRootCount(); ++i)
    if (const BXMLNode* node = document.GetRoot(i)) roots.push_back(node);
  ImportChildren(document, roots, 0);
}

void ConfigTree_t::ImportXMLElement(const BXMLDocument& document, const BXMLNode* element, size_t depth) {
  const uint32_t count = document.GetChildCount(element);
  // An element without content changes nothing, so a value the node had before the import remains.
  if (count == 0) return;
  const BXMLNode* first = document.GetChild(element, 0);
  // The first child decides: if it is text, it becomes the value and the remaining children are
  // not read.
  if (first && document.IsText(first)) {
    const char* text = document.GetValue(first);
    m_sValue = text ? text : "";
    return;
  }
  std::vector<const BXMLNode*> children;
  for (uint32_t i = 0; i < count; ++i)
    if (const BXMLNode* child = document.GetChild(element, i)) children.push_back(child);
  ImportChildren(document, children, depth);
}

void ConfigTree_t::ImportChildren(const BXMLDocument& document, const std::vector<const BXMLNode*>& children,
                                  size_t depth) {
  // Depth 0 stands for the first part of a key, so the deepest level accepted here matches the
  // longest key SetValue stores.
  if (depth >= k_MaxDepth) {
    for (const BXMLNode* child : children)
      if (const char* name = document.GetValue(child); name && !document.IsText(child))
        dbPrint(DB_WARNING, k_Channel, "Element '%s' dropped: nested deeper than %zu levels\n", name, k_MaxDepth);
    return;
  }
  // Names already met under this parent in this import. The first element of a name without an ID
  // merges into index 0, while later ones go to the end of the list. In an empty tree, three
  // elements "b" of which the second has ID 4 land at 0, 4 and 5.
  std::set<std::string> seen;
  for (const BXMLNode* child : children) {
    const char* name = document.GetValue(child);
    if (!name || document.IsText(child)) continue;
    const auto found = m_cChildren.find(name);
    const size_t count = found == m_cChildren.end() ? 0 : found->second.size();
    int32_t index;
    if (const char* id = document.FindAttribute(child, "ID")) {
      // IDs are read as decimal, unlike bracket indices in keys: an ID of "010" is 10.
      const long decimal = strtol(id, nullptr, 10);
      index = static_cast<int32_t>(std::clamp<long>(decimal, INT32_MIN, INT32_MAX));
    } else {
      index = seen.count(name) ? static_cast<int32_t>(std::min<size_t>(count, INT32_MAX)) : 0;
    }
    // Recorded before the range check, so a dropped element still counts as the first of its name.
    seen.insert(name);
    if (!IndexAllowed(index)) {
      dbPrint(DB_WARNING, k_Channel, "Element '%s' with index %d dropped: indices run from 0 to %d\n", name, index,
              k_MaxIndex);
      continue;
    }
    Elements_t& elements = m_cChildren[name];
    Element(elements, index)->ImportXMLElement(document, child, depth + 1);
  }
}

// The caller owns the returned document. Linking hands each element over to its parent, so
// deleting the document frees them all.
TiXmlDocument* ConfigTree_t::ExportXML() const {
  TiXmlDocument* document = new TiXmlDocument();
  TiXmlElement* config = new TiXmlElement("Config");
  document->LinkEndChild(config);
  ExportChildren(*config);
  return document;
}

void ConfigTree_t::ExportChildren(TiXmlElement& parent) const {
  for (const auto& [name, elements] : m_cChildren) {
    for (size_t i = 0; i < elements.size(); ++i) {
      if (!elements[i]) continue;
      TiXmlElement* element = new TiXmlElement(name);
      // Index 0 needs no ID because it comes first of its name and is read back as 0. Higher slots
      // carry theirs, so gaps left by null slots survive a round trip.
      if (i > 0) element->SetAttribute("ID", static_cast<int>(i));
      // Children take precedence: a node that has both children and a value is written without the
      // value.
      if (!elements[i]->m_cChildren.empty())
        elements[i]->ExportChildren(*element);
      else
        element->LinkEndChild(new TiXmlText(elements[i]->m_sValue));
      parent.LinkEndChild(element);
    }
  }
}

bool ConfigTree_t::SaveXML(const String& name, bool binary) const {
  TiXmlDocument* pcDocument = ExportXML();
  if (!vkCheckAt(pcDocument != nullptr, "pcDocument != NULL", k_Source, 1185)) return false;
  bool ok;
  if (binary) {
    BXMLDocument document;
    // The binary file is written only if the conversion succeeded; either failure makes the result
    // false.
    ok = document.BuildFromXML(*pcDocument) && document.SaveBinary(name);
  } else {
    ok = SaveXMLDocument(*pcDocument, name.GetCString(), true);
  }
  delete pcDocument;
  return ok;
}

// Merges rather than replaces: names that exist only in this tree stay. Going through XML gives
// this tree its own nodes, so the two trees share none, but it carries over only what
// ExportChildren writes.
void ConfigTree_t::CopyFrom(const ConfigTree_t& other) {
  std::unique_ptr<TiXmlDocument> exported(other.ExportXML());
  BXMLDocument document;
  if (document.BuildFromXML(*exported)) ImportDocument(document);
}

void ConfigTree_t::Dump(int indent) const {
  // A negative indent would become a huge length when cast, so it is raised to 0.
  const std::string spaces(static_cast<size_t>(std::max(indent, 0)), ' ');
  // A node with a value prints that alone, and its children are not visited.
  if (!m_sValue.empty()) {
    Trace(DB_IMPORTANT, k_Channel, spaces + m_sValue);
    return;
  }
  for (const auto& [name, elements] : m_cChildren) {
    Trace(DB_IMPORTANT, k_Channel, spaces + name);
    for (const auto& element : elements)
      if (element) element->Dump(indent + 1);
  }
}

bool ConfigTree_t::ImportXMLFile(const std::string& name) {
  IOFile file;
  if (!file.Open(name.c_str(), IOFILEFLAG_Read)) return false;
  std::string text;
  char chunk[65536];
  while (true) {
    const uint32_t got = file.Read(chunk, sizeof chunk);
    text.append(chunk, got);
    // A short read marks the end of the file. A file of exactly 65536 bytes takes a second read,
    // which adds nothing.
    if (got < sizeof chunk) break;
  }
  file.Close();
  return ImportXML(text);
}

bool ConfigTree_t::ImportXMLFileWithLocal(const std::string& name) {
  const bool loaded = ImportXMLFile(name);
  // The second file is optional, so its result is ignored. It is merged after the first, so a
  // value set in both ends up as the local one.
  if (loaded) ImportXMLFile(name + ".local");
  return loaded;
}

// Replaces angle brackets only; an ampersand already in the text is left as it is.
std::string EscapeAngleBrackets(const std::string& text) {
  std::string out = text;
  boost::algorithm::replace_all(out, "<", "&lt;");
  boost::algorithm::replace_all(out, ">", "&gt;");
  return out;
}

std::string UnescapeAngleBrackets(const std::string& text) {
  std::string out = text;
  boost::algorithm::replace_all(out, "&lt;", "<");
  boost::algorithm::replace_all(out, "&gt;", ">");
  return out;
}

}  // namespace cfg
