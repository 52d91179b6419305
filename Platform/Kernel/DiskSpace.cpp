/*
 * Asks statvfs about a path's volume and converts its block counts to bytes.
 */
#include "Platform/Kernel/DiskSpace.h"

#include <sys/statvfs.h>

#include <cerrno>

namespace vkKernel_n {

int QueryDiskSpace(const char* path, DiskSpace_s* o_pSpace) {
  struct statvfs vfs;
  if (path == nullptr) return EINVAL;
  if (statvfs(path, &vfs) != 0) return errno;
  // Falls back to f_bsize when f_frsize is 0; 1000 blocks of 4096 give 4096000 bytes.
  const uint64_t unit = vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize;
  o_pSpace->m_nUserFree = uint64_t(vfs.f_bavail) * unit;
  o_pSpace->m_nFree = uint64_t(vfs.f_bfree) * unit;
  o_pSpace->m_nTotal = uint64_t(vfs.f_blocks) * unit;
  return 0;
}

}  // namespace vkKernel_n
