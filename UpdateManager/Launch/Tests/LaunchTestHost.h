#pragma once
// A recording host for the launch and start-up checks, and an installation
// folder in a temporary folder with the game stand-in copied in under a name.

#include <map>
#include <string>
#include <vector>

#include "TestSupport/TempDir.h"
#include "UpdateManager/Launch/LaunchHost.h"

namespace launchtest {

class FakeHost_c : public LaunchHost_i {
 public:
  std::vector<std::string> m_cMessages;  // "text|caption"
  std::vector<std::string> m_cQuestions;
  std::map<std::string, std::string> m_cListed;  // name -> server digest (hex)
  bool m_bAnswer = true;
  int64_t m_nTime = 0x65A1B2C3;
  int m_nSaves = 0, m_nSleeps = 0, m_nExitCode = -1;
  bool m_bIndexLost = false, m_bQuickScanCleared = false, m_bValidateRequested = false, m_bRunStateDeleted = false;
  int32_t m_nRunState = 0;

  void ShowMessageBox(const String& cText, const String& cCaption, uint32_t) override;
  bool AskYesNo(const String& cText, const String& cCaption, uint32_t) override;
  bool FindClientFile(const String& cName, MD5Digest_t& o_cDigest) override;
  String GetFileHash(const String& cPath) override;
  void SavePreferences() override { ++m_nSaves; }
  int64_t GetTimeSeconds() override { return m_nTime; }
  void SleepMs(int32_t nMs) override;
  void ExitProcess(int nCode) override { m_nExitCode = nCode; }
  bool IsIndexLost() override { return m_bIndexLost; }
  int32_t ReadRunState() override { return m_nRunState; }
  void DeleteRunState() override { m_bRunStateDeleted = true; }
  void SetQuickScan(bool bQuick) override { m_bQuickScanCleared = !bQuick; }
  void RequestValidateRDB(bool) override { m_bValidateRequested = true; }
};

// A temporary installation folder made g_InstallFolder (and a search path),
// with the process defaults reset and short waits configured.
class InstallFolder_c {
 public:
  InstallFolder_c();
  ~InstallFolder_c();
  std::string File(const std::string& name) const { return m_cDir.File(name); }
  // Copies the game stand-in in as `name`; returns its MD5 as hex.
  std::string AddStandIn(const std::string& name);
  // Each run of the stand-in as the list of its record lines.
  std::vector<std::vector<std::string>> Runs() const;
  // Runs() once `count` runs are complete, or after 5 s (for programs not waited for).
  std::vector<std::vector<std::string>> WaitForRuns(size_t count) const;
  // The arguments of one run, from argument 1 on.
  static std::vector<std::string> Arguments(const std::vector<std::string>& cRun);
  std::string Record() const { return m_cDir.File("record.txt"); }

 private:
  testsupport::TempDir_c m_cDir;
};

std::string Md5OfFile(const std::string& path);

}  // namespace launchtest
