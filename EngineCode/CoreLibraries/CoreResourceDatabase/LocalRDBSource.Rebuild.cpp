// The local source's side of rebuilding its index (the rebuild itself is
// RDBRebuild_c's): the entry points, RebuildTarget_c (what the rebuild reaches
// of the source: its index, data-file slots and free space) and the merge of
// recovered copies through ResourceFullGenerator; then the start-up recovery
// of the slots written after the last index save.

#include "CoreResourceDatabase/LocalRDBSource.h"

#include <algorithm>
#include <vector>

#include "CoreDebug/Assert.h"
#include "CoreDebug/DebugPrint.h"
#include "CoreIO/File/IOBuffer.h"
#include "CoreResourceDatabase/RDBRebuild.h"
#include "CoreUtils/ByteOrder.h"
#include "Platform/Kernel/FileLayer.h"

namespace {
const char k_SpaceChannel[] = "ResourceManager";
constexpr double k_fMB = 1048576.0;
}  // namespace

class LocalRDBSource_c::ResourceFullGenerator : public LocalRDBSource_c::ResourceGenerator {
 public:
  explicit ResourceFullGenerator(const RecoveredMap_t& map) : m_Map(map), m_It(map.begin()) {}
  void Next() override { ++m_It; }
  void GetCurrent(GeneratedResource_t& out) override { out = m_It->second; }
  bool AtEnd() override { return m_It == m_Map.end(); }

 private:
  const RecoveredMap_t& m_Map;
  RecoveredMap_t::const_iterator m_It;
};

// Called under the source lock, which the entry points hold around the rebuild.
class LocalRDBSource_c::RebuildTarget_c final : public RDBRebuildTarget_i {
 public:
  explicit RebuildTarget_c(LocalRDBSource_c& source) : m_Source(source) {}

  void CloseDataFiles() override {
    m_Source.m_Space.DropReservations();
    m_Source.SyncWrittenDataFiles();
    for (RDBDataFileSlot& slot : m_Source.m_aDataFiles) slot.m_File.Close();
    m_Source.m_Space.Clear();
  }
  void ReopenDataFiles() override {
    for (uint32_t n = 0; n < k_nRDBMaxDataFiles; ++n) {
      RDBDataFileSlot& slot = m_Source.m_aDataFiles[n];
      slot.m_sFileName = String::Formatted("%s%02u.rdbdata", m_Source.m_sFolder.GetCString(), n);
      if (!IOFile::Exists(slot.m_sFileName.GetCString(), IOFILEFLAG_Absolute)) continue;
      slot.m_File.Open(slot.m_sFileName.GetCString(),
                       IOFILEFLAG_Read | IOFILEFLAG_Write | IOFILEFLAG_RandomAccess | IOFILEFLAG_Absolute);
    }
  }
  bool SyncDataFile(uint32_t n, IOFile& file, int* pError) override {
    if (LocalRDBSource_c::SyncDataFile(n, file, pError)) return true;
    if (vkKernel_n::IsNoSpaceError(*pError)) m_Source.m_Space.MarkOutOfDiskSpace();
    return false;
  }
  const RDBLocation* FindLocationAndHash(uint32_t type, uint32_t instance, const RDBLocalHash*& localHash) override {
    RDBLocalHash* found = nullptr;
    const RDBLocation* location = m_Source.FindLocationAndHash(ResourceID_t(type, instance), &found, nullptr, false);
    localHash = found;
    return location;
  }
  uint32_t InvalidateDataFile(uint8_t file) override { return m_Source.InvalidateDataFile(file); }
  bool MergeRecovered(const RecoveredMap_t& map, bool prune) override {
    ResourceFullGenerator generator(map);
    IndexUpdateStats_t stats;
    return m_Source.UpdateIndicesFromGenerator(generator, UnionCount(map), prune, stats);
  }
  bool IsIndexEmpty() override { return m_Source.m_cIndices.IsEmpty(); }
  bool SaveIndex(bool force) override { return m_Source.SaveIndices(force); }
  void SetDataFileCount(uint8_t count) override { m_Source.m_nNumRDBFiles = count; }
  std::span<const RDBLocation> GetLocations() override {
    return {m_Source.m_cLocations.GetData(), m_Source.m_cLocations.Size()};
  }
  bool IsDataFileOpen(uint8_t file) override { return m_Source.IsDataFileOpen(file); }
  uint64_t GetDataFileSize(uint8_t file) override { return m_Source.GetDataFileSize(file); }
  bool ReadResourceHeader(uint8_t file, uint32_t headerOffset, RDBDataResourceHeader& out) override {
    return m_Source.ReadResourceHeader(file, headerOffset, out);
  }
  bool WriteResourceHeader(uint8_t file, uint32_t headerOffset, const RDBDataResourceHeader& header) override {
    return m_Source.WriteResourceHeader(file, headerOffset, header);
  }
  bool MarkLocationOutOfDate(const RDBLocation* location) override { return m_Source.MarkLocationOutOfDate(location); }
  void UpdateUnusedSpace() override { m_Source.UpdateUnusedSpace(false); }

 private:
  // Entries of the index plus the map's keys that it lacks.
  uint32_t UnionCount(const RecoveredMap_t& map) {
    uint32_t count = m_Source.GetIndexCount();
    uint32_t position = 0;
    for (const auto& entry : map)
      if (!m_Source.FindIndex(ResourceID_t(entry.first.m_nType, entry.first.m_nInstance), position)) ++count;
    return count;
  }

  LocalRDBSource_c& m_Source;
};

bool LocalRDBSource_c::RebuildIndex(bool compact, RebuildProgress_t progress, void* context) {
  ThreadMutexLock_c lock(*this);
  vkAssertMsg(AllFlagsSet(LOCALRDBFLAG_IndexPermitResizing),
              "AllBitsSet( GetFlags(), LOCALRDBFLAG_IndexPermitResizing )");
  RebuildTarget_c target(*this);
  return RDBRebuild_c(target, m_sFolder, m_nDataFileSize).RebuildIndex(compact, progress, context);
}

void LocalRDBSource_c::UpdateSpaceValuesInDataFiles(RebuildProgress_t progress, void* context, uint64_t total) {
  ThreadMutexLock_c lock(*this);
  RebuildTarget_c target(*this);
  RDBRebuild_c(target, m_sFolder, m_nDataFileSize).UpdateSpaceValuesInDataFiles(progress, context, total);
}

uint32_t LocalRDBSource_c::RecoverSlotsAfterIndex() {
  ThreadMutexLock_c lock(*this);
  // Header offsets of the slots the index names, per data file, in order.
  std::vector<std::vector<uint32_t>> named(k_nRDBMaxDataFiles);
  for (const RDBLocation& location : m_cLocations)
    if (location.m_nRDBFile < k_nRDBMaxDataFiles && location.m_nOffset >= k_nRDBMinDataOffset)
      named[location.m_nRDBFile].push_back(location.m_nOffset - k_nRDBDataResourceHeaderSize);
  for (std::vector<uint32_t>& offsets : named) std::sort(offsets.begin(), offsets.end());

  uint32_t recovered = 0;
  uint64_t recoveredBytes = 0;
  IOBuffer data, decompressed;
  // Headers are read through a window: small slots lie many to a block.
  constexpr uint32_t k_nWindow = 64u << 10;
  std::vector<uint8_t> window(k_nWindow);
  for (uint32_t f = 0; f < k_nRDBMaxDataFiles; ++f) {
    IOFile& file = m_aDataFiles[f].m_File;
    if (!file.IsOpen()) continue;
    const uint64_t rawSize = file.GetSize();
    if (rawSize <= k_nRDBMinDataOffset) continue;
    uint8_t magic[4] = {};
    if (file.ReadAt(magic, 0, sizeof magic) != sizeof magic || ByteOrder_n::ReadLE32(magic) != k_nRDBDataFileMagic)
      continue;
    const uint64_t logicalSize = LogicalFileSize(rawSize);
    const std::vector<uint32_t>& slots = named[f];
    size_t nextNamed = 0;
    uint64_t windowAt = 0, windowEnd = 0;
    for (uint64_t h = k_nRDBDataFileHeaderSize; h + k_nRDBDataResourceHeaderSize <= rawSize;) {
      if (h < windowAt || h + k_nRDBDataResourceHeaderSize > windowEnd) {
        windowAt = h;
        windowEnd = h + file.ReadAt(window.data(), h, uint32_t(std::min<uint64_t>(k_nWindow, rawSize - h)));
        if (windowEnd < h + k_nRDBDataResourceHeaderSize) break;
      }
      RDBDataResourceHeader header;
      RDBRecords_n::Decode(window.data() + (h - windowAt), header);
      while (nextNamed < slots.size() && slots[nextNamed] < h) ++nextNamed;
      const bool isNamed = nextNamed < slots.size() && slots[nextNamed] == h;
      const uint64_t dataOffset = h + k_nRDBDataResourceHeaderSize;
      const uint64_t next = dataOffset + header.m_nSpace;
      // The untouched tail, or bytes that are no slot: the walk goes on at the
      // next slot the index names, or ends behind the last.
      if (header.m_nSpace == 0 || header.m_nSize > header.m_nSpace ||
          header.m_nSize >= RDBRebuild_c::k_nMaxResourceSize || next > logicalSize || next > UINT32_MAX) {
        const size_t resume = isNamed ? nextNamed + 1 : nextNamed;
        if (resume >= slots.size()) break;
        h = slots[resume];
        continue;
      }
      uint32_t position = 0;
      if (!isNamed && header.m_nSize != 0 && dataOffset + header.m_nSize <= rawSize &&
          Search(header.m_nType, header.m_nInstance, position)) {
        const RDBLocation& location = m_cLocations[position];
        const bool wanted = (!location.IsStored() || (location.m_nRDBFile < RDBLOCATIONFILEINDEX_FirstSpecial &&
                                                      (location.m_nFlags & RDBLOCATIONFLAG_OutOfDate) != 0)) &&
                            (location.m_nFlags & (RDBLOCATIONFLAG_Duplicate | RDBLOCATIONFLAG_Fallback)) == 0 &&
                            location.m_Hash != MD5Digest_t();
        MD5Digest_t digest;
        if (wanted && data.SetSize(header.m_nSize) &&
            file.ReadAt(data.GetData(), dataOffset, header.m_nSize) == header.m_nSize &&
            RDBRebuild_c::CopyDigest(data, decompressed, digest) && digest == location.m_Hash) {
          EntryPlace_t place;
          place.m_nOffset = uint32_t(dataOffset);
          place.m_nSize = header.m_nSize;
          place.m_nRDBFile = uint8_t(f);
          const MD5Digest_t hash = location.m_Hash;
          const RDBIndex_s key{header.m_nType, header.m_nInstance};
          // The killed process's bytes may not be on the disk yet: they are
          // synced before an index names them.
          NoteUnsyncedSlot(uint8_t(f), key, place.m_nOffset);
          if (UpdateIndexEntry(key, place, k_nRDBLocationFlagsClearedByInsert, 0, hash)) {
            ++recovered;
            recoveredBytes += header.m_nSize;
          }
        }
      }
      h = next;
    }
  }
  if (recovered != 0) {
    // They count as stored since the last save: the next save follows soon.
    m_nBytesSinceSave += recoveredBytes;
    dbPrint(DB_IMPORTANT, k_SpaceChannel, "Recovered %u resources (%.2f MB) stored after the last index save",
            recovered, double(recoveredBytes) / k_fMB);
  }
  return recovered;
}
