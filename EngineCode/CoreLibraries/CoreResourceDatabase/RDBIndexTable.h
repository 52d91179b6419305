#pragma once
// The index of one local source in memory: three parallel vectors, entry i is
// (Indices()[i], Locations()[i], LocalHashes()[i]). The keys are strictly
// ascending by (type, instance), unsigned, with no key twice and no type 0;
// the locations always have their size; the local hashes have it too when
// the source's index may change size (LOCALRDBFLAG_IndexPermitResizing) and
// are empty otherwise.
//
// The table has no lock of its own: the source's lock, given at construction,
// guards it. The Find* look-ups, GetIndexAt and GetEntryAt take that lock only
// for their own run: a caller that uses a returned pointer while another
// thread may rebuild the index must hold the lock around both. The others take
// none: their caller holds the lock. The source's resets, its generator walk
// and its index file write the vectors directly, under the same lock.

#include <cstdint>

#include "CoreContainers/vkVector.h"
#include "CoreResourceDatabase/RDBRecords.h"
#include "CoreUtils/ResourceID.h"

class ThreadMutex_c;

class RDBIndexTable_c {
 public:
  using IndexVector_t = vkPODVector_x<RDBIndex_s>;
  using LocationVector_t = vkPODVector_x<RDBLocation>;
  using LocalHashVector_t = vkPODVector_x<RDBLocalHash>;

  explicit RDBIndexTable_c(ThreadMutex_c& lock) : m_Lock(lock) {}
  RDBIndexTable_c(const RDBIndexTable_c&) = delete;
  RDBIndexTable_c& operator=(const RDBIndexTable_c&) = delete;

  // Position of the key when it is there.
  bool Search(uint32_t type, uint32_t instance, uint32_t& position) const;
  // With skipDuplicates an entry carrying RDBLOCATIONFLAG_Duplicate counts as absent.
  bool IsSkipped(uint32_t position, bool skipDuplicates) const;

  // Look-ups by type and instance (the key of the identity plays no part).
  // The position is written whenever the key is found, also when the entry is skipped.
  RDBLocation* FindLocation(const ResourceID_t& id, uint32_t* position, bool skipDuplicates);
  // Meaningful with local hashes only; the position only with a result.
  const RDBLocalHash* FindLocalHash(const ResourceID_t& id, uint32_t* position, bool skipDuplicates);
  // With local hashes only. Position whenever found; the hash only with a result.
  RDBLocation* FindLocationAndHash(const ResourceID_t& id, RDBLocalHash** localHash, uint32_t* position,
                                   bool skipDuplicates);
  bool FindIndexRecord(const ResourceID_t& id, RDBIndex_s** index, bool skipDuplicates);
  bool FindIndexAndLocation(const ResourceID_t& id, RDBIndex_s** index, RDBLocation** location, bool skipDuplicates);
  // Outputs written only when true.
  bool FindEntry(const ResourceID_t& id, uint32_t* position, RDBIndex_s** index, RDBLocation** location,
                 bool skipDuplicates);
  // With local hashes only; outputs written only when true.
  bool FindEntryWithHash(const ResourceID_t& id, RDBIndex_s** index, RDBLocation** location, RDBLocalHash** localHash,
                         bool skipDuplicates);

  // Look-ups by position. Null past the end.
  RDBIndex_s* GetIndexAt(uint32_t position);
  // Each output null past the end of its vector.
  void GetEntryAt(uint32_t position, RDBLocation** location, RDBLocalHash** localHash);
  // Position of a pointer into the locations.
  uint32_t GetLocationPosition(const RDBLocation* location) const;
  // First entry with the same file and offset, or the number of entries.
  uint32_t FindLocationByPlace(const RDBLocation& place) const;
  // The key of a pointer into the locations; null outside them.
  RDBIndex_s* GetIndexForLocation(const RDBLocation* location);

  uint32_t GetIndexCount() const { return m_cIndices.Size(); }
  uint32_t GetLocalHashCount() const { return m_LocalHashes.Size(); }

  // The vectors, for the code that loads, resets and merges the index; under the lock.
  IndexVector_t& Indices() { return m_cIndices; }
  LocationVector_t& Locations() { return m_cLocations; }
  LocalHashVector_t& LocalHashes() { return m_LocalHashes; }
  const IndexVector_t& Indices() const { return m_cIndices; }
  const LocationVector_t& Locations() const { return m_cLocations; }
  const LocalHashVector_t& LocalHashes() const { return m_LocalHashes; }

 private:
  ThreadMutex_c& m_Lock;
  IndexVector_t m_cIndices;
  LocationVector_t m_cLocations;
  LocalHashVector_t m_LocalHashes;
};
