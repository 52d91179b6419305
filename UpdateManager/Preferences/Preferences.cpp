#include "UpdateManager/Preferences/Preferences.h"

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "CoreDebug/DebugPrint.h"
#include "CoreIO/File/IOFile.h"
#include "CoreIO/XML/DistributedValueFile.h"
#include "CoreString/String.h"
#include "CoreUtils/DistributedValue.h"
#include "UpdateManager/Application/UpdateManagerGlobals.h"

const std::array<const char*, 8> k_PreferencesCarriedOver = {
    "BackgroundDownloadThrottle",
    "Login_UserName",
    "SelectedBundleGroups",
    "Language",
    "AudioLanguage",
    "LowQualityAudio",
    "LowQualityTextures",
    "AudioSpeakerMode",
};

namespace {

// The choices the program itself stores (SetPreference). The player's files
// are read into them even when no defaults file defines them, so that a choice
// made once is read back at the next start.
constexpr std::array<const char*, 4> k_PlayerChoices = {"Language", "AudioLanguage", "DisplayResolution",
                                                        "SelectedBundleGroups"};

constexpr size_t k_nUserFolderSize = 1024;
const char k_szPrefs2[] = "Prefs\\Prefs_2.xml";
const char k_szPrefs3[] = "Prefs\\Prefs_3.xml";

// The IO layer's application sub-folder is one process-wide name: set and read
// under this lock.
std::mutex& PreferencesLock() {
  static std::mutex s_Lock;
  return s_Lock;
}

// The per-user folder with a trailing separator, made when missing; false when
// there is none.
bool GetUserFolder(String& out) {
  if (g_UserDataFolder.IsEmpty()) return false;
  IOFile::SetLocalAppDataSubfolder(g_UserDataFolder.GetCString());
  char folder[k_nUserFolderSize];
  if (!IOFile::GetLocalAppDataFolder(folder, sizeof folder, true) || !IOFile::IsDirectory(folder)) {
    dbPrint(DB_WARNING, "Patcher", "No per-user folder for the preferences\n");
    return false;
  }
  std::string text(folder);
  if (text.empty() || (text.back() != '\\' && text.back() != '/')) text += '\\';
  out = String(text);
  return true;
}

}  // namespace

void LoadPreferences() {
  std::lock_guard<std::mutex> lock(PreferencesLock());
  for (const char* name : {"Data\\Gui\\Default\\MainPrefs.xml", "Data\\Gui\\Default\\LanguagePrefs.xml",
                           "Data\\Gui\\Default\\BundlePrefs.xml"})
    DistributedValueFile::LoadFromFile(g_InstallFolder + name, e_DValueCategoryPreferences, true);
  String folder;
  if (!GetUserFolder(folder)) return;
  // A player's file only sets settings that exist: the choices no defaults
  // file defined are made for it, and those it did not set are dropped again.
  std::vector<String> made;
  for (const char* name : k_PlayerChoices) {
    const String cName(name);
    if (DistributedValue_c::DoesVariableExist(cName)) continue;
    DistributedValue_c::EditEntry(cName, [](DistributedValueEntry_t& cEntry) {
      cEntry.m_bPersist = true;
      cEntry.m_eCategory = e_DValueCategoryPreferences;
    });
    made.push_back(cName);
  }
  std::set<String> carried;
  for (const char* name : k_PreferencesCarriedOver) carried.insert(String(name));
  DistributedValueFile::LoadFromFile(folder + k_szPrefs2, e_DValueCategoryPreferences, false, &carried);
  DistributedValueFile::LoadFromFile(folder + k_szPrefs3, e_DValueCategoryPreferences, false);
  for (const String& cName : made)
    if (DistributedValue_c::GetDValue(cName).GetType() == T_VOID) DistributedValue_c::DeleteVariable(cName);
}

void SavePreferences() {
  std::lock_guard<std::mutex> lock(PreferencesLock());
  String folder;
  if (!GetUserFolder(folder)) return;
  const String path = folder + k_szPrefs3;
  if (!DistributedValueFile::SaveToFile(path, e_DValueCategoryPreferences))
    dbPrint(DB_ERROR, "Patcher", "Failed to save the preferences to %s\n", path.GetCString());
}

void SetPreference(const char* pzName, const Variant& cValue) {
  const String cName(pzName);
  if (DistributedValue_c::DoesVariableExist(cName)) {
    DistributedValue_c::SetDValue(cName, cValue);
    return;
  }
  DistributedValue_c::EditEntry(cName, [&cValue](DistributedValueEntry_t& cEntry) {
    cEntry.m_Value = cValue;
    cEntry.m_bPersist = true;
    cEntry.m_eCategory = e_DValueCategoryPreferences;
  });
}
