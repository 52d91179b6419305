// The bundles of a local source and their groups.

#include "CoreResourceDatabase/RDBBundleSet.h"

#include <cstdlib>
#include <utility>

#include "CoreResourceDatabase/RDBHashIndex.h"

// Replaces the bundle list but leaves the groups alone: they refer to bundles by name, not by
// position, so a new list does not disturb them.
void RDBBundleSet_c::SetFromHashIndex(const RDBHashIndex_c& hashIndex) {
  const uint32_t count = hashIndex.GetNoOfBundles();
  m_cBundles.Resize(count);
  for (uint32_t i = 0; i < count; ++i) {
    const RDBHashBundle_t& from = *hashIndex.GetBundleAt(i);
    RDBBundle_t& to = m_cBundles[i];
    to.m_sName = from.m_sName;
    to.m_bAlwaysSelected = from.m_bMandatory ? 1 : 0;
    const uint32_t n = from.m_cResources.Size();
    to.m_cResources.Resize(n);
    for (uint32_t k = 0; k < n; ++k) {
      to.m_cResources[k].m_nType = from.m_cResources[k].m_nType;
      to.m_cResources[k].m_nInstance = from.m_cResources[k].m_nInstance;
    }
    // Spreads each bundle's downloads over its types.
    for (uint32_t k = 0; k < n; ++k) {
      // An empty member list never enters this loop, so the divisor is at least 1; with n = 1, j
      // is 0 and nothing is swapped.
      const uint32_t j = uint32_t(rand()) % n;
      if (j != k) std::swap(to.m_cResources[k], to.m_cResources[j]);
    }
  }
}

void RDBBundleSet_c::ClearGroups() { m_cBundleGroups.Clear(true); }

void RDBBundleSet_c::SetGroup(uint32_t group, const String& name, uint8_t enabledByDefault) {
  // Setting group 3 in an empty list makes four entries; 0 to 2 stay unnamed and not enabled by
  // default until they are set.
  if (group >= m_cBundleGroups.Size()) m_cBundleGroups.Resize(group + 1);
  m_cBundleGroups[group].m_sName = name;
  m_cBundleGroups[group].m_bEnabledByDefault = enabledByDefault;
}

// May come before SetGroup for the same number, which leaves the names added here in place.
// Repeated names are kept, and none is checked against the bundles.
void RDBBundleSet_c::AddToGroup(uint32_t group, const String& bundleName) {
  if (group >= m_cBundleGroups.Size()) m_cBundleGroups.Resize(group + 1);
  m_cBundleGroups[group].m_cBundleNames.PushBack(bundleName);
}
