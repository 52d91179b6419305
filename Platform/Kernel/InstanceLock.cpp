/*
 * Takes and drops an exclusive file lock whose descriptor doubles as the held state: TryAcquire
 * stores it once the locked file proves to be the one at the path, and Release clears it.
 */
#include "Platform/Kernel/InstanceLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "Platform/Kernel/PathLookup.h"

namespace vkKernel_n {

int InstanceLock_c::TryAcquire(const char* path) {
  if (m_nFd >= 0) return 0;
  if (path == nullptr || *path == '\0') return EINVAL;
  const std::string osPath = ResolveCreatePath(path);
  // An unlink between our open and our flock leaves a lock on a dead file: a few rounds.
  for (int round = 0; round < 8; ++round) {
    const int fd = open(osPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return errno;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      // errno is saved before close can change it; an interrupted attempt counts as a busy lock.
      const int error = errno == EINTR ? EWOULDBLOCK : errno;
      close(fd);
      return error;
    }
    struct stat held, named;
    if (fstat(fd, &held) == 0 && stat(osPath.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino) {
      m_nFd = fd;
      m_OsPath = osPath;
      return 0;
    }
    close(fd);
  }
  return EWOULDBLOCK;
}

void InstanceLock_c::Release() {
  if (m_nFd < 0) return;
  // Closing first would let another process lock the file and then lose its name to this unlink.
  unlink(m_OsPath.c_str());
  close(m_nFd);
  m_nFd = -1;
  m_OsPath.clear();
}

}  // namespace vkKernel_n
