#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "CoreDebugReport/CrashHandler.h"
#include "CoreUtils/DistributedValue.h"
#include "Platform/Kernel/InstanceLock.h"
#include "TestSupport/RecordingPrintBackend.h"
#include "TestSupport/ScopedEnv.h"
#include "UpdateManager/Application/UpdateManagerGlobals.h"
#include "UpdateManager/Launch/GameLaunch.h"
#include "UpdateManager/Launch/Tests/LaunchTestHost.h"

namespace {

using launchtest::FakeHost_c;
using launchtest::InstallFolder_c;
using testsupport::ScopedEnv_c;

const char* const k_pzTestKey = "00112233445566778899aabbccddeeff";
const char* const k_pzTokenOfTestTime = "053e77511f3ca51c";  // time 0x65A1B2C3 under the test key
// The fake host records a message as its text, a bar and its caption, hence the form of this
// value.
const char* const k_pzFailedStart = "Unable to locate LocalConfig.xml in the client's installation folder.|Stelvar";

// Token, digest and process-id path in the expected vectors.
std::vector<std::string> Expand(std::vector<std::string> v, const std::string& hash, const InstallFolder_c& f) {
  // The digest and the path are known only once the folder exists, so the tables carry placeholder
  // words that are replaced here.
  for (std::string& s : v) {
    if (s == "HASH")
      s = hash;
    else if (s == "TOKEN")
      s = k_pzTokenOfTestTime;
    else if (s == "PIDPATH")
      s = f.File("ClientProcessID.txt");
  }
  return v;
}

// Sets the stored version the launch falls back on: 1 chooses DirectX 11, 0 does not. The category
// is set along with the value, so the entry is marked as a preference whatever it held before.
void SetDirectXPreference(int32_t n) {
  const String cName("RenderSetting_DirectXVersion");
  DistributedValue_c::EditEntry(cName, [n](DistributedValueEntry_t& e) {
    e.m_Value = Variant(n);
    e.m_eCategory = e_DValueCategoryPreferences;
  });
}

TEST(LaunchToken, KnownAnswers) {
  const uint32_t aZero[4] = {0, 0, 0, 0};
  EXPECT_EQ(MakeLaunchToken(0, aZero).GetStdString(), "41ea3a0a94baa940");  // the cipher's published vector
  uint32_t aKey[4];
  ASSERT_TRUE(ParseLaunchKey(String(k_pzTestKey), aKey));
  // The digits "00112233" are the bytes 00, 11, 22, 33, and with the least significant first they
  // make 0x33221100.
  EXPECT_EQ(aKey[0], 0x33221100u);
  EXPECT_EQ(aKey[3], 0xffeeddccu);
  EXPECT_EQ(MakeLaunchToken(0x65A1B2C3, aKey).GetStdString(), k_pzTokenOfTestTime);
  // Only the low 32 bits of the time count.
  EXPECT_EQ(MakeLaunchToken(0x165A1B2C3ll, aKey).GetStdString(), k_pzTokenOfTestTime);
  // Too short, a wrong last digit and too long: the text has to be exactly 32 hexadecimal digits.
  for (const char* pzBad : {"", "0011", "00112233445566778899aabbccddeefg", "00112233445566778899aabbccddeeff00"})
    EXPECT_FALSE(ParseLaunchKey(String(pzBad), aKey)) << pzBad;
}

TEST(LaunchToken, KeyComesFromTheSettingElseTheDefault) {
  InstallFolder_c f;
  uint32_t aKey[4], aDefault[4];
  ASSERT_TRUE(ParseLaunchKey(String(k_pzDefaultLaunchKey), aDefault));
  GetLaunchKey(aKey);
  // No key is set yet, so the result has to equal the parsed default in all four words.
  EXPECT_EQ(std::vector<uint32_t>(aKey, aKey + 4), std::vector<uint32_t>(aDefault, aDefault + 4));
  g_Config.SetValue("Universe/Client/LaunchKey", k_pzTestKey);
  GetLaunchKey(aKey);
  EXPECT_EQ(aKey[0], 0x33221100u);
  g_Config.SetValue("Universe/Client/LaunchKey", "secret-but-malformed");
  testsupport::RecordingPrintBackend_c log;
  GetLaunchKey(aKey);
  EXPECT_EQ(aKey[0], aDefault[0]);
  // A malformed setting may be a mistyped real key, so its text must not be repeated in the log.
  EXPECT_FALSE(log.Contains("secret-but-malformed"));
}

// One launch: the state before it, the arguments the game has to receive and the preference it has
// to leave behind.
struct LaunchCase_s {
  const char* name;
  int32_t directX;  // g_DirectXChoice before the launch
  bool mce;
  std::vector<std::string> login;  // as the command line gave them
  bool dx11Installed;
  std::vector<std::string> expected;  // empty: nothing started
  std::string started;                // the executable of the run
  int32_t preference;                 // RenderSetting_DirectXVersion afterwards
};

TEST(GameLaunch, ArgumentVectors) {
  const std::vector<LaunchCase_s> cases = {
      {"normal", 1, false, {}, false, {"-noconsole", "-clienthash", "HASH", "-key", "TOKEN"}, "Halvane.exe", 0},
      {"mce", 1, true, {}, false, {"-noconsole", "-mce", "-clienthash", "HASH", "-key", "TOKEN"}, "Halvane.exe", 0},
      {"login",
       1,
       false,
       {"-username", "joe smith", "/loginkey", "k1"},
       false,
       {"-noconsole", "-clienthash", "HASH", "-key", "TOKEN", "-username", "joe smith", "/loginkey", "k1",
        "-processidpath", "PIDPATH"},
       "Halvane.exe",
       0},
      {"dx11", 2, false, {}, true, {"-noconsole", "-clienthash", "HASH", "-key", "TOKEN"}, "HalvaneDX11.exe", 1},
      // The DirectX 9 program with a fresh line and its own digest; the preference keeps the switch.
      {"dx11 missing",
       2,
       true,
       {},
       false,
       {"-noconsole", "-mce", "-clienthash", "HASH", "-key", "TOKEN"},
       "Halvane.exe",
       1},
      // No switch: the preference chooses.
      {"preference", 0, false, {}, true, {"-noconsole", "-clienthash", "HASH", "-key", "TOKEN"}, "Halvane.exe", 0},
  };
  for (const LaunchCase_s& c : cases) {
    SCOPED_TRACE(c.name);
    InstallFolder_c f;
    // The expected token holds only for this key together with the fixed time of the fake host.
    g_Config.SetValue("Universe/Client/LaunchKey", k_pzTestKey);
    FakeHost_c host;
    host.m_cListed["Halvane.exe"] = f.AddStandIn("Halvane.exe");
    if (c.dx11Installed) {
      host.m_cListed["HalvaneDX11.exe"] = f.AddStandIn("HalvaneDX11.exe");
      // One more byte changes the content, so the digest is taken again from the file; a launch
      // that passed the digest of the wrong executable would then show up.
      std::filesystem::resize_file(f.File("HalvaneDX11.exe"),
                                   std::filesystem::file_size(f.File("HalvaneDX11.exe")) + 1);
      host.m_cListed["HalvaneDX11.exe"] = launchtest::Md5OfFile(f.File("HalvaneDX11.exe"));
    }
    // Starting from 0, a choice of 2 has to leave 1 behind, a choice of 1 leaves 0, and a choice
    // of 0 leaves the stored value alone.
    SetDirectXPreference(0);
    g_DirectXChoice = c.directX;
    g_StartMediaCenter = c.mce;
    // Appended without clearing, so every round relies on starting with an empty login list.
    for (const std::string& s : c.login) g_LoginArgumentList.push_back(String(s));
    g_LoginMode = !c.login.empty();
    LaunchGame(host);
    // Outside login mode the launch does not wait for the game, so the record may appear only
    // after the call has returned.
    const auto runs = f.WaitForRuns(1);
    // Exactly one run, also when the DirectX 11 program is missing: its failed attempt must leave
    // no run of its own.
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(InstallFolder_c::Arguments(runs[0]), Expand(c.expected, host.m_cListed[c.started], f));
    EXPECT_NE(std::find(runs[0].begin(), runs[0].end(), "arg 0 " + f.File(c.started)), runs[0].end());
    // The game's working folder is the installation folder; the last character, the separator, is
    // cut off before the comparison.
    EXPECT_NE(std::find(runs[0].begin(), runs[0].end(), "cwd " + f.File("").substr(0, f.File("").size() - 1)),
              runs[0].end());
    EXPECT_TRUE(host.m_cMessages.empty());
    EXPECT_FALSE(g_StartMediaCenter);
    EXPECT_EQ(DistributedValue_c::GetDValue(String("RenderSetting_DirectXVersion")).GetInt32(), c.preference);
    // Any switch given is saved once, even if it equals the stored value; without a switch nothing
    // is saved.
    EXPECT_EQ(host.m_nSaves, c.directX != 0 ? 1 : 0);
    // In login mode the process-id file has to be removed after the wait, and in the other cases
    // it must not appear at all.
    EXPECT_FALSE(std::filesystem::exists(f.File("ClientProcessID.txt")));
  }
}

TEST(GameLaunch, NotStartedWithoutTheListedDigest) {
  // The executable is on disk in both cases; only the list differs, so the refusal must come from
  // the list or the digest.
  struct Case_s {
    const char* name;
    bool listed;
    bool sameDigest;
  };
  for (const Case_s& c : {Case_s{"not listed", false, false}, Case_s{"other digest", true, false}}) {
    SCOPED_TRACE(c.name);
    InstallFolder_c f;
    FakeHost_c host;
    const std::string hash = f.AddStandIn("Halvane.exe");
    if (c.listed) host.m_cListed["Halvane.exe"] = c.sameDigest ? hash : std::string(32, '0');
    g_DirectXChoice = 2;  // the DirectX 9 retry is refused the same way
    LaunchGame(host);
    EXPECT_TRUE(f.Runs().empty());
    // Two refused attempts, DirectX 11 and then the retry, still give a single message.
    EXPECT_EQ(host.m_cMessages, std::vector<std::string>{k_pzFailedStart});
    // Never made executable when refused.
    EXPECT_EQ(std::filesystem::status(f.File("Halvane.exe")).permissions() & std::filesystem::perms::owner_exec,
              std::filesystem::perms::none);
  }
}

TEST(GameLaunch, LockIsGoneBeforeTheStartAndNotInherited) {
  InstallFolder_c f;
  FakeHost_c host;
  host.m_cListed["Halvane.exe"] = f.AddStandIn("Halvane.exe");
  ASSERT_EQ(AcquireInstanceLock(host), e_InstanceLockAcquired);
  ASSERT_TRUE(std::filesystem::exists(f.File("Lock2.txt")));
  g_DirectXChoice = 1;
  testsupport::RecordingPrintBackend_c log;
  g_LoginArgumentList = {String("-password"), String("hunter2")};
  g_LoginMode = true;
  LaunchGame(host);
  const auto runs = f.WaitForRuns(1);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_NE(std::find(runs[0].begin(), runs[0].end(), "lock2 absent"), runs[0].end());
  for (const std::string& line : runs[0])
    if (line.rfind("fd ", 0) == 0) {
      // An inherited descriptor of the lock file would be listed here by its name.
      EXPECT_EQ(line.find("Lock2.txt"), std::string::npos) << line;
    }
  EXPECT_FALSE(g_InstanceLock.IsHeld());
  // The token and the login values never reach the log.
  EXPECT_TRUE(log.Contains("Launch Path[ "));
  EXPECT_FALSE(log.Contains("hunter2"));
  // Argument 5 is the token: the program is 0, followed by "-noconsole", "-clienthash", the digest
  // and "-key". The prefix "arg 5 " has six characters, which substr(6) removes.
  for (const std::string& line : runs[0])
    if (line.rfind("arg 5 ", 0) == 0) {
      EXPECT_FALSE(log.Contains(line.substr(6)));
    }
}

TEST(InstanceLock, SecondHolderIsRefusedTenTimes) {
  InstallFolder_c f;
  // A second lock object in this process plays the other instance. That needs a lock that tells
  // holders apart within one process, which POSIX record locks do not.
  vkKernel_n::InstanceLock_c cOther;
  ASSERT_EQ(cOther.TryAcquire((g_InstallFolder + "Lock2.txt").GetCString()), 0);
  FakeHost_c host;
  testsupport::RecordingPrintBackend_c log;
  EXPECT_EQ(AcquireInstanceLock(host), e_InstanceLockHeld);
  // One sleep for each of the ten tries, counted by the fake host.
  EXPECT_EQ(host.m_nSleeps, 10);
  EXPECT_TRUE(log.Contains("Failed to lock Lock2.txt, try 1"));
  EXPECT_TRUE(log.Contains("Failed to lock Lock2.txt, try 10"));
  ASSERT_EQ(host.m_cMessages.size(), 1u);
  // Only the caption is compared, from the bar onwards; the wording of the text is left open.
  EXPECT_EQ(host.m_cMessages[0].substr(host.m_cMessages[0].find('|')), "|Stelvar");
  cOther.Release();
  // The earlier failure must not stick: once the other holder lets go, a new call succeeds.
  EXPECT_EQ(AcquireInstanceLock(host), e_InstanceLockAcquired);
}
// After a crash nothing starts the game: the crashed run keeps its lock and shows nothing.
TEST(GameLaunch, NotStartedAfterACrash) {
  // The "fast" style forks at the statement, so the child starts with the lock, host and folder
  // prepared here.
  GTEST_FLAG_SET(death_test_style, "fast");
  InstallFolder_c f;
  FakeHost_c host;
  host.m_cListed["Halvane.exe"] = f.AddStandIn("Halvane.exe");
  ASSERT_EQ(AcquireInstanceLock(host), e_InstanceLockAcquired);
  g_DirectXChoice = 1;
  EXPECT_EXIT(
      {
        ParkOtherThreads();  // makes this thread the crashing one
        LaunchGame(host);
        std::_Exit(g_InstanceLock.IsHeld() && host.m_cMessages.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  // The child's memory is gone, but runs are recorded in the folder, so a game started by the
  // child would be found from here.
  EXPECT_TRUE(f.Runs().empty());
  // LaunchGame ran only in the child, so this process still holds its own lock object and has to
  // release it.
  g_InstanceLock.Release();
}

// A lock file the OS refuses (here a folder in its place: root writes into read-only
// folders) is no other instance: no retries, and the message names the folder and the error.
TEST(InstanceLock, AnOsErrorIsNotAnotherInstance) {
  InstallFolder_c f;
  ASSERT_TRUE(std::filesystem::create_directory(f.File("Lock2.txt")));
  FakeHost_c host;
  testsupport::RecordingPrintBackend_c log;
  EXPECT_EQ(AcquireInstanceLock(host), e_InstanceLockFailed);
  // Waiting helps only while another process holds the lock; an OS error has to end the attempts
  // without a single delay.
  EXPECT_EQ(host.m_nSleeps, 0);
  EXPECT_FALSE(g_InstanceLock.IsHeld());
  ASSERT_EQ(host.m_cMessages.size(), 1u);
  const std::string& message = host.m_cMessages[0];
  // The folder as the OS names it, not in the engine's form.
  std::string folder = g_InstallFolder.GetStdString();
  std::replace(folder.begin(), folder.end(), '\\', '/');
  EXPECT_NE(message.find(" " + folder + " "), std::string::npos) << message;
  EXPECT_EQ(message.find('\\'), std::string::npos) << message;
  // Opening a folder for writing fails with EISDIR, and the user has to see the system's text for
  // that error.
  EXPECT_NE(message.find(strerror(EISDIR)), std::string::npos) << message;
  EXPECT_EQ(message.find("already running"), std::string::npos) << message;
  EXPECT_TRUE(log.Contains("cannot be locked"));
}

TEST(ProcessIdFile, ParseTable) {
  struct Case_s {
    const char* text;
    int32_t expected;
  };
  // The limit itself is accepted and the next number is not. One line end may follow the digits,
  // but no second one, no sign, no leading space and no letter; the 20-digit value is beyond 64
  // bits and has to give 0 rather than a wrapped id.
  const Case_s cases[] = {{"1234", 1234},
                          {"1234\n", 1234},
                          {"1234\r\n", 1234},
                          {"0", 0},
                          {"1", 0},
                          {"-5", 0},
                          {"12x", 0},
                          {"", 0},
                          {" 12", 0},
                          {"12\n\n", 0},
                          {"99999999999999999999", 0},
                          {"4194304", 4194304},
                          {"4194305", 0}};
  for (const Case_s& c : cases) EXPECT_EQ(ParseProcessIdText(c.text, 4194304), c.expected) << "'" << c.text << "'";
}

// In login mode the launch returns only after the game; a file that names no
// single process, or none at all, ends the wait once our child is gone.
TEST(ProcessIdFile, LoginModeWaitEnds) {
  struct Case_s {
    const char* name;
    const char* pidText;  // null: the stand-in's own id
    bool noFile;
  };
  const Case_s cases[] = {{"own id", nullptr, false},
                          {"0", "0", false},
                          {"1", "1", false},
                          {"-5", "-5", false},
                          {"12x", "12x", false},
                          {"empty", "", false},
                          {"20 digits", "99999999999999999999", false},
                          {"no file", nullptr, true}};
  for (const Case_s& c : cases) {
    SCOPED_TRACE(c.name);
    InstallFolder_c f;
    FakeHost_c host;
    f.AddStandIn("Halvane.exe");
    // LaunchClientProcess is called directly here, past the step that checks the digest and adds
    // the execute bit, so the test sets the bit itself.
    std::filesystem::permissions(f.File("Halvane.exe"), std::filesystem::perms::owner_all);
    g_LoginArgumentList = {String("-loginkey"), String("k")};
    g_LoginMode = true;
    // The optionals set a variable only in the cases that need it and keep it until the end of the
    // round.
    std::optional<ScopedEnv_c> pidText, noFile;
    if (c.pidText != nullptr) pidText.emplace("VK_GAME_STANDIN_PIDTEXT", c.pidText);
    if (c.noFile) noFile.emplace("VK_GAME_STANDIN_NO_PIDFILE", "1");
    // A life of 200 ms makes an early return visible: the done file would not be there yet.
    ScopedEnv_c life("VK_GAME_STANDIN_LIFE_MS", "200");
    ScopedEnv_c done("VK_GAME_STANDIN_DONE", f.File("done.txt"));
    EXPECT_TRUE(LaunchClientProcess(host, {"-noconsole"}, g_InstallFolder + "Halvane.exe"));
    // Every case waits for the stand-in itself to end (its own id, or the grace after its end).
    EXPECT_TRUE(std::filesystem::exists(f.File("done.txt")));
    EXPECT_FALSE(std::filesystem::exists(f.File("ClientProcessID.txt")));
  }
}

// A game that wrote its id and ended at once ends the wait with it, not a poll period later.
TEST(ProcessIdFile, AGameThatEndsAtOnceEndsTheWaitWithoutAPeriod) {
  InstallFolder_c f;
  FakeHost_c host;
  f.AddStandIn("Halvane.exe");
  std::filesystem::permissions(f.File("Halvane.exe"), std::filesystem::perms::owner_all);
  // A period of ten minutes: a wait that slept even once before noticing the end would have to ask
  // the host for it.
  g_Config.SetValue("Universe/Client/ProcessIdPollMs", "600000");
  g_LoginArgumentList = {String("-loginkey"), String("k")};
  g_LoginMode = true;
  ScopedEnv_c done("VK_GAME_STANDIN_DONE", f.File("done.txt"));
  EXPECT_TRUE(LaunchClientProcess(host, {"-noconsole"}, g_InstallFolder + "Halvane.exe"));
  EXPECT_TRUE(std::filesystem::exists(f.File("done.txt")));
  EXPECT_FALSE(std::filesystem::exists(f.File("ClientProcessID.txt")));
  // No sleep at all, so the end of the game itself has to wake the wait.
  EXPECT_EQ(host.m_nSleeps, 0);
}

TEST(SettingsTool, ArgumentsFromMemory) {
  constexpr uint64_t GiB = 1ull << 30;
  struct Case_s {
    bool wow64, hardLimit;
    uint64_t memory;
    const char* expected;
  };
  // A twentieth of 1 GiB is 53687091, below the minimum, so 104857600 is used; for 8 GiB it is
  // 429496729, the fraction dropped.
  const Case_s cases[] = {
      {true, false, 1 * GiB, "--maxfilecachesize=104857600 "},
      {true, false, 8 * GiB, "--maxfilecachesize=429496729 "},
      {true, false, 64 * GiB, "--maxfilecachesize=3435973836 "},   // 2^31 and more: the full unsigned value
      {true, false, 100 * GiB, "--maxfilecachesize=1073741824 "},  // the low 32 bits of 5 GiB
      {false, false, 8 * GiB, ""},
      {true, true, 8 * GiB, ""},
  };
  for (const Case_s& c : cases)
    EXPECT_EQ(MakeSettingsToolArguments(c.wow64, c.hardLimit, c.memory).GetStdString(), c.expected) << c.memory;
  EXPECT_FALSE(HasFileCacheHardLimit());
}

TEST(SettingsTool, OnlyAPlainNameInTheInstallFolderStarts) {
  // Backslash and colon are refused on Linux too, although they are ordinary characters in its
  // file names.
  for (const char* pzName : {"", ".", "..", "../Drolvik.exe", "/bin/sh", "sub\\Drolvik.exe", "C:Drolvik.exe"})
    EXPECT_FALSE(IsPlainFileName(String(pzName))) << pzName;
  EXPECT_TRUE(IsPlainFileName(String("Drolvik.exe")));

  InstallFolder_c f;
  f.AddStandIn("Drolvik.exe");
  std::filesystem::permissions(f.File("Drolvik.exe"), std::filesystem::perms::owner_all);
  std::filesystem::create_directories(f.File("sub"));
  f.AddStandIn("sub/Drolvik.exe");
  std::filesystem::permissions(f.File("sub/Drolvik.exe"), std::filesystem::perms::owner_all);
  // The file in the subfolder exists and may be executed, so only the separator in its name can be
  // the reason for the refusal.
  g_Config.SetValue("DrolvikFileName", "sub/Drolvik.exe");
  EXPECT_FALSE(StartGraphicsSettingsTool(String("--maxfilecachesize=429496729 ")));
  // A plain name passes the name check, so here the start itself has to fail and be reported as
  // false.
  g_Config.SetValue("DrolvikFileName", "Missing.exe");
  EXPECT_FALSE(StartGraphicsSettingsTool(String("--maxfilecachesize=429496729 ")));
  g_Config.SetValue("DrolvikFileName", "Drolvik.exe");
  ASSERT_TRUE(StartGraphicsSettingsTool(String("--maxfilecachesize=429496729 ")));
  const auto runs = f.WaitForRuns(1);
  ASSERT_EQ(runs.size(), 1u);
  // The built text ends in a space, which must reach the tool neither as part of the argument nor
  // as an empty second one.
  EXPECT_EQ(InstallFolder_c::Arguments(runs[0]), std::vector<std::string>{"--maxfilecachesize=429496729"});
  EXPECT_NE(std::find(runs[0].begin(), runs[0].end(), "arg 0 " + f.File("Drolvik.exe")), runs[0].end());
}

}  // namespace
