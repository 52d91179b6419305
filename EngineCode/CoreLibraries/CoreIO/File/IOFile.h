#pragma once
// The engine's file stream: an IOBase over one open file, plus the engine's
// file-name rules and file-system operations on UTF-8 names.
//
// Names use '\' (NormalizePath turns '/' into '\'); the kernel layer maps them to
// the OS and finds existing components ignoring case. Relative names are looked
// up under the search paths, in order. Opening for writing creates the parent
// folders. A Secure save writes a twin of its own, "<name>.tmp.vk~XXXXXX", made with
// the target's permission bits, and replaces the target with it on Close, only
// when no write failed; the target changes at no other moment. Concurrent Secure
// saves of one file each write their own twin; the last to close wins.
//
// Durability: a Secure save fsyncs the twin before it is closed, renames it over
// the target and fsyncs the folder; WriteThrough opens write with O_DSYNC; Copy
// and CreateBackup write a twin, fsync it and rename it into place, so a kill
// never leaves a partial copy or backup; Move fsyncs the folders it changes.

#include <cstddef>
#include <cstdint>
#include <string>

#include "CoreIO/File/IOBase.h"
#include "Platform/Kernel/FileLayer.h"

class IONotReallyMapping;
class String;

enum IOFileFlags_e : uint32_t {
  IOFILEFLAG_Read = 0x100,
  IOFILEFLAG_Write = 0x200,
  IOFILEFLAG_Truncate = 0x400,
  IOFILEFLAG_RandomAccess = 0x800,
  IOFILEFLAG_Absolute = 0x2000,
  IOFILEFLAG_Secure = 0x4000,
  IOFILEFLAG_WriteThrough = 0x8000,
  IOFILEFLAG_Append = 0x10000,
  IOFILEFLAG_Exclusive = 0x20000,
  IOFILEFLAG_Backup = 0x40000,
  IOFILEFLAG_KeepBackup = IOFILEFLAG_Backup,  // the name the resource database uses
  IOFILEFLAG_AtomicUpdate = 0x1000000,
};

class IOFile : public IOBase {
 public:
  static constexpr int k_InvalidHandle = -1;
  // Longest name `Open` resolves, terminator included.
  static constexpr size_t k_OpenPathSize = 1019;
  static constexpr size_t k_PathSize = 1024;

  IOFile() = default;
  ~IOFile() override;
  IOFile(const IOFile&) = delete;
  IOFile& operator=(const IOFile&) = delete;

  // Opens `name` with IOFILEFLAG_* flags (Read and/or Write required); an open file is
  // closed first. `pError` receives the OS error code of a failed open; another open
  // that conflicts with the share mode gives the file-in-use code (EBUSY).
  bool Open(const char* name, uint32_t flags, int* pError = nullptr);
  // False only when a Secure save (or, for a plain write, an earlier write) failed.
  bool Close();
  // The OS error code of the first failed open, write, size change or Secure commit
  // since the last open (kept after Close); 0 when none came.
  int GetLastError() const { return m_nLastError; }
  bool IsOpen() const { return m_hFile != k_InvalidHandle; }
  // The resolved name of the open file (the target, in Secure mode).
  const std::string& GetFileName() const { return m_sSecureFileName; }

  uint64_t ReadToStream(IOBase& dest, uint64_t count) override;
  uint32_t Read(void* dest, uint32_t count) override;
  uint64_t WriteFromStream(IOBase& source, uint64_t count) override;
  uint32_t Write(const void* source, uint32_t count) override;
  uint64_t GetSize() override;
  // Growing reserves the disk space; the position ends at `size`.
  bool SetSize(uint64_t size) override;
  uint64_t GetPos() override;
  bool Seek(int64_t offset, int origin) override;

  // Transfers at an explicit offset; a short transfer sets the failed flag. The position
  // afterwards is the end of the transferred range.
  uint32_t ReadAt(void* dest, uint64_t offset, uint32_t count);
  // `pError` receives the OS error code of a short write (0 when none came).
  uint32_t WriteAt(const void* source, uint64_t offset, uint32_t count, int* pError = nullptr);
  // ReadAt and WriteAt that leave the position as it is: for a file that several
  // threads read and write at offsets of their own, where it means nothing.
  uint32_t ReadAtOnly(void* dest, uint64_t offset, uint32_t count);
  uint32_t WriteAtOnly(const void* source, uint64_t offset, uint32_t count, int* pError = nullptr);
  // WriteAtOnly of `head` followed by `body` in one request; the bytes written of both.
  uint32_t WriteAtOnly(const void* head, uint32_t headCount, const void* body, uint32_t bodyCount, uint64_t offset,
                       int* pError = nullptr);
  // Brings the written data (and the size) to the disk: fdatasync. False for a closed
  // file; `pError` receives the OS error code of a failed sync (0 for a closed file).
  bool SyncData(int* pError = nullptr);
  // Starts writing the file's written data to the disk without waiting (see
  // vkKernel_n::FileStartWriteback); false for a closed file.
  bool StartWriteback();

  // Reads `size` bytes at `offset` into `target` (emptied first, keeping its block) and
  // records the offset there; the target's position stays 0. Fails, leaving the target
  // empty, for a closed file, a region of 4 GiB or more, or fewer bytes than asked.
  bool MapRegion(IONotReallyMapping* target, uint64_t offset, uint64_t size);
  // A new region read that way, or none.
  IONotReallyMapping* NewMappedRegion(uint64_t offset, uint64_t size);

  // The handle, which this file then forgets (flags cleared, nothing closed).
  int ReleaseHandle();
  // Adopts an open handle; sets the readable and writable bits for Read and Write.
  void AttachHandle(int handle, const char* name, uint32_t flags);

  // Names. NormalizePath works in place and returns the new length: '/' becomes '\',
  // runs of separators one '\', except that a leading pair stays (network names).
  static size_t NormalizePath(char* text);
  static bool ResolvePath(char* out, size_t outSize, const char* name, uint32_t flags);
  static bool Exists(const char* name, uint32_t flags);
  static bool PathExists(const char* name);

  // Search paths: filled at start-up, read without a lock afterwards.
  static bool AddSearchPath(const char* path);
  static void ClearSearchPaths();
  static uint32_t GetSearchPathCount();
  // Empty text for an index out of range.
  static const char* GetSearchPath(uint32_t index);

  // File-system operations (IOFileSystem.cpp).
  static bool IsDirectory(const char* name);
  static bool IsDirectoryEmpty(const char* directory);
  // Deletes everything below `directory`; symbolic links are removed, never followed.
  static bool DeleteDirectoryContents(const char* directory);
  static bool DeleteDirectory(const char* directory);
  static bool Delete(const char* name, uint32_t flags = 0);
  // Removes the twins that Secure saves and copies of `name` left behind when
  // their process was killed (vkKernel_n::RemoveStaleTwins); only while nothing
  // writes `name`. The number removed.
  static uint32_t RemoveStaleTwins(const char* name, uint32_t flags = 0);
  // Seconds since 1970-01-01 UTC; 0 when unknown.
  static int64_t GetModifiedTime(const char* name);
  // `fileTime`: 100 ns units since 1601-01-01 UTC.
  static bool SetModifiedTime(const char* name, uint64_t fileTime);
  static uint64_t GetFreeDiskSpace(const char* name, uint32_t flags);
  static uint32_t GetBytesPerSector(const char* directory);
  static bool CreateDirectory(const char* directory);
  // As CreateDirectory; the folders it makes are the owner's alone (0700).
  static bool CreatePrivateDirectory(const char* directory);
  // The part of `path` before its last separator (all of it without one); false when it
  // does not fit `outSize` bytes.
  static bool GetParentDirectory(const char* path, char* out, size_t outSize);
  template <size_t N>
  static bool GetParentDirectory(const char* path, char (&out)[N]) {
    return GetParentDirectory(path, out, N);
  }
  static bool GetLocalAppDataFolder(char* out, size_t outSize, bool create);
  static void SetLocalAppDataSubfolder(const char* text);
  static bool Copy(const char* source, const char* destination);
  static bool Move(const char* source, const char* destination);
  static bool CreateHardLink(const char* newName, const char* existing);
  // A malloc block with the whole file (free with FreeFileData) and its size in `pSize`;
  // none for a missing or empty file, one of 4 GiB - 1 bytes or more, or a short read.
  static void* ReadWholeFile(const char* name, uint64_t* pSize, uint32_t flags = 0);
  static void FreeFileData(void* block);
  // Creates or replaces the file; false when it does not open or not every byte was written.
  static bool WriteWholeFile(const char* name, const void* data, uint64_t size);
  // "<prefix> <local %Y-%m-%d (%H%M)> <frame number>.txt"
  static String MakeDatedFileName(const char* prefix);
  static uint32_t FindHighestBackup(const char* name);
  static bool CreateBackup(const char* name);
  static bool RestoreBackup(const char* name);
  static bool DeleteBackup(const char* name);

 private:
  bool OpenResolved(const char* name, const char* resolved, uint32_t flags, int* pError);

  std::string m_sSecureFileName;
  int m_hFile = k_InvalidHandle;
  int m_nLastError = 0;
  // The twin of a Secure save; its handle is m_hFile.
  vkKernel_n::FileReplacement_c m_Replacement;
};

// Replaces `text` by a whole file's bytes; false (text unchanged) when the file
// cannot be opened or read in full.
bool LoadFromFile(String& text, const char* fileName, bool absolute = false);
