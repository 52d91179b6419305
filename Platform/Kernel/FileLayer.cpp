// File handles and file-system calls, in order:
//   helpers: error results, opens retried on EINTR, share-mode locks, folder
//   syncs, the read/write loop, access advice, unique names, the copy through
//   a hidden twin and the folder syncs of a move;
//   handles: open, close, reads and writes (at an offset, gathered), the read
//   of a file's start, seek, size, reserve and write-back;
//   paths: tests, delete, stale twins, folders, copy, moves, hard links,
//   syncs, modified times, free space, the user data folder;
//   FileReplacement_c, the twin that replaces a file on commit;
//   stdio streams over handles and paths;
//   FileFind_c, the folder walk by pattern.

#include "Platform/Kernel/FileLayer.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "Platform/Kernel/PathLookup.h"

namespace vkKernel_n {

// ---- helpers ----
namespace {

// The error code of the call that just failed (never 0).
int LastError() { return errno ? errno : EIO; }

// Records an outcome for the caller: true for 0.
bool Result(int* pError, int error) {
  if (pError) *pError = error;
  return error == 0;
}

int OpenRetry(const char* osPath, int oflags, mode_t mode = 0) {
  int fd;
  do fd = open(osPath, oflags | O_CLOEXEC, mode);
  while (fd < 0 && errno == EINTR);
  return fd;
}

// 0, k_FileInUseError when another open holds a conflicting lock, or the error.
int LockNoWait(int fd, bool exclusive) {
  int rc;
  do rc = flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB);
  while (rc != 0 && errno == EINTR);
  if (rc == 0) return 0;
  return errno == EWOULDBLOCK ? k_FileInUseError : LastError();
}

int SyncOsFolder(const std::string& osFolder) {
  int fd = OpenRetry(osFolder.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return LastError();
  int error = fsync(fd) == 0 ? 0 : LastError();
  close(fd);
  return error;
}

// The one retry loop of every transfer: `step(done)` moves bytes from offset `done` of the
// request and returns what read, write, pread or pwrite return.
template <typename Step_t>
int64_t Transfer(uint32_t count, int* pError, Step_t step) {
  uint64_t done = 0;
  int error = 0;
  while (done < count) {
    const ssize_t n = step(done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = LastError();
      break;
    }
    if (n == 0) break;  // the end of the file
    done += static_cast<uint64_t>(n);
  }
  if (pError) *pError = error;
  return done == 0 && error ? -1 : static_cast<int64_t>(done);
}

int AccessFlags(uint32_t flags) {
  const bool read = flags & e_FileRead;
  const bool write = flags & e_FileWrite;
  int oflags = read && write ? O_RDWR : (write ? O_WRONLY : O_RDONLY);
  if (write && (flags & e_FileAppend)) oflags |= O_APPEND;
  if (write && (flags & e_FileWriteThrough)) oflags |= O_DSYNC;
  return oflags;
}

void AdviseAccess(int fd, uint32_t flags) {
  posix_fadvise(fd, 0, 0, (flags & e_FileRandomAccess) ? POSIX_FADV_RANDOM : POSIX_FADV_SEQUENTIAL);
}

// What every twin's name carries between its ".tmp." and its six letters or digits:
// no person names a file so, and RemoveStaleTwins removes only names that carry it.
constexpr char k_TwinMark[] = "vk~";
constexpr size_t k_TwinMarkSize = sizeof(k_TwinMark) - 1;

// Six letters or digits that differ between calls, threads and processes.
std::string UniqueSuffix() {
  static std::atomic<uint64_t> s_nCounter{0};
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  uint64_t x = (static_cast<uint64_t>(getpid()) << 40) ^ (static_cast<uint64_t>(now.tv_sec) << 30) ^
               static_cast<uint64_t>(now.tv_nsec) ^ (s_nCounter.fetch_add(1) * 0x9E3779B97F4A7C15ull);
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  x ^= x >> 31;
  static constexpr char k_Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string suffix(6, ' ');
  for (char& c : suffix) {
    c = k_Alphabet[x % 62];
    x /= 62;
  }
  return suffix;
}

// Creates a new file `osPrefix` + ".vk~XXXXXX" that did not exist before (O_EXCL), with
// exactly `mode` when `exactMode`, else `mode` less the umask. The descriptor, or -1.
int CreateUnique(const std::string& osPrefix, int oflags, mode_t mode, bool exactMode, std::string& osName,
                 int& error) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    osName = osPrefix + "." + k_TwinMark + UniqueSuffix();
    const int fd = OpenRetry(osName.c_str(), oflags | O_CREAT | O_EXCL, mode);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) break;
    error = exactMode && fchmod(fd, mode) != 0 ? LastError() : 0;
    if (error == 0) return fd;
    close(fd);
    unlink(osName.c_str());
    osName.clear();
    return -1;
  }
  error = errno == EEXIST ? EEXIST : LastError();
  osName.clear();
  return -1;
}

// Opens an existing file to copy from it, with a shared lock; folders are refused.
int OpenCopySource(const std::string& osSrc, struct stat& st, int& error) {
  const int in = OpenRetry(osSrc.c_str(), O_RDONLY);
  if (in < 0) {
    error = LastError();
    return -1;
  }
  error = fstat(in, &st) != 0 ? LastError() : S_ISDIR(st.st_mode) ? EISDIR : LockNoWait(in, false);
  if (error == 0) return in;
  close(in);
  return -1;
}

// Appends the rest of `in` to `out`; 0 or the error.
int CopyContents(int in, int out) {
  static constexpr uint32_t k_Chunk = 1 << 16;
  std::vector<char> buffer(k_Chunk);
  for (;;) {
    int error = 0;
    const int64_t got = FileRead(in, buffer.data(), k_Chunk, &error);
    if (error) return error;
    if (got <= 0) return 0;
    const int64_t put = FileWrite(out, buffer.data(), static_cast<uint32_t>(got), &error);
    if (put != got) return error ? error : EIO;
  }
}

std::string OsBaseName(const std::string& osPath) {
  const size_t slash = osPath.rfind('/');
  return slash == std::string::npos ? osPath : osPath.substr(slash + 1);
}

// The prefix of a twin of `osTarget` in its folder: `lead` + the base name + ".tmp". A base
// name too long for the prefix and CreateUnique's ".vk~XXXXXX" within one file name (NAME_MAX)
// is cut, at a character boundary, and marked with a digest of the whole name, so twins of
// different long names stay apart.
std::string TwinPrefix(const std::string& osTarget, const char* lead) {
  constexpr size_t k_Tail = 4 + 1 + k_TwinMarkSize + 6;  // ".tmp" and ".vk~XXXXXX"
  const size_t slash = osTarget.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string() : osTarget.substr(0, slash + 1);
  std::string base = OsBaseName(osTarget);
  const size_t leadSize = std::char_traits<char>::length(lead);
  if (leadSize + base.size() + k_Tail > NAME_MAX) {
    uint32_t hash = 2166136261u;  // FNV-1a
    for (const char c : base) hash = (hash ^ static_cast<uint8_t>(c)) * 16777619u;
    char mark[10];
    snprintf(mark, sizeof(mark), "~%08x", hash);
    size_t keep = NAME_MAX - k_Tail - leadSize - (sizeof(mark) - 1);
    while (keep > 0 && (static_cast<uint8_t>(base[keep]) & 0xC0) == 0x80) --keep;  // not inside a UTF-8 sequence
    base = base.substr(0, keep) + mark;
  }
  return folder + lead + base + ".tmp";
}

// Copies `osSrc` over `osDst` through a hidden twin beside `osDst` (".<name>.tmp.vk~XXXXXX",
// which no backup pattern of `osDst`'s name matches), so `osDst` is never seen partly written.
int CopyOsFile(const std::string& osSrc, const std::string& osDst) {
  struct stat st;
  int error = 0;
  const int in = OpenCopySource(osSrc, st, error);
  if (in < 0) return error;
  struct stat dstSt;
  int guard = -1;
  if (stat(osDst.c_str(), &dstSt) == 0) {
    if (dstSt.st_dev == st.st_dev && dstSt.st_ino == st.st_ino) {
      error = EINVAL;  // a file onto itself
    } else if (S_ISDIR(dstSt.st_mode)) {
      error = EISDIR;
    } else if ((guard = OpenRetry(osDst.c_str(), O_RDONLY | O_NONBLOCK)) >= 0) {
      // The replaced file honours the share modes of its other opens.
      error = LockNoWait(guard, true);
    }
  }
  std::string osTwin;
  int out = -1;
  if (error == 0) {
    const std::string prefix = TwinPrefix(OsParentFolder(osDst) + "/" + OsBaseName(osDst), ".");
    out = CreateUnique(prefix, O_WRONLY, st.st_mode & 07777, true, osTwin, error);
  }
  if (out >= 0) {
    error = CopyContents(in, out);
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (error == 0 && futimens(out, times) != 0) error = LastError();
    if (error == 0 && fsync(out) != 0) error = LastError();
    if (close(out) != 0 && error == 0) error = LastError();
    if (error == 0 && rename(osTwin.c_str(), osDst.c_str()) != 0) error = LastError();
    if (error) unlink(osTwin.c_str());
    if (error == 0) error = SyncOsFolder(OsParentFolder(osDst));
  }
  if (guard >= 0) close(guard);
  close(in);
  return error;
}

// fsync of the folders of a rename's two ends.
int SyncMovedFolders(const std::string& osSrc, const std::string& osDst) {
  const std::string srcFolder = OsParentFolder(osSrc);
  const std::string dstFolder = OsParentFolder(osDst);
  int error = SyncOsFolder(dstFolder);
  if (srcFolder != dstFolder) {
    const int srcError = SyncOsFolder(srcFolder);
    if (error == 0) error = srcError;
  }
  return error;
}

}  // namespace

// ---- handles ----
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
    // Never O_TRUNC here: the share-mode lock has to be held before the contents change.
    fd = OpenRetry(os.c_str(), AccessFlags(flags) | (write ? O_CREAT : 0), 0666);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0)
      error = LastError();
    else if (S_ISDIR(st.st_mode))
      error = EISDIR;
    else
      error = LockNoWait(fd, flags & e_FileExclusive);
    if (error == 0 && write && (flags & e_FileTruncate) && ftruncate(fd, 0) != 0) error = LastError();
    if (error == 0) AdviseAccess(fd, flags);
    if (error && fd >= 0) {
      close(fd);
      fd = k_FileInvalidHandle;
    }
  }
  Result(pError, error);
  return fd;
}

bool FileClose(int fd, int* pError) {
  if (fd < 0) return Result(pError, EBADF);
  return Result(pError, close(fd) == 0 ? 0 : LastError());
}

int64_t FileRead(int fd, void* buffer, uint32_t count, int* pError) {
  char* bytes = static_cast<char*>(buffer);
  return Transfer(count, pError, [&](uint64_t done) { return read(fd, bytes + done, count - done); });
}

int64_t FileWrite(int fd, const void* buffer, uint32_t count, int* pError) {
  const char* bytes = static_cast<const char*>(buffer);
  return Transfer(count, pError, [&](uint64_t done) { return write(fd, bytes + done, count - done); });
}

int64_t FileReadAt(int fd, void* buffer, uint32_t count, uint64_t offset, int* pError) {
  char* bytes = static_cast<char*>(buffer);
  return Transfer(count, pError, [&](uint64_t done) {
    return pread(fd, bytes + done, count - done, static_cast<off_t>(offset + done));
  });
}

int64_t FileWriteAt(int fd, const void* buffer, uint32_t count, uint64_t offset, int* pError) {
  const char* bytes = static_cast<const char*>(buffer);
  return Transfer(count, pError, [&](uint64_t done) {
    return pwrite(fd, bytes + done, count - done, static_cast<off_t>(offset + done));
  });
}

int64_t FileWriteAt(int fd, const void* head, uint32_t headCount, const void* body, uint32_t bodyCount, uint64_t offset,
                    int* pError) {
  const uint64_t total = uint64_t(headCount) + bodyCount;
  if (total > UINT32_MAX) {
    Result(pError, EINVAL);
    return -1;
  }
  const char* first = static_cast<const char*>(head);
  const char* second = static_cast<const char*>(body);
  return Transfer(uint32_t(total), pError, [&](uint64_t done) {
    // What a short write left of the two pieces.
    iovec pieces[2];
    int n = 0;
    if (done < headCount) pieces[n++] = {const_cast<char*>(first + done), size_t(headCount - done)};
    const uint64_t intoBody = done > headCount ? done - headCount : 0;
    if (intoBody < bodyCount) pieces[n++] = {const_cast<char*>(second + intoBody), size_t(bodyCount - intoBody)};
    return pwritev(fd, pieces, n, static_cast<off_t>(offset + done));
  });
}

int64_t FileReadStart(const char* path, void* buffer, uint64_t count, int* pError) {
  if (!path || !*path || (count && !buffer)) {
    Result(pError, EINVAL);
    return -1;
  }
  const std::string os = ToOsPath(path);
  int fd = OpenRetry(os.c_str(), O_RDONLY);
  int error = fd < 0 ? LastError() : 0;
  if (fd < 0 && (error == ENOENT || error == ENOTDIR)) {
    std::string resolved;
    if (ResolveExistingPath(path, resolved) && resolved != os) {
      fd = OpenRetry(resolved.c_str(), O_RDONLY);
      error = fd < 0 ? LastError() : 0;
    } else {
      error = ENOENT;
    }
  }
  if (fd >= 0) error = LockNoWait(fd, false);
  char* bytes = static_cast<char*>(buffer);
  uint64_t done = 0;
  while (error == 0 && done < count) {
    // At most 1 GiB a request: pread moves that whole unless the file ends.
    const size_t ask = static_cast<size_t>(std::min<uint64_t>(count - done, uint64_t{1} << 30));
    const ssize_t n = pread(fd, bytes + done, ask, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = LastError();
      break;
    }
    done += static_cast<uint64_t>(n);
    if (static_cast<size_t>(n) < ask) break;
  }
  if (fd >= 0) close(fd);
  Result(pError, error);
  return error ? -1 : static_cast<int64_t>(done);
}

int64_t FileSeek(int fd, int64_t offset, int origin, int* pError) {
  const int whence = origin == 0 ? SEEK_SET : origin == 1 ? SEEK_CUR : origin == 2 ? SEEK_END : -1;
  if (whence < 0) {
    Result(pError, EINVAL);
    return -1;
  }
  const off_t position = lseek(fd, offset, whence);
  Result(pError, position < 0 ? LastError() : 0);
  return position;
}

int64_t FileTell(int fd, int* pError) { return FileSeek(fd, 0, 1, pError); }

int64_t FileGetSize(int fd, int* pError) {
  struct stat st;
  if (fstat(fd, &st) != 0) {
    Result(pError, LastError());
    return -1;
  }
  Result(pError, 0);
  return st.st_size;
}

bool FileSetSize(int fd, uint64_t size, int* pError) {
  return Result(pError, ftruncate(fd, static_cast<off_t>(size)) == 0 ? 0 : LastError());
}

bool FileReserve(int fd, uint64_t size, int* pError) {
  // posix_fallocate returns its error instead of setting errno.
  return Result(pError, size == 0 ? 0 : posix_fallocate(fd, 0, static_cast<off_t>(size)));
}

bool FileSync(int fd, int* pError) { return Result(pError, fsync(fd) == 0 ? 0 : LastError()); }

bool FileDataSync(int fd, int* pError) { return Result(pError, fdatasync(fd) == 0 ? 0 : LastError()); }

bool FileStartWriteback(int fd, uint64_t offset, uint64_t size, int* pError) {
  const int result = sync_file_range(fd, static_cast<off_t>(offset), static_cast<off_t>(size), SYNC_FILE_RANGE_WRITE);
  return Result(pError, result == 0 ? 0 : LastError());
}

bool IsNoSpaceError(int error) { return error == ENOSPC || error == EDQUOT || error == EFBIG; }

// ---- paths ----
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

bool DeleteFile(const char* path, int* pError) {
  std::string os;
  if (!path || !ResolveExistingPath(path, os)) return Result(pError, ENOENT);
  return Result(pError, unlink(os.c_str()) == 0 ? 0 : LastError());
}

uint32_t RemoveStaleTwins(const char* target) {
  if (!target || !*target) return 0;
  const std::string osTarget = ResolveCreatePath(target);
  const std::string osFolder = OsParentFolder(osTarget);
  std::string prefixes[2];
  for (int i = 0; i < 2; ++i) prefixes[i] = OsBaseName(TwinPrefix(osTarget, i == 0 ? "" : ".")) + "." + k_TwinMark;
  DIR* dir = opendir(osFolder.c_str());
  if (!dir) return 0;
  std::vector<std::string> stale;
  while (struct dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    for (const std::string& prefix : prefixes) {
      // The prefix with the mark and the six letters or digits of UniqueSuffix.
      if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0) continue;
      if (std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                      [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }))
        stale.push_back(osFolder + "/" + name);
    }
  }
  closedir(dir);
  uint32_t removed = 0;
  for (const std::string& path : stale) {
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && unlink(path.c_str()) == 0) ++removed;
  }
  return removed;
}

bool RemoveDirectory(const char* path, int* pError) {
  std::string os;
  if (!path || !ResolveExistingPath(path, os)) return Result(pError, ENOENT);
  return Result(pError, rmdir(os.c_str()) == 0 ? 0 : LastError());
}

bool MakeDirectory(const char* path, int* pError, uint32_t mode) {
  if (!path || !*path) return Result(pError, EINVAL);
  return Result(pError, mkdir(ResolveCreatePath(path).c_str(), static_cast<mode_t>(mode)) == 0 ? 0 : LastError());
}

bool CopyFile(const char* src, const char* dst, int* pError) {
  std::string osSrc;
  if (!src || !dst || !*dst || !ResolveExistingPath(src, osSrc)) return Result(pError, ENOENT);
  return Result(pError, CopyOsFile(osSrc, ResolveCreatePath(dst)));
}

bool MoveFileNoReplace(const char* src, const char* dst, int* pError) {
  std::string osSrc;
  if (!src || !dst || !*dst || !ResolveExistingPath(src, osSrc)) return Result(pError, ENOENT);
  const std::string osDst = ResolveCreatePath(dst);
  if (renameat2(AT_FDCWD, osSrc.c_str(), AT_FDCWD, osDst.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno != EINVAL && errno != ENOSYS) return Result(pError, LastError());
    // File systems without the flag: check, then rename.
    struct stat st;
    if (lstat(osDst.c_str(), &st) == 0) return Result(pError, EEXIST);
    if (rename(osSrc.c_str(), osDst.c_str()) != 0) return Result(pError, LastError());
  }
  return Result(pError, SyncMovedFolders(osSrc, osDst));
}

bool MoveFile(const char* src, const char* dst, int* pError) {
  std::string osSrc;
  if (!src || !dst || !*dst || !ResolveExistingPath(src, osSrc)) return Result(pError, ENOENT);
  const std::string osDst = ResolveCreatePath(dst);
  if (rename(osSrc.c_str(), osDst.c_str()) != 0) {
    if (errno != EXDEV) return Result(pError, LastError());
    const int error = CopyOsFile(osSrc, osDst);
    if (error) return Result(pError, error);
    if (unlink(osSrc.c_str()) != 0) return Result(pError, LastError());
  }
  return Result(pError, SyncMovedFolders(osSrc, osDst));
}

bool HardLink(const char* newName, const char* existing, int* pError) {
  std::string osExisting;
  if (!newName || !*newName || !existing || !ResolveExistingPath(existing, osExisting)) return Result(pError, ENOENT);
  return Result(pError, link(osExisting.c_str(), ResolveCreatePath(newName).c_str()) == 0 ? 0 : LastError());
}

bool SyncDirectory(const char* path, int* pError) {
  std::string os;
  if (!path || !ResolveExistingPath(path, os)) return Result(pError, ENOENT);
  return Result(pError, SyncOsFolder(os));
}

bool SyncParentDirectory(const char* path, int* pError) {
  std::string os;
  if (!path || !ResolveExistingPath(path, os)) return Result(pError, ENOENT);
  return Result(pError, SyncOsFolder(OsParentFolder(os)));
}

bool GetModifiedTime(const char* path, int64_t* pSeconds, int64_t* pNanoseconds, int* pError) {
  std::string os;
  struct stat st;
  if (!path || !ResolveExistingPath(path, os)) return Result(pError, ENOENT);
  if (stat(os.c_str(), &st) != 0) return Result(pError, LastError());
  if (pSeconds) *pSeconds = st.st_mtim.tv_sec;
  if (pNanoseconds) *pNanoseconds = st.st_mtim.tv_nsec;
  return Result(pError, 0);
}

bool SetModifiedTime(const char* path, int64_t seconds, int64_t nanoseconds, int* pError) {
  std::string os;
  if (!path || !ResolveExistingPath(path, os)) return Result(pError, ENOENT);
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(seconds);
  times[1].tv_nsec = static_cast<long>(nanoseconds);
  return Result(pError, utimensat(AT_FDCWD, os.c_str(), times, 0) == 0 ? 0 : LastError());
}

bool GetFreeDiskSpace(const char* path, uint64_t* pBytes, int* pError) {
  std::string os;
  struct statvfs vfs;
  if (!path || !ResolveExistingPath(path, os)) return Result(pError, ENOENT);
  if (statvfs(os.c_str(), &vfs) != 0) return Result(pError, LastError());
  if (pBytes) *pBytes = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
  return Result(pError, 0);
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

// ---- FileReplacement_c ----
int FileReplacement_c::Start(const char* target, uint32_t flags, bool copyTarget) {
  Abandon();
  m_sTwin = std::string(target ? target : "") + ".tmp";
  if (!target || !*target || !(flags & e_FileWrite)) return EINVAL;
  m_sOsTarget = ResolveCreatePath(target);
  struct stat st;
  bool exists = stat(m_sOsTarget.c_str(), &st) == 0;
  if (exists && S_ISDIR(st.st_mode)) return EISDIR;
  int error = 0;
  int in = -1;
  if (copyTarget) {
    in = OpenCopySource(m_sOsTarget, st, error);
    if (in < 0) return error;
    exists = true;
  }
  // The replacement keeps the target's permission bits; a new file gets the usual ones.
  const mode_t mode = exists ? st.st_mode & 07777 : 0666;
  const std::string osPrefix = TwinPrefix(m_sOsTarget, "");
  const int fd = CreateUnique(osPrefix, AccessFlags(flags), mode, exists, m_sOsTwin, error);
  if (fd >= 0) {
    error = LockNoWait(fd, flags & e_FileExclusive);
    if (error == 0 && in >= 0) error = CopyContents(in, fd);
    if (error == 0) {
      AdviseAccess(fd, flags);
      m_hFile = fd;
      if (osPrefix.size() == m_sOsTarget.size() + 4) {
        m_sTwin += m_sOsTwin.substr(osPrefix.size());
      } else {  // a shortened twin: the target's folder and the twin's own name
        const size_t cut = m_sTwin.find_last_of("/\\");
        m_sTwin = (cut == std::string::npos ? std::string() : m_sTwin.substr(0, cut + 1)) + OsBaseName(m_sOsTwin);
      }
    } else {
      close(fd);
      unlink(m_sOsTwin.c_str());
      m_sOsTwin.clear();
    }
  }
  if (in >= 0) close(in);
  return error;
}

int FileReplacement_c::Commit() {
  if (!IsActive()) return EBADF;
  int error = fsync(m_hFile) == 0 ? 0 : LastError();
  if (close(m_hFile) != 0 && error == 0) error = LastError();
  m_hFile = k_FileInvalidHandle;
  if (error == 0 && rename(m_sOsTwin.c_str(), m_sOsTarget.c_str()) != 0) error = LastError();
  if (error)
    unlink(m_sOsTwin.c_str());
  else
    error = SyncOsFolder(OsParentFolder(m_sOsTarget));
  m_sOsTwin.clear();
  return error;
}

void FileReplacement_c::Abandon() {
  if (!IsActive()) return;
  close(m_hFile);
  m_hFile = k_FileInvalidHandle;
  unlink(m_sOsTwin.c_str());
  m_sOsTwin.clear();
}

int FileReplacement_c::ReleaseHandle() {
  const int fd = m_hFile;
  m_hFile = k_FileInvalidHandle;
  m_sOsTwin.clear();
  return fd;
}

// ---- stdio streams over handles and paths ----
FILE* FileOpenStream(int fd, const char* mode, int* pError) {
  const int copy = fd < 0 ? -1 : fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) {
    Result(pError, fd < 0 ? EBADF : LastError());
    return nullptr;
  }
  FILE* stream = fdopen(copy, mode);
  if (!stream) {
    Result(pError, LastError());
    close(copy);
    return nullptr;
  }
  Result(pError, 0);
  return stream;
}

FILE* StreamOpen(const char* osPath, const char* mode, int* pError) {
  char closeOnExec[8];
  if (osPath == nullptr || mode == nullptr || snprintf(closeOnExec, sizeof closeOnExec, "%se", mode) >= 8) {
    Result(pError, EINVAL);
    return nullptr;
  }
  errno = 0;
  FILE* stream = fopen(osPath, closeOnExec);
  Result(pError, stream ? 0 : LastError());
  return stream;
}

int StreamWrite(FILE* stream, const void* data, size_t size) {
  if (size == 0) return 0;
  errno = 0;
  return fwrite(data, 1, size, stream) == size ? 0 : LastError();
}

int StreamFlush(FILE* stream) {
  errno = 0;
  return fflush(stream) == 0 ? 0 : LastError();
}

int StreamClose(FILE* stream) {
  errno = 0;
  return fclose(stream) == 0 ? 0 : LastError();
}

// ---- FileFind_c ----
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

}  // namespace vkKernel_n
