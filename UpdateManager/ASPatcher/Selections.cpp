// The selections: languages, full-screen modes and bundle groups.

#include "UpdateManager/ASPatcher/Selections.h"

#include <algorithm>
#include <cstdlib>
#include <map>

#include "CoreResourceDatabase/LocalRDBSource.h"
#include "CoreTech/CoreTask/ThreadMutex.h"
#include "CoreUtils/DistributedValue.h"
#include "CoreUtils/GeometricTypes.h"
#include "CoreUtils/Message.h"
#include "TextDatabase/ldbface.h"
#include "UpdateManager/ASPatcher/ASPatcher.h"
#include "UpdateManager/Application/PatcherTexts.h"
#include "UpdateManager/Application/UpdateManagerGlobals.h"
#include "UpdateManager/Preferences/Preferences.h"

namespace {

const char k_szLanguage[] = "Language";
const char k_szAudioLanguage[] = "AudioLanguage";
const char k_szDisplayResolution[] = "DisplayResolution";
const char k_szSelectedBundleGroups[] = "SelectedBundleGroups";

// A missing setting counts as English.
String LanguageSetting(const char* pzName) {
  String cCode = DistributedValue_c::GetDValue(String(pzName)).GetAsString();
  return cCode.IsEmpty() ? String("en") : cCode;
}

// The first factor is widened before the multiplication, so the product is made in 64 bits; 65536
// x 65536 would wrap to 0 in 32 bits.
uint64_t Area(uint32_t nWidth, uint32_t nHeight) { return uint64_t(nWidth) * nHeight; }

}  // namespace

namespace Selections_n {

// With the codes de, en, fr a wanted "fr" gives 2 and a wanted "it" gives 1, the English entry. An
// empty list gives 0 as well, so a caller must compare the result with the size before indexing.
uint32_t ChooseLanguage(const std::vector<LanguageChoice_t>& cLanguages, const String& cWanted) {
  uint32_t nChoice = 0;
  for (uint32_t i = 0; i < cLanguages.size(); ++i) {
    if (cLanguages[i].m_sCode == cWanted) return i;
    if (cLanguages[i].m_sCode == "en") nChoice = i;
  }
  return nChoice;
}

std::vector<PatcherDisplayMode_s> FilterDisplayModes(const std::vector<PatcherDisplayMode_s>& cModes) {
  std::vector<PatcherDisplayMode_s> cOut;
  for (const PatcherDisplayMode_s& m : cModes) {
    // The two limits differ in kind: a width of exactly 1024 passes but a height of exactly 600
    // does not, so 1024 x 600 is dropped.
    if (m.m_nWidth < 1024 || m.m_nHeight <= 600) continue;
    // The refresh rate is not compared, so 1024 x 768 at 75 Hz counts as listed once the 60 Hz
    // mode is in.
    const bool bListed = std::any_of(cOut.begin(), cOut.end(), [&](const PatcherDisplayMode_s& o) {
      return o.m_nWidth == m.m_nWidth && o.m_nHeight == m.m_nHeight;
    });
    if (!bListed) cOut.push_back(m);
  }
  // Stable, so that sizes of equal area keep the adapter's order, such as 1600 x 900 and 1440 x
  // 1000, both 1440000 pixels.
  std::stable_sort(cOut.begin(), cOut.end(), [](const PatcherDisplayMode_s& a, const PatcherDisplayMode_s& b) {
    return Area(a.m_nWidth, a.m_nHeight) < Area(b.m_nWidth, b.m_nHeight);
  });
  return cOut;
}

uint32_t ChooseDisplayMode(const std::vector<PatcherDisplayMode_s>& cModes, uint32_t nWidth, uint32_t nHeight) {
  const uint64_t nWanted = Area(nWidth, nHeight);
  uint32_t nBest = 0;
  // Starting at the largest value lets the first mode replace it; the strict comparison below then
  // keeps the earlier mode on a tie.
  uint64_t nBestDifference = ~uint64_t(0);
  for (uint32_t i = 0; i < cModes.size(); ++i) {
    // Tested before the area, since another shape listed earlier can have the same area and so a
    // difference of 0.
    if (cModes[i].m_nWidth == nWidth && cModes[i].m_nHeight == nHeight) return i;
    const uint64_t nArea = Area(cModes[i].m_nWidth, cModes[i].m_nHeight);
    // The smaller area is taken from the larger, as an unsigned result below zero would wrap to a
    // huge one. For 1280 x 1024 against 1440 x 900 this is 1310720 - 1296000 = 14720.
    const uint64_t nDifference = nArea > nWanted ? nArea - nWanted : nWanted - nArea;
    if (nDifference < nBestDifference) {
      nBestDifference = nDifference;
      nBest = i;
    }
  }
  return nBest;
}

String GetBundleDisplayName(const String& cGroupName) {
  if (cGroupName == "BundleOmbrel") return String("Pellwyn - Expansion playfields");
  bool bMissing = false;
  String cText = LDB_n::GetTextByTokenOrMissing(k_nPatcherTextGroup, cGroupName.GetCString(), &bMissing);
  return bMissing ? cGroupName : cText;
}

BundleGroupSnapshot_s TakeBundleGroupSnapshot() {
  BundleGroupSnapshot_s cSnapshot;
  LocalRDBSource_c* pSource = g_LocalRDBSource;
  if (pSource == nullptr) return cSnapshot;
  cSnapshot.m_bHasSource = true;
  // Held over the whole walk, so that a reload under the same lock cannot change the groups
  // halfway through it.
  ThreadMutexLock_c cLock(*pSource);
  for (const LocalRDBSource_c::BundleGroup& g : pSource->GetBundleSet().GetBundleGroups())
    cSnapshot.m_cGroups.push_back({g.m_sName, g.m_bEnabledByDefault != 0});
  return cSnapshot;
}

}  // namespace Selections_n

// ---- Languages ----

void ASPatcher::BuildLanguageLists() {
  std::map<String, LanguageEntry> cLanguages;
  {
    // The lock covers just the copying of the map; filtering and sorting work on the copy. Without
    // a text database the map stays empty, and so do both lists.
    LDB_n::ScopedLock cLock;
    if (LDB_c::HasInstance()) cLanguages = LDB_c::GetInstance().m_Languages;
  }
  m_cLanguages.clear();
  m_cAudioLanguages.clear();
  for (const auto& [cCode, cEntry] : cLanguages) {
    // An empty list of allowed languages lets every language through.
    const bool bAllowed =
        m_cAllowedLanguages.empty() ||
        std::find(m_cAllowedLanguages.begin(), m_cAllowedLanguages.end(), cCode) != m_cAllowedLanguages.end();
    if (bAllowed) m_cLanguages.push_back({cEntry.m_DisplayName, cCode});
  }
  // Names are compared byte by byte, so capitals sort before small letters whatever the language.
  std::stable_sort(m_cLanguages.begin(), m_cLanguages.end(), [](const LanguageChoice_t& a, const LanguageChoice_t& b) {
    return a.m_sName.GetStdString() < b.m_sName.GetStdString();
  });
  m_cAudioLanguages = m_cLanguages;
  // The selections are indexes into the sorted lists, so they can be worked out only after the
  // sort.
  m_nLanguageSelection = Selections_n::ChooseLanguage(m_cLanguages, LanguageSetting(k_szLanguage));
  m_nAudioLanguageSelection = Selections_n::ChooseLanguage(m_cAudioLanguages, LanguageSetting(k_szAudioLanguage));
}

int ASPatcher::GetLanguageCount() { return int(m_cLanguages.size()); }
// The cast turns a negative index into a large one (-1 becomes 4294967295), so one comparison
// rejects both ends. The other getters by index rely on the same trick.
String ASPatcher::GetLanguageName(int nIndex) {
  return unsigned(nIndex) < m_cLanguages.size() ? m_cLanguages[unsigned(nIndex)].m_sName : String();
}
String ASPatcher::GetLanguageCode(int nIndex) {
  return unsigned(nIndex) < m_cLanguages.size() ? m_cLanguages[unsigned(nIndex)].m_sCode : String();
}
int ASPatcher::GetLanguageSelection() { return int(m_nLanguageSelection); }

void ASPatcher::SelectLanguage(int nIndex) {
  // Choosing the current entry again returns before the preference is written.
  if (unsigned(nIndex) == m_nLanguageSelection || unsigned(nIndex) >= m_cLanguages.size()) return;
  m_nLanguageSelection = unsigned(nIndex);
  SetPreference(k_szLanguage, Variant(m_cLanguages[unsigned(nIndex)].m_sCode));
}

int ASPatcher::GetAudioLanguageCount() { return int(m_cAudioLanguages.size()); }
String ASPatcher::GetAudioLanguageName(int nIndex) {
  return unsigned(nIndex) < m_cAudioLanguages.size() ? m_cAudioLanguages[unsigned(nIndex)].m_sName : String();
}
int ASPatcher::GetAudioLanguageSelection() { return int(m_nAudioLanguageSelection); }

void ASPatcher::SelectAudioLanguage(int nIndex) {
  if (unsigned(nIndex) == m_nAudioLanguageSelection || unsigned(nIndex) >= m_cAudioLanguages.size()) return;
  m_nAudioLanguageSelection = unsigned(nIndex);
  SetPreference(k_szAudioLanguage, Variant(m_cAudioLanguages[unsigned(nIndex)].m_sCode));
}

// ---- Display modes ----

void ASPatcher::BuildDisplayModeList() {
  m_cDisplayModes = Selections_n::FilterDisplayModes(m_hWnd->GetDisplayModes());
  IPoint cWanted = DistributedValue_c::GetDValue(String(k_szDisplayResolution)).GetIPoint();
  // A zero in either coordinate means that no resolution is stored, and the screen's size then
  // replaces both. Negative values are raised to 0 below, before the cast to unsigned.
  if (cWanted.x == 0 || cWanted.y == 0) m_hWnd->GetScreenSize(cWanted.x, cWanted.y);
  m_nScreenModeSelection = Selections_n::ChooseDisplayMode(m_cDisplayModes, uint32_t(std::max(cWanted.x, 0)),
                                                           uint32_t(std::max(cWanted.y, 0)));
}

int ASPatcher::GetDisplayModeCount() { return int(m_cDisplayModes.size()); }
int ASPatcher::GetDisplayModeWidth(int nIndex) {
  return unsigned(nIndex) < m_cDisplayModes.size() ? int(m_cDisplayModes[unsigned(nIndex)].m_nWidth) : 0;
}
int ASPatcher::GetDisplayModeHeight(int nIndex) {
  return unsigned(nIndex) < m_cDisplayModes.size() ? int(m_cDisplayModes[unsigned(nIndex)].m_nHeight) : 0;
}
int ASPatcher::GetScreenModeSelection() { return int(m_nScreenModeSelection); }

void ASPatcher::SelectScreenMode(int nIndex) {
  if (unsigned(nIndex) == m_nScreenModeSelection || unsigned(nIndex) >= m_cDisplayModes.size()) return;
  m_nScreenModeSelection = unsigned(nIndex);
  const PatcherDisplayMode_s& m = m_cDisplayModes[unsigned(nIndex)];
  SetPreference(k_szDisplayResolution, Variant(IPoint(int32_t(m.m_nWidth), int32_t(m.m_nHeight))));
}

// ---- Bundle groups ----

void ASPatcher::RefreshBundleGroups() {
  // The snapshot is taken before the lock below, so the source lock and m_BundleGroupsLock are not
  // held together.
  BundleGroupSnapshot_s cSnapshot = Selections_n::TakeBundleGroupSnapshot();
  std::lock_guard<std::mutex> cLock(m_BundleGroupsLock);
  m_cBundleGroups = std::move(cSnapshot);
}

// Hands out a copy, so callers read it without the lock. Two calls may see different lists, which
// is why each function below takes one snapshot and checks its index against that.
BundleGroupSnapshot_s ASPatcher::GetBundleGroupSnapshot() {
  std::lock_guard<std::mutex> cLock(m_BundleGroupsLock);
  return m_cBundleGroups;
}

int ASPatcher::GetBundleCount() { return int(GetBundleGroupSnapshot().m_cGroups.size()); }

String ASPatcher::GetBundleName(unsigned int nIndex) {
  const BundleGroupSnapshot_s s = GetBundleGroupSnapshot();
  return nIndex < s.m_cGroups.size() ? Selections_n::GetBundleDisplayName(s.m_cGroups[nIndex].m_sName) : String();
}

bool ASPatcher::IsBundleMandatory(unsigned int nIndex) {
  const BundleGroupSnapshot_s s = GetBundleGroupSnapshot();
  return nIndex < s.m_cGroups.size() && s.m_cGroups[nIndex].m_bMandatory;
}

// The first answer found wins: a choice made in this run, then the mandatory flag, then the stored
// setting. A mandatory group can therefore show unticked after the player has unticked it.
bool ASPatcher::IsBundleSelected(unsigned int nIndex) {
  const BundleGroupSnapshot_s s = GetBundleGroupSnapshot();
  if (!s.m_bHasSource) return false;
  {
    ThreadMutexLock_c cLock(m_Lock);
    // An index past the list has no group name to file the choice under, so it is looked up by
    // number.
    if (nIndex >= s.m_cGroups.size()) {
      auto it = m_cUnlistedBundleChoices.find(nIndex);
      return it != m_cUnlistedBundleChoices.end() && it->second;
    }
    auto it = m_cBundleChoices.find(s.m_cGroups[nIndex].m_sName);
    if (it != m_cBundleChoices.end()) return it->second;
  }
  const BundleGroupChoice_s& g = s.m_cGroups[nIndex];
  if (g.m_bMandatory) return true;
  // Without a choice of 0 or 1 the group follows its default flag, as the
  // queueing does: an optional group shows unticked, since it is not downloaded.
  const Message cChoices = DistributedValue_c::GetDValue(String(k_szSelectedBundleGroups)).GetArchive();
  int32_t nChosen = 0;
  // A result other than 0 means that the setting has no such field.
  if (cChoices.FindInt32(g.m_sName.GetCString(), &nChosen) != 0) return false;
  return nChosen == 1;
}

// Reads the whole setting, changes one field and writes it back. The callers here hold m_Lock,
// which keeps two such passes from overlapping and losing a choice.
void ASPatcher::WriteBundleChoice(const String& cGroup, bool bSelected) {
  Message cChoices = DistributedValue_c::GetDValue(String(k_szSelectedBundleGroups)).GetArchive();
  // The old field goes first, so that the group is left with just the new value.
  cChoices.RemoveField(cGroup.GetCString());
  cChoices.AddInt32(cGroup.GetCString(), bSelected ? 1 : 0);
  SetPreference(k_szSelectedBundleGroups, Variant(cChoices));
}

void ASPatcher::ActivateBundle(unsigned int nIndex, bool bSelected) {
  const BundleGroupSnapshot_s s = GetBundleGroupSnapshot();
  if (!s.m_bHasSource) return;
  ThreadMutexLock_c cLock(m_Lock);
  if (nIndex >= s.m_cGroups.size()) {
    m_cUnlistedBundleChoices[nIndex] = bSelected;
    return;
  }
  const BundleGroupChoice_s& g = s.m_cGroups[nIndex];
  m_cBundleChoices[g.m_sName] = bSelected;
  // A mandatory group's choice stays in memory and does not reach the setting.
  if (!g.m_bMandatory) WriteBundleChoice(g.m_sName, bSelected);
}

// Refreshes first, so that the choices are matched with the names of the latest reload. m_Lock
// stays held while fnThen runs, so fnThen sees the choices just written.
void ASPatcher::ApplySelectedBundleGroups(const std::function<void()>& fnThen) {
  RefreshBundleGroups();
  const BundleGroupSnapshot_s s = GetBundleGroupSnapshot();
  ThreadMutexLock_c cLock(m_Lock);
  if (s.m_bHasSource) {
    // In the list's order, each group by its name.
    for (const BundleGroupChoice_s& g : s.m_cGroups) {
      auto it = m_cBundleChoices.find(g.m_sName);
      if (it != m_cBundleChoices.end() && !g.m_bMandatory) WriteBundleChoice(g.m_sName, it->second);
    }
    // The next tick tells the movie with SignalBundleGroupsUpdated.
    m_bBundleGroupsChanged = true;
  }
  // Called even without a local database, when there was nothing to write.
  if (fnThen) fnThen();
}
