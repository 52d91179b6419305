#pragma once
// The steps of the program's patch run. Each override hands one step to the
// library that implements it; a step not overridden keeps the patch thread's
// default body.

#include "UpdateManager/PatchThread/PatchThread.h"

class ProgramPatchSteps_c : public PatchStepsDefault_c {
 public:
  // The process-wide instance that the program installs into g_PatchThread.
  static ProgramPatchSteps_c& GetInstance();

  void SavePreferences() override;
  bool InitQuickScan(const String& cListPath, const String& cRootHash, const SpecialFiles_t& cFiles) override;
  void InitNormalScan(const String& cListPath, const String& cRootHash) override;
  bool FinishClientFiles() override;
};
