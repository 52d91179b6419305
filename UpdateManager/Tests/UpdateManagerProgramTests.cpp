/*
 * Runs the real executable in a fresh temporary folder and judges it from outside, by its exit
 * status, its output and the files it creates or removes. A test first lays out the configuration
 * and the movies, or leaves one out on purpose, because the program looks for them as it starts.
 * Start then launches it with its output sent to a file, and WaitForText polls a file until
 * start-up has got far enough. Runs that reach the main loop are ended with SIGTERM, the others
 * must end by themselves, and WaitForProcess collects the exit in both cases.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "Platform/Kernel/Process.h"
#include "TestSupport/TempDir.h"

using namespace vkKernel_n;

namespace {

// The patch address is a port on the local machine, so the tests need no patch server.
const char* const k_LocalConfig =
    "<?xml version=\"1.0\"?>\n"
    "<Universe><Client><HttpPatchAddr>127.0.0.1:9</HttpPatchAddr><PatchVersion> 1.2 </PatchVersion></Client>"
    "</Universe>\n";

// The shipped interface movies, where the program looks for them.
bool WriteMovies(const testsupport::TempDir_c& dir) {
  const std::filesystem::path folder = dir.File("Data/GUI/Default/Flash");
  std::error_code error;
  // An existing folder is no error. After a failure the loop below copies nothing more, so the
  // first error is still set when the result is returned.
  std::filesystem::create_directories(folder, error);
  for (const char* movie : {"GUIFramework.swf", "Patcher.swf"})
    if (!error) std::filesystem::copy_file(std::filesystem::path(VK_MOVIE_FOLDER) / movie, folder / movie, error);
  return !error;
}

// Starts the program in `dir` with its output in a file there, the per-user folders inside it too.
ProcessId_t Start(const testsupport::TempDir_c& dir, const std::vector<std::string>& extra = {}) {
  const std::string out = dir.File("output.txt");
  // Truncated at each start, so text from an earlier run cannot satisfy a wait. O_CLOEXEC keeps
  // this descriptor itself from staying open in a program started later; the child gets its output
  // through the spawn options.
  const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  std::vector<std::string> args = {VK_UPDATE_MANAGER_EXE};
  args.insert(args.end(), extra.begin(), extra.end());
  SpawnOptions_s options;
  // The options keep a bare pointer, so this string has to live until SpawnProcess has returned.
  const std::string folder = dir.Str();
  options.m_pWorkingFolder = folder.c_str();
  options.m_nOutputFd = fd;
  // These calls change the environment of the test process itself, so they must come before the
  // spawn, and the values stay set after Start returns.
  setenv("XDG_DATA_HOME", dir.File("xdg-data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", dir.File("xdg-config").c_str(), 1);
  unsetenv("OVTRPATCHERCOMMANDLINE");
  setenv("VK_WINDOW_BACKEND", "headless", 1);
  ProcessId_t pid = -1;
  const int rc = SpawnProcess(args, options, &pid);
  // Closed whether or not the spawn worked. Every failure comes back as -1, which is why callers
  // check for a process id above 0.
  close(fd);
  return rc == 0 ? pid : -1;
}

// Waits until the file holds `text` (at most 60 s).
bool WaitForText(const std::string& path, const std::string& text) {
  for (int i = 0; i < 6000; ++i) {
    // The whole file is read again in each round, so text that arrives in several writes is still
    // found.
    if (testsupport::ReadFile(path).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace

TEST(UpdateManagerProgram, RunsHeadlessUntilSigtermAndExitsZero) {
  testsupport::TempDir_c dir;
  ASSERT_TRUE(testsupport::WriteFile(dir.File("LocalConfig.xml"), k_LocalConfig));
  ASSERT_TRUE(WriteMovies(dir));
  const ProcessId_t pid = Start(dir);
  ASSERT_GT(pid, 0);
  // Start-up is through once the run state says "Unpatched" and the lock is held.
  ASSERT_TRUE(WaitForText(dir.File("status.bin"), "Unpatched")) << testsupport::ReadFile(dir.File("output.txt"));
  EXPECT_EQ(access(dir.File("Lock2.txt").c_str(), F_OK), 0);
  // Still running: nothing but a quit ends the loop.
  ProcessExit_s exit;
  // Here the timeout is the wanted result: the process must outlive these 100 ms, and its exit is
  // collected only after the SIGTERM.
  EXPECT_EQ(WaitForProcess(pid, 100, &exit), ETIMEDOUT);
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  ASSERT_EQ(WaitForProcess(pid, 60000, &exit), 0);
  // Without a handler SIGTERM would kill the process and count as signaled, so this shows that the
  // program shut itself down.
  EXPECT_FALSE(exit.m_bSignaled) << exit.m_nCode;
  EXPECT_EQ(exit.m_nCode, 0) << testsupport::ReadFile(dir.File("output.txt"));
  EXPECT_NE(access(dir.File("Lock2.txt").c_str(), F_OK), 0);  // released
  EXPECT_EQ(testsupport::ReadFile(dir.File("output.txt")).find("Failed to initialize GUI"), std::string::npos);
}

// The running program's command line, as any local user reads it, shows neither the
// password nor its length.
TEST(UpdateManagerProgram, ItsCommandLineShowsNoPasswordNorItsLength) {
  // One password has 1 character and the other 36, yet both must give the same visible command
  // line.
  for (const char* password : {"p", "a rather long pass phrase 1234567890"}) {
    SCOPED_TRACE(password);
    testsupport::TempDir_c dir;
    ASSERT_TRUE(testsupport::WriteFile(dir.File("LocalConfig.xml"), k_LocalConfig));
    ASSERT_TRUE(WriteMovies(dir));
    const ProcessId_t pid = Start(dir, {"-username", "demo", "-password", password, "-loginkey", "k1"});
    ASSERT_GT(pid, 0);
    const bool started = WaitForText(dir.File("status.bin"), "Unpatched");
    // Read after start-up, when the arguments have been rewritten, and before the SIGTERM, because
    // an ended process no longer shows a command line.
    const std::string shown = testsupport::ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
    kill(pid, SIGTERM);
    ProcessExit_s exit;
    ASSERT_EQ(WaitForProcess(pid, 60000, &exit), 0);
    ASSERT_TRUE(started) << testsupport::ReadFile(dir.File("output.txt"));
    // Linux normally separates the arguments by zero bytes; the expected text is one string with
    // spaces and a single zero at its end. That zero is added as a character, since a "\0" literal
    // would append nothing.
    EXPECT_EQ(shown, std::string(VK_UPDATE_MANAGER_EXE) + " -username demo -password* -loginkey k1" + '\0');
  }
}

TEST(UpdateManagerProgram, WithoutLocalConfigShowsTheMessageAndExitsOne) {
  testsupport::TempDir_c dir;
  // The folder is left empty, so the missing configuration must be what stops the program.
  const ProcessId_t pid = Start(dir);
  ASSERT_GT(pid, 0);
  ProcessExit_s exit;
  ASSERT_EQ(WaitForProcess(pid, 60000, &exit), 0);
  EXPECT_FALSE(exit.m_bSignaled);
  EXPECT_EQ(exit.m_nCode, 1);
  EXPECT_NE(testsupport::ReadFile(dir.File("output.txt"))
                .find("Stelvar: Unable to locate LocalConfig.xml in the client's installation folder."),
            std::string::npos);
}

// With the configuration present the program gets past that check and fails at the interface
// instead. Unlike the missing configuration, this ends with exit code 0.
TEST(UpdateManagerProgram, WithoutTheInterfaceMoviesShowsTheInitFailureAndExitsZero) {
  testsupport::TempDir_c dir;
  ASSERT_TRUE(testsupport::WriteFile(dir.File("LocalConfig.xml"), k_LocalConfig));
  const ProcessId_t pid = Start(dir);
  ASSERT_GT(pid, 0);
  ProcessExit_s exit;
  ASSERT_EQ(WaitForProcess(pid, 60000, &exit), 0);
  EXPECT_FALSE(exit.m_bSignaled);
  EXPECT_EQ(exit.m_nCode, 0);
  EXPECT_NE(testsupport::ReadFile(dir.File("output.txt")).find("Initialization Error: Failed to initialize GUI"),
            std::string::npos)
      << testsupport::ReadFile(dir.File("output.txt"));
  EXPECT_NE(access(dir.File("Lock2.txt").c_str(), F_OK), 0);  // released
}
