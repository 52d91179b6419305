#pragma once
// The patch thread: one patch run, from the patch description to an
// up-to-date client, as a state machine on a thread of its own. Each pass does
// the current state's step and then sleeps on the wake event for at most the
// pass wait (1000 ms). Download notifiers on the download manager's completion
// threads ("HTTP Completion") report their outcome, which stores the next state
// and wakes the thread, so the next pass starts at once.
//
// The single steps of a run (description, servers, configuration, file scan,
// hash index, bundle groups, validation) are PatchSteps_i's; the download
// manager is reached through PatchDownloads_i. This class owns the order:
// steps and notifiers report a PatchRunOutcome_e, and the one transition table
// in PatchThread.cpp turns each outcome into the next state and says whether
// the thread is woken. Nothing else writes the state (tests set it up with
// SetStateForTests).
//
// Invariants: the state is only ever one of PatchThreadState_e's values. The
// state and the three request flags are atomics, since the main thread, this
// thread and the download manager's completion threads share them; a writer
// stores the value and then signals the wake event where a wake is due. After
// a fatal error the state stays where the failing step left it
// (e_PatchThreadWaiting where the run can still be recovered by a validation).

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

#include "CoreResourceDatabase/RDBHashIndex.h"
#include "CoreString/String.h"
#include "CoreTech/CoreTask/Thread.h"
#include "UpdateManager/Application/PatchRunIds.h"
#include "UpdateManager/Application/UpdateManagerGlobals.h"
#include "UpdateManager/PatchThread/PatchRunHost.h"

// What e_PatchThreadCheckRDB found the server's hash index to be against the local one.
enum HashIndexChoice_e : int32_t {
  e_HashIndexCurrent = 0,  // the local index follows it: import the prepatches next
  e_HashIndexFull = 1,     // download the whole index
  e_HashIndexDiff = 2,     // download the difference
  e_HashIndexFailed = 3,   // the step raised its fatal error itself
};

// What a step or a notifier found; the transition table gives the next state.
enum PatchRunOutcome_e : int32_t {
  // The patch thread's own steps.
  e_OutcomeDescriptionQueued,            // the run started and asked for the description
  e_OutcomeScanBegun,                    // the file scan starts
  e_OutcomeClientFilesGivenUp,           // some client file of the scan was given up
  e_OutcomeClientFilesDone,              // the client files are handled, the downloads idle
  e_OutcomeHashIndexQueued,              // the full index or its difference is being downloaded
  e_OutcomeImportBegun,                  // the prepatch import starts
  e_OutcomeImportDone,                   // the prepatches are in
  e_OutcomeResourcesQueued,              // the missing resources are queued
  e_OutcomeDownloadRestarted,            // the services run again for a new bundle choice
  e_OutcomeDownloadsEnded,               // every resource download has ended
  e_OutcomeServicesFailed,               // the services did not start again
  e_OutcomeValidationBegun,              // the validation of the resource database starts
  e_OutcomeValidated,                    // the validation is done and the description is there
  e_OutcomeValidatedWithoutDescription,  // the validation is done before any description arrived
  // Steps and notifiers on other threads, through Report.
  e_OutcomeDescriptionFailed,   // the description was not obtained or failed its check
  e_OutcomePatcherQueued,       // a new patcher is being downloaded
  e_OutcomePatcherRefused,      // the new patcher failed its digest just before its start
  e_OutcomeServerConfigQueued,  // the server configuration is being downloaded
  e_OutcomeServerConfigFailed,  // the server configuration failed its check or did not load
  e_OutcomeServerConfigured,    // the server configuration is loaded
  e_OutcomeClientFilesHandled,  // the quick scan verified the files, or the server's list was processed
  e_OutcomeCount
};

// Progress of the prepatch import: (resources done, total, bytes done, total);
// false aborts the import.
using PrepatchProgress_t =
    std::function<bool(uint32_t nDone, uint32_t nTotal, uint64_t nBytesDone, uint64_t nBytesTotal)>;

// The download manager as the patch thread uses it.
class PatchDownloads_i {
 public:
  virtual ~PatchDownloads_i() = default;
  // Pending and running tasks of both queues; pages and banners never count (their
  // transfers keep their own retries and hold no wait of the run).
  virtual int GetTaskCount() = 0;
  virtual void ResetStatistics() = 0;
  // Downloads given up since the last reset; pages and banners never count.
  virtual uint32_t GetFilesFailed() = 0;
  virtual uint64_t GetBytesTotal() = 0;
  // `event` is signalled whenever the last task ends (null: no more).
  virtual void SetIdleWake(AutoResetEvent* event) { (void)event; }
};

// The steps of a run that the patch thread orders. Each runs on the thread
// that calls it (the patch thread unless a line says otherwise).
class PatchSteps_i {
 public:
  virtual ~PatchSteps_i() = default;
  virtual void SavePreferences() = 0;
  // Queues "PatchInfoClient.txt"; its notifier reports what came of it.
  virtual void QueuePatchDescription() = 0;
  // The quick scan of the special files; true when it verified them (it
  // reported e_OutcomeClientFilesHandled).
  virtual bool InitQuickScan(const String& cListPath, const String& cRootHash, const SpecialFiles_t& cFiles) = 0;
  // Queues the server's client-file list; its notifier reports
  // e_OutcomeClientFilesHandled once the client files are queued.
  virtual void InitNormalScan(const String& cListPath, const String& cRootHash) = 0;
  // e_PatchThreadCheckRDB with the downloads idle: false when some client file of the scan
  // was given up (the kept client-file list then stays).
  virtual bool FinishClientFiles() { return true; }
  // The server's resource-database hash ("RDBHash" of the description), empty when absent.
  virtual String GetRDBHash() = 0;
  // Reloads the bundle groups file (also on a completion thread).
  virtual void LoadBundleGroups() = 0;
  // Compares the hash index with the server's hash; may raise a fatal error and answer Failed.
  virtual HashIndexChoice_e ChooseHashIndex(const String& cRDBHash) = 0;
  // Queues the full index or its difference; the notifiers continue the run.
  virtual void QueueHashIndex(HashIndexChoice_e eChoice) = 0;
  // Imports the prepatch files into the local database, reporting progress.
  virtual void ImportPrepatches(PrepatchProgress_t fnProgress) = 0;
  // Applies the player's bundle choices, then queues every missing resource.
  virtual void QueueMissingResources(RDBHashIndex_c& cServerHashIndex) = 0;
  // Reconciles the local index with the selected bundles.
  virtual void CollectBundleResources() = 0;
  // The resources the last queueing selected that are still missing; with
  // `bQueue` each is asked for once more as a whole download.
  virtual uint32_t RequeueMissingResources(RDBHashIndex_c&, bool) { return 0; }
  // Why the local database stores no more (e_StoreOk: it still does).
  virtual RDBStoreFailure_e GetStoreFailure() { return e_StoreOk; }
  // Drops every queued and running download.
  virtual void StopDownloads() {}
  // Saves the local indices (forced: at once, waiting for the source). The
  // fatal error of a save that could not write le.idx (e_FatalOutOfDiskSpace
  // without room, else e_FatalIndexUpdate), also of an earlier one no save has
  // mended since, and e_FatalIndexUpdate once the data files' disk is failing;
  // e_FatalNone otherwise.
  virtual PatchFatal_e SaveIndices(bool bForce) = 0;
  // Stops the download and resource managers, rebuilds the local index from
  // the data files (compacting them when asked) and starts the services again;
  // false when they did not start (no local source afterwards).
  virtual bool RebuildResourceDatabase(bool bCompact) = 0;
  // Stops the download manager and the resource manager, forgets the local
  // source and resets the statistics.
  virtual void ShutdownServices() = 0;
  // Starts the download manager, the resource manager and the local source; false when they did not start.
  virtual bool SelectPatchServer() = 0;
  virtual void WriteStatusFile(int32_t nState) = 0;
  virtual void DeleteStatusFile() = 0;
};

class PatchThread_c : public Thread_c {
 public:
  static constexpr int32_t k_nPassWaitMs = 1000;
  static constexpr const char* k_pzThreadName = "Patcher Utility Thread";

  PatchThread_c();
  ~PatchThread_c() override;

  // The steps and the download manager of the run; null restores the defaults
  // (no steps: the run-state file alone is kept, and such a run waits in
  // e_PatchThreadWaiting; the program's download manager). Before the start.
  void SetSteps(PatchSteps_i* pSteps);
  void SetDownloads(PatchDownloads_i* pDownloads);
  // The longest sleep of a pass (tests shorten it).
  void SetPassWaitForTests(int32_t nMs) { m_nPassWaitMs.store(nMs); }

  // ---- Main thread ----
  void SetSpecialFiles(const SpecialFiles_t& cFiles);
  void SetQuickScan(bool bQuick);
  void SetLocalPatchVersion(const String& cVersion);
  String GetLocalPatchVersion();
  // A validation at the next pass that looks at it; the next file scan is a
  // normal one and the run state becomes "Unpatched". Does not wake the thread.
  void RequestValidateRDB(bool bCompact);
  void RequestRestart();

  // ---- Any thread ----
  PatchThreadState_e GetState() const { return m_eState.load(std::memory_order_acquire); }
  // A step's or a notifier's outcome: the transition table's next state,
  // with a wake where the table has one.
  void Report(PatchRunOutcome_e eOutcome);
  // Tests only: starts the machine in `eState`.
  void SetStateForTests(PatchThreadState_e eState, bool bWake = false);
  bool IsValidateRequested() const { return m_bValidateRequested.load(); }
  bool IsRestartRequested() const { return m_bRestartRequested.load(); }
  bool GetQuickScan();

  // The patch description's key=value pairs (written by its notifier).
  void SetPatchInfo(std::map<String, String> cPatchInfo);
  bool GetPatchInfoValue(const String& cKey, String& o_cValue);
  std::map<String, String> GetPatchInfo();

  // Reloads the bundle groups through the steps (the server configuration's notifier).
  void LoadBundleGroups() { m_pSteps->LoadBundleGroups(); }

  // The local index follows the server's hash index: e_PatchThreadUpdatingIndices,
  // the prepatch import, then e_PatchThreadQueueResources (the patch thread, or a
  // completion thread from a hash-index notifier).
  void OnHashIndexUpdated();
  // Stops the services and starts them again for a new bundle choice; false
  // when they did not start (e_FatalIndexUpdate raised, e_PatchThreadWaiting).
  bool RestartDownload();
  // The validation of the resource database: e_PatchThreadValidating while it
  // runs, then e_PatchThreadCheckFiles (e_PatchThreadStart when no description had
  // arrived); e_FatalIndexUpdate and e_PatchThreadWaiting when the services did
  // not start again.
  void ValidateRDB(bool bCompact);

  RDBHashIndex_c& GetServerHashIndex() { return m_cServerHashIndex; }

  // True when the game may start after the loop: the run is done and no fatal
  // error was reported.
  bool MayLaunchGame() const;

  // One pass of the loop without the wait (tests drive the machine with it).
  void RunPass();

 protected:
  int Run() override;

 private:
  // The one writer of the state: the transition table's entry for `eOutcome`.
  void Transition(PatchRunOutcome_e eOutcome);
  void UpdateIndices();
  bool OnPrepatchImportProgress(uint32_t nDone, uint32_t nTotal, uint64_t nBytesDone, uint64_t nBytesTotal);

  void StepWaiting();
  void StepStart();
  void StepCheckFiles();
  void StepCheckRDB();
  void StepQueueResources();
  void StepDownloading();
  void StepDone();
  bool DownloadsIdle() { return m_pDownloads->GetTaskCount() == 0; }
  // The end of e_PatchThreadDownloading: fatal `eFatal` (none: the patching is
  // done), then e_PatchThreadDone.
  void FinishDownloading(PatchFatal_e eFatal);

  PatchSteps_i* m_pSteps;
  PatchDownloads_i* m_pDownloads;
  std::atomic<int32_t> m_nPassWaitMs{k_nPassWaitMs};

  std::mutex m_DataLock;  // guards the version, the description and the special files
  String m_sLocalPatchVersion;
  std::map<String, String> m_cPatchInfo;
  std::atomic<PatchThreadState_e> m_eState{e_PatchThreadStart};
  // The patch thread's, and the hash-index notifiers' in e_PatchThreadDownloadingIndex.
  RDBHashIndex_c m_cServerHashIndex;
  SpecialFiles_t m_SpecialFiles;
  std::atomic<bool> m_bValidateRequested{false};
  std::atomic<bool> m_bValidateCompact{false};
  std::atomic<bool> m_bRestartRequested{false};
  bool m_bMissingRequeued = false;  // e_PatchThreadDownloading asked once more for what is still missing (patch thread)
};

extern PatchThread_c g_PatchThread;

// The download manager of the program.
class PatchDownloadsHTTP_c : public PatchDownloads_i {
 public:
  int GetTaskCount() override;
  void ResetStatistics() override;
  uint32_t GetFilesFailed() override;
  uint64_t GetBytesTotal() override;
  void SetIdleWake(AutoResetEvent* event) override;
};

// The progress line's source for the patcher object: the download manager's
// statistics while it runs and g_PatchThread is in e_PatchThreadCheckRDB,
// e_PatchThreadDownloadingIndex, e_PatchThreadDownloading or e_PatchThreadSelfUpdate.
class PatchProgressSource_c : public PatcherProgressSource_i {
 public:
  bool IsDownloadPhase() override;
  void GetStatistics(PatcherDownloadStatistics_s& o_cStatistics) override;
};
