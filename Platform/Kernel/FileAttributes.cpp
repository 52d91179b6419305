/*
 * Changes permission bits of existing files: each call resolves the engine path to an OS path,
 * reads the mode with stat and applies the adjusted one with chmod.
 */
#include "Platform/Kernel/FileAttributes.h"

#include <sys/stat.h>

#include <string>

#include "Platform/Kernel/PathLookup.h"

namespace vkKernel_n {

bool SetFileAttributesNormal(const char* path) {
  std::string os;
  struct stat st;
  if (!path || !*path || !ResolveExistingPath(path, os) || stat(os.c_str(), &st) != 0) return false;
  // Without a chmod, this succeeds even for a file another user owns.
  if (st.st_mode & S_IWUSR) return true;
  return chmod(os.c_str(), (st.st_mode & 07777) | S_IWUSR) == 0;
}

bool AddOwnerExecute(const char* path) {
  std::string os;
  struct stat st;
  if (!path || !*path || !ResolveExistingPath(path, os) || stat(os.c_str(), &st) != 0) return false;
  if (!S_ISREG(st.st_mode)) return false;
  if (st.st_mode & S_IXUSR) return true;
  // 07777 drops the file-type bits from st_mode: 0644 becomes 0744.
  return chmod(os.c_str(), (st.st_mode & 07777) | S_IXUSR) == 0;
}

}  // namespace vkKernel_n

namespace vkKernel_n {

bool SetFileExecutable(const char* path, bool executable) {
  std::string os;
  struct stat st;
  if (!path || !*path || !ResolveExistingPath(path, os) || stat(os.c_str(), &st) != 0) return false;
  // Clearing turns 0754 into 0644; setting also drops setuid, setgid and sticky bits.
  const mode_t mode = executable ? mode_t(0755) : mode_t(st.st_mode & 07777 & ~mode_t(0111));
  return chmod(os.c_str(), mode) == 0;
}

}  // namespace vkKernel_n
