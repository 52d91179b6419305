/*
 * Turns the XML elements into a map from type to instance, then answers lookups from that map
 * alone. Load fills it, and Lookup hands each identity back unchanged while it is empty.
 */
#include "CoreResourceManager/ResourceReplacement.h"

#include <cstdlib>

namespace {
// A decimal attribute up to its first non-digit; 0 when missing.
uint32_t DecimalAttribute(const TiXmlElement& element, const char* name) {
  const char* text = element.Attribute(name);
  return text ? static_cast<uint32_t>(strtoul(text, nullptr, 10)) : 0;
}
}  // namespace

ResourceReplacement::~ResourceReplacement() { m_Replacements.clear(); }

bool ResourceReplacement::Load() {
  if (!LoadFile(m_sFileName)) return false;
  const TiXmlElement* root = RootElement();
  if (root == nullptr) return false;
  for (const TiXmlElement* e = root->FirstChildElement("ReplacementByType"); e;
       e = e->NextSiblingElement("ReplacementByType"))
    m_Replacements.emplace(DecimalAttribute(*e, "type"), DecimalAttribute(*e, "instance"));
  m_bLoaded = true;
  return true;
}

ResourceID_t ResourceReplacement::Lookup(const ResourceID_t& id) const {
  // Only the type decides: with type 5 mapped to 70, (5, 1) and (5, 2) both become (5, 70).
  const auto it = m_Replacements.find(id.m_nType);
  if (it == m_Replacements.end()) return id;
  return ResourceID_t(id.m_nType, it->second);
}
