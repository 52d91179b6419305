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
// Durability: write-through handles use O_DSYNC; FileSync is fsync; MoveFile and
// ReplaceFile fsync the folders they change; CopyFile fsyncs the copy.
// Failing calls leave errno set.

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

namespace kernel_n {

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
bool FileClose(int fd);

// Transfers retry until all bytes moved, the end of the file, or an error (-1).
int64_t FileRead(int fd, void* buffer, uint32_t count);
int64_t FileWrite(int fd, const void* buffer, uint32_t count);
// Positioned transfers (pread/pwrite); the file position is not changed.
int64_t FileReadAt(int fd, void* buffer, uint32_t count, uint64_t offset);
int64_t FileWriteAt(int fd, const void* buffer, uint32_t count, uint64_t offset);

// origin 0 start, 1 current, 2 end; the new position or -1.
int64_t FileSeek(int fd, int64_t offset, int origin);
int64_t FileTell(int fd);
int64_t FileGetSize(int fd);
bool FileSetSize(int fd, uint64_t size);
// Reserves disk blocks for the first `size` bytes (posix_fallocate); may grow the file.
bool FileReserve(int fd, uint64_t size);
// fsync of the file's data and metadata.
bool FileSync(int fd);

bool PathExists(const char* path);
bool IsDirectory(const char* path);
// The entry itself is a symbolic link (not followed).
bool IsSymbolicLink(const char* path);
// Removes a file (not a folder).
bool DeleteFile(const char* path);
// Removes an empty folder.
bool RemoveDirectory(const char* path);
// Creates one folder; its parent must exist.
bool MakeDirectory(const char* path);
// Copies contents, permission bits and modification time, replacing `dst`; the copy is fsynced.
bool CopyFile(const char* src, const char* dst);
// Renames `src` over `dst` (replacing it), copying across volumes; then fsyncs the folders.
bool MoveFile(const char* src, const char* dst);
// Like MoveFile on one volume, but fails (EEXIST) instead of replacing an existing target.
bool MoveFileNoReplace(const char* src, const char* dst);
// `newName` becomes a hard link to `existing`.
bool HardLink(const char* newName, const char* existing);
// fsync of a folder, so entries made or renamed in it persist.
bool SyncDirectory(const char* path);
// fsync of the folder that holds `path`.
bool SyncParentDirectory(const char* path);

// Modification time in seconds and nanoseconds since 1970-01-01 UTC.
bool GetModifiedTime(const char* path, int64_t* pSeconds, int64_t* pNanoseconds = nullptr);
bool SetModifiedTime(const char* path, int64_t seconds, int64_t nanoseconds);
// Bytes available to the calling user on the volume that holds `path` (statvfs); false on failure.
bool GetFreeDiskSpace(const char* path, uint64_t* pBytes);
// k_FileBytesPerSector for an existing path, 0 otherwise.
uint32_t GetBytesPerSector(const char* path);
// $XDG_DATA_HOME, else $HOME/.local/share; false when neither is set.
bool GetUserDataFolder(std::string& folder);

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

}  // namespace kernel_n
