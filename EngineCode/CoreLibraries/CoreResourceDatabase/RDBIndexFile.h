#pragma once
// The index file "le.idx" of one local source: loading every version (3-7)
// with the fallback to its ".previous" copy, saving version 7 with the save
// policy, and rewriting one entry's records in place.
//
// The index itself stays the source's: the file reads into and writes from
// the source's vectors through an RDBIndexView_t, and asks the source for the
// rest (its flags, a reset of the index, the data files' state before a save)
// through RDBIndexFileHost_i. Every call runs under the source lock; the file
// takes no lock of its own. What it keeps is what the file on disk says: the
// version last read or written, where its local-hash block lies (and in which
// file), how the last save ended, and the save policy's measures.

#include <atomic>
#include <cstdint>

#include "CoreContainers/vkVector.h"
#include "CoreResourceDatabase/RDBRecords.h"
#include "CoreString/String.h"

class IOBase;
class IOFile;
class IOStreamReader_c;

// One bundle of the index: its name, whether it is always selected, its members.
struct RDBBundle_t {
  String m_sName;
  uint8_t m_bAlwaysSelected = 0;
  vkVector_x<RDBIndex_s> m_cResources;
};

// The source's flags the index file follows, read at each step that needs them.
struct RDBIndexFileMode_t {
  bool m_bWriteable = false;     // the source may write its folder
  bool m_bResizing = false;      // the index may change size; local hashes in memory, old versions read
  bool m_bKeepBackups = false;   // saves keep a numbered backup of le.idx
  bool m_bAtomicWrites = false;  // in-place updates go through the journal
  bool m_bChanged = false;       // the index in memory differs from le.idx (IndicesChanged)
};

// What the index file asks of the source whose index it reads and writes.
class RDBIndexFileHost_i {
 public:
  virtual RDBIndexFileMode_t GetIndexFileMode() const = 0;
  // Sets or clears LOCALRDBFLAG_IndicesChanged.
  virtual void SetIndicesChanged(bool changed) = 0;
  // Sizes the index to `count` zeroed entries (the local hashes too in
  // resizing mode), empties the bundles, the free space and the data-file
  // count, and clears IndicesChanged; false when memory cannot be had.
  virtual bool ResetIndexForFile(uint32_t count) = 0;
  // Before a save writes: every slot the index names is reachable on disk and
  // the data files written since their last sync are synced; false when a sync failed.
  virtual bool PrepareIndexSave() = 0;
  // Whether the disk has room for a new index file beside the old one.
  virtual bool HasRoomForIndexFile() = 0;
  // A save failed for want of room: the source is out of disk space; true the first time.
  virtual bool MarkOutOfSpaceForIndex() = 0;
  // A load read the index: `count` is 1 + the highest data file a location names.
  virtual void SetDataFileCount(uint8_t count) = 0;

 protected:
  ~RDBIndexFileHost_i() = default;
};

// The source's index as the file sees it: references to the source's members.
// Entry i is (m_cIndices[i], m_cLocations[i], m_LocalHashes[i]); the local
// hashes are empty outside resizing mode.
struct RDBIndexView_t {
  vkPODVector_x<RDBIndex_s>& m_cIndices;
  vkPODVector_x<RDBLocation>& m_cLocations;
  vkPODVector_x<RDBLocalHash>& m_LocalHashes;
  vkVector_x<RDBBundle_t>& m_cBundles;
  MD5Digest_t& m_RootHash;
  RDBIndexFileHeader& m_Header;
  const String& m_sFolder;  // the database folder, ending in a separator
};

class RDBIndexFile_c {
 public:
  RDBIndexFile_c(RDBIndexFileHost_i& host, const RDBIndexView_t& index) : m_Host(host), m_Index(index) {}
  RDBIndexFile_c(const RDBIndexFile_c&) = delete;
  RDBIndexFile_c& operator=(const RDBIndexFile_c&) = delete;

  // Loads `name`, else its ".previous" copy (restoring `name` from it); a
  // writeable source first removes the twins of killed saves and refreshes
  // the ".previous" copy after a good load.
  bool LoadWithFallback(const String& name);
  // Reads one index file (versions 3-7; 3-6 only in resizing mode, converted
  // and saved back as version 7 at once). Retries an existing file that
  // cannot be opened every 5 s for 600 s. A failure after the header leaves
  // the index empty. An index that needed cleaning or converting is saved at
  // once, unless `saveChanges` is false (the caller saves it).
  bool Load(const String& name, bool saveChanges);
  // Writes le.idx as version 7 through a temporary file that replaces it only
  // when every write, the backup and the rename succeeded; the caller holds
  // the lock (a forced save waited for it). Unforced, only a changed index
  // and only when IsSaveDue. A read-only source writes nothing and answers
  // whether nothing needed writing; an empty index is never written. A failed
  // save keeps IndicesChanged and is recorded (GetSaveFailure); one for want
  // of room marks the source out of disk space.
  bool Save(bool force);
  // The unforced save's rule at `nowMs` with `newBytes` more stored: 60 s since
  // the last save of any source, or enough new bytes (min(k_nSaveBytesCap,
  // stored bytes / k_nSaveShareDivisor)) once k_nSaveCostFactor times the last
  // save's duration has passed since it (k_nSaveCostFactorSmall while less
  // than k_nSaveSmallBytes are stored: a stop would cost a small database a
  // large share of it).
  bool IsSaveDue(uint64_t nowMs, uint64_t newBytes) const;
  static constexpr uint64_t k_nSaveBytesCap = 4ull << 20;
  static constexpr uint64_t k_nSaveShareDivisor = 64;
  static constexpr uint64_t k_nSaveCostFactor = 49;
  static constexpr uint64_t k_nSaveCostFactorSmall = 2;
  static constexpr uint64_t k_nSaveSmallBytes = 32ull << 20;
  // Rewrites one entry's location record and the stored half of its local-hash
  // record at their offsets in le.idx (journaled in atomic mode); false, logged,
  // with neither record committed when the file cannot be opened, read or written.
  bool RewriteEntry(uint64_t locationOffset, uint64_t localHashOffset, const RDBLocation& location,
                    const MD5Digest_t& storedHash);
  // Offsets in le.idx of the records of the entry whose location `location`
  // points at; only while the index has no unsaved changes.
  void GetEntryOffsets(const RDBLocation* location, uint64_t& locationOffset, uint64_t& localHashOffset) const;

  // The folder followed by "le.idx".
  String GetFileName() const { return m_Index.m_sFolder + "le.idx"; }
  // Upper bound of the bytes a save writes.
  uint64_t EstimatedSize() const;
  // The index's header and root hash as last loaded or set.
  const RDBIndexFileHeader& GetHeader() const { return m_Index.m_Header; }
  const MD5Digest_t& GetRootHash() const { return m_Index.m_RootHash; }
  // Bytes inserted since the last save.
  uint64_t GetBytesSinceSave() const { return m_nBytesSinceSave; }
  // What the save policy counts between two saves: bytes stored, and time an
  // insert spent syncing its data file ahead of a save (outside the lock,
  // counted in the next save's cost). A save zeroes both.
  void NoteStored(uint64_t bytes) { m_nBytesSinceSave += bytes; }
  void NotePresyncCost(uint64_t milliseconds) { m_nPresyncCostMs += milliseconds; }
  // The version last loaded or saved (0 before).
  uint32_t GetLoadedVersion() const { return m_nLoadedVersion; }
  // Where the local-hash block of the file last loaded or saved begins.
  uint64_t GetLocalHashesOffset() const { return m_nLocalHashesOffset; }
  enum SaveFailure_e : uint8_t { e_IndexSaveOk, e_IndexSaveNoRoom, e_IndexSaveFailed };
  // How the last save that tried to write le.idx ended; a later good save clears it.
  SaveFailure_e GetSaveFailure() const { return m_eSaveFailure.load(); }

  // The sleep between open retries (they follow the kernel's monotonic clock);
  // null restores the real one. Tests only.
  using Sleep_t = void (*)(uint32_t milliseconds);
  static void SetOpenRetrySleepForTests(Sleep_t sleep);
  // Forgets the process's last save (tests).
  static void ResetSaveThrottle();

 private:
  // Steps of Load, each false after logging the cause: the header (the
  // version and the root hash are kept as soon as they are read), the
  // locations of any version, what follows them up to the end of the file,
  // and the bundles of versions 5-7.
  bool ReadHeader(IOStreamReader_c& in, const char* fileName, RDBIndexFileHeader& header);
  void ReadLocations(IOStreamReader_c& in, uint32_t version, uint32_t count);
  bool ReadTail(IOStreamReader_c& in, const String& name, uint32_t version, uint32_t count);
  bool ReadBundles(IOStreamReader_c& in);
  // Empties the index after a failed load; false.
  bool LoadFailed(const char* fileName);
  // The whole file after a successful open; false, logged, when a write failed.
  bool WriteIndex(IOFile& file, const RDBIndexFileHeader& header, bool resizing, uint64_t& localHashesOffset);
  // Writes the bundles, or false when one would not load back.
  bool WriteBundles(IOBase& out);
  // Outside resizing mode: puts the kept local-hash records behind the bundles.
  bool KeepLocalHashes(IOFile& out, uint64_t position);
  // Records a save that failed with the OS error `error` (0: none known); false.
  bool SaveFailed(int error);
  // Records a save that replaced le.idx (`name`), begun at `startMs`.
  void NoteSaved(const String& name, const RDBIndexFileHeader& header, uint64_t startMs, uint64_t localHashesOffset);

  RDBIndexFileHost_i& m_Host;
  RDBIndexView_t m_Index;
  uint32_t m_nLoadedVersion = 0;
  uint64_t m_nLocalHashesOffset = 0;
  String m_sLocalHashesFile;  // the index file whose local-hash block m_nLocalHashesOffset names
  std::atomic<SaveFailure_e> m_eSaveFailure{e_IndexSaveOk};
  // The save policy's measures since the last save (NoteStored, NotePresyncCost).
  uint64_t m_nBytesSinceSave = 0;
  uint64_t m_nPresyncCostMs = 0;
  // The save policy's measures of the last save.
  uint64_t m_nStoredBytesAtSave = 0;  // bytes of current stored copies
  uint64_t m_nLastSaveEndMs = 0;
  uint64_t m_nLastSaveCostMs = 0;
};
