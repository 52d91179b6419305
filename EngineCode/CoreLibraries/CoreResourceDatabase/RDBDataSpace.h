#pragma once
// Slots and free space of a local source's data files: the size-ordered map of
// free regions, the best-fit reservation of a slot (splitting a region and
// rewriting the headers around it), the creation of a data file when nothing
// fits, and the scan that rebuilds the map from the index.
//
// Owned by its LocalRDBSource_c and guarded by that source's lock (re-entrant):
// every operation takes it. The map lives in memory only; it names places in
// the source's data files and is emptied whenever those may change under it.
// Slot headers are read and written through the source's data-file slots.

#include <cstdint>
#include <map>
#include <vector>

#include "CoreResourceDatabase/RDBRecords.h"

class LocalRDBSource_c;

class RDBDataSpace_c {
 public:
  using FreeSpaceMap_t = std::multimap<uint32_t, RDBFreeSpace>;

  explicit RDBDataSpace_c(LocalRDBSource_c& source) : m_Source(source) {}
  RDBDataSpace_c(const RDBDataSpace_c&) = delete;
  RDBDataSpace_c& operator=(const RDBDataSpace_c&) = delete;

  // Inserts a region; regions of equal size keep the order they came in.
  void AddFreeSpace(uint8_t file, uint32_t offset, uint32_t precOffset, uint32_t size);
  // Best-fit reservation of a slot for `size` bytes (LocalRDBSource_c::FindFreeSpace).
  RDBFreeSpace FindFreeSpace(uint32_t size);
  // FindFreeSpace, creating a data file in the lowest unused slot when nothing fits.
  RDBFreeSpace AllocateSpace(uint32_t size);
  // Rebuilds the map from the stored locations of the index (LocalRDBSource_c::UpdateUnusedSpace).
  void UpdateUnusedSpace(bool rewriteSpaceFields);
  // The region of that size starting at (file, offset), or the map's end.
  FreeSpaceMap_t::iterator FindFreeSpaceRegion(uint32_t size, uint8_t file, uint32_t offset);
  // No two stored locations overlap and none grows past the logical file size; logs what it finds.
  bool CheckLocations();
  // The map in its order.
  std::vector<RDBFreeSpace> GetFreeSpaceRegions();
  void Clear();
  // Exchanges the map with `other` (a walk that may be abandoned keeps the old one aside).
  void Swap(FreeSpaceMap_t& other);
  static void SetFreeDiskSpaceForTests(int64_t bytes);
  // The free disk space the database sees: the source's query, else the test
  // figure (less what the data files grew since it was set), else the volume's.
  uint64_t FreeDiskSpace() const;
  // A data file made anew has not grown yet.
  void ForgetGrowth(uint8_t file);

 private:
  // A stored location as the scans sort it: file and data offset in one key,
  // then its position in the index (equal places keep index order).
  struct StoredSlot_s {
    uint64_t m_nPlace;  // file << 32 | data offset
    uint32_t m_nSize;
    uint32_t m_nPosition;
    uint8_t File() const { return uint8_t(m_nPlace >> 32); }
    uint32_t Offset() const { return uint32_t(m_nPlace); }
  };
  // The locations in data files (file below the special numbers), sorted by
  // place; with `withReserved` also the slots whose bytes an insertion is writing.
  std::vector<StoredSlot_s> SortedStoredSlots(bool withReserved = false) const;
  // Adds every open, non-empty data file that none of `slots` names to the map
  // as one region behind its magic (written when missing); the bytes added.
  uint64_t AddUnindexedDataFiles(const std::vector<StoredSlot_s>& slots);

  // Before a slot ending at `end` of `file` is used: a file that must grow to
  // hold it needs the growth free on the disk, with room for the index beside
  // it. False, and the source out of disk space, when that is not there.
  bool MayGrowTo(uint8_t file, uint64_t end);

  LocalRDBSource_c& m_Source;
  FreeSpaceMap_t m_cFreeSpace;
  // How far each data file has grown or been promised to grow (its size at least).
  uint64_t m_aGrownTo[k_nRDBMaxDataFiles] = {};
};
