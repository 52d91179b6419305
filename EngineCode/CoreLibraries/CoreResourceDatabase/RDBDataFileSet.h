#pragma once
// The data files of one local source: their slots (one open IOFile per data
// file "%s%02d.rdbdata"), the slot writes of an insertion, and the durability
// bookkeeping of those writes: which files were written since their last sync,
// which slots a failed sync may have lost, the syncs' turns and results, the
// failures that make the disk failing, and the flusher thread that starts
// write-back and early syncs.
//
// Every operation runs under the lock it is given (the source's, re-entrant),
// which is also the lock of the space (RDBDataSpace_c) that maps the files'
// free regions, except WriteSlot and WriteSlotInPieces, which write a reserved
// slot without it, the flusher, which never takes it, and SyncDataFileInTurn,
// which may run either way. m_SyncLock guards the sync counters and results; it
// is taken last and never held while waiting. One sync of each data file runs at
// a time (its turn), whoever makes it; its result is queued before the turn ends
// and applied under the source lock (ApplySyncResults).
//
// Every transfer names its file offset explicitly and is judged by its own
// byte count alone: the failure bit of a slot's IOFile is shared by every
// thread that uses the slot and is never consulted.
//
// The index stays the source's: what a lost slot or a lost header changes in
// it goes through RDBDataFileSetHost_i.

#include <algorithm>
#include <atomic>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "CoreIO/File/IOFile.h"
#include "CoreResourceDatabase/RDBDataSpace.h"
#include "CoreResourceDatabase/RDBRecords.h"
#include "CoreResourceDatabase/RDBWriteBehind.h"
#include "CoreString/String.h"
#include "CoreTech/CoreTask/Thread.h"

class IOBuffer;
class ThreadMutex_c;

// What the data files ask of the source whose index names their slots; under the source lock.
class RDBDataFileSetHost_i {
 public:
  // A data file could not be made (LOCALRDBFLAG_DataFileCreateFailed, read by the manager).
  virtual void NoteDataFileCreateFailed() = 0;
  // The slot of the resource lost its header: its entry is marked out of date.
  virtual void MarkOutOfDate(uint32_t type, uint32_t instance) = 0;
  // Upper bound of the bytes a save of the index writes.
  virtual uint64_t GetIndexFileBound() = 0;
  // A failed sync may have lost the slot at `dataOffset` of `file` written for
  // `key`: when the entry still names it, it becomes absent (true).
  virtual bool DropLostSlot(const RDBIndex_s& key, uint8_t file, uint32_t dataOffset) = 0;

 protected:
  ~RDBDataFileSetHost_i() = default;
};

class RDBDataFileSet_c : public RDBDataFiles_i {
 public:
  // `folder` (with its separator) is the source's.
  RDBDataFileSet_c(ThreadMutex_c& lock, RDBDataSpace_c& space, RDBDataFileSetHost_i& host, const String& folder)
      : m_Lock(lock), m_Space(space), m_Host(host), m_sFolder(folder), m_Flusher(*this) {}
  RDBDataFileSet_c(const RDBDataFileSet_c&) = delete;
  RDBDataFileSet_c& operator=(const RDBDataFileSet_c&) = delete;

  // The name of data file `n` in `folder`.
  static String FileName(const String& folder, uint32_t n);

  // Under the lock: data file `n`'s slot (n below k_nRDBMaxDataFiles), its name
  // as last opened, whether it is open.
  IOFile& GetFile(uint32_t n) { return m_aFiles[n].m_File; }
  String GetFileName(uint32_t n);
  bool IsOpen(uint32_t n);
  // 1 + the highest data file in use, under the lock: set by a load of the
  // index, a reset and a rebuild, raised by a creation and a space scan.
  uint8_t GetFileCount() const { return m_nFileCount; }
  void SetFileCount(uint8_t count) { m_nFileCount = count; }
  void RaiseFileCount(uint32_t count) { m_nFileCount = uint8_t(std::max<uint32_t>(m_nFileCount, count)); }
  // Opens every data file that exists. With `initial` one that cannot be opened
  // is logged, and one holding its magic alone (a full disk's refused insert
  // left it) is deleted when `writeable`: it would stay open for good, and one
  // is made again when a slot needs it.
  void OpenAll(bool initial, bool writeable);
  // Syncs what was written (SyncWritten), then closes every data file.
  void Close();
  // Stops the flusher (before the files close for good).
  void StopFlusher() { m_Flusher.Stop(); }

  // The data files as the space sees them.
  uint64_t GetDataFileSize(uint8_t file) override;
  bool ReadDataFile(uint8_t file, void* bytes, uint64_t offset, uint32_t size) override;
  bool WriteDataFile(uint8_t file, const void* bytes, uint64_t offset, uint32_t size) override;
  bool MakeDataFile(uint8_t file, uint64_t size) override;
  bool PrepareDataFile(uint8_t file, uint64_t size) override;
  bool OpenPreparedDataFile(uint8_t file, uint64_t size) override;
  void MarkOutOfDate(uint32_t type, uint32_t instance) override { m_Host.MarkOutOfDate(type, instance); }
  uint64_t GetIndexFileBound() override { return m_Host.GetIndexFileBound(); }

  // Reads the 16-byte slot header at `headerOffset`; false when the slot's
  // file is not open or fewer bytes came back.
  bool ReadResourceHeader(uint8_t file, uint32_t headerOffset, RDBDataResourceHeader& out);
  bool WriteResourceHeader(uint8_t file, uint32_t headerOffset, const RDBDataResourceHeader& header);
  // Positioned write through the slot; a short write is logged and gives false.
  bool RDBDataFileWrite(uint8_t file, const void* bytes, uint64_t offset, uint32_t size);
  // Creates (or empties) data file `file`, reserving `size` bytes on disk
  // (0: none, the file starts 4 bytes long), opens it into its slot and adds
  // its space to the map.
  bool CreateDataFile(uint32_t file, uint64_t size);

  // Syncs (fdatasync) each data file written since its last sync; false when one
  // failed. A failed sync may have lost what was written since the last good one
  // (Linux reports a write-back error once, to whichever sync checks first): those
  // slots stop being named, so they are fetched again, and no room for the sync makes
  // the source out of disk space. Each file's sync waits for the turn of any sync of
  // it under way (the flusher's, an insert's) and every result is applied before
  // this returns, so an index saved next names no slot a sync may have lost.
  bool SyncWritten();
  // fdatasync of data file `n` through `file`, with the fault hook; `pError` gets the OS error.
  static bool SyncDataFile(uint32_t n, IOFile& file, int* pError);
  // A slot written to data file `file` that the next good sync of it must cover.
  // With `failedSyncs` (those reported when the slot was reserved): false, nothing
  // noted, when a sync of the file failed since, as it may have lost the slot's bytes.
  bool NoteUnsyncedSlot(uint8_t file, const RDBIndex_s& key, uint32_t dataOffset,
                        const uint32_t* failedSyncs = nullptr);
  // Set for good once a write or sync of a data file failed for another reason than
  // a want of room a second time in the same file: the disk is failing, what would
  // be stored next would be lost again, so nothing more is inserted.
  bool IsDiskFailing() const { return m_bDiskFailing.load(); }

  // An insertion between its steps: the entry, the reserved slot, and what the write did.
  struct SlotInsert_t {
    RDBIndex_s m_Key;
    MD5Digest_t m_Hash;
    uint32_t m_nSize = 0;
    uint8_t m_nFile = 0;
    uint32_t m_nDataOffset = 0;
    IOFile* m_pFile = nullptr;
    uint64_t m_nTicket = 0;          // the space's reservation
    RDBDataResourceHeader m_Header;  // the slot's, written with the bytes
    uint32_t m_nFailedSyncs = 0;     // reported of the file when the slot was reserved
    bool m_bPresync = false;         // a save is due: the file is synced after the write
    uint32_t m_nWritten = 0;         // of the bytes
    bool m_bWriteFailed = false;     // the header or some bytes were not written
    bool m_bHeaderWriteFailed = false;
    int m_nWriteError = 0;
    uint64_t m_nPresyncMs = 0;
    bool m_bFileAhead = false;     // a data file is made ahead of need once the slot is named
    bool m_bBytesRefused = false;  // the pieces ended short of the slot's size, or went past it
  };
  // The slot steps of an insertion. Under the lock: a slot for `size` bytes
  // reserved in the space, its header naming `key` left to the write, once the
  // header the space left at its offset was read back (a data file changed under
  // the program, unreadable there or holding another header, refuses it; logged).
  bool ReserveSlot(uint64_t size, const RDBIndex_s& key, const MD5Digest_t& hash, SlotInsert_t& insert);
  // Without the lock, unless the caller holds it: the header and the bytes into
  // the reserved slot (only the bytes when a save wrote the header meanwhile),
  // then the flush policy's write-back and early syncs; with m_bPresync the file
  // is synced here, before the save.
  void WriteSlot(IOBuffer& bytes, SlotInsert_t& insert);
  // The same, the bytes given in pieces: `pieces` hands them to its sink in order, and
  // they are written as they come, at most k_nSlotPieceBytes at a time, the header
  // first. Pieces that end short of the slot's size, go past it or fail
  // (m_bBytesRefused) are no failure of the disk.
  using SlotPieceSink_t = std::function<bool(const uint8_t* data, size_t size)>;
  using SlotPieces_t = std::function<bool(const SlotPieceSink_t& sink)>;
  static constexpr uint32_t k_nSlotPieceBytes = 4u << 20;
  void WriteSlotInPieces(const SlotPieces_t& pieces, SlotInsert_t& insert);
  // Under the lock, after the write: the queued sync results applied and the
  // reservation ended; false (logged) when the data files changed meanwhile or
  // the write failed.
  bool ReleaseSlot(const SlotInsert_t& insert);
  // The next data file made ahead of need (RDBDataSpace_c::MakeFileAhead), and
  // synced on the flusher's thread. Without the lock held.
  void MakeFileAhead();

  // Who syncs a data file: a save (under the source lock), an insert ahead of a save, or the flusher.
  enum DataFileSyncer_e : uint8_t { e_SyncBySave, e_SyncByInsert, e_SyncByFlusher };
  // Tests only (null: none): called with the number of each data file a save
  // syncs, before its sync waits for its turn; the OS error each sync of a file
  // fails with instead of being made (0: it is made); called by every sync before
  // it waits for its turn; called with the slot (file, data offset) just before
  // its bytes are written (without the source lock when the write runs without
  // it). A step of stored bytes after which an insert syncs its file ahead of a
  // save (0: the default).
  using DataFileSyncHook_t = void (*)(uint32_t file);
  static void SetDataFileSyncHook(DataFileSyncHook_t hook);
  using DataFileSyncFault_t = int (*)(uint32_t file);
  static void SetDataFileSyncFaultForTests(DataFileSyncFault_t fault);
  using DataFileSyncTurnHook_t = void (*)(uint32_t file, DataFileSyncer_e by);
  static void SetDataFileSyncTurnHookForTests(DataFileSyncTurnHook_t hook);
  using InsertWriteHook_t = void (*)(uint32_t file, uint32_t offset);
  static void SetInsertWriteHookForTests(InsertWriteHook_t hook);
  // Tests only: called in the write's turn of its data file, just before the write.
  static void SetInsertWriteTurnHookForTests(InsertWriteHook_t hook);
  static void SetSyncAheadStepForTests(uint64_t bytes);
  // Tests only: called as a data file made ahead of need is about to be written (PrepareDataFile).
  using DataFileMakeHook_t = void (*)(uint32_t file);
  static void SetDataFileMakeHookForTests(DataFileMakeHook_t hook);

 private:
  // Creates (or empties) data file `n` and opens it into its slot; the space is not told.
  bool OpenNewDataFile(uint32_t n, uint64_t size);
  // Its two steps: the file written (`size` reserved, its magic) and closed, without
  // the lock; then opened into its slot, under it.
  bool WriteNewDataFile(uint32_t n, uint64_t size) const;
  bool OpenWrittenDataFile(uint32_t n, uint64_t size);
  // SyncDataFile in the file's turn (waited for; never with m_SyncLock held), its
  // result queued for ApplySyncResults before the turn ends. Under the source lock or
  // without it.
  bool SyncDataFileInTurn(uint32_t n, IOFile& file, DataFileSyncer_e by, int* pError);
  // The sync of a written slot's file ahead of a save (its time lands in m_nPresyncMs).
  void PresyncDataFile(SlotInsert_t& insert, IOFile& dataFile);
  // Of a slot write: one positioned write in the file's write turn (the bytes written,
  // the OS error in the insert); `size` stored bytes told to the flush policy; the end
  // (the presync of a whole write, and the write no longer counted).
  uint32_t WriteInTurn(SlotInsert_t& insert, const uint8_t* header, uint32_t headerSize, const uint8_t* bytes,
                       uint32_t size, uint64_t offset);
  void NoteStoredBytes(const SlotInsert_t& insert, uint64_t size);
  void EndSlotWrite(SlotInsert_t& insert);
  // Under the lock: the reserved slot's offset holds `standing`, the header the space
  // left there (logged and false when unreadable or another), before it is written over.
  bool SlotHeaderStands(uint8_t file, uint32_t headerOffset, const RDBDataResourceHeader& standing, uint32_t size);
  // After a failed sync of data file `n` (OS error `error`): the slots noted for it up
  // to `upTo` (all noted when it ended) become absent, and no room marks the source out of space.
  // The log counts them with `refused`, the inserts under way that the failure refuses.
  void DropUnsyncedSlots(uint32_t n, int error, uint64_t upTo, uint32_t refused);
  // Under the source lock: a write or sync of data file `file` failed with `error`
  // (0: none known); the second that is not a want of room makes the disk failing.
  void NoteDataFileError(uint8_t file, int error);
  // Under the source lock: the results of the syncs queued since, in their order. A
  // good one forgets the slots noted before it began, a failed one drops DropUnsyncedSlots'.
  void ApplySyncResults();

  // Starts of the data files' write-back and their syncs ahead of a save, made on a
  // thread of its own so that the inserts that ask for them go on at once. Work
  // posted counts as a slot write until it is done (DropReservations waits for it,
  // so no data file closes under it); it never takes the source lock.
  class Flusher_c : public Thread_c {
   public:
    explicit Flusher_c(RDBDataFileSet_c& files) : m_Files(files) {}
    ~Flusher_c() override { Stop(); }
    // Data file `n` (open, by a caller whose own slot write is counted): its
    // write-back started, or with `sync` its bytes synced.
    void Post(uint8_t n, bool sync);

   protected:
    int Run() override;

   private:
    RDBDataFileSet_c& m_Files;
    std::mutex m_Lock;
    std::bitset<k_nRDBMaxDataFiles> m_Writeback, m_Sync;  // posted, not yet taken
    bool m_bCounted = false;                              // as a slot write, until idle
  };

  struct Slot_s {
    IOFile m_File;  // open while data file n exists
    String m_sFileName;
  };
  // Slots written to each data file since its last good sync (entry key, data offset,
  // and its number among the slots noted for the file, ascending).
  struct UnsyncedSlot_t {
    RDBIndex_s m_Key;
    uint32_t m_nOffset = 0;
    uint64_t m_nNoted = 0;
  };
  // A sync's result, in slots noted when it began and ended.
  struct SyncResult_t {
    uint8_t m_nFile = 0;
    uint64_t m_nBegin = 0;  // a good sync covers the slots noted by then
    uint64_t m_nEnd = 0;    // a failed one may have lost those noted by then
    bool m_bFailed = false;
    int m_nError = 0;         // the OS error of a failed one (0: none known)
    uint32_t m_nRefused = 0;  // inserts under way that a failed one refuses
  };

  ThreadMutex_c& m_Lock;
  RDBDataSpace_c& m_Space;
  RDBDataFileSetHost_i& m_Host;
  const String& m_sFolder;
  uint8_t m_nFileCount = 0;
  // Under the source lock.
  Slot_s m_aFiles[k_nRDBMaxDataFiles];
  std::bitset<k_nRDBMaxDataFiles> m_WrittenDataFiles;  // written since their last sync
  std::vector<UnsyncedSlot_t> m_aUnsyncedSlots[k_nRDBMaxDataFiles];
  // Failed writes and syncs of each data file other than for want of room.
  uint32_t m_aDataFileErrors[k_nRDBMaxDataFiles] = {};
  std::atomic<bool> m_bDiskFailing{false};
  // One sync of each data file at a time (its turn).
  std::mutex m_aSyncTurns[k_nRDBMaxDataFiles];
  // One insert's write into each data file at a time (WriteSlot): writers of one file
  // meet on its inode lock in the kernel, where they spin as long as the writer
  // runs; here they try for as long as a small write takes, then sleep.
  std::mutex m_aWriteTurns[k_nRDBMaxDataFiles];
  std::mutex m_SyncLock;  // guards what follows; taken last, never held while waiting
  uint64_t m_aNotedSlots[k_nRDBMaxDataFiles] = {};
  uint32_t m_aFailedSyncs[k_nRDBMaxDataFiles] = {};  // reported: an insert written across one fails
  // Inserts reserved since the last failed sync of the file and not yet released.
  uint32_t m_aInsertsUnderWay[k_nRDBMaxDataFiles] = {};
  std::vector<SyncResult_t> m_aSyncResults;
  std::atomic<bool> m_bSyncResults{false};
  // When bytes stored outside the lock are written back or synced ahead of a save.
  RDBWriteBehind_c m_WriteBehind;
  Flusher_c m_Flusher;
  // Passes of an insert's sync before a save, until one is short.
  static constexpr uint32_t k_nPresyncPasses = 3;
  static constexpr uint64_t k_nPresyncShortPassMs = 5;
};
