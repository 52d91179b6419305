#pragma once
// The insertion of one local source: the checked insert of downloaded bytes
// and the storing of bytes in a fresh slot that the index entry then names.
// It keeps no state of its own: it works on the source's parts (the index
// table, the data files, their space and the index file with its save policy),
// under the source lock where a step says so; the lock, the flags and the
// entry updates are the source's.
//
// An insertion runs in three steps: the slot is reserved and its header
// written under the source lock, once the header the space left at its offset
// was read back (a data file changed under the program, unreadable there or
// holding another header, refuses the insertion and the slot is not used); the
// bytes are written without it (a caller holding the lock keeps it), so that
// look-ups, reads, other insertions and index saves go on meanwhile; then the
// lock is taken again and the entry names the slot, only if the index still
// expects the same bytes of it. Until then the slot is reserved: the
// free-space scan keeps it and no save names it or counts its file as written.
// A rebuild or a new Initialise waits for the writes under way and makes their
// insertions fail; a failed write leaves the slot to the next scan.

#include <cstdint>
#include <span>

#include "CoreResourceDatabase/RDBDataFileSet.h"
#include "CoreResourceDatabase/RDBRecords.h"

struct HTTPBodyDigest_s;
struct ResourceID_t;
class IOBuffer;
class RDBDataSpace_c;
class RDBIndexFile_c;
class RDBIndexTable_c;
class RDBSource_c;
class ThreadMutex_c;

// Types whose compressed downloads are stored decompressed (the caller masks the type with 0x1FFFFF).
bool IsStoredDecompressedType(uint32_t type);

// What became of bytes offered to one local source.
enum RDBInsertOutcome_e { e_InsertNotKnown, e_InsertRefused, e_InsertNotStored, e_InsertStored };

// What an insertion asks of its source beyond the parts it is given. The
// lookup and the entry update come under the source lock, which the insertion holds.
class RDBInsertionHost_i {
 public:
  // The entry's location, duplicates included; null when the index has no such entry.
  virtual RDBLocation* FindLocation(const ResourceID_t& id) = 0;
  virtual bool IsWriteable() = 0;
  // Whether the index is in resizing mode (its saves follow the save policy).
  virtual bool IsIndexResizing() = 0;
  // LocalRDBSource_c::UpdateIndexEntry.
  virtual bool UpdateIndexEntry(const RDBIndex_s& key, const RDBEntryPlace_t& place, uint8_t clearFlags,
                                uint8_t setFlags, const MD5Digest_t& storedHash) = 0;
  // An unforced save of the index.
  virtual void SaveIndices() = 0;

 protected:
  ~RDBInsertionHost_i() = default;
};

class RDBInsertion_c {
 public:
  // `lock` is the source lock.
  RDBInsertion_c(ThreadMutex_c& lock, RDBInsertionHost_i& host, RDBIndexTable_c& table, RDBDataFileSet_c& dataFiles,
                 RDBDataSpace_c& space, RDBIndexFile_c& indexFile)
      : m_Lock(lock), m_Host(host), m_Table(table), m_DataFiles(dataFiles), m_Space(space), m_IndexFile(indexFile) {}
  RDBInsertion_c(const RDBInsertion_c&) = delete;
  RDBInsertion_c& operator=(const RDBInsertion_c&) = delete;

  // The checked insert of downloaded bytes: the first writable local source
  // among `sources` that knows the resource checks them against the digest it
  // expects and stores them; the others are passed over. A refusal there (the
  // bytes do not decompress or have another digest; its location marked
  // DownloadFailed) ends the search; a failed insertion lets the next source
  // try. With `digested` (the bytes' digest computed beforehand, and their
  // decompressed form) the bytes are not read a second time; it must describe
  // `bytes` as they are now. The buffer may be left holding the decompressed
  // form. True when a source stored them.
  static bool InsertChecked(std::span<RDBSource_c* const> sources, const ResourceID_t& id, IOBuffer& bytes,
                            const HTTPBodyDigest_s* digested = nullptr);
  // The checks and the store for this source: NotKnown when it has no such
  // entry; Refused (the location marked DownloadFailed) when the bytes do not
  // decompress or do not have the digest it expects; NotStored when the
  // insertion itself failed. No source lock is held across the checks.
  RDBInsertOutcome_e CheckAndInsert(const ResourceID_t& id, IOBuffer& bytes, const HTTPBodyDigest_s* digested);
  // Stores `bytes` (its whole contents) in a fresh slot and records the slot
  // in the index entry whose location `location` points at: flags 0xDA are
  // cleared and the stored hash becomes the location's m_Hash. The bytes are
  // NOT checked against that hash: every caller verifies the MD5 first. The
  // old copy stays where it was and becomes free space at the next scan. On
  // failure nothing is undone, and the entry keeps its previous place.
  bool Insert(IOBuffer& bytes, RDBLocation* location);
  // The same for the entry of `id`, looked up under the lock, when the index
  // still expects `expected` of it (the index may have moved on since the
  // bytes were checked); false otherwise.
  bool Insert(IOBuffer& bytes, const ResourceID_t& id, const MD5Digest_t& expected);

  // The failure mark: the resource's location loses DownloadRequested and gains
  // DownloadFailed, under the source lock; with `requestedOnly` only a location
  // that carries DownloadRequested. The flag byte afterwards (0 when the index
  // has no such entry).
  uint8_t MarkDownloadFailed(const ResourceID_t& id, bool requestedOnly);
  // The source lock, and under it whether `location` points into this source's index.
  ThreadMutex_c& GetSourceLock() { return m_Lock; }
  bool HoldsLocation(const RDBLocation& location);
  // Writeable, and out of space or on a failing disk: bytes fetched again would only fail again.
  bool IsStoreUnusable();

 private:
  using SlotInsert_t = RDBDataFileSet_c::SlotInsert_t;
  // Under the lock: false (logged) for a read-only source or a failing disk; else the bytes are read from their start.
  bool ReadyToInsert(IOBuffer& bytes);
  // The insertion's index side, around the slot steps of the data files.
  // Under the lock: the slot reserved (RDBDataFileSet_c::ReserveSlot) and
  // whether the file is synced ahead of a save the insert will make.
  bool ReserveSlot(uint64_t size, const RDBIndex_s& key, const MD5Digest_t& hash, SlotInsert_t& insert);
  // Under the lock it takes: ReadyToInsert, then a slot of `size` bytes for the entry of
  // `id` when the index still expects `expected` of it.
  bool ReserveForEntry(IOBuffer& bytes, const ResourceID_t& id, const MD5Digest_t& expected, uint64_t size,
                       SlotInsert_t& insert);
  // Insert for "IOz1"/"IOz2" bytes whose plain inflated bytes are stored: written into
  // the slot of their claimed size as they inflate. Refused when they do not inflate
  // to exactly that size (the slot is left to the next scan), NotStored when the
  // insertion itself failed.
  RDBInsertOutcome_e InsertInflated(IOBuffer& bytes, const ResourceID_t& id, const MD5Digest_t& expected);
  // Under the lock, after the write: the reservation ended, then the entry names
  // the slot when the index still expects its bytes.
  bool NameSlot(const SlotInsert_t& insert);
  // Under the lock: the bytes the slots of the requested downloads not yet stored
  // take, at least, but for the entry of `key` (whose slot is reserved).
  uint64_t RequestedSlotBytes(const RDBIndex_s& key);
  // The write and naming steps after a reservation made under the caller's own scope.
  bool WriteAndNameSlot(IOBuffer& bytes, SlotInsert_t& insert);
  // The naming step after the write (and the data file made ahead, when due).
  bool NameWrittenSlot(SlotInsert_t& insert);

  ThreadMutex_c& m_Lock;
  RDBInsertionHost_i& m_Host;
  RDBIndexTable_c& m_Table;
  RDBDataFileSet_c& m_DataFiles;
  RDBDataSpace_c& m_Space;
  RDBIndexFile_c& m_IndexFile;
};
