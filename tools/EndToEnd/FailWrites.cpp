// A library the tests preload into the update manager: every write to a file
// whose path holds $VK_FAIL_WRITES_PATH fails with the error number
// $VK_FAIL_WRITES_ERRNO (EIO when unset), as a full disk or a failing one would,
// once $VK_FAIL_WRITES_AFTER such writes (0 when unset) went through. Syncs
// (fsync, fdatasync) of files whose path holds $VK_FAIL_SYNCS_PATH fail the same
// way after $VK_FAIL_SYNCS_AFTER. Other calls pass through unchanged.

#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>

namespace {

// The calls of one kind that fail, by the names of their variables.
struct Fault_s {
  const char* m_pMatch;
  long m_nAfter;
  std::atomic<long> m_nSeen{0};
};

long EnvNumber(const char* name) {
  const char* value = getenv(name);
  return value != nullptr ? atol(value) : 0;
}

Fault_s& WriteFault() {
  static Fault_s s_Fault{getenv("VK_FAIL_WRITES_PATH"), EnvNumber("VK_FAIL_WRITES_AFTER")};
  return s_Fault;
}

Fault_s& SyncFault() {
  static Fault_s s_Fault{getenv("VK_FAIL_SYNCS_PATH"), EnvNumber("VK_FAIL_SYNCS_AFTER")};
  return s_Fault;
}

bool Refused(Fault_s& fault, int fd, int& o_nError) {
  if (fault.m_pMatch == nullptr || *fault.m_pMatch == '\0') return false;
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char path[4096];
  const ssize_t n = readlink(link, path, sizeof path - 1);
  if (n <= 0) return false;
  path[n] = '\0';
  if (strstr(path, fault.m_pMatch) == nullptr) return false;
  if (fault.m_nSeen.fetch_add(1) < fault.m_nAfter) return false;
  const char* number = getenv("VK_FAIL_WRITES_ERRNO");
  o_nError = number != nullptr ? atoi(number) : EIO;
  return true;
}

template <typename Fn>
Fn Next(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

// The call `next` makes, or the refusal the path asks for.
template <typename Fn, typename... Args>
ssize_t CallOrRefuse(Fault_s& fault, Fn next, int fd, Args... args) {
  int error = 0;
  if (Refused(fault, fd, error)) {
    errno = error;
    return -1;
  }
  return next(fd, args...);
}

}  // namespace

extern "C" ssize_t write(int fd, const void* buffer, size_t count) {
  static const auto s_fnNext = Next<ssize_t (*)(int, const void*, size_t)>("write");
  return CallOrRefuse(WriteFault(), s_fnNext, fd, buffer, count);
}

extern "C" ssize_t pwrite(int fd, const void* buffer, size_t count, off_t offset) {
  static const auto s_fnNext = Next<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
  return CallOrRefuse(WriteFault(), s_fnNext, fd, buffer, count, offset);
}

extern "C" ssize_t pwrite64(int fd, const void* buffer, size_t count, off_t offset) {
  static const auto s_fnNext = Next<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite64");
  return CallOrRefuse(WriteFault(), s_fnNext, fd, buffer, count, offset);
}

extern "C" ssize_t pwritev(int fd, const struct iovec* pieces, int count, off_t offset) {
  static const auto s_fnNext = Next<ssize_t (*)(int, const struct iovec*, int, off_t)>("pwritev");
  return CallOrRefuse(WriteFault(), s_fnNext, fd, pieces, count, offset);
}

extern "C" ssize_t pwritev64(int fd, const struct iovec* pieces, int count, off_t offset) {
  static const auto s_fnNext = Next<ssize_t (*)(int, const struct iovec*, int, off_t)>("pwritev64");
  return CallOrRefuse(WriteFault(), s_fnNext, fd, pieces, count, offset);
}

extern "C" int fsync(int fd) {
  static const auto s_fnNext = Next<int (*)(int)>("fsync");
  return static_cast<int>(CallOrRefuse(SyncFault(), s_fnNext, fd));
}

extern "C" int fdatasync(int fd) {
  static const auto s_fnNext = Next<int (*)(int)>("fdatasync");
  return static_cast<int>(CallOrRefuse(SyncFault(), s_fnNext, fd));
}
