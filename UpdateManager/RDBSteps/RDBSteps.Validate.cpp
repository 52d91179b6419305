// Validation of the local resource database: the index rebuilt from the data
// files while the services are stopped.

#include "UpdateManager/RDBSteps/RDBSteps.h"

#include "CoreDebug/DebugPrint.h"
#include "UpdateManager/Application/ByteSize.h"
#include "UpdateManager/Application/PatcherTexts.h"
#include "UpdateManager/Application/UpdateManagerGlobals.h"
#include "UpdateManager/PatchThread/PatchRunReport.h"

namespace {

constexpr int32_t k_nValidationTextGroup = 14500;
constexpr uint32_t k_nValidationTextId = 2050;  // "Verifying Resource Database..."
constexpr int32_t k_nByteSizeTextLength = 31;   // the size texts' buffers hold 32 characters

void ShowValidating(bool bRunning) {
  String cText;
  if (bRunning) GetPatcherText(cText, k_nValidationTextGroup, k_nValidationTextId);
  PatchRunShowValidating(bRunning, cText);
}

String ByteSizeText(uint64_t nBytes) {
  String cText = StrFormatByteSize(nBytes);
  if (cText.GetLength() > k_nByteSizeTextLength) cText.SetLength(k_nByteSizeTextLength);
  return cText;
}

}  // namespace

bool RDBSteps_c::RebuildResourceDatabase(bool bCompact) {
  dbPrint(DB_IMPORTANT, "Patcher", "ValidateRDB: starting. compact=%d\n", bCompact ? 1 : 0);
  ShowValidating(true);
  // Queued and running downloads are dropped; no notifier can run from here on.
  m_cSteps.ShutdownServices();
  {
    LocalRDBSource_c cSource(LOCALRDBFLAG_IndexPermitResizing, g_InstallFolder + "RDB\\", 0, nullptr);
    if (const uint32_t nSize = s_nDataFileSizeForTests.load()) cSource.GetSpace().SetDataFileLimits(nSize, 0);
    cSource.Initialise(true);
    cSource.RebuildIndex(bCompact, &OnValidateRDBProgress, this);
  }
  const bool bStarted = m_cSteps.SelectPatchServer();
  LoadBundleGroups();
  ShowValidating(false);
  dbPrint(DB_IMPORTANT, "Patcher", "ValidateRDB: done.\n");
  return bStarted;
}

bool RDBSteps_c::OnValidateRDBProgress(uint64_t nDone, uint64_t nTotal, void*) {
  const float fFraction =
      nTotal == 0 ? 0.0f : static_cast<float>(static_cast<double>(nDone) / static_cast<double>(nTotal));
  PatchRunProgress(fFraction, ByteSizeText(nDone) + "/" + ByteSizeText(nTotal));
  return true;  // a rebuild is never aborted
}
