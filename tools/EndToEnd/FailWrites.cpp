// A library the tests preload into the update manager: every write to a file
// whose path holds $VK_FAIL_WRITES_PATH fails with the error number
// $VK_FAIL_WRITES_ERRNO (EIO when unset), as a full disk or a failing one would.
// Other writes pass through unchanged.

#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

bool Refused(int fd, int& o_nError) {
  static const char* const s_pMatch = getenv("VK_FAIL_WRITES_PATH");
  if (s_pMatch == nullptr || *s_pMatch == '\0') return false;
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char path[4096];
  const ssize_t n = readlink(link, path, sizeof path - 1);
  if (n <= 0) return false;
  path[n] = '\0';
  if (strstr(path, s_pMatch) == nullptr) return false;
  const char* number = getenv("VK_FAIL_WRITES_ERRNO");
  o_nError = number != nullptr ? atoi(number) : EIO;
  return true;
}

template <typename Fn>
Fn Next(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

// The write `next` makes, or the refusal the path asks for.
template <typename Fn, typename... Args>
ssize_t WriteOrRefuse(Fn next, int fd, Args... args) {
  int error = 0;
  if (Refused(fd, error)) {
    errno = error;
    return -1;
  }
  return next(fd, args...);
}

}  // namespace

extern "C" ssize_t write(int fd, const void* buffer, size_t count) {
  static const auto s_fnNext = Next<ssize_t (*)(int, const void*, size_t)>("write");
  return WriteOrRefuse(s_fnNext, fd, buffer, count);
}

extern "C" ssize_t pwrite(int fd, const void* buffer, size_t count, off_t offset) {
  static const auto s_fnNext = Next<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
  return WriteOrRefuse(s_fnNext, fd, buffer, count, offset);
}

extern "C" ssize_t pwrite64(int fd, const void* buffer, size_t count, off_t offset) {
  static const auto s_fnNext = Next<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite64");
  return WriteOrRefuse(s_fnNext, fd, buffer, count, offset);
}

extern "C" ssize_t pwritev(int fd, const struct iovec* pieces, int count, off_t offset) {
  static const auto s_fnNext = Next<ssize_t (*)(int, const struct iovec*, int, off_t)>("pwritev");
  return WriteOrRefuse(s_fnNext, fd, pieces, count, offset);
}

extern "C" ssize_t pwritev64(int fd, const struct iovec* pieces, int count, off_t offset) {
  static const auto s_fnNext = Next<ssize_t (*)(int, const struct iovec*, int, off_t)>("pwritev64");
  return WriteOrRefuse(s_fnNext, fd, pieces, count, offset);
}
