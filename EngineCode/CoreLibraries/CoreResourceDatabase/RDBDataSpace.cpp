// Free space of the local source's data files: the map, the best-fit
// reservation with its header rewrites, data-file creation on demand and the
// scan of the index that rebuilds the map.
//
// A data file is the magic "RDB0" followed by slots: a 16-byte header (type,
// instance, size, space) and the stored bytes, padded so that the next header
// starts m_nSpace bytes behind this one's end. Gaps between slots are free
// space.

#include "CoreResourceDatabase/RDBDataSpace.h"

#include <algorithm>
#include <atomic>

#include "CoreDebug/Assert.h"
#include "CoreDebug/DebugPrint.h"
#include "CoreDebug/StatusFile.h"
#include "CoreResourceDatabase/LocalRDBSource.h"
#include "CoreUtils/ByteOrder.h"

namespace {
const char k_Channel[] = "ResourceManager";
constexpr double k_fMB = 1048576.0;

String DataFileName(const String& folder, uint32_t n) {
  return String::Formatted("%s%02u.rdbdata", folder.GetCString(), n);
}

uint64_t RoundUp4(uint64_t n) { return (n + 3) & ~uint64_t(3); }

std::atomic<int64_t> s_nFreeDiskSpaceForTests{-1};

// The test figure shrinks by what the database takes, as a disk's free space would.
void UseTestFigure(uint64_t bytes) {
  for (int64_t left = s_nFreeDiskSpaceForTests.load(); left >= 0;)
    if (s_nFreeDiskSpaceForTests.compare_exchange_weak(left, uint64_t(left) > bytes ? left - int64_t(bytes) : 0)) break;
}

RDBFreeSpace NoSpace() {
  RDBFreeSpace none;
  none.m_nRDBFile = RDBLOCATIONFILEINDEX_Invalid;
  return none;
}
}  // namespace

void RDBDataSpace_c::SetFreeDiskSpaceForTests(int64_t bytes) { s_nFreeDiskSpaceForTests = bytes; }

uint64_t RDBDataSpace_c::FreeDiskSpace() const {
  String folder = m_Source.m_sFolder;
  if (!folder.IsEmpty()) folder = String(folder, 0, folder.GetLength() - 1);
  if (m_Source.m_FreeDiskSpaceQuery) return m_Source.m_FreeDiskSpaceQuery(folder.GetCString());
  const int64_t freeForTests = s_nFreeDiskSpaceForTests.load();
  return freeForTests >= 0 ? uint64_t(freeForTests)
                           : IOFile::GetFreeDiskSpace(folder.GetCString(), IOFILEFLAG_Absolute);
}

void RDBDataSpace_c::ForgetGrowth(uint8_t file) { m_aGrownTo[file] = 0; }

bool RDBDataSpace_c::MayGrowTo(uint8_t file, uint64_t end) {
  IOFile& data = m_Source.m_aDataFiles[file].m_File;
  const uint64_t grown = std::max(m_aGrownTo[file], data.IsOpen() ? data.GetSize() : 0);
  if (end <= grown) return true;
  const uint64_t growth = end - grown;
  if (FreeDiskSpace() < growth + 2 * m_Source.EstimatedIndexFileSize()) {
    m_Source.m_bOutOfDiskSpace = true;
    dbPrint(DB_ERROR, k_Channel, "Out of disk space: data file %u cannot grow by %llu bytes", unsigned(file),
            static_cast<unsigned long long>(growth));
    return false;
  }
  m_aGrownTo[file] = end;
  UseTestFigure(growth);
  return true;
}

void RDBDataSpace_c::Clear() {
  ThreadMutexLock_c lock(m_Source);
  m_cFreeSpace.clear();
}

void RDBDataSpace_c::Swap(FreeSpaceMap_t& other) {
  ThreadMutexLock_c lock(m_Source);
  m_cFreeSpace.swap(other);
}

void RDBDataSpace_c::AddFreeSpace(uint8_t file, uint32_t offset, uint32_t precOffset, uint32_t size) {
  ThreadMutexLock_c lock(m_Source);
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

RDBFreeSpace RDBDataSpace_c::FindFreeSpace(uint32_t size) {
  ThreadMutexLock_c lock(m_Source);
  vkAssertMsg(size > 0, "size > 0");
  const uint64_t need = RoundUp4(size) + k_nRDBDataResourceHeaderSize;
  if (need > UINT32_MAX) return NoSpace();
  for (;;) {
    const auto it = m_cFreeSpace.lower_bound(uint32_t(need));
    if (it == m_cFreeSpace.end()) return NoSpace();
    const RDBFreeSpace region = it->second;
    m_cFreeSpace.erase(it);

    const bool split = region.m_nSize - need >= LocalRDBSource_c::k_nRDBMinFreeRegion;
    const uint32_t slotLength = split ? uint32_t(need) : region.m_nSize;
    if (!MayGrowTo(region.m_nRDBFile, uint64_t(region.m_nOffset) + slotLength)) {
      m_cFreeSpace.emplace(region.m_nSize, region);
      return NoSpace();
    }

    // The chain of slot headers stays whole at every write, so that a kill between
    // any two leaves no bytes outside a slot: the new header first claims the whole
    // region, the preceding slot is then cut back to it, a remainder inside the
    // file gets a free header (size 0) while the new slot still covers it, and only
    // then does the slot shrink to its length.
    uint32_t precHeaderOffset = 0;
    RDBDataResourceHeader prec;
    if (region.m_nPrecOffset != 0) {
      if (region.m_nPrecOffset < k_nRDBMinDataOffset) {
        dbPrint(DB_ERROR, k_Channel, "Free space at %u:%u has invalid precOffset: %u", unsigned(region.m_nRDBFile),
                region.m_nOffset, region.m_nPrecOffset);
        continue;
      }
      precHeaderOffset = region.m_nPrecOffset - k_nRDBDataResourceHeaderSize;
      if (!m_Source.ReadResourceHeader(region.m_nRDBFile, precHeaderOffset, prec)) {
        dbPrint(DB_ERROR, k_Channel, "Failed to read preceding header at %u when trying to use free space at %u:%u",
                precHeaderOffset, unsigned(region.m_nRDBFile), region.m_nOffset);
        continue;
      }
      if (region.m_nPrecOffset + RoundUp4(prec.m_nSize) > region.m_nOffset) {
        dbPrint(DB_ERROR, k_Channel,
                "Free space at %u:%u is not consistent with rdbdatafile (precHeader: precoffset=%u type=%u inst=%u "
                "size=%u space=%u)",
                unsigned(region.m_nRDBFile), region.m_nOffset, region.m_nPrecOffset, prec.m_nType, prec.m_nInstance,
                prec.m_nSize, prec.m_nSpace);
        continue;
      }
    }

    RDBDataResourceHeader header;
    header.m_nSize = size;
    header.m_nSpace = slotLength - k_nRDBDataResourceHeaderSize;
    RDBDataResourceHeader claim = header;
    claim.m_nSpace = region.m_nSize - k_nRDBDataResourceHeaderSize;
    if (!m_Source.WriteResourceHeader(region.m_nRDBFile, region.m_nOffset, claim)) {
      dbPrint(DB_ERROR, k_Channel, "Failed to write a new header at %u:%u (header: type=%u inst=%u size=%u space=%u)",
              unsigned(region.m_nRDBFile), region.m_nOffset, 0u, 0u, size, header.m_nSpace);
      continue;
    }
    if (region.m_nPrecOffset != 0 && prec.m_nSpace != region.m_nOffset - region.m_nPrecOffset) {
      // The preceding slot now ends where the new one begins.
      prec.m_nSpace = region.m_nOffset - region.m_nPrecOffset;
      if (!m_Source.WriteResourceHeader(region.m_nRDBFile, precHeaderOffset, prec)) {
        m_Source.WriteIndexEntry(ResourceID_t(prec.m_nType, prec.m_nInstance));
        dbPrint(DB_ERROR, k_Channel,
                "Failed to update preceding header at %u when trying to use free space at %u:%u (precHeader: "
                "type=%u inst=%u size=%u space=%u)",
                precHeaderOffset, unsigned(region.m_nRDBFile), region.m_nOffset, prec.m_nType, prec.m_nInstance,
                prec.m_nSize, prec.m_nSpace);
        continue;
      }
    }
    if (split) {
      // Behind the file's end the remainder reads as zeros, the untouched tail.
      const uint32_t restAt = region.m_nOffset + slotLength;
      const bool restInFile = restAt < m_Source.m_aDataFiles[region.m_nRDBFile].m_File.GetSize();
      RDBDataResourceHeader remainder;
      remainder.m_nSpace = region.m_nSize - slotLength - k_nRDBDataResourceHeaderSize;
      if ((restInFile && !m_Source.WriteResourceHeader(region.m_nRDBFile, restAt, remainder)) ||
          !m_Source.WriteResourceHeader(region.m_nRDBFile, region.m_nOffset, header)) {
        dbPrint(DB_ERROR, k_Channel, "Failed to write a new header at %u:%u (header: type=%u inst=%u size=%u space=%u)",
                unsigned(region.m_nRDBFile), region.m_nOffset, 0u, 0u, size, header.m_nSpace);
        continue;
      }
    }
    if (split) {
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

RDBFreeSpace RDBDataSpace_c::AllocateSpace(uint32_t size) {
  ThreadMutexLock_c lock(m_Source);
  RDBFreeSpace space = FindFreeSpace(size);
  if (space.m_nRDBFile != RDBLOCATIONFILEINDEX_Invalid) return space;

  auto& dataFiles = m_Source.m_aDataFiles;
  uint32_t n = 0;
  while (n < k_nRDBMaxDataFiles && dataFiles[n].m_File.IsOpen() && dataFiles[n].m_File.GetSize() != 0) ++n;
  if (n == k_nRDBMaxDataFiles) {
    dbPrint(DB_ERROR, k_Channel, "Can't create new rdbdatafile, %d files already used", int(k_nRDBMaxDataFiles));
    return NoSpace();
  }
  const String name = DataFileName(m_Source.m_sFolder, n);
  const bool exists = IOFile::Exists(name.GetCString(), IOFILEFLAG_Absolute);
  dbPrint(
      DB_IMPORTANT, k_Channel, "%s",
      (String("File ") + name + " reports size 0. The file does " + (exists ? "" : "not ") + "exist.").GetCString());

  const uint64_t free = FreeDiskSpace();
  if (m_Source.m_bPreallocateDataFiles) {
    // The index must still fit beside its temporary twin when the file is made.
    const uint64_t headroom = std::max(LocalRDBSource_c::k_nRDBIndexHeadroom, 2 * m_Source.EstimatedIndexFileSize());
    uint64_t capacity = free > headroom ? free - headroom : 0;
    capacity = std::min<uint64_t>(capacity, m_Source.m_nDataFileSize) & ~uint64_t(3);
    while (capacity >= m_Source.m_nMinPreallocation && !m_Source.CreateDataFile(n, capacity)) {
      m_Source.SetFlags(LOCALRDBFLAG_DataFileCreateFailed);
      capacity = (capacity / 2) & ~uint64_t(3);
    }
    if (capacity >= m_Source.m_nMinPreallocation) UseTestFigure(capacity);
  } else if (free < RoundUp4(size) + k_nRDBMinDataOffset) {
    // A file that could not even hold this resource is not made.
    dbPrint(DB_ERROR, k_Channel, "Not creating %s: %llu bytes free on the disk", name.GetCString(),
            static_cast<unsigned long long>(free));
  } else if (!m_Source.CreateDataFile(n, 0)) {
    m_Source.SetFlags(LOCALRDBFLAG_DataFileCreateFailed);
  }
  space = FindFreeSpace(size);
  if (space.m_nRDBFile == RDBLOCATIONFILEINDEX_Invalid) {
    m_Source.m_bOutOfDiskSpace = true;
    dbPrint(DB_ERROR, k_Channel, "Out of disk space: no room for %u bytes in the rdbdata files", size);
  }
  return space;
}

std::vector<RDBDataSpace_c::StoredSlot_s> RDBDataSpace_c::SortedStoredSlots(bool withReserved) const {
  const RDBLocation* locations = m_Source.m_cLocations.GetData();
  const uint32_t count = m_Source.m_cLocations.Size();
  uint32_t stored = 0;
  for (uint32_t i = 0; i < count; ++i) stored += locations[i].m_nRDBFile < RDBLOCATIONFILEINDEX_FirstSpecial;
  std::vector<StoredSlot_s> slots;
  slots.reserve(stored + (withReserved ? m_Source.m_ReservedSlots.size() : 0));
  for (uint32_t i = 0; i < count; ++i) {
    const RDBLocation& location = locations[i];
    if (location.m_nRDBFile >= RDBLOCATIONFILEINDEX_FirstSpecial) continue;
    slots.push_back({uint64_t(location.m_nRDBFile) << 32 | location.m_nOffset, location.m_nSize, i});
  }
  // Slots whose bytes an insertion is writing are taken as well (behind every index position).
  if (withReserved)
    for (const auto& reserved : m_Source.m_ReservedSlots)
      slots.push_back(
          {uint64_t(reserved.m_Place.m_nRDBFile) << 32 | reserved.m_Place.m_nOffset, reserved.m_Place.m_nSize, count});
  std::sort(slots.begin(), slots.end(), [](const StoredSlot_s& a, const StoredSlot_s& b) {
    return a.m_nPlace != b.m_nPlace ? a.m_nPlace < b.m_nPlace : a.m_nPosition < b.m_nPosition;
  });
  return slots;
}

uint64_t RDBDataSpace_c::AddUnindexedDataFiles(const std::vector<StoredSlot_s>& slots) {
  bool indexed[k_nRDBMaxDataFiles] = {};
  for (const StoredSlot_s& slot : slots)
    if (slot.File() < k_nRDBMaxDataFiles) indexed[slot.File()] = true;
  uint64_t total = 0;
  for (uint32_t f = 0; f < k_nRDBMaxDataFiles; ++f) {
    IOFile& file = m_Source.m_aDataFiles[f].m_File;
    if (indexed[f] || !file.IsOpen()) continue;
    // An empty file is remade by the allocation itself.
    const uint64_t rawSize = file.GetSize();
    if (rawSize == 0) continue;
    // Nothing indexed lies in it, so a file of the wrong kind is made one of ours.
    uint8_t magic[4] = {};
    if (file.ReadAt(magic, 0, sizeof magic) != sizeof magic || ByteOrder_n::ReadLE32(magic) != k_nRDBDataFileMagic) {
      ByteOrder_n::WriteLE32(magic, k_nRDBDataFileMagic);
      if (!m_Source.RDBDataFileWrite(uint8_t(f), magic, 0, sizeof magic)) continue;
    }
    const uint32_t fileSize = m_Source.LogicalFileSize(rawSize);
    AddFreeSpace(uint8_t(f), k_nRDBDataFileHeaderSize, 0, fileSize - k_nRDBDataFileHeaderSize);
    total += fileSize - k_nRDBDataFileHeaderSize;
    m_Source.m_nNumRDBFiles = uint8_t(std::max<uint32_t>(m_Source.m_nNumRDBFiles, f + 1));
  }
  return total;
}

void RDBDataSpace_c::UpdateUnusedSpace(bool rewriteSpaceFields) {
  ThreadMutexLock_c lock(m_Source);
  m_cFreeSpace.clear();
  if (rewriteSpaceFields) dbPrint(DB_IMPORTANT, k_Channel, "Starting UpdateUnusedSpace in updateDataFiles mode.");

  const std::vector<StoredSlot_s> sorted = SortedStoredSlots(true);
  uint64_t total = 0;
  uint32_t errors = 0;
  size_t at = 0;
  while (at < sorted.size()) {
    const uint8_t f = sorted[at].File();
    size_t end = at;
    while (end < sorted.size() && sorted[end].File() == f) ++end;
    IOFile& file = m_Source.m_aDataFiles[f].m_File;
    const uint64_t rawSize = file.IsOpen() ? file.GetSize() : 0;
    if (rawSize == 0) {
      at = end;
      continue;
    }
    const uint32_t fileSize = m_Source.LogicalFileSize(rawSize);
    uint64_t next = k_nRDBDataFileHeaderSize;  // first byte no slot covers
    uint32_t prev = 0;                         // data offset of the slot that ends at `next`
    for (size_t k = at; k <= end; ++k) {
      uint64_t h, t;
      if (k < end) {
        const StoredSlot_s& location = sorted[k];
        vkAssertMsg(location.Offset() >= k_nRDBMinDataOffset, "pLocation->m_nOffset >= 20");
        if (location.Offset() < k_nRDBMinDataOffset) continue;
        h = location.Offset() - k_nRDBDataResourceHeaderSize;
        t = RoundUp4(location.m_nSize) + k_nRDBDataResourceHeaderSize;
      } else {
        h = fileSize;
        t = 0;
      }
      if (h < next) {
        RDBDataResourceHeader previous, current;
        if (prev == 0 || !m_Source.ReadResourceHeader(f, prev - k_nRDBDataResourceHeaderSize, previous)) previous = {};
        if (!m_Source.ReadResourceHeader(f, uint32_t(h), current)) current = {};
        dbPrint(DB_ERROR, k_Channel, "Overlapping resources: %u > %u! prev (%u:%u@%u, %u), cur (%u:%u@%u, %u)",
                unsigned(next), unsigned(h), previous.m_nType, previous.m_nInstance,
                prev ? prev - k_nRDBDataResourceHeaderSize : 0u, previous.m_nSize, current.m_nType, current.m_nInstance,
                unsigned(h), current.m_nSize);
        ++errors;
      } else {
        const uint64_t gap = h - next;
        if (gap >= LocalRDBSource_c::k_nRDBMinFreeRegion) {
          AddFreeSpace(f, uint32_t(next), prev, uint32_t(gap));
          total += gap;
        }
        RDBDataResourceHeader previous;
        if (rewriteSpaceFields && prev != 0 &&
            m_Source.ReadResourceHeader(f, prev - k_nRDBDataResourceHeaderSize, previous)) {
          const uint64_t space = RoundUp4(previous.m_nSize) + gap;
          if (space <= UINT32_MAX && previous.m_nSpace != space) {
            previous.m_nSpace = uint32_t(space);
            m_Source.WriteResourceHeader(f, prev - k_nRDBDataResourceHeaderSize, previous);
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
  total += AddUnindexedDataFiles(sorted);
  dbPrint(DB_IMPORTANT, k_Channel, "Found %.1f MB Unused space in all rdbdata files. %u errors.", double(total) / k_fMB,
          errors);
  if (errors != 0) WriteStatusFile(e_RunStateBroken);
}

RDBDataSpace_c::FreeSpaceMap_t::iterator RDBDataSpace_c::FindFreeSpaceRegion(uint32_t size, uint8_t file,
                                                                             uint32_t offset) {
  ThreadMutexLock_c lock(m_Source);
  for (auto it = m_cFreeSpace.lower_bound(size); it != m_cFreeSpace.end() && it->first == size; ++it)
    if (it->second.m_nRDBFile == file && it->second.m_nOffset == offset) return it;
  return m_cFreeSpace.end();
}

bool RDBDataSpace_c::CheckLocations() {
  ThreadMutexLock_c lock(m_Source);
  const std::vector<StoredSlot_s> sorted = SortedStoredSlots();
  const RDBLocation* locations = m_Source.m_cLocations.GetData();
  std::vector<String> messages;
  uint64_t next = k_nRDBDataFileHeaderSize;
  // Special file numbers name no data file: none is among the stored slots.
  for (size_t k = 0; k < sorted.size(); ++k) {
    const RDBLocation& location = locations[sorted[k].m_nPosition];
    const bool sameFile = k > 0 && sorted[k - 1].File() == location.m_nRDBFile;
    if (!sameFile) next = k_nRDBDataFileHeaderSize;
    if (uint64_t(location.m_nOffset) < next + k_nRDBDataResourceHeaderSize) {
      vkAssertMsg(false, "!resourceOverlaps");
      if (sameFile) {
        const RDBLocation& before = locations[sorted[k - 1].m_nPosition];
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
    if (uint64_t(location.m_nOffset) + location.m_nSize >= m_Source.m_nDataFileSize) {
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

std::vector<RDBFreeSpace> RDBDataSpace_c::GetFreeSpaceRegions() {
  ThreadMutexLock_c lock(m_Source);
  std::vector<RDBFreeSpace> regions;
  regions.reserve(m_cFreeSpace.size());
  for (const auto& entry : m_cFreeSpace) regions.push_back(entry.second);
  return regions;
}
