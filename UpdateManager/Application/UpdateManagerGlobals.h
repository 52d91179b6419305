#pragma once
// The update manager's process-wide values. They live for the whole process;
// the main thread writes them during start-up, except where a line says
// otherwise. InitProcessDefaults gives every one its first value and is the
// first call of main: it does not depend on the order in which the statics of
// different files are built.

#include <atomic>
#include <cstdint>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "CoreIO/Config/ConfigTree.h"
#include "CoreString/String.h"
#include "Platform/Kernel/InstanceLock.h"

class LocalRDBSource_c;

// The program files the installed-file scan treats specially.
struct SpecialFiles_t {
  bool m_bQuickScan = true;  // the inverse of g_NormalScan
  std::vector<String> m_cFiles;
};

enum DirectXChoice_e : int32_t {
  e_DirectXNone = 0,
  e_DirectX9 = 1,
  e_DirectX11 = 2,
};

extern std::thread::id g_MainThreadId;
extern String g_InstallFolder;                   // normalised, with a trailing separator
extern String g_UserDataFolder;                  // per-user data sub-folder; empty: no per-user files
extern String g_ExePath;                         // the first element of the command line
extern String g_ExeHash;                         // MD5 of the program file, 32 lower-case digits; empty when unreadable
extern String g_LoginArguments;                  // pass-through login options for the game; never logged
extern std::vector<String> g_LoginArgumentList;  // the same options, one argument each; never logged
extern bool g_LoginKeyGiven;
extern bool g_LoginMode;         // g_LoginArguments is not empty
extern bool g_StartMediaCenter;  // cleared by the game launch and the self-update
extern bool g_SkipSelfUpdate;
extern bool g_DontStartNewPatcher;
extern bool g_NormalScan;
extern int32_t g_DirectXChoice;  // DirectXChoice_e
// Written by the main thread (movie) or the patch thread, read after the loop.
extern std::atomic<bool> g_GameLaunchRequested;
extern vkKernel_n::InstanceLock_c g_InstanceLock;  // Lock2.txt, not held until taken
extern String g_LanguageCode;
extern String g_AudioLanguageCode;
extern LocalRDBSource_c* g_LocalRDBSource;  // null when there is none
extern cfg::ConfigTree_t g_Config;
extern String g_BundleGroupsFile;  // "Data/Gui/Default/BundleGroups.xml"
extern std::set<String> g_SelectedBundleGroups;

// First values of everything above and of the engine's process-wide settings
// that the update manager relies on: the bug-report host is empty (no report
// leaves unless a host is configured), its path "/bugs/bugsubmit.php".
void InitProcessDefaults();

// Stores g_UserDataFolder.
void SetUserDataFolder(const String& cFolder);

// The 22 program files the scan treats specially, in their fixed order.
SpecialFiles_t BuildSpecialFiles(bool bNormalScan);
