#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "CoreIO/File/IOFile.h"
#include "CoreIO/XML/XMLDataContainerRoot.h"
#include "TestSupport/TempDir.h"
#include "UpdateManager/Application/Stelvar.h"
#include "UpdateManager/Application/UpdateManagerGlobals.h"
#include "UpdateManager/Application/UpdateManagerServices.h"
#include "UpdateManager/Launch/StartupChecks.h"
#include "UpdateManager/Launch/Tests/LaunchTestHost.h"

namespace {

using launchtest::FakeHost_c;
using launchtest::InstallFolder_c;

const char* const k_pzMustExit = "The patcher was improperly started in non-western mode, and must exit|Error";

// With the index intact, state 0 passes untouched, 2 and 4 only clear the quick scan, and 3 also
// asks; there a "no" still returns true, just without a validation request. With the index lost
// the question comes in any listed state, and a "no" returns false and leaves the run state in
// place.
TEST(ConfirmRDBValidation, Table) {
  struct Case_s {
    int32_t previous;
    bool indexLost, answer;
    bool quickCleared, asked, deleted, validate, result;
  };
  const Case_s cases[] = {
      {0, false, true, false, false, false, false, true}, {2, false, true, true, false, false, false, true},
      {4, false, false, true, false, false, false, true}, {3, false, true, true, true, true, true, true},
      {3, false, false, true, true, true, false, true},   {0, true, true, true, true, true, true, true},
      {0, true, false, true, true, false, false, false},  {3, true, false, true, true, false, false, false},
      {2, true, true, true, true, true, true, true},
  };
  for (const Case_s& c : cases) {
    SCOPED_TRACE(testing::Message() << "state " << c.previous << " lost " << c.indexLost << " yes " << c.answer);
    FakeHost_c host;
    host.m_nRunState = c.previous;
    host.m_bIndexLost = c.indexLost;
    host.m_bAnswer = c.answer;
    EXPECT_EQ(ConfirmRDBValidation(host), c.result);
    EXPECT_EQ(host.m_bQuickScanCleared, c.quickCleared);
    EXPECT_EQ(host.m_cQuestions.size(), c.asked ? 1u : 0u);
    EXPECT_EQ(host.m_bRunStateDeleted, c.deleted);
    EXPECT_EQ(host.m_bValidateRequested, c.validate);
  }
}

// The two levels follow opposite rules: among default patchers the first wins (A.exe), within the
// matching region the last one does (K2.exe). A region match beats the default whichever comes
// first in the XML, and without either the result is an empty string.
TEST(RegionRedirect, ChoiceTable) {
  struct Case_s {
    const char* name;
    const char* xml;
    const char* code;
    const char* expected;
  };
  const Case_s cases[] = {
      {"default", "<Patchers><Patcher filename=\"Default.exe\"/></Patchers>", "kr", "Default.exe"},
      {"first default only", "<P><Patcher filename=\"A.exe\"/><Patcher filename=\"B.exe\"/></P>", "kr", "A.exe"},
      {"region, last wins",
       "<P><Patcher filename=\"D.exe\"/><Region code=\"kr\"><Patcher filename=\"K1.exe\"/>"
       "<Patcher filename=\"K2.exe\"/></Region><Region code=\"eu\"><Patcher filename=\"E.exe\"/></Region></P>",
       "kr", "K2.exe"},
      {"region before default",
       "<P><Region code=\"kr\"><Patcher filename=\"K.exe\"/></Region>"
       "<Patcher filename=\"D.exe\"/></P>",
       "kr", "K.exe"},
      {"empty code is eu", "<P><Region code=\"eu\"><Patcher filename=\"E.exe\"/></Region></P>", "", "E.exe"},
      {"no match", "<P><Region code=\"us\"><Patcher filename=\"U.exe\"/></Region></P>", "kr", ""},
  };
  for (const Case_s& c : cases) {
    SCOPED_TRACE(c.name);
    const XMLDataContainerRoot cRoot(XMLDataContainerRoot::FromText_s(), String(c.xml));
    EXPECT_EQ(ChooseRegionPatcher(cRoot, String(c.code)).GetStdString(), c.expected);
  }
}

// Redirecting and starting are separate results: with no Patcher.xml or a name containing "..",
// the message still appears and the exit code is 0, but nothing runs.
TEST(RegionRedirect, StartsOnlyAPlainNameThenEnds) {
  struct Case_s {
    const char* name;
    const char* region;
    bool loginKey;
    const char* xml;  // null: no Patcher.xml
    bool redirects, started;
  };
  const Case_s cases[] = {
      {"not kr", "eu", false, "<P><Patcher filename=\"Regional.exe\"/></P>", false, false},
      {"kr with a login key", "kr", true, "<P><Patcher filename=\"Regional.exe\"/></P>", false, false},
      {"kr", "kr", false, "<P><Patcher filename=\"Regional.exe\"/></P>", true, true},
      {"no file", "kr", false, nullptr, true, false},
      {"dotdot name", "kr", false, "<P><Patcher filename=\"../Regional.exe\"/></P>", true, false},
  };
  for (const Case_s& c : cases) {
    SCOPED_TRACE(c.name);
    InstallFolder_c f;
    f.AddStandIn("Regional.exe");
    // AddStandIn leaves the copy without the execute bit, so it is given back here for the
    // redirect to be able to start it.
    std::filesystem::permissions(f.File("Regional.exe"), std::filesystem::perms::owner_all);
    std::filesystem::create_directories(f.File("sub"));
    if (c.xml != nullptr) testsupport::WriteFile(f.File("Patcher.xml"), c.xml);
    // Must come after the InstallFolder_c constructor, which replaces g_Config with an empty tree.
    g_Config.SetValue("Universe/Client/RegionCode", c.region);
    g_LoginKeyGiven = c.loginKey;
    g_DirectXChoice = 2;
    FakeHost_c host;
    CheckRegionRedirect(host);
    // The fake ExitProcess only stores its code and returns, so -1 means it was not called.
    EXPECT_EQ(host.m_nExitCode, c.redirects ? 0 : -1);
    EXPECT_EQ(host.m_cMessages, c.redirects ? std::vector<std::string>{k_pzMustExit} : std::vector<std::string>());
    if (c.started) {
      const auto runs = f.WaitForRuns(1);
      ASSERT_EQ(runs.size(), 1u);
      EXPECT_EQ(InstallFolder_c::Arguments(runs[0]), std::vector<std::string>{"-dx11"});
    } else {
      // A program started by mistake would need a moment to write its record, so the check waits
      // 50 ms before expecting none.
      usleep(50000);
      EXPECT_TRUE(f.Runs().empty());
    }
  }
}

// D3DXPresent stays "false" for the whole case, so the installer cannot cure the lack: it runs
// twice, with a message each time, and the check then returns true. Without an installer the
// second message reports that, and the result is false.
TEST(DirectXCheck, InstallerRunsAtMostTwice) {
  struct Case_s {
    const char* name;
    bool present, installer;
    bool result;
    size_t messages, runs;
  };
  const Case_s cases[] = {
      {"present", true, false, true, 0, 0},
      {"missing, installer runs twice", false, true, true, 2, 2},
      {"missing, no installer", false, false, false, 2, 0},
  };
  for (const Case_s& c : cases) {
    SCOPED_TRACE(c.name);
    InstallFolder_c f;
    g_Config.SetValue("Universe/Client/D3DXPresent", c.present ? "true" : "false");
    if (c.installer) {
      f.AddStandIn("dxwebsetup.exe");
      std::filesystem::permissions(f.File("dxwebsetup.exe"), std::filesystem::perms::owner_all);
    }
    FakeHost_c host;
    EXPECT_EQ(RunDirectXCheck(host), c.result);
    ASSERT_EQ(host.m_cMessages.size(), c.messages);
    // Read without waiting, so the count of 2 also requires RunDirectXCheck to return only after
    // the installer has finished.
    EXPECT_EQ(f.Runs().size(), c.runs);
    if (c.messages > 0) {
      EXPECT_EQ(host.m_cMessages[0].substr(host.m_cMessages[0].find('|')), "|DirectX is out of date");
    }
    if (!c.result) {
      EXPECT_EQ(host.m_cMessages[1], "Could not find the DirectX web installer!|DirectX is out of date");
    }
  }
}

// Restores the working folder after a test that leaves it.
class WorkingFolder_c {
 public:
  WorkingFolder_c() : m_cSaved(std::filesystem::current_path()) {}
  ~WorkingFolder_c() { std::filesystem::current_path(m_cSaved); }

 private:
  std::filesystem::path m_cSaved;
};

// The expected folder ends in a separator and uses backslashes throughout, so "/tmp/x" becomes
// "\tmp\x\".
TEST(InstallFolder, FromTheWorkingFolder) {
  WorkingFolder_c cRestore;
  testsupport::TempDir_c dir;
  std::filesystem::current_path(dir.Path());
  ASSERT_TRUE(CheckInstallFolder());
  std::string expected = dir.Str() + "/";
  std::replace(expected.begin(), expected.end(), '/', '\\');
  EXPECT_EQ(g_InstallFolder.GetStdString(), expected);
  IOFile::ClearSearchPaths();
}

// The services' start-up stops at the installation folder; nothing else runs.
class FolderOnlyServices_c : public UpdateManagerServices_c {
 public:
  // The leading :: picks the free function; without it the method would call itself without end.
  bool CheckInstallFolder() override { return ::CheckInstallFolder(); }
  std::vector<std::string> m_cMessages;
  void InstallCrashHandler() override {}
  void SetMaxRetries(uint32_t) override {}
  void ShowMessageBox(const String& cText, const String&, uint32_t) override {
    m_cMessages.push_back(cText.GetStdString());
  }
  bool LoadLocalConfig(const String&) override { return false; }
};

TEST(InstallFolder, DeletedWorkingFolderEndsWithCodeOne) {
  // Has to be created while the working folder still exists, since current_path() fails once it
  // has been removed.
  WorkingFolder_c cRestore;
  // The temporary TempDir_c lives only to the end of this statement, which leaves an unused path.
  // The folder is then made again, entered and removed, so the process stands in a folder that no
  // longer has a path.
  const std::filesystem::path cGone = std::filesystem::path(testsupport::TempDir_c().Str());  // removed at once
  std::filesystem::create_directories(cGone);
  std::filesystem::current_path(cGone);
  std::filesystem::remove(cGone);
  EXPECT_FALSE(CheckInstallFolder());
  InitProcessDefaults();
  FolderOnlyServices_c cServices;
  EXPECT_EQ(UpdateManagerMain(cServices, {String("UpdateManager")}), 1);
  ASSERT_EQ(cServices.m_cMessages.size(), 1u);
  // Compares only the start of the message; whatever follows that sentence is left open.
  EXPECT_EQ(cServices.m_cMessages[0].rfind("Unable to locate client installation folder.", 0), 0u);
  IOFile::ClearSearchPaths();
}

}  // namespace
