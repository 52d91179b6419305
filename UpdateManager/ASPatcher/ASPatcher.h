#pragma once
// The patcher object: the one place where the interface movie and the rest of
// the update manager meet. It holds what the movie shows (status line,
// progress, download size, licence and patch-notes pages, banners, bundle
// choices). The patch thread (through PatchRunHost_i, ASPatcher.RunHost.cpp)
// and the download manager's completion threads write it through the setters
// below, each under m_Lock, a recursive lock; the per-frame tick on the main
// thread holds m_Lock for its whole run.
//
// Invariants: s_Instance names the object from the end of its construction to
// the start of its destruction. Once m_bFatalError is set it stays set, and the
// status line and the progress no longer change. Every fraction stored is in
// [0, 1]. The download manager is shut down before the object is destroyed (its
// page notifiers hold the object as user data), and so is the patch thread.

#include <oneapi/tbb/concurrent_queue.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "CoreGUIToolkit/Scaleform/ObsoleteActionScriptClass.h"
#include "CorePtr/Ptr.h"
#include "CorePtr/PtrTarget.h"
#include "CoreSignals/SignalBase.h"
#include "CoreString/String.h"
#include "CoreTech/CoreTask/ThreadMutex.h"
#include "CoreUtils/EventTimer.h"
#include "UpdateManager/ASPatcher/PatcherWindow.h"
#include "UpdateManager/ASPatcher/Selections.h"
#include "UpdateManager/PatchThread/PatchRunHost.h"

struct HTTPTask_s;

// The sound played when patching is done: an engine path. Any thread.
using PatcherSoundHook_t = void (*)(const char* pzPath);

// The patch thread's requests that the movie makes. The patch thread installs it;
// without one the requests are dropped.
class PatcherPatchRequests_i {
 public:
  virtual ~PatcherPatchRequests_i() = default;
  virtual void RequestValidateRDB(bool bCompact) = 0;
  virtual void RequestRestartDownload() = 0;
};

// Opens a web address outside the program; 0 or the error code. Main thread.
using PatcherURLOpener_t = int (*)(const String& cURL);

// The script class "Patcher": its fifty functions are registered on the class's
// interface by the constructor, in table order; the movie reaches them through
// the external interface once the class is registered with the movie binding.
class ASPatcher : public ObsoleteActionScriptClass {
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
    bool m_bShowEULAChanged = false;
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
  // The window serves the window functions and the screen's modes (null: no
  // window; the pump's screen, and Cancel posts a close for no window).
  explicit ASPatcher(PatcherWindow_i* pWindow = nullptr);
  // Clears s_Instance first; stops the tick and releases queued banners.
  ~ASPatcher() override;
  ASPatcher(const ASPatcher&) = delete;
  ASPatcher& operator=(const ASPatcher&) = delete;

  static ASPatcher* GetInstance() { return s_Instance.load(std::memory_order_acquire); }
  // Makes the patch run report to the patcher object of the moment (PatchRunHost_i);
  // the constructor calls it.
  static void InstallPatchRunHost();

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
  // The id of the first fatal error reported in this process; 0 for none.
  static uint32_t GetFirstFatalError() { return s_nFirstFatal.load(std::memory_order_acquire); }
  // Headless there is no player to close the window after a fatal error: with
  // `bHeadless` and a fatal error reported, asks the main loop to end with
  // FatalExitCode of the first one (the index is saved on the way out). True when asked.
  static bool QuitAfterFatalWhenHeadless(bool bHeadless);
  // Tests only.
  static void ResetFatalReportedForTests() {
    s_bFatalReported.store(false);
    s_nFirstFatal.store(0);
  }

  // ---- Other state ----
  void SetValidatingRDB(bool bRunning);
  void RestoreRDBStatus();
  void NotifyBundleGroupsUpdated();
  // Creates or deletes "PatcherState.bin" in the installation folder; true requests the licence.
  // A change reaches the movie on the next tick (SignalShowEULAFlagChanged).
  void SetShowEULAFlag(bool bShow);
  // The movie's read of the flag: it then knows the licence has to be accepted.
  bool GetShowEULAFlag();
  // True once the licence request has completed (well or not); queues it once per run.
  bool RequestEULA();
  // Download manager's thread.
  void AddBanner(const Ptr_c<BannerNode>& pBanner);

  Snapshot_s TakeSnapshot();
  ThreadMutex_c& GetLock() { return m_Lock; }

  // ---- The movie's functions, in registration order (main thread) ----
  // Index arguments are compared as unsigned: a negative one is out of range,
  // and out of range gives the empty text, 0 or false and changes nothing.
  bool GetPatchStarted() { return m_bPatchStarted; }
  double GetProgress();
  String GetTotalDownloadSize();
  // GetShowEULAFlag, RequestEULA: above.
  String GetEULAText();
  int GetLanguageCount();
  String GetLanguageName(int nIndex);
  String GetLanguageCode(int nIndex);
  int GetLanguageSelection();
  void SelectLanguage(int nIndex);
  int GetAudioLanguageCount();
  String GetAudioLanguageName(int nIndex);
  int GetAudioLanguageSelection();
  void SelectAudioLanguage(int nIndex);
  bool CheckForDirectX11Hardware();
  int GetScreenResX();
  int GetScreenResY();
  int GetDisplayModeCount();
  int GetDisplayModeWidth(int nIndex);
  int GetDisplayModeHeight(int nIndex);
  int GetScreenModeSelection();
  void SelectScreenMode(int nIndex);
  // Named settings: an unknown name reads as the empty value and is not set.
  int GetOptionIPointX(const String& cName);
  int GetOptionIPointY(const String& cName);
  void SetOptionIPoint(const String& cName, int nX, int nY);
  bool GetOptionBool(const String& cName);
  void SetOptionBool(const String& cName, bool bValue);
  int GetOptionInt(const String& cName);
  void SetOptionInt(const String& cName, int nValue);
  String GetOptionString(const String& cName);
  void SetOptionString(const String& cName, const String& cValue);
  int GetBundleCount();
  String GetBundleName(unsigned int nIndex);
  bool IsBundleSelected(unsigned int nIndex);
  bool IsBundleMandatory(unsigned int nIndex);
  void ActivateBundle(unsigned int nIndex, bool bSelected);
  // Closes the window; the launch request stays as it is.
  void Cancel();
  // Clears the licence flag, requests the launch and closes the window.
  void StartGame();
  // Only http:// and https:// addresses (any case) are opened.
  void ShowExternalURL(const String& cURL);
  void BeginMoveWindow();
  void EndMoveWindow();
  void MoveWindow(int nDX, int nDY);
  void MinimizeWindow();
  void ValidateRDB(bool bCompact);
  unsigned int GetBannerCount();
  String GetBannerPath(unsigned int nIndex);
  String GetBannerTargetURL(unsigned int nIndex);
  float GetBannerDisplayTime(unsigned int nIndex);
  void RestartDownload();

  // ---- Selections ----
  // The offered languages from the text database's, and the full-screen modes
  // from the window's (both at construction).
  void BuildLanguageLists();
  void BuildDisplayModeList();
  // Patch thread, before it selects the resources: this run's choices of
  // optional groups go into "SelectedBundleGroups"; the movie hears of it.
  // fnThen runs under the same lock as the choices, so that a read and write
  // of the setting there loses no choice the player makes meanwhile.
  void ApplySelectedBundleGroups(const std::function<void()>& fnThen = {});
  // Copies the local database's bundle groups for the main thread (any thread
  // but the main thread's movie calls; NotifyBundleGroupsUpdated does it too).
  void RefreshBundleGroups();
  const std::vector<LanguageChoice_t>& GetLanguages() const { return m_cLanguages; }
  const std::vector<PatcherDisplayMode_s>& GetDisplayModes() const { return m_cDisplayModes; }

  // ---- Notifiers of the two pages (completion threads) ----
  static int OnEULADownloaded(HTTPTask_s* pTask);
  static int OnPatchNotesDownloaded(HTTPTask_s* pTask);

  // ---- Hooks ----
  static void SetProgressSource(PatcherProgressSource_i* pSource);
  // Null restores the default, which plays the file with the sound player.
  static void SetSoundHook(PatcherSoundHook_t fnHook);
  static void SetPatchRequests(PatcherPatchRequests_i* pRequests);
  // Null restores the default, which starts "xdg-open" with the address.
  static void SetURLOpener(PatcherURLOpener_t fnOpener);
  static int OpenURLWithDesktop(const String& cURL);

  static constexpr const char* k_pzPatchingDoneSound = "Data/data/gui_patching_done.wav";
  static constexpr const char* k_pzStateFileName = "PatcherState.bin";

  // The page URLs: the endpoint followed by the fixed query, every value percent-encoded.
  static String BuildEULAURL(const String& cEndpoint, const String& cRevision);
  static String BuildPatchNotesURL(const String& cEndpoint);

 private:
  void QueuePatchNotes();
  void RegisterFunctions();
  static String GetStateFilePath();
  BundleGroupSnapshot_s GetBundleGroupSnapshot();
  // Under m_Lock: the choice of an optional group in "SelectedBundleGroups".
  static void WriteBundleChoice(const String& cGroup, bool bSelected);

  static std::atomic<ASPatcher*> s_Instance;
  static std::atomic<bool> s_bFatalReported;
  static std::atomic<uint32_t> s_nFirstFatal;

  ThreadMutex_c m_Lock;
  PatcherWindow_i* m_hWnd = nullptr;  // never null
  String m_sStatusText;
  String m_sPatchNotes;
  String m_sEULAText;
  String m_sDownloadSize;
  bool m_bStatusTextChanged = false;
  bool m_bPatchNotesChanged = false;
  bool m_bShowEULA = false;
  // The flag's value as the movie last learned it (GetShowEULAFlag or the tick's
  // flag signal), and whether the tick still has to tell it.
  bool m_bShowEULAShown = false;
  bool m_bShowEULAChanged = false;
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
  std::vector<LanguageChoice_t> m_cLanguages;
  std::vector<LanguageChoice_t> m_cAudioLanguages;
  std::vector<String> m_cAllowedLanguages;
  String m_sEULARevision;
  uint32_t m_nLanguageSelection = 0;
  uint32_t m_nAudioLanguageSelection = 0;
  std::vector<PatcherDisplayMode_s> m_cDisplayModes;
  uint32_t m_nScreenModeSelection = 0;
  tbb::concurrent_queue<Ptr_c<BannerNode>> m_BannerQueue;
  std::vector<Ptr_c<BannerNode>> m_cBanners;  // main thread only
  // The player's bundle choices of this run, by group name, so that a groups
  // list read again in another order keeps each tick on its group; a choice
  // for an index that names no group is kept by index.
  std::map<String, bool> m_cBundleChoices;
  std::map<uint32_t, bool> m_cUnlistedBundleChoices;
  // The main thread's copy of the bundle groups; a leaf lock, held for copies only.
  std::mutex m_BundleGroupsLock;
  BundleGroupSnapshot_s m_cBundleGroups;
};

// The progress line of one tick: "R/T  -  done/added[  -  speed or Unpacking]  -  hh:mm:ss".
// Empty with fraction 1 when nothing is expected, 0 when nothing has arrived.
// The fraction is clamped to [0, 1].
void BuildPatcherProgressLine(const PatcherDownloadStatistics_s& cStatistics, String& o_cLine, float& o_fFraction);
