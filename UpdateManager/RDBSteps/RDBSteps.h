#pragma once
// The resource-database steps of a patch run: the choice of the hash index
// (current, by difference or whole) and its two download notifiers, the bundle
// groups and the player's choice of them, the queueing of missing resources
// and the validation of the local database.
//
// Threads: the steps run on the patch thread; LoadBundleGroups also on a
// completion thread; the notifiers on the completion threads (one at a time)
// while the patch thread waits in e_PatchThreadDownloadingIndex. The bundle
// groups of the local source change only under the source lock, so a reader that
// copies them under that lock never sees a half-loaded list. The pending fatal
// id is an atomic: it is set by one notifier run and read by the next.
//
// Errors of the whole-index download that a retry may cure (wrong digest, an
// unreadable index, a local index that cannot follow) are only logged while the
// download is retried; the first of them is raised when the download is given up.

#include <atomic>
#include <cstdint>
#include <functional>
#include <set>
#include <vector>

#include "CoreResourceDatabase/LocalRDBSource.h"
#include "CoreString/String.h"
#include "CoreUtils/Message.h"
#include "UpdateManager/PatchThread/PatchThread.h"

class HTTPManager_c;
struct HTTPTask_s;

// Task flags of the downloads queued here.
enum RDBStepTaskFlags_e : uint32_t {
  k_nFullIndexTaskFlags = 64,   // Decompress
  k_nDiffTaskFlags = 194,       // MemoryOnly, Decompress, NoRetry
  k_nDiffIndexTaskFlags = 192,  // Decompress, NoRetry
};

class RDBSteps_c {
 public:
  // A bundle of the local index: its name and whether it is always selected.
  struct IndexBundle_t {
    String m_sName;
    bool m_bAlwaysSelected = false;
  };
  using GroupList_t = std::vector<LocalRDBSource_c::BundleGroup>;
  using IndexBundleList_t = std::vector<IndexBundle_t>;
  // Queues every resource of the hash index that the local source lacks,
  // within the language and the bundle names given.
  using QueueMissing_t = std::function<void(LocalRDBSource_c& cSource, RDBHashIndex_c& cHashIndex,
                                            const String& cLanguage, const std::set<String>& cBundles)>;

  static constexpr const char* k_pzSelectedBundleGroups = "SelectedBundleGroups";
  static constexpr const char* k_pzSelectedBundles = "SelectedBundles";  // the older form, read once

  // `cSteps` gives the preference save and the start and stop of the services;
  // null `pDownloads` means the program's download manager.
  RDBSteps_c(PatchThread_c& cThread, PatchSteps_i& cSteps, HTTPManager_c* pDownloads = nullptr);
  RDBSteps_c(const RDBSteps_c&) = delete;
  RDBSteps_c& operator=(const RDBSteps_c&) = delete;

  // ---- Hash index ----
  // The first of "RDBHash-7", "-6", "-5" and "RDBHash" in the description, as
  // given; empty when none is there.
  String GetRDBHash();
  // Loads the local hash index and compares its digest with the server's.
  // Current: e_StatusPatchingResources and the local index follows it
  // (e_FatalIndexUpdate and Failed when it cannot). Otherwise
  // e_StatusDownloadingFullIndex (Full) or e_StatusDownloadingIndexDiff (Diff).
  HashIndexChoice_e ChooseHashIndex(const String& cRDBHash);
  // Queues the whole index, or the difference and the difference index.
  void QueueHashIndex(HashIndexChoice_e eChoice);
  static int OnFullRDBHashesDownloaded(HTTPTask_s* pTask);
  static int OnDiffRDBHashesDownloaded(HTTPTask_s* pTask);
  static int OnDiffIndexFileDownloaded(HTTPTask_s* pTask);

  // ---- Prepatches, queueing, completion ----
  void ImportPrepatches(PrepatchProgress_t fnProgress);
  // The difference table of the index is loaded by the patch thread before this.
  // A patch index this run did not fetch is used only when it belongs to the
  // level being installed (KeepPatchIndexOfThisLevel).
  void QueueMissingResources(RDBHashIndex_c& cServerHashIndex);
  // What the last queueing selected and is still missing; with `bQueue` asked
  // for once more, whole (LocalRDBSource_c::RequeueMissingResources).
  uint32_t RequeueMissingResources(RDBHashIndex_c& cServerHashIndex, bool bQueue);
  void CollectBundleResources();
  // Null restores the local source's own queueing (tests replace it).
  void SetQueueMissing(QueueMissing_t fnQueue);

  // ---- Bundle groups ----
  // Reads the bundle groups file into the local source; false (groups kept)
  // when the file does not load or there is no local source.
  bool LoadBundleGroups();
  // Turns a complete old choice of bundles into every group chosen; the old
  // preference goes either way.
  void MigrateSelectedBundles();
  // The bundle names selected at the end of the downloads.
  std::set<String> CollectSelectedBundles();
  // The selection rules. At queueing a group without a valid choice (2, or no
  // field) follows its default, which is written into the choices; at
  // completion a missing field counts as chosen and nothing is written. Both
  // add every bundle of the index that is always selected.
  static std::set<String> SelectBundlesForQueueing(const GroupList_t& cGroups, const IndexBundleList_t& cBundles,
                                                   Message& io_cChoices);
  static std::set<String> SelectBundlesAtCompletion(const GroupList_t& cGroups, const IndexBundleList_t& cBundles,
                                                    const Message& cChoices);

  // ---- Validation ----
  // Stops the services, rebuilds the local index from the data files
  // (compacting them when asked), starts the services again and reloads the
  // bundle groups; false when the services did not start.
  bool RebuildResourceDatabase(bool bCompact);
  static bool OnValidateRDBProgress(uint64_t nDone, uint64_t nTotal, void* pContext);
  // Tests only: the logical data file size of the rebuilt source (0: the product's).
  static void SetDataFileSizeForTests(uint32_t nBytes) { s_nDataFileSizeForTests.store(nBytes); }

 private:
  int OnFullIndex(HTTPTask_s& cTask);
  int OnDiffIndex(HTTPTask_s& cTask);
  void QueueFullIndex(const String& cRDBHash);
  // "RDB/RDBDiffIndex.bin" stays from one start to the next until a new one
  // replaces it or a run ends up to date. One that does not load is deleted; so
  // is an earlier run's whose patches lead to digests the index does not have
  // (its table is then emptied).
  void KeepPatchIndexOfThisLevel(RDBHashIndex_c& cServerHashIndex);
  // Copies of the groups and the index's bundles, taken under the source lock.
  void CopyBundles(LocalRDBSource_c& cSource, GroupList_t& o_cGroups, IndexBundleList_t& o_cBundles);
  void StorePreference(const char* pzName, const Message& cValue);
  HTTPManager_c& Downloads();

  PatchThread_c& m_cThread;
  PatchSteps_i& m_cSteps;
  HTTPManager_c* m_pDownloads;
  QueueMissing_t m_fnQueueMissing;
  std::set<String> m_cQueuedBundles;                       // the selection of the last queueing (patch thread)
  String m_sServerHash;                                    // S of the last choice (patch thread, before the downloads)
  String m_sLocalHash;                                     // L of the last choice
  std::atomic<PatchFatal_e> m_ePendingFatal{e_FatalNone};  // first retried error of the whole index
  std::atomic<bool> m_bPatchIndexFetched{false};           // this check's "rdb/diffidx/" download arrived
  static inline std::atomic<uint32_t> s_nDataFileSizeForTests{0};
};
