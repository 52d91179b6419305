#pragma once
// The local resource database over one folder: the index file "le.idx", up to
// 250 data files "%s%02d.rdbdata" (folder and number) and the compaction work
// file "tmp.rdbdata".
//
// Map of this header (the flag bits are in LocalRDBFlags.h, the generator and
// its walk's counts in RDBIndexMerge.h): LocalRDBSource_c, its public part in the order of its source files (each
// section names its file): construction and Initialise, the request service,
// the index file, the data files, the insertion, the look-ups, the reset and
// the generator walk, the update from the hash index, bundles, prepatches,
// the queueing, resource patches and the rebuild, then the getters; its
// private part and its members. Last, the notifiers of pack and patch downloads.
//
// The source is the entry point over its parts, each a class of its own that
// says what it does: the index in memory (m_Table, RDBIndexTable_c), le.idx
// (m_IndexFile, RDBIndexFile_c), the data files and their free space
// (m_DataFiles, RDBDataFileSet_c; m_Space, RDBDataSpace_c), the bundles
// (m_Bundles, RDBBundleSet_c), the insertion (m_Insertion, RDBInsertion_c),
// the request service (m_Requests, RDBRequestService_c), the rebuild
// (RDBRebuild_c) and the prepatch import (RDBPrepatchImport_c). What the
// parts ask of the source goes through LocalRDBSourceHost_c.
//
// The database is a library of its own (CoreResourceDatabase) below the
// resource manager and never names it: its downloads go through its own route
// (RDBDownloadQueue_c, RDBDownloadQueue.h); what it asks of the manager (the
// sources a checked insert tries, the download log, buffers, alternate types)
// goes through ResourceHost_i (ResourceHost.h), which the manager installs
// when it starts and removes at shutdown. Without a host the source works
// alone: it inserts into itself and requests no download.
//
// m_RDBIndexFileHeader.m_ResourceCount equals the table's size after every
// reset and every pruning walk.
//
// The source lock (the ThreadMutex_c base, re-entrant) is the lock of every
// part: it guards the index table, the header, the bundles, the data files
// (and their count) and their space. Look-ups that hand out pointers into the
// index take the lock only for their own run: a caller that uses a returned
// pointer while another thread may rebuild the index must hold the source lock
// around both.

#include <cstdint>
#include <set>

#include "CoreContainers/vkVector.h"
#include "CoreIO/File/IOFile.h"
#include "CoreResourceDatabase/LocalRDBFlags.h"
#include "CoreResourceDatabase/LocalRDBSourceHost.h"
#include "CoreResourceDatabase/RDBBundleSet.h"
#include "CoreResourceDatabase/RDBDataFileSet.h"
#include "CoreResourceDatabase/RDBDataSpace.h"
#include "CoreResourceDatabase/RDBIndexFile.h"
#include "CoreResourceDatabase/RDBIndexMerge.h"
#include "CoreResourceDatabase/RDBIndexTable.h"
#include "CoreResourceDatabase/RDBInsertion.h"
#include "CoreResourceDatabase/RDBPrePatch.h"
#include "CoreResourceDatabase/RDBPrepatchImport.h"
#include "CoreResourceDatabase/RDBRebuild.h"
#include "CoreResourceDatabase/RDBRecords.h"
#include "CoreResourceDatabase/RDBRequestService.h"
#include "CoreResourceDatabase/RDBSource.h"
#include "CoreResourceDatabase/RDBStoreFailure.h"
#include "CoreString/String.h"
#include "CoreTech/CoreTask/Thread.h"

struct HTTPBodyDigest_s;
struct HTTPTask_s;
class IOBuffer;
class RDBDownloadQueue_c;
class RDBHashIndex_c;
namespace cfg {
class ConfigTree_t;
}

class LocalRDBSource_c : public RDBSource_c {
 public:
  using IndexVector_t = RDBIndexTable_c::IndexVector_t;
  using LocationVector_t = RDBIndexTable_c::LocationVector_t;
  using LocalHashVector_t = RDBIndexTable_c::LocalHashVector_t;

  using ResourceGenerator = RDBResourceGenerator_i;

  using Bundle = RDBBundle_t;
  using BundleGroup = RDBBundleGroup_t;

  // Adds `flags`, Enabled and Writeable to the flag word, applies the
  // configuration keys (when a tree is given), normalises the folder, deletes a
  // leftover "tmp.rdbdata" and starts the source thread. Reads neither the
  // index nor the data files.
  LocalRDBSource_c(uint32_t flags, const String& folder, uint8_t preallocate, cfg::ConfigTree_t* config);
  // Saves the index (forced) when writeable, then closes the data files.
  ~LocalRDBSource_c() override;

  // A source with pre-allocation (unless switched off for tests), initialised;
  // a failed Initialise is logged and the source still returned. Null only when
  // it cannot be allocated.
  static LocalRDBSource_c* Create(uint32_t flags, const String& folder, cfg::ConfigTree_t* config);
  // Whether `Create` makes sources that reserve their data files up front
  // (default on). Tests switch it off so that a run does not reserve 1 GiB.
  static void SetPreallocationForTests(bool on);
  // Loads the index, checks and opens the data files and rebuilds the free
  // space, under the source lock. False when the index cannot be loaded; the
  // data files then stay closed.
  bool Initialise(bool rewriteSpaceFields);

  uint32_t GetSourceKind() const override { return RDBSOURCEKIND_Local; }
  RDBInsertion_c* GetInsertion() override { return &m_Insertion; }

  // Request service (LocalRDBSource.Requests.cpp; the rest RDBRequestService_c's).
  // Whether the index has the key, whatever its location says.
  bool HasResource(const ResourceID_t& id) override;
  // Reads, checks and decodes the stored copy; a missing or out-of-date copy
  // asks for a download (waited for with RESMNGRFLAG_SyncLoad, else 3). A
  // fallback location serves the resource it names, at most
  // k_nMaxFallbackDepth hops deep; a deeper (or looping) chain fails with 2.
  uint32_t FetchResource(const ResourceID_t& id, IOBuffer& out, uint32_t requestFlags) override;
  // The resource from `offset` to its end, decompressed but neither checked nor
  // decoded (`size` is not applied). An offset at or past the end fails (2).
  uint32_t FetchResourceRange(const ResourceID_t& id, IOBuffer& out, uint32_t requestFlags, uint32_t offset,
                              uint32_t size) override;
  // 1 opened over the data file, 2 a download was asked for, 0 not available.
  uint32_t OpenStream(ResourceStream_c& stream) override;
  // Refuses (false) without an index, for a duplicate entry, and in a read-only
  // source for a missing or out-of-date copy; otherwise records the location in
  // the request, asks for a download when the copy is missing or out of date
  // and hands the request to the base.
  bool PostRequest(Ptr_c<ResourceRequest_c> request) override;
  // The batch's remainder and the queue, under the queue lock.
  uint32_t GetPendingRequestCount() override { return m_Requests.GetPendingRequestCount(); }
  // The front of the batch; an empty batch first takes the whole queue and
  // sorts it by place on disk.
  Ptr_c<ResourceRequest_c> PopNextRequest() override { return m_Requests.PopNextRequest(); }
  static constexpr uint32_t k_nMaxFallbackDepth = RDBRequestService_c::k_nMaxFallbackDepth;
  // Appends the instances of `type` (u32 each, ascending) to the stream, rewinds
  // it and returns its size / 4 (the existing size / 4 for an unknown type).
  uint32_t ListInstancesOfType(uint32_t type, IOBuffer& out) override;

  // Index file (LocalRDBSource.IndexFile.cpp): entry points into m_IndexFile
  // (RDBIndexFile_c, which says what each does), under the source lock.
  bool LoadIndicesWithFallback(const String& name);
  bool LoadIndices(const String& name, bool saveChanges = true);
  // Forced: waits for the lock. Unforced: never waits for it. First every data
  // file written since the last save is synced (fdatasync, once per file), so
  // the index never names bytes that may not be on disk; a failed sync leaves
  // that file's new slots out.
  bool SaveIndices(bool force);
  static constexpr uint64_t k_nSaveCostFactorSmall = RDBIndexFile_c::k_nSaveCostFactorSmall;

  using EntryPlace_t = RDBEntryPlace_t;
  // Gives an existing entry a new place, flags (old & ~clear | set) and stored
  // hash. In resizing mode memory only (IndicesChanged is set); otherwise the
  // entry's two records in le.idx are rewritten first (journaled with
  // AtomicIndexWrites) and memory follows only when that succeeded. False for
  // an absent entry, and outside resizing mode for a duplicate.
  bool UpdateIndexEntry(const RDBIndex_s& key, const EntryPlace_t& place, uint8_t clearFlags, uint8_t setFlags,
                        const MD5Digest_t& storedHash);
  // Marks the resource out of date in memory and in the file, keeping its
  // place; false when absent or a duplicate.
  bool WriteIndexEntry(const ResourceID_t& id);
  // The same for a pointer into the locations; false outside them.
  bool MarkLocationOutOfDate(const RDBLocation* location);

  // Data files (LocalRDBSource.DataFiles.cpp): their slots and syncs are
  // m_DataFiles', their free space m_Space's. Each takes the source lock.
  static constexpr uint32_t k_nRDBDataFileSize = RDBDataSpace_c::k_nDefaultDataFileSize;
  static constexpr uint32_t k_nRDBMinFreeRegion = RDBDataSpace_c::k_nMinFreeRegion;
  static constexpr uint64_t k_nRDBMinPreallocation = RDBDataSpace_c::k_nDefaultMinPreallocation;
  static constexpr uint64_t k_nRDBIndexHeadroom = RDBDataSpace_c::k_nIndexHeadroom;

  bool ReadResourceHeader(uint8_t file, uint32_t headerOffset, RDBDataResourceHeader& out) {
    return m_DataFiles.ReadResourceHeader(file, headerOffset, out);
  }
  bool WriteResourceHeader(uint8_t file, uint32_t headerOffset, const RDBDataResourceHeader& header) {
    return m_DataFiles.WriteResourceHeader(file, headerOffset, header);
  }
  // The space's scan (RDBDataSpace_c::UpdateUnusedSpace) over the index's
  // locations; data files it finds in use raise the data files' count.
  void UpdateUnusedSpace(bool rewriteSpaceFields);
  // RDBRebuild_c::RecoverSlotsAfterIndex over this source, under its lock
  // (LocalRDBSource.Rebuild.cpp): the slots written since the last save given
  // back to the index. The number of slots recovered.
  uint32_t RecoverSlotsAfterIndex();
  // Marks every location in `file` absent; the number marked.
  uint32_t InvalidateDataFile(uint8_t file);
  using IndexSaveFailure_e = RDBIndexFile_c::SaveFailure_e;
  using enum RDBIndexFile_c::SaveFailure_e;
  using FreeSpaceMap_t = RDBDataSpace_c::FreeSpaceMap_t;
  // Checks that no two locations overlap and none grows past the logical file
  // size; logs what it finds and answers whether all was well.
  bool CheckLocations();
  // Why the source stores no more, first match: its free space has run out
  // (out of space); its last save of le.idx failed (for want of room: out of
  // space, else failing disk); its data files' disk is failing; e_StoreOk.
  RDBStoreFailure_e GetStoreFailure() const;
  // The free space of the data files and the files themselves (tests and diagnostics).
  RDBDataSpace_c& GetSpace() { return m_Space; }
  RDBDataFileSet_c& GetDataFiles() { return m_DataFiles; }

  // Insertion (LocalRDBSource.Insert.cpp): entry points into m_Insertion
  // (RDBInsertion_c, which says what each does and how an insertion runs).
  bool InsertIntoRDB(IOBuffer& bytes, RDBLocation* location);
  bool InsertIntoRDB(IOBuffer& bytes, const ResourceID_t& id, const MD5Digest_t& expected);
  // RDBInsertion_c::CheckAndInsert: this source's part of a checked insert.
  RDBInsertOutcome_e CheckAndInsert(const ResourceID_t& id, IOBuffer& bytes, const HTTPBodyDigest_s* digested);

  // Look-ups (LocalRDBSource.Lookup.cpp): the index table's (RDBIndexTable_c,
  // which gives their rules and has the others), under the source lock.
  // The position is written only when found.
  bool FindIndex(const ResourceID_t& id, uint32_t& position);
  RDBLocation* FindLocation(const ResourceID_t& id, uint32_t* position, bool skipDuplicates);
  // These two need IndexPermitResizing.
  RDBLocation* FindLocationAndHash(const ResourceID_t& id, RDBLocalHash** localHash, uint32_t* position,
                                   bool skipDuplicates);
  bool FindEntryWithHash(const ResourceID_t& id, RDBIndex_s** index, RDBLocation** location, RDBLocalHash** localHash,
                         bool skipDuplicates);
  RDBIndexTable_c& GetIndexTable() { return m_Table; }

  // Empties the bundles and the free space; when new vectors are given, takes
  // their storage and hands back the previous index in them; then sizes the
  // index to `count` zeroed placeholder entries (0 unless `resize`). Clears
  // LOCALRDBFLAG_IndicesChanged. False when a vector cannot be sized. Without
  // `zeroed` the entries are left unwritten (the merge overwrites every one it
  // keeps) and their storage asks the kernel for huge pages.
  bool ResetIndices(uint32_t count, bool resize, IndexVector_t* newIndices = nullptr,
                    LocationVector_t* newLocations = nullptr, LocalHashVector_t* newLocalHashes = nullptr,
                    bool zeroed = true);
  // Rebuilds the index by merging the generator's items with it (needs
  // IndexPermitResizing). `count` is the exact number of entries in keep mode,
  // an upper bound in prune mode. Prune: the index holds exactly the items;
  // keep: old entries the generator does not yield stay. False when a vector
  // cannot be sized, when `count` is too small (the previous index is then
  // restored) or when the source shuts down during the walk (the index is then
  // empty). A generator that yields at most `count` items is merged into the
  // index's own storage.
  bool UpdateIndicesFromGenerator(ResourceGenerator& generator, uint32_t count, bool prune, IndexUpdateStats_t& stats);

  // Bringing the index up to date (LocalRDBSource.HashIndex.cpp).
  // Makes the index list exactly the hash index's resources (a pruning walk):
  // kept entries keep their place, changed ones are marked out of date, dropped
  // ones leave and their bytes become free space; the root hash and the
  // bundles become the hash index's. Needs IndexPermitResizing; holds the lock
  // throughout. False, with nothing changed, for a hash index without entries
  // or a failed walk.
  bool UpdateIndicesFromHashIndex(RDBHashIndex_c& hashIndex);

  // Bundles and groups (LocalRDBSource.Bundles.cpp): the first four are
  // RDBBundleSet_c's, under the source lock.
  bool SetBundlesFromHashIndex(const RDBHashIndex_c& hashIndex);
  void ClearBundleGroups();
  void SetBundleGroup(uint32_t group, const String& name, uint8_t enabledByDefault);
  void AddBundleToGroup(uint32_t group, const String& bundleName);
  // Out-of-date entries of the selected bundles (of every bundle when no name
  // matches) lose their stale copy: OutOfDate cleared, file 255.
  void CollectBundleResources(const std::set<String>& selectedBundles);
  // Reconciles this (main) source with a read-only source on a sub-folder:
  // for every key both hold, the copy that serves is the one whose digest
  // matches what this source expects, and the other entry gets Duplicate.
  // Without the other's local hashes its entry is the one marked.
  void MarkDuplicatesWith(LocalRDBSource_c& other);
  // The bundles and their groups (tests and the patch steps), under the source lock.
  RDBBundleSet_c& GetBundleSet() { return m_Bundles; }

  // Prepatches (RDBPrepatchImport_c, reached from LocalRDBSource.Prepatch.cpp).
  // Both need IndexPermitResizing and import into this source's index.
  bool ReadPrePatch(RDBPrePatch_t* prepatch, const String& path);
  using PrepatchProgress_t = RDBPrepatchImport_c::Progress_t;
  void ImportPrepatches(PrepatchProgress_t progress, void* userData);
  // Stores `bytes` after checking them against the MD5 the index wants (over
  // the decompressed bytes of "IOz1"/"IOz2", over the stored form otherwise):
  // into the manager's sources while a manager exists (as its InsertResource), else into
  // this source with the same checks. A refusal marks the location DownloadFailed.
  bool InsertCheckedResource(const ResourceID_t& id, IOBuffer& bytes);

  // Queueing missing resources (LocalRDBSource.Queue.cpp). Both need
  // IndexPermitResizing and hold the source lock throughout.
  // Queues what the selected bundles, the language (a two-letter code, or none)
  // and the quality variants call for of the missing and out-of-date entries:
  // a binary patch where the hash index offers one for the stored copy, else a
  // whole download for entries marked for it; then the packs. Always true.
  bool QueueMissingResources(RDBHashIndex_c& hashIndex, const char* language, const std::set<String>& selectedBundles);
  // Queues each pack once, on its first member that is missing or out of date; then shuffles the pending downloads.
  bool QueuePackDownloads(RDBHashIndex_c& hashIndex);
  // The entries QueueMissingResources with the same selection would fetch
  // that are still missing or out of date (pack members; selected entries
  // with flag 0x01 or a patch offer): their number; with `queue` each is
  // asked for once more as a whole download, its DownloadFailed mark cleared
  // first.
  uint32_t RequeueMissingResources(RDBHashIndex_c& hashIndex, const char* language,
                                   const std::set<String>& selectedBundles, bool queue);
  // Where the source sends its downloads (the queueing, the patches, the packs and
  // the request service); null restores the default route. Tests only.
  void SetDownloadQueue(RDBDownloadQueue_c* queue);
  RDBDownloadQueue_c& GetDownloadQueue();

  // Resource patches (LocalRDBSource.Patch.cpp). Needs IndexPermitResizing.
  // Turns the stored copy into the version the index wants with a VCDIFF
  // delta: the copy must have the stored digest, the result the wanted one,
  // and the result is stored through InsertCheckedResource. The result may not
  // grow past the data-file size. False, with the copy and the index
  // unchanged, for any failure.
  bool ApplyResourcePatch(const ResourceID_t& id, IOBuffer& patch);

  // Rebuilding the index from the data files (RDBRebuild_c, reached from
  // LocalRDBSource.Rebuild.cpp). Both hold the source lock throughout.
  using RebuildProgress_t = RDBRebuild_c::Progress_t;
  using RecoveredMap_t = RDBRebuild_c::RecoveredMap_t;
  // RDBRebuild_c::RebuildIndex over this source's folder and index. Needs IndexPermitResizing.
  bool RebuildIndex(bool compact, RebuildProgress_t progress, void* context);
  // RDBRebuild_c::UpdateSpaceValuesInDataFiles over this source's index.
  void UpdateSpaceValuesInDataFiles(RebuildProgress_t progress, void* context, uint64_t total);

  const String& GetFolder() const { return m_sFolder; }
  // le.idx and what it holds (header, root hash, version, offsets, save outcome and policy); under the source lock.
  RDBIndexFile_c& GetIndexFile() { return m_IndexFile; }

 protected:
  // Names the thread "Local RDB Source", then runs the base loop.
  int Run() override;

 private:
  // RDBRequestService_c::DecodeLocalResource.
  uint32_t DecodeLocalResource(const ResourceID_t& id, IOBuffer& out, const RDBLocation& location,
                               uint32_t requestFlags);
  // What the rebuild reaches of the source, and the generator over its map (LocalRDBSource.Rebuild.cpp).
  class RebuildTarget_c;
  class ResourceFullGenerator;

  LocalRDBSourceHost_c m_Host{*this};
  MD5Digest_t m_RootHash;
  RDBIndexFileHeader m_RDBIndexFileHeader;
  RDBIndexTable_c m_Table{*this};
  RDBBundleSet_c m_Bundles;
  String m_sFolder;
  // The data files and their space, under the source lock (declared after the folder they name).
  RDBDataFileSet_c m_DataFiles{*this, m_Space, m_Host, m_sFolder};
  RDBDataSpace_c m_Space{*this, m_DataFiles};
  RDBDownloadQueue_c* m_pDownloadQueue = nullptr;
  RDBRequestService_c m_Requests{*this, m_Host, m_DataFiles, m_QueueLock, m_cRequestQueue};
  // le.idx, over the index above (declared after every member it names).
  RDBIndexFile_c m_IndexFile{m_Host,
                             {m_Table.Indices(), m_Table.Locations(), m_Table.LocalHashes(), m_Bundles.GetBundles(),
                              m_RootHash, m_RDBIndexFileHeader, m_sFolder}};
  RDBInsertion_c m_Insertion{*this, m_Host, m_Table, m_DataFiles, m_Space, m_IndexFile};
  // The index and what is reset with it, for the resets and the generator walk.
  RDBIndexParts_t m_IndexParts{*this, m_Table, m_Bundles.GetBundles(), m_Space, m_DataFiles, m_RDBIndexFileHeader};
};

// Notifier of a resource-pack download (user data: the local source): inserts
// the members the index still needs. 0 done, 1 retry (bad or truncated body),
// 2 failed transfer.
int OnResourcePackDownloaded(HTTPTask_s* task);

// Notifier of a resource-patch download (user data: a ResourcePatchTaskData_t,
// freed here once the task has ended): applies the patch, and falls back to a
// whole download when the transfer failed or the patch does not apply. 1 when
// the body does not decompress (the task then fails and comes back here), else 0.
int OnResourcePatchDownloaded(HTTPTask_s* task);
