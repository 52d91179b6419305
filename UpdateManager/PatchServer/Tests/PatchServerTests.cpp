/*
 * Tests the first steps of a patch run: the base URL, the host look-up, the description reader,
 * the self-update decision, the server configuration, the banners and the start and stop of the
 * services. PatchRunTest runs the real download manager against two local HTTP servers inside a
 * temporary folder; a test serves files, queues a step, waits until the downloads are idle and
 * then checks the thread state, the files, the log and the request counts. Much of the state is
 * process-wide, so the fixtures reset it on both sides of a test and stop the download manager
 * before touching what its notifiers use.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "CoreDebugReport/HTTPSubmit.h"
#include "CoreHTTPManager/HTTPManager.h"
#include "CoreIO/Codec/MD5Digest.h"
#include "CoreResourceDatabase/LocalRDBSource.h"
#include "CoreResourceManager/ResourceManager.h"
#include "CoreTech/CoreTask/JobManager.h"
#include "Platform/Window/MessagePump.h"
#include "TestSupport/HttpTestServer.h"
#include "TestSupport/RecordingPrintBackend.h"
#include "TestSupport/ScopedEnv.h"
#include "TestSupport/TempDir.h"
#include "UpdateManager/ASPatcher/ASPatcher.h"
#include "UpdateManager/Application/UpdateManagerGlobals.h"
#include "UpdateManager/PatchServer/PatchDescription.h"
#include "UpdateManager/PatchServer/PatchServer.h"
#include "UpdateManager/PatchServer/ServerConfig.h"
#include "UpdateManager/PatchThread/PatchThread.h"

namespace {

using namespace std::chrono_literals;
using testsupport::HttpAction_s;
using testsupport::HttpTestServer_c;
using testsupport::ReadFile;
using testsupport::WriteFile;

// The upper limit of a single wait; reaching it counts as a failure.
constexpr auto k_Wait = 10s;
// Descriptions meant to pass the sanity check carry this value, since a missing RootHash ends the
// run with fatal error 112.
constexpr const char* k_pzRootHash = "0123456789abcdef0123456789abcdef";

// Gives the digest in the spelling that PatcherSetupHash needs; the same digits in upper case are
// refused, as a case further down shows.
std::string Md5Hex(const std::string& cBytes) {
  MD5Digest_t cDigest;
  MD5Digest_t::FromBuffer(cBytes.data(), cBytes.size(), cDigest);
  return cDigest.ToHexString().GetStdString();
}

// Collects the numbers from log texts that begin with "Fatal error N", in the order they were
// logged. The tests look at the first one, which names the original cause even if later errors
// follow.
std::vector<uint32_t> FatalIds(testsupport::RecordingPrintBackend_c& cLog) {
  std::vector<uint32_t> cIds;
  for (const testsupport::LogCall_s& c : cLog.Calls()) {
    unsigned nId = 0;
    if (sscanf(c.text.c_str(), "Fatal error %u", &nId) == 1) cIds.push_back(nId);
  }
  return cIds;
}

// ---- The patch base URL and the host look-up ----

class PatchURLTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InitProcessDefaults();
    // The base URL is kept after its first use, so one built by an earlier test would otherwise be
    // returned here.
    ResetPatchURLForTests();
    m_pPrevious = SetAssertHandler(&RecordAssert);
    AssertResetSites();
    s_cAsserts.clear();
  }
  void TearDown() override {
    SetAssertHandler(m_pPrevious);
    ResetPatchURLForTests();
    InitProcessDefaults();
  }
  // Static because the handler is a plain function pointer, which is also why the messages go into
  // a static vector. Returning e_AssertContinue lets GetPatchURL carry on after the assertion, so
  // its result can be checked as well.
  static int RecordAssert(const char* pzMessage, const char*, int32_t, uint32_t) {
    s_cAsserts.push_back(pzMessage);
    return e_AssertContinue;
  }
  static inline std::vector<std::string> s_cAsserts;
  AssertHandler_t m_pPrevious = nullptr;
};

TEST_F(PatchURLTest, Table) {
  struct Case_s {
    const char* pzName;
    const char* pzControl;
    const char* pzPrimary;
    const char* pzFolder;
    const char* pzURL;
  } aCases[] = {
      {"control first", "http://control:81", "http://content", "live", "http://control:81/live"},
      {"no control: the primary", "", "http://content", "live", "http://content/live"},
      {"a trailing slash is not doubled", "http://control/", "", "live", "http://control/live"},
      {"empty folder", "http://control", "", "", "http://control/"},
  };
  for (const Case_s& c : aCases) {
    // Needed in each round: without it the second case would still get the first case's URL.
    ResetPatchURLForTests();
    g_Config.SetValue("Universe/Client/ControlHttpPatchAddr", c.pzControl);
    g_Config.SetValue("Universe/Client/HttpPatchAddr", c.pzPrimary);
    g_Config.SetValue("Universe/Client/HttpPatchFolder", c.pzFolder);
    EXPECT_EQ(GetPatchURL().GetStdString(), c.pzURL) << c.pzName;
  }
  EXPECT_TRUE(s_cAsserts.empty());
}

TEST_F(PatchURLTest, KeptAfterAConfigurationChangeAndEmptyAddressesAssert) {
  g_Config.SetValue("Universe/Client/HttpPatchAddr", "http://first");
  g_Config.SetValue("Universe/Client/HttpPatchFolder", "f");
  EXPECT_EQ(GetPatchURL().GetStdString(), "http://first/f");
  // A control address would win if the URL were built now, so getting the first URL again proves
  // that it was kept.
  g_Config.SetValue("Universe/Client/ControlHttpPatchAddr", "http://second");
  EXPECT_EQ(GetPatchURL().GetStdString(), "http://first/f");

  ResetPatchURLForTests();
  g_Config.SetValue("Universe/Client/ControlHttpPatchAddr", "");
  g_Config.SetValue("Universe/Client/HttpPatchAddr", "");
  EXPECT_EQ(GetPatchURL().GetStdString(), "f");  // no separator before the folder
  // The one message shows that empty addresses assert, while the kept URL and the normal cases do
  // not.
  ASSERT_EQ(s_cAsserts.size(), 1u);
  EXPECT_EQ(s_cAsserts[0], "!cUrl.empty()");
}

// Shared by the look-up test and the service tests. Whoever uses it clears it first, because it
// outlives a single test.
std::vector<std::string> s_cLookups;
// Stands in place of the real look-up process. It notes the host it was asked for and returns
// fixed output with exit code 0, so the log text can be compared exactly.
bool RecordLookup(const String& cHost, String& o_cOutput, uint32_t& o_nExitCode) {
  s_cLookups.push_back(cHost.GetStdString());
  o_cOutput = "127.0.0.1 patch.example\n";
  o_nExitCode = 0;
  return true;
}
// Returning false means that the process could not be started, which has its own log message.
bool FailLookup(const String&, String&, uint32_t&) { return false; }

// The host is cut out of the address without scheme, port and path, and runs as a command argument
// only if it consists of plain host characters. A leading '-' is refused because it would read as
// an option, and blanks, ';', '_', '$(' and brackets are refused too.
TEST(PatchServerLookupTest, OnlyPlainHostNamesAreLookedUp) {
  struct Case_s {
    const char* pzAddress;
    const char* pzLookedUp;  // null: nothing runs
  } aCases[] = {
      {"http://patch.example-1.net:8080/x", "patch.example-1.net"},
      {"http://Patch9/", "Patch9"},
      {"", nullptr},
      {"http://patch example/", nullptr},
      {"http://-debug/", nullptr},
      {"http://a;b/", nullptr},
      {"http://a_b/", nullptr},
      {"http://$(x)/", nullptr},
      {"http://[::1]:80/", nullptr},
  };
  testsupport::RecordingPrintBackend_c cLog;
  SetHostLookupRunnerForTests(&RecordLookup);
  for (const Case_s& c : aCases) {
    // Cleared for each case so that the count below belongs to this address alone.
    s_cLookups.clear();
    g_Config.SetValue("Universe/Client/HttpPatchAddr", c.pzAddress);
    LogPatchServerLookup(nullptr);
    if (c.pzLookedUp == nullptr) {
      EXPECT_TRUE(s_cLookups.empty()) << c.pzAddress;
    } else {
      ASSERT_EQ(s_cLookups.size(), 1u) << c.pzAddress;
      EXPECT_EQ(s_cLookups[0], c.pzLookedUp);
    }
  }
  EXPECT_TRUE(cLog.Contains("Patch server nslookup (exitcode: 0)\n127.0.0.1 patch.example\n"));
  SetHostLookupRunnerForTests(&FailLookup);
  g_Config.SetValue("Universe/Client/HttpPatchAddr", "http://host/");
  LogPatchServerLookup(nullptr);
  EXPECT_TRUE(cLog.Contains("Patch server nslookup: error spawning a process."));
  // The runner and the address are process-wide, so both are put back for the tests that follow.
  SetHostLookupRunnerForTests(nullptr);
  g_Config.SetValue("Universe/Client/HttpPatchAddr", "");
}

// ---- The patch description reader ----

TEST(PatchInfoParserTest, Table) {
  using Map_t = std::map<std::string, std::string>;
  // Longer than the reader's line limit, so the value is cut. The key and the equals sign use two
  // bytes of the line, which leaves k_nPatchInfoLineBytes - 2 bytes of value; "=tail" is lost with
  // the rest of the line, and reading resumes at "b=2".
  const std::string cLong(3000, 'v');
  struct Case_s {
    const char* pzName;
    std::string cText;
    Map_t cExpected;
  } aCases[] = {
      {"blanks are kept", " PatchVersion = 1.0 \n", {{" PatchVersion ", " 1.0 "}}},
      {"the later duplicate wins", "a=1\na=2\n", {{"a", "2"}}},
      {"split at the first equals", "a=b=c", {{"a", "b=c"}}},
      {"CR, LF and CRLF", "a=1\rb=2\nc=3\r\nd=4", {{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}}},
      {"no equals sign", "junk\n=empty key\nk=\n", {{"", "empty key"}, {"k", ""}}},
      {"empty lines", "\n\r\n\r\na=1\n\n", {{"a", "1"}}},
      {"a NUL ends its line", std::string("a=1\0x=y\nb=2", 11), {{"a", "1"}, {"b", "2"}}},
      {"a long line is cut and its rest skipped",
       "k=" + cLong + "=tail\nb=2",
       {{"k", cLong.substr(0, k_nPatchInfoLineBytes - 2)}, {"b", "2"}}},
  };
  // Two cases need care when changed. The NUL case gives its length, 11, because a plain literal
  // would end at the NUL and drop the bytes after it. In the "no equals sign" case "junk"
  // disappears, while "=empty key" is stored under an empty key.
  for (const Case_s& c : aCases) {
    std::map<String, String> cInfo;
    ParsePatchInfo(c.cText.data(), c.cText.size(), cInfo);
    Map_t cGot;
    for (const auto& [k, v] : cInfo) cGot[k.GetStdString()] = v.GetStdString();
    EXPECT_EQ(cGot, c.cExpected) << c.pzName;
  }
  // The map is added to, not cleared.
  std::map<String, String> cInfo{{String("old"), String("1")}};
  // The length 5 covers just the text, so the reader has to stop by size and not by a terminator.
  ParsePatchInfo("new=2", 5, cInfo);
  EXPECT_EQ(cInfo.size(), 2u);
}

// ---- Runs of the first steps against two local servers ----

class PatchRunTest : public ::testing::Test {
 protected:
  // Builds a complete starting state for a run. The download manager is started last, so no
  // notifier can meet half-prepared globals.
  void SetUp() override {
    InitProcessDefaults();
    m_OldDir = std::filesystem::current_path();
    // The installer script writes its result with a relative name, so the working folder has to be
    // the temporary one.
    std::filesystem::current_path(m_Dir.Path());
    // The trailing slash is required, because file names are appended to the install folder
    // directly.
    g_InstallFolder = String(m_Dir.Str() + "/");
    // The digest that a version of the form "x" plus digest is compared with. It belongs to a text
    // no test publishes as the new program.
    g_ExeHash = String(Md5Hex("this program"));
    ResetPatchURLForTests();
    ResetBannersForTests();
    vkWindow_n::MessagePump_c::GetInstance().Clear();
    // These addresses must be set before the first GetPatchURL call, which fixes the base URL for
    // the rest of the test.
    g_Config.SetValue("Universe/Client/ControlHttpPatchAddr", m_Control.Url("/"));
    g_Config.SetValue("Universe/Client/HttpPatchAddr", m_Content.Url("/"));
    g_Config.SetValue("Universe/Client/HttpPatchFolder", "live");
    g_PatchThread.SetPatchInfo({});
    g_PatchThread.SetLocalPatchVersion(String("1.0"));
    g_PatchThread.SetStateForTests(e_PatchThreadWaiting);
    m_Content.SetContent("/banners/", "");
    m_Content.SetContent("/sentinel", "s");
    // No delay and no retries, so that tests of failing downloads end quickly and request counts
    // stay exact.
    HTTPDelivery_c::SetRetryDelayForTests(0);
    HTTPManager_c::GetInstance().SetMaxRetries(0);
    ASSERT_TRUE(HTTPManager_c::GetInstance().Initialise());
  }
  void TearDown() override {
    // Must come first: once the manager has stopped, no notifier can use the sink, the banner map
    // or the thread state that are reset below.
    HTTPManager_c::GetInstance().Shutdown();
    HTTPDelivery_c::SetRetryDelayForTests(2);
    SetBannerSink(nullptr);
    ResetBannersForTests();
    ResetPatchURLForTests();
    g_PatchThread.SetPatchInfo({});
    g_PatchThread.SetStateForTests(e_PatchThreadStart);
    vkWindow_n::MessagePump_c::GetInstance().Clear();
    // Leaves the temporary folder before m_Dir is destroyed.
    std::filesystem::current_path(m_OldDir);
    // Tests import served files into this tree, so it is replaced as a whole before the defaults
    // are set again.
    g_Config = cfg::ConfigTree_t();
    InitProcessDefaults();
  }

  // A configuration that passes the sanity test when cUniverse is not empty. Its addresses and
  // folder differ from those of the test servers, so a base URL wrongly rebuilt after the import
  // would show up. cExtra is inserted among the client's elements.
  static std::string ServerConfig(const std::string& cUniverse, const std::string& cExtra = "") {
    return "<Config><Universe><Client><HttpPatchAddr>http://127.0.0.1:1/</HttpPatchAddr>"
           "<ControlHttpPatchAddr>http://127.0.0.1:2/</ControlHttpPatchAddr><HttpPatchFolder>next</HttpPatchFolder>"
           "<UniverseAddr>" +
           cUniverse + "</UniverseAddr>" + cExtra + "</Client></Universe></Config>";
  }
  void ServeDescription(const std::string& cText) { m_Control.SetContent("/live/PatchInfoClient.txt", cText); }
  // Ends its lines with CRLF. An empty cSetupHash still writes the key, which is a different case
  // from leaving the key out.
  std::string Description(const std::string& cVersion, const std::string& cSetupHash) {
    return "PatchVersion=" + cVersion + "\r\nRootHash=" + k_pzRootHash + "\r\nPatcherSetupHash=" + cSetupHash + "\r\n";
  }
  static int OnSentinel(HTTPTask_s*) {
    s_nSentinels.fetch_add(1);
    return 0;
  }
  // True once no task is queued and every notifier has returned: a task leaves
  // the queues before its notifier runs, so a sentinel task's notifier, run on
  // the same thread after theirs, marks the end when no other task started.
  bool WaitIdle() {
    // For example, a description notifier may queue the configuration while the sentinel is under
    // way. The manager has then started two files and not one, so the round does not count and a
    // new sentinel is sent.
    const auto cDeadline = std::chrono::steady_clock::now() + k_Wait;
    HTTPManager_c& cDownloads = HTTPManager_c::GetInstance();
    while (std::chrono::steady_clock::now() < cDeadline) {
      if (!testsupport::WaitFor([&] { return cDownloads.GetTaskCount(3) == 0; }, k_Wait)) return false;
      // Both counters are read before the sentinel is queued, since it could otherwise finish
      // before the reading and never be noticed.
      const int nBefore = s_nSentinels.load();
      const uint32_t nStarted = cDownloads.GetStatistics().GetFilesStarted();
      // Kept in memory, so it writes no file into the folder under test. NoDedupe keeps a later
      // round's sentinel from being merged with an earlier one.
      if (!cDownloads.AddTask(String(), String(m_Content.Url("/sentinel")),
                              HTTPTASKFLAG_MemoryOnly | HTTPTASKFLAG_AbsoluteURL | HTTPTASKFLAG_NoDedupe, nullptr,
                              &OnSentinel, 0))
        return false;
      if (!testsupport::WaitFor([&] { return s_nSentinels.load() > nBefore; }, k_Wait)) return false;
      // No other task ran beside the sentinel, so no notifier was left running.
      if (cDownloads.GetTaskCount(3) == 0 && cDownloads.GetStatistics().GetFilesStarted() == nStarted + 1) return true;
    }
    return false;
  }
  // Runs the description step until the downloads are idle; true when the state is then `eState`.
  bool RunDescription(PatchThreadState_e eState) {
    // False covers three causes: the step was not queued, the downloads did not become idle in
    // time, or the state is another one. The log tells them apart.
    if (!QueuePatchDescription() || !WaitIdle()) return false;
    return g_PatchThread.GetState() == eState;
  }
  bool RunServerConfiguration(PatchThreadState_e eState) {
    // Starts directly at the configuration step, with the notifier an up-to-date run uses, so no
    // description has to be served.
    if (!QueueServerConfiguration(nullptr, &OnLocalConfigDownloaded) || !WaitIdle()) return false;
    return g_PatchThread.GetState() == eState;
  }
  static inline std::atomic<int> s_nSentinels{0};
  // An installer that records its arguments, working folder and the command-line variable.
  static std::string InstallerScript() {
    // The output is written to ran.tmp and then renamed. WaitForInstaller looks only for the
    // existence of ran.txt, so it cannot see a half-written file.
    return "#!/bin/sh\n"
           "{ for a in \"$@\"; do echo \"arg=$a\"; done; echo \"cwd=$(pwd)\"; "
           "echo \"env=$OVTRPATCHERCOMMANDLINE\"; } > ran.tmp\n"
           "mv ran.tmp ran.txt\n";
  }
  std::string SetupPath() const { return m_Dir.File("PatcherSetup.exe"); }
  mode_t SetupMode() const {
    struct stat st;
    // A missing file gives 0. The mask removes the file type bits and leaves the permissions, so
    // the result can be compared with 0755.
    return stat(SetupPath().c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
  }
  // The installer is a separate process that the download manager does not count, so WaitIdle says
  // nothing about it and its result file has to be awaited.
  bool WaitForInstaller() {
    return testsupport::WaitFor([&] { return std::filesystem::exists(m_Dir.File("ran.txt")); }, k_Wait);
  }

  testsupport::TempDir_c m_Dir;
  std::filesystem::path m_OldDir;
  HttpTestServer_c m_Control{"control"};
  HttpTestServer_c m_Content{"content"};
  testsupport::RecordingPrintBackend_c m_Log;
};

TEST_F(PatchRunTest, UpToDateGoesOnWithTheServerConfiguration) {
  // The blanks around 1.0 are kept by the reader, so this also shows that the version comparison
  // with the local "1.0" ignores them. The empty setup hash does no harm when no update is needed.
  ServeDescription(Description(" 1.0 ", "") + "RDBHash=abc\n");
  m_Control.SetContent("/live/LocalConfig.xml",
                       ServerConfig("u",
                                    "<HTTPMaxConnections>7</HTTPMaxConnections>"
                                    "<BugReportHost>reports.example.com:8081</BugReportHost>"));
  ASSERT_TRUE(RunDescription(e_PatchThreadCheckFiles));
  // Reports go where the imported configuration says at once.
  EXPECT_EQ(GetBugReportServer(), "reports.example.com");
  EXPECT_EQ(GetBugReportPort(), 8081);
  // The report settings are process-wide and are not part of the fixture's clean-up, so they are
  // reset here.
  ResetBugReportSettings();
  String cValue;
  EXPECT_TRUE(g_PatchThread.GetPatchInfoValue(String("RDBHash"), cValue));
  EXPECT_EQ(cValue.GetStdString(), "abc");
  EXPECT_EQ(g_Config.GetValue("Universe/Client/UniverseAddr", ""), "u");
  EXPECT_EQ(HTTPManager_c::GetInstance().GetMaxConcurrentTransfers(), 7u);
  // Equal versions must not cause even a request for the installer.
  EXPECT_EQ(m_Control.Log().CountFor("/live/PatcherSetup.exe"), 0u);
  // The patch base URL keeps the first configuration's servers.
  EXPECT_EQ(GetPatchURL().GetStdString(), m_Control.Url("/live"));
  EXPECT_TRUE(FatalIds(m_Log).empty());
  EXPECT_FALSE(vkWindow_n::MessagePump_c::GetInstance().IsQuitPending());
}

// A description that cannot be fetched gives 105 and one that lacks a required key gives 112. In
// both situations the run stops before it asks for the configuration.
TEST_F(PatchRunTest, DescriptionFailures) {
  struct Case_s {
    const char* pzName;
    bool bServe;
    std::string cText;
    uint32_t nFatal;
  } aCases[] = {
      {"not found", false, "", 105},
      {"no PatchVersion", true, std::string("RootHash=") + k_pzRootHash + "\n", 112},
      {"no RootHash", true, "PatchVersion=1.0\n", 112},
  };
  for (const Case_s& c : aCases) {
    m_Log.Clear();
    // Removes the text of the previous case, so that the case without a description gets a real
    // "not found" answer.
    m_Control.RemoveContent("/live/PatchInfoClient.txt");
    if (c.bServe) ServeDescription(c.cText);
    g_PatchThread.SetPatchInfo({});
    // The previous case left the thread in its failed state; each case has to start from waiting.
    g_PatchThread.SetStateForTests(e_PatchThreadWaiting);
    ASSERT_TRUE(RunDescription(e_PatchThreadFailed)) << c.pzName;
    const std::vector<uint32_t> cIds = FatalIds(m_Log);
    ASSERT_FALSE(cIds.empty()) << c.pzName;
    EXPECT_EQ(cIds[0], c.nFatal) << c.pzName;
    EXPECT_TRUE(
        m_Log.Contains(c.nFatal == 112 ? "PatchInfoClient sanity check failed." : "PatchInfoClient download failed."));
  }
  EXPECT_EQ(m_Control.Log().CountFor("/live/LocalConfig.xml"), 0u);
}

TEST_F(PatchRunTest, NoConnectionIsFatal100) {
  // Started just to obtain a port and then stopped, so that nothing listens there. The refused
  // connection must give 100, which keeps it apart from the 105 of a server that answers without
  // the file.
  HttpTestServer_c cClosed("closed");
  const std::string cUrl = cClosed.Url("/");
  cClosed.Stop();
  ResetPatchURLForTests();
  g_Config.SetValue("Universe/Client/ControlHttpPatchAddr", cUrl);
  ASSERT_TRUE(RunDescription(e_PatchThreadFailed));
  const std::vector<uint32_t> cIds = FatalIds(m_Log);
  ASSERT_FALSE(cIds.empty());
  EXPECT_EQ(cIds[0], 100u);
}

// Follows a complete self-update: the version names another executable, the installer is fetched,
// its digest checked, the configuration stored, the file made executable and started, and the
// program asked to quit. The thread state stays at waiting, since the remaining steps are left to
// the new patcher.
TEST_F(PatchRunTest, NewPatcherIsDownloadedCheckedAndStarted) {
  const std::string cScript = InstallerScript();
  // The same version, but the digest of another executable than this one.
  ServeDescription("PatchVersion=x" + Md5Hex("another program") + "\nRootHash=" + k_pzRootHash +
                   "\nPatcherSetupHash=" + Md5Hex(cScript) + "\n");
  // With equal versions, the only reason for an update is that the digest after the "x" is not
  // g_ExeHash.
  g_PatchThread.SetLocalPatchVersion(String("x" + Md5Hex("another program")));
  m_Control.SetContent("/live/PatcherSetup.exe", cScript);
  m_Control.SetContent("/live/LocalConfig.xml", ServerConfig("u"));
  // Has to reach the installer as "-mce" and be cleared afterwards, which shows that the switch
  // was passed on.
  g_StartMediaCenter = true;
  // The installer inherits this variable. The quotes inside it check that the text arrives
  // unchanged.
  testsupport::ScopedEnv_c cEnv("OVTRPATCHERCOMMANDLINE", "UpdateManager.exe \"-username\" x");
  ASSERT_TRUE(RunDescription(e_PatchThreadWaiting));
  ASSERT_TRUE(WaitForInstaller());
  EXPECT_EQ(ReadFile(m_Dir.File("ran.txt")), "arg=-mce\ncwd=" + std::filesystem::canonical(m_Dir.Path()).string() +
                                                 "\nenv=UpdateManager.exe \"-username\" x\n");
  EXPECT_EQ(SetupMode(), 0755u);
  EXPECT_FALSE(g_StartMediaCenter);
  EXPECT_TRUE(vkWindow_n::MessagePump_c::GetInstance().IsQuitPending());
  // One request shows that the digest was accepted at the first download.
  EXPECT_EQ(m_Control.Log().CountFor("/live/PatcherSetup.exe"), 1u);
  // The new patcher finds the server's configuration in place.
  EXPECT_EQ(ReadFile(m_Dir.File("LocalConfig.xml")), ServerConfig("u"));
  EXPECT_TRUE(FatalIds(m_Log).empty());
}

TEST_F(PatchRunTest, AMatchingLocalInstallerIsNotDownloadedAgain) {
  const std::string cScript = InstallerScript();
  // Already has the published digest, so the run starts it without asking the server. No installer
  // is served either, so a request would fail.
  ASSERT_TRUE(WriteFile(SetupPath(), cScript));
  ServeDescription(Description("2.0", Md5Hex(cScript)));
  m_Control.SetContent("/live/LocalConfig.xml", ServerConfig("u"));
  ASSERT_TRUE(RunDescription(e_PatchThreadWaiting));
  ASSERT_TRUE(WaitForInstaller());
  // rfind with position 0 tests the beginning of the text: the file starts with "cwd=", so there
  // was no "arg=" line before it.
  EXPECT_EQ(ReadFile(m_Dir.File("ran.txt")).rfind("cwd=", 0), 0u);  // no arguments without -mce
  EXPECT_EQ(m_Control.Log().CountFor("/live/PatcherSetup.exe"), 0u);
  EXPECT_TRUE(vkWindow_n::MessagePump_c::GetInstance().IsQuitPending());
}

// In each case the installer is downloaded once, refused and removed, and the run stays in the
// self-update state with fatal error 104. The configuration is not requested, because the digest
// test comes before it.
TEST_F(PatchRunTest, AnInstallerWithoutTheRightDigestNeverRuns) {
  const std::string cScript = InstallerScript();
  struct Case_s {
    const char* pzName;
    std::string cDescription;
  } aCases[] = {
      {"no PatcherSetupHash", "PatchVersion=2.0\nRootHash=" + std::string(k_pzRootHash) + "\n"},
      {"empty PatcherSetupHash", Description("2.0", "")},
      {"another digest", Description("2.0", Md5Hex("something else"))},
      {"upper-case digest", Description("2.0",
                                        [&] {
                                          // The right digest in capitals: the comparison must be
                                          // exact, so even this one is refused.
                                          std::string s = Md5Hex(cScript);
                                          for (char& c : s) c = static_cast<char>(toupper(c));
                                          return s;
                                        }())},
  };
  // The served script would run correctly, so the refusals depend on the digest in the description
  // alone.
  m_Control.SetContent("/live/PatcherSetup.exe", cScript);
  m_Control.SetContent("/live/LocalConfig.xml", ServerConfig("u"));
  for (const Case_s& c : aCases) {
    m_Log.Clear();
    // Without this the request counts of the earlier cases would add up.
    m_Control.Log().Clear();
    // A left-over executable copy must not stay executable either.
    ASSERT_TRUE(WriteFile(SetupPath(), "old"));
    chmod(SetupPath().c_str(), 0755);
    g_PatchThread.SetPatchInfo({});
    ServeDescription(c.cDescription);
    ASSERT_TRUE(RunDescription(e_PatchThreadSelfUpdate)) << c.pzName;
    EXPECT_EQ(m_Control.Log().CountFor("/live/PatcherSetup.exe"), 1u) << c.pzName;
    EXPECT_EQ(m_Control.Log().CountFor("/live/LocalConfig.xml"), 0u) << c.pzName;
    EXPECT_EQ(FatalIds(m_Log), std::vector<uint32_t>{104}) << c.pzName;
    // Refused, it is removed: nothing later can take it for the published program.
    EXPECT_FALSE(std::filesystem::exists(SetupPath())) << c.pzName;
    EXPECT_TRUE(m_Log.Contains("PatcherSetup does not have correct hash")) << c.pzName;
  }
  // The script would have left this file behind if it had been started in one of the cases.
  EXPECT_FALSE(std::filesystem::exists(m_Dir.File("ran.txt")));
  EXPECT_FALSE(vkWindow_n::MessagePump_c::GetInstance().IsQuitPending());
}

TEST_F(PatchRunTest, SwitchesSkipOrDoNotStartTheNewPatcher) {
  const std::string cScript = InstallerScript();
  m_Control.SetContent("/live/PatcherSetup.exe", cScript);
  m_Control.SetContent("/live/LocalConfig.xml", ServerConfig("u"));
  ServeDescription(Description("2.0", Md5Hex(cScript)));

  // The first half: with this switch a differing version is ignored and the run goes on to the
  // file check, without fetching an installer.
  g_SkipSelfUpdate = true;
  ASSERT_TRUE(RunDescription(e_PatchThreadCheckFiles));
  EXPECT_TRUE(m_Log.Contains("PatcherPatcher download was disabled"));
  EXPECT_EQ(m_Control.Log().CountFor("/live/PatcherSetup.exe"), 0u);
  EXPECT_FALSE(vkWindow_n::MessagePump_c::GetInstance().IsQuitPending());

  g_SkipSelfUpdate = false;
  // The second half: installer and configuration are fetched and the program quits, but the
  // installer is neither made executable nor started.
  g_DontStartNewPatcher = true;
  g_StartMediaCenter = true;
  // An older file, so the comparison below proves that it was replaced and not merely present.
  ASSERT_TRUE(WriteFile(m_Dir.File("LocalConfig.xml"), "old"));
  g_PatchThread.SetStateForTests(e_PatchThreadWaiting);
  ASSERT_TRUE(QueuePatchDescription());
  // Waits for the quit request, the last visible sign of this path, before looking at the files.
  ASSERT_TRUE(testsupport::WaitFor([] { return vkWindow_n::MessagePump_c::GetInstance().IsQuitPending(); }, k_Wait));
  EXPECT_EQ(m_Control.Log().CountFor("/live/PatcherSetup.exe"), 1u);
  EXPECT_EQ(ReadFile(m_Dir.File("LocalConfig.xml")), ServerConfig("u"));
  EXPECT_EQ(ReadFile(SetupPath()), cScript);
  // None of the three execute bits may be set; the exact read and write bits depend on the
  // environment and are left out.
  EXPECT_EQ(SetupMode() & 0111, 0u);
  EXPECT_TRUE(g_StartMediaCenter);  // nothing started: the program keeps the switch
  EXPECT_FALSE(std::filesystem::exists(m_Dir.File("ran.txt")));
}

// The installer is in place and correct, but no configuration is served. Its failure must prevent
// the launch, and it is reported as 104, the self-update error, not as the 106 of the ordinary
// configuration step.
TEST_F(PatchRunTest, FailedConfigurationBeforeTheLaunchStartsNothing) {
  const std::string cScript = InstallerScript();
  ASSERT_TRUE(WriteFile(SetupPath(), cScript));
  ServeDescription(Description("2.0", Md5Hex(cScript)));
  ASSERT_TRUE(RunDescription(e_PatchThreadWaiting));
  EXPECT_EQ(FatalIds(m_Log).at(0), 104u);
  EXPECT_FALSE(vkWindow_n::MessagePump_c::GetInstance().IsQuitPending());
  EXPECT_FALSE(std::filesystem::exists(m_Dir.File("ran.txt")));
}

// ---- The server configuration ----

TEST_F(PatchRunTest, RefusedConfigurationLeavesThePreviousFile) {
  // The trailing comment would be lost if the file were parsed and written again, so an equal text
  // shows that the original bytes were brought back.
  const std::string cOld = ServerConfig("old") + "\n<!-- kept byte for byte -->\n";
  struct Case_s {
    const char* pzName;
    std::string cServed;
  } aCases[] = {
      {"empty UniverseAddr", ServerConfig("")},
      {"malformed", "<Config><Universe><Client><UniverseAddr>new</UniverseAddr><MarkerKey>1</MarkerKey>"},
      {"no folder",
       "<Config><Universe><Client><HttpPatchAddr>a</HttpPatchAddr><ControlHttpPatchAddr>b"
       "</ControlHttpPatchAddr><UniverseAddr>u</UniverseAddr><MarkerKey>1</MarkerKey></Client>"
       "</Universe></Config>"},
  };
  for (const Case_s& c : aCases) {
    m_Log.Clear();
    // Written again for each case, so that a file damaged by one case cannot affect the next.
    ASSERT_TRUE(WriteFile(m_Dir.File("LocalConfig.xml"), cOld));
    m_Control.SetContent("/live/LocalConfig.xml", c.cServed);
    g_PatchThread.SetStateForTests(e_PatchThreadWaiting);
    ASSERT_TRUE(RunServerConfiguration(e_PatchThreadFailed)) << c.pzName;
    EXPECT_EQ(FatalIds(m_Log).at(0), 106u) << c.pzName;
    EXPECT_TRUE(m_Log.Contains("LocalConfig sanity check failed.")) << c.pzName;
    EXPECT_EQ(ReadFile(m_Dir.File("LocalConfig.xml")), cOld) << c.pzName;
    // MarkerKey appears only in refused files. Finding it, or UniverseAddr, in g_Config would mean
    // that a file was imported before it was tested.
    EXPECT_FALSE(g_Config.HasKey("Universe/Client/MarkerKey")) << c.pzName;
    EXPECT_FALSE(g_Config.HasKey("Universe/Client/UniverseAddr")) << c.pzName;
  }
}

TEST_F(PatchRunTest, ConnectionLimitIsKeptWithinOneToSixteen) {
  struct Case_s {
    const char* pzValue;
    uint32_t nExpected;
  } aCases[] = {{"0", 1}, {"40", 16}, {"-3", 1}, {nullptr, 5}};
  // The loop empties g_Config, which holds the server addresses, so the base URL has to be fixed
  // before that.
  GetPatchURL();  // from the first configuration
  for (const Case_s& c : aCases) {
    const std::string cExtra =
        c.pzValue ? std::string("<HTTPMaxConnections>") + c.pzValue + "</HTTPMaxConnections>" : std::string();
    // Starts from an empty tree, so the last case cannot pick up a connection limit left by an
    // earlier one.
    g_Config = cfg::ConfigTree_t();
    m_Control.SetContent("/live/LocalConfig.xml", ServerConfig("u", cExtra));
    g_PatchThread.SetStateForTests(e_PatchThreadWaiting);
    ASSERT_TRUE(RunServerConfiguration(e_PatchThreadCheckFiles));
    EXPECT_EQ(HTTPManager_c::GetInstance().GetMaxConcurrentTransfers(), c.nExpected)
        << (c.pzValue ? c.pzValue : "none");
  }
}

// ---- Banners ----

std::vector<Ptr_c<BannerNode>> s_cBanners;
// The sink runs on the download manager's completion threads. The tests read the vector without
// the lock, but only after RunFeed has waited for the notifiers to return.
std::mutex s_BannerLock;
void CollectBanner(const Ptr_c<BannerNode>& pBanner) {
  std::lock_guard<std::mutex> cLock(s_BannerLock);
  s_cBanners.push_back(pBanner);
}

// Adds a collecting sink to the run fixture, so the banners can be inspected here instead of going
// to the patcher object.
class BannerTest : public PatchRunTest {
 protected:
  void SetUp() override {
    // The base must come first because it resets the banner state. Nothing is queued yet, so the
    // sink is still set in time.
    PatchRunTest::SetUp();
    s_cBanners.clear();
    SetBannerSink(&CollectBanner);
  }
  void TearDown() override {
    // The base stops the download manager first, so no banner can be added after the vector is
    // cleared.
    PatchRunTest::TearDown();
    s_cBanners.clear();
  }
  // Serves the feed and a configuration that names it, then runs the configuration step.
  void RunFeed(const std::string& cFeed) {
    m_Content.SetContent("/banners/", cFeed);
    m_Control.SetContent("/live/LocalConfig.xml",
                         ServerConfig("u", "<BannerFeedURL>" + m_Content.Url("/banners/") + "</BannerFeedURL>"));
    // A failing ASSERT leaves only this helper; the calling test goes on with its own checks.
    ASSERT_TRUE(RunServerConfiguration(e_PatchThreadCheckFiles));
    // Handed on or dropped, a banner must not stay behind in the map once the downloads are idle.
    EXPECT_EQ(GetPendingBannerCount(), 0u);
  }
  std::string Flash(const std::string& cName) const { return m_Dir.File("Data/GUI/Default/Flash/" + cName); }
};

// "Other" has an image URL too, but its name keeps it out. DisplayTime "2*3" is evaluated as an
// expression and gives 6, and a missing DisplayTime gives 0.
TEST_F(BannerTest, OnlyBannerElementsAreNumberedFetchedAndHandedOn) {
  m_Content.SetContent("/img/one.png", "PNG1");
  m_Content.SetContent("/img/two.jpg", "JPG2");
  RunFeed(
      "<Banners>"
      "<Banner ImageURL=\"" +
      m_Content.Url("/img/one.png") +
      "\" TargetURL=\"http://t/1\" DisplayTime=\"2*3\"/>"
      "<Other ImageURL=\"" +
      m_Content.Url("/img/other.png") +
      "\"/>"
      "<Banner ImageURL=\"" +
      m_Content.Url("/img/two.jpg") +
      "\"/>"
      "</Banners>");
  ASSERT_EQ(s_cBanners.size(), 2u);
  std::map<std::string, Ptr_c<BannerNode>> cByPath;
  // The images can finish in either order, so the banners are looked up by path and not by
  // position.
  for (const Ptr_c<BannerNode>& p : s_cBanners) cByPath[p->m_sImagePath.GetStdString()] = p;
  ASSERT_EQ(cByPath.count("Banners/one.png"), 1u);
  ASSERT_EQ(cByPath.count("Banners/two.jpg"), 1u);
  EXPECT_EQ(cByPath["Banners/one.png"]->m_sTargetURL.GetStdString(), "http://t/1");
  EXPECT_FLOAT_EQ(cByPath["Banners/one.png"]->m_fDisplayTime, 6.0f);
  EXPECT_FLOAT_EQ(cByPath["Banners/two.jpg"]->m_fDisplayTime, 0.0f);
  EXPECT_EQ(ReadFile(Flash("Banners/one.png")), "PNG1");
  EXPECT_EQ(ReadFile(Flash("Banners/two.jpg")), "JPG2");
  EXPECT_EQ(m_Content.Log().CountFor("/img/other.png"), 0u);
}

// Covers the three places where banners can fail: the image, the feed's content and the feed's
// download. The configuration step must still reach the file check each time.
TEST_F(BannerTest, FailuresDropBannersAndNeverFailTheRun) {
  m_Content.SetContent("/img/ok.png", "OK");
  RunFeed("<Banners><Banner ImageURL=\"" + m_Content.Url("/img/missing.png") +
          "\"/>"
          "<Banner ImageURL=\"" +
          m_Content.Url("/img/ok.png") + "\"/></Banners>");
  ASSERT_EQ(s_cBanners.size(), 1u);
  EXPECT_EQ(s_cBanners[0]->m_sImagePath.GetStdString(), "Banners/ok.png");
  // The notifier logs the path and the response code, which makes 404 visible as the cause.
  EXPECT_TRUE(m_Log.Contains("Failed to download banner bitmap 'Banners/missing.png' downloaded (404)"));
  EXPECT_EQ(m_Content.Log().CountFor("/img/missing.png"), 1u);  // never retried

  s_cBanners.clear();
  RunFeed("<Banners><Banner ImageURL=");  // does not parse
  EXPECT_TRUE(s_cBanners.empty());

  // This part does not use RunFeed, because the configuration has to name an address that the
  // server does not have.
  m_Content.RemoveContent("/banners/");
  m_Control.SetContent("/live/LocalConfig.xml",
                       ServerConfig("u", "<BannerFeedURL>" + m_Content.Url("/gone/") + "</BannerFeedURL>"));
  ASSERT_TRUE(RunServerConfiguration(e_PatchThreadCheckFiles));
  EXPECT_TRUE(m_Log.Contains("Failed to download banner config XML."));
  EXPECT_TRUE(FatalIds(m_Log).empty());
}

TEST_F(BannerTest, HostileImageNamesStayInsideTheBannerFolder) {
  const std::string cBase = m_Content.Url("");
  // The client may resolve the ".." parts before it sends the request, so the content is served
  // under both spellings.
  m_Content.SetContent("/x", "X");
  m_Content.SetContent("/a/../../x", "X");
  RunFeed(
      "<Banners>"
      "<Banner ImageURL=\"" +
      cBase +
      "/..\\..\\x\"/>"
      "<Banner ImageURL=\"" +
      cBase +
      "/a/../../x\"/>"
      "<Banner ImageURL=\"" +
      cBase +
      "/\"/>"
      "<Banner ImageURL=\"" +
      cBase +
      "/..\"/>"
      "<Banner ImageURL=\"\"/>"
      "<Banner ImageURL=\"file:///etc/passwd\"/>"
      "</Banners>");
  for (const auto& cEntry : std::filesystem::recursive_directory_iterator(m_Dir.Path())) {
    if (!cEntry.is_regular_file()) continue;
    const std::string cPath = cEntry.path().string();
    // The install folder also holds files such as LocalConfig.xml; just the ones below the Flash
    // folder matter here. The feed file lies in "Banners/" itself and passes too.
    if (cPath.find("/Data/GUI/Default/Flash/") == std::string::npos) continue;
    EXPECT_EQ(cPath.rfind(Flash("Banners/"), 0), 0u) << cPath;
  }
  EXPECT_FALSE(std::filesystem::exists(m_Dir.File("x")));
  EXPECT_FALSE(std::filesystem::exists(m_Dir.File("Data/GUI/Default/x")));
  // "a/../../x" names the plain file "x": stored as "Banners/x".
  ASSERT_LE(s_cBanners.size(), 1u);
  for (const Ptr_c<BannerNode>& p : s_cBanners) EXPECT_EQ(p->m_sImagePath.GetStdString(), "Banners/x");
  EXPECT_FALSE(std::filesystem::exists(m_Dir.File("passwd")));
  EXPECT_FALSE(std::filesystem::exists(Flash("Banners/passwd")));
}

// Shows which separator applies. "..\.." has no slash, so it is cut at the backslash and leaves
// "..", which is refused. The tab is below 0x20 and 0x7F is tested separately.
TEST(BannerFileNameTest, Table) {
  struct Case_s {
    const char* pzURL;
    const char* pzName;  // null: refused
  } aCases[] = {
      {"http://h/img/a.png", "a.png"},
      {"img\\b.png", "b.png"},  // a backslash but no slash
      {"c.png", "c.png"},
      {"http://h/a\\b.png", nullptr},
      {"http://h/..\\..\\x", nullptr},
      {"http://h/", nullptr},
      {"http://h/.", nullptr},
      {"http://h/..", nullptr},
      {"..\\..", nullptr},
      {"", nullptr},
      {"http://h/a\tb", nullptr},
      {"http://h/a\x7f", nullptr},
  };
  for (const Case_s& c : aCases) {
    // Starts with old text, so that the comparison for refused URLs proves the output was emptied.
    String cName("stale");
    EXPECT_EQ(GetBannerFileName(String(c.pzURL), cName), c.pzName != nullptr) << c.pzURL;
    EXPECT_EQ(cName.GetStdString(), c.pzName ? c.pzName : "") << c.pzURL;
  }
}

// ---- The services ----

// The services start in a folder of the test's own, with the job manager and a
// recorded host look-up.
class SelectPatchServerTest : public ::testing::Test {
 protected:
  // The working folder is changed before the services start, so files they create with relative
  // names land in the temporary folder.
  void SetUp() override {
    std::filesystem::current_path(m_Dir.Path());
    InitProcessDefaults();
    ASSERT_TRUE(JobManager_c::GetInstance().Init(1));
    SetHostLookupRunnerForTests(&RecordLookup);
    // Earlier tests in this file also record look-ups, and the counts below are exact.
    s_cLookups.clear();
  }
  void TearDown() override {
    JobManager_c::GetInstance().Shutdown();
    SetHostLookupRunnerForTests(nullptr);
    // Leaves the temporary folder before m_Dir is destroyed.
    std::filesystem::current_path(m_Old);
    g_Config = cfg::ConfigTree_t();
    InitProcessDefaults();
  }
  testsupport::TempDir_c m_Dir;
  // Set when the fixture is constructed, which is before SetUp changes the working folder.
  const std::filesystem::path m_Old = std::filesystem::current_path();
};

TEST_F(SelectPatchServerTest, StartsTheServicesWithTheBasesAndStopsThem) {
  g_Config.SetValue("Universe/Client/HttpPatchAddr", "http://content:8080");
  g_Config.SetValue("Universe/Client/ControlHttpPatchAddr", "http://control/");
  g_Config.SetValue("Universe/Client/FallbackHttpPatchAddr", "");

  ASSERT_TRUE(SelectPatchServer());
  EXPECT_NE(g_LocalRDBSource, nullptr);
  EXPECT_NE(ResourceManager_c::GetInstance(), nullptr);
  EXPECT_TRUE(HTTPManager_c::GetInstance().IsRunning());
  EXPECT_EQ(HTTPManager_c::GetInstance().GetDelivery().GetPrimaryBaseURL().GetStdString(), "http://content:8080/");
  // An empty fallback makes the control server the fallback.
  EXPECT_EQ(HTTPManager_c::GetInstance().GetDelivery().GetFallbackBaseURL().GetStdString(), "http://control/");
  // The look-up uses the content server's host, without scheme and port.
  EXPECT_EQ(s_cLookups, std::vector<std::string>{"content"});
  ShutdownPatchServices();
  EXPECT_EQ(g_LocalRDBSource, nullptr);
  EXPECT_EQ(ResourceManager_c::GetInstance(), nullptr);
  EXPECT_FALSE(HTTPManager_c::GetInstance().IsRunning());

  // A configured fallback takes precedence over the control server. The second start also shows
  // that the shutdown left nothing behind that prevents another one.
  g_Config.SetValue("Universe/Client/FallbackHttpPatchAddr", "http://fallback");
  ASSERT_TRUE(SelectPatchServer());
  EXPECT_EQ(HTTPManager_c::GetInstance().GetDelivery().GetFallbackBaseURL().GetStdString(), "http://fallback/");
  ShutdownPatchServices();

  EXPECT_EQ(s_cLookups.size(), 2u);  // one look-up at each start
}

// Index options in the configuration, as a server's LocalConfig.xml might carry them,
// leave the local source's flags as they are without them.
TEST_F(SelectPatchServerTest, TheConfigurationLeavesTheLocalIndexOptionsAlone) {
  // Uses EXPECT because an ASSERT cannot stand in a lambda that returns a value. A missing source
  // gives 0, which the flag checks on the first result would notice.
  auto flagsAfterStart = [] {
    g_Config.SetValue("Universe/Client/HttpPatchAddr", "http://content:8080");
    EXPECT_TRUE(SelectPatchServer());
    const uint32_t nFlags = g_LocalRDBSource ? g_LocalRDBSource->GetFlags() : 0;
    ShutdownPatchServices();
    return nFlags;
  };
  const uint32_t nWithout = flagsAfterStart();
  EXPECT_NE(nWithout & LOCALRDBFLAG_AtomicIndexWrites, 0u);
  EXPECT_NE(nWithout & LOCALRDBFLAG_IndexPermitResizing, 0u);
  // Asks for the opposite of the atomic writes that the first start has set, so a configuration
  // that did reach the flags would change the result.
  ASSERT_TRUE(WriteFile(m_Dir.File("LocalConfig.xml"),
                        "<?xml version=\"1.0\"?>\n<Universe><Client><HttpPatchAddr>http://content:8080</HttpPatchAddr>"
                        "</Client></Universe>\n<Local><ResourceManager><LocalRDBSource>"
                        "<IndexAtomicWrites>false</IndexAtomicWrites><IndexInMemory>false</IndexInMemory>"
                        "<IndexKeepBackups>true</IndexKeepBackups>"
                        "<IndexRunCorruptionChecks>true</IndexRunCorruptionChecks>"
                        "</LocalRDBSource></ResourceManager></Local>\n"));
  ASSERT_TRUE(g_Config.ImportXMLFileWithLocal(m_Dir.File("LocalConfig.xml")));
  // Proves that the options arrived in the tree; otherwise the comparison below would also pass if
  // the import had ignored them.
  ASSERT_EQ(g_Config.GetValue("Local/ResourceManager/LocalRDBSource/IndexInMemory", ""), "false");
  EXPECT_EQ(flagsAfterStart(), nWithout);
}

}  // namespace
