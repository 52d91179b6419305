#pragma once
// File handles and file-system calls on engine paths ('\' or '/' separators,
// case-insensitive lookup of existing components, see PathLookup.h).
//
// Handles are POSIX descriptors opened O_CLOEXEC. Share modes are flock locks
// taken without blocking on every open: an exclusive open holds LOCK_EX, any
// other open LOCK_SH, so an exclusive open conflicts with every other open of
// the file, in this process too (each open has its own lock). A conflict fails
// the open with k_FileInUseError and leaves the file untouched.
//
// Errors are values: a failing call reports its OS error code through `pError`
// (0 on success) or returns it; callers never read errno.
//
// Durability: write-through handles use O_DSYNC; FileSync is fsync; the moves fsync
// the folders they change. CopyFile and FileReplacement_c write a twin of their own
// beside the target, fsync it, rename it over the target and fsync the folder, so the
// target is whole at every moment, a kill included: the old file or the new one.

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace vkKernel_n {

enum FileOpenFlags_e : uint32_t {
  e_FileRead = 0x1,           // read access; without e_FileWrite the file must exist
  e_FileWrite = 0x2,          // write access; opens or creates the file
  e_FileTruncate = 0x4,       // with e_FileWrite: the file starts empty
  e_FileAppend = 0x8,         // with e_FileWrite: every write goes to the end
  e_FileWriteThrough = 0x10,  // with e_FileWrite: each write reaches the disk before it returns
  e_FileExclusive = 0x20,     // no other open of the file at the same time
  e_FileRandomAccess = 0x40,  // random-access hint instead of sequential
};

constexpr int k_FileInvalidHandle = -1;
// Error code of an open that conflicts with the share mode of another open.
constexpr int k_FileInUseError = EBUSY;
// Sector size reported for every volume.
constexpr uint32_t k_FileBytesPerSector = 512;

// Opens an engine path; the descriptor, or k_FileInvalidHandle with the error code in `pError`.
// Folders are refused (EISDIR).
int FileOpen(const char* path, uint32_t flags, int* pError = nullptr);
// False when close reports an error.
bool FileClose(int fd, int* pError = nullptr);

// Transfers retry until all bytes moved, the end of the file, or an error: -1 when nothing
// moved, else the count. `pError` is 0, or the error that ended the transfer early.
int64_t FileRead(int fd, void* buffer, uint32_t count, int* pError = nullptr);
int64_t FileWrite(int fd, const void* buffer, uint32_t count, int* pError = nullptr);
// Positioned transfers (pread/pwrite); the file position is not changed.
int64_t FileReadAt(int fd, void* buffer, uint32_t count, uint64_t offset, int* pError = nullptr);
int64_t FileWriteAt(int fd, const void* buffer, uint32_t count, uint64_t offset, int* pError = nullptr);
// FileWriteAt of `head` then `body`, one behind the other, in one request where the
// system moves them whole (pwritev); the count of both together as FileWriteAt gives it.
int64_t FileWriteAt(int fd, const void* head, uint32_t headCount, const void* body, uint32_t bodyCount, uint64_t offset,
                    int* pError = nullptr);

// Reads the file at `path` from its start into `buffer`, at most `count` bytes, as one
// open for reading that ends at once: the open, its shared share-mode lock (a file that
// another open holds exclusively is in use, k_FileInUseError), the reads and the close,
// and no other call (no stat: a folder fails its read with EISDIR). The name as given is
// opened first; only a name not found that way is looked up ignoring case. Reading stops
// at the first short read, the end of a regular file. The bytes read (fewer than `count`
// exactly when the file ended before), or -1 with the error in `pError`.
int64_t FileReadStart(const char* path, void* buffer, uint64_t count, int* pError = nullptr);

// origin 0 start, 1 current, 2 end; the new position or -1.
int64_t FileSeek(int fd, int64_t offset, int origin, int* pError = nullptr);
int64_t FileTell(int fd, int* pError = nullptr);
// The size, or -1.
int64_t FileGetSize(int fd, int* pError = nullptr);
bool FileSetSize(int fd, uint64_t size, int* pError = nullptr);
// Reserves disk blocks for the first `size` bytes (posix_fallocate); may grow the file.
bool FileReserve(int fd, uint64_t size, int* pError = nullptr);
// fsync of the file's data and metadata.
bool FileSync(int fd, int* pError = nullptr);
// fdatasync: the file's data and what is needed to read it back (its size), not its times.
bool FileDataSync(int fd, int* pError = nullptr);
// Starts the write-out of the file's dirty pages in [offset, offset + size) (size 0:
// to the end) without waiting for it (sync_file_range): a later sync finds less to
// wait for. Makes nothing durable by itself.
bool FileStartWriteback(int fd, uint64_t offset, uint64_t size, int* pError = nullptr);
// The error says the file system or a limit has no room (ENOSPC, EDQUOT, EFBIG).
bool IsNoSpaceError(int error);

bool PathExists(const char* path);
bool IsDirectory(const char* path);
// The entry itself is a symbolic link (not followed).
bool IsSymbolicLink(const char* path);
// Removes a file (not a folder).
bool DeleteFile(const char* path, int* pError = nullptr);
// Removes the twins a killed process left of `target`: the files beside it that a
// FileReplacement_c or CopyFile of it writes before the rename (`<name>.tmp.vk~XXXXXX`,
// `.<name>.tmp.vk~XXXXXX`, a long name cut to fit), and only names with that mark: a
// person's `<name>.tmp.backup` stays. Only while nothing else writes `target`. The number removed.
uint32_t RemoveStaleTwins(const char* target);
// Removes an empty folder.
bool RemoveDirectory(const char* path, int* pError = nullptr);
// Creates one folder; its parent must exist (EEXIST when the name is taken).
// `mode` is taken less the umask.
bool MakeDirectory(const char* path, int* pError = nullptr, uint32_t mode = 0777);
// Copies contents, permission bits and modification time, replacing `dst` in one step (see
// above). Copying a file onto itself is EINVAL; a `dst` open elsewhere is k_FileInUseError.
bool CopyFile(const char* src, const char* dst, int* pError = nullptr);
// Renames `src` over `dst` (replacing it), copying across volumes; then fsyncs the folders.
bool MoveFile(const char* src, const char* dst, int* pError = nullptr);
// Like MoveFile on one volume, but fails (EEXIST) instead of replacing an existing target.
bool MoveFileNoReplace(const char* src, const char* dst, int* pError = nullptr);
// `newName` becomes a hard link to `existing`.
bool HardLink(const char* newName, const char* existing, int* pError = nullptr);
// fsync of a folder, so entries made or renamed in it persist.
bool SyncDirectory(const char* path, int* pError = nullptr);
// fsync of the folder that holds `path`.
bool SyncParentDirectory(const char* path, int* pError = nullptr);

// Modification time in seconds and nanoseconds since 1970-01-01 UTC.
bool GetModifiedTime(const char* path, int64_t* pSeconds, int64_t* pNanoseconds = nullptr, int* pError = nullptr);
bool SetModifiedTime(const char* path, int64_t seconds, int64_t nanoseconds, int* pError = nullptr);
// Bytes available to the calling user on the volume that holds `path` (statvfs); false on failure.
bool GetFreeDiskSpace(const char* path, uint64_t* pBytes, int* pError = nullptr);
// k_FileBytesPerSector for an existing path, 0 otherwise.
uint32_t GetBytesPerSector(const char* path);
// $XDG_DATA_HOME, else $HOME/.local/share; false when neither is set.
bool GetUserDataFolder(std::string& folder);

// A secure save: a file's replacement is written to a twin of its own and put in place
// of the file in one step. The twin, "<target>.tmp.vk~XXXXXX" in the target's folder (a name
// too long for that keeps a cut of it and a digest of the whole, within NAME_MAX), is
// created exclusively, so concurrent saves of one file never share a twin; the last
// Commit wins and the target is whole throughout. An unfinished save is abandoned on
// destruction: its twin is removed, the target is untouched.
class FileReplacement_c {
 public:
  FileReplacement_c() = default;
  ~FileReplacement_c() { Abandon(); }
  FileReplacement_c(const FileReplacement_c&) = delete;
  FileReplacement_c& operator=(const FileReplacement_c&) = delete;

  // Creates the twin, open with `flags` as for FileOpen (e_FileTruncate has no effect), with
  // the target's permission bits when the target exists. With `copyTarget` the twin starts
  // as a copy of the target, which must exist, positioned at its end. A running save is
  // abandoned first. 0 or the error code.
  int Start(const char* target, uint32_t flags, bool copyTarget);
  bool IsActive() const { return m_hFile != k_FileInvalidHandle; }
  int Handle() const { return m_hFile; }
  // The twin's engine name; "<target>.tmp" while no twin exists.
  const std::string& TwinName() const { return m_sTwin; }
  // fsyncs and closes the twin, renames it over the target and fsyncs the folder. 0 or the
  // error code; a failure before the rename removes the twin and leaves the target as it was.
  int Commit();
  // Closes and removes the twin; the target is untouched.
  void Abandon();
  // The twin's handle, which this object then forgets (the twin stays on disk).
  int ReleaseHandle();

 private:
  int m_hFile = k_FileInvalidHandle;
  std::string m_sTwin;
  std::string m_sOsTwin;
  std::string m_sOsTarget;
};

// stdio streams for writers that print. A stream over a duplicate of `fd` (the caller keeps
// `fd`); null with the error in `pError` on failure.
FILE* FileOpenStream(int fd, const char* mode, int* pError = nullptr);
// A stream on an OS path (no engine-path look-up), opened as fopen opens it with
// `mode` (at most 6 characters), close-on-exec; null with the error in `pError`.
FILE* StreamOpen(const char* osPath, const char* mode, int* pError = nullptr);
// 0 when all bytes were taken, else the error code.
int StreamWrite(FILE* stream, const void* data, size_t size);
int StreamFlush(FILE* stream);
// Closes the stream in any case; 0 or the error code.
int StreamClose(FILE* stream);

// Entries of one folder whose names match a wildcard pattern ("dir\*.bak.*"), in byte order.
// "." and ".." are listed like any entry when the pattern matches them.
class FileFind_c {
 public:
  // Lists the matches; false when the folder cannot be read or nothing matches.
  bool Start(const char* pattern);
  // Moves to the next match; false at the end.
  bool Next();
  const char* Name() const { return m_nIndex < m_Names.size() ? m_Names[m_nIndex].c_str() : ""; }
  void Close();

 private:
  std::vector<std::string> m_Names;
  size_t m_nIndex = 0;
};

}  // namespace vkKernel_n
