#pragma once
// What a patch run and the window tell each other. The run reports to the
// window through PatchRunHost_i, from any thread: the interface object
// installs its host at start-up, and PatchRunReport.h's functions are the
// run's only way to it. Without a host (no window, or tests that construct
// none) the run goes on and nothing is shown. The window reads the download
// progress through PatcherProgressSource_i, which the run implements.
//
// Invariant: an installed host lives to the end of the process (it is a static
// object); SetPatchRunHost replaces it atomically, so a report on another
// thread sees the old host or the new one.

#include <cstdint>
#include <functional>

#include "CorePtr/Ptr.h"
#include "CorePtr/PtrTarget.h"
#include "CoreString/String.h"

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

class PatchRunHost_i {
 public:
  // Text id 100 to 120.
  virtual void FatalError(uint32_t nId) = 0;
  // True once a fatal error was reported in this process (also after the window is gone).
  virtual bool WasFatalErrorReported() const = 0;
  // Text id of group 14000.
  virtual void SetStatusText(uint32_t nId) = 0;
  virtual void SetProgress(float fFraction, const String& cText) = 0;
  virtual void SetTotalDownloadSize(uint64_t nBytes) = 0;
  virtual void RestoreRDBStatus() = 0;
  // A validation started or ended: its status text (empty at the end) and progress 0.
  virtual void ShowValidating(bool bRunning, const String& cText) = 0;
  virtual void SetShowEULAFlag(bool bShow) = 0;
  virtual void NotifyBundleGroupsUpdated() = 0;
  // Runs fnSelect where the window's bundle-group choices are current; fnSelect always runs.
  virtual void ApplySelectedBundleGroups(const std::function<void()>& fnSelect) = 0;
  virtual void PatchingDone() = 0;
  // Queued for the window's next tick.
  virtual void AddBanner(const Ptr_c<BannerNode>& pBanner) = 0;

 protected:
  ~PatchRunHost_i() = default;
};

void SetPatchRunHost(PatchRunHost_i* pHost);
PatchRunHost_i* GetPatchRunHost();
