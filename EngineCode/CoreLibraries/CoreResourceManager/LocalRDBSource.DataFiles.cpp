// Data files of the local source: the start-up check, slot headers, creation,
// the size-ordered free-space map and its scan.
//
// A data file is the magic "RDB0" followed by slots: a 16-byte header (type,
// instance, size, space) and the stored bytes, padded so that the next header
// starts m_nSpace bytes behind this one's end. Gaps between slots are free
// space; the map of them lives in memory only and is rebuilt from the index.

#include "CoreResourceManager/LocalRDBSource.h"

#include <algorithm>
#include <vector>

#include "CoreDebug/Assert.h"
#include "CoreDebug/DebugPrint.h"
#include "CoreDebug/StatusFile.h"

namespace {
const char k_Channel[] = "ResourceManager";
constexpr double k_fMB = 1048576.0;

// The folder is put in front as it stands, so it must already end in a separator; file 3 becomes
// "03.rdbdata" in it.
String DataFileName(const String& folder, uint32_t n) {
  return String::Formatted("%s%02u.rdbdata", folder.GetCString(), n);
}

// Works in 64 bits so that a size close to UINT32_MAX does not wrap: 13 becomes 16, and 16 stays
// 16.
uint64_t RoundUp4(uint64_t n) { return (n + 3) & ~uint64_t(3); }

std::atomic<LocalRDBSource_c::DataFileSyncHook_t> s_DataFileSyncHook{nullptr};
// A negative value means no override; AllocateSpace takes any value from 0 up as the free space of
// the disk.
std::atomic<int64_t> s_nFreeDiskSpaceForTests{-1};

// The invalid file number is the sign of failure that callers of FindFreeSpace and AllocateSpace
// test for.
RDBFreeSpace NoSpace() {
  RDBFreeSpace none;
  none.m_nRDBFile = RDBLOCATIONFILEINDEX_Invalid;
  return none;
}
}  // namespace

void LocalRDBSource_c::SetDataFileSyncHook(DataFileSyncHook_t hook) { s_DataFileSyncHook = hook; }

void LocalRDBSource_c::SetFreeDiskSpaceForTests(int64_t bytes) { s_nFreeDiskSpaceForTests = bytes; }

// Zero for either value puts its default back.
void LocalRDBSource_c::SetDataFileLimits(uint32_t fileSize, uint64_t minPreallocation) {
  ThreadMutexLock_c lock(*this);
  m_nDataFileSize = fileSize ? fileSize : k_nRDBDataFileSize;
  m_nMinPreallocation = minPreallocation ? minPreallocation : k_nRDBMinPreallocation;
}

void LocalRDBSource_c::SetFreeDiskSpaceQuery(FreeDiskSpaceQuery_t query) {
  ThreadMutexLock_c lock(*this);
  m_FreeDiskSpaceQuery = std::move(query);
}

// A file shorter than the limit counts as being of the limit's size, because a file made without
// preallocation grows as slots are written. The part it has not reached yet is therefore offered
// as free space.
uint32_t LocalRDBSource_c::LogicalFileSize(uint64_t size) const {
  if (size < m_nDataFileSize) return m_nDataFileSize;
  // Offsets are 32 bits: nothing can lie beyond.
  return uint32_t(std::min<uint64_t>(size, UINT32_MAX));
}

// Computed from the entries and bundles in memory, not from a file on disk. AllocateSpace doubles
// it to keep room for two copies of the index.
uint64_t LocalRDBSource_c::EstimatedIndexFileSize() const {
  const uint64_t n = m_cIndices.Size();
  uint64_t bytes = RDBRecords_n::k_nIndexFileHeaderSize + 4 + 20 +
                   n * (RDBRecords_n::k_nIndexSize + RDBRecords_n::k_nLocationSize + RDBRecords_n::k_nLocalHashSize);
  for (const Bundle& bundle : m_cBundles)
    bytes += 4 + bundle.m_sName.GetLength() + 1 + 4 + uint64_t(RDBRecords_n::k_nIndexSize) * bundle.m_cResources.Size();
  return bytes;
}

// Compares what the index says with the files on disk. A file that cannot be opened or has the
// wrong magic loses all its locations; one that is too short loses only those that no longer fit.
// Lost entries stay in the index as absent resources, so positions do not shift.
void LocalRDBSource_c::CheckDataFiles() {
  ThreadMutexLock_c lock(*this);
  for (uint32_t i = 0; i < m_nNumRDBFiles; ++i) {
    const String name = DataFileName(m_sFolder, i);
    IOFile file;
    if (!IOFile::Exists(name.GetCString(), IOFILEFLAG_Absolute) ||
        !file.Open(name.GetCString(), IOFILEFLAG_Read | IOFILEFLAG_Write | IOFILEFLAG_Absolute)) {
      // InvalidateDataFile takes the same lock again, so the mutex has to be one that its owner
      // can re-enter.
      if (InvalidateDataFile(uint8_t(i)) != 0)
        dbPrint(DB_ERROR, k_Channel, "Unable to open %s, invalidated all resources in it", name.GetCString());
      continue;
    }
    uint8_t magicBytes[4] = {};
    const bool magicRead = file.ReadAt(magicBytes, 0, sizeof magicBytes) == sizeof magicBytes;
    // A file too short to hold the magic reads as 0 and is then treated like one of a foreign
    // kind: deleted, with its locations invalidated.
    const uint32_t magic = magicRead ? RDBRecords_n::GetU32(magicBytes) : 0;
    const uint64_t fileSize = file.GetSize();
    // Closed before the magic is judged, since an open file cannot be deleted on every platform.
    file.Close();

    if (magic != k_nRDBDataFileMagic) {
      InvalidateDataFile(uint8_t(i));
      IOFile::Delete(name.GetCString(), IOFILEFLAG_Absolute);
      dbPrint(DB_ERROR, k_Channel, "%s has unknown magic (%08x), deleted and invalidated all resources in it",
              name.GetCString(), magic);
      continue;
    }
    // Locations cut off by a truncated file become absent, in memory only.
    uint32_t before = 0, marked = 0;
    uint64_t largestEnd = 0;
    for (RDBLocation& location : m_cLocations) {
      if (location.m_nRDBFile != i) continue;
      ++before;
      // The sum is 64 bits wide so that a damaged offset and size cannot wrap round to a small
      // end. In a file of 1000 bytes, offset 900 with size 100 ends at 1000 and stays, while size
      // 101 is dropped.
      const uint64_t end = uint64_t(location.m_nOffset) + location.m_nSize;
      if (location.m_nOffset >= k_nRDBMinDataOffset && end <= fileSize) continue;
      // Only dropped locations count here; the figure serves the message alone.
      largestEnd = std::max(largestEnd, end);
      location.m_nRDBFile = RDBLOCATIONFILEINDEX_Invalid;
      location.m_nOffset = 0;
      ++marked;
    }
    if (marked != 0)
      dbPrint(DB_ERROR, k_Channel,
              "%s had been truncated to %u files and %.2f MB (should have been %d files and %.2f MB)",
              name.GetCString(), before - marked, double(fileSize) / k_fMB, int(before), double(largestEnd) / k_fMB);
  }
}

// Makes each location in the file absent but keeps its size and hash. Returns how many there were,
// and marks the index as changed only if there was at least one, so a file nobody refers to causes
// no save.
uint32_t LocalRDBSource_c::InvalidateDataFile(uint8_t file) {
  ThreadMutexLock_c lock(*this);
  uint32_t count = 0;
  uint64_t bytes = 0;
  for (RDBLocation& location : m_cLocations) {
    if (location.m_nRDBFile != file) continue;
    location.m_nRDBFile = RDBLOCATIONFILEINDEX_Invalid;
    location.m_nOffset = 0;
    ++count;
    bytes += location.m_nSize;
  }
  if (count != 0) {
    dbPrint(DB_ERROR, k_Channel, "Invalidated %d (%.2f MB) resources in file %d", int(count), double(bytes) / k_fMB,
            int(file));
    SetFlags(LOCALRDBFLAG_IndicesChanged);
  }
  return count;
}

// The range is tested before the file number is used as an array index. On failure, which includes
// a short read, `out` is left as it was.
bool LocalRDBSource_c::ReadResourceHeader(uint8_t file, uint32_t headerOffset, RDBDataResourceHeader& out) {
  ThreadMutexLock_c lock(*this);
  if (file >= k_nRDBMaxDataFiles || !m_aDataFiles[file].m_File.IsOpen()) return false;
  uint8_t bytes[RDBRecords_n::k_nDataResourceHeaderSize];
  if (m_aDataFiles[file].m_File.ReadAt(bytes, headerOffset, sizeof bytes) != sizeof bytes) return false;
  RDBRecords_n::Decode(bytes, out);
  return true;
}

// Goes through RDBDataFileWrite so that the file is also noted for the next sync.
bool LocalRDBSource_c::WriteResourceHeader(uint8_t file, uint32_t headerOffset, const RDBDataResourceHeader& header) {
  uint8_t bytes[RDBRecords_n::k_nDataResourceHeaderSize];
  RDBRecords_n::Encode(header, bytes);
  return RDBDataFileWrite(file, bytes, headerOffset, sizeof bytes);
}

// Succeeds only if every byte was written. A size of 0 on an open file succeeds without touching
// the disk.
bool LocalRDBSource_c::RDBDataFileWrite(uint8_t file, const void* bytes, uint64_t offset, uint32_t size) {
  ThreadMutexLock_c lock(*this);
  const bool open = file < k_nRDBMaxDataFiles && m_aDataFiles[file].m_File.IsOpen();
  int error = 0;
  const uint32_t written = open && size ? m_aDataFiles[file].m_File.WriteAt(bytes, offset, size, &error) : 0;
  // Noted even when the write fell short, because some of the bytes may have reached the file and
  // still need a sync.
  if (open) m_WrittenDataFiles.set(file);
  if (open && written == size) return true;
  // A full disk is remembered in m_bOutOfDiskSpace; other failures are only logged and returned.
  if (kernel_n::IsNoSpaceError(error)) {
    m_bOutOfDiskSpace = true;
    dbPrint(DB_ERROR, k_Channel, "RDBDataFileWrite: no space left for data file %d", int(file));
  }
  dbPrint(DB_ERROR, k_Channel,
          "RDBDataFileWrite failed: requested %u bytes, written %u.\n file %2d, offset = %10u, size = %10u", size,
          written, int(file), unsigned(offset), size);
  return false;
}

// Makes file n from nothing, truncating whatever has that name, then opens it for use and enters
// its whole room as one free region. A size of 0 writes just the magic and lets the file grow up
// to the configured limit.
bool LocalRDBSource_c::CreateDataFile(uint32_t n, uint64_t size) {
  ThreadMutexLock_c lock(*this);
  if (n >= k_nRDBMaxDataFiles) return false;
  const String name = DataFileName(m_sFolder, n);
  {
    IOFile file;
    if (!file.Open(name.GetCString(), IOFILEFLAG_Write | IOFILEFLAG_Truncate | IOFILEFLAG_Absolute)) return false;
    uint8_t magic[4];
    RDBRecords_n::PutU32(magic, k_nRDBDataFileMagic);
    // Growing reserves the space on disk (a full disk fails here).
    const bool ok = (size == 0 || file.SetSize(size)) && file.WriteAt(magic, 0, sizeof magic) == sizeof magic;
    // Close comes first in the condition so that it runs even when the writing failed, and the
    // file is shut before it is deleted.
    if (!file.Close() || !ok) {
      IOFile::Delete(name.GetCString(), IOFILEFLAG_Absolute);
      return false;
    }
  }
  RDBDataFileSlot& slot = m_aDataFiles[n];
  if (!slot.m_File.Open(name.GetCString(),
                        IOFILEFLAG_Read | IOFILEFLAG_Write | IOFILEFLAG_RandomAccess | IOFILEFLAG_Absolute))
    return false;
  slot.m_sFileName = name;
  m_WrittenDataFiles.set(n);  // its magic
  m_nNumRDBFiles = uint8_t(std::max<uint32_t>(m_nNumRDBFiles, n + 1));
  // A file of size 0 is credited with the full configured size, as LogicalFileSize would do for it
  // at the next scan.
  const uint32_t freeSpace = uint32_t(std::min<uint64_t>(size ? size : m_nDataFileSize, UINT32_MAX));
  vkAssertMsg(freeSpace > k_nRDBMinDataOffset, "freeSpace > sizeof(RDBDataFileHeader) + sizeof(RDBDataResourceHeader)");
  if (freeSpace > k_nRDBMinDataOffset)
    AddFreeSpace(uint8_t(n), k_nRDBDataFileHeaderSize, 0, freeSpace - k_nRDBDataFileHeaderSize);
  dbPrint(DB_ERROR, k_Channel, "Created new rdbdata file (%d) of size %d", int(n), int(size));
  return true;
}

// `offset` is where the next slot's header would go, and `precOffset` is the data offset of the
// slot just before the region, or 0 if the region follows the file header. The map key has to
// equal the region's size, since FindFreeSpaceRegion searches by it.
void LocalRDBSource_c::AddFreeSpace(uint8_t file, uint32_t offset, uint32_t precOffset, uint32_t size) {
  ThreadMutexLock_c lock(*this);
  RDBFreeSpace region;
  region.m_nRDBFile = file;
  region.m_nOffset = offset;
  region.m_nSize = size;
  region.m_nPrecOffset = precOffset;
  // A multimap inserts behind the regions of equal size: the oldest stays first.
  m_cFreeSpace.emplace(size, region);
  dbPrint(DB_INFO2, k_Channel, "Found unused space:%8d bytes at %3u:%u-%u", int(size), unsigned(file), offset,
          unsigned(offset + size));
}

// Takes the smallest region that fits, writes a header for the new slot and returns the slot, with
// m_nOffset at the header and m_nSize covering header and padding. The type and instance are
// filled in later by InsertIntoRDB. A region that turns out to be unusable is dropped and the next
// one is tried.
RDBFreeSpace LocalRDBSource_c::FindFreeSpace(uint32_t size) {
  ThreadMutexLock_c lock(*this);
  vkAssertMsg(size > 0, "size > 0");
  // A resource of 13 bytes needs 16 for its padded data plus its header.
  const uint64_t need = RoundUp4(size) + k_nRDBDataResourceHeaderSize;
  if (need > UINT32_MAX) return NoSpace();
  for (;;) {
    const auto it = m_cFreeSpace.lower_bound(uint32_t(need));
    if (it == m_cFreeSpace.end()) return NoSpace();
    const RDBFreeSpace region = it->second;
    // Taken out before any disk access, so a region that fails below is not found again and the
    // loop comes to an end. It returns to the map only through a new scan.
    m_cFreeSpace.erase(it);

    // The subtraction cannot wrap, because lower_bound gave a region of at least `need` bytes. A
    // remainder too small to be a region of its own stays with the slot as extra space.
    const bool split = region.m_nSize - need >= k_nRDBMinFreeRegion;
    const uint32_t slotLength = split ? uint32_t(need) : region.m_nSize;

    if (region.m_nPrecOffset != 0) {
      // Anything below the first possible data offset would make the header offset computed next
      // wrap or point into the file header.
      if (region.m_nPrecOffset < k_nRDBMinDataOffset) {
        dbPrint(DB_ERROR, k_Channel, "Free space at %u:%u has invalid precOffset: %u", unsigned(region.m_nRDBFile),
                region.m_nOffset, region.m_nPrecOffset);
        continue;
      }
      const uint32_t precHeaderOffset = region.m_nPrecOffset - k_nRDBDataResourceHeaderSize;
      RDBDataResourceHeader prec;
      if (!ReadResourceHeader(region.m_nRDBFile, precHeaderOffset, prec)) {
        dbPrint(DB_ERROR, k_Channel, "Failed to read preceding header at %u when trying to use free space at %u:%u",
                precHeaderOffset, unsigned(region.m_nRDBFile), region.m_nOffset);
        continue;
      }
      // If the preceding data runs into the region, the map and the file disagree, and writing
      // here would destroy a stored resource.
      if (region.m_nPrecOffset + RoundUp4(prec.m_nSize) > region.m_nOffset) {
        dbPrint(DB_ERROR, k_Channel,
                "Free space at %u:%u is not consistent with rdbdatafile (precHeader: precoffset=%u type=%u inst=%u "
                "size=%u space=%u)",
                unsigned(region.m_nRDBFile), region.m_nOffset, region.m_nPrecOffset, prec.m_nType, prec.m_nInstance,
                prec.m_nSize, prec.m_nSpace);
        continue;
      }
      // The preceding slot now ends where the new one begins.
      prec.m_nSpace = region.m_nOffset - region.m_nPrecOffset;
      if (!WriteResourceHeader(region.m_nRDBFile, precHeaderOffset, prec)) {
        WriteIndexEntry(ResourceID_t(prec.m_nType, prec.m_nInstance));
        dbPrint(DB_ERROR, k_Channel,
                "Failed to update preceding header at %u when trying to use free space at %u:%u (precHeader: "
                "type=%u inst=%u size=%u space=%u)",
                precHeaderOffset, unsigned(region.m_nRDBFile), region.m_nOffset, prec.m_nType, prec.m_nInstance,
                prec.m_nSize, prec.m_nSpace);
        continue;
      }
    }

    RDBDataResourceHeader header;
    header.m_nSize = size;
    // The space field leaves out the header itself, so the next header lies at this one's end plus
    // m_nSpace.
    header.m_nSpace = slotLength - k_nRDBDataResourceHeaderSize;
    if (!WriteResourceHeader(region.m_nRDBFile, region.m_nOffset, header)) {
      dbPrint(DB_ERROR, k_Channel, "Failed to write a new header at %u:%u (header: type=%u inst=%u size=%u space=%u)",
              unsigned(region.m_nRDBFile), region.m_nOffset, 0u, 0u, size, header.m_nSpace);
      continue;
    }
    if (split) {
      // The rest goes back with the new slot as its predecessor, so that a later allocation there
      // can adjust this slot's header. With 16-byte headers, a region of 100 bytes at 4 that gives
      // up 32 leaves 68 bytes at 36 with a preceding data offset of 20.
      RDBFreeSpace rest;
      rest.m_nRDBFile = region.m_nRDBFile;
      rest.m_nOffset = region.m_nOffset + slotLength;
      rest.m_nSize = region.m_nSize - slotLength;
      rest.m_nPrecOffset = region.m_nOffset + k_nRDBDataResourceHeaderSize;
      m_cFreeSpace.emplace(rest.m_nSize, rest);
    }
    RDBFreeSpace slot = region;
    slot.m_nSize = slotLength;
    return slot;
  }
}

// Looks for room in the existing files first and makes one new file only if there is none. The new
// file's region enters the map through CreateDataFile, so the same search is then run again.
RDBFreeSpace LocalRDBSource_c::AllocateSpace(uint32_t size) {
  ThreadMutexLock_c lock(*this);
  RDBFreeSpace space = FindFreeSpace(size);
  if (space.m_nRDBFile != RDBLOCATIONFILEINDEX_Invalid) return space;

  // The first number whose file is closed or empty is used for the new file, so numbers are reused
  // from the bottom.
  uint32_t n = 0;
  while (n < k_nRDBMaxDataFiles && m_aDataFiles[n].m_File.IsOpen() && m_aDataFiles[n].m_File.GetSize() != 0) ++n;
  if (n == k_nRDBMaxDataFiles) {
    dbPrint(DB_ERROR, k_Channel, "Can't create new rdbdatafile, %d files already used", int(k_nRDBMaxDataFiles));
    return NoSpace();
  }
  const String name = DataFileName(m_sFolder, n);
  const bool exists = IOFile::Exists(name.GetCString(), IOFILEFLAG_Absolute);
  dbPrint(
      DB_IMPORTANT, k_Channel, "%s",
      (String("File ") + name + " reports size 0. The file does " + (exists ? "" : "not ") + "exist.").GetCString());

  // The disk is asked about the folder without its trailing separator; an empty folder has no last
  // character to drop.
  String folder = m_sFolder;
  if (!folder.IsEmpty()) folder = String(folder, 0, folder.GetLength() - 1);
  const int64_t freeForTests = s_nFreeDiskSpaceForTests.load();
  // A query set on this source comes first, then the value set for tests, and only then the real
  // disk.
  const uint64_t free = m_FreeDiskSpaceQuery ? m_FreeDiskSpaceQuery(folder.GetCString())
                        : freeForTests >= 0  ? uint64_t(freeForTests)
                                             : IOFile::GetFreeDiskSpace(folder.GetCString(), IOFILEFLAG_Absolute);
  if (m_bPreallocateDataFiles) {
    // The index must still fit beside its temporary twin when the file is made.
    const uint64_t headroom = std::max(k_nRDBIndexHeadroom, 2 * EstimatedIndexFileSize());
    // Free space at or below the headroom gives 0 instead of wrapping, and then no file is made.
    uint64_t capacity = free > headroom ? free - headroom : 0;
    capacity = std::min<uint64_t>(capacity, m_nDataFileSize) & ~uint64_t(3);
    // Each failure halves the size and rounds it down to a multiple of 4: after 1000 come 500 and
    // 248. The attempts end when a file is made or the size falls below the minimum.
    while (capacity >= m_nMinPreallocation && !CreateDataFile(n, capacity)) {
      SetFlags(LOCALRDBFLAG_DataFileCreateFailed);
      capacity = (capacity / 2) & ~uint64_t(3);
    }
  } else if (free < RoundUp4(size) + k_nRDBMinDataOffset) {
    // A file that could not even hold this resource is not made.
    dbPrint(DB_ERROR, k_Channel, "Not creating %s: %llu bytes free on the disk", name.GetCString(),
            static_cast<unsigned long long>(free));
  } else if (!CreateDataFile(n, 0)) {
    SetFlags(LOCALRDBFLAG_DataFileCreateFailed);
  }
  // This can fail even after a file was made, since a file shortened by a nearly full disk may be
  // too small for the resource.
  space = FindFreeSpace(size);
  if (space.m_nRDBFile == RDBLOCATIONFILEINDEX_Invalid) {
    m_bOutOfDiskSpace = true;
    dbPrint(DB_ERROR, k_Channel, "Out of disk space: no room for %u bytes in the rdbdata files", size);
  }
  return space;
}

// Flushes each data file noted as written since its last successful sync. One failure does not
// stop the others; the file keeps its mark, so the next call tries it again.
bool LocalRDBSource_c::SyncWrittenDataFiles() {
  ThreadMutexLock_c lock(*this);
  bool ok = true;
  for (uint32_t n = 0; n < k_nRDBMaxDataFiles && m_WrittenDataFiles.any(); ++n) {
    if (!m_WrittenDataFiles.test(n)) continue;
    IOFile& file = m_aDataFiles[n].m_File;
    if (!file.IsOpen()) {
      m_WrittenDataFiles.reset(n);  // closed slots are synced before they close
      continue;
    }
    // The hook runs before the sync and with this source's lock held.
    if (DataFileSyncHook_t hook = s_DataFileSyncHook.load()) hook(n);
    if (file.SyncData()) {
      m_WrittenDataFiles.reset(n);
    } else {
      dbPrint(DB_ERROR, k_Channel, "Failed to sync data file %d", int(n));
      ok = false;
    }
  }
  return ok;
}

// Offers the whole of each open file that none of the given locations lies in, which the scan in
// UpdateUnusedSpace passes over because it goes from location to location. Takes no lock itself;
// its caller holds it. Returns the number of bytes added.
uint64_t LocalRDBSource_c::AddUnindexedDataFiles(const std::vector<RDBLocation>& locations) {
  bool indexed[k_nRDBMaxDataFiles] = {};
  for (const RDBLocation& location : locations)
    if (location.m_nRDBFile < k_nRDBMaxDataFiles) indexed[location.m_nRDBFile] = true;
  uint64_t total = 0;
  for (uint32_t f = 0; f < k_nRDBMaxDataFiles; ++f) {
    IOFile& file = m_aDataFiles[f].m_File;
    if (indexed[f] || !file.IsOpen()) continue;
    // An empty file is remade by the allocation itself.
    const uint64_t rawSize = file.GetSize();
    if (rawSize == 0) continue;
    // Nothing indexed lies in it, so a file of the wrong kind is made one of ours.
    uint8_t magic[4] = {};
    if (file.ReadAt(magic, 0, sizeof magic) != sizeof magic || RDBRecords_n::GetU32(magic) != k_nRDBDataFileMagic) {
      RDBRecords_n::PutU32(magic, k_nRDBDataFileMagic);
      // A file whose magic cannot be written offers no space.
      if (!RDBDataFileWrite(uint8_t(f), magic, 0, sizeof magic)) continue;
    }
    const uint32_t fileSize = LogicalFileSize(rawSize);
    AddFreeSpace(uint8_t(f), k_nRDBDataFileHeaderSize, 0, fileSize - k_nRDBDataFileHeaderSize);
    total += fileSize - k_nRDBDataFileHeaderSize;
    // Raises the file count so that CheckDataFiles covers this file too.
    m_nNumRDBFiles = uint8_t(std::max<uint32_t>(m_nNumRDBFiles, f + 1));
  }
  return total;
}

// Rebuilds the free-space map from nothing: the locations are sorted by file and offset, and the
// space between neighbours is collected. With `rewriteSpaceFields` the headers on disk are also
// corrected to span the gap behind them. Regions dropped by FindFreeSpace come back here if
// nothing occupies them.
void LocalRDBSource_c::UpdateUnusedSpace(bool rewriteSpaceFields) {
  ThreadMutexLock_c lock(*this);
  m_cFreeSpace.clear();
  if (rewriteSpaceFields) dbPrint(DB_IMPORTANT, k_Channel, "Starting UpdateUnusedSpace in updateDataFiles mode.");

  // Sorted in a copy, because m_cLocations must stay in step with the index entries position by
  // position.
  std::vector<RDBLocation> sorted(m_cLocations.GetData(), m_cLocations.GetData() + m_cLocations.Size());
  // Slots whose bytes an insertion is writing are taken as well.
  for (const ReservedSlot_t& reserved : m_ReservedSlots) sorted.push_back(reserved.m_Place);
  std::sort(sorted.begin(), sorted.end());
  uint64_t total = 0;
  uint32_t errors = 0;
  size_t at = 0;
  // Absent resources and other special file numbers sort behind the real files, so the first of
  // them ends the scan.
  while (at < sorted.size() && sorted[at].m_nRDBFile < RDBLOCATIONFILEINDEX_FirstSpecial) {
    const uint8_t f = sorted[at].m_nRDBFile;
    size_t end = at;
    while (end < sorted.size() && sorted[end].m_nRDBFile == f) ++end;
    IOFile& file = m_aDataFiles[f].m_File;
    const uint64_t rawSize = file.IsOpen() ? file.GetSize() : 0;
    // A closed or empty file has no usable gaps; its whole group of locations is skipped.
    if (rawSize == 0) {
      at = end;
      continue;
    }
    const uint32_t fileSize = LogicalFileSize(rawSize);
    uint64_t next = k_nRDBDataFileHeaderSize;  // first byte no slot covers
    uint32_t prev = 0;                         // data offset of the slot that ends at `next`
    // One pass more than there are slots: the last treats the end of the file as a slot of length
    // 0, so the space behind the final slot is handled like any other gap.
    for (size_t k = at; k <= end; ++k) {
      uint64_t h, t;
      if (k < end) {
        const RDBLocation& location = sorted[k];
        vkAssertMsg(location.m_nOffset >= k_nRDBMinDataOffset, "pLocation->m_nOffset >= 20");
        // Skipped because subtracting the header size from such an offset could wrap.
        if (location.m_nOffset < k_nRDBMinDataOffset) continue;
        h = location.m_nOffset - k_nRDBDataResourceHeaderSize;
        t = RoundUp4(location.m_nSize) + k_nRDBDataResourceHeaderSize;
      } else {
        h = fileSize;
        t = 0;
      }
      // The slot starts before the previous one ends; in the last pass it means that a slot
      // reaches beyond the end of the file. The headers are read only for the message.
      if (h < next) {
        RDBDataResourceHeader previous, current;
        if (prev == 0 || !ReadResourceHeader(f, prev - k_nRDBDataResourceHeaderSize, previous)) previous = {};
        if (!ReadResourceHeader(f, uint32_t(h), current)) current = {};
        dbPrint(DB_ERROR, k_Channel, "Overlapping resources: %u > %u! prev (%u:%u@%u, %u), cur (%u:%u@%u, %u)",
                unsigned(next), unsigned(h), previous.m_nType, previous.m_nInstance,
                prev ? prev - k_nRDBDataResourceHeaderSize : 0u, previous.m_nSize, current.m_nType, current.m_nInstance,
                unsigned(h), current.m_nSize);
        ++errors;
      } else {
        const uint64_t gap = h - next;
        // Smaller gaps stay out of the map, though the rewriting below still counts them as space
        // of the slot in front.
        if (gap >= k_nRDBMinFreeRegion) {
          AddFreeSpace(f, uint32_t(next), prev, uint32_t(gap));
          total += gap;
        }
        RDBDataResourceHeader previous;
        if (rewriteSpaceFields && prev != 0 && ReadResourceHeader(f, prev - k_nRDBDataResourceHeaderSize, previous)) {
          // A resource of 10 bytes with a gap of 40 behind it gets 12 + 40 = 52. Headers that
          // already hold the right value are not written again.
          const uint64_t space = RoundUp4(previous.m_nSize) + gap;
          if (space <= UINT32_MAX && previous.m_nSpace != space) {
            previous.m_nSpace = uint32_t(space);
            WriteResourceHeader(f, prev - k_nRDBDataResourceHeaderSize, previous);
          }
        }
      }
      // A slot inside another leaves the outer one as the slot the next gap follows.
      if (h + t >= next) {
        prev = uint32_t(h + k_nRDBDataResourceHeaderSize);
        next = h + t;
      }
    }
    at = end;
  }
  // The list includes the reserved slots, so a file whose only slot is still being written is not
  // handed out as empty.
  total += AddUnindexedDataFiles(sorted);
  dbPrint(DB_IMPORTANT, k_Channel, "Found %.1f MB Unused space in all rdbdata files. %u errors.", double(total) / k_fMB,
          errors);
  if (errors != 0) WriteStatusFile(e_RunStateBroken);
}

// Walks only the regions of exactly this size and compares their places; end() means there is
// none. The lock is released on return, so a caller that uses the iterator has to hold it itself.
LocalRDBSource_c::FreeSpaceMap_t::iterator LocalRDBSource_c::FindFreeSpaceRegion(uint32_t size, uint8_t file,
                                                                                 uint32_t offset) {
  ThreadMutexLock_c lock(*this);
  for (auto it = m_cFreeSpace.lower_bound(size); it != m_cFreeSpace.end() && it->first == size; ++it)
    if (it->second.m_nRDBFile == file && it->second.m_nOffset == offset) return it;
  return m_cFreeSpace.end();
}

// Checks the index alone, without reading the data files, and changes nothing. After sorting, each
// location only needs comparing with the end of the one before it.
bool LocalRDBSource_c::CheckLocations() {
  ThreadMutexLock_c lock(*this);
  std::vector<RDBLocation> sorted(m_cLocations.GetData(), m_cLocations.GetData() + m_cLocations.Size());
  std::sort(sorted.begin(), sorted.end());
  std::vector<String> messages;
  uint64_t next = k_nRDBDataFileHeaderSize;
  // Special file numbers name no data file.
  for (size_t k = 0; k < sorted.size() && sorted[k].m_nRDBFile < RDBLOCATIONFILEINDEX_FirstSpecial; ++k) {
    const RDBLocation& location = sorted[k];
    const bool sameFile = k > 0 && sorted[k - 1].m_nRDBFile == location.m_nRDBFile;
    if (!sameFile) next = k_nRDBDataFileHeaderSize;
    // The header of the slot has to fit in between as well. With 16-byte headers, data at 20 of
    // size 10 ends at 30, so the next data may not start before 46; padding, which would put it at
    // 48, is not demanded here.
    if (uint64_t(location.m_nOffset) < next + k_nRDBDataResourceHeaderSize) {
      vkAssertMsg(false, "!resourceOverlaps");
      if (sameFile) {
        const RDBLocation& before = sorted[k - 1];
        messages.push_back(String::Formatted(
            "Two resources overlap:\n  file: %3d, offset: %10d, size:%10d, hash: %s\n  file: %3d, offset: %10d, "
            "size:%10d, hash: %s.\n",
            int(before.m_nRDBFile), int(before.m_nOffset), int(before.m_nSize),
            before.m_Hash.ToHexString().GetCString(), int(location.m_nRDBFile), int(location.m_nOffset),
            int(location.m_nSize), location.m_Hash.ToHexString().GetCString()));
      } else {
        messages.push_back(
            String::Formatted("First resource overlaps file header: file: %3d, offset: %10d, size:%10d, hash: %s\n",
                              int(location.m_nRDBFile), int(location.m_nOffset), int(location.m_nSize),
                              location.m_Hash.ToHexString().GetCString()));
      }
    }
    // Measured against the configured file size, not the file's length on disk.
    if (uint64_t(location.m_nOffset) + location.m_nSize >= m_nDataFileSize) {
      vkAssertMsg(false, "!resourceOvergrowsFile");
      messages.push_back(String::Formatted("Resource overgrows file, file: %3d, offset: %10d, size: %10d, hash: %s\n.",
                                           int(location.m_nRDBFile), int(location.m_nOffset), int(location.m_nSize),
                                           location.m_Hash.ToHexString().GetCString()));
    }
    next = uint64_t(location.m_nOffset) + location.m_nSize;
  }
  for (const String& message : messages) dbPrint(DB_ERROR, k_Channel, "%s", message.GetCString());
  return messages.empty();
}

// Returns copies, smallest region first, which stay usable after the lock is released.
std::vector<RDBFreeSpace> LocalRDBSource_c::GetFreeSpaceRegions() {
  ThreadMutexLock_c lock(*this);
  std::vector<RDBFreeSpace> regions;
  regions.reserve(m_cFreeSpace.size());
  for (const auto& entry : m_cFreeSpace) regions.push_back(entry.second);
  return regions;
}
