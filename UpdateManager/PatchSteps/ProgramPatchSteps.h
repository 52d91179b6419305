#pragma once
// The steps of the program's patch run. Each override hands one step to the
// library that implements it; a step not overridden keeps the patch thread's
// default body.

#include "UpdateManager/PatchThread/PatchThread.h"
#include "UpdateManager/RDBSteps/RDBSteps.h"

class ProgramPatchSteps_c : public PatchStepsDefault_c {
 public:
  ProgramPatchSteps_c();
  // The process-wide instance that the program installs into g_PatchThread.
  static ProgramPatchSteps_c& GetInstance();

  void QueuePatchDescription() override;
  void SavePreferences() override;
  String GetRDBHash() override;
  void LoadBundleGroups() override;
  HashIndexChoice_e ChooseHashIndex(const String& cRDBHash) override;
  void QueueHashIndex(HashIndexChoice_e eChoice) override;
  void ImportPrepatches(PrepatchProgress_t fnProgress) override;
  void QueueMissingResources(RDBHashIndex_c& cServerHashIndex) override;
  void CollectBundleResources() override;
  uint32_t RequeueMissingResources(RDBHashIndex_c& cServerHashIndex, bool bQueue) override;
  bool RebuildResourceDatabase(bool bCompact) override;

  bool InitQuickScan(const String& cListPath, const String& cRootHash, const SpecialFiles_t& cFiles) override;
  void InitNormalScan(const String& cListPath, const String& cRootHash) override;
  bool FinishClientFiles() override;

 private:
  RDBSteps_c m_cRDBSteps;
};
