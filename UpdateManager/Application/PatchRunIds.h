#pragma once
// The names of a patch run's numbers: the patch thread's states and the text
// ids (group 14000) of the status lines and fatal errors the run reports. The
// numbers are fixed: the run-state readers, the texts and the headless exit
// status depend on them.

#include <cstdint>

#include "CoreResourceDatabase/RDBStoreFailure.h"

enum PatchThreadState_e : int32_t {
  e_PatchThreadWaiting = 0,
  e_PatchThreadStart = 1,
  e_PatchThreadCheckFiles = 2,
  e_PatchThreadScanningFiles = 3,
  e_PatchThreadCheckRDB = 4,
  e_PatchThreadDownloadingIndex = 6,
  e_PatchThreadUpdatingIndices = 7,
  e_PatchThreadQueueResources = 8,
  e_PatchThreadDownloading = 9,
  e_PatchThreadSelfUpdate = 10,
  e_PatchThreadValidating = 13,
  e_PatchThreadDone = 14,
  e_PatchThreadFailed = 15,
};

// The one test of a finished run: it reached e_PatchThreadDone and no fatal
// error was reported in this process. Only such a run may start the game.
constexpr bool IsPatchRunDone(int32_t nState, bool bFatalReported) {
  return nState == e_PatchThreadDone && !bFatalReported;
}

// Status lines of the run.
enum PatchStatus_e : uint32_t {
  e_StatusUpToDate = 1,
  e_StatusDownloadingFullIndex = 2,
  e_StatusDownloadingIndexDiff = 3,
  e_StatusDownloadingDescription = 4,
  e_StatusDownloadingPatcher = 5,
  e_StatusImportingIndex = 6,
  e_StatusPatchingClientFiles = 7,
  e_StatusPatchingResources = 8,
  e_StatusProcessingIndex = 9,
  e_StatusScanningFiles = 10,
  e_StatusStarting = 11,
  e_StatusImportingPrepatches = 12,
};

// Fatal errors of the run.
enum PatchFatal_e : uint32_t {
  e_FatalNone = 0,  // no fatal error
  e_FatalNoConnection = 100,
  e_FatalFileListHeader = 101,
  e_FatalFileListDownload = 102,
  e_FatalPatcherDownload = 104,
  e_FatalDescriptionDownload = 105,
  e_FatalServerConfig = 106,
  e_FatalIndexUpdate = 107,
  e_FatalIndexImport = 108,
  e_FatalIndexDiffMerge = 109,
  e_FatalHashSize = 110,
  e_FatalIndexNotFound = 111,
  e_FatalNoRDBHash = 112,
  e_FatalNoRootHash = 113,
  e_FatalFileListVersion = 114,
  e_FatalIndexDownload = 115,
  e_FatalResourcesMissing = 116,
  e_FatalOutOfDiskSpace = 117,
};

// The fatal error a local source's store failure ends the run in.
constexpr PatchFatal_e StoreFatal(RDBStoreFailure_e eFailure) {
  switch (eFailure) {
    case e_StoreOutOfSpace:
      return e_FatalOutOfDiskSpace;
    case e_StoreDiskFailing:
      return e_FatalIndexUpdate;
    case e_StoreOk:
      break;
  }
  return e_FatalNone;
}
