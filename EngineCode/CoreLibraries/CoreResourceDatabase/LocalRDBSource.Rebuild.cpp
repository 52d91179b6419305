// The local source's side of rebuilding its index and of recovering the slots
// written after its last save (both are RDBRebuild_c's): ResourceFullGenerator
// (the merge of recovered copies), RebuildTarget_c (what the rebuild reaches
// of the source: its index, data-file slots and free space), then the entry
// points.

#include "CoreResourceDatabase/LocalRDBSource.h"

#include "CoreDebug/Assert.h"
#include "CoreResourceDatabase/RDBRebuild.h"
#include "Platform/Kernel/FileLayer.h"

// Lets a rebuild or a recovery pass work on a live source. Each entry point takes the source lock,
// puts a target on the stack and hands it to a temporary RDBRebuild_c, which reaches the index,
// the data files and the free space through the target's virtual methods. Recovered copies enter
// the index either in bulk, as a map that the generator feeds to the index update, or one slot at
// a time. The target holds nothing but a reference to the source, so each call sees what earlier
// ones changed.
class LocalRDBSource_c::ResourceFullGenerator : public LocalRDBSource_c::ResourceGenerator {
 public:
  // Keeps a reference and an iterator, not a copy: the map must outlive the generator and keep its
  // entries meanwhile.
  explicit ResourceFullGenerator(const RecoveredMap_t& map) : m_Map(map), m_It(map.begin()) {}
  void Next() override { ++m_It; }
  // Dereferences the iterator unchecked, so AtEnd() must have returned false first; an empty map
  // is at its end from the start.
  void GetCurrent(GeneratedResource_t& out) override { out = m_It->second; }
  bool AtEnd() override { return m_It == m_Map.end(); }

 private:
  const RecoveredMap_t& m_Map;
  RecoveredMap_t::const_iterator m_It;
};

// Called under the source lock, which the entry points hold around the rebuild.
class LocalRDBSource_c::RebuildTarget_c final : public RDBRebuildTarget_i {
 public:
  explicit RebuildTarget_c(LocalRDBSource_c& source) : m_Source(source) {}

  void CloseDataFiles() override {
    // Reservations are dropped while the files are still open, as in the destructor.
    m_Source.GetSpace().DropReservations();
    m_Source.GetDataFiles().Close();
    m_Source.GetSpace().Clear();
  }
  void ReopenDataFiles() override { m_Source.GetDataFiles().OpenAll(false, false); }
  bool SyncDataFile(uint32_t n, IOFile& file, int* pError) override {
    if (RDBDataFileSet_c::SyncDataFile(n, file, pError)) return true;
    // A full disk is also recorded with the free space; other errors reach the caller only through
    // pError, which is read here and so must not be null.
    if (vkKernel_n::IsNoSpaceError(*pError)) m_Source.GetSpace().MarkOutOfDiskSpace();
    return false;
  }
  const RDBLocation* FindLocationAndHash(uint32_t type, uint32_t instance, const RDBLocalHash*& localHash) override {
    // The source's look-up fills a pointer to a mutable hash, which cannot bind to the const one
    // of the interface. Starting from null keeps localHash null when the look-up sets nothing.
    RDBLocalHash* found = nullptr;
    const RDBLocation* location = m_Source.FindLocationAndHash(ResourceID_t(type, instance), &found, nullptr, false);
    localHash = found;
    return location;
  }
  uint32_t InvalidateDataFile(uint8_t file) override { return m_Source.InvalidateDataFile(file); }
  bool MergeRecovered(const RecoveredMap_t& map, bool prune) override {
    ResourceFullGenerator generator(map);
    IndexUpdateStats_t stats;
    // The union is counted before the merge adds anything, since afterwards the map's new keys
    // would no longer be told apart.
    return m_Source.UpdateIndicesFromGenerator(generator, UnionCount(map), prune, stats);
  }
  bool IsIndexEmpty() override { return m_Source.GetIndexTable().Indices().IsEmpty(); }
  bool SaveIndex(bool force) override { return m_Source.SaveIndices(force); }
  void SetDataFileCount(uint8_t count) override { m_Source.GetDataFiles().SetFileCount(count); }
  // A view of the table's own storage, not a copy: it must not be kept across a call that can
  // resize the index, such as MergeRecovered.
  std::span<const RDBLocation> GetLocations() override {
    return {m_Source.GetIndexTable().Locations().GetData(), m_Source.GetIndexTable().Locations().Size()};
  }
  bool IsDataFileOpen(uint8_t file) override { return m_Source.GetDataFiles().IsOpen(file); }
  uint64_t GetDataFileSize(uint8_t file) override { return m_Source.GetDataFiles().GetDataFileSize(file); }
  bool ReadResourceHeader(uint8_t file, uint32_t headerOffset, RDBDataResourceHeader& out) override {
    return m_Source.ReadResourceHeader(file, headerOffset, out);
  }
  bool WriteResourceHeader(uint8_t file, uint32_t headerOffset, const RDBDataResourceHeader& header) override {
    return m_Source.WriteResourceHeader(file, headerOffset, header);
  }
  bool MarkLocationOutOfDate(const RDBLocation* location) override { return m_Source.MarkLocationOutOfDate(location); }
  void UpdateUnusedSpace() override { m_Source.UpdateUnusedSpace(false); }
  uint32_t ReadDataFile(uint8_t file, void* bytes, uint64_t offset, uint32_t size) override {
    IOFile& dataFile = m_Source.GetDataFiles().GetFile(file);
    // A closed file gives 0, the same as a read that got no bytes.
    return dataFile.IsOpen() ? dataFile.ReadAt(bytes, offset, size) : 0;
  }
  const RDBLocation* FindLocation(uint32_t type, uint32_t instance) override {
    uint32_t position = 0;
    // Indices and locations run in parallel, so the position found by key also selects the
    // location.
    return m_Source.GetIndexTable().Search(type, instance, position) ? &m_Source.GetIndexTable().Locations()[position]
                                                                     : nullptr;
  }
  bool NameRecoveredSlot(const RDBIndex_s& key, uint8_t file, uint32_t offset, uint32_t size,
                         const MD5Digest_t& hash) override {
    // Noted before the index names the slot; the note stays even if the update below fails.
    m_Source.GetDataFiles().NoteUnsyncedSlot(file, key, offset);
    EntryPlace_t place;
    place.m_nOffset = offset;
    place.m_nSize = size;
    place.m_nRDBFile = file;
    if (!m_Source.UpdateIndexEntry(key, place, k_nRDBLocationFlagsClearedByInsert, 0, hash)) return false;
    // Counted only once the entry really names the slot.
    m_Source.GetIndexFile().NoteStored(size);
    return true;
  }

 private:
  // Entries of the index plus the map's keys that it lacks.
  uint32_t UnionCount(const RecoveredMap_t& map) {
    // With 10 index entries and a map of 4 keys, 3 of them already indexed, the result is 11.
    uint32_t count = m_Source.GetIndexTable().GetIndexCount();
    uint32_t position = 0;
    for (const auto& entry : map)
      if (!m_Source.FindIndex(ResourceID_t(entry.first.m_nType, entry.first.m_nInstance), position)) ++count;
    return count;
  }

  LocalRDBSource_c& m_Source;
};

bool LocalRDBSource_c::RebuildIndex(bool compact, RebuildProgress_t progress, void* context) {
  ThreadMutexLock_c lock(*this);
  vkAssertMsg(AllFlagsSet(LOCALRDBFLAG_IndexPermitResizing),
              "AllBitsSet( GetFlags(), LOCALRDBFLAG_IndexPermitResizing )");
  RebuildTarget_c target(*this);
  return RDBRebuild_c(target, m_sFolder, m_Space.GetPolicy().m_nDataFileSize).RebuildIndex(compact, progress, context);
}

void LocalRDBSource_c::UpdateSpaceValuesInDataFiles(RebuildProgress_t progress, void* context, uint64_t total) {
  ThreadMutexLock_c lock(*this);
  RebuildTarget_c target(*this);
  RDBRebuild_c(target, m_sFolder, m_Space.GetPolicy().m_nDataFileSize)
      .UpdateSpaceValuesInDataFiles(progress, context, total);
}

// Initialise calls this with the source lock already held, so the lock must be re-entrant. It
// takes a non-zero result as a sign that the index may need saving before free space is worked
// out.
uint32_t LocalRDBSource_c::RecoverSlotsAfterIndex() {
  ThreadMutexLock_c lock(*this);
  RebuildTarget_c target(*this);
  return RDBRebuild_c(target, m_sFolder, m_Space.GetPolicy().m_nDataFileSize).RecoverSlotsAfterIndex();
}
