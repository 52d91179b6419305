#pragma once
// An Xvfb on a display number it picks itself (-displayfd), killed at the end;
// an empty display name when Xvfb is missing or did not start within 20 s.
// Tests that need it skip with a message when GetDisplay() is empty.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace testsupport {

class XvfbServer_c {
 public:
  // `screen` is Xvfb's screen 0: width x height x depth. `display` (":<n>") asks for
  // that number; by default Xvfb takes the lowest free one.
  explicit XvfbServer_c(const char* screen = "1280x1024x24", const char* display = nullptr) {
    if (access("/usr/bin/Xvfb", X_OK) != 0) return;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    m_nPid = fork();
    if (m_nPid == 0) {
      dup2(fds[1], 3);  // dup2 clears close-on-exec
      const int devnull = open("/dev/null", O_WRONLY);
      if (devnull >= 0) {
        dup2(devnull, 1);
        dup2(devnull, 2);
      }
      if (display != nullptr)
        execl("/usr/bin/Xvfb", "Xvfb", display, "-displayfd", "3", "-screen", "0", screen, "-nolisten", "tcp",
              "-noreset", static_cast<char*>(nullptr));
      else
        execl("/usr/bin/Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", screen, "-nolisten", "tcp", "-noreset",
              static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    // The server writes its display number once it accepts clients.
    std::string number;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (m_nPid > 0 && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fds[0], POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char c;
      const ssize_t n = read(fds[0], &c, 1);
      if (n <= 0) break;
      if (c == '\n') {
        m_sDisplay = ":" + number;
        break;
      }
      number += c;
    }
    close(fds[0]);
  }
  ~XvfbServer_c() {
    if (m_nPid <= 0) return;
    kill(m_nPid, SIGTERM);
    int status = 0;
    waitpid(m_nPid, &status, 0);
  }
  XvfbServer_c(const XvfbServer_c&) = delete;
  XvfbServer_c& operator=(const XvfbServer_c&) = delete;
  const std::string& GetDisplay() const { return m_sDisplay; }

 private:
  pid_t m_nPid = -1;
  std::string m_sDisplay;
};

}  // namespace testsupport
