#pragma once
// The steps of the program's patch run: the description, the file scan and the
// resource-database steps of their libraries, the download manager, the local
// source's index saves and the run-state file.

#include "UpdateManager/PatchThread/PatchThread.h"
#include "UpdateManager/RDBSteps/RDBSteps.h"

class ProgramPatchSteps_c : public PatchSteps_i {
 public:
  ProgramPatchSteps_c();
  // The process-wide instance that the program installs into g_PatchThread.
  static ProgramPatchSteps_c& GetInstance();

  void SavePreferences() override;
  void QueuePatchDescription() override;
  bool InitQuickScan(const String& cListPath, const String& cRootHash, const SpecialFiles_t& cFiles) override;
  void InitNormalScan(const String& cListPath, const String& cRootHash) override;
  bool FinishClientFiles() override;
  String GetRDBHash() override;
  void LoadBundleGroups() override;
  HashIndexChoice_e ChooseHashIndex(const String& cRDBHash) override;
  void QueueHashIndex(HashIndexChoice_e eChoice) override;
  void ImportPrepatches(PrepatchProgress_t fnProgress) override;
  void QueueMissingResources(RDBHashIndex_c& cServerHashIndex) override;
  void CollectBundleResources() override;
  uint32_t RequeueMissingResources(RDBHashIndex_c& cServerHashIndex, bool bQueue) override;
  RDBStoreFailure_e GetStoreFailure() override;
  void StopDownloads() override;
  PatchFatal_e SaveIndices(bool bForce) override;
  bool RebuildResourceDatabase(bool bCompact) override;
  void ShutdownServices() override;
  bool SelectPatchServer() override;
  void WriteStatusFile(int32_t nState) override;
  void DeleteStatusFile() override;

  // The start and the stop of the services (the entry function's); null: the
  // download manager alone.
  using ServiceHook_t = bool (*)();
  static void SetServiceHooks(ServiceHook_t fnSelect, ServiceHook_t fnShutdown);
  // Removes the twins killed runs left of the files a run downloads into or
  // saves through one (the index's twins go when the local source loads it).
  static void RemoveStaleTwins();

 private:
  RDBSteps_c m_cRDBSteps;
};
