#pragma once
// The entry function's services with the start-up checks, the instance lock,
// the settings tool and the game launch in place. The Yes/No question (the
// resource-database validation) is answered by the environment variable
// "VK_VALIDATION_ANSWER" (yes, no), else by its default button, Yes.

#include "UpdateManager/Application/UpdateManagerServices.h"
#include "UpdateManager/Launch/LaunchHost.h"

class LaunchServices_c : public UpdateManagerServices_c, public LaunchHost_i {
 public:
  // The installed-file list's look-up (name -> server digest); null: no file is listed.
  using ClientFileLookup_t = bool (*)(const String& cName, MD5Digest_t& o_cDigest);
  static void SetClientFileLookup(ClientFileLookup_t fnLookup);

  // UpdateManagerServices_c
  bool CheckInstallFolder() override;
  bool CheckDirectX() override;
  bool AcquireInstanceLock() override;
  bool ConfirmRDBValidation() override;
  void CheckRegionRedirect() override;
  void RunGraphicsSettingsTool() override;
  void LaunchGame() override;

  // Both bases.
  void ShowMessageBox(const String& cText, const String& cCaption, uint32_t nFlags) override;
  String GetFileHash(const String& cPath) override;
  void SavePreferences() override;

  // LaunchHost_i
  bool AskYesNo(const String& cText, const String& cCaption, uint32_t nFlags) override;
  bool FindClientFile(const String& cName, MD5Digest_t& o_cDigest) override;
  int64_t GetTimeSeconds() override;
  void SleepMs(int32_t nMs) override;
  void ExitProcess(int nCode) override;
  bool IsIndexLost() override;
  int32_t ReadRunState() override;
  void DeleteRunState() override;
  void SetQuickScan(bool bQuick) override;
  void RequestValidateRDB(bool bCompact) override;
};
