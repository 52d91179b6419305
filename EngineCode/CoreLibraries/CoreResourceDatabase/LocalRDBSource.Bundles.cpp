// The entry points into the bundles and their groups (m_Bundles, an
// RDBBundleSet_c), the stale copies of selected bundles, and duplicates
// between local sources.

#include "CoreResourceDatabase/LocalRDBSource.h"

#include "CoreDebug/Assert.h"
#include "CoreResourceDatabase/RDBHashIndex.h"

// Raises the changed flag without comparing old and new bundles, so setting identical ones also
// marks the index as differing from le.idx.
bool LocalRDBSource_c::SetBundlesFromHashIndex(const RDBHashIndex_c& hashIndex) {
  ThreadMutexLock_c lock(*this);
  m_Bundles.SetFromHashIndex(hashIndex);
  SetFlags(LOCALRDBFLAG_IndicesChanged);
  return true;
}

void LocalRDBSource_c::ClearBundleGroups() {
  ThreadMutexLock_c lock(*this);
  m_Bundles.ClearGroups();
}

void LocalRDBSource_c::SetBundleGroup(uint32_t group, const String& name, uint8_t enabledByDefault) {
  ThreadMutexLock_c lock(*this);
  m_Bundles.SetGroup(group, name, enabledByDefault);
}

void LocalRDBSource_c::AddBundleToGroup(uint32_t group, const String& bundleName) {
  ThreadMutexLock_c lock(*this);
  m_Bundles.AddToGroup(group, bundleName);
}

// Makes out-of-date locations invalid, so that the index no longer points at the stale copies. The
// names are first turned into a set of resources, which also merges those shared by several
// bundles.
void LocalRDBSource_c::CollectBundleResources(const std::set<String>& selectedBundles) {
  ThreadMutexLock_c lock(*this);
  std::set<RDBIndex_s> selected;
  for (const Bundle& bundle : m_Bundles.GetBundles())
    if (selectedBundles.count(bundle.m_sName))
      for (const RDBIndex_s& r : bundle.m_cResources) selected.insert(r);
  // Locations and Indices run in parallel: slot i of both describes the same resource.
  for (uint32_t i = 0; i < m_Table.Locations().Size(); ++i) {
    RDBLocation& location = m_Table.Locations()[i];
    if (!(location.m_nFlags & RDBLOCATIONFLAG_OutOfDate)) continue;
    // An empty set filters nothing, so with no resources selected all out-of-date locations are
    // dropped.
    if (!selected.empty() && !selected.count(m_Table.Indices()[i])) continue;
    location.m_nFlags &= uint8_t(~RDBLOCATIONFLAG_OutOfDate);
    location.m_nRDBFile = RDBLOCATIONFILEINDEX_Invalid;
    SetFlags(LOCALRDBFLAG_IndicesChanged);
  }
}

// For each resource found in both sources, one of the two copies is flagged as the duplicate.
void LocalRDBSource_c::MarkDuplicatesWith(LocalRDBSource_c& other) {
  ThreadMutexLock_c lock(*this);
  for (uint32_t j = 0; j < other.m_Table.Indices().Size(); ++j) {
    uint32_t i;
    if (!m_Table.Search(other.m_Table.Indices()[j].m_nType, other.m_Table.Indices()[j].m_nInstance, i)) continue;
    RDBLocation& mine = m_Table.Locations()[i];
    RDBLocation& theirs = other.m_Table.Locations()[j];
    // A copy that is not stored cannot replace this source's entry, so it is the one flagged.
    if (!theirs.IsStored()) {
      theirs.m_nFlags |= RDBLOCATIONFLAG_Duplicate;
    } else if (j < other.m_Table.LocalHashes().Size() && mine.m_Hash == other.m_Table.LocalHashes()[j].m_StoredHash) {
      // Equal digests mean the other source already stores the same content, so this source's copy
      // gives way.
      mine.m_nFlags |= RDBLOCATIONFLAG_Duplicate;
    } else {
      // A differing copy, or one whose digest the other source does not keep, is not served.
      theirs.m_nFlags |= RDBLOCATIONFLAG_Duplicate;
    }
  }
}
