#pragma once
// The patcher object: the one place where the interface movie and the rest of
// the update manager meet. It holds what the movie shows (status line,
// progress, download size, licence and patch-notes pages, banners, bundle
// choices). The patch thread and the download manager's thread write it
// through the setters below, each under m_Lock, a recursive lock; the per-frame
// tick on the main thread holds m_Lock for its whole run.
//
// Invariants: s_Instance names the object from the end of its construction to
// the start of its destruction. Once m_bFatalError is set it stays set, and the
// status line and the progress no longer change. Every fraction stored is in
// [0, 1]. The download manager is shut down before the object is destroyed (its
// page notifiers hold the object as user data), and so is the patch thread.

#include <oneapi/tbb/concurrent_queue.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <vector>

#include "CorePtr/Ptr.h"
#include "CorePtr/PtrTarget.h"
#include "CoreSignals/SignalBase.h"
#include "CoreString/String.h"
#include "CoreTech/CoreTask/ThreadMutex.h"
#include "CoreUtils/EventTimer.h"

struct HTTPTask_s;

// A banner the download manager has fetched: its image (relative to
// "Data/GUI/Default/Flash/", beginning "Banners/"), its target and its display time.
class BannerNode : public PtrTarget_c {
 public:
  String m_sImagePath;
  String m_sTargetURL;
  float m_fDisplayTime = 0.0f;  // seconds
};

// What the progress line is built from: the download manager's statistics.
struct PatcherDownloadStatistics_s {
  uint64_t m_nBytesTotal = 0;
  uint64_t m_nBytesReceived = 0;
  uint32_t m_nFilesCompleted = 0;
  uint32_t m_nFilesAdded = 0;
  uint32_t m_nSpeed = 0;          // smoothed bytes per second
  uint32_t m_nTimeRemaining = 0;  // estimated seconds
};

// What the tick reads of the rest of the program. The patch thread installs
// it; without one no progress line is built.
class PatcherProgressSource_i {
 public:
  virtual ~PatcherProgressSource_i() = default;
  // True when the services run and the patch thread is in a download state
  // (4, 6, 9 or 10).
  virtual bool IsDownloadPhase() = 0;
  virtual void GetStatistics(PatcherDownloadStatistics_s& o_cStatistics) = 0;
};

// The sound played when patching is done: an engine path. Any thread.
using PatcherSoundHook_t = void (*)(const char* pzPath);

// The movie binding's script-class base joins with the patcher functions;
// until then the object is a signal target of its own frame timer.
class ASPatcher : public SignalTarget {
 public:
  // What a tick would hand to the movie: the fields and their dirty flags.
  struct Snapshot_s {
    String m_sStatusText;
    String m_sPatchNotes;
    String m_sEULAText;
    String m_sDownloadSize;
    String m_sProgressText;
    float m_fProgress = 0.0f;
    bool m_bStatusTextChanged = false;
    bool m_bPatchNotesChanged = false;
    bool m_bShowEULA = false;
    bool m_bEULARequested = false;
    bool m_bEULAReceived = false;
    bool m_bEULATextChanged = false;
    bool m_bDownloadSizeChanged = false;
    bool m_bRDBStatus = true;
    bool m_bRDBStatusChanged = false;
    bool m_bProgressChanged = false;
    bool m_bFatalError = false;
    bool m_bPatchingDoneChanged = false;
    bool m_bValidatingRDB = false;
    bool m_bValidatingRDBChanged = false;
    bool m_bBundleGroupsChanged = false;
  };

  // Queues the patch-notes page, reads the allowed languages and the licence
  // revision, and requests the licence page when "PatcherState.bin" exists.
  // A second instance is reported and then replaces the first in s_Instance.
  explicit ASPatcher(void* hWnd = nullptr);
  // Clears s_Instance first; stops the tick and releases queued banners.
  ~ASPatcher() override;
  ASPatcher(const ASPatcher&) = delete;
  ASPatcher& operator=(const ASPatcher&) = delete;

  static ASPatcher* GetInstance() { return s_Instance.load(std::memory_order_acquire); }

  // ---- The per-frame tick (main thread) ----
  void EmitSignals();

  // ---- Status, progress, fatal errors (any thread) ----
  // Text id of group 14000 (0: the empty text), looked up before the lock is taken.
  void SetStatusText(uint32_t nId);
  void SetStatusString(const String& cText);
  // The fraction is clamped to [0, 1].
  void SetProgress(float fFraction, const String& cText);
  // Formats the count; not blocked by a fatal error.
  void SetTotalDownloadSize(uint64_t nBytes);
  // The progress line of a download state, from the progress source (main thread).
  void BuildProgressText();
  // The completion sound, status 1, full progress and the done signal; with
  // login arguments also the launch request, the licence flag cleared and a quit.
  void PatchingDone();
  // Text id 100 to 120: the status line shows it and everything freezes; a
  // silent report is sent once per run.
  void FatalError(uint32_t nId);
  bool HasFatalError();
  // True once any patcher object has reported a fatal error in this process
  // (read after the object is gone, by the game launch).
  static bool WasFatalErrorReported() { return s_bFatalReported.load(std::memory_order_acquire); }
  // Tests only.
  static void ResetFatalReportedForTests() { s_bFatalReported.store(false); }

  // ---- Other state ----
  void SetValidatingRDB(bool bRunning);
  void RestoreRDBStatus();
  void NotifyBundleGroupsUpdated();
  // Creates or deletes "PatcherState.bin" in the installation folder; true requests the licence.
  void SetShowEULAFlag(bool bShow);
  bool GetShowEULAFlag();
  // True once the licence request has completed (well or not); queues it once per run.
  bool RequestEULA();
  // Download manager's thread.
  void AddBanner(const Ptr_c<BannerNode>& pBanner);

  Snapshot_s TakeSnapshot();
  bool GetPatchStarted() const { return m_bPatchStarted; }
  ThreadMutex_c& GetLock() { return m_Lock; }

  // ---- Notifiers of the two pages (download manager's thread) ----
  static int OnEULADownloaded(HTTPTask_s* pTask);
  static int OnPatchNotesDownloaded(HTTPTask_s* pTask);

  // ---- Hooks ----
  static void SetProgressSource(PatcherProgressSource_i* pSource);
  // Null restores the default, which plays the file with the sound player.
  static void SetSoundHook(PatcherSoundHook_t fnHook);

  static constexpr const char* k_pzPatchingDoneSound = "Data/data/gui_patching_done.wav";
  static constexpr const char* k_pzStateFileName = "PatcherState.bin";

  // The page URLs: the endpoint followed by the fixed query, every value percent-encoded.
  static String BuildEULAURL(const String& cEndpoint, const String& cRevision);
  static String BuildPatchNotesURL(const String& cEndpoint);

 private:
  void QueuePatchNotes();
  static String GetStateFilePath();

  static std::atomic<ASPatcher*> s_Instance;
  static std::atomic<bool> s_bFatalReported;

  ThreadMutex_c m_Lock;
  void* m_hWnd = nullptr;
  String m_sStatusText;
  String m_sPatchNotes;
  String m_sEULAText;
  String m_sDownloadSize;
  bool m_bStatusTextChanged = false;
  bool m_bPatchNotesChanged = false;
  bool m_bShowEULA = false;
  bool m_bEULARequested = false;
  bool m_bEULAReceived = false;
  bool m_bEULATextChanged = false;
  bool m_bDownloadSizeChanged = false;
  bool m_bRDBStatus = true;
  bool m_bRDBStatusChanged = false;
  bool m_bPatchStarted = false;  // main thread only
  float m_fProgress = 0.0f;
  String m_sProgressText;
  bool m_bProgressChanged = false;
  EventTimer m_FrameTimer{Variant(int32_t(0))};
  bool m_bFatalError = false;
  bool m_bPatchingDoneChanged = false;
  bool m_bValidatingRDBChanged = false;
  bool m_bValidatingRDB = false;
  bool m_bBundleGroupsChanged = false;
  std::vector<String> m_cAllowedLanguages;
  String m_sEULARevision;
  tbb::concurrent_queue<Ptr_c<BannerNode>> m_BannerQueue;
  std::vector<Ptr_c<BannerNode>> m_cBanners;
  std::map<uint32_t, bool> m_cBundleChoices;
};

// The progress line of one tick: "R/T  -  done/added[  -  speed or Unpacking]  -  hh:mm:ss".
// Empty with fraction 1 when nothing is expected, 0 when nothing has arrived.
// The fraction is clamped to [0, 1].
void BuildPatcherProgressLine(const PatcherDownloadStatistics_s& cStatistics, String& o_cLine, float& o_fFraction);
