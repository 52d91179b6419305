#include "UpdateManager/PatchSteps/ProgramPatchSteps.h"

#include "UpdateManager/PatchServer/PatchDescription.h"
#include "UpdateManager/Preferences/Preferences.h"
#include "UpdateManager/FileScan/FileTree.h"

ProgramPatchSteps_c::ProgramPatchSteps_c() : m_cRDBSteps(g_PatchThread, *this) {}

ProgramPatchSteps_c& ProgramPatchSteps_c::GetInstance() {
  static ProgramPatchSteps_c s_cSteps;
  return s_cSteps;
}

void ProgramPatchSteps_c::QueuePatchDescription() { ::QueuePatchDescription(); }
void ProgramPatchSteps_c::SavePreferences() { ::SavePreferences(); }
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
bool ProgramPatchSteps_c::RebuildResourceDatabase(bool bCompact) {
  return m_cRDBSteps.RebuildResourceDatabase(bCompact);
}
bool ProgramPatchSteps_c::InitQuickScan(const String& cListPath, const String& cRootHash, const SpecialFiles_t& cFiles) {
  return FileTree::GetInstance().InitQuick(cListPath, cRootHash, cFiles);
}

void ProgramPatchSteps_c::InitNormalScan(const String& cListPath, const String& cRootHash) {
  FileTree::GetInstance().InitNormal(cListPath, cRootHash);
}

bool ProgramPatchSteps_c::FinishClientFiles() { return FileTree::GetInstance().CommitServerList(); }
