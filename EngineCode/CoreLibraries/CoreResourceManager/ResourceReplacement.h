#pragma once
// The resource replacement table of one XML file: each "ReplacementByType"
// element under the root (attributes "type" and "instance") has every resource
// of that type served by that instance. Empty and not loaded until Load
// succeeds; equal types keep the order of the file, and the first one counts.

#include <cstdint>
#include <map>
#include <string>

#include "CoreIO/XML/IOXMLFile.h"
#include "CoreUtils/ResourceID.h"

class ResourceReplacement : public IOXMLFile {
 public:
  explicit ResourceReplacement(const char* fileName) : m_sFileName(fileName) {}
  ~ResourceReplacement() override;

  // Reads the bound file; false (table empty, not loaded) when it cannot be read
  // or has no root element. True also when no element matched.
  bool Load();
  bool IsLoaded() const { return m_bLoaded; }
  // The identity with the replacement's instance and no key, or the identity unchanged.
  ResourceID_t Lookup(const ResourceID_t& id) const;
  const std::string& GetFileName() const { return m_sFileName; }

 private:
  std::string m_sFileName;
  bool m_bLoaded = false;
  std::multimap<uint32_t, uint32_t> m_Replacements;
};
