#pragma once
// Files of this process cannot grow past `bytes` while the object lives: writes
// beyond come up short or fail with EFBIG (root included), SIGXFSZ ignored.

#include <sys/resource.h>

#include <csignal>

namespace testsupport {

class FileSizeLimit_c {
 public:
  explicit FileSizeLimit_c(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &m_Old);
    m_OldHandler = signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = m_Old;
    limit.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit_c() {
    setrlimit(RLIMIT_FSIZE, &m_Old);
    signal(SIGXFSZ, m_OldHandler);
  }
  FileSizeLimit_c(const FileSizeLimit_c&) = delete;
  FileSizeLimit_c& operator=(const FileSizeLimit_c&) = delete;

 private:
  struct rlimit m_Old;
  sighandler_t m_OldHandler;
};

}  // namespace testsupport
