// The hash index: found current, brought up to date by a difference, or
// downloaded whole; and the queueing of the resources it names.

#include "UpdateManager/RDBSteps/RDBSteps.h"

#include "CoreDebug/DebugPrint.h"
#include "CoreHTTPManager/HTTPManager.h"
#include "CoreIO/Codec/MD5Digest.h"
#include "CoreIO/File/IOFile.h"
#include "CoreResourceDatabase/RDBHashIndex.h"
#include "CoreResourceManager/ResourceManager.h"
#include "CoreUtils/DistributedValue.h"
#include "UpdateManager/Application/UpdateManagerGlobals.h"
#include "UpdateManager/PatchThread/PatchRunReport.h"

namespace {

constexpr const char* k_pzChannel = "Patcher";
constexpr const char* k_pzHashIndexFile = "RDB/RDBHashIndex.bin";
constexpr const char* k_pzDiffIndexFile = "RDB/RDBDiffIndex.bin";

void ShowEULA() { PatchRunShowEULA(); }

bool UpdateLocalIndex(RDBHashIndex_c& cHashIndex) {
  return g_LocalRDBSource != nullptr && g_LocalRDBSource->UpdateIndicesFromHashIndex(cHashIndex);
}

void SaveLocalIndex() {
  if (g_LocalRDBSource != nullptr) g_LocalRDBSource->SaveIndices(false);
}

}  // namespace

RDBSteps_c::RDBSteps_c(PatchThread_c& cThread, PatchSteps_i& cSteps, HTTPManager_c* pDownloads)
    : m_cThread(cThread), m_cSteps(cSteps), m_pDownloads(pDownloads) {}

HTTPManager_c& RDBSteps_c::Downloads() {
  return m_pDownloads != nullptr ? *m_pDownloads : HTTPManager_c::GetInstance();
}

String RDBSteps_c::GetRDBHash() {
  String cHash;
  for (int nVersion = 7; nVersion >= 5; --nVersion)
    if (m_cThread.GetPatchInfoValue(String("RDBHash") + String::Formatted("-%d", nVersion), cHash)) return cHash;
  if (m_cThread.GetPatchInfoValue(String("RDBHash"), cHash)) return cHash;
  return String();
}

HashIndexChoice_e RDBSteps_c::ChooseHashIndex(const String& cRDBHash) {
  m_sServerHash = cRDBHash;
  m_bPatchIndexFetched.store(false);
  RDBHashIndex_c& cIndex = m_cThread.GetServerHashIndex();
  const String cPath = g_InstallFolder + k_pzHashIndexFile;
  if (!cIndex.LoadFromFile(cPath.GetCString())) {
    dbPrint(DB_ERROR, k_pzChannel, "Failed to read RDB/RDBHashIndex.bin\n");
    PatchRunStatus(e_StatusDownloadingFullIndex);
    return e_HashIndexFull;
  }
  m_sLocalHash = HashToHexString(cIndex.m_RootHash);
  if (m_sLocalHash != cRDBHash) {
    dbPrint(DB_ERROR, k_pzChannel, "RDB/RDBHashIndex.bin is not up to date (local: %s, server: %s)\n",
            m_sLocalHash.GetCString(), cRDBHash.GetCString());
    PatchRunStatus(e_StatusDownloadingIndexDiff);
    return e_HashIndexDiff;
  }
  PatchRunStatus(e_StatusPatchingResources);
  if (!UpdateLocalIndex(cIndex)) {
    PatchRunFatal(e_FatalIndexUpdate);
    return e_HashIndexFailed;
  }
  return e_HashIndexCurrent;
}

void RDBSteps_c::QueueHashIndex(HashIndexChoice_e eChoice) {
  if (eChoice == e_HashIndexFull) {
    QueueFullIndex(m_sServerHash);
  } else if (eChoice == e_HashIndexDiff) {
    const String cPair = m_sLocalHash + "-" + m_sServerHash;
    // The patch index already there stays until this one replaces it: it may be
    // of an interrupted run to the same level.
    const String cDiffIndex = g_InstallFolder + k_pzDiffIndexFile;
    // Each bounded by the largest its format can be.
    Downloads().AddTask(String(), "rdb/diff/" + cPair, k_nDiffTaskFlags, this, &OnDiffRDBHashesDownloaded, 0,
                        RDBHashIndex_c::k_nMaxDiffSize);
    Downloads().AddTask(cDiffIndex, "rdb/diffidx/" + cPair, k_nDiffIndexTaskFlags, this, &OnDiffIndexFileDownloaded, 0,
                        RDBHashIndex_c::k_nMaxDiffIndexSize);
  }
}

void RDBSteps_c::QueueFullIndex(const String& cRDBHash) {
  m_ePendingFatal.store(e_FatalNone);
  // A malformed hash matches no body: the body is then refused by the notifier too.
  MD5Digest_t cDigest;
  cDigest.FromHexString(cRDBHash);
  Downloads().AddTask(g_InstallFolder + k_pzHashIndexFile, "rdb/full/" + cRDBHash, k_nFullIndexTaskFlags, this,
                      &OnFullRDBHashesDownloaded, 0, 0, &cDigest);
}

int RDBSteps_c::OnFullRDBHashesDownloaded(HTTPTask_s* pTask) {
  return static_cast<RDBSteps_c*>(pTask->m_pUserData)->OnFullIndex(*pTask);
}

int RDBSteps_c::OnDiffRDBHashesDownloaded(HTTPTask_s* pTask) {
  return static_cast<RDBSteps_c*>(pTask->m_pUserData)->OnDiffIndex(*pTask);
}

int RDBSteps_c::OnDiffIndexFileDownloaded(HTTPTask_s* pTask) {
  // Written to the file already; a failed one left the earlier file as it was.
  if (!pTask->IsTaskFailed()) static_cast<RDBSteps_c*>(pTask->m_pUserData)->m_bPatchIndexFetched.store(true);
  return HTTPTASKRESULT_Done;
}

int RDBSteps_c::OnFullIndex(HTTPTask_s& cTask) {
  if (cTask.IsTaskFailed()) {
    PatchFatal_e eId = e_FatalIndexDownload;
    if (cTask.HasTaskFlags(HTTPTASKSTATUS_NotFound)) {
      dbPrint(DB_ERROR, k_pzChannel, "Failed to download RDBHashes (404)\n");
      eId = e_FatalIndexNotFound;
    } else {
      dbPrint(DB_ERROR, k_pzChannel, "Failed to download RDBHashes\n");
    }
    // The error of the first attempt that was retried is the one the run reports.
    if (const PatchFatal_e ePending = m_ePendingFatal.exchange(e_FatalNone); ePending != e_FatalNone) eId = ePending;
    PatchRunFatal(eId);
    return HTTPTASKRESULT_Fail;
  }
  const String cRDBHash = GetRDBHash();
  if (cRDBHash.IsEmpty()) {
    dbPrint(DB_ERROR, k_pzChannel, "Failed to find root hash in PatchInfo\n");
    PatchRunFatal(e_FatalNoRDBHash);
    return HTTPTASKRESULT_Fail;
  }
  const String cPath = g_InstallFolder + k_pzHashIndexFile;
  // A retry only logs: the first such error is raised if the download is given up.
  // A body refused for what it holds is removed, so that no later reader takes it for
  // the index.
  auto Retry = [this, &cPath](PatchFatal_e eId) {
    PatchFatal_e eNone = e_FatalNone;
    m_ePendingFatal.compare_exchange_strong(eNone, eId);
    if (eId != e_FatalIndexUpdate) IOFile::Delete(cPath.GetCString(), IOFILEFLAG_Absolute);
    return HTTPTASKRESULT_Retry;
  };
  // A body hashed as it inflated, or that went to disk, is not brought into memory
  // for its digest: bytes that do not match never are.
  MD5Digest_t cDigest;
  if (const HTTPBodyDigest_s* pDigest = cTask.GetBodyDigest())
    cDigest = pDigest->m_Digest;
  else if (!cTask.IsBodyOnDisk() || !MD5Digest_t::FromFile(cPath.GetCString(), cDigest))
    MD5Digest_t::FromBuffer(cTask.GetData(), static_cast<size_t>(cTask.GetSize()), cDigest);
  const String cReceived = HashToHexString(cDigest);
  if (cReceived != cRDBHash) {
    dbPrint(DB_ERROR, k_pzChannel, "Downloaded RDBHashes has wrong hash (%s != %s)\n", cReceived.GetCString(),
            cRDBHash.GetCString());
    return Retry(e_FatalIndexDownload);
  }
  ShowEULA();
  PatchRunStatus(e_StatusProcessingIndex);
  PatchRunClearProgress();
  Downloads().GetStatistics().ResetStatistics();
  RDBHashIndex_c& cIndex = m_cThread.GetServerHashIndex();
  cIndex.m_RootHash.FromHexString(cRDBHash);
  cTask.Seek(0, 0);
  if (!cIndex.Read(cTask)) {
    dbPrint(DB_ERROR, k_pzChannel, "Failed to import downloaded RDBHashes\n");
    return Retry(e_FatalIndexImport);
  }
  if (!UpdateLocalIndex(cIndex)) {
    dbPrint(DB_ERROR, k_pzChannel, "Failed to update index from RDHHashs\n");
    return Retry(e_FatalIndexUpdate);
  }
  m_ePendingFatal.store(e_FatalNone);
  m_cThread.OnHashIndexUpdated();
  SaveLocalIndex();
  return HTTPTASKRESULT_Done;
}

int RDBSteps_c::OnDiffIndex(HTTPTask_s& cTask) {
  if (!cTask.IsTaskFailed()) {
    ShowEULA();
    RDBHashIndex_c& cIndex = m_cThread.GetServerHashIndex();
    cTask.Seek(0, 0);
    if (!cIndex.ApplyDiff(cTask)) {
      PatchRunFatal(e_FatalIndexDiffMerge);
      return HTTPTASKRESULT_Done;
    }
    Downloads().GetStatistics().ResetStatistics();
    if (!UpdateLocalIndex(cIndex)) {
      PatchRunFatal(e_FatalIndexUpdate);
      return HTTPTASKRESULT_Done;
    }
    SaveLocalIndex();
    m_cThread.OnHashIndexUpdated();
    const String cPath = g_InstallFolder + k_pzHashIndexFile;
    if (!cIndex.SaveToFile(cPath.GetCString()))
      dbPrint(DB_WARNING, k_pzChannel, "Failed to save %s\n", cPath.GetCString());
    return HTTPTASKRESULT_Done;
  }
  // A difference is never retried: the whole index is fetched instead.
  if (!cTask.HasTaskFlags(HTTPTASKSTATUS_NotFound))
    dbPrint(DB_ERROR, k_pzChannel, "Failed to download diff RDBHashes (%d). Patch server might be malfunctioning.\n",
            static_cast<int>(cTask.m_nResponseCode));
  const String cRDBHash = GetRDBHash();
  if (cRDBHash.IsEmpty()) {
    PatchRunFatal(e_FatalNoRDBHash);
    return HTTPTASKRESULT_Fail;
  }
  PatchRunStatus(e_StatusDownloadingFullIndex);
  PatchRunClearProgress();
  Downloads().GetStatistics().ResetStatistics();
  QueueFullIndex(cRDBHash);
  return HTTPTASKRESULT_Fail;
}

void RDBSteps_c::ImportPrepatches(PrepatchProgress_t fnProgress) {
  if (g_LocalRDBSource == nullptr) return;
  g_LocalRDBSource->ImportPrepatches(
      [](uint32_t nDone, uint32_t nTotal, uint64_t nBytesDone, uint64_t nBytesTotal, void* pContext) {
        return (*static_cast<PrepatchProgress_t*>(pContext))(nDone, nTotal, nBytesDone, nBytesTotal);
      },
      &fnProgress);
}

void RDBSteps_c::KeepPatchIndexOfThisLevel(RDBHashIndex_c& cServerHashIndex) {
  const String cPath = g_InstallFolder + k_pzDiffIndexFile;
  if (!IOFile::Exists(cPath.GetCString(), IOFILEFLAG_Absolute)) return;
  bool bDelete = false;
  if (cServerHashIndex.GetNoOfDiffs() == 0) {
    RDBHashIndex_c cProbe;
    bDelete = !cProbe.LoadDiffIndex(cPath.GetCString());
    if (bDelete) dbPrint(DB_WARNING, k_pzChannel, "%s does not load: deleted\n", cPath.GetCString());
  } else if (!m_bPatchIndexFetched.load() && !cServerHashIndex.DiffsLeadToEntries()) {
    dbPrint(DB_WARNING, k_pzChannel, "%s leads to another level: its patches are not used\n", cPath.GetCString());
    cServerHashIndex.ClearDiffs();
    bDelete = true;
  }
  if (bDelete) IOFile::Delete(cPath.GetCString(), IOFILEFLAG_Absolute);
}

void RDBSteps_c::SetQueueMissing(QueueMissing_t fnQueue) { m_fnQueueMissing = std::move(fnQueue); }

void RDBSteps_c::QueueMissingResources(RDBHashIndex_c& cServerHashIndex) {
  LocalRDBSource_c* pSource = g_LocalRDBSource;
  if (pSource == nullptr) return;
  KeepPatchIndexOfThisLevel(cServerHashIndex);
  // The player's choices in the interface first, then the selection they make,
  // read and stored back under the choices' lock.
  GroupList_t cGroups;
  IndexBundleList_t cBundles;
  CopyBundles(*pSource, cGroups, cBundles);
  std::set<String> cSelected;
  const auto fnSelect = [&] {
    Message cChoices = DistributedValue_c::GetDValue(k_pzSelectedBundleGroups).GetArchive();
    cSelected = SelectBundlesForQueueing(cGroups, cBundles, cChoices);
    StorePreference(k_pzSelectedBundleGroups, cChoices);
  };
  PatchRunApplySelectedBundleGroups(fnSelect);
  m_cQueuedBundles = cSelected;
  m_cSteps.SavePreferences();
  if (ResourceManager_c* pManager = ResourceManager_c::GetInstance()) pManager->MergeRDBFolders(pSource);
  if (m_fnQueueMissing)
    m_fnQueueMissing(*pSource, cServerHashIndex, g_LanguageCode, cSelected);
  else
    pSource->QueueMissingResources(cServerHashIndex, g_LanguageCode.GetCString(), cSelected);
}

uint32_t RDBSteps_c::RequeueMissingResources(RDBHashIndex_c& cServerHashIndex, bool bQueue) {
  if (g_LocalRDBSource == nullptr) return 0;
  return g_LocalRDBSource->RequeueMissingResources(cServerHashIndex, g_LanguageCode.GetCString(), m_cQueuedBundles,
                                                   bQueue);
}

void RDBSteps_c::CollectBundleResources() {
  if (g_LocalRDBSource == nullptr) return;
  // A run that ended in a fatal error keeps its out-of-date copies: the next
  // start patches them with the patch index kept.
  if (PatchRunFatalReported()) return;
  g_LocalRDBSource->CollectBundleResources(CollectSelectedBundles());
}
