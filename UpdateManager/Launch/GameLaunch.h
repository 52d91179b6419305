#pragma once
// Starting the game at the end of a run, the single-instance lock it releases
// first, and the graphics-settings tool at start-up.
//
// The game gets an argument vector (never a shell line): "-noconsole", ["-mce"],
// "-clienthash" and the executable's MD5, "-key" and the launch token, the login
// pairs as the player gave them, and in login mode "-processidpath" and the
// process-id file. It starts only when the installed-file list names it and the
// file on disk has the listed digest; the owner's execute bit is added after that
// check. The token and the login values never reach a log.
//
// Settings under Universe/Client/ of g_Config (absent: the product's values):
// "LaunchKey" (32 hexadecimal digits, the 16-byte key shared with the game),
// "InstanceLockRetryMs" (1000), "ProcessIdPollMs" (1000), "ProcessIdGraceMs"
// (30000: how long the process-id file may still come after our child ended).

#include <cstdint>
#include <string>
#include <vector>

#include "CoreString/String.h"
#include "Platform/Kernel/Process.h"
#include "UpdateManager/Application/UpdateManagerServices.h"

class LaunchHost_i;

// The launch key's value when the setting is absent or not 32 hexadecimal digits.
extern const char* const k_pzDefaultLaunchKey;

// Up to 10 attempts to take "Lock2.txt" in g_InstallFolder (the retry delay
// between them) while another process holds it; after the last, text 155 under
// caption 400 and e_InstanceLockHeld. Any other error ends the attempts at once
// with a message naming the folder and the OS error, and e_InstanceLockFailed.
// With the lock taken, "RDB" and "Data" must take a new file where they exist:
// one that does not ends the same way, the message naming that folder.
InstanceLock_e AcquireInstanceLock(LaunchHost_i& cHost);

// Reconciles g_DirectXChoice with the preference "RenderSetting_DirectXVersion"
// (1: DirectX 11): a switch given is written to the preference and saved;
// otherwise the preference fills the choice.
void ApplyDirectXVersionPreference(LaunchHost_i& cHost);

// The end of a run: releases the lock, chooses the executable, checks it and
// starts it (a failed DirectX 11 start retries once with "Halvane.exe"); text 150
// under caption 400 when nothing started. Clears g_StartMediaCenter.
void LaunchGame(LaunchHost_i& cHost);

// Starts the program at the engine path with the arguments so far, the token,
// the login pairs and in login mode the process-id file; in login mode returns
// after the game has ended. True when the program started.
bool LaunchClientProcess(LaunchHost_i& cHost, std::vector<std::string> cArguments, const String& cExePath);

// 16 lower-case hexadecimal digits: the block {t, t} (t the low 32 bits of the
// time) enciphered with TEA under the key, each half "%08x".
String MakeLaunchToken(int64_t nTimeSeconds, const uint32_t aKey[4]);
// 32 hexadecimal digits into the key's four words (bytes least significant
// first, as TEA packs them); false (the key untouched) for any other text.
bool ParseLaunchKey(const String& cText, uint32_t o_aKey[4]);
// The key of the setting, or of k_pzDefaultLaunchKey.
void GetLaunchKey(uint32_t o_aKey[4]);

// The process id of the process-id file's text: decimal digits with an optional
// line end, 1 < id <= nMaxId; 0 for anything else (an id <= 1 would name a
// process group or init).
vkKernel_n::ProcessId_t ParseProcessIdText(const std::string& cText, vkKernel_n::ProcessId_t nMaxId);

// "--maxfilecachesize=%u " with max(physical / 20 (low 32 bits), 104857600) when
// the process runs under WOW64 and the file cache has no hard limit; else empty.
String MakeSettingsToolArguments(bool bWow64, bool bHardLimit, uint64_t nPhysicalMemory);
// Builds the arguments from this machine and starts the tool when there are any.
void RunGraphicsSettingsTool();
// Starts "DrolvikFileName" of g_Config (default "Drolvik.exe") from
// g_InstallFolder, not waited for. Only a plain file name is started: the
// configuration can come from the patch server.
bool StartGraphicsSettingsTool(const String& cArguments);
// Linux has no hard limits on its file cache.
bool HasFileCacheHardLimit();

// A name of one path component: not empty, no '/', '\\' or ':', not "." or "..".
bool IsPlainFileName(const String& cName);
