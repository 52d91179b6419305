/*
 * Reads and writes files through the vkKernel_n layer, with one handle per IOFile. Open turns a
 * name into a path with ResolvePath, which tries the search paths shared by all files;
 * OpenResolved then opens that path directly or, for secure writing, works on a twin that takes
 * the target's place only in Close. Short transfers set the failed bit, and m_nLastError keeps the
 * first error number since the last open. Close judges a written file by that bit, so its result
 * is what tells whether the save worked.
 */
#include "CoreIO/File/IOFile.h"

#include <cerrno>
#include <cstring>

#include "CoreDebug/Assert.h"
#include "CoreDebug/DebugPrint.h"
#include "CoreDebug/dbConfig.h"
#include "CoreIO/File/IOMapping.h"
#include "Platform/Kernel/FileLayer.h"

namespace {
constexpr const char* k_Channel = "CoreIO/IOFile";
// A stored path has at most 299 characters and perhaps an added separator, and a name at most 699,
// so a joined name stays within 999.
constexpr size_t k_SearchPathLimit = 300;
constexpr size_t k_SearchNameLimit = 700;

std::vector<std::string>& SearchPaths() {
  // Built on the first call, so the list is ready even for code that runs during static
  // initialisation.
  static std::vector<std::string> s_Paths;
  return s_Paths;
}

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// Normalises `text` from its second character on, as search paths and joined names are.
void NormalizeTail(std::string& text) {
  if (text.size() < 2) return;
  // The first character is left as it is, so a leading double separator survives: the second one
  // counts as the start of the tail. The result can only get shorter, and the string is cut to the
  // new length.
  text.resize(1 + IOFile::NormalizePath(text.data() + 1));
}

// Creates the folder that holds a normalised name, if it has one.
void CreateParentOf(const char* name) {
  const char* cut = strrchr(name, '\\');
  if (!cut) cut = strrchr(name, '/');
  if (!cut || cut == name) return;
  IOFile::CreateDirectory(std::string(name, cut).c_str());
}

// The search paths' look-up of a file to read, for the debug settings.
bool ResolveForReading(const char* name, std::string& path) {
  char buffer[IOFile::k_PathSize];
  if (!IOFile::ResolvePath(buffer, sizeof buffer, name, IOFILEFLAG_Read)) return false;
  path = buffer;
  return true;
}

uint32_t KernelFlags(uint32_t flags) {
  uint32_t k = 0;
  if (flags & IOFILEFLAG_Read) k |= vkKernel_n::e_FileRead;
  // Truncate, Append and WriteThrough count only together with Write, so a file opened just for
  // reading is not cut even if Truncate is passed.
  if (flags & IOFILEFLAG_Write) {
    k |= vkKernel_n::e_FileWrite;
    if (flags & IOFILEFLAG_Truncate) k |= vkKernel_n::e_FileTruncate;
    if (flags & IOFILEFLAG_Append) k |= vkKernel_n::e_FileAppend;
    if (flags & IOFILEFLAG_WriteThrough) k |= vkKernel_n::e_FileWriteThrough;
  }
  if (flags & IOFILEFLAG_Exclusive) k |= vkKernel_n::e_FileExclusive;
  if (flags & IOFILEFLAG_RandomAccess) k |= vkKernel_n::e_FileRandomAccess;
  return k;
}
}  // namespace

// The result is lost here, and a secure file is still committed. Code that must know whether a
// save worked has to call Close itself.
IOFile::~IOFile() { Close(); }

// Works in place, since the write index never passes the read index. Runs of separators shrink to
// one backslash, so a//b/c becomes a\b\c, and a closing separator is kept. Returns the new length.
size_t IOFile::NormalizePath(char* text) {
  if (!text) return 0;
  size_t read = 0;
  size_t write = 0;
  bool previousSeparator = false;
  // Two leading separators stay, as a network share name needs them; further ones directly after
  // them are dropped.
  if (IsSeparator(text[0]) && IsSeparator(text[1])) {
    text[0] = text[1] = '\\';
    read = write = 2;
    previousSeparator = true;
  }
  for (; text[read]; ++read) {
    const char c = text[read];
    if (IsSeparator(c)) {
      if (previousSeparator) continue;
      text[write++] = '\\';
      previousSeparator = true;
    } else {
      text[write++] = c;
      previousSeparator = false;
    }
  }
  text[write] = 0;
  return write;
}

// The search paths are tried in the order they were added, for writing too: a name that exists
// under one of them is written there. Otherwise a read falls back to the name as given and must
// find it, while a write takes the name as given and creates its folder.
bool IOFile::ResolvePath(char* out, size_t outSize, const char* name, uint32_t flags) {
  if (!out || outSize == 0 || !name || !*name) return false;
  const size_t length = strlen(name);
  if (!(flags & IOFILEFLAG_Absolute) && !SearchPaths().empty()) {
    if (length >= k_SearchNameLimit) return false;
    for (const std::string& path : SearchPaths()) {
      std::string joined = path + name;
      NormalizeTail(joined);
      // A joined name too long for the caller's buffer is passed over like one that does not
      // exist.
      if (joined.size() < outSize && PathExists(joined.c_str())) {
        memcpy(out, joined.c_str(), joined.size() + 1);
        return true;
      }
    }
    // The added Absolute flag skips the search on the second pass, so this recurses once at most.
    if (!(flags & IOFILEFLAG_Write)) return ResolvePath(out, outSize, name, flags | IOFILEFLAG_Absolute);
    if (length >= outSize) return false;
    memcpy(out, name, length + 1);
    NormalizePath(out);
    CreateParentOf(out);
    return true;
  }
  if (length >= outSize || length >= k_PathSize) return false;
  memcpy(out, name, length + 1);
  NormalizePath(out);
  if (flags & IOFILEFLAG_Write) {
    CreateParentOf(out);
    return true;
  }
  return PathExists(out);
}

bool IOFile::Exists(const char* name, uint32_t flags) {
  if (!name || !*name) return false;
  char buffer[k_PathSize];
  // Write is masked out so that merely asking for a file creates no folders.
  if (!(flags & IOFILEFLAG_Absolute)) return ResolvePath(buffer, sizeof buffer, name, flags & ~IOFILEFLAG_Write);
  const size_t length = strlen(name);
  if (length >= 1020) return false;
  memcpy(buffer, name, length + 1);
  NormalizePath(buffer);
  return PathExists(buffer);
}

bool IOFile::PathExists(const char* name) { return name && *name && vkKernel_n::PathExists(name); }

bool IOFile::AddSearchPath(const char* path) {
  if (!path || !*path || strlen(path) >= k_SearchPathLimit) return false;
  // The debug settings below this layer are read through the search paths too.
  dbSetFileResolver(&ResolveForReading);
  std::string stored = path;
  // The closing separator lets ResolvePath join path and name by plain appending: data/maps and
  // a.bin give data\maps\a.bin.
  if (!IsSeparator(stored.back())) stored += '\\';
  NormalizeTail(stored);
  SearchPaths().push_back(stored);
  return true;
}

void IOFile::ClearSearchPaths() { SearchPaths().clear(); }

uint32_t IOFile::GetSearchPathCount() { return static_cast<uint32_t>(SearchPaths().size()); }

const char* IOFile::GetSearchPath(uint32_t index) {
  // The pointer holds only until the list changes. An index past the end gives an empty string,
  // not null.
  return index < SearchPaths().size() ? SearchPaths()[index].c_str() : "";
}

bool IOFile::Open(const char* name, uint32_t flags, int* pError) {
  vkAssertMsg((flags & (IOFILEFLAG_Read | IOFILEFLAG_Write)) != 0,
              "AnyBitsSet( nFlags, ( IOFILEFLAG_Read | IOFILEFLAG_Write ))");
  vkAssertMsg(!((flags & IOFILEFLAG_Secure) && (flags & IOFILEFLAG_AtomicUpdate)),
              "IOFILEFLAG_Secure and IOFILEFLAG_AtomicUpdate together");
  if (pError) *pError = 0;
  if (!name || !*name) return false;
  char resolved[k_OpenPathSize];
  // This comes before OpenResolved closes the current file, so a name that is not found leaves
  // that file open and usable.
  if (!ResolvePath(resolved, sizeof resolved, name, flags)) {
    if (pError) *pError = ENOENT;
    return false;
  }
  return OpenResolved(name, resolved, flags, pError);
}

bool IOFile::OpenResolved(const char* name, const char* resolved, uint32_t flags, int* pError) {
  Close();
  m_nLastError = 0;
  // Close has just cleared the flags. The open flags are kept because Close later looks at Write
  // and Backup.
  m_Flags |= flags;
  m_sSecureFileName = resolved;
  const bool write = flags & IOFILEFLAG_Write;
  int error = 0;
  if (write && (flags & IOFILEFLAG_Secure)) {
    static constexpr const char* k_Suffix = ".tmp";
    vkAssertMsg(k_PathSize > 1 + m_sSecureFileName.size() + strlen(k_Suffix),
                "sizeof( aBuf ) > 1 + strlen( aBuf ) + strlen( suffix )");
    // Without Truncate the twin starts as a copy of the target, so appending continues it.
    const bool preserve = !(flags & IOFILEFLAG_Truncate);
    error = m_Replacement.Start(resolved, KernelFlags(flags), preserve);
    // The handle belongs to m_Replacement and m_hFile is only a copy, which is why Close does not
    // pass it to FileClose in secure mode.
    m_hFile = error ? k_InvalidHandle : m_Replacement.Handle();
    if (error && preserve) {
      if (pError) *pError = error;
      m_nLastError = error;
      dbPrint(DB_WARNING, k_Channel, "Couldn't create secure mode preserving copy %s, errno %i\n",
              m_Replacement.TwinName().c_str(), error);
      m_Flags = 0;
      return false;
    }
  } else {
    m_hFile = vkKernel_n::FileOpen(resolved, KernelFlags(flags), &error);
  }
  if (m_hFile == k_InvalidHandle) {
    if (pError) *pError = error;
    m_nLastError = error;
    dbPrint(DB_WARNING, k_Channel, "Couldn't open file %s, errno %i\n", name, error);
    m_Flags = 0;
    return false;
  }
  if (flags & IOFILEFLAG_Read) SetFlags(IOBASEFLAG_Readable);
  if (write) {
    // Writing without Truncate starts at the end. A file opened for both reading and writing
    // starts there too, so seek before the first read.
    if (!(flags & IOFILEFLAG_Truncate)) vkKernel_n::FileSeek(m_hFile, 0, 2);
    SetFlags(IOBASEFLAG_Writable);
  }
  return true;
}

bool IOFile::Close() {
  if (!IsOpen()) {
    m_Flags = 0;
    return true;
  }
  const bool write = AllFlagsSet(IOFILEFLAG_Write);
  const bool secure = write && m_Replacement.IsActive();
  bool ok = true;
  if (secure) {
    // Commit closes the twin after an fsync, renames it over the target and fsyncs the folder;
    // every other way out removes the twin.
    const std::string& temporary = m_Replacement.TwinName();
    // A short read sets this bit as well, so in a file open for both, reading past the end also
    // discards the twin.
    if (HasFailed()) {
      dbPrint(DB_WARNING, k_Channel, "Failed to save file %s, deleting it.", temporary.c_str());
      m_Replacement.Abandon();
      ok = false;
    } else if (AllFlagsSet(IOFILEFLAG_Backup) && !CreateBackup(m_sSecureFileName.c_str())) {
      // Without the requested backup the target is not replaced and keeps its old contents.
      m_Replacement.Abandon();
      ok = false;
    } else if (const int error = m_Replacement.Commit(); error != 0) {
      if (m_nLastError == 0) m_nLastError = error;
      dbPrint(DB_WARNING, k_Channel, "Failed to rename file %s to %s", temporary.c_str(), m_sSecureFileName.c_str());
      ok = false;
    }
  } else {
    // The failed bit is looked at after closing because an error from an earlier write may show
    // only here. For a file that was just read, a failed close is ignored.
    if (!vkKernel_n::FileClose(m_hFile) && write) SetFailed(true);
    if (write && HasFailed()) {
      dbPrint(DB_WARNING, k_Channel, "Failed to save file %s", m_sSecureFileName.c_str());
      ok = false;
    }
  }
  m_hFile = k_InvalidHandle;
  // This wipes the failed bit too, so after Close only the return value and m_nLastError still
  // tell of a failure.
  m_Flags = 0;
  return ok;
}

// The target pulls the bytes through this file's Read. Asking for more than is left therefore
// gives a short count and sets this file's failed bit.
uint64_t IOFile::ReadToStream(IOBase& dest, uint64_t count) { return dest.CopyFrom(*this, count); }

uint64_t IOFile::WriteFromStream(IOBase& source, uint64_t count) { return source.CopyTo(*this, count); }

uint32_t IOFile::Read(void* dest, uint32_t count) {
  vkAssertMsg(count == 0 || dest != nullptr, "nBytes == 0 || pDest != NULL");
  vkAssertMsg(CanRead(), "CanRead()");
  if (!IsOpen() || (count && !dest)) {
    SetFailed(true);
    return 0;
  }
  if (count == 0) return 0;
  const int64_t got = vkKernel_n::FileRead(m_hFile, dest, count);
  const uint32_t done = got > 0 ? static_cast<uint32_t>(got) : 0;
  // Reaching the end counts as a failure, unlike in IOBuffer::Read: with 10 bytes left, asking for
  // 16 gives 10 and sets the bit. Ask for exact sizes where the bit matters.
  if (done < count) SetFailed(true);
  return done;
}

uint32_t IOFile::Write(const void* source, uint32_t count) {
  // Nothing to write, or no open file, gives 0 without setting the failed bit.
  if (!source || count == 0 || !IsOpen()) return 0;
  int error = 0;
  const int64_t put = vkKernel_n::FileWrite(m_hFile, source, count, &error);
  const uint32_t done = put > 0 ? static_cast<uint32_t>(put) : 0;
  if (done < count) SetFailed(true);
  // The first error is kept, as later ones are often only its consequence.
  if (error != 0 && m_nLastError == 0) m_nLastError = error;
  return done;
}

uint32_t IOFile::ReadAt(void* dest, uint64_t offset, uint32_t count) {
  const uint32_t done = ReadAtOnly(dest, offset, count);
  // The position ends after the bytes actually read: offset 100 with 40 of 50 bytes read gives
  // 140. ReadAtOnly makes no such seek.
  if (IsOpen()) vkKernel_n::FileSeek(m_hFile, static_cast<int64_t>(offset + done), 0);
  return done;
}

uint32_t IOFile::ReadAtOnly(void* dest, uint64_t offset, uint32_t count) {
  vkAssertMsg(count == 0 || dest != nullptr, "numBytes == 0 || buffer != NULL");
  vkAssertMsg(CanRead(), "CanRead()");
  if (!IsOpen() || (count && !dest)) {
    SetFailed(true);
    return 0;
  }
  const int64_t got = count ? vkKernel_n::FileReadAt(m_hFile, dest, count, offset) : 0;
  const uint32_t done = got > 0 ? static_cast<uint32_t>(got) : 0;
  if (done < count) SetFailed(true);
  return done;
}

uint32_t IOFile::WriteAt(const void* source, uint64_t offset, uint32_t count, int* pError) {
  const uint32_t done = WriteAtOnly(source, offset, count, pError);
  if (IsOpen()) vkKernel_n::FileSeek(m_hFile, static_cast<int64_t>(offset + done), 0);
  return done;
}

uint32_t IOFile::WriteAtOnly(const void* source, uint64_t offset, uint32_t count, int* pError) {
  return WriteAtOnly(nullptr, 0, source, count, offset, pError);
}

// Head and body go down in one call and land one after the other from offset on, so a caller need
// not join them in memory first.
uint32_t IOFile::WriteAtOnly(const void* head, uint32_t headCount, const void* body, uint32_t bodyCount,
                             uint64_t offset, int* pError) {
  vkAssertMsg((headCount == 0 || head != nullptr) && (bodyCount == 0 || body != nullptr),
              "numBytes == 0 || buffer != NULL");
  vkAssertMsg(CanWrite(), "CanWrite()");
  if (pError) *pError = 0;
  // Added in 64 bits because two 32-bit counts can wrap: 0xFFFFFFFF and 1 would give 0. The check
  // below refuses sums that the 32-bit result could not report.
  const uint64_t count = uint64_t(headCount) + bodyCount;
  if (!IsOpen() || (headCount && !head) || (bodyCount && !body) || count > UINT32_MAX) {
    SetFailed(true);
    return 0;
  }
  int error = 0;
  // A count of 0 makes no kernel call and is not a failure.
  const int64_t put = count ? vkKernel_n::FileWriteAt(m_hFile, head, headCount, body, bodyCount, offset, &error) : 0;
  const uint32_t done = put > 0 ? static_cast<uint32_t>(put) : 0;
  if (pError) *pError = error;
  if (done < count) SetFailed(true);
  if (error != 0 && m_nLastError == 0) m_nLastError = error;
  return done;
}

bool IOFile::SyncData(int* pError) {
  if (pError) *pError = 0;
  return IsOpen() && vkKernel_n::FileDataSync(m_hFile, pError);
}

bool IOFile::StartWriteback() { return IsOpen() && vkKernel_n::FileStartWriteback(m_hFile, 0, 0); }

uint64_t IOFile::GetSize() {
  const int64_t size = IsOpen() ? vkKernel_n::FileGetSize(m_hFile) : -1;
  if (size < 0) {
    SetFailed(true);
    return 0;
  }
  return static_cast<uint64_t>(size);
}

bool IOFile::SetSize(uint64_t size) {
  bool ok = false;
  if (IsOpen()) {
    const int64_t current = vkKernel_n::FileGetSize(m_hFile);
    if (current >= 0 && size > static_cast<uint64_t>(current)) {
      // Growing takes the disk space now, so a full disk fails here rather than on a later write.
      int error = 0;
      ok = vkKernel_n::FileReserve(m_hFile, size, &error);
      // A reservation can fail just because the file system does not support it, and then setting
      // the size will do. A full disk or a size over the limit is final, since setting the size
      // could succeed and put the failure off to a later write.
      if (!ok && error != ENOSPC && error != EFBIG) ok = vkKernel_n::FileSetSize(m_hFile, size, &error);
      if (!ok && m_nLastError == 0) m_nLastError = error;
    } else if (current >= 0) {
      ok = vkKernel_n::FileSetSize(m_hFile, size);
    }
    // The position goes to the requested size whether or not the change worked; IOBuffer::SetSize
    // leaves its position alone.
    vkKernel_n::FileSeek(m_hFile, static_cast<int64_t>(size), 0);
  }
  if (!ok) SetFailed(true);
  return ok;
}

uint64_t IOFile::GetPos() {
  const int64_t pos = IsOpen() ? vkKernel_n::FileTell(m_hFile) : 0;
  // A closed file or a failed query gives 0 and does not set the failed bit.
  return pos > 0 ? static_cast<uint64_t>(pos) : 0;
}

bool IOFile::Seek(int64_t offset, int origin) { return IsOpen() && vkKernel_n::FileSeek(m_hFile, offset, origin) >= 0; }

int IOFile::ReleaseHandle() {
  // m_Replacement holds the same handle, so it has to let go as well before the caller becomes the
  // only owner.
  if (m_Replacement.IsActive()) m_Replacement.ReleaseHandle();
  const int handle = m_hFile;
  m_hFile = k_InvalidHandle;
  // With handle and flags cleared, a later Close has nothing to close or commit; closing the
  // handle is now up to the caller.
  m_Flags = 0;
  return handle;
}

void IOFile::AttachHandle(int handle, const char* name, uint32_t flags) {
  // Closes the file held so far, so the new handle must not be the one already in use here. The
  // attached handle is then owned, and a later Close closes it.
  Close();
  m_hFile = handle;
  m_sSecureFileName = name ? name : "";
  m_Flags = flags;
  if (flags & IOFILEFLAG_Read) SetFlags(IOBASEFLAG_Readable);
  if (flags & IOFILEFLAG_Write) SetFlags(IOBASEFLAG_Writable);
}

// The region is read into the target's own memory, so later changes to the file do not show in it,
// and the file position moves to the end of the region.
bool IOFile::MapRegion(IONotReallyMapping* target, uint64_t offset, uint64_t size) {
  if (!target || !IsOpen()) return false;
  target->Reset(false);
  // The size test comes first because ReadAt takes a 32-bit count. A region reaching past the end
  // of the file fails as a whole, leaving the target empty and this file's failed bit set.
  if (size >= 0x100000000ull || !target->SetSize(size) ||
      ReadAt(target->GetData(), offset, static_cast<uint32_t>(size)) != size) {
    target->Reset(false);
    return false;
  }
  target->m_nRegionOffset = offset;
  return true;
}

// The caller owns the result and has to delete it; null means the region could not be read in
// full.
IONotReallyMapping* IOFile::NewMappedRegion(uint64_t offset, uint64_t size) {
  IONotReallyMapping* region = new IONotReallyMapping;
  if (MapRegion(region, offset, size)) return region;
  delete region;
  return nullptr;
}
