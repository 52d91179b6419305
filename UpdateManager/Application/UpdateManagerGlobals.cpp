/*
 * Defines the update manager's shared state and gives it known start values. InitProcessDefaults
 * resets the variables along with the engine's bug-report and app-data settings. Later start-up
 * steps then fill them in: CheckInstallFolder sets g_InstallFolder, for example, and
 * SelectPatchServer sets g_LocalRDBSource. BuildSpecialFiles touches none of this state and works
 * from its argument alone.
 */
#include "UpdateManager/Application/UpdateManagerGlobals.h"

#include "CoreDebugReport/HTTPSubmit.h"
#include "CoreIO/File/IOFile.h"

std::thread::id g_MainThreadId;
String g_InstallFolder;
String g_UserDataFolder;
String g_ExePath;
String g_ExeHash;
String g_LoginArguments;
std::vector<String> g_LoginArgumentList;
bool g_LoginKeyGiven = false;
bool g_LoginMode = false;
bool g_StartMediaCenter = false;
bool g_SkipSelfUpdate = false;
bool g_DontStartNewPatcher = false;
bool g_NormalScan = false;
int32_t g_DirectXChoice = e_DirectXNone;
std::atomic<bool> g_GameLaunchRequested{false};
vkKernel_n::InstanceLock_c g_InstanceLock;
String g_LanguageCode;
String g_AudioLanguageCode;
LocalRDBSource_c* g_LocalRDBSource = nullptr;
cfg::ConfigTree_t g_Config;
String g_BundleGroupsFile;
std::set<String> g_SelectedBundleGroups;

// Must run before those steps, since a later call would wipe their results.
void InitProcessDefaults() {
  // A default id equals no running thread, so comparisons fail until a real id is stored.
  g_MainThreadId = std::thread::id();
  g_InstallFolder = String();
  g_UserDataFolder = String();
  g_ExePath = String();
  g_ExeHash = String();
  g_LoginArguments = String();
  g_LoginArgumentList.clear();
  g_LoginKeyGiven = false;
  g_LoginMode = false;
  g_StartMediaCenter = false;
  g_SkipSelfUpdate = false;
  g_DontStartNewPatcher = false;
  g_NormalScan = false;
  g_DirectXChoice = e_DirectXNone;
  g_GameLaunchRequested = false;
  // Gives up a lock already held, so AcquireInstanceLock must come afterwards.
  g_InstanceLock.Release();
  g_LanguageCode = String();
  g_AudioLanguageCode = String();
  // Drops the pointer without deleting; ShutdownResourceSystem does the delete, so no source may
  // exist yet.
  g_LocalRDBSource = nullptr;
  g_Config = cfg::ConfigTree_t();
  g_BundleGroupsFile = String("Data/Gui/Default/BundleGroups.xml");
  g_SelectedBundleGroups.clear();
  SetBugReportServer("");
  SetBugReportPath("/bugs/bugsubmit.php");
  SetBugReportProject("");
  // Replaced by g_UserDataFolder before preferences are read or written.
  IOFile::SetLocalAppDataSubfolder("\\Varnek\\Project\\");
}

void SetUserDataFolder(const String& cFolder) { g_UserDataFolder = cFolder; }

// Each call builds a new list, so changing one result leaves later ones alone.
SpecialFiles_t BuildSpecialFiles(bool bNormalScan) {
  static const char* const k_Names[] = {
      "Stelvar.exe",
      "Drolvik.exe",
      "Halvane.exe",
      "HalvaneDX11.exe",
      "atiags.dll",
      "avcodec-53.dll",
      "avformat-53.dll",
      "avutil-51.dll",
      "Awesomium.dll",
      "cudart32_30_9.dll",
      "cudart64_30_9.dll",
      "icudt.dll",
      "libeay32.dll",
      "msvcp100.dll",
      "msvcr100.dll",
      "PhysX3Common_x86.dll",
      "PhysX3Cooking_x86.dll",
      "PhysX3_x86.dll",
      "PhysXCooking.dll",
      "PhysXCore.dll",
      "PhysXDevice.dll",
      "ssleay32.dll",
  };
  SpecialFiles_t cFiles;
  cFiles.m_bQuickScan = !bNormalScan;
  for (const char* pzName : k_Names) cFiles.m_cFiles.push_back(String(pzName));
  return cFiles;
}
