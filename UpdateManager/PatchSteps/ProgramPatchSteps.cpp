#include "UpdateManager/PatchSteps/ProgramPatchSteps.h"

#include "UpdateManager/Preferences/Preferences.h"
#include "UpdateManager/FileScan/FileTree.h"

ProgramPatchSteps_c& ProgramPatchSteps_c::GetInstance() {
  static ProgramPatchSteps_c s_cSteps;
  return s_cSteps;
}

void ProgramPatchSteps_c::SavePreferences() { ::SavePreferences(); }
bool ProgramPatchSteps_c::InitQuickScan(const String& cListPath, const String& cRootHash, const SpecialFiles_t& cFiles) {
  return FileTree::GetInstance().InitQuick(cListPath, cRootHash, cFiles);
}

void ProgramPatchSteps_c::InitNormalScan(const String& cListPath, const String& cRootHash) {
  FileTree::GetInstance().InitNormal(cListPath, cRootHash);
}

bool ProgramPatchSteps_c::FinishClientFiles() { return FileTree::GetInstance().CommitServerList(); }
