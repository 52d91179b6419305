#pragma once
// The single-instance lock: an exclusive flock on a lock file. The descriptor
// is O_CLOEXEC, so a started program never inherits the lock. After locking,
// the open file is compared (device and inode) with the one the path names now:
// a holder that released by unlinking meanwhile leaves us a lock on a dead
// file, and the attempt is made again on the new one. Releasing unlinks the
// file while the lock is still held, then closes it.

#include <string>

namespace vkKernel_n {

class InstanceLock_c {
 public:
  InstanceLock_c() = default;
  InstanceLock_c(const InstanceLock_c&) = delete;
  InstanceLock_c& operator=(const InstanceLock_c&) = delete;
  ~InstanceLock_c() { Release(); }

  // One attempt to take the lock on `path` (an engine path; created 0644 when
  // missing). 0 when held (also when already held by this object); EWOULDBLOCK
  // when another open holds it; else the error code.
  int TryAcquire(const char* path);
  // Unlinks the file while holding the lock, then closes it. Nothing when not held.
  void Release();
  bool IsHeld() const { return m_nFd >= 0; }
  int GetFd() const { return m_nFd; }

 private:
  int m_nFd = -1;
  std::string m_OsPath;
};

}  // namespace vkKernel_n
