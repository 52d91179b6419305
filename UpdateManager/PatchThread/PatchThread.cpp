#include "UpdateManager/PatchThread/PatchThread.h"

#include <iterator>
#include <utility>

#include "CoreDebug/DebugPrint.h"
#include "CoreDebug/StatusFile.h"
#include "CoreDebugReport/CrashHandler.h"
#include "CoreHTTPManager/HTTPManager.h"
#include "CoreIO/File/IOFile.h"
#include "Platform/Kernel/VirtualMemory.h"
#include "UpdateManager/Application/ByteSize.h"
#include "UpdateManager/PatchThread/PatchRunReport.h"

PatchThread_c g_PatchThread;

namespace {

constexpr size_t k_nRootHashLength = 32;
constexpr const char* k_pzDiffIndexFile = "RDB/RDBDiffIndex.bin";

// A run without steps: nothing is queued or scanned, so it waits in e_PatchThreadWaiting;
// the run-state file is kept all the same.
class NoSteps_c : public PatchSteps_i {
 public:
  void SavePreferences() override {}
  void QueuePatchDescription() override {}
  bool InitQuickScan(const String&, const String&, const SpecialFiles_t&) override { return false; }
  void InitNormalScan(const String&, const String&) override {}
  String GetRDBHash() override { return String(); }
  void LoadBundleGroups() override {}
  HashIndexChoice_e ChooseHashIndex(const String&) override { return e_HashIndexCurrent; }
  void QueueHashIndex(HashIndexChoice_e) override {}
  void ImportPrepatches(PrepatchProgress_t) override {}
  void QueueMissingResources(RDBHashIndex_c&) override {}
  void CollectBundleResources() override {}
  PatchFatal_e SaveIndices(bool) override { return e_FatalNone; }
  bool RebuildResourceDatabase(bool) override { return false; }
  void ShutdownServices() override {}
  bool SelectPatchServer() override { return false; }
  void WriteStatusFile(int32_t nState) override { ::WriteStatusFile(static_cast<RunState_e>(nState)); }
  void DeleteStatusFile() override { ::DeleteStatusFile(); }
};

PatchSteps_i& DefaultSteps() {
  static NoSteps_c s_cSteps;
  return s_cSteps;
}

PatchDownloads_i& DefaultDownloads() {
  static PatchDownloadsHTTP_c s_cDownloads;
  return s_cDownloads;
}

// The run's order: the state each outcome leads to, and whether the thread is
// woken for it (a step that goes on in the same pass, or a state whose work
// waits for a notifier, needs no wake).
struct Transition_s {
  PatchRunOutcome_e m_eOutcome;
  PatchThreadState_e m_eNext;
  bool m_bWake;
};

constexpr Transition_s k_Transitions[] = {
    {e_OutcomeDescriptionQueued, e_PatchThreadWaiting, false},
    {e_OutcomeScanBegun, e_PatchThreadScanningFiles, false},
    {e_OutcomeClientFilesGivenUp, e_PatchThreadWaiting, false},
    {e_OutcomeClientFilesDone, e_PatchThreadWaiting, true},
    {e_OutcomeHashIndexQueued, e_PatchThreadDownloadingIndex, true},
    {e_OutcomeImportBegun, e_PatchThreadUpdatingIndices, true},
    {e_OutcomeImportDone, e_PatchThreadQueueResources, true},
    {e_OutcomeResourcesQueued, e_PatchThreadDownloading, true},
    {e_OutcomeDownloadRestarted, e_PatchThreadQueueResources, true},
    {e_OutcomeDownloadsEnded, e_PatchThreadDone, true},
    {e_OutcomeServicesFailed, e_PatchThreadWaiting, false},
    {e_OutcomeValidationBegun, e_PatchThreadValidating, true},
    {e_OutcomeValidated, e_PatchThreadCheckFiles, true},
    {e_OutcomeValidatedWithoutDescription, e_PatchThreadStart, true},
    {e_OutcomeDescriptionFailed, e_PatchThreadFailed, true},
    {e_OutcomePatcherQueued, e_PatchThreadSelfUpdate, false},
    {e_OutcomePatcherRefused, e_PatchThreadSelfUpdate, false},
    {e_OutcomeServerConfigQueued, e_PatchThreadWaiting, true},
    {e_OutcomeServerConfigFailed, e_PatchThreadFailed, true},
    {e_OutcomeServerConfigured, e_PatchThreadCheckFiles, true},
    {e_OutcomeClientFilesHandled, e_PatchThreadCheckRDB, true},
};

constexpr bool IsTableInOutcomeOrder() {
  if (std::size(k_Transitions) != static_cast<size_t>(e_OutcomeCount)) return false;
  for (size_t i = 0; i < std::size(k_Transitions); ++i)
    if (k_Transitions[i].m_eOutcome != static_cast<PatchRunOutcome_e>(i)) return false;
  return true;
}
static_assert(IsTableInOutcomeOrder(), "one transition per outcome, in the outcomes' order");

}  // namespace

PatchThread_c::PatchThread_c() : m_pSteps(&DefaultSteps()), m_pDownloads(&DefaultDownloads()) {}

PatchThread_c::~PatchThread_c() = default;

void PatchThread_c::SetSteps(PatchSteps_i* pSteps) { m_pSteps = pSteps != nullptr ? pSteps : &DefaultSteps(); }

void PatchThread_c::SetDownloads(PatchDownloads_i* pDownloads) {
  m_pDownloads = pDownloads != nullptr ? pDownloads : &DefaultDownloads();
}

// ---- Requests and setters ----

void PatchThread_c::SetSpecialFiles(const SpecialFiles_t& cFiles) {
  std::lock_guard<std::mutex> cLock(m_DataLock);
  m_SpecialFiles = cFiles;
}

void PatchThread_c::SetQuickScan(bool bQuick) {
  std::lock_guard<std::mutex> cLock(m_DataLock);
  m_SpecialFiles.m_bQuickScan = bQuick;
}

bool PatchThread_c::GetQuickScan() {
  std::lock_guard<std::mutex> cLock(m_DataLock);
  return m_SpecialFiles.m_bQuickScan;
}

void PatchThread_c::SetLocalPatchVersion(const String& cVersion) {
  std::lock_guard<std::mutex> cLock(m_DataLock);
  m_sLocalPatchVersion = cVersion;
}

String PatchThread_c::GetLocalPatchVersion() {
  std::lock_guard<std::mutex> cLock(m_DataLock);
  return m_sLocalPatchVersion;
}

void PatchThread_c::RequestValidateRDB(bool bCompact) {
  m_bValidateCompact.store(bCompact);
  m_bValidateRequested.store(true);
  SetQuickScan(false);
  m_pSteps->WriteStatusFile(e_RunStateUnpatched);
}

void PatchThread_c::RequestRestart() { m_bRestartRequested.store(true); }

void PatchThread_c::Transition(PatchRunOutcome_e eOutcome) {
  if (eOutcome < 0 || eOutcome >= e_OutcomeCount) return;
  const Transition_s& cTransition = k_Transitions[eOutcome];
  m_eState.store(cTransition.m_eNext, std::memory_order_release);
  if (cTransition.m_bWake) Set();
}

void PatchThread_c::Report(PatchRunOutcome_e eOutcome) { Transition(eOutcome); }

void PatchThread_c::SetStateForTests(PatchThreadState_e eState, bool bWake) {
  m_eState.store(eState, std::memory_order_release);
  if (bWake) Set();
}

void PatchThread_c::SetPatchInfo(std::map<String, String> cPatchInfo) {
  std::lock_guard<std::mutex> cLock(m_DataLock);
  m_cPatchInfo = std::move(cPatchInfo);
}

bool PatchThread_c::GetPatchInfoValue(const String& cKey, String& o_cValue) {
  std::lock_guard<std::mutex> cLock(m_DataLock);
  const auto it = m_cPatchInfo.find(cKey);
  if (it == m_cPatchInfo.end()) return false;
  o_cValue = it->second;
  return true;
}

std::map<String, String> PatchThread_c::GetPatchInfo() {
  std::lock_guard<std::mutex> cLock(m_DataLock);
  return m_cPatchInfo;
}

bool PatchThread_c::MayLaunchGame() const { return IsPatchRunDone(GetState(), PatchRunFatalReported()); }

// ---- The loop ----

int PatchThread_c::Run() {
  SetName(k_pzThreadName);
  // The queueing makes a request for every missing resource, tens of thousands.
  vkKernel_n::GrowThreadHeap(size_t{32} << 20);
  m_pSteps->LoadBundleGroups();
  // The pass wait is an upper bound: downloads running idle wake the thread too.
  PatchDownloads_i* pDownloads = m_pDownloads;
  pDownloads->SetIdleWake(this);
  while (!IsStopRequested()) {
    ParkIfCrashing();  // a crash ends the run where it is
    RunPass();
    Wait(static_cast<uint32_t>(m_nPassWaitMs.load()));
  }
  pDownloads->SetIdleWake(nullptr);
  return 0;
}

void PatchThread_c::RunPass() {
  switch (GetState()) {
    case e_PatchThreadWaiting:
      StepWaiting();
      break;
    case e_PatchThreadStart:
      StepStart();
      break;
    case e_PatchThreadCheckFiles:
      StepCheckFiles();
      break;
    case e_PatchThreadCheckRDB:
      StepCheckRDB();
      break;
    case e_PatchThreadQueueResources:
      StepQueueResources();
      break;
    case e_PatchThreadDownloading:
      StepDownloading();
      break;
    case e_PatchThreadDone:
      StepDone();
      break;
    default:
      break;  // 3, 6, 7, 10, 13 and 15 wait for a notifier or a request
  }
}

void PatchThread_c::StepWaiting() {
  if (m_bValidateRequested.load()) ValidateRDB(m_bValidateCompact.load());
}

void PatchThread_c::StepStart() {
  m_pSteps->SavePreferences();
  PatchRunStatus(e_StatusDownloadingDescription);
  Transition(e_OutcomeDescriptionQueued);
  m_pSteps->QueuePatchDescription();
}

void PatchThread_c::StepCheckFiles() {
  Transition(e_OutcomeScanBegun);
  String cRootHash;
  if (!GetPatchInfoValue("RootHash", cRootHash)) {
    PatchRunFatal(e_FatalNoRootHash);
    return;
  }
  if (static_cast<size_t>(cRootHash.GetLength()) != k_nRootHashLength) {
    PatchRunFatal(e_FatalHashSize);
    return;
  }
  PatchRunStatus(e_StatusScanningFiles);
  const String cListPath = g_InstallFolder + "FileHashes";
  SpecialFiles_t cFiles;
  {
    std::lock_guard<std::mutex> cLock(m_DataLock);
    cFiles = m_SpecialFiles;
  }
  if (cFiles.m_bQuickScan && m_pSteps->InitQuickScan(cListPath, cRootHash, cFiles)) {
    dbPrint(DB_IMPORTANT, "Patcher", "FileTree initialized in QUICK mode.\n");
    return;
  }
  m_pSteps->InitNormalScan(cListPath, cRootHash);
  dbPrint(DB_IMPORTANT, "Patcher", "FileTree initialized in NORMAL mode.\n");
}

void PatchThread_c::StepCheckRDB() {
  if (!DownloadsIdle()) return;
  if (m_bValidateRequested.load()) {
    ValidateRDB(false);  // compaction is not applied here
    return;
  }
  // Client files given up would vanish in the statistics reset below; the run
  // waits here with the run state kept, so a validation can still recover it.
  if (!m_pSteps->FinishClientFiles()) {
    Transition(e_OutcomeClientFilesGivenUp);
    PatchRunFatal(e_FatalResourcesMissing);
    return;
  }
  m_pDownloads->ResetStatistics();
  Transition(e_OutcomeClientFilesDone);
  PatchRunClearProgress();
  const String cRDBHash = m_pSteps->GetRDBHash();
  if (cRDBHash.IsEmpty()) {
    PatchRunFatal(e_FatalNoRDBHash);
    return;
  }
  if (static_cast<size_t>(cRDBHash.GetLength()) != k_nRootHashLength) {
    PatchRunFatal(e_FatalHashSize);
    return;
  }
  PatchRunStatus(e_StatusImportingIndex);
  m_pSteps->LoadBundleGroups();
  const HashIndexChoice_e eChoice = m_pSteps->ChooseHashIndex(cRDBHash);
  switch (eChoice) {
    case e_HashIndexFull:
    case e_HashIndexDiff:
      // The state comes first: the notifiers that continue may run at once.
      Transition(e_OutcomeHashIndexQueued);
      m_pSteps->QueueHashIndex(eChoice);
      break;
    case e_HashIndexCurrent:
      UpdateIndices();
      m_pSteps->SaveIndices(false);  // a failure ends the downloads that follow
      break;
    case e_HashIndexFailed:
      break;
  }
}

void PatchThread_c::OnHashIndexUpdated() { UpdateIndices(); }

void PatchThread_c::UpdateIndices() {
  Transition(e_OutcomeImportBegun);
  PatchRunStatus(e_StatusImportingPrepatches);
  m_pSteps->ImportPrepatches([this](uint32_t nDone, uint32_t nTotal, uint64_t nBytesDone, uint64_t nBytesTotal) {
    return OnPrepatchImportProgress(nDone, nTotal, nBytesDone, nBytesTotal);
  });
  PatchRunClearProgress();
  if (!IsStopRequested()) Transition(e_OutcomeImportDone);
}

bool PatchThread_c::OnPrepatchImportProgress(uint32_t nDone, uint32_t nTotal, uint64_t nBytesDone,
                                             uint64_t nBytesTotal) {
  String cText = String::Formatted("%s/%s - %u/%u ", StrFormatByteSize(nBytesDone).GetCString(),
                                   StrFormatByteSize(nBytesTotal).GetCString(), nDone, nTotal);
  if (cText.GetLength() > 127) cText.SetLength(127);
  const float fFraction =
      nBytesTotal == 0 ? 0.0f : static_cast<float>(static_cast<double>(nBytesDone) / static_cast<double>(nBytesTotal));
  PatchRunProgress(fFraction, cText);
  return !IsStopRequested();
}

void PatchThread_c::StepQueueResources() {
  if (!DownloadsIdle()) return;
  m_bRestartRequested.store(false);
  PatchRunRestoreRDBStatus();
  m_cServerHashIndex.LoadDiffIndex(
      (g_InstallFolder + k_pzDiffIndexFile).GetCString());  // absent: nothing to patch from
  PatchRunStatus(e_StatusProcessingIndex);
  PatchRunClearProgress();
  m_pSteps->QueueMissingResources(m_cServerHashIndex);
  m_bMissingRequeued = false;
  const uint64_t nBytes = m_pDownloads->GetBytesTotal();
  dbPrint(DB_IMPORTANT, "Patcher", "Download size: %llu bytes\n", static_cast<unsigned long long>(nBytes));
  PatchRunTotalDownloadSize(nBytes);
  Transition(e_OutcomeResourcesQueued);
  PatchRunStatus(e_StatusPatchingResources);
}

void PatchThread_c::StepDownloading() {
  // Nothing more can be stored: the downloads still queued would be for nothing.
  if (const RDBStoreFailure_e eStore = m_pSteps->GetStoreFailure(); eStore == e_StoreOutOfSpace) {
    m_pSteps->StopDownloads();
    m_pSteps->SaveIndices(false);
    FinishDownloading(StoreFatal(eStore));
    return;
  }
  // What is stored counts only once an index names it: a save that cannot
  // write le.idx ends the run.
  if (const PatchFatal_e eSave = m_pSteps->SaveIndices(false); eSave != e_FatalNone) {
    m_pSteps->StopDownloads();
    FinishDownloading(eSave);
    return;
  }
  if (!DownloadsIdle()) {
    if (m_bValidateRequested.load()) ValidateRDB(m_bValidateCompact.load());
    if (m_bRestartRequested.load() && RestartDownload()) {
      PatchRunClearProgress();
      Transition(e_OutcomeDownloadRestarted);
    }
    return;
  }
  // The failure count holds the downloads of the run only: pages and banners
  // are queued so that, given up, they are not counted.
  if (m_pDownloads->GetFilesFailed() != 0 || !m_pSteps->FinishClientFiles()) {
    FinishDownloading(e_FatalResourcesMissing);
    return;
  }
  // Never up-to-date with a selected resource missing: each is asked for once
  // more, whole; what is still missing after that ends the run in e_FatalResourcesMissing.
  if (!m_bMissingRequeued) {
    m_bMissingRequeued = true;
    if (m_pSteps->RequeueMissingResources(m_cServerHashIndex, true) != 0) return;
  } else if (m_pSteps->RequeueMissingResources(m_cServerHashIndex, false) != 0) {
    FinishDownloading(e_FatalResourcesMissing);
    return;
  }
  // Never up-to-date with an index that could not be written.
  FinishDownloading(m_pSteps->SaveIndices(true));
}

void PatchThread_c::FinishDownloading(PatchFatal_e eFatal) {
  if (eFatal != e_FatalNone) {
    PatchRunFatal(eFatal);
  } else {
    // Up to date: every patch the patch index offered is in, so it has no further use.
    IOFile::Delete((g_InstallFolder + k_pzDiffIndexFile).GetCString(), IOFILEFLAG_Absolute);
    PatchRunDone();
  }
  m_pSteps->CollectBundleResources();
  Transition(e_OutcomeDownloadsEnded);
  m_pSteps->DeleteStatusFile();
}

void PatchThread_c::StepDone() {
  if (m_bValidateRequested.load()) ValidateRDB(m_bValidateCompact.load());
  if (m_bRestartRequested.load() && RestartDownload()) Transition(e_OutcomeDownloadRestarted);
}

bool PatchThread_c::RestartDownload() {
  m_bRestartRequested.store(false);
  m_pSteps->SavePreferences();
  m_pSteps->ShutdownServices();
  m_pDownloads->ResetStatistics();
  if (!m_pSteps->SelectPatchServer()) {
    // No local source to queue into: the run waits for a validation.
    Transition(e_OutcomeServicesFailed);
    PatchRunFatal(e_FatalIndexUpdate);
    return false;
  }
  m_pSteps->LoadBundleGroups();
  PatchRunRestoreRDBStatus();
  return true;
}

void PatchThread_c::ValidateRDB(bool bCompact) {
  m_bValidateRequested.store(false);
  m_bValidateCompact.store(false);
  m_bRestartRequested.store(false);  // the validation restarts the services itself
  Transition(e_OutcomeValidationBegun);
  if (!m_pSteps->RebuildResourceDatabase(bCompact)) {
    Transition(e_OutcomeServicesFailed);
    PatchRunFatal(e_FatalIndexUpdate);
    return;
  }
  // A validation that stopped the downloads before the description arrived
  // starts the run again from the description.
  String cRootHash;
  Transition(GetPatchInfoValue("RootHash", cRootHash) ? e_OutcomeValidated : e_OutcomeValidatedWithoutDescription);
}

// ---- The program's download manager and progress ----

int PatchDownloadsHTTP_c::GetTaskCount() { return HTTPManager_c::GetInstance().GetRunTaskCount(); }
void PatchDownloadsHTTP_c::ResetStatistics() { HTTPManager_c::GetInstance().GetStatistics().ResetStatistics(); }
uint32_t PatchDownloadsHTTP_c::GetFilesFailed() {
  return HTTPManager_c::GetInstance().GetStatistics().GetFilesFailed();
}
uint64_t PatchDownloadsHTTP_c::GetBytesTotal() { return HTTPManager_c::GetInstance().GetStatistics().GetBytesTotal(); }
void PatchDownloadsHTTP_c::SetIdleWake(AutoResetEvent* event) { HTTPManager_c::GetInstance().SetIdleEvent(event); }

bool PatchProgressSource_c::IsDownloadPhase() {
  if (!HTTPManager_c::GetInstance().IsRunning()) return false;
  switch (g_PatchThread.GetState()) {
    case e_PatchThreadCheckRDB:
    case e_PatchThreadDownloadingIndex:
    case e_PatchThreadDownloading:
    case e_PatchThreadSelfUpdate:
      return true;
    default:
      return false;
  }
}

void PatchProgressSource_c::GetStatistics(PatcherDownloadStatistics_s& o_cStatistics) {
  HTTPManager_c& cManager = HTTPManager_c::GetInstance();
  o_cStatistics.m_nBytesTotal = cManager.GetStatistics().GetBytesTotal();
  o_cStatistics.m_nBytesReceived = cManager.GetStatistics().GetBytesReceived();
  o_cStatistics.m_nFilesCompleted = cManager.GetStatistics().GetFilesCompleted();
  o_cStatistics.m_nFilesAdded = cManager.GetStatistics().GetFilesAdded();
  o_cStatistics.m_nSpeed = cManager.GetStatistics().GetSpeed();
  o_cStatistics.m_nTimeRemaining = static_cast<uint32_t>(cManager.GetStatistics().GetTimeRemaining());
}
