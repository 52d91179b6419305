/*
 * Starts real child processes and checks what they inherit, how their end is reported and which
 * error codes come back. Tests that need a program's output go through RunToEnd, which spawns it,
 * waits for its end and returns the text with the exit. Tests of failed starts, timeouts and
 * killing call SpawnProcess directly, because they need the process id or a child that is still
 * running. WaitForProcess reaps a child that has ended, after which its id is no longer usable,
 * while WaitForProcessEnd only observes the end and leaves the exit to be collected.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "Platform/Kernel/Process.h"
#include "TestSupport/TempDir.h"

using namespace vkKernel_n;

namespace {

// Runs `arguments` to the end with standard output and error in a file; the
// spawn's result, and the output and exit through the outputs.
int RunToEnd(const std::vector<std::string>& arguments, SpawnOptions_s options, std::string& o_Output,
             ProcessExit_s& o_Exit) {
  // A file takes output of any length, whereas a pipe that nobody reads during the wait could fill
  // up and block the child for good.
  testsupport::TempDir_c dir;
  const std::string path = dir.File("out.txt");
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  // options is a by-value copy, so the caller's own options never see this descriptor, which is
  // closed below.
  options.m_nOutputFd = fd;
  ProcessId_t pid = 0;
  int rc = SpawnProcess(arguments, options, &pid);
  // Skipped after a failed spawn: o_Exit then keeps its old content, and the spawn's error is what
  // gets returned.
  if (rc == 0) rc = WaitForProcess(pid, -1, &o_Exit);
  close(fd);
  // Read only after the wait, when the started program has written everything; something it left
  // in the background may still be running.
  o_Output = testsupport::ReadFile(path);
  return rc;
}

}  // namespace

TEST(Process, ArgumentsReachTheChildUntouched) {
  // The shell takes the "sh" after the script as $0, so "$@" starts at "a b". Brackets around each
  // argument make a split, joined or dropped one visible, the empty one as [].
  const std::vector<std::string> args = {"/bin/sh",
                                         "-c",
                                         "for a in \"$@\"; do printf '[%s]' \"$a\"; done",
                                         "sh",
                                         "a b",
                                         "\"quoted\"",
                                         "back\\slash\\",
                                         "$HOME;ls",
                                         "$(touch x)",
                                         "`id`",
                                         "'single'",
                                         "",
                                         "*"};
  std::string out;
  ProcessExit_s exit;
  ASSERT_EQ(RunToEnd(args, SpawnOptions_s(), out, exit), 0);
  EXPECT_EQ(out, "[a b][\"quoted\"][back\\slash\\][$HOME;ls][$(touch x)][`id`]['single'][][*]");
  EXPECT_FALSE(exit.m_bSignaled);
  EXPECT_EQ(exit.m_nCode, 0);
}

// A variable the process keeps to itself reaches only the children told to keep it.
TEST(Process, PrivateVariablesReachOnlyTheChildrenThatKeepThem) {
  setenv("VK_TEST_PRIVATE", "secret value", 1);
  setenv("VK_TEST_PUBLIC", "shown", 1);
  EXPECT_TRUE(KeepEnvironmentFromChildren("VK_TEST_PRIVATE"));
  // A name that is empty or contains '=' cannot name an environment variable, and is refused.
  EXPECT_FALSE(KeepEnvironmentFromChildren("A=B"));
  EXPECT_FALSE(KeepEnvironmentFromChildren(""));
  for (bool keep : {false, true}) {
    SpawnOptions_s options;
    options.m_bKeepPrivateEnvironment = keep;
    std::string out;
    ProcessExit_s exit;
    ASSERT_EQ(RunToEnd({"/usr/bin/env"}, options, out, exit), 0);
    EXPECT_NE(out.find("VK_TEST_PUBLIC=shown\n"), std::string::npos) << keep;
    // The private variable must be present exactly when keep is true; the public one above is
    // expected both times.
    EXPECT_EQ(out.find("VK_TEST_PRIVATE=secret value\n") != std::string::npos, keep) << out;
  }
  unsetenv("VK_TEST_PRIVATE");
  unsetenv("VK_TEST_PUBLIC");
}

TEST(Process, CoreDumpsOff) {
  // Done in a forked child because a lowered hard limit cannot be raised again without privilege,
  // and would stay with the remaining tests. The child leaves through _exit so that it runs none
  // of the test program's exit handlers.
  const pid_t child = fork();
  if (child == 0) {
    rlimit limit{};
    _exit(DisableCoreDumps() == 0 && getrlimit(RLIMIT_CORE, &limit) == 0 && limit.rlim_cur == 0 && limit.rlim_max == 0
              ? 0
              : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// m_nCode has two meanings: the exit status when m_bSignaled is false, the signal number when it
// is true. The last script signals $$, the shell itself, so the signal ends the very process being
// waited for.
TEST(Process, ReportsExitCodesAndSignals) {
  struct Case_s {
    const char* m_pScript;
    bool m_bSignaled;
    int m_nCode;
  } const cases[] = {
      {"exit 7", false, 7},
      {"exit 255", false, 255},
      {"kill -TERM $$", true, SIGTERM},
  };
  for (const Case_s& c : cases) {
    std::string out;
    ProcessExit_s exit;
    ASSERT_EQ(RunToEnd({"/bin/sh", "-c", c.m_pScript}, SpawnOptions_s(), out, exit), 0) << c.m_pScript;
    EXPECT_EQ(exit.m_bSignaled, c.m_bSignaled) << c.m_pScript;
    EXPECT_EQ(exit.m_nCode, c.m_nCode) << c.m_pScript;
  }
  std::string out;
  ProcessExit_s exit;
  ASSERT_EQ(RunToEnd({"/bin/sh", "-c", "echo out; echo err 1>&2"}, SpawnOptions_s(), out, exit), 0);
  // Both streams go to the one file RunToEnd opened, so the text appears in the order it was
  // written.
  EXPECT_EQ(out, "out\nerr\n");
}

// This process may ignore SIGPIPE (for its X connection); a started program gets
// the default back, so a write to a closed pipe ends it as it would anywhere.
TEST(Process, AChildStartsWithTheDefaultSigpipe) {
  // An ignored signal stays ignored across exec, unlike a handler, so without a reset in the spawn
  // the shell would survive its own kill -PIPE and exit normally.
  struct sigaction ignore = {}, before = {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGPIPE, &ignore, &before), 0);
  std::string out;
  ProcessExit_s exit;
  const int rc = RunToEnd({"/bin/sh", "-c", "kill -PIPE $$"}, SpawnOptions_s(), out, exit);
  // Put back before the assertion, which would leave the test on failure with SIGPIPE still
  // ignored.
  sigaction(SIGPIPE, &before, nullptr);
  ASSERT_EQ(rc, 0);
  EXPECT_TRUE(exit.m_bSignaled);
  EXPECT_EQ(exit.m_nCode, SIGPIPE);
}

TEST(Process, StartFailuresAreErrorCodes) {
  testsupport::TempDir_c dir;
  ASSERT_TRUE(testsupport::WriteFile(dir.File("script.sh"), "#!/bin/sh\nexit 0\n"));  // not executable
  // An impossible id as a marker: the last check proves that none of the failed starts wrote to
  // it.
  ProcessId_t pid = -5;
  EXPECT_EQ(SpawnProcess({}, SpawnOptions_s(), &pid), EINVAL);
  EXPECT_EQ(SpawnProcess({""}, SpawnOptions_s(), &pid), EINVAL);
  EXPECT_EQ(SpawnProcess({dir.File("missing")}, SpawnOptions_s(), &pid), ENOENT);
  EXPECT_EQ(SpawnProcess({dir.File("script.sh")}, SpawnOptions_s(), &pid), EACCES);
  // Without the PATH search a bare name is a path in the working folder.
  EXPECT_EQ(SpawnProcess({"sh", "-c", "exit 0"}, SpawnOptions_s(), &pid), ENOENT);
  // A missing working folder gives the same ENOENT as a missing program, so the code alone does
  // not tell the caller which one was absent.
  SpawnOptions_s inMissingFolder;
  inMissingFolder.m_pWorkingFolder = "/nonexistent-vk-folder";
  EXPECT_EQ(SpawnProcess({"/bin/true"}, inMissingFolder, &pid), ENOENT);
  EXPECT_EQ(pid, -5);
}

TEST(Process, SearchPathAndWorkingFolder) {
  testsupport::TempDir_c dir;
  SpawnOptions_s options;
  options.m_bSearchPath = true;
  // Kept in a named string because the options hold only a pointer, which must stay valid until
  // the spawn.
  const std::string folder = dir.Str();
  options.m_pWorkingFolder = folder.c_str();
  std::string out;
  ProcessExit_s exit;
  ASSERT_EQ(RunToEnd({"sh", "-c", "pwd -P"}, options, out, exit), 0);
  // pwd -P prints the path with symbolic links resolved, so the expected text needs the same
  // treatment in case the temporary folder lies behind a link.
  char real[4096];
  ASSERT_NE(realpath(folder.c_str(), real), nullptr);
  EXPECT_EQ(out, std::string(real) + "\n");
}

TEST(Process, ChildInheritsOnlyTheStandardDescriptors) {
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);  // inheritable: no O_CLOEXEC
  // An inherited descriptor keeps its number across exec, so the child can look for the parent's
  // number in its own descriptor folder.
  const std::string script = "test -e /proc/self/fd/" + std::to_string(pipeFds[0]) + " && echo open || echo closed";
  std::string out;
  ProcessExit_s exit;
  ASSERT_EQ(RunToEnd({"/bin/sh", "-c", script}, SpawnOptions_s(), out, exit), 0);
  EXPECT_EQ(out, "closed\n");
  close(pipeFds[0]);
  close(pipeFds[1]);
}

TEST(Process, ChildSeesOnlyDescriptorsZeroToTwo) {
  // Descriptors of every kind this process holds, inheritable ones included.
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  const int file = open("/proc/self/exe", O_RDONLY);
  ASSERT_GE(file, 0);
  std::string out;
  ProcessExit_s exit;
  // The shell lists its own descriptors (less the one its glob read the folder through).
  ASSERT_EQ(
      RunToEnd({"/bin/sh", "-c", "cd /proc/$$/fd && for f in *; do [ -e \"$f\" ] && printf '%s ' \"$f\"; done; echo"},
               SpawnOptions_s(), out, exit),
      0);
  // RunToEnd's output file may appear only as 1 and 2, not under the number it has in this
  // process.
  EXPECT_EQ(out, "0 1 2 \n");
  close(file);
  close(pipeFds[0]);
  close(pipeFds[1]);
}

TEST(Process, WaitForTheEndOfAProcessThatIsNoChild) {
  // The shell starts a sleeper and leaves: the sleeper is no child of ours.
  std::string out;
  ProcessExit_s exit;
  // The shell prints the sleeper's id through $! and exits at once, so RunToEnd returns while the
  // sleeper is still running.
  ASSERT_EQ(RunToEnd({"/bin/sh", "-c", "sleep 0.3 </dev/null >/dev/null 2>&1 & echo $!"}, SpawnOptions_s(), out, exit),
            0);
  const ProcessId_t sleeper = std::stoi(out);
  ASSERT_GT(sleeper, 1);
  // Timing matters here: this call and the next must run within the sleeper's 0.3 seconds. Waiting
  // as a parent fails with ECHILD, while the plain wait for the end sees a live process and times
  // out.
  EXPECT_EQ(WaitForProcess(sleeper, 0, &exit), ECHILD);
  EXPECT_EQ(WaitForProcessEnd(sleeper, 0), ETIMEDOUT);
  EXPECT_EQ(WaitForProcessEnd(sleeper, 30000), 0);
  EXPECT_EQ(WaitForProcessEnd(0, 0), EINVAL);
  EXPECT_EQ(WaitForProcessEnd(-1, 0), EINVAL);
  // A child of ours that ended counts as ended before it is reaped.
  ProcessId_t child = 0;
  ASSERT_EQ(SpawnProcess({"/bin/true"}, SpawnOptions_s(), &child), 0);
  EXPECT_EQ(WaitForProcessEnd(child, 30000), 0);
  // The exit code is still available because the wait above did not reap the child; this call
  // does.
  ASSERT_EQ(WaitForProcess(child, 1000, &exit), 0);
  EXPECT_EQ(exit.m_nCode, 0);
  EXPECT_EQ(WaitForProcessEnd(child, 0), ESRCH);  // reaped: gone
}

TEST(Process, WaitTimesOutAndLeavesTheChildRunning) {
  SpawnOptions_s options;
  // The shell's background sleep belongs to the same new group, so a kill aimed at the group
  // reaches both and no sleeper stays behind.
  options.m_bNewProcessGroup = true;
  ProcessId_t pid = 0;
  ASSERT_EQ(SpawnProcess({"/bin/sh", "-c", "sleep 30 & wait"}, options, &pid), 0);
  ProcessExit_s exit;
  EXPECT_EQ(WaitForProcess(pid, 50, &exit), ETIMEDOUT);
  EXPECT_EQ(kill(pid, 0), 0);  // still there: neither killed nor reaped
  EXPECT_EQ(KillProcess(pid, true), 0);
  // The kill only sends the signal; the child still has to be waited for to collect its exit and
  // free its id.
  ASSERT_EQ(WaitForProcess(pid, 5000, &exit), 0);
  EXPECT_TRUE(exit.m_bSignaled);
  EXPECT_EQ(exit.m_nCode, SIGKILL);
  // Reaped: neither a child nor a process any more.
  EXPECT_EQ(WaitForProcess(pid, 0, &exit), ECHILD);
  EXPECT_EQ(KillProcess(pid, false), ESRCH);
}

TEST(Process, IdsAndExecutablePath) {
  EXPECT_EQ(CurrentProcessId(), static_cast<ProcessId_t>(getpid()));
  std::string path;
  ASSERT_EQ(GetExecutablePath(path), 0);
  // Depends on the name of the test binary: renaming the build target means changing this text.
  EXPECT_NE(path.find("PlatformKernelTests"), std::string::npos) << path;
}

TEST(Process, ProcessIdLimitCoversThisProcess) {
  ProcessId_t max = 0;
  ASSERT_EQ(GetProcessIdLimit(&max), 0);
  // The limit differs between machines, so only a lower bound can be checked: an id in use now
  // must fit under it.
  EXPECT_GE(max, CurrentProcessId());
}
