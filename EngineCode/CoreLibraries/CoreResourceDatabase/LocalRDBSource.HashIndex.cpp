// Bringing the local index up to date from the published hash index.

#include "CoreResourceDatabase/LocalRDBSource.h"

#include "CoreDebug/Assert.h"
#include "CoreDebug/DebugPrint.h"
#include "CoreResourceDatabase/RDBHashIndex.h"

namespace {
constexpr const char* k_Channel = "LocalRDBSource";

// Binary megabytes: 1572864 bytes come out as 1.5.
double Megabytes(uint64_t bytes) { return double(bytes) / 1048576.0; }
}  // namespace

// Feeds the published entries through the generator walk, then takes over the root hash, recounts
// the free space and hands the bundles on. The result is that of the bundle step, so false can
// also come back after the entries and the root hash have already changed.
bool LocalRDBSource_c::UpdateIndicesFromHashIndex(RDBHashIndex_c& hashIndex) {
  // Items in the hash index's order, without a local copy.
  class ResourceHashEntryGenerator : public ResourceGenerator {
   public:
    explicit ResourceHashEntryGenerator(RDBHashIndex_c& index) : m_Index(index), m_HashEntry(index.GetEntryAt(0)) {
      m_bYieldsAtMostCount = 1;  // one item per entry at most
      vkAssertMsg(m_HashEntry != nullptr, "m_HashEntry != NULL");
      vkAssertMsg(m_HashEntry == nullptr || m_HashEntry->m_nType != 0, "m_HashEntry->m_nType != 0");
    }
    // Deleted entries are passed over only when the index started out empty, as there is nothing
    // in it to delete; otherwise they are yielded with their flag for the merge to see. With entry
    // 1 deleted and entry 2 live, one step from 0 then lands on 2. The walk ends when GetEntryAt
    // gives null.
    void Next() override {
      do {
        m_HashEntry = m_Index.GetEntryAt(++m_nPosition);
      } while (m_HashEntry && m_bIndexWasEmpty && (m_HashEntry->m_nFlags & RDBHASHENTRYFLAG_Deleted));
      vkAssertMsg(m_HashEntry == nullptr || m_HashEntry->m_nType != 0, "m_HashEntry->m_nType != 0");
    }
    // Writes every field of `out`.
    void GetCurrent(GeneratedResource_t& out) override {
      out.m_Index.m_nType = m_HashEntry->m_nType;
      out.m_Index.m_nInstance = m_HashEntry->m_nInstance;
      // A published entry says nothing about local bytes, so the item names no data file and
      // offset 0, while size and hash are those of the published version.
      out.m_Location.m_nRDBFile = RDBLOCATIONFILEINDEX_Invalid;
      // Only the low eight bits fit the location's flags: 0x0105 would become 0x05.
      out.m_Location.m_nFlags = uint8_t(m_HashEntry->m_nFlags & 0xFF);
      out.m_Location.m_Language = m_HashEntry->m_Language;
      out.m_Location.m_nOffset = 0;
      out.m_Location.m_nSize = m_HashEntry->m_nSize;
      out.m_Location.m_Hash = m_HashEntry->m_Hash;
      out.m_LocalHash.m_StoredHash = MD5Digest_t();
      out.m_LocalHash.m_SourceHash = m_HashEntry->m_SourceHash;
    }
    bool AtEnd() override { return m_HashEntry == nullptr; }

   private:
    RDBHashIndex_c& m_Index;
    uint32_t m_nPosition = 0;
    RDBHashEntry_t* m_HashEntry;
  };

  // Held until the bundles are set, so no other thread that takes the lock sees new entries beside
  // the old root hash. The calls below lock again on the same thread, so the lock has to allow
  // nesting.
  ThreadMutexLock_c lock(*this);
  vkAssertMsg(AllFlagsSet(LOCALRDBFLAG_IndexPermitResizing),
              "AllBitsSet( GetFlags(), LOCALRDBFLAG_IndexPermitResizing )");
  // An empty hash index would empty the local index: it is refused instead.
  if (hashIndex.GetNoOfEntries() == 0 || hashIndex.GetEntryAt(0)->m_nType == 0) {
    dbPrint(DB_ERROR, k_Channel, "the hash index lists no resources; the local index is left as it is");
    return false;
  }

  IndexUpdateStats_t stats;
  ResourceHashEntryGenerator generator(hashIndex);
  // The entry count is enough as an upper bound because the generator yields one item per entry at
  // most. A failed walk returns before m_RootHash is touched, so the new root hash is never
  // recorded for an update that did not go through.
  if (!UpdateIndicesFromGenerator(generator, hashIndex.GetNoOfEntries(), true, stats)) return false;

  const MD5Digest_t oldRootHash = m_RootHash;
  m_RootHash = hashIndex.m_RootHash;

  dbPrint(DB_ERROR, k_Channel, "New resources: %d %.2f MB", int(stats.m_nNew), Megabytes(stats.m_nNewBytes));
  dbPrint(DB_ERROR, k_Channel, "Changed resources: %d %.2f MB", int(stats.m_nChanged),
          Megabytes(stats.m_nChangedBytes));
  dbPrint(DB_ERROR, k_Channel, "Changed source hash resources: %d %.2f MB", int(stats.m_nChangedHash),
          Megabytes(stats.m_nChangedHashBytes));
  dbPrint(DB_ERROR, k_Channel, "Deleted resources: %d %.2f MB", int(stats.m_nDeleted),
          Megabytes(stats.m_nDeletedBytes));
  dbPrint(DB_ERROR, k_Channel, "Old roothash: %s", HashToHexString(oldRootHash).GetCString());
  dbPrint(DB_ERROR, k_Channel, "New roothash: %s", HashToHexString(m_RootHash).GetCString());

  // The walk may have changed which slots the entries name, so the unused space is worked out
  // again from the new locations.
  UpdateUnusedSpace(false);
  return SetBundlesFromHashIndex(hashIndex);
}
