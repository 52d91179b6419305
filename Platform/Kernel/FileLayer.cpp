#include "Platform/Kernel/FileLayer.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "Platform/Kernel/PathLookup.h"

namespace kernel_n {
namespace {

int OpenRetry(const char* osPath, int oflags, mode_t mode = 0) {
  int fd;
  do fd = open(osPath, oflags | O_CLOEXEC, mode);
  while (fd < 0 && errno == EINTR);
  return fd;
}

bool LockNoWait(int fd, bool exclusive) {
  int rc;
  do rc = flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB);
  while (rc != 0 && errno == EINTR);
  if (rc != 0 && errno == EWOULDBLOCK) errno = k_FileInUseError;
  return rc == 0;
}

void CloseKeepErrno(int fd) {
  int saved = errno;
  close(fd);
  errno = saved;
}

bool SyncOsFolder(const std::string& osFolder) {
  int fd = OpenRetry(osFolder.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return false;
  bool ok = fsync(fd) == 0;
  CloseKeepErrno(fd);
  return ok;
}

// Copies an open source to a new or replaced destination; the destination is removed on failure.
bool CopyOsFile(const std::string& osSrc, const std::string& osDst) {
  int in = OpenRetry(osSrc.c_str(), O_RDONLY);
  if (in < 0) return false;
  struct stat st;
  bool ok = fstat(in, &st) == 0;
  if (ok && S_ISDIR(st.st_mode)) {
    errno = EISDIR;
    ok = false;
  }
  if (!ok || !LockNoWait(in, false)) {
    CloseKeepErrno(in);
    return false;
  }
  struct stat dstSt;
  if (stat(osDst.c_str(), &dstSt) == 0 && dstSt.st_dev == st.st_dev && dstSt.st_ino == st.st_ino) {
    CloseKeepErrno(in);
    errno = EINVAL;  // copying a file onto itself would empty it
    return false;
  }
  int out = OpenRetry(osDst.c_str(), O_WRONLY | O_CREAT, st.st_mode & 07777);
  if (out < 0) {
    CloseKeepErrno(in);
    return false;
  }
  ok = LockNoWait(out, true);
  if (!ok) {
    CloseKeepErrno(out);
    CloseKeepErrno(in);
    return false;
  }
  ok = ftruncate(out, 0) == 0;
  static constexpr uint32_t k_Chunk = 1 << 16;
  std::vector<char> buffer(k_Chunk);
  while (ok) {
    int64_t got = FileRead(in, buffer.data(), k_Chunk);
    if (got < 0) ok = false;
    if (got <= 0) break;
    if (FileWrite(out, buffer.data(), static_cast<uint32_t>(got)) != got) ok = false;
  }
  if (ok) {
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    ok = fchmod(out, st.st_mode & 07777) == 0 && futimens(out, times) == 0 && fsync(out) == 0;
  }
  int saved = errno;
  if (close(out) != 0) ok = false;
  close(in);
  if (!ok) {
    unlink(osDst.c_str());
    errno = saved ? saved : EIO;
  }
  return ok;
}

}  // namespace

int FileOpen(const char* path, uint32_t flags, int* pError) {
  int error = 0;
  int fd = k_FileInvalidHandle;
  const bool read = flags & e_FileRead;
  const bool write = flags & e_FileWrite;
  std::string os;
  if (!path || !*path || !(read || write)) {
    error = EINVAL;
  } else if (!write && !ResolveExistingPath(path, os)) {
    error = ENOENT;
  } else {
    if (write) os = ResolveCreatePath(path);
    int oflags = read && write ? O_RDWR : (write ? O_WRONLY : O_RDONLY);
    // Never O_TRUNC here: the share-mode lock has to be held before the contents change.
    if (write) oflags |= O_CREAT;
    if (write && (flags & e_FileAppend)) oflags |= O_APPEND;
    if (write && (flags & e_FileWriteThrough)) oflags |= O_DSYNC;
    fd = OpenRetry(os.c_str(), oflags, 0666);
    struct stat st;
    if (fd < 0) {
      error = errno;
    } else if (fstat(fd, &st) != 0) {
      error = errno;
    } else if (S_ISDIR(st.st_mode)) {
      error = EISDIR;
    } else if (!LockNoWait(fd, flags & e_FileExclusive)) {
      error = errno;
    } else if (write && (flags & e_FileTruncate) && ftruncate(fd, 0) != 0) {
      error = errno;
    } else {
      posix_fadvise(fd, 0, 0, (flags & e_FileRandomAccess) ? POSIX_FADV_RANDOM : POSIX_FADV_SEQUENTIAL);
    }
    if (error && fd >= 0) {
      close(fd);
      fd = k_FileInvalidHandle;
    }
  }
  if (pError) *pError = error;
  errno = error;
  return fd;
}

bool FileClose(int fd) { return fd >= 0 && close(fd) == 0; }

int64_t FileRead(int fd, void* buffer, uint32_t count) {
  uint64_t done = 0;
  while (done < count) {
    ssize_t n = read(fd, static_cast<char*>(buffer) + done, count - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return done ? static_cast<int64_t>(done) : -1;
    if (n == 0) break;
    done += static_cast<uint64_t>(n);
  }
  return static_cast<int64_t>(done);
}

int64_t FileWrite(int fd, const void* buffer, uint32_t count) {
  uint64_t done = 0;
  while (done < count) {
    ssize_t n = write(fd, static_cast<const char*>(buffer) + done, count - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return done ? static_cast<int64_t>(done) : -1;
    if (n == 0) break;
    done += static_cast<uint64_t>(n);
  }
  return static_cast<int64_t>(done);
}

int64_t FileReadAt(int fd, void* buffer, uint32_t count, uint64_t offset) {
  uint64_t done = 0;
  while (done < count) {
    ssize_t n = pread(fd, static_cast<char*>(buffer) + done, count - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return done ? static_cast<int64_t>(done) : -1;
    if (n == 0) break;
    done += static_cast<uint64_t>(n);
  }
  return static_cast<int64_t>(done);
}

int64_t FileWriteAt(int fd, const void* buffer, uint32_t count, uint64_t offset) {
  uint64_t done = 0;
  while (done < count) {
    ssize_t n = pwrite(fd, static_cast<const char*>(buffer) + done, count - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return done ? static_cast<int64_t>(done) : -1;
    if (n == 0) break;
    done += static_cast<uint64_t>(n);
  }
  return static_cast<int64_t>(done);
}

int64_t FileSeek(int fd, int64_t offset, int origin) {
  int whence = origin == 0 ? SEEK_SET : origin == 1 ? SEEK_CUR : origin == 2 ? SEEK_END : -1;
  if (whence < 0) {
    errno = EINVAL;
    return -1;
  }
  return lseek(fd, offset, whence);
}

int64_t FileTell(int fd) { return lseek(fd, 0, SEEK_CUR); }

int64_t FileGetSize(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return -1;
  return st.st_size;
}

bool FileSetSize(int fd, uint64_t size) { return ftruncate(fd, static_cast<off_t>(size)) == 0; }

bool FileReserve(int fd, uint64_t size) {
  if (size == 0) return true;
  int rc = posix_fallocate(fd, 0, static_cast<off_t>(size));
  if (rc != 0) errno = rc;
  return rc == 0;
}

bool FileSync(int fd) { return fsync(fd) == 0; }

bool PathExists(const char* path) {
  std::string os;
  return path && *path && ResolveExistingPath(path, os);
}

bool IsDirectory(const char* path) {
  std::string os;
  struct stat st;
  return path && *path && ResolveExistingPath(path, os) && stat(os.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsSymbolicLink(const char* path) {
  std::string os;
  struct stat st;
  return path && *path && ResolveExistingPath(path, os) && lstat(os.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool DeleteFile(const char* path) {
  std::string os;
  if (!path || !ResolveExistingPath(path, os)) {
    errno = ENOENT;
    return false;
  }
  return unlink(os.c_str()) == 0;
}

bool RemoveDirectory(const char* path) {
  std::string os;
  if (!path || !ResolveExistingPath(path, os)) {
    errno = ENOENT;
    return false;
  }
  return rmdir(os.c_str()) == 0;
}

bool MakeDirectory(const char* path) {
  if (!path || !*path) {
    errno = EINVAL;
    return false;
  }
  return mkdir(ResolveCreatePath(path).c_str(), 0777) == 0;
}

bool CopyFile(const char* src, const char* dst) {
  std::string osSrc;
  if (!src || !dst || !*dst || !ResolveExistingPath(src, osSrc)) {
    errno = ENOENT;
    return false;
  }
  return CopyOsFile(osSrc, ResolveCreatePath(dst));
}

bool MoveFileNoReplace(const char* src, const char* dst) {
  std::string osSrc;
  if (!src || !dst || !*dst || !ResolveExistingPath(src, osSrc)) {
    errno = ENOENT;
    return false;
  }
  std::string osDst = ResolveCreatePath(dst);
  if (renameat2(AT_FDCWD, osSrc.c_str(), AT_FDCWD, osDst.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno != EINVAL && errno != ENOSYS) return false;
    // File systems without the flag: check, then rename.
    struct stat st;
    if (lstat(osDst.c_str(), &st) == 0) {
      errno = EEXIST;
      return false;
    }
    if (rename(osSrc.c_str(), osDst.c_str()) != 0) return false;
  }
  std::string srcFolder = OsParentFolder(osSrc);
  std::string dstFolder = OsParentFolder(osDst);
  bool ok = SyncOsFolder(dstFolder);
  if (srcFolder != dstFolder) ok = SyncOsFolder(srcFolder) && ok;
  return ok;
}

bool MoveFile(const char* src, const char* dst) {
  std::string osSrc;
  if (!src || !dst || !*dst || !ResolveExistingPath(src, osSrc)) {
    errno = ENOENT;
    return false;
  }
  std::string osDst = ResolveCreatePath(dst);
  if (rename(osSrc.c_str(), osDst.c_str()) != 0) {
    if (errno != EXDEV || !CopyOsFile(osSrc, osDst)) return false;
    if (unlink(osSrc.c_str()) != 0) return false;
  }
  std::string srcFolder = OsParentFolder(osSrc);
  std::string dstFolder = OsParentFolder(osDst);
  bool ok = SyncOsFolder(dstFolder);
  if (srcFolder != dstFolder) ok = SyncOsFolder(srcFolder) && ok;
  return ok;
}

bool HardLink(const char* newName, const char* existing) {
  std::string osExisting;
  if (!newName || !*newName || !existing || !ResolveExistingPath(existing, osExisting)) {
    errno = ENOENT;
    return false;
  }
  return link(osExisting.c_str(), ResolveCreatePath(newName).c_str()) == 0;
}

bool SyncDirectory(const char* path) {
  std::string os;
  if (!path || !ResolveExistingPath(path, os)) {
    errno = ENOENT;
    return false;
  }
  return SyncOsFolder(os);
}

bool SyncParentDirectory(const char* path) {
  std::string os;
  if (!path || !ResolveExistingPath(path, os)) {
    errno = ENOENT;
    return false;
  }
  return SyncOsFolder(OsParentFolder(os));
}

bool GetModifiedTime(const char* path, int64_t* pSeconds, int64_t* pNanoseconds) {
  std::string os;
  struct stat st;
  if (!path || !ResolveExistingPath(path, os) || stat(os.c_str(), &st) != 0) return false;
  if (pSeconds) *pSeconds = st.st_mtim.tv_sec;
  if (pNanoseconds) *pNanoseconds = st.st_mtim.tv_nsec;
  return true;
}

bool SetModifiedTime(const char* path, int64_t seconds, int64_t nanoseconds) {
  std::string os;
  if (!path || !ResolveExistingPath(path, os)) {
    errno = ENOENT;
    return false;
  }
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(seconds);
  times[1].tv_nsec = static_cast<long>(nanoseconds);
  return utimensat(AT_FDCWD, os.c_str(), times, 0) == 0;
}

bool GetFreeDiskSpace(const char* path, uint64_t* pBytes) {
  std::string os;
  struct statvfs vfs;
  if (!path || !ResolveExistingPath(path, os) || statvfs(os.c_str(), &vfs) != 0) return false;
  if (pBytes) *pBytes = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
  return true;
}

uint32_t GetBytesPerSector(const char* path) { return PathExists(path) ? k_FileBytesPerSector : 0; }

bool GetUserDataFolder(std::string& folder) {
  const char* xdg = getenv("XDG_DATA_HOME");
  if (xdg && *xdg) {
    folder = xdg;
    return true;
  }
  const char* home = getenv("HOME");
  if (!home || !*home) return false;
  folder = std::string(home) + "/.local/share";
  return true;
}

bool FileFind_c::Start(const char* pattern) {
  Close();
  std::string os = ToOsPath(pattern);
  size_t slash = os.rfind('/');
  std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : os.substr(0, slash));
  std::string namePattern = slash == std::string::npos ? os : os.substr(slash + 1);
  std::string osFolder;
  if (namePattern.empty() || !ResolveExistingPath(folder.c_str(), osFolder)) return false;
  DIR* dir = opendir(osFolder.c_str());
  if (!dir) return false;
  while (struct dirent* entry = readdir(dir))
    if (MatchWildcard(namePattern.c_str(), entry->d_name)) m_Names.push_back(entry->d_name);
  closedir(dir);
  std::sort(m_Names.begin(), m_Names.end());
  return !m_Names.empty();
}

bool FileFind_c::Next() {
  if (m_nIndex < m_Names.size()) ++m_nIndex;
  return m_nIndex < m_Names.size();
}

void FileFind_c::Close() {
  m_Names.clear();
  m_nIndex = 0;
}

}  // namespace kernel_n
