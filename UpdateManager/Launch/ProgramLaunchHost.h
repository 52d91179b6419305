#pragma once
// The launch's and the start-up checks' host in the program: message boxes,
// file digests and the preference files through the entry function's services,
// the resource database's state through the local source and the patch thread.
// The Yes/No question (the resource-database validation) is answered by the
// environment variable "VK_VALIDATION_ANSWER" (yes, no), else by its default
// button, Yes.

#include "UpdateManager/Launch/LaunchHost.h"

class UpdateManagerServices_c;

class ProgramLaunchHost_c : public LaunchHost_i {
 public:
  explicit ProgramLaunchHost_c(UpdateManagerServices_c& cServices) : m_cServices(cServices) {}

  // The installed-file list's look-up (name -> server digest); null: no file is listed.
  using ClientFileLookup_t = bool (*)(const String& cName, MD5Digest_t& o_cDigest);
  static void SetClientFileLookup(ClientFileLookup_t fnLookup);

  void ShowMessageBox(const String& cText, const String& cCaption, uint32_t nFlags) override;
  bool AskYesNo(const String& cText, const String& cCaption, uint32_t nFlags) override;
  bool FindClientFile(const String& cName, MD5Digest_t& o_cDigest) override;
  String GetFileHash(const String& cPath) override;
  void SavePreferences() override;
  int64_t GetTimeSeconds() override;
  void SleepMs(int32_t nMs) override;
  void ExitProcess(int nCode) override;
  bool IsIndexLost() override;
  int32_t ReadRunState() override;
  void DeleteRunState() override;
  void SetQuickScan(bool bQuick) override;
  void RequestValidateRDB(bool bCompact) override;

 private:
  UpdateManagerServices_c& m_cServices;
};
