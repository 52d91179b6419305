#pragma once
// What the entry function calls, one operation per step of start-up, the loop
// and shut-down. UpdateManagerServices_c runs the engine's services and, where
// the program's own part is not there yet, a stand-in that does the least the
// step needs; tests derive fakes from it.

#include <cstdint>

#include "CoreString/String.h"
#include "Platform/Window/WindowEvent.h"
#include "UpdateManager/Application/PatchRunIds.h"
#include "UpdateManager/Application/UpdateManagerGlobals.h"

enum PatcherCursor_e : int32_t {
  e_PatcherCursorArrow = 0,
  e_PatcherCursorAppStarting = 1,
};

enum PatcherMessageBox_e : uint32_t {
  e_MessageBoxError = 0x10,
  e_MessageBoxWarning = 0x30,
};

// The start-up's single-instance lock: taken, held by another process (the
// program ends with status 0), or refused by the OS (status k_nExitInstanceLockFailed).
enum InstanceLock_e { e_InstanceLockAcquired, e_InstanceLockHeld, e_InstanceLockFailed };

// Exit statuses besides 0: the lock refused by the OS; and, headless, a fatal
// patching error ends the program with the error's own id (100 + its offset).
constexpr int32_t k_nExitInstanceLockFailed = 2;
constexpr int32_t FatalExitCode(uint32_t nFatalId) { return static_cast<int32_t>(nFatalId); }

// Saves the local source's index (forced: waiting for the source) and answers
// the fatal error of its store failure (StoreFatal): a save that could not
// write le.idx, also an earlier one no save has mended since, or a failing
// disk. A save that wrote le.idx names all that is stored: a full disk alone
// then ends nothing. e_FatalNone without a source.
PatchFatal_e SaveLocalIndices(bool bForce);

// The message of a lock the OS refused: the installation folder and the OS error.
String InstanceLockErrorText(int nError);

class UpdateManagerServices_c {
 public:
  virtual ~UpdateManagerServices_c() = default;

  // Start-up.
  virtual void SetCursor(PatcherCursor_e eCursor);
  virtual void InstallCrashHandler();
  virtual void SetMaxRetries(uint32_t nRetries);
  // Sets g_InstallFolder and the file search paths; false when the working folder is unusable.
  virtual bool CheckInstallFolder();
  // Shows a message box: its text always goes to the log and stderr; with a
  // display it is also a window, which the calling thread waits for.
  virtual void ShowMessageBox(const String& cText, const String& cCaption, uint32_t nFlags);
  // A Yes/No message box; true for Yes. The answer policy first: "yes" or "no"
  // in VK_VALIDATION_ANSWER; else the window's answer with a display; else (or
  // when no window could be shown) the default, Yes.
  virtual bool AskYesNo(const String& cText, const String& cCaption, uint32_t nFlags);
  virtual void LogLocalConfig();
  virtual bool LoadLocalConfig(const String& cPath);
  // Whether a file or folder of that engine path exists.
  virtual bool PathExists(const String& cPath);
  // This program's executable file (the kernel's record), empty when unknown.
  virtual String GetOwnExecutablePath();
  // Removes what killed runs left of the files a run writes through a twin (with the lock held).
  virtual void RemoveStaleTwins();
  // The test knobs of the configuration (absent: the product's values).
  virtual void ApplyTestKnobs();
  virtual void InitialiseTexts();
  virtual void LoadPreferences();
  virtual void SetTextLanguage(const String& cCode);
  virtual void StartJobManager();
  // False when the program is to end at once (exit code 0).
  virtual bool CheckDirectX();
  virtual InstanceLock_e AcquireInstanceLock();
  virtual void OpenLogs();
  virtual String GetFileHash(const String& cPath);
  virtual void SetSpecialFiles(const SpecialFiles_t& cFiles);
  // Starts the download manager and the resource manager with the local database.
  virtual bool SelectPatchServer();
  virtual bool HasLocalSource();
  virtual bool ConfirmRDBValidation();
  virtual void WriteStatusFile(int32_t nState);
  virtual void SetDownloadLog(bool bOn);
  virtual void SetLocalSourceFlags(uint32_t nSet, uint32_t nClear);
  virtual void CheckRegionRedirect();
  virtual bool CheckForDirectX11Hardware();
  virtual bool CreateWindow();
  virtual bool InitWindow();
  virtual bool HasWindow();
  virtual void ReportAssert(const char* pzMessage, const char* pzFile, int32_t nLine, uint32_t nFlags);
  virtual void SetStatusText(int32_t nId);
  virtual void SetLocalPatchVersion(const String& cVersion);
  virtual void StartPatchThread();
  virtual void RunGraphicsSettingsTool();

  // The loop.
  // An event for a window, or for the thread (a close request with no window).
  virtual void DispatchEvent(const vkWindow_n::WindowEvent_s& cEvent);
  virtual void UpdateTimers();
  virtual void RenderFrame();
  // Waits up to the time for input.
  virtual void WaitForInput(int32_t nTimeoutMs);

  // Shut-down.
  virtual void StopPatchThread();
  virtual int32_t GetPatchThreadState();
  // True once the run reported a fatal error (no game then).
  virtual bool PatchRunFatalReported();
  virtual void ShutdownDownloads();
  // The fatal error of a save that could not write le.idx (SaveLocalIndices), or e_FatalNone.
  virtual PatchFatal_e SaveIndices(bool bForce);
  // Records a fatal error found after the patch run (the last index save).
  virtual void ReportFatal(PatchFatal_e eId);
  virtual void ResetIndices();
  virtual void SavePreferences();
  virtual void LaunchGame();
  virtual void StartMediaCenter();
  virtual void ReleaseWindow();
  virtual void ShutdownResourceSystem();
  virtual void ReleaseSpecialFiles();
  virtual void ShutdownJobManager();
  virtual void ShutdownTexts();
  virtual void ClearSearchPaths();
  virtual void UnloadDbgHelp();

 protected:
  bool m_bWindow = false;
  SpecialFiles_t m_cSpecialFiles;
  int m_nLockTries = 10;      // attempts to take Lock2.txt
  int m_nLockDelayMs = 1000;  // between attempts
};
