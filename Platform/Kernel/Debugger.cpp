/*
 * Detects a tracer by reading the process's status file into a stack buffer and looking at one
 * field, and raises the trap signal on request.
 */
#include "Platform/Kernel/Debugger.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vkKernel_n {

bool IsDebuggerAttached() {
  int fd;
  do {
    fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  // The field comes within the first lines; the rest of the file is not needed.
  char text[4096];
  size_t length = 0;
  while (length < sizeof text - 1) {
    const ssize_t n = read(fd, text + length, sizeof text - 1 - length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    length += static_cast<size_t>(n);
  }
  close(fd);
  text[length] = '\0';
  static const char k_Field[] = "TracerPid:";
  const char* p = strstr(text, k_Field);
  if (p == nullptr) return false;
  // sizeof counts the terminator, hence the - 1.
  p += sizeof k_Field - 1;
  while (*p == ' ' || *p == '\t') ++p;
  // The first digit is enough: a process id has no leading zero, and "0" means no tracer.
  return *p >= '1' && *p <= '9';
}

void RaiseBreakpoint() { raise(SIGTRAP); }

}  // namespace vkKernel_n
