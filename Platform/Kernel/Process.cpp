/*
 * Starts child processes, waits for them, kills them and reads a few facts about the current
 * process. SpawnProcess builds the argument and environment arrays, lets Prepare fill the spawn
 * attributes and hands out an id, which WaitForProcess reaps or KillProcess ends.
 * WaitForProcessEnd also takes processes that are not children and leaves their exit status
 * uncollected. Both waits turn the timeout into a deadline. Names given to
 * KeepEnvironmentFromChildren are filtered out of the environment of later spawns, unless the
 * options keep them.
 */
#include "Platform/Kernel/Process.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

extern char** environ;

namespace vkKernel_n {
namespace {

constexpr int k_nMaxPrivateNames = 8;
constexpr size_t k_nPrivateNameSize = 64;
char s_PrivateNames[k_nMaxPrivateNames][k_nPrivateNameSize];
std::atomic<int> s_nPrivateNames{0};

// "NAME=value" of a name kept from children.
bool IsPrivateEntry(const char* entry) {
  const int count = s_nPrivateNames.load();
  for (int i = 0; i < count; ++i) {
    // The '=' test stops a name from matching a longer one: FOO hides FOO=1 but not FOOBAR=1.
    const size_t n = strlen(s_PrivateNames[i]);
    if (strncmp(entry, s_PrivateNames[i], n) == 0 && entry[n] == '=') return true;
  }
  return false;
}

// Monotonic time, so setting the system clock cannot shorten or stretch a wait; 2 s and 500000000
// ns give 2500.
int64_t NowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Frees the spawn attributes and file actions on every path.
struct SpawnSetup_s {
  posix_spawn_file_actions_t m_Actions;
  posix_spawnattr_t m_Attributes;
  // Each flag is set only after its init succeeded, so when Prepare stops halfway the destructor
  // frees just what exists.
  bool m_bActions = false;
  bool m_bAttributes = false;
  ~SpawnSetup_s() {
    if (m_bActions) posix_spawn_file_actions_destroy(&m_Actions);
    if (m_bAttributes) posix_spawnattr_destroy(&m_Attributes);
  }
};

// File actions run in the child in the order they are added here, before the program starts.
int Prepare(SpawnSetup_s& s, const SpawnOptions_s& options) {
  int rc = posix_spawn_file_actions_init(&s.m_Actions);
  if (rc != 0) return rc;
  s.m_bActions = true;
  rc = posix_spawnattr_init(&s.m_Attributes);
  if (rc != 0) return rc;
  s.m_bAttributes = true;
  if (options.m_nOutputFd >= 0) {
    rc = posix_spawn_file_actions_adddup2(&s.m_Actions, options.m_nOutputFd, STDOUT_FILENO);
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(&s.m_Actions, options.m_nOutputFd, STDERR_FILENO);
    if (rc != 0) return rc;
  }
  if (options.m_pWorkingFolder != nullptr) {
    rc = posix_spawn_file_actions_addchdir_np(&s.m_Actions, options.m_pWorkingFolder);
    if (rc != 0) return rc;
  }
  // Must follow the dup2 actions: it closes every descriptor above 2, and would otherwise close
  // m_nOutputFd before it was copied.
  rc = posix_spawn_file_actions_addclosefrom_np(&s.m_Actions, STDERR_FILENO + 1);
  if (rc != 0) return rc;
  // A signal this process ignores (SIGPIPE, for its X connection) stays ignored
  // across exec: the child starts with the default disposition instead.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  rc = posix_spawnattr_setsigdefault(&s.m_Attributes, &defaults);
  if (rc != 0) return rc;
  short flags = POSIX_SPAWN_SETSIGDEF;
  if (options.m_bNewProcessGroup) flags |= POSIX_SPAWN_SETPGROUP;
  rc = posix_spawnattr_setflags(&s.m_Attributes, flags);
  // Group 0 makes the child lead a group numbered with its own id, which is what KillProcess
  // signals for a whole group.
  if (rc == 0 && options.m_bNewProcessGroup) rc = posix_spawnattr_setpgroup(&s.m_Attributes, 0);
  return rc;
}

void Decode(int status, ProcessExit_s* o_pExit) {
  if (o_pExit == nullptr) return;
  if (WIFSIGNALED(status)) {
    o_pExit->m_bSignaled = true;
    o_pExit->m_nCode = WTERMSIG(status);
  } else {
    o_pExit->m_bSignaled = false;
    o_pExit->m_nCode = WIFEXITED(status) ? WEXITSTATUS(status) : 0;
  }
}

// The poll time left before `deadline` in *o_pWait (-1: no deadline); false once it has passed.
bool TimeLeft(int64_t deadline, int* o_pWait) {
  *o_pWait = -1;
  if (deadline < 0) return true;
  const int64_t left = deadline - NowMs();
  if (left <= 0) return false;
  *o_pWait = static_cast<int>(left);
  return true;
}

}  // namespace

int SpawnProcess(const std::vector<std::string>& arguments, const SpawnOptions_s& options, ProcessId_t* o_pId) {
  if (arguments.empty() || arguments[0].empty()) return EINVAL;
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 1);
  // The pointers borrow the texts of arguments, and cEnvironment those of environ, so neither may
  // change before the spawn returns.
  for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  char** envp = environ;
  std::vector<char*> cEnvironment;
  if (!options.m_bKeepPrivateEnvironment && s_nPrivateNames.load() > 0) {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e)
      if (!IsPrivateEntry(*e)) cEnvironment.push_back(*e);
    cEnvironment.push_back(nullptr);
    envp = cEnvironment.data();
  }

  SpawnSetup_s setup;
  int rc = Prepare(setup, options);
  if (rc != 0) return rc;
  pid_t pid = -1;
  if (options.m_bSearchPath)
    rc = posix_spawnp(&pid, argv[0], &setup.m_Actions, &setup.m_Attributes, argv.data(), envp);
  else
    rc = posix_spawn(&pid, argv[0], &setup.m_Actions, &setup.m_Attributes, argv.data(), envp);
  if (rc != 0) return rc;
  if (o_pId != nullptr) *o_pId = pid;
  return 0;
}

bool KeepEnvironmentFromChildren(const char* name) {
  if (name == nullptr || name[0] == '\0' || strlen(name) >= k_nPrivateNameSize || strchr(name, '=') != nullptr)
    return false;
  const int count = s_nPrivateNames.load();
  for (int i = 0; i < count; ++i)
    if (strcmp(s_PrivateNames[i], name) == 0) return true;
  if (count >= k_nMaxPrivateNames) return false;
  // The text is in place before the count goes up, so a reader that sees the new count finds a
  // complete name.
  memcpy(s_PrivateNames[count], name, strlen(name) + 1);
  s_nPrivateNames.store(count + 1);
  return true;
}

bool IsEnvironmentEntryKeptFromChildren(const char* entry) { return IsPrivateEntry(entry); }

int DisableCoreDumps() {
  // The hard limit drops to 0 too, so an unprivileged process cannot raise it again, and children
  // inherit it.
  const rlimit none = {0, 0};
  return setrlimit(RLIMIT_CORE, &none) == 0 ? 0 : errno;
}

int WaitForProcess(ProcessId_t id, int32_t timeoutMs, ProcessExit_s* o_pExit) {
  const int64_t deadline = timeoutMs < 0 ? -1 : NowMs() + timeoutMs;
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(id), 0));
  int result = 0;
  for (;;) {
    int status = 0;
    // Asked before the deadline is checked, so a timeout of 0 still collects a child that has
    // already ended. An id that is not a child gives ECHILD.
    const pid_t r = waitpid(id, &status, WNOHANG);
    if (r == id) {
      Decode(status, o_pExit);
      break;
    }
    if (r < 0) {
      if (errno == EINTR) continue;
      result = errno;
      break;
    }
    int wait = -1;
    if (!TimeLeft(deadline, &wait)) {
      result = ETIMEDOUT;
      break;
    }
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      // The outcome is not needed: the next round asks waitpid again, whether the child ended,
      // time ran out or a signal came.
      poll(&p, 1, wait);
    } else {
      usleep(10000);
    }
  }
  if (pidfd >= 0) close(pidfd);
  return result;
}

int WaitForProcessEnd(ProcessId_t id, int32_t timeoutMs) {
  if (id <= 0) return EINVAL;
  const int64_t deadline = timeoutMs < 0 ? -1 : NowMs() + timeoutMs;
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(id), 0));
  if (pidfd < 0 && errno == ESRCH) return ESRCH;
  // Signal 0 only tests for existence; EPERM means the process exists but may not be signalled.
  auto alive = [id] { return kill(id, 0) == 0 || errno == EPERM; };
  if (pidfd < 0 && !alive()) return ESRCH;
  int result = 0;
  for (;;) {
    int wait = -1;
    if (!TimeLeft(deadline, &wait)) {
      result = ETIMEDOUT;
      break;
    }
    if (pidfd >= 0) {
      // A pidfd turns readable once the process has ended, reaped or not.
      pollfd p{pidfd, POLLIN, 0};
      const int r = poll(&p, 1, wait);
      // 0 means the poll ran out of time, which TimeLeft reports in the next round; EINTR polls
      // again with the time left.
      if (r > 0) break;
      if (r < 0 && errno != EINTR) {
        result = errno;
        break;
      }
    } else {
      // No pidfd on this kernel: look every 10 ms (a zombie child still counts as alive).
      if (!alive()) break;
      // Sleeps in microseconds, at most 10 ms: no deadline or 25 ms left gives 10000, 4 ms left
      // gives 4000.
      usleep(static_cast<useconds_t>(wait < 0 || wait > 10 ? 10000 : wait * 1000));
    }
  }
  if (pidfd >= 0) close(pidfd);
  return result;
}

int KillProcess(ProcessId_t id, bool wholeGroup) {
  if (id <= 0) return EINVAL;
  // The result is ignored, since id may lead no group; the direct call below decides what is
  // returned.
  if (wholeGroup) kill(-id, SIGKILL);
  return kill(id, SIGKILL) == 0 ? 0 : errno;
}

int GetProcessIdLimit(ProcessId_t* o_pMax) {
  FILE* file = fopen("/proc/sys/kernel/pid_max", "re");
  if (file == nullptr) return errno;
  long value = 0;
  const int n = fscanf(file, "%ld", &value);
  fclose(file);
  if (n != 1 || value < 2 || value > 0x7FFFFFFF) return EINVAL;
  if (o_pMax != nullptr) *o_pMax = static_cast<ProcessId_t>(value);
  return 0;
}

ProcessId_t CurrentProcessId() { return static_cast<ProcessId_t>(getpid()); }

int GetWorkingFolder(std::string& o_Path) {
  std::string path(256, '\0');
  for (;;) {
    // The buffer doubles from 256 to 512, 1024 and on while getcwd reports ERANGE; other errors
    // leave o_Path untouched.
    if (getcwd(path.data(), path.size()) != nullptr) break;
    if (errno != ERANGE) return errno;
    path.resize(path.size() * 2);
  }
  path.resize(strlen(path.c_str()));
  o_Path = std::move(path);
  return 0;
}

int GetExecutablePath(std::string& o_Path) {
  char path[4096];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n < 0) return errno;
  if (n == 0) return ENOENT;
  // readlink writes no terminator, so the length comes from its return value.
  o_Path.assign(path, static_cast<size_t>(n));
  return 0;
}

}  // namespace vkKernel_n
