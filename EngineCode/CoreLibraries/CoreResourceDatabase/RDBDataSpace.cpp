// Free space of the local source's data files: the map, the best-fit
// reservation with its header rewrites, data-file creation on demand, the
// reserved slots and the scan of the index's locations that rebuilds the map.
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
#include "CoreIO/File/IOFile.h"
#include "CoreTech/CoreTask/ThreadMutex.h"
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

void RDBDataSpace_c::SetFreeDiskSpaceQuery(FreeDiskSpaceQuery_t query) {
  ThreadMutexLock_c lock(m_Lock);
  m_FreeDiskSpaceQuery = std::move(query);
}

void RDBDataSpace_c::SetFolder(const String& folder) {
  ThreadMutexLock_c lock(m_Lock);
  m_sFolder = folder;
}

void RDBDataSpace_c::SetPolicy(const Policy_s& policy) {
  ThreadMutexLock_c lock(m_Lock);
  m_Policy = policy;
}

RDBDataSpace_c::Policy_s RDBDataSpace_c::GetPolicy() const {
  ThreadMutexLock_c lock(m_Lock);
  return m_Policy;
}

void RDBDataSpace_c::SetDataFileLimits(uint32_t fileSize, uint64_t minPreallocation) {
  ThreadMutexLock_c lock(m_Lock);
  m_Policy.m_nDataFileSize = fileSize ? fileSize : k_nDefaultDataFileSize;
  m_Policy.m_nMinPreallocation = minPreallocation ? minPreallocation : k_nDefaultMinPreallocation;
}

uint32_t RDBDataSpace_c::LogicalFileSize(uint64_t size, uint32_t dataFileSize) {
  if (size < dataFileSize) return dataFileSize;
  // Offsets are 32 bits: nothing can lie beyond.
  return uint32_t(std::min<uint64_t>(size, UINT32_MAX));
}

uint64_t RDBDataSpace_c::FreeDiskSpace() const {
  ThreadMutexLock_c lock(m_Lock);
  String folder = m_sFolder;
  if (!folder.IsEmpty()) folder = String(folder, 0, folder.GetLength() - 1);
  if (m_FreeDiskSpaceQuery) return m_FreeDiskSpaceQuery(folder.GetCString());
  const int64_t freeForTests = s_nFreeDiskSpaceForTests.load();
  return freeForTests >= 0 ? uint64_t(freeForTests)
                           : IOFile::GetFreeDiskSpace(folder.GetCString(), IOFILEFLAG_Absolute);
}

bool RDBDataSpace_c::ReadHeader(uint8_t file, uint32_t headerOffset, RDBDataResourceHeader& out) {
  uint8_t bytes[RDBRecords_n::k_nDataResourceHeaderSize];
  if (!m_Files.ReadDataFile(file, bytes, headerOffset, sizeof bytes)) return false;
  RDBRecords_n::Decode(bytes, out);
  return true;
}

bool RDBDataSpace_c::WriteHeader(uint8_t file, uint32_t headerOffset, const RDBDataResourceHeader& header) {
  uint8_t bytes[RDBRecords_n::k_nDataResourceHeaderSize];
  RDBRecords_n::Encode(header, bytes);
  return m_Files.WriteDataFile(file, bytes, headerOffset, sizeof bytes);
}

bool RDBDataSpace_c::MayGrowTo(uint8_t file, uint64_t end) {
  // Within what the file was promised (or made with): no need to ask its size.
  if (end <= m_aGrownTo[file]) return true;
  const uint64_t grown = std::max(m_aGrownTo[file], m_Files.GetDataFileSize(file));
  if (end <= grown) return true;
  const uint64_t growth = end - grown;
  if (FreeDiskSpace() < growth + 2 * m_Files.GetIndexFileBound()) {
    MarkOutOfDiskSpace();
    dbPrint(DB_ERROR, k_Channel, "Out of disk space: data file %u cannot grow by %llu bytes", unsigned(file),
            static_cast<unsigned long long>(growth));
    return false;
  }
  m_aGrownTo[file] = end;
  UseTestFigure(growth);
  return true;
}

void RDBDataSpace_c::Clear() {
  ThreadMutexLock_c lock(m_Lock);
  m_cFreeSpace.clear();
}

void RDBDataSpace_c::Swap(FreeSpaceMap_t& other) {
  ThreadMutexLock_c lock(m_Lock);
  m_cFreeSpace.swap(other);
}

void RDBDataSpace_c::AddFreeSpace(uint8_t file, uint32_t offset, uint32_t precOffset, uint32_t size,
                                  RDBFreeSpace::State_e state) {
  ThreadMutexLock_c lock(m_Lock);
  RDBFreeSpace region;
  region.m_nRDBFile = file;
  region.m_nOffset = offset;
  region.m_nSize = size;
  region.m_nPrecOffset = precOffset;
  region.m_eState = state;
  // A multimap inserts behind the regions of equal size: the oldest stays first.
  m_cFreeSpace.emplace(size, region);
  dbPrint(DB_INFO2, k_Channel, "Found unused space:%8d bytes at %3u:%u-%u", int(size), unsigned(file), offset,
          unsigned(offset + size));
}

void RDBDataSpace_c::AddDataFile(uint8_t file, uint64_t size) {
  ThreadMutexLock_c lock(m_Lock);
  m_aGrownTo[file] = size;  // a file made anew has the size it was made with
  m_nAheadCheckedAt = UINT32_MAX;
  const uint32_t freeSpace = uint32_t(std::min<uint64_t>(size ? size : m_Policy.m_nDataFileSize, UINT32_MAX));
  vkAssertMsg(freeSpace > k_nRDBMinDataOffset, "freeSpace > sizeof(RDBDataFileHeader) + sizeof(RDBDataResourceHeader)");
  // The file was just made: all of it behind its magic is zeros.
  if (freeSpace > k_nRDBMinDataOffset)
    AddFreeSpace(file, k_nRDBDataFileHeaderSize, 0, freeSpace - k_nRDBDataFileHeaderSize,
                 RDBFreeSpace::State_e::e_Untouched);
}

bool RDBDataSpace_c::CreateDataFile(uint8_t file, uint64_t size) {
  if (!m_Files.MakeDataFile(file, size)) return false;
  AddDataFile(file, size);
  return true;
}

// The chain of slot headers stays whole at every write, so that a kill between
// any two leaves no bytes outside a slot: the new header first claims the whole
// region, the preceding slot is then cut back to it, a remainder inside the
// file gets a free header (size 0) while the new slot still covers it, and only
// then does the slot shrink to its length. A region whose free header its split
// wrote needs neither the claim (that header spans it already) nor the cut (the
// slot before was cut to end where it begins); one of zeros needs no free header
// for its remainder either: zeros are the untouched end of the chain. The last
// write, the slot's own header, may be left to the caller: the region's header
// (or its zeros) covers the slot and any remainder until it comes.
RDBFreeSpace RDBDataSpace_c::FindFreeSpace(uint32_t size, uint32_t type, uint32_t instance,
                                           RDBDataResourceHeader* slotHeader, RDBDataResourceHeader* standing) {
  ThreadMutexLock_c lock(m_Lock);
  vkAssertMsg(size > 0, "size > 0");
  const uint64_t need = RoundUp4(size) + k_nRDBDataResourceHeaderSize;
  if (need > UINT32_MAX) return NoSpace();
  for (;;) {
    const auto it = m_cFreeSpace.lower_bound(uint32_t(need));
    if (it == m_cFreeSpace.end()) return NoSpace();
    Placement_s place;
    place.m_Region = it->second;
    m_cFreeSpace.erase(it);

    const RDBFreeSpace& region = place.m_Region;
    place.m_bSplit = region.m_nSize - need >= k_nMinFreeRegion;
    place.m_nSlotLength = place.m_bSplit ? uint32_t(need) : region.m_nSize;
    if (!MayGrowTo(region.m_nRDBFile, uint64_t(region.m_nOffset) + place.m_nSlotLength)) {
      m_cFreeSpace.emplace(region.m_nSize, region);
      return NoSpace();
    }
    place.m_bLeave = slotHeader != nullptr;
    place.m_Header.m_nType = type;
    place.m_Header.m_nInstance = instance;
    place.m_Header.m_nSize = size;
    place.m_Header.m_nSpace = place.m_nSlotLength - k_nRDBDataResourceHeaderSize;
    place.m_Claim = place.m_Header;
    place.m_Claim.m_nSpace = region.m_nSize - k_nRDBDataResourceHeaderSize;
    if (!ClaimRegion(place)) continue;
    if (place.m_bSplit && !SplitRegion(place)) continue;
    if (place.m_bLeave) *slotHeader = place.m_Header;
    if (standing != nullptr) *standing = StandingHeader(place);
    RDBFreeSpace slot = region;
    slot.m_nSize = place.m_nSlotLength;
    return slot;
  }
}

bool RDBDataSpace_c::ReadPrecedingHeader(const RDBFreeSpace& region, uint32_t& precHeaderOffset,
                                         RDBDataResourceHeader& prec) {
  if (region.m_nPrecOffset < k_nRDBMinDataOffset) {
    dbPrint(DB_ERROR, k_Channel, "Free space at %u:%u has invalid precOffset: %u", unsigned(region.m_nRDBFile),
            region.m_nOffset, region.m_nPrecOffset);
    return false;
  }
  precHeaderOffset = region.m_nPrecOffset - k_nRDBDataResourceHeaderSize;
  if (!ReadHeader(region.m_nRDBFile, precHeaderOffset, prec)) {
    dbPrint(DB_ERROR, k_Channel, "Failed to read preceding header at %u when trying to use free space at %u:%u",
            precHeaderOffset, unsigned(region.m_nRDBFile), region.m_nOffset);
    return false;
  }
  if (region.m_nPrecOffset + RoundUp4(prec.m_nSize) > region.m_nOffset) {
    dbPrint(DB_ERROR, k_Channel,
            "Free space at %u:%u is not consistent with rdbdatafile (precHeader: precoffset=%u type=%u inst=%u "
            "size=%u space=%u)",
            unsigned(region.m_nRDBFile), region.m_nOffset, region.m_nPrecOffset, prec.m_nType, prec.m_nInstance,
            prec.m_nSize, prec.m_nSpace);
    return false;
  }
  return true;
}

bool RDBDataSpace_c::ClaimRegion(const Placement_s& place) {
  const RDBFreeSpace& region = place.m_Region;
  const bool known = region.m_eState != RDBFreeSpace::State_e::e_Unknown;
  const bool cut = !known && region.m_nPrecOffset != 0;
  uint32_t precHeaderOffset = 0;
  RDBDataResourceHeader prec;
  if (cut && !ReadPrecedingHeader(region, precHeaderOffset, prec)) return false;
  // Unsplit, the claim is the slot's header.
  if ((!known || (!place.m_bSplit && !place.m_bLeave)) &&
      !WriteHeader(region.m_nRDBFile, region.m_nOffset, place.m_Claim)) {
    LogFailedHeader(place);
    return false;
  }
  if (!cut || prec.m_nSpace == region.m_nOffset - region.m_nPrecOffset) return true;
  // The preceding slot now ends where the new one begins.
  prec.m_nSpace = region.m_nOffset - region.m_nPrecOffset;
  if (WriteHeader(region.m_nRDBFile, precHeaderOffset, prec)) return true;
  m_Files.MarkOutOfDate(prec.m_nType, prec.m_nInstance);
  dbPrint(DB_ERROR, k_Channel,
          "Failed to update preceding header at %u when trying to use free space at %u:%u (precHeader: "
          "type=%u inst=%u size=%u space=%u)",
          precHeaderOffset, unsigned(region.m_nRDBFile), region.m_nOffset, prec.m_nType, prec.m_nInstance, prec.m_nSize,
          prec.m_nSpace);
  return false;
}

bool RDBDataSpace_c::SplitRegion(const Placement_s& place) {
  using State_e = RDBFreeSpace::State_e;
  const RDBFreeSpace& region = place.m_Region;
  // Behind the file's end the remainder reads as zeros, the untouched tail.
  const uint32_t restAt = region.m_nOffset + place.m_nSlotLength;
  const bool untouched =
      region.m_eState == State_e::e_Untouched || restAt >= m_Files.GetDataFileSize(region.m_nRDBFile);
  RDBDataResourceHeader remainder;
  remainder.m_nSpace = region.m_nSize - place.m_nSlotLength - k_nRDBDataResourceHeaderSize;
  if ((!untouched && !WriteHeader(region.m_nRDBFile, restAt, remainder)) ||
      (!place.m_bLeave && !WriteHeader(region.m_nRDBFile, region.m_nOffset, place.m_Header))) {
    LogFailedHeader(place);
    return false;
  }
  RDBFreeSpace rest;
  rest.m_nRDBFile = region.m_nRDBFile;
  rest.m_nOffset = restAt;
  rest.m_nSize = region.m_nSize - place.m_nSlotLength;
  rest.m_nPrecOffset = region.m_nOffset + k_nRDBDataResourceHeaderSize;
  rest.m_eState = untouched ? State_e::e_Untouched : State_e::e_HeaderWritten;
  m_cFreeSpace.emplace(rest.m_nSize, rest);
  return true;
}

RDBDataResourceHeader RDBDataSpace_c::StandingHeader(const Placement_s& place) {
  // The last header the placement wrote at the region's start, else the free one an
  // earlier split wrote there, else the untouched zeros.
  const RDBFreeSpace::State_e state = place.m_Region.m_eState;
  RDBDataResourceHeader standing;
  if (place.m_bSplit && !place.m_bLeave)
    standing = place.m_Header;
  else if (state == RDBFreeSpace::State_e::e_Unknown || (!place.m_bSplit && !place.m_bLeave))
    standing = place.m_Claim;
  else if (state == RDBFreeSpace::State_e::e_HeaderWritten)
    standing.m_nSpace = place.m_Region.m_nSize - k_nRDBDataResourceHeaderSize;
  return standing;
}

void RDBDataSpace_c::LogFailedHeader(const Placement_s& place) {
  const RDBFreeSpace& region = place.m_Region;
  const RDBDataResourceHeader& header = place.m_Header;
  dbPrint(DB_ERROR, k_Channel, "Failed to write a new header at %u:%u (header: type=%u inst=%u size=%u space=%u)",
          unsigned(region.m_nRDBFile), region.m_nOffset, header.m_nType, header.m_nInstance, header.m_nSize,
          header.m_nSpace);
}

RDBFreeSpace RDBDataSpace_c::AllocateSpace(uint32_t size, uint32_t type, uint32_t instance,
                                           RDBDataResourceHeader* slotHeader, RDBDataResourceHeader* standing) {
  ThreadMutexLock_c lock(m_Lock);
  RDBFreeSpace space = FindFreeSpace(size, type, instance, slotHeader, standing);
  if (space.m_nRDBFile != RDBLOCATIONFILEINDEX_Invalid) return space;
  // A file made now would hold nothing: it would only stay behind, empty and open.
  if (IsOutOfDiskSpace()) return NoSpace();

  const uint32_t n = LowestUnusedFile();
  if (n == k_nRDBMaxDataFiles) {
    dbPrint(DB_ERROR, k_Channel, "Can't create new rdbdatafile, %d files already used", int(k_nRDBMaxDataFiles));
    return NoSpace();
  }
  const String name = DataFileName(m_sFolder, n);
  const bool exists = IOFile::Exists(name.GetCString(), IOFILEFLAG_Absolute);
  dbPrint(
      DB_IMPORTANT, k_Channel, "%s",
      (String("File ") + name + " reports size 0. The file does " + (exists ? "" : "not ") + "exist.").GetCString());

  // A file is made only when the slot it is made for fits in it (as FindFreeSpace
  // will judge it), else it stays behind empty.
  const uint64_t slotEnd = k_nRDBDataFileHeaderSize + RoundUp4(size) + k_nRDBDataResourceHeaderSize;
  if (m_Policy.m_bPreallocate) {
    CreatePreallocated(uint8_t(n), slotEnd);
  } else if (const uint64_t free = FreeDiskSpace(); free < slotEnd + 2 * m_Files.GetIndexFileBound()) {
    // A file whose growth to this resource (with room for the index beside it) does not fit is not made.
    dbPrint(DB_ERROR, k_Channel, "Not creating %s: %llu bytes free on the disk", name.GetCString(),
            static_cast<unsigned long long>(free));
  } else {
    CreateDataFile(uint8_t(n), 0);
  }
  space = FindFreeSpace(size, type, instance, slotHeader, standing);
  if (space.m_nRDBFile == RDBLOCATIONFILEINDEX_Invalid) {
    MarkOutOfDiskSpace();
    dbPrint(DB_ERROR, k_Channel, "Out of disk space: no room for %u bytes in the rdbdata files", size);
  }
  return space;
}

uint32_t RDBDataSpace_c::LowestUnusedFile() {
  uint32_t n = 0;
  while (n < k_nRDBMaxDataFiles && (m_Files.GetDataFileSize(uint8_t(n)) != 0 || n == m_nMakingAhead)) ++n;
  return n;
}

uint64_t RDBDataSpace_c::PreallocationCapacity() const {
  // The index must still fit beside its temporary twin when the file is made.
  const uint64_t free = FreeDiskSpace();
  const uint64_t headroom = std::max(k_nIndexHeadroom, 2 * m_Files.GetIndexFileBound());
  const uint64_t capacity = free > headroom ? free - headroom : 0;
  return std::min<uint64_t>(capacity, m_Policy.m_nDataFileSize) & ~uint64_t(3);
}

bool RDBDataSpace_c::CreatePreallocated(uint8_t file, uint64_t slotEnd) {
  uint64_t capacity = PreallocationCapacity();
  const auto fits = [&] { return capacity >= m_Policy.m_nMinPreallocation && capacity >= slotEnd; };
  while (fits() && !CreateDataFile(file, capacity)) capacity = (capacity / 2) & ~uint64_t(3);
  if (!fits()) return false;
  UseTestFigure(capacity);
  return true;
}

uint32_t RDBDataSpace_c::LargestFreeRegion() const { return m_cFreeSpace.empty() ? 0 : m_cFreeSpace.rbegin()->first; }

bool RDBDataSpace_c::IsFileAheadDue(uint32_t& largest) {
  ThreadMutexLock_c lock(m_Lock);
  if (!m_Policy.m_bPreallocate || IsOutOfDiskSpace()) return false;
  largest = LargestFreeRegion();
  // Asked again only as the space shrinks on: the caller's weighing walks the index.
  const uint32_t margin = AheadMargin();
  if (largest >= margin || uint64_t(largest) + margin / 16 > m_nAheadCheckedAt) return false;
  m_nAheadCheckedAt = largest;
  return true;
}

uint8_t RDBDataSpace_c::MakeFileAhead() {
  uint8_t n = RDBLOCATIONFILEINDEX_Invalid;
  uint64_t capacity = 0, least = 0;
  {
    ThreadMutexLock_c lock(m_Lock);
    // An allocation may have made one meanwhile, or another insert be making it.
    if (!m_Policy.m_bPreallocate || IsOutOfDiskSpace() || LargestFreeRegion() >= AheadMargin() ||
        m_nMakingAhead != RDBLOCATIONFILEINDEX_Invalid)
      return RDBLOCATIONFILEINDEX_Invalid;
    const uint32_t next = LowestUnusedFile();
    if (next == k_nRDBMaxDataFiles) return RDBLOCATIONFILEINDEX_Invalid;
    n = uint8_t(next);
    capacity = PreallocationCapacity();
    // The least slot: the file holds any the least pre-allocation holds.
    least = std::max<uint64_t>(m_Policy.m_nMinPreallocation, k_nRDBMinDataOffset);
    if (capacity < least) return RDBLOCATIONFILEINDEX_Invalid;
    m_nMakingAhead = n;
  }
  // Reserving the file's bytes may read the file system's free-block maps from the
  // disk (90 ms for 1 GiB on a busy disk): without the lock the inserts go on, into
  // the space left. One that finds no room meanwhile makes the next number.
  bool made = false;
  while (capacity >= least && !(made = m_Files.PrepareDataFile(n, capacity))) capacity = (capacity / 2) & ~uint64_t(3);
  ThreadMutexLock_c lock(m_Lock);
  m_nMakingAhead = RDBLOCATIONFILEINDEX_Invalid;
  if (!made || !m_Files.OpenPreparedDataFile(n, capacity)) return RDBLOCATIONFILEINDEX_Invalid;
  AddDataFile(n, capacity);
  UseTestFigure(capacity);
  dbPrint(DB_IMPORTANT, k_Channel, "Made data file %u ahead of need", n);
  return n;
}

std::vector<RDBDataSpace_c::StoredSlot_s> RDBDataSpace_c::SortedStoredSlots(std::span<const RDBLocation> locations,
                                                                            bool withReserved) const {
  const uint32_t count = uint32_t(locations.size());
  uint32_t stored = 0;
  for (uint32_t i = 0; i < count; ++i) stored += locations[i].m_nRDBFile < RDBLOCATIONFILEINDEX_FirstSpecial;
  std::vector<StoredSlot_s> slots;
  slots.reserve(stored + (withReserved ? m_Reserved.size() : 0));
  for (uint32_t i = 0; i < count; ++i) {
    const RDBLocation& location = locations[i];
    if (location.m_nRDBFile >= RDBLOCATIONFILEINDEX_FirstSpecial) continue;
    slots.push_back({uint64_t(location.m_nRDBFile) << 32 | location.m_nOffset, location.m_nSize, i});
  }
  // Slots whose bytes an insertion is writing are taken as well (behind every index position).
  if (withReserved)
    for (const Reservation_s& reserved : m_Reserved)
      slots.push_back({uint64_t(reserved.m_nFile) << 32 | reserved.m_nDataOffset, reserved.m_nSize, count});
  std::sort(slots.begin(), slots.end(), [](const StoredSlot_s& a, const StoredSlot_s& b) {
    return a.m_nPlace != b.m_nPlace ? a.m_nPlace < b.m_nPlace : a.m_nPosition < b.m_nPosition;
  });
  return slots;
}

uint64_t RDBDataSpace_c::AddUnindexedDataFiles(const std::vector<StoredSlot_s>& slots, uint32_t& filesInUse) {
  bool indexed[k_nRDBMaxDataFiles] = {};
  for (const StoredSlot_s& slot : slots)
    if (slot.File() < k_nRDBMaxDataFiles) indexed[slot.File()] = true;
  uint64_t total = 0;
  for (uint32_t f = 0; f < k_nRDBMaxDataFiles; ++f) {
    if (indexed[f]) continue;
    // Not open, or empty: an empty file is remade by the allocation itself.
    const uint64_t rawSize = m_Files.GetDataFileSize(uint8_t(f));
    if (rawSize == 0) continue;
    // Nothing indexed lies in it, so a file of the wrong kind is made one of ours.
    uint8_t magic[4] = {};
    if (!m_Files.ReadDataFile(uint8_t(f), magic, 0, sizeof magic) ||
        ByteOrder_n::ReadLE32(magic) != k_nRDBDataFileMagic) {
      ByteOrder_n::WriteLE32(magic, k_nRDBDataFileMagic);
      if (!m_Files.WriteDataFile(uint8_t(f), magic, 0, sizeof magic)) continue;
    }
    const uint32_t fileSize = LogicalFileSize(rawSize, m_Policy.m_nDataFileSize);
    AddFreeSpace(uint8_t(f), k_nRDBDataFileHeaderSize, 0, fileSize - k_nRDBDataFileHeaderSize);
    total += fileSize - k_nRDBDataFileHeaderSize;
    filesInUse = f + 1;
  }
  return total;
}

uint32_t RDBDataSpace_c::UpdateUnusedSpace(std::span<const RDBLocation> locations, bool rewriteSpaceFields) {
  ThreadMutexLock_c lock(m_Lock);
  // The gaps' slots before them are cut back through their headers.
  WritePendingHeaders();
  m_cFreeSpace.clear();
  m_nAheadCheckedAt = UINT32_MAX;
  if (rewriteSpaceFields) dbPrint(DB_IMPORTANT, k_Channel, "Starting UpdateUnusedSpace in updateDataFiles mode.");

  const std::vector<StoredSlot_s> sorted = SortedStoredSlots(locations, true);
  uint64_t total = 0;
  uint32_t errors = 0;
  size_t at = 0;
  while (at < sorted.size()) {
    const uint8_t f = sorted[at].File();
    size_t end = at;
    while (end < sorted.size() && sorted[end].File() == f) ++end;
    const uint64_t rawSize = m_Files.GetDataFileSize(f);
    if (rawSize == 0) {
      at = end;
      continue;
    }
    const uint32_t fileSize = LogicalFileSize(rawSize, m_Policy.m_nDataFileSize);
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
        if (prev == 0 || !ReadHeader(f, prev - k_nRDBDataResourceHeaderSize, previous)) previous = {};
        if (!ReadHeader(f, uint32_t(h), current)) current = {};
        dbPrint(DB_ERROR, k_Channel, "Overlapping resources: %u > %u! prev (%u:%u@%u, %u), cur (%u:%u@%u, %u)",
                unsigned(next), unsigned(h), previous.m_nType, previous.m_nInstance,
                prev ? prev - k_nRDBDataResourceHeaderSize : 0u, previous.m_nSize, current.m_nType, current.m_nInstance,
                unsigned(h), current.m_nSize);
        ++errors;
      } else {
        const uint64_t gap = h - next;
        if (gap >= k_nMinFreeRegion) {
          AddFreeSpace(f, uint32_t(next), prev, uint32_t(gap));
          total += gap;
        }
        RDBDataResourceHeader previous;
        if (rewriteSpaceFields && prev != 0 && ReadHeader(f, prev - k_nRDBDataResourceHeaderSize, previous)) {
          const uint64_t space = RoundUp4(previous.m_nSize) + gap;
          if (space <= UINT32_MAX && previous.m_nSpace != space) {
            previous.m_nSpace = uint32_t(space);
            WriteHeader(f, prev - k_nRDBDataResourceHeaderSize, previous);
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
  uint32_t filesInUse = 0;
  total += AddUnindexedDataFiles(sorted, filesInUse);
  dbPrint(DB_IMPORTANT, k_Channel, "Found %.1f MB Unused space in all rdbdata files. %u errors.", double(total) / k_fMB,
          errors);
  if (errors != 0) WriteStatusFile(e_RunStateBroken);
  return filesInUse;
}

RDBDataSpace_c::FreeSpaceMap_t::iterator RDBDataSpace_c::FindFreeSpaceRegion(uint32_t size, uint8_t file,
                                                                             uint32_t offset) {
  ThreadMutexLock_c lock(m_Lock);
  for (auto it = m_cFreeSpace.lower_bound(size); it != m_cFreeSpace.end() && it->first == size; ++it)
    if (it->second.m_nRDBFile == file && it->second.m_nOffset == offset) return it;
  return m_cFreeSpace.end();
}

bool RDBDataSpace_c::CheckLocations(std::span<const RDBLocation> locations) {
  ThreadMutexLock_c lock(m_Lock);
  const std::vector<StoredSlot_s> sorted = SortedStoredSlots(locations, false);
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
    if (uint64_t(location.m_nOffset) + location.m_nSize >= m_Policy.m_nDataFileSize) {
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
  ThreadMutexLock_c lock(m_Lock);
  std::vector<RDBFreeSpace> regions;
  regions.reserve(m_cFreeSpace.size());
  for (const auto& entry : m_cFreeSpace) regions.push_back(entry.second);
  return regions;
}

uint64_t RDBDataSpace_c::Reserve(uint8_t file, uint32_t dataOffset, uint32_t size,
                                 const RDBDataResourceHeader* header) {
  ThreadMutexLock_c lock(m_Lock);
  Reservation_s reserved;
  reserved.m_nFile = file;
  reserved.m_nDataOffset = dataOffset;
  reserved.m_nSize = size;
  reserved.m_nTicket = ++m_nNextTicket;
  m_Reserved.push_back(reserved);
  std::lock_guard<std::mutex> writes(m_WriteLock);
  ++m_nWrites;
  if (header != nullptr) {
    PendingHeader_s pending;
    pending.m_nTicket = reserved.m_nTicket;
    pending.m_nFile = file;
    pending.m_nHeaderOffset = dataOffset - k_nRDBDataResourceHeaderSize;
    pending.m_Header = *header;
    m_PendingHeaders.push_back(pending);
  }
  return reserved.m_nTicket;
}

void RDBDataSpace_c::BeginWrite() {
  std::lock_guard<std::mutex> writes(m_WriteLock);
  ++m_nWrites;
}

bool RDBDataSpace_c::BeginHeaderWrite(uint64_t ticket) {
  std::lock_guard<std::mutex> writes(m_WriteLock);
  for (PendingHeader_s& pending : m_PendingHeaders)
    if (pending.m_nTicket == ticket) {
      pending.m_bWriting = true;
      return true;
    }
  return false;
}

void RDBDataSpace_c::EndHeaderWrite(uint64_t ticket) {
  {
    std::lock_guard<std::mutex> writes(m_WriteLock);
    std::erase_if(m_PendingHeaders, [ticket](const PendingHeader_s& p) { return p.m_nTicket == ticket; });
  }
  m_WriteDone.notify_all();
}

void RDBDataSpace_c::WritePendingHeaders() {
  ThreadMutexLock_c lock(m_Lock);
  std::unique_lock<std::mutex> writes(m_WriteLock);
  // Those no writer has taken are written here (and no writer takes them then);
  // one whose write failed stays its writer's, to come with the bytes. Those being
  // written are waited for. No new one comes while the lock is held.
  std::erase_if(m_PendingHeaders, [this](const PendingHeader_s& pending) {
    if (pending.m_bWriting) return false;
    if (WriteHeader(pending.m_nFile, pending.m_nHeaderOffset, pending.m_Header)) return true;
    dbPrint(DB_ERROR, k_Channel, "Failed to write a reserved slot's header at %u:%u", unsigned(pending.m_nFile),
            pending.m_nHeaderOffset);
    return false;
  });
  m_WriteDone.wait(writes, [this] {
    return std::none_of(m_PendingHeaders.begin(), m_PendingHeaders.end(),
                        [](const PendingHeader_s& pending) { return pending.m_bWriting; });
  });
}

void RDBDataSpace_c::EndSlotWrite() {
  {
    std::lock_guard<std::mutex> writes(m_WriteLock);
    --m_nWrites;
  }
  m_WriteDone.notify_all();
}

bool RDBDataSpace_c::Release(uint64_t ticket) {
  ThreadMutexLock_c lock(m_Lock);
  const auto mine = std::find_if(m_Reserved.begin(), m_Reserved.end(),
                                 [ticket](const Reservation_s& r) { return r.m_nTicket == ticket; });
  if (mine == m_Reserved.end()) return false;
  m_Reserved.erase(mine);
  return true;
}

void RDBDataSpace_c::DropReservations() {
  ThreadMutexLock_c lock(m_Lock);
  {
    std::unique_lock<std::mutex> writes(m_WriteLock);
    m_WriteDone.wait(writes, [this] { return m_nWrites == 0; });
    m_PendingHeaders.clear();
  }
  m_Reserved.clear();
}
