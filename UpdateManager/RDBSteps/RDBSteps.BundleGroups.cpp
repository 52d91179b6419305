// Bundle groups: the groups file, the player's choice of groups and the
// bundle names that choice selects.

#include "UpdateManager/RDBSteps/RDBSteps.h"

#include "CoreIO/XML/XMLDataContainerRoot.h"
#include "CoreTech/CoreTask/ThreadMutex.h"
#include "CoreUtils/DistributedValue.h"
#include "UpdateManager/Application/UpdateManagerGlobals.h"
#include "UpdateManager/PatchThread/PatchRunReport.h"
#include "UpdateManager/Preferences/Preferences.h"

namespace {

// A stored choice of 1 selects the group and 2 defers to the group's own default. Any other
// number, such as the 0 written for a group that is off by default, selects nothing.
constexpr int32_t k_nChosen = 1;
constexpr int32_t k_nFollowDefault = 2;

// The choice stored for a name; `nMissing` when there is no readable Int32 field.
int32_t ReadChoice(const Message& cChoices, const String& cName, int32_t nMissing) {
  int32_t nValue = 0;
  // FindInt32 returns 0 on success, so a field of another type counts as missing too.
  return cChoices.FindInt32(cName.GetCString(), &nValue) == 0 ? nValue : nMissing;
}

void WriteChoice(Message& cChoices, const String& cName, int32_t nValue) {
  // Removes until RemoveField reports a failure, so exactly one value is left under the name after
  // the add, even if there were duplicates.
  while (cChoices.RemoveField(cName.GetCString()) == 0) {
  }
  cChoices.AddInt32(cName.GetCString(), nValue);
}

void AddAlwaysSelected(const RDBSteps_c::IndexBundleList_t& cBundles, std::set<String>& io_cSelected) {
  for (const RDBSteps_c::IndexBundle_t& cBundle : cBundles)
    if (cBundle.m_bAlwaysSelected) io_cSelected.insert(cBundle.m_sName);
}

void AddGroup(const LocalRDBSource_c::BundleGroup& cGroup, std::set<String>& io_cSelected) {
  for (const String& cName : cGroup.m_cBundleNames) io_cSelected.insert(cName);
}

}  // namespace

// Example: group A holds 2 and is enabled by default, group B holds 0. A is rewritten to 1 and its
// bundles are selected; B is left alone and adds nothing. A bundle named by two groups appears
// once, and one chosen group is enough to select it.
std::set<String> RDBSteps_c::SelectBundlesForQueueing(const GroupList_t& cGroups, const IndexBundleList_t& cBundles,
                                                      Message& io_cChoices) {
  std::set<String> cSelected;
  for (const LocalRDBSource_c::BundleGroup& cGroup : cGroups) {
    int32_t nChoice = ReadChoice(io_cChoices, cGroup.m_sName, k_nFollowDefault);
    if (nChoice == k_nFollowDefault) {
      nChoice = cGroup.m_bEnabledByDefault ? 1 : 0;
      // Storing the resolved 0 or 1 fixes the choice: a later change of the group's default no
      // longer affects it.
      WriteChoice(io_cChoices, cGroup.m_sName, nChoice);
    }
    if (nChoice == k_nChosen) AddGroup(cGroup, cSelected);
  }
  AddAlwaysSelected(cBundles, cSelected);
  return cSelected;
}

std::set<String> RDBSteps_c::SelectBundlesAtCompletion(const GroupList_t& cGroups, const IndexBundleList_t& cBundles,
                                                       const Message& cChoices) {
  std::set<String> cSelected;
  for (const LocalRDBSource_c::BundleGroup& cGroup : cGroups) {
    int32_t nChoice = ReadChoice(cChoices, cGroup.m_sName, k_nChosen);
    // A stored 2 is resolved for this call only, since the choices are const here.
    if (nChoice == k_nFollowDefault) nChoice = cGroup.m_bEnabledByDefault ? 1 : 0;
    if (nChoice == k_nChosen) AddGroup(cGroup, cSelected);
  }
  AddAlwaysSelected(cBundles, cSelected);
  return cSelected;
}

void RDBSteps_c::CopyBundles(LocalRDBSource_c& cSource, GroupList_t& o_cGroups, IndexBundleList_t& o_cBundles) {
  // Names and flags are copied out under the lock, so callers work on the lists without holding
  // it.
  ThreadMutexLock_c cLock(cSource);
  o_cGroups.assign(cSource.GetBundleSet().GetBundleGroups().begin(), cSource.GetBundleSet().GetBundleGroups().end());
  o_cBundles.clear();
  for (const LocalRDBSource_c::Bundle& cBundle : cSource.GetBundleSet().GetBundles())
    o_cBundles.push_back(IndexBundle_t{cBundle.m_sName, cBundle.m_bAlwaysSelected != 0});
}

void RDBSteps_c::StorePreference(const char* pzName, const Message& cValue) { SetPreference(pzName, Variant(cValue)); }

std::set<String> RDBSteps_c::CollectSelectedBundles() {
  if (g_LocalRDBSource == nullptr) return {};
  GroupList_t cGroups;
  IndexBundleList_t cBundles;
  CopyBundles(*g_LocalRDBSource, cGroups, cBundles);
  const Message cChoices = DistributedValue_c::GetDValue(k_pzSelectedBundleGroups).GetArchive();
  return SelectBundlesAtCompletion(cGroups, cBundles, cChoices);
}

bool RDBSteps_c::LoadBundleGroups() {
  LocalRDBSource_c* pSource = g_LocalRDBSource;
  if (pSource == nullptr) return false;
  const Ptr_c<XMLDataContainerRoot> pRoot =
      XMLDataContainerRoot::Load(g_InstallFolder + g_BundleGroupsFile, XMLLOAD_ExactName | XMLLOAD_NoCache);
  // Checked before anything is cleared, so a failed load can't empty the list.
  if (!pRoot || pRoot->m_sName.IsEmpty()) return false;  // the groups stay as they were
  {
    // One step for readers that copy the groups under the source lock.
    ThreadMutexLock_c cLock(*pSource);
    pSource->ClearBundleGroups();
    for (uint32_t i = 0; i < pRoot->m_cChildren.size(); ++i) {
      const XMLDataContainer& cGroup = *pRoot->m_cChildren[i];
      // The group's position in the file is its index, and the bundles below are added under that
      // same index.
      pSource->SetBundleGroup(i, cGroup.GetAttrString("name", false),
                              cGroup.GetAttrBool("enabledbydefault", false, false) ? 1 : 0);
      for (const Ptr_c<XMLDataContainer>& pBundle : cGroup.m_cChildren)
        pSource->AddBundleToGroup(i, pBundle->GetAttrString("name", false));
    }
  }
  // Runs after the lock's scope has closed and the new groups are in place, because the migration
  // copies them through CopyBundles, which takes the lock itself.
  MigrateSelectedBundles();
  PatchRunBundleGroupsUpdated();
  return true;
}

void RDBSteps_c::MigrateSelectedBundles() {
  const Message cOld = DistributedValue_c::GetDValue(k_pzSelectedBundles).GetArchive();
  const uint32_t nFields = cOld.GetFieldCount();
  // No fields means nothing to migrate, so later loads stop here once the old preference is gone.
  if (nFields == 0) return;
  bool bAllChosen = true;
  // One field that is not 1 ends the scan: 1, 1, 0 gives false. An unreadable field reads as 2 and
  // does the same.
  for (uint32_t i = 0; i < nFields && bAllChosen; ++i)
    bAllChosen = ReadChoice(cOld, cOld.GetFieldName(i), k_nFollowDefault) == k_nChosen;
  Message cChoices = DistributedValue_c::GetDValue(k_pzSelectedBundleGroups).GetArchive();
  if (bAllChosen && g_LocalRDBSource != nullptr) {
    GroupList_t cGroups;
    IndexBundleList_t cBundles;
    CopyBundles(*g_LocalRDBSource, cGroups, cBundles);
    // Overwrites choices already stored for these groups, even a 0. When some old bundle was not
    // chosen, the group choices are stored back unchanged.
    for (const LocalRDBSource_c::BundleGroup& cGroup : cGroups) WriteChoice(cChoices, cGroup.m_sName, k_nChosen);
  }
  DistributedValue_c::DeleteVariable(String(k_pzSelectedBundles));
  StorePreference(k_pzSelectedBundleGroups, cChoices);
  // Saved last, so that the removal and the new choices go out in the same save.
  m_cSteps.SavePreferences();
}
