/*
 * Creates uniquely named files and reads, unlinks and closes them through plain system calls that
 * hand back errno values. The caller owns each descriptor it gets and must close it. A nameless
 * file is a unique one whose name is removed right after creation, so its storage is freed once
 * the last descriptor closes.
 */
#include "Platform/Kernel/TempFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "Platform/Kernel/Environment.h"

namespace vkKernel_n {

int CreateUniqueFile(const std::string& folder, const char* prefix, std::string& o_Path, int* o_pFd) {
  std::string pattern = folder + (prefix != nullptr ? prefix : "") + "XXXXXX";
  // mkostemp writes the chosen characters over the six X's in place, which turns the pattern into
  // the path.
  const int fd = mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) return errno;
  o_Path = pattern;
  *o_pFd = fd;
  return 0;
}

int RemoveFileName(const char* osPath) { return unlink(osPath) == 0 ? 0 : errno; }

int ReadAllFromStart(int fd, std::string& o_Text) {
  o_Text.clear();
  char buffer[65536];
  off_t offset = 0;
  for (;;) {
    const ssize_t n = pread(fd, buffer, sizeof buffer, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return 0;
    o_Text.append(buffer, static_cast<size_t>(n));
    offset += n;
  }
}

int CloseFileDescriptor(int fd) { return close(fd) == 0 ? 0 : errno; }

int CreateNamelessTempFile(const char* prefix, int* o_pFd) {
  const char* tmp = GetEnvironmentValue("TMPDIR");
  // An unset, empty or relative TMPDIR falls back to /tmp, so `folder` is not empty when back()
  // reads it.
  std::string folder = tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp";
  if (folder.back() != '/') folder += '/';
  std::string path;
  if (const int error = CreateUniqueFile(folder, prefix, path, o_pFd); error != 0) return error;
  RemoveFileName(path.c_str());
  return 0;
}

}  // namespace vkKernel_n
