// What the program leaves behind for diagnosis: the hash of its own file when
// started by name, the start-up message for a LocalConfig.xml that does not
// load, and logs and crash files free of login values, the launch key and
// proxy credentials.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "CoreIO/Codec/MD5Digest.h"
#include "CoreString/String.h"
#include "Platform/Kernel/Process.h"
#include "TestSupport/TempDir.h"
#include "UpdateManager/Tests/ProgramRun.h"

using namespace vkKernel_n;
using namespace programrun;

namespace {

// None of these markers contains another and none is likely to turn up by chance, so a hit in the
// search at the end of the last test points to one leaked value.
const char* const k_UserName = "zqUserNameQz";
const char* const k_Password = "zqPassw0rdQz";
const char* const k_LoginKey = "zqL0ginKeyQz";
const char* const k_LaunchKey = "c0ffee11c0ffee22c0ffee33c0ffee44";
const char* const k_ProxyUser = "zqPxUserQz";
const char* const k_ProxyPassword = "zqPxPassQz";
const char* const k_SecureProxyUser = "zqSPxUserQz";
const char* const k_SecureProxyPassword = "zqSPxPassQz";

// Puts a zero byte after each character, which is little-endian UTF-16 for ASCII input only: "ab"
// becomes the bytes 61 00 62 00. No byte order mark or terminator is added, so the result can be
// found in the middle of a longer string.
std::string Utf16(const std::string& ascii) {
  std::string out;
  for (char c : ascii) out += std::string{c, '\0'};
  return out;
}

// Every file under `dir` whose name is one of `names`, recursively.
std::vector<std::filesystem::path> FilesNamed(const testsupport::TempDir_c& dir,
                                              const std::vector<std::string>& names) {
  // A file name found in two folders gives two entries, which the count of crash files in the last
  // test would notice. Folders that bear a listed name are left out.
  std::vector<std::filesystem::path> out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.Path()))
    for (const std::string& name : names)
      if (entry.is_regular_file() && entry.path().filename() == name) out.push_back(entry.path());
  return out;
}

}  // namespace

// Started by its bare file name, the program gets no folder in its first argument and has to look
// itself up through PATH. The expected digest is taken from the executable directly, so hashing
// another file, or none, fails the test.
TEST(UpdateManagerDiagnostics, StartedByNameThroughPathItHashesItsOwnFile) {
  testsupport::TempDir_c dir;
  ASSERT_TRUE(testsupport::WriteFile(dir.File("LocalConfig.xml"), LocalConfig()));
  ASSERT_TRUE(WriteMovies(dir));
  MD5Digest_t digest;
  ASSERT_TRUE(MD5Digest_t::FromFile(VK_UPDATE_MANAGER_EXE, digest));
  const std::filesystem::path exe(VK_UPDATE_MANAGER_EXE);
  ScopedEnv_c env;
  // The folder goes first so that a program of the same name elsewhere in PATH is not picked. PATH
  // may be unset, and appending the null pointer from getenv to a std::string would be undefined.
  env.Set("PATH", exe.parent_path().string() + ":" + (getenv("PATH") ? getenv("PATH") : ""));
  const ProcessId_t pid = Start(dir, {exe.filename().string()}, true);
  ASSERT_GT(pid, 0);
  // The line break belongs to the searched text, so nothing may follow the digest on its line.
  const std::string line = "Patcher exe hash is " + digest.ToHexString().GetStdString() + "\n";
  // A missing line is only an EXPECT failure, so the test still goes on to stop the program and
  // collect its exit.
  EXPECT_TRUE(WaitForText({dir.File("output.txt")}, line)) << testsupport::ReadFile(dir.File("output.txt"));
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  ProcessExit_s exit;
  ASSERT_EQ(WaitForProcess(pid, 60000, &exit), 0);
  EXPECT_EQ(exit.m_nCode, 0);
}

// The debug settings are found through the program's search paths: a file in Data/
// alone sets the levels and the log file.
TEST(UpdateManagerDiagnostics, DebugSettingsInTheDataFolderTakeEffect) {
  testsupport::TempDir_c dir;
  ASSERT_TRUE(testsupport::WriteFile(dir.File("LocalConfig.xml"), LocalConfig()));
  ASSERT_TRUE(WriteMovies(dir));
  // The test puts no dbDebug.patcher into the working folder itself, so the level and the log file
  // name can only come from this copy.
  ASSERT_TRUE(testsupport::WriteFile(dir.File("Data/dbDebug.patcher"), "DebugLevel=0\nLogFile=Debug.log\n"));
  const ProcessId_t pid = Start(dir, {VK_UPDATE_MANAGER_EXE});
  ASSERT_GT(pid, 0);
  // A line below the default level, in the file the settings name.
  const bool seen = WaitForText({dir.File("Debug.log")}, "Adding '");
  // The program is stopped before the result of the wait is judged; an assertion on it here would
  // leave the process running.
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  ProcessExit_s exit;
  ASSERT_EQ(WaitForProcess(pid, 60000, &exit), 0);
  EXPECT_TRUE(seen) << testsupport::ReadFile(dir.File("output.txt"));
  // The log file is an addition: the same line must still reach the standard output.
  EXPECT_NE(testsupport::ReadFile(dir.File("output.txt")).find("Adding '"), std::string::npos);
}

// In each case something called LocalConfig.xml exists but is unusable: mismatched tags, no
// content at all, or a folder of that name. The program must tell this apart from an absent file,
// which has a message of its own, and still exit with 1.
TEST(UpdateManagerDiagnostics, ALocalConfigThatDoesNotLoadIsNotCalledMissing) {
  const struct {
    const char* m_pzName;
    bool m_bFolder;
    const char* m_pzContent;
  } cases[] = {
      {"damaged", false, "<Universe><Client><PatchVersion>1</Client>"},
      {"empty", false, ""},
      {"a folder", true, nullptr},
  };
  for (const auto& c : cases) {
    testsupport::TempDir_c dir;
    // The content is null for the folder case alone, and this branch keeps that null away from
    // WriteFile.
    if (c.m_bFolder)
      std::filesystem::create_directory(dir.File("LocalConfig.xml"));
    else
      ASSERT_TRUE(testsupport::WriteFile(dir.File("LocalConfig.xml"), c.m_pzContent));
    const ProcessId_t pid = Start(dir, {VK_UPDATE_MANAGER_EXE});
    ASSERT_GT(pid, 0);
    ProcessExit_s exit;
    // No signal is sent here; the program has to end by itself.
    ASSERT_EQ(WaitForProcess(pid, 60000, &exit), 0);
    EXPECT_EQ(exit.m_nCode, 1) << c.m_pzName;
    const std::string output = testsupport::ReadFile(dir.File("output.txt"));
    EXPECT_NE(output.find("LocalConfig.xml in the client's installation folder cannot be read or parsed."),
              std::string::npos)
        << c.m_pzName << ": " << output;
    EXPECT_EQ(output.find("Unable to locate LocalConfig.xml"), std::string::npos) << c.m_pzName;
  }
}

// A login run with a launch key and proxies with credentials, ended by a
// SIGSEGV from this process while it tries its downloads.
TEST(UpdateManagerDiagnostics, ACrashOfALoginRunLeavesNoSecretInItsFilesOrLog) {
  testsupport::TempDir_c dir;
  ASSERT_TRUE(testsupport::WriteFile(dir.File("LocalConfig.xml"),
                                     LocalConfig(std::string("<LaunchKey>") + k_LaunchKey + "</LaunchKey>")));
  ASSERT_TRUE(WriteMovies(dir));
  // Everything down to INFO0 into a log file too.
  ASSERT_TRUE(testsupport::WriteFile(dir.File("dbDebug.patcher"), "DebugLevel=INFO0\nLogFile=Patcher.log\n"));
  ScopedEnv_c env;
  // Each proxy variable carries its own credentials, so a leak shows which of the two was written
  // out. The address is a port on the local machine.
  env.Set("http_proxy", std::string("http://") + k_ProxyUser + ":" + k_ProxyPassword + "@127.0.0.1:9/");
  env.Set("https_proxy", std::string("http://") + k_SecureProxyUser + ":" + k_SecureProxyPassword + "@127.0.0.1:9/");
  const ProcessId_t pid =
      Start(dir, {VK_UPDATE_MANAGER_EXE, "-username", k_UserName, "-password", k_Password, "-loginkey", k_LoginKey});
  ASSERT_GT(pid, 0);
  // Start-up is through and the patch thread tries to fetch the patch description.
  const bool downloading = WaitForText({dir.File("output.txt")}, "PatchInfoClient.txt");
  // Without the sign of a download there is no point in testing the crash path, so SIGKILL, which
  // no handler can catch, just removes the process. The missing text is reported further down,
  // once the process has been collected.
  EXPECT_EQ(kill(pid, downloading ? SIGSEGV : SIGKILL), 0);
  ProcessExit_s exit;
  // A crash handler that hangs would keep the process alive. It is then killed and collected
  // before FAIL leaves the test, and the partial CrashLog.txt is shown to tell how far the handler
  // came.
  if (WaitForProcess(pid, 60000, &exit) != 0) {
    kill(pid, SIGKILL);
    WaitForProcess(pid, 10000, &exit);
    FAIL() << "still running 60 s after the SIGSEGV; its output:\n"
           << testsupport::ReadFile(dir.File("output.txt")) << "\nCrashLog.txt:\n"
           << testsupport::ReadFile(dir.File("CrashLog.txt"));
  }
  ASSERT_TRUE(downloading) << testsupport::ReadFile(dir.File("output.txt"));
  // Death by a signal and a nonzero exit code are both accepted; only an ordinary exit with 0
  // would hide the crash.
  EXPECT_TRUE(exit.m_bSignaled || exit.m_nCode != 0) << exit.m_nCode;
  // Proves that the log file was really written, since the search for secrets would pass trivially
  // on an empty one.
  EXPECT_NE(testsupport::ReadFile(dir.File("Patcher.log")).find("Patcher exe hash is"), std::string::npos);

  const std::string crashLog = testsupport::ReadFile(dir.File("CrashLog.txt"));
  // The sender is this test process. The space after the number keeps process 123 from matching a
  // line about process 1234.
  EXPECT_NE(crashLog.find("Signal SIGSEGV sent by process " + std::to_string(getpid()) + " "), std::string::npos)
      << crashLog.substr(0, 300);
  // Collected only after the process has ended, so the files are no longer growing.
  const std::vector<std::filesystem::path> files =
      FilesNamed(dir, {"CrashLog.txt", "RawCallstack.txt", "MiniDump.dmp", "Patcher.log", "output.txt"});
  int crashFiles = 0;
  for (const auto& file : files)
    if (file.filename() != "Patcher.log" && file.filename() != "output.txt") ++crashFiles;
  // One of each crash file has to exist, otherwise the loop below would have nothing to search and
  // would still pass.
  EXPECT_EQ(crashFiles, 3);
  for (const auto& file : files) {
    const std::string text = testsupport::ReadFile(file.string());
    for (const char* secret : {k_UserName, k_Password, k_LoginKey, k_LaunchKey, k_ProxyUser, k_ProxyPassword,
                               k_SecureProxyUser, k_SecureProxyPassword}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << file << " holds " << secret;
      // Minidump strings are stored as UTF-16, where a search for the plain bytes finds nothing.
      EXPECT_EQ(text.find(Utf16(secret)), std::string::npos) << file << " holds " << secret << " (UTF-16)";
    }
  }
}
