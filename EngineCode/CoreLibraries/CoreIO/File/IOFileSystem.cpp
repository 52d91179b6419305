// File-system operations of IOFile on UTF-8 engine names.

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>

#include "CoreDebug/Assert.h"
#include "CoreDebug/DebugPrint.h"
#include "CoreIO/File/IOFile.h"
#include "CoreIO/File/IOFileIterator.h"
#include "CoreString/String.h"
#include "Platform/Kernel/FileLayer.h"

namespace {
constexpr const char* k_Channel = "CoreIO/IOFile";
constexpr const char* k_BackupInfix = ".bak.";
constexpr size_t k_DirectoryLimit = 1000;
// 100 ns units between 1601-01-01 and 1970-01-01.
constexpr int64_t k_FileTimeToUnix = 116444736000000000LL;

// The static lives inside the function so that it is constructed on first use, whichever source
// file asks first.
std::string& LocalAppDataSubfolder() {
  static std::string s_Subfolder;
  return s_Subfolder;
}

// The normalised form of a name shorter than `limit` bytes; false for a missing, empty or longer name.
bool Normalized(const char* name, size_t limit, std::string& out) {
  // The limit counts the terminator, so a limit of 1024 accepts at most 1023 bytes. Normalising
  // only replaces or drops characters, which is why it can work inside the string and then shrink
  // it.
  if (!name || !*name || strlen(name) >= limit) return false;
  out = name;
  out.resize(IOFile::NormalizePath(out.data()));
  return true;
}

// Creates the folder that holds `name`, if it has one.
void CreateParentDirectory(const std::string& name) {
  char parent[IOFile::k_PathSize];
  // GetParentDirectory hands back the whole name when there is no separator. Without the
  // comparison, a plain "a.txt" would become a folder of that name.
  if (IOFile::GetParentDirectory(name.c_str(), parent) && strcmp(parent, name.c_str()) != 0 && *parent)
    IOFile::CreateDirectory(parent);
}

std::string BackupName(const char* name, uint32_t number) {
  return FormatStdString("%s%s%u", name, k_BackupInfix, number);
}

// Last occurrence of ".bak." ignoring case.
const char* FindLastBackupInfix(const char* path) {
  const size_t infixLength = strlen(k_BackupInfix);
  const char* found = nullptr;
  // The scan keeps the last match because a folder in the path may contain the infix too: in
  // "x.bak.1\y.bak.7" only the second one belongs to the file.
  for (const char* p = path; *p; ++p)
    if (strncasecmp(p, k_BackupInfix, infixLength) == 0) found = p;
  return found;
}
}  // namespace

bool IOFile::IsDirectory(const char* name) {
  std::string normalized;
  return Normalized(name, k_PathSize, normalized) && vkKernel_n::IsDirectory(normalized.c_str());
}

bool IOFile::IsDirectoryEmpty(const char* directory) {
  std::string normalized;
  // A name that is missing, empty or too long counts as empty, and so does a folder whose search
  // does not start.
  if (!Normalized(directory, k_PathSize, normalized)) return true;
  vkKernel_n::FileFind_c find;
  for (bool more = find.Start((normalized + "\\*").c_str()); more; more = find.Next())
    if (strcmp(find.Name(), ".") && strcmp(find.Name(), "..")) return false;
  return true;
}

bool IOFile::DeleteDirectoryContents(const char* directory) {
  std::string normalized;
  if (!Normalized(directory, k_PathSize, normalized)) return false;
  // A trailing separator is dropped so that the joins below do not double it. The size test keeps
  // a lone "\" intact.
  if (normalized.size() > 1 && normalized.back() == '\\') normalized.pop_back();
  vkKernel_n::FileFind_c find;
  if (!find.Start((normalized + "\\*").c_str())) return false;
  // Subfolders recurse through DeleteDirectory, which calls back here. Single failures do not stop
  // the loop or change the result, so true means the folder was scanned, not that it is now empty.
  for (bool more = true; more; more = find.Next()) {
    const char* entry = find.Name();
    if (!strcmp(entry, ".") || !strcmp(entry, "..")) continue;
    const std::string path = normalized + "\\" + entry;
    // A link is removed as an entry of this tree; what it points to is left alone.
    if (vkKernel_n::IsDirectory(path.c_str()) && !vkKernel_n::IsSymbolicLink(path.c_str()))
      DeleteDirectory(path.c_str());
    else
      vkKernel_n::DeleteFile(path.c_str());
  }
  return true;
}

bool IOFile::DeleteDirectory(const char* directory) {
  // The contents go first because a folder must be empty to be removed. An entry that could not be
  // deleted therefore shows up as a failure of RemoveDirectory.
  if (!DeleteDirectoryContents(directory)) return false;
  std::string normalized;
  return Normalized(directory, k_PathSize, normalized) && vkKernel_n::RemoveDirectory(normalized.c_str());
}

bool IOFile::Delete(const char* name, uint32_t flags) {
  char resolved[k_PathSize];
  // A name that does not resolve has nothing to delete, which counts as success.
  if (!ResolvePath(resolved, sizeof resolved, name, flags & ~IOFILEFLAG_Write)) return true;
  return vkKernel_n::DeleteFile(resolved);
}

uint32_t IOFile::RemoveStaleTwins(const char* name, uint32_t flags) {
  char resolved[k_PathSize];
  // The name is resolved as for writing, since the twins sit next to the target that a save would
  // write.
  if (!ResolvePath(resolved, sizeof resolved, name, flags | IOFILEFLAG_Write)) return 0;
  return vkKernel_n::RemoveStaleTwins(resolved);
}

int64_t IOFile::GetModifiedTime(const char* name) {
  std::string normalized;
  int64_t seconds = 0;
  if (!Normalized(name, k_PathSize, normalized) || !vkKernel_n::GetModifiedTime(normalized.c_str(), &seconds)) return 0;
  return seconds;
}

bool IOFile::SetModifiedTime(const char* name, uint64_t fileTime) {
  std::string normalized;
  if (!Normalized(name, k_PathSize, normalized)) return false;
  const int64_t unixTicks = static_cast<int64_t>(fileTime) - k_FileTimeToUnix;
  // Division rounds toward zero, so times before 1970 need the correction below. One tick before
  // 1970 gives unixTicks -1, seconds 0 and ticks -1, which become seconds -1 and ticks 9999999,
  // passed on as 999999900 ns. The sub-second part must not be negative.
  int64_t seconds = unixTicks / 10000000;
  int64_t ticks = unixTicks % 10000000;
  if (ticks < 0) {
    ticks += 10000000;
    --seconds;
  }
  return vkKernel_n::SetModifiedTime(normalized.c_str(), seconds, ticks * 100);
}

uint64_t IOFile::GetFreeDiskSpace(const char* name, uint32_t flags) {
  char resolved[k_PathSize];
  if (!ResolvePath(resolved, sizeof resolved, name, flags)) return 0;
  // A name about to be written need not exist yet: ask for the closest existing folder.
  std::string path = resolved;
  // Each pass drops the last component. With only "d" existing, "d\e\f.sav" is tried, then "d\e",
  // then "d". A path without a separator is its own parent, so the equality test ends the loop
  // with 0.
  while (!PathExists(path.c_str())) {
    char parent[k_PathSize];
    if (!GetParentDirectory(path.c_str(), parent) || path == parent) return 0;
    path = *parent ? parent : ".";
  }
  uint64_t bytes = 0;
  return vkKernel_n::GetFreeDiskSpace(path.c_str(), &bytes) ? bytes : 0;
}

uint32_t IOFile::GetBytesPerSector(const char* directory) {
  vkAssertMsg(directory != nullptr, "pDirName != NULL");
  if (!directory) return 0;
  std::string path = directory;
  // Climbs to the closest existing folder. A path that equals its parent, or has an empty one,
  // cannot be shortened further and ends the loop.
  while (!IsDirectory(path.c_str())) {
    char parent[k_PathSize];
    const bool fits = GetParentDirectory(path.c_str(), parent);
    vkAssertMsg(fits, "parentPath != NULL");
    if (!fits || path == parent || !*parent) {
      vkAssertMsg(false, "false");
      break;
    }
    path = parent;
  }
  return vkKernel_n::GetBytesPerSector(path.c_str());
}

namespace {
// Creates missing parents first by recursion: "a\b\c" handles "a", then "a\b", then itself. The
// mode applies only to folders made here; existing ones return early and keep their permissions.
bool CreateDirectoryWithMode(const char* directory, uint32_t mode) {
  std::string name;
  if (!Normalized(directory, k_DirectoryLimit, name)) return false;
  if (name.size() > 1 && name.back() == '\\') name.pop_back();
  const size_t cut = name.rfind('\\');
  // The recursion stops at names with no parent to create: one without a separator, one directly
  // below the root such as "\a", and the leading pair of a network name such as "\\host", where
  // the cut is 1.
  if (cut != std::string::npos && cut > 0 && !(cut == 1 && name[0] == '\\')) {
    if (!CreateDirectoryWithMode(name.substr(0, cut).c_str(), mode)) return false;
  }
  if (vkKernel_n::IsDirectory(name.c_str())) return true;
  int error = 0;
  // EEXIST: made meanwhile by someone else.
  if (vkKernel_n::MakeDirectory(name.c_str(), &error, mode) ||
      (error == EEXIST && vkKernel_n::IsDirectory(name.c_str()))) {
    dbPrint(DB_INFO2, "IOFile", "INFO: Created directory: %s\n", name.c_str());
    return true;
  }
  dbPrint(DB_ERROR, "IOFile", "INFO: Failed to create directory: %s\n", name.c_str());
  return false;
}
}  // namespace

bool IOFile::CreateDirectory(const char* directory) { return CreateDirectoryWithMode(directory, 0777); }

bool IOFile::CreatePrivateDirectory(const char* directory) { return CreateDirectoryWithMode(directory, 0700); }

bool IOFile::GetParentDirectory(const char* path, char* out, size_t outSize) {
  vkAssertMsg(path != nullptr, "path != NULL");
  vkAssertMsg(out != nullptr, "parentDir != NULL");
  if (!path || !out || outSize == 0) return false;
  const char* cut = nullptr;
  // Both separators are accepted because callers may pass names that are not normalised. Comparing
  // bytes is enough in UTF-8, where neither character occurs inside a longer sequence.
  for (const char* p = path; *p; ++p)
    if (*p == '\\' || *p == '/') cut = p;
  // "a\b.txt" gives "a", "a\b\" gives "a\b", "\b" gives an empty text and "b.txt" gives itself.
  // Callers that climb a path must handle the last two cases or they would loop forever.
  const size_t length = cut ? static_cast<size_t>(cut - path) : strlen(path);
  if (length >= outSize) return false;
  memcpy(out, path, length);
  out[length] = 0;
  return true;
}

bool IOFile::GetLocalAppDataFolder(char* out, size_t outSize, bool create) {
  if (!out || outSize == 0) return false;
  std::string folder;
  if (!vkKernel_n::GetUserDataFolder(folder)) return false;
  const std::string& subfolder = LocalAppDataSubfolder();
  // Only a missing separator is added here. If both parts bring one, NormalizePath below folds the
  // pair into a single separator.
  if (!subfolder.empty() && folder.back() != '/' && folder.back() != '\\' && subfolder[0] != '/' &&
      subfolder[0] != '\\')
    folder += '\\';
  folder += subfolder;
  folder.resize(NormalizePath(folder.data()));
  // Checked before anything is written or created, so a buffer that is too small stays untouched
  // and no folder appears. The result of the creation is not passed on: true means that the name
  // was delivered.
  if (folder.size() >= outSize) return false;
  memcpy(out, folder.c_str(), folder.size() + 1);
  if (create) CreatePrivateDirectory(out);  // per-user data: the owner's alone
  return true;
}

void IOFile::SetLocalAppDataSubfolder(const char* text) { LocalAppDataSubfolder() = text ? text : ""; }

bool IOFile::Copy(const char* source, const char* destination) {
  std::string from, to;
  if (!Normalized(source, k_PathSize, from) || !Normalized(destination, k_PathSize, to)) return false;
  // The destination's folder must exist before the kernel layer can place a file in it.
  CreateParentDirectory(to);
  return vkKernel_n::CopyFile(from.c_str(), to.c_str());
}

bool IOFile::Move(const char* source, const char* destination) {
  std::string from, to;
  if (!Normalized(source, k_PathSize, from) || !Normalized(destination, k_PathSize, to)) return false;
  CreateParentDirectory(to);
  return vkKernel_n::MoveFile(from.c_str(), to.c_str());
}

bool IOFile::CreateHardLink(const char* newName, const char* existing) {
  std::string link, target;
  if (!Normalized(newName, k_PathSize, link) || !Normalized(existing, k_PathSize, target)) return false;
  // A hard link cannot be made over an existing name, so an old file is removed first. A folder of
  // that name is left alone.
  if (vkKernel_n::PathExists(link.c_str()) && !vkKernel_n::IsDirectory(link.c_str()))
    vkKernel_n::DeleteFile(link.c_str());
  CreateParentDirectory(link);
  return vkKernel_n::HardLink(link.c_str(), target.c_str());
}

void* IOFile::ReadWholeFile(const char* name, uint64_t* pSize, uint32_t flags) {
  if (pSize) *pSize = 0;
  IOFile file;
  // Only the Absolute bit is taken from the caller, so stray Write or Truncate flags cannot change
  // the file being read.
  if (!file.Open(name, (flags & IOFILEFLAG_Absolute) | IOFILEFLAG_Read)) return nullptr;
  const uint64_t size = file.GetSize();
  if (file.HasFailed() || size == 0 || size >= 0xFFFFFFFFu) return nullptr;
  void* block = file.ReadAllocated(size);  // a short read gives no block
  if (block && pSize) *pSize = size;
  return block;
}

void IOFile::FreeFileData(void* block) { free(block); }

bool IOFile::WriteWholeFile(const char* name, const void* data, uint64_t size) {
  if (size && !data) return false;
  IOFile file;
  if (!file.Open(name, IOFILEFLAG_Write | IOFILEFLAG_Truncate)) return false;
  bool ok = true;
  for (uint64_t done = 0; done < size && ok;) {
    // Write takes a 32-bit count, so larger data goes out in pieces of at most 1 GiB: 2.5 GiB
    // becomes 1, 1 and 0.5. A short piece ends the loop through ok, and size 0 skips it, leaving
    // an empty file.
    const uint32_t chunk = static_cast<uint32_t>(std::min<uint64_t>(size - done, 1u << 30));
    ok = file.Write(static_cast<const uint8_t*>(data) + done, chunk) == chunk;
    done += chunk;
  }
  // Close reports a failed write too.
  return file.Close() && ok;
}

uint32_t IOFile::FindHighestBackup(const char* name) {
  if (!name || !*name) return 0;
  uint32_t highest = 0;
  IOFileIterator iterator;
  // For "save.dat" the pattern is "save.dat.bak.*". The Absolute flag makes the iterator use it as
  // given instead of trying the search paths.
  if (!iterator.SetPattern((std::string(name) + k_BackupInfix + "*").c_str(), IOFILEFLAG_Absolute)) return 0;
  while (iterator.Next()) {
    const char* infix = FindLastBackupInfix(iterator.GetPath());
    if (!infix) continue;
    // Numbers are compared by value because the entries come in byte order, where ".bak.10"
    // precedes ".bak.2". A suffix without leading digits parses as 0 and never counts, which
    // leaves 0 free to mean that there is no backup.
    const unsigned long number = strtoul(infix + strlen(k_BackupInfix), nullptr, 10);
    if (number > highest && number <= UINT32_MAX) highest = static_cast<uint32_t>(number);
  }
  return highest;
}

bool IOFile::CreateBackup(const char* name) {
  if (!Exists(name, 0)) return true;
  // The new number is one above the highest, so the first backup is 1 and gaps left by deleted
  // ones are not refilled. RestoreBackup and DeleteBackup rely on this to find the newest.
  const std::string backup = BackupName(name, FindHighestBackup(name) + 1);
  if (Copy(name, backup.c_str())) return true;
  dbPrint(DB_WARNING, k_Channel, "Failed to create backup %s of file %s", backup.c_str(), name);
  return false;
}

bool IOFile::RestoreBackup(const char* name) {
  const uint32_t highest = FindHighestBackup(name);
  if (highest == 0) return false;
  const std::string backup = BackupName(name, highest);
  // The backup is moved, not copied, so restoring uses it up and a second call takes the next
  // lower number.
  if (Move(backup.c_str(), name)) return true;
  dbPrint(DB_WARNING, k_Channel, "Failed to restore backup %s of file %s", backup.c_str(), name);
  return false;
}

bool IOFile::DeleteBackup(const char* name) {
  const uint32_t highest = FindHighestBackup(name);
  if (highest == 0) return false;
  const std::string backup = BackupName(name, highest);
  if (Delete(backup.c_str(), 0)) return true;
  dbPrint(DB_WARNING, k_Channel, "Failed to delete backup %s of file %s", backup.c_str(), name);
  return false;
}

bool LoadFromFile(String& text, const char* fileName, bool absolute) {
  IOFile file;
  if (!file.Open(fileName, IOFILEFLAG_Read | (absolute ? static_cast<uint32_t>(IOFILEFLAG_Absolute) : 0u)))
    return false;
  const uint64_t size = file.GetSize();
  if (file.HasFailed() || size >= 0xFFFFFFFFu) return false;
  // The bytes are gathered in a separate string so that the caller's text changes only after a
  // full read. Unlike ReadWholeFile, an empty file succeeds here and gives an empty text.
  std::string bytes(size, '\0');
  // A short read leaves the text as it was.
  if (size && file.Read(bytes.data(), static_cast<uint32_t>(size)) != size) return false;
  text = String(std::move(bytes));
  return true;
}
