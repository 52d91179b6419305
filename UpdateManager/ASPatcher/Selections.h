#pragma once
// The player's choices offered by the patcher object: text and audio languages,
// full-screen modes and content bundle groups. The pure rules live here; the
// patcher object keeps the lists and the settings ("Language", "AudioLanguage",
// "DisplayResolution", "SelectedBundleGroups").

#include <cstdint>
#include <vector>

#include "CoreString/String.h"
#include "UpdateManager/ASPatcher/PatcherWindow.h"

struct LanguageChoice_t {
  String m_sName;  // display name
  String m_sCode;  // language code
};

// One bundle group as the main thread sees it.
struct BundleGroupChoice_s {
  String m_sName;
  bool m_bMandatory = false;  // the group's "enabledbydefault"
};

// A copy of the local database's bundle groups; m_bHasSource false while there
// is no local database (then the list is empty).
struct BundleGroupSnapshot_s {
  bool m_bHasSource = false;
  std::vector<BundleGroupChoice_s> m_cGroups;
};

namespace Selections_n {

// The index of the entry whose code is `cWanted`, else of the last entry coded
// "en" before it, else 0.
uint32_t ChooseLanguage(const std::vector<LanguageChoice_t>& cLanguages, const String& cWanted);

// Modes of at least 1024 x 601, the first of each size kept, by area ascending.
std::vector<PatcherDisplayMode_s> FilterDisplayModes(const std::vector<PatcherDisplayMode_s>& cModes);

// The mode of exactly that size, else the first with the smallest difference of
// area; 0 for an empty list.
uint32_t ChooseDisplayMode(const std::vector<PatcherDisplayMode_s>& cModes, uint32_t nWidth, uint32_t nHeight);

// The display name of a bundle group: "BundleOmbrel" has a fixed one, every other
// group's name is its token's text of group 14000 (the name when there is none).
String GetBundleDisplayName(const String& cGroupName);

// Copies g_LocalRDBSource's bundle groups under its source lock.
BundleGroupSnapshot_s TakeBundleGroupSnapshot();

}  // namespace Selections_n
