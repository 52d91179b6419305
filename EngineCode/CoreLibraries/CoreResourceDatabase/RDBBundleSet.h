#pragma once
// The bundles of one local source and the groups they are offered in. The
// bundles come from the hash index or from le.idx, and are saved with the
// index; the groups come from the server configuration and are not saved.
// The set has no lock of its own: the source lock guards it, which the
// source's entry points take; a reload that must be seen whole holds it
// around them.

#include <cstdint>

#include "CoreContainers/vkVector.h"
#include "CoreResourceDatabase/RDBIndexFile.h"
#include "CoreString/String.h"

class RDBHashIndex_c;

// One group of bundles: its name, whether it is selected by default, and the names of its bundles.
struct RDBBundleGroup_t {
  String m_sName;
  uint8_t m_bEnabledByDefault = 0;
  vkVector_x<String> m_cBundleNames;
};

class RDBBundleSet_c {
 public:
  using Bundles_t = vkVector_x<RDBBundle_t>;
  using Groups_t = vkVector_x<RDBBundleGroup_t>;

  // Takes over the hash index's bundles, each member list shuffled with rand().
  void SetFromHashIndex(const RDBHashIndex_c& hashIndex);
  void ClearGroups();
  // Both grow the group list to `group` + 1 when needed.
  void SetGroup(uint32_t group, const String& name, uint8_t enabledByDefault);
  void AddToGroup(uint32_t group, const String& bundleName);

  uint32_t GetBundleCount() const { return m_cBundles.Size(); }
  Bundles_t& GetBundles() { return m_cBundles; }
  const Bundles_t& GetBundles() const { return m_cBundles; }
  Groups_t& GetBundleGroups() { return m_cBundleGroups; }

 private:
  Bundles_t m_cBundles;
  Groups_t m_cBundleGroups;
};
