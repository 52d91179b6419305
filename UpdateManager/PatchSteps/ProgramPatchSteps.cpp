#include "UpdateManager/PatchSteps/ProgramPatchSteps.h"

#include <atomic>

#include "CoreDebug/DebugPrint.h"
#include "CoreDebug/StatusFile.h"
#include "CoreHTTPManager/HTTPManager.h"
#include "CoreIO/File/IOFile.h"
#include "CoreResourceDatabase/LocalRDBSource.h"
#include "UpdateManager/Application/UpdateManagerServices.h"
#include "UpdateManager/FileScan/FileTree.h"
#include "UpdateManager/PatchServer/PatchDescription.h"
#include "UpdateManager/Preferences/Preferences.h"

namespace {

std::atomic<ProgramPatchSteps_c::ServiceHook_t> s_fnSelectPatchServer{nullptr};
std::atomic<ProgramPatchSteps_c::ServiceHook_t> s_fnShutdownServices{nullptr};

}  // namespace

ProgramPatchSteps_c::ProgramPatchSteps_c() : m_cRDBSteps(g_PatchThread, *this) {}

ProgramPatchSteps_c& ProgramPatchSteps_c::GetInstance() {
  static ProgramPatchSteps_c s_cSteps;
  return s_cSteps;
}

void ProgramPatchSteps_c::SetServiceHooks(ServiceHook_t fnSelect, ServiceHook_t fnShutdown) {
  s_fnSelectPatchServer.store(fnSelect);
  s_fnShutdownServices.store(fnShutdown);
}

void ProgramPatchSteps_c::RemoveStaleTwins() {
  // The installation's files that a download is streamed into or a save replaces.
  static constexpr const char* k_apzFiles[] = {"RDB/RDBHashIndex.bin",
                                               "RDB/RDBDiffIndex.bin",
                                               "LocalConfig.xml",
                                               "PatcherSetup.exe",
                                               "FileHashes",
                                               "FileHashes.new",
                                               "Data/GUI/Default/Flash/Banners/BannerConfig.xml"};
  for (const char* pzFile : k_apzFiles) {
    const String cPath = g_InstallFolder + pzFile;
    if (const uint32_t nRemoved = IOFile::RemoveStaleTwins(cPath.GetCString(), IOFILEFLAG_Absolute))
      dbPrint(DB_IMPORTANT, "Patcher", "Removed %u unfinished copies of %s\n", nRemoved, cPath.GetCString());
  }
}

void ProgramPatchSteps_c::SavePreferences() { ::SavePreferences(); }
void ProgramPatchSteps_c::QueuePatchDescription() { ::QueuePatchDescription(); }

bool ProgramPatchSteps_c::InitQuickScan(const String& cListPath, const String& cRootHash,
                                        const SpecialFiles_t& cFiles) {
  return FileTree::GetInstance().InitQuick(cListPath, cRootHash, cFiles);
}

void ProgramPatchSteps_c::InitNormalScan(const String& cListPath, const String& cRootHash) {
  FileTree::GetInstance().InitNormal(cListPath, cRootHash);
}

bool ProgramPatchSteps_c::FinishClientFiles() { return FileTree::GetInstance().CommitServerList(); }

String ProgramPatchSteps_c::GetRDBHash() { return m_cRDBSteps.GetRDBHash(); }
void ProgramPatchSteps_c::LoadBundleGroups() { m_cRDBSteps.LoadBundleGroups(); }
HashIndexChoice_e ProgramPatchSteps_c::ChooseHashIndex(const String& cRDBHash) {
  return m_cRDBSteps.ChooseHashIndex(cRDBHash);
}
void ProgramPatchSteps_c::QueueHashIndex(HashIndexChoice_e eChoice) { m_cRDBSteps.QueueHashIndex(eChoice); }
void ProgramPatchSteps_c::ImportPrepatches(PrepatchProgress_t fnProgress) {
  m_cRDBSteps.ImportPrepatches(std::move(fnProgress));
}
void ProgramPatchSteps_c::QueueMissingResources(RDBHashIndex_c& cServerHashIndex) {
  m_cRDBSteps.QueueMissingResources(cServerHashIndex);
}
void ProgramPatchSteps_c::CollectBundleResources() { m_cRDBSteps.CollectBundleResources(); }
uint32_t ProgramPatchSteps_c::RequeueMissingResources(RDBHashIndex_c& cServerHashIndex, bool bQueue) {
  return m_cRDBSteps.RequeueMissingResources(cServerHashIndex, bQueue);
}

RDBStoreFailure_e ProgramPatchSteps_c::GetStoreFailure() {
  return g_LocalRDBSource != nullptr ? g_LocalRDBSource->GetStoreFailure() : e_StoreOk;
}

void ProgramPatchSteps_c::StopDownloads() {
  // Every task goes without its notifier; the manager itself keeps running.
  HTTPManager_c& cDownloads = HTTPManager_c::GetInstance();
  cDownloads.Shutdown();
  cDownloads.Initialise();
}

PatchFatal_e ProgramPatchSteps_c::SaveIndices(bool bForce) { return SaveLocalIndices(bForce); }

bool ProgramPatchSteps_c::RebuildResourceDatabase(bool bCompact) {
  return m_cRDBSteps.RebuildResourceDatabase(bCompact);
}

void ProgramPatchSteps_c::ShutdownServices() {
  if (ServiceHook_t fn = s_fnShutdownServices.load())
    fn();
  else
    HTTPManager_c::GetInstance().Shutdown();
}

bool ProgramPatchSteps_c::SelectPatchServer() {
  if (ServiceHook_t fn = s_fnSelectPatchServer.load()) return fn();
  return HTTPManager_c::GetInstance().Initialise();
}

void ProgramPatchSteps_c::WriteStatusFile(int32_t nState) { ::WriteStatusFile(static_cast<RunState_e>(nState)); }
void ProgramPatchSteps_c::DeleteStatusFile() { ::DeleteStatusFile(); }
