// Bundles, bundle groups and duplicates between local sources.

#include "CoreResourceDatabase/LocalRDBSource.h"

#include <cstdlib>

#include "CoreDebug/Assert.h"
#include "CoreResourceDatabase/RDBHashIndex.h"

bool LocalRDBSource_c::SetBundlesFromHashIndex(const RDBHashIndex_c& hashIndex) {
  ThreadMutexLock_c lock(*this);
  const uint32_t count = hashIndex.GetNoOfBundles();
  m_cBundles.Resize(count);
  for (uint32_t i = 0; i < count; ++i) {
    const RDBHashBundle_t& from = *hashIndex.GetBundleAt(i);
    Bundle& to = m_cBundles[i];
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
      const uint32_t j = uint32_t(rand()) % n;
      if (j != k) std::swap(to.m_cResources[k], to.m_cResources[j]);
    }
  }
  SetFlags(LOCALRDBFLAG_IndicesChanged);
  return true;
}

void LocalRDBSource_c::ClearBundleGroups() {
  ThreadMutexLock_c lock(*this);
  m_cBundleGroups.Clear(true);
}

void LocalRDBSource_c::SetBundleGroup(uint32_t group, const String& name, uint8_t enabledByDefault) {
  ThreadMutexLock_c lock(*this);
  if (group >= m_cBundleGroups.Size()) m_cBundleGroups.Resize(group + 1);
  m_cBundleGroups[group].m_sName = name;
  m_cBundleGroups[group].m_bEnabledByDefault = enabledByDefault;
}

void LocalRDBSource_c::AddBundleToGroup(uint32_t group, const String& bundleName) {
  ThreadMutexLock_c lock(*this);
  if (group >= m_cBundleGroups.Size()) m_cBundleGroups.Resize(group + 1);
  m_cBundleGroups[group].m_cBundleNames.PushBack(bundleName);
}

void LocalRDBSource_c::CollectBundleResources(const std::set<String>& selectedBundles) {
  ThreadMutexLock_c lock(*this);
  std::set<RDBIndex_s> selected;
  for (const Bundle& bundle : m_cBundles)
    if (selectedBundles.count(bundle.m_sName))
      for (const RDBIndex_s& r : bundle.m_cResources) selected.insert(r);
  for (uint32_t i = 0; i < m_Table.Locations().Size(); ++i) {
    RDBLocation& location = m_Table.Locations()[i];
    if (!(location.m_nFlags & RDBLOCATIONFLAG_OutOfDate)) continue;
    if (!selected.empty() && !selected.count(m_Table.Indices()[i])) continue;
    location.m_nFlags &= uint8_t(~RDBLOCATIONFLAG_OutOfDate);
    location.m_nRDBFile = RDBLOCATIONFILEINDEX_Invalid;
    SetFlags(LOCALRDBFLAG_IndicesChanged);
  }
}

void LocalRDBSource_c::MarkDuplicatesWith(LocalRDBSource_c& other) {
  ThreadMutexLock_c lock(*this);
  for (uint32_t j = 0; j < other.m_Table.Indices().Size(); ++j) {
    uint32_t i;
    if (!m_Table.Search(other.m_Table.Indices()[j].m_nType, other.m_Table.Indices()[j].m_nInstance, i)) continue;
    RDBLocation& mine = m_Table.Locations()[i];
    RDBLocation& theirs = other.m_Table.Locations()[j];
    if (!theirs.IsStored()) {
      theirs.m_nFlags |= RDBLOCATIONFLAG_Duplicate;
    } else if (j < other.m_Table.LocalHashes().Size() && mine.m_Hash == other.m_Table.LocalHashes()[j].m_StoredHash) {
      mine.m_nFlags |= RDBLOCATIONFLAG_Duplicate;
    } else {
      // A differing copy, or one whose digest the other source does not keep, is not served.
      theirs.m_nFlags |= RDBLOCATIONFLAG_Duplicate;
    }
  }
}
