#pragma once
// Slots and free space of a local source's data files: the size-ordered map of
// free regions, the best-fit reservation of a slot (splitting a region and
// rewriting the headers around it), the creation of a data file when nothing
// fits, the slots whose bytes insertions are writing, the out-of-space mark,
// and the scan that rebuilds the map from the index's locations.
//
// The space reaches the data files only through RDBDataFiles_i, which their
// owner gives it, and is told the index's locations by its caller. It is
// guarded by the lock it is given (its owner's, re-entrant): every operation
// takes it except EndSlotWrite, which ends a write made without it. The map
// lives in memory only; it names places in the data files and is emptied
// whenever those may change under it.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <span>
#include <vector>

#include "CoreResourceDatabase/RDBRecords.h"
#include "CoreString/String.h"

class ThreadMutex_c;

// What the space needs of the data files it maps; their owner implements it.
// Called under the space's lock.
class RDBDataFiles_i {
 public:
  // Bytes in data file `file`; 0 when it is not open.
  virtual uint64_t GetDataFileSize(uint8_t file) = 0;
  // Positioned transfers; false when the file is not open or fewer bytes moved.
  virtual bool ReadDataFile(uint8_t file, void* bytes, uint64_t offset, uint32_t size) = 0;
  virtual bool WriteDataFile(uint8_t file, const void* bytes, uint64_t offset, uint32_t size) = 0;
  // Creates (or empties) data file `file` with `size` bytes reserved on the
  // disk (0: none, 4 bytes long) and opens it; false, the failure recorded
  // for the owner's users, when that could not be done.
  virtual bool MakeDataFile(uint8_t file, uint64_t size) = 0;
  // MakeDataFile in two steps: the file made on the disk and left closed, callable
  // without the owner's lock (false, the failure recorded, when it could not be),
  // then opened as MakeDataFile leaves it, under the lock. By default both happen
  // in the second step.
  virtual bool PrepareDataFile(uint8_t, uint64_t) { return true; }
  virtual bool OpenPreparedDataFile(uint8_t file, uint64_t size) { return MakeDataFile(file, size); }
  // The slot of the resource lost its header: its entry is marked out of date.
  virtual void MarkOutOfDate(uint32_t type, uint32_t instance) = 0;
  // Upper bound of the bytes a save of the index writes.
  virtual uint64_t GetIndexFileBound() = 0;

 protected:
  ~RDBDataFiles_i() = default;
};

class RDBDataSpace_c {
 public:
  using FreeSpaceMap_t = std::multimap<uint32_t, RDBFreeSpace>;
  using FreeDiskSpaceQuery_t = std::function<uint64_t(const char* folder)>;

  // A data file counts as this long (or its real size when longer): writes past its end make it grow.
  static constexpr uint32_t k_nDefaultDataFileSize = 0x40000000;
  // Smallest free region kept in the map and smallest remainder split off.
  static constexpr uint32_t k_nMinFreeRegion = 128;
  // Pre-allocation halves from the free disk space down to this size.
  static constexpr uint64_t k_nDefaultMinPreallocation = 0x8000000;
  // Pre-allocation leaves at least max(this, twice the index size) free, so
  // that the index can still be saved beside its temporary twin.
  static constexpr uint64_t k_nIndexHeadroom = 64ull << 20;

  // How data files are made and how long they count.
  struct Policy_s {
    uint32_t m_nDataFileSize = k_nDefaultDataFileSize;
    uint64_t m_nMinPreallocation = k_nDefaultMinPreallocation;
    bool m_bPreallocate = false;  // new files reserve their space on the disk
  };

  RDBDataSpace_c(ThreadMutex_c& lock, RDBDataFiles_i& files) : m_Lock(lock), m_Files(files) {}
  RDBDataSpace_c(const RDBDataSpace_c&) = delete;
  RDBDataSpace_c& operator=(const RDBDataSpace_c&) = delete;

  // The folder of the data files (with its separator): their names and the volume whose free space counts.
  void SetFolder(const String& folder);
  void SetPolicy(const Policy_s& policy);
  Policy_s GetPolicy() const;
  // Tests only: the logical data file size and the smallest pre-allocation
  // (0 each restores the product value). Set before the source's Initialise.
  void SetDataFileLimits(uint32_t fileSize, uint64_t minPreallocation);
  // Logical size of an open data file of `size` bytes under `dataFileSize`.
  static uint32_t LogicalFileSize(uint64_t size, uint32_t dataFileSize);

  // Inserts a region; regions of equal size keep the order they came in.
  void AddFreeSpace(uint8_t file, uint32_t offset, uint32_t precOffset, uint32_t size,
                    RDBFreeSpace::State_e state = RDBFreeSpace::State_e::e_Unknown);
  // A data file just made with `size` bytes (0: the policy's size): all of it behind its magic is free.
  void AddDataFile(uint8_t file, uint64_t size);
  // Reserves a slot for `size` bytes, best fit: the smallest region that
  // holds the header and the bytes rounded up to 4, the oldest among equals;
  // a remainder of k_nMinFreeRegion or more is split off. Writes the new
  // slot's header (with `type` and `instance`), sets the preceding slot's space to
  // reach it and gives a remainder a free header (size 0), in an order that
  // keeps every byte inside a slot of the header chain. A region whose header
  // this wrote, or that holds only zeros, is taken without reading the preceding
  // header or claiming it first; the zeros of a new file's tail, which the walks of
  // the chain pass as its untouched end, get no free header. Regions that turn out
  // inconsistent with the file are dropped until the next scan. A slot whose
  // file would have to grow needs the growth free on the disk, with room for
  // the index beside it (else the space is out of disk space). m_nRDBFile 255
  // when nothing fits. With `slotHeader` the new slot's own header is left to the
  // caller, who writes it with the bytes (it lands in *slotHeader): until then the
  // region's old header or zeros stand there, which the chain reads as before.
  // `standing` gets the header the file holds at the slot's offset as the space
  // knows it (all zeros: none, the untouched tail, which may lie past the file's end).
  RDBFreeSpace FindFreeSpace(uint32_t size, uint32_t type = 0, uint32_t instance = 0,
                             RDBDataResourceHeader* slotHeader = nullptr, RDBDataResourceHeader* standing = nullptr);
  // FindFreeSpace, creating a data file in the lowest unused number when
  // nothing fits (pre-allocated as the policy says), only when the slot fits in
  // it and never once the space is out of disk space; out of disk space when
  // even that gives no slot.
  RDBFreeSpace AllocateSpace(uint32_t size, uint32_t type = 0, uint32_t instance = 0,
                             RDBDataResourceHeader* slotHeader = nullptr, RDBDataResourceHeader* standing = nullptr);
  // Pre-allocated data files are made ahead of need, so that the slot after the last
  // one that fits in the data files waits for no creation: once the largest free
  // region is below this margin (an eighth of a smaller data file size) and more
  // bytes are expected than it holds. A quarter of a second of a fast line: the file
  // is made, and its making synced, while the last of the first file fills.
  static constexpr uint32_t k_nAheadMargin = 256u << 20;
  // Under the lock, after a slot was handed out: with pre-allocation and room on the
  // disk, the largest free region is below the margin, and it shrank by a sixteenth
  // of the margin since the last time this answered true (or a file was made, or a
  // scan ran): then the caller weighs the bytes it expects against `largest`.
  bool IsFileAheadDue(uint32_t& largest);
  // Makes the next data file ahead of need as AllocateSpace would make it
  // pre-allocated (never once out of disk space, only at its least size or more,
  // halving on refusals), unless the largest free region reached the margin again
  // meanwhile; the number made, or RDBLOCATIONFILEINDEX_Invalid. A failure marks
  // nothing out of space: the allocation that needs the file tries again.
  uint8_t MakeFileAhead();

  // Rebuilds the map from `locations` (the index's) and the reserved slots:
  // every gap of k_nMinFreeRegion or more between the slots of a file and
  // behind its last slot. Overlapping slots are logged as errors and write the
  // "Broken" status. With `rewriteSpaceFields` each slot followed by a gap gets
  // its m_nSpace rewritten to cover the gap. An open data file that holds no
  // location is free space from offset 4 (its magic written when missing). One
  // past the highest such file number, 0 when there was none.
  uint32_t UpdateUnusedSpace(std::span<const RDBLocation> locations, bool rewriteSpaceFields);
  // The region of that size starting at (file, offset), or the map's end.
  FreeSpaceMap_t::iterator FindFreeSpaceRegion(uint32_t size, uint8_t file, uint32_t offset);
  // No two of `locations` overlap and none grows past the logical file size; logs what it finds.
  bool CheckLocations(std::span<const RDBLocation> locations);
  // The map in its order (tests and diagnostics).
  std::vector<RDBFreeSpace> GetFreeSpaceRegions();
  void Clear();
  // Exchanges the map with `other` (a walk that may be abandoned keeps the old one aside).
  void Swap(FreeSpaceMap_t& other);

  // Slots whose bytes an insertion writes without the lock. Reserve (under
  // the lock) keeps the slot out of the map's scans and counts its write;
  // EndSlotWrite (without the lock) ends the write; Release (under the lock)
  // answers whether the slot was still reserved, and forgets it. A slot whose
  // header the allocation left to the writer is reserved with that header:
  // BeginHeaderWrite (without the lock) answers whether the writer still writes
  // it (else WritePendingHeaders did), EndHeaderWrite follows that write.
  uint64_t Reserve(uint8_t file, uint32_t dataOffset, uint32_t size, const RDBDataResourceHeader* header = nullptr);
  bool BeginHeaderWrite(uint64_t ticket);
  // A write for the data files that no reservation holds (their flusher's):
  // counted as a slot write until its EndSlotWrite.
  void BeginWrite();
  void EndHeaderWrite(uint64_t ticket);
  void EndSlotWrite();
  bool Release(uint64_t ticket);
  // Under the lock: every reserved slot's header is in its file when it returns
  // (unless its write failed: its writer then writes it), and no writer writes one
  // afterwards; so the chain reaches every slot behind them and a header read
  // meanwhile is the one that stays. Before a save and a scan of the slots.
  void WritePendingHeaders();
  // Under the lock: waits until no reserved slot is being written, then
  // forgets every reservation (their Release answers false).
  void DropReservations();

  // Set for good once space for a resource or the index could not be had: no
  // data file could be created or grown, a data-file write or an index save
  // failed for want of room. Mark answers whether it was not set before.
  bool MarkOutOfDiskSpace() { return !m_bOutOfDiskSpace.exchange(true); }
  bool IsOutOfDiskSpace() const { return m_bOutOfDiskSpace.load(); }

  // The free disk space the space sees: the query when one is set, else the
  // test figure (less what the data files grew since it was set), else the volume's.
  uint64_t FreeDiskSpace() const;
  // Tests only: the free-disk query (empty restores the volume's), and the free
  // disk space every space without a query sees (negative: the real one).
  void SetFreeDiskSpaceQuery(FreeDiskSpaceQuery_t query);
  static void SetFreeDiskSpaceForTests(int64_t bytes);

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
  struct Reservation_s {
    uint8_t m_nFile = 0;
    uint32_t m_nDataOffset = 0;
    uint32_t m_nSize = 0;
    uint64_t m_nTicket = 0;
  };
  // A reserved slot's header not yet written (under m_WriteLock).
  struct PendingHeader_s {
    uint64_t m_nTicket = 0;
    uint8_t m_nFile = 0;
    uint32_t m_nHeaderOffset = 0;
    RDBDataResourceHeader m_Header;
    bool m_bWriting = false;  // its writer has taken it
  };
  // The locations in data files (file below the special numbers), sorted by
  // place; with `withReserved` also the reserved slots.
  std::vector<StoredSlot_s> SortedStoredSlots(std::span<const RDBLocation> locations, bool withReserved) const;
  // Adds every open, non-empty data file that none of `slots` names to the map
  // as one region behind its magic (written when missing); the bytes added.
  uint64_t AddUnindexedDataFiles(const std::vector<StoredSlot_s>& slots, uint32_t& filesInUse);
  // Before a slot ending at `end` of `file` is used: a file that must grow to
  // hold it needs the growth free on the disk, with room for the index beside
  // it. False, and out of disk space, when that is not there.
  bool MayGrowTo(uint8_t file, uint64_t end);
  // A slot being placed in a region taken from the map by FindFreeSpace.
  struct Placement_s {
    RDBFreeSpace m_Region;
    uint32_t m_nSlotLength = 0;
    bool m_bSplit = false;           // the region's rest goes back to the map
    bool m_bLeave = false;           // the slot's own header is left to the caller
    RDBDataResourceHeader m_Header;  // the slot's header
    RDBDataResourceHeader m_Claim;   // the slot's header spanning the whole region
  };
  // The header before an unknown region, read and checked against it; false (logged)
  // when the region is inconsistent with the file and is to be dropped.
  bool ReadPrecedingHeader(const RDBFreeSpace& region, uint32_t& precHeaderOffset, RDBDataResourceHeader& prec);
  // The claim of the whole region and the cut-back of the slot before it, as far as
  // its state needs them; false (logged) when the region is to be dropped.
  bool ClaimRegion(const Placement_s& place);
  // The remainder's free header and the slot's own one; the rest goes back to the map.
  bool SplitRegion(const Placement_s& place);
  // The header the file holds at the slot's offset once the placement is done.
  static RDBDataResourceHeader StandingHeader(const Placement_s& place);
  static void LogFailedHeader(const Placement_s& place);
  // Makes data file `file` and adds its space.
  bool CreateDataFile(uint8_t file, uint64_t size);
  // The lowest data file number not in use nor being made ahead; k_nRDBMaxDataFiles when all are.
  uint32_t LowestUnusedFile();
  // What a data file made now may reserve: min(free disk less the index headroom, file size).
  uint64_t PreallocationCapacity() const;
  // Makes data file `file` pre-allocated for a slot ending at `slotEnd`: min(free
  // disk less the index headroom, file size), halved on refusals while at least the
  // policy's least size and `slotEnd`. False when none was made.
  bool CreatePreallocated(uint8_t file, uint64_t slotEnd);
  // The size of the largest free region (0: none).
  uint32_t LargestFreeRegion() const;
  uint32_t AheadMargin() const { return std::min(k_nAheadMargin, m_Policy.m_nDataFileSize / 8); }
  bool ReadHeader(uint8_t file, uint32_t headerOffset, RDBDataResourceHeader& out);
  bool WriteHeader(uint8_t file, uint32_t headerOffset, const RDBDataResourceHeader& header);

  ThreadMutex_c& m_Lock;
  RDBDataFiles_i& m_Files;
  String m_sFolder;
  Policy_s m_Policy;
  FreeDiskSpaceQuery_t m_FreeDiskSpaceQuery;
  FreeSpaceMap_t m_cFreeSpace;
  // How far each data file has grown or been promised to grow (its size at least).
  uint64_t m_aGrownTo[k_nRDBMaxDataFiles] = {};
  std::vector<Reservation_s> m_Reserved;
  uint64_t m_nNextTicket = 0;
  // Writes of reserved slots under way: counted under their own lock, which is
  // never held while the space's lock is taken.
  std::mutex m_WriteLock;
  std::condition_variable m_WriteDone;
  uint32_t m_nWrites = 0;
  std::vector<PendingHeader_s> m_PendingHeaders;
  std::atomic<bool> m_bOutOfDiskSpace{false};
  // The largest free region when IsFileAheadDue last answered true (UINT32_MAX: not since a file was made or a scan).
  uint32_t m_nAheadCheckedAt = UINT32_MAX;
  // The data file MakeFileAhead is making without the lock (RDBLOCATIONFILEINDEX_Invalid: none).
  uint8_t m_nMakingAhead = RDBLOCATIONFILEINDEX_Invalid;
};
