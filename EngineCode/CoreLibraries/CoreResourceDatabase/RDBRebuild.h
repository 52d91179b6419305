#pragma once
// Rebuilding a local index from what its data files hold, with optional
// compaction of the recovered copies into fresh data files, and the rewrite of
// the slots' space fields.
//
// Map of this header: RDBRebuildTarget_i, what the rebuild needs of the index
// and of the data files' owner; RDBRebuild_c, one rebuild over a folder. The
// rebuild reads, writes, renames and deletes the files "%s%02d.rdbdata" and
// "tmp.rdbdata" of the folder itself, by name; everything the owner keeps (the
// index, its open data files, its free space) it reaches through the target.
// Its caller holds the owner's lock for the whole call, and every target call
// is made under it.

#include <cstdint>
#include <map>
#include <span>
#include <vector>

#include "CoreIO/File/IOFile.h"
#include "CoreResourceDatabase/RDBRecords.h"
#include "CoreString/String.h"

class IOBuffer;

// What a rebuild needs of the index it rebuilds; its owner implements it.
class RDBRebuildTarget_i {
 public:
  // Recovered copies by (type, instance); the first copy found stays.
  using RecoveredMap_t = std::map<RDBIndex_s, GeneratedResource_t>;

  // Ends the insertions under way, syncs the data files written since their
  // last sync, closes every data file and empties the free space.
  virtual void CloseDataFiles() = 0;
  // Re-opens every data file of the folder that exists, for reading and writing.
  virtual void ReopenDataFiles() = 0;
  // fdatasync of data file `n` through `file`; `pError` gets the OS error. A
  // want of room marks the owner out of disk space.
  virtual bool SyncDataFile(uint32_t n, IOFile& file, int* pError) = 0;
  // The index's location of (type, instance) and its local hash; null when absent.
  virtual const RDBLocation* FindLocationAndHash(uint32_t type, uint32_t instance, const RDBLocalHash*& localHash) = 0;
  // Marks every location in `file` absent; the number marked.
  virtual uint32_t InvalidateDataFile(uint8_t file) = 0;
  // Merges the map into the index: with `prune` the index then holds exactly
  // the map's items, else entries the map lacks stay. False when the merge failed.
  virtual bool MergeRecovered(const RecoveredMap_t& map, bool prune) = 0;
  virtual bool IsIndexEmpty() = 0;
  // Saves the index (forced: at once); false when it was not written.
  virtual bool SaveIndex(bool force) = 0;
  // The data files in use are those below `count`.
  virtual void SetDataFileCount(uint8_t count) = 0;
  // The index's locations; a pointer into them names an entry.
  virtual std::span<const RDBLocation> GetLocations() = 0;
  virtual bool IsDataFileOpen(uint8_t file) = 0;
  // Bytes in the open data file `file`.
  virtual uint64_t GetDataFileSize(uint8_t file) = 0;
  // The 16-byte slot header at `headerOffset`; false when it could not be transferred.
  virtual bool ReadResourceHeader(uint8_t file, uint32_t headerOffset, RDBDataResourceHeader& out) = 0;
  virtual bool WriteResourceHeader(uint8_t file, uint32_t headerOffset, const RDBDataResourceHeader& header) = 0;
  // Marks the entry of a location from GetLocations out of date.
  virtual bool MarkLocationOutOfDate(const RDBLocation* location) = 0;
  // Rebuilds the free space from the index's locations.
  virtual void UpdateUnusedSpace() = 0;
  // Up to `size` bytes of the open data file `file` from `offset`; the number read.
  virtual uint32_t ReadDataFile(uint8_t file, void* bytes, uint64_t offset, uint32_t size) = 0;
  // The index's location of (type, instance), whatever its flags; null when absent.
  virtual const RDBLocation* FindLocation(uint32_t type, uint32_t instance) = 0;
  // Names the slot at `offset` (data offset) of data file `file` in the entry of
  // `key` that expects `hash` of it, once the slot is noted for the file's next
  // sync; its bytes then count as stored since the last save. False when the
  // entry could not be updated.
  virtual bool NameRecoveredSlot(const RDBIndex_s& key, uint8_t file, uint32_t offset, uint32_t size,
                                 const MD5Digest_t& hash) = 0;

 protected:
  ~RDBRebuildTarget_i() = default;
};

class RDBRebuild_c {
 public:
  using RecoveredMap_t = RDBRebuildTarget_i::RecoveredMap_t;
  // Progress callback: false stops the rebuild.
  using Progress_t = bool (*)(uint64_t progress, uint64_t total, void* context);
  struct Stats_t {
    uint64_t m_nTotalBytes = 0;
    uint64_t m_nBytesScanned = 0;
    uint32_t m_nRecovered = 0;
    uint64_t m_nRecoveredBytes = 0;
  };
  // A header claiming this size or more is not a resource.
  static constexpr uint32_t k_nMaxResourceSize = 0x10000000;

  // `folder` ends with its separator; `dataFileSize` is the logical size of a data file.
  RDBRebuild_c(RDBRebuildTarget_i& target, const String& folder, uint32_t dataFileSize);
  RDBRebuild_c(const RDBRebuild_c&) = delete;
  RDBRebuild_c& operator=(const RDBRebuild_c&) = delete;

  // Scans every data file, keeps the copies that are intact and listed in
  // "RDBHashIndex.bin" (every readable copy without it), optionally compacts
  // them into data files numbered from 0, makes the index hold them, saves it
  // and rewrites the slots' space fields. False when a scan, a flush or the
  // progress callback gave up; what was moved or deleted by then stays so, and
  // the saved index never names bytes that are not in place.
  bool RebuildIndex(bool compact, Progress_t progress, void* context);
  // Gives each indexed slot the space up to the next indexed slot (or the end
  // of its file for the last one, which is only logged); overlaps and gaps
  // that are too small mark the locations out of date.
  void UpdateSpaceValuesInDataFiles(Progress_t progress, void* context, uint64_t total);
  // Gives back to the index the slots written since its last save: the walk
  // follows the chain of slot headers of each open data file from its start
  // and takes every slot no location names (in freed space too) whose entry
  // has no current copy and whose bytes have the digest the entry expects. A
  // header that cannot be a slot sends the walk on to the next slot the index
  // names, or ends it behind the last. Recovered slots are synced before an
  // index names them. The number of slots recovered.
  uint32_t RecoverSlotsAfterIndex();

  // Digest of one stored copy in the digest domain of its format (over the
  // decompressed bytes of a compressed-buffer form); false when it does not decompress.
  static bool CopyDigest(IOBuffer& data, IOBuffer& decompressed, MD5Digest_t& out);

  // Tests only: forgetting the progress throttle's last report (the throttle
  // follows the kernel's monotonic clock, one second shared by every rebuild),
  // and a hook called at each step of the rebuild that changes files (null: none).
  static void ResetProgressForTests();
  using StepHook_t = void (*)(const char* step);
  static void SetStepHook(StepHook_t hook);

 private:
  struct Context_t;
  struct SlotRecovery_t;

  // Recovers the copies of the data file open in the context's scan file.
  bool ScanDataFile(Context_t& context, RecoveredMap_t& map, Stats_t& stats);
  // Turns the temporary file into data file `first` in place of data files
  // first..last, merges the map into the index (which it then empties) and
  // saves the index, forced. The replacement is renamed into place before any
  // file it replaces is deleted, and each index save names only files on disk.
  bool FlushRDBDataFile(IOFile& temp, uint32_t first, uint32_t last, RecoveredMap_t& map, bool final);
  // Builds the record of the copy behind the header at `h`, whose digest is
  // `digest` (none when it does not decompress), and decides whether it is recovered.
  bool RecoverCopy(Context_t& context, uint64_t h, uint32_t dataOffset, const RDBDataResourceHeader& header,
                   const MD5Digest_t* digest, GeneratedResource_t& item);
  // Gives an accepted copy its place: in the temporary file when compacting
  // (flushing it first when the copy would take it to the data file size),
  // where it lies otherwise.
  bool PlaceCopy(Context_t& context, RecoveredMap_t& map, uint64_t h, const RDBDataResourceHeader& header,
                 IOBuffer& data, GeneratedResource_t& item);
  // Hashes the waiting copies side by side, then decides and places each in
  // order; false when placing one failed.
  bool FlushCopies(Context_t& context, RecoveredMap_t& map, Stats_t& stats, uint32_t& recovered,
                   uint64_t& recoveredBytes);
  // The walk of RecoverSlotsAfterIndex over data file `file`, whose named slot
  // headers are `named` (ascending).
  void RecoverSlotsOfFile(uint8_t file, const std::vector<uint32_t>& named, SlotRecovery_t& recovery);
  // The slot's entry, when its copy is wanted and its bytes are intact, takes the slot.
  void RecoverSlot(uint8_t file, uint64_t dataOffset, const RDBDataResourceHeader& header, SlotRecovery_t& recovery);

  RDBRebuildTarget_i& m_Target;
  String m_sFolder;
  uint32_t m_nDataFileSize;
};
