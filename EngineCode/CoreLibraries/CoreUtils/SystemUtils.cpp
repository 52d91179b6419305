#include "CoreUtils/SystemUtils.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

extern char** environ;

namespace {

constexpr size_t k_MaxTempFolderLength = 260;

std::string TempFolder() {
  const char* dir = getenv("TMPDIR");
  std::string folder = (dir != nullptr && *dir != '\0') ? dir : "/tmp";
  if (folder.size() > k_MaxTempFolderLength) return std::string();
  if (folder.back() != '/') folder += '/';
  return folder;
}

// Creates the unique file; returns its descriptor (close-on-exec) or -1.
int MakeTempFile(std::string& o_Path) {
  std::string folder = TempFolder();
  if (folder.empty()) return -1;
  std::string pattern = folder + "NB_XXXXXX";
  int fd = mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) return -1;
  o_Path = pattern;
  return fd;
}

int64_t NowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Waits for `pid` until `timeoutMs` (negative: no limit). True with the wait
// status when it ended; false when the time ran out.
bool WaitForChild(pid_t pid, int32_t timeoutMs, int& o_nStatus) {
  int64_t deadline = timeoutMs < 0 ? -1 : NowMs() + timeoutMs;
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  for (;;) {
    pid_t r = waitpid(pid, &o_nStatus, WNOHANG);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) {
      o_nStatus = 0;
      break;
    }
    int wait = -1;
    if (deadline >= 0) {
      int64_t left = deadline - NowMs();
      if (left <= 0) {
        if (pidfd >= 0) close(pidfd);
        return false;
      }
      wait = static_cast<int>(left);
    }
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      poll(&p, 1, wait);
    } else {
      // Without pidfd: look again every 10 ms.
      usleep(10000);
    }
  }
  if (pidfd >= 0) close(pidfd);
  return true;
}

bool ReadAll(int fd, std::string& o_Text) {
  o_Text.clear();
  char buffer[65536];
  off_t offset = 0;
  for (;;) {
    ssize_t n = pread(fd, buffer, sizeof buffer, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    o_Text.append(buffer, static_cast<size_t>(n));
    offset += n;
  }
}

}  // namespace

String GetTempFileNameString() {
  std::string path;
  int fd = MakeTempFile(path);
  if (fd < 0) return String();
  close(fd);
  return String(path);
}

std::vector<std::string> SplitCommandLine(const std::string& line) {
  std::vector<std::string> out;
  size_t i = 0, n = line.size();
  for (;;) {
    while (i < n && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= n) break;
    std::string arg;
    bool quoted = false;
    while (i < n) {
      char c = line[i];
      if (!quoted && (c == ' ' || c == '\t')) break;
      if (c == '\\') {
        size_t slashes = 0;
        while (i < n && line[i] == '\\') ++slashes, ++i;
        if (i < n && line[i] == '"') {
          arg.append(slashes / 2, '\\');
          if (slashes % 2 == 1) {
            arg += '"';
            ++i;
          }
        } else {
          arg.append(slashes, '\\');
        }
        continue;
      }
      if (c == '"') {
        if (quoted && i + 1 < n && line[i + 1] == '"') {
          arg += '"';
          i += 2;
          continue;
        }
        quoted = !quoted;
        ++i;
        continue;
      }
      arg += c;
      ++i;
    }
    out.push_back(std::move(arg));
  }
  return out;
}

bool RunHiddenProcess(const std::vector<std::string>& arguments, String& o_Output, uint32_t& o_nExitCode,
                      int32_t timeoutMs) {
  if (arguments.empty() || arguments[0].empty()) return false;
  std::string path;
  int fd = MakeTempFile(path);
  if (fd < 0) return false;
  // Gone from the folder at once; the descriptors keep the bytes until closed.
  unlink(path.c_str());

  std::vector<char*> argv;
  for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fd, STDERR_FILENO);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A process group of its own, so a time-out ends everything it started.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);

  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    close(fd);
    return false;
  }

  int status = 0;
  bool ended = WaitForChild(pid, timeoutMs, status);
  if (!ended) {
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
    WaitForChild(pid, -1, status);
  }
  std::string text;
  ReadAll(fd, text);
  close(fd);
  o_Output = String(std::move(text));
  if (WIFEXITED(status))
    o_nExitCode = static_cast<uint32_t>(WEXITSTATUS(status));
  else if (WIFSIGNALED(status))
    o_nExitCode = 128u + static_cast<uint32_t>(WTERMSIG(status));
  return ended;
}

bool RunHiddenProcess(const String& commandLine, String& o_Output, uint32_t& o_nExitCode, int32_t timeoutMs) {
  return RunHiddenProcess(SplitCommandLine(commandLine.GetStdString()), o_Output, o_nExitCode, timeoutMs);
}

bool RunHostLookup(const String& host, String& o_Output, uint32_t& o_nExitCode, int32_t timeoutMs) {
  const std::string& name = host.GetStdString();
  if (name.empty() || name[0] == '-') return false;
  return RunHiddenProcess(std::vector<std::string>{"getent", "hosts", "--", name}, o_Output, o_nExitCode, timeoutMs);
}
