#include "UpdateManager/PatchThread/PatchThread.h"

#include <utility>

#include "CoreDebug/DebugPrint.h"
#include "CoreDebug/StatusFile.h"
#include "CoreResourceManager/HTTPManager/HTTPManager.h"
#include "CoreResourceManager/LocalRDBSource.h"
#include "UpdateManager/ASPatcher/ByteSize.h"

PatchThread_c g_PatchThread;

namespace {

constexpr size_t k_nRootHashLength = 32;

PatchSteps_i& DefaultSteps() {
  static PatchStepsDefault_c s_cSteps;
  return s_cSteps;
}

PatchDownloads_i& DefaultDownloads() {
  static PatchDownloadsHTTP_c s_cDownloads;
  return s_cDownloads;
}

// The patcher object exists while the interface window does; without it the
// run goes on and nothing is shown.
void Status(uint32_t nId) {
  if (ASPatcher* p = ASPatcher::GetInstance()) p->SetStatusText(nId);
}

void Fatal(uint32_t nId) {
  dbPrint(DB_ERROR, "Patcher", "Fatal error %u\n", nId);
  if (ASPatcher* p = ASPatcher::GetInstance()) p->FatalError(nId);
}

void Progress(float fFraction, const String& cText) {
  if (ASPatcher* p = ASPatcher::GetInstance()) p->SetProgress(fFraction, cText);
}

void RestoreRDBStatus() {
  if (ASPatcher* p = ASPatcher::GetInstance()) p->RestoreRDBStatus();
}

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

void PatchThread_c::SetState(PatchThreadState_e eState) {
  StoreState(eState);
  Set();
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

bool PatchThread_c::MayLaunchGame() const {
  return GetState() == e_PatchThreadDone && !ASPatcher::WasFatalErrorReported();
}

// ---- The loop ----

int PatchThread_c::Run() {
  SetName(k_pzThreadName);
  m_pSteps->LoadBundleGroups();
  // The pass wait is an upper bound: downloads running idle wake the thread too.
  PatchDownloads_i* pDownloads = m_pDownloads;
  pDownloads->SetIdleWake(this);
  while (!IsStopRequested()) {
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
  Status(4);
  StoreState(e_PatchThreadWaiting);
  m_pSteps->QueuePatchDescription();
}

void PatchThread_c::StepCheckFiles() {
  StoreState(e_PatchThreadScanningFiles);
  String cRootHash;
  if (!GetPatchInfoValue("RootHash", cRootHash)) {
    Fatal(113);
    return;
  }
  if (static_cast<size_t>(cRootHash.GetLength()) != k_nRootHashLength) {
    Fatal(110);
    return;
  }
  Status(10);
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
    StoreState(e_PatchThreadWaiting);
    Fatal(116);
    return;
  }
  m_pDownloads->ResetStatistics();
  SetState(e_PatchThreadWaiting);
  Progress(0.0f, String());
  const String cRDBHash = m_pSteps->GetRDBHash();
  if (cRDBHash.IsEmpty()) {
    Fatal(112);
    return;
  }
  if (static_cast<size_t>(cRDBHash.GetLength()) != k_nRootHashLength) {
    Fatal(110);
    return;
  }
  Status(6);
  m_pSteps->LoadBundleGroups();
  const HashIndexChoice_e eChoice = m_pSteps->ChooseHashIndex(cRDBHash);
  switch (eChoice) {
    case e_HashIndexFull:
    case e_HashIndexDiff:
      // The state comes first: the notifiers that continue may run at once.
      SetState(e_PatchThreadDownloadingIndex);
      m_pSteps->QueueHashIndex(eChoice);
      break;
    case e_HashIndexCurrent:
      UpdateIndices();
      m_pSteps->SaveIndices();
      break;
    case e_HashIndexFailed:
      break;
  }
}

void PatchThread_c::UpdateIndices() {
  SetState(e_PatchThreadUpdatingIndices);
  Status(12);
  m_pSteps->ImportPrepatches([this](uint32_t nDone, uint32_t nTotal, uint64_t nBytesDone, uint64_t nBytesTotal) {
    return OnPrepatchImportProgress(nDone, nTotal, nBytesDone, nBytesTotal);
  });
  Progress(0.0f, String());
  if (!IsStopRequested()) SetState(e_PatchThreadQueueResources);
}

bool PatchThread_c::OnPrepatchImportProgress(uint32_t nDone, uint32_t nTotal, uint64_t nBytesDone,
                                             uint64_t nBytesTotal) {
  String cText = String::Formatted("%s/%s - %u/%u ", StrFormatByteSize(nBytesDone).GetCString(),
                                   StrFormatByteSize(nBytesTotal).GetCString(), nDone, nTotal);
  if (cText.GetLength() > 127) cText.SetLength(127);
  const float fFraction =
      nBytesTotal == 0 ? 0.0f : static_cast<float>(static_cast<double>(nBytesDone) / static_cast<double>(nBytesTotal));
  Progress(fFraction, cText);
  return !IsStopRequested();
}

void PatchThread_c::StepQueueResources() {
  if (!DownloadsIdle()) return;
  m_bRestartRequested.store(false);
  RestoreRDBStatus();
  m_cServerHashIndex.LoadDiffIndex((g_InstallFolder + "RDB/RDBDiffIndex.bin").GetCString());  // absent: nothing to patch from
  Status(9);
  Progress(0.0f, String());
  m_pSteps->QueueMissingResources(m_cServerHashIndex);
  m_bMissingRequeued = false;
  if (ASPatcher* p = ASPatcher::GetInstance()) p->SetTotalDownloadSize(m_pDownloads->GetBytesTotal());
  SetState(e_PatchThreadDownloading);
  Status(8);
}

void PatchThread_c::StepDownloading() {
  // Nothing more can be stored: the downloads still queued would be for nothing.
  if (m_pSteps->IsOutOfDiskSpace()) {
    m_pSteps->StopDownloads();
    m_pSteps->SaveIndices();
    FinishDownloading(117);
    return;
  }
  if (!DownloadsIdle()) {
    m_pSteps->SaveIndices();
    if (m_bValidateRequested.load()) ValidateRDB(m_bValidateCompact.load());
    if (m_bRestartRequested.load() && RestartDownload()) {
      Progress(0.0f, String());
      SetState(e_PatchThreadQueueResources);
    }
    return;
  }
  // The failure count holds the downloads of the run only: pages and banners
  // are queued so that, given up, they are not counted.
  if (m_pDownloads->GetFilesFailed() != 0 || !m_pSteps->FinishClientFiles()) {
    FinishDownloading(116);
    return;
  }
  // Never up-to-date with a selected resource missing: each is asked for once
  // more, whole; what is still missing after that ends the run in 116.
  if (!m_bMissingRequeued) {
    m_bMissingRequeued = true;
    if (m_pSteps->RequeueMissingResources(m_cServerHashIndex, true) != 0) return;
  } else if (m_pSteps->RequeueMissingResources(m_cServerHashIndex, false) != 0) {
    FinishDownloading(116);
    return;
  }
  FinishDownloading(0);
}

void PatchThread_c::FinishDownloading(uint32_t nFatal) {
  if (nFatal != 0)
    Fatal(nFatal);
  else if (ASPatcher* p = ASPatcher::GetInstance())
    p->PatchingDone();
  m_pSteps->CollectBundleResources();
  SetState(e_PatchThreadDone);
  m_pSteps->DeleteStatusFile();
}

void PatchThread_c::StepDone() {
  if (m_bValidateRequested.load()) ValidateRDB(m_bValidateCompact.load());
  if (m_bRestartRequested.load() && RestartDownload()) SetState(e_PatchThreadQueueResources);
}

bool PatchThread_c::RestartDownload() {
  m_bRestartRequested.store(false);
  m_pSteps->SavePreferences();
  m_pSteps->ShutdownServices();
  m_pDownloads->ResetStatistics();
  if (!m_pSteps->SelectPatchServer()) {
    // No local source to queue into: the run waits for a validation.
    StoreState(e_PatchThreadWaiting);
    Fatal(107);
    return false;
  }
  m_pSteps->LoadBundleGroups();
  RestoreRDBStatus();
  return true;
}

void PatchThread_c::ValidateRDB(bool bCompact) {
  m_bValidateRequested.store(false);
  m_bValidateCompact.store(false);
  m_bRestartRequested.store(false);  // the validation restarts the services itself
  SetState(e_PatchThreadValidating);
  if (!m_pSteps->RebuildResourceDatabase(bCompact)) {
    StoreState(e_PatchThreadWaiting);
    Fatal(107);
    return;
  }
  // A validation that stopped the downloads before the description arrived
  // starts the run again from the description.
  String cRootHash;
  SetState(GetPatchInfoValue("RootHash", cRootHash) ? e_PatchThreadCheckFiles : e_PatchThreadStart);
}

// ---- The program's steps and download manager ----

namespace {

std::atomic<PatchStepsDefault_c::ServiceHook_t> s_fnSelectPatchServer{nullptr};
std::atomic<PatchStepsDefault_c::ServiceHook_t> s_fnShutdownServices{nullptr};

}  // namespace

void PatchStepsDefault_c::SetServiceHooks(ServiceHook_t fnSelect, ServiceHook_t fnShutdown) {
  s_fnSelectPatchServer.store(fnSelect);
  s_fnShutdownServices.store(fnShutdown);
}

String PatchStepsDefault_c::GetRDBHash() {
  String cHash;
  g_PatchThread.GetPatchInfoValue("RDBHash", cHash);
  return cHash;
}

void PatchStepsDefault_c::CollectBundleResources() {}

void PatchStepsDefault_c::SaveIndices() {
  if (g_LocalRDBSource != nullptr) g_LocalRDBSource->SaveIndices(false);
}

bool PatchStepsDefault_c::IsOutOfDiskSpace() { return g_LocalRDBSource != nullptr && g_LocalRDBSource->IsOutOfDiskSpace(); }

void PatchStepsDefault_c::StopDownloads() {
  // Every task goes without its notifier; the manager itself keeps running.
  HTTPManager_c& cDownloads = HTTPManager_c::GetInstance();
  cDownloads.Shutdown();
  cDownloads.Initialise();
}

bool PatchStepsDefault_c::RebuildResourceDatabase(bool) {
  ShutdownServices();
  return SelectPatchServer();
}

void PatchStepsDefault_c::ShutdownServices() {
  if (ServiceHook_t fn = s_fnShutdownServices.load())
    fn();
  else
    HTTPManager_c::GetInstance().Shutdown();
}

bool PatchStepsDefault_c::SelectPatchServer() {
  if (ServiceHook_t fn = s_fnSelectPatchServer.load()) return fn();
  return HTTPManager_c::GetInstance().Initialise();
}

void PatchStepsDefault_c::WriteStatusFile(int32_t nState) { ::WriteStatusFile(static_cast<RunState_e>(nState)); }

void PatchStepsDefault_c::DeleteStatusFile() { ::DeleteStatusFile(); }

int PatchDownloadsHTTP_c::GetTaskCount() { return HTTPManager_c::GetInstance().GetTaskCount(3); }
void PatchDownloadsHTTP_c::ResetStatistics() { HTTPManager_c::GetInstance().ResetStatistics(); }
uint32_t PatchDownloadsHTTP_c::GetFilesFailed() { return HTTPManager_c::GetInstance().GetFilesFailed(); }
uint64_t PatchDownloadsHTTP_c::GetBytesTotal() { return HTTPManager_c::GetInstance().GetBytesTotal(); }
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
  o_cStatistics.m_nBytesTotal = cManager.GetBytesTotal();
  o_cStatistics.m_nBytesReceived = cManager.GetBytesReceived();
  o_cStatistics.m_nFilesCompleted = cManager.GetFilesCompleted();
  o_cStatistics.m_nFilesAdded = cManager.GetFilesAdded();
  o_cStatistics.m_nSpeed = cManager.GetSpeed();
  o_cStatistics.m_nTimeRemaining = static_cast<uint32_t>(cManager.GetTimeRemaining());
}
