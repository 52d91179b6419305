// Prepatch import: many resources brought into a local index at once, each
// stored only after its MD5 matched what the index wants.
//
// Every count, size and offset read from a prepatch is checked against the
// bytes actually present before anything is allocated or stored, so a
// truncated or hostile file fails as a whole instead of being applied.
//
// The file, in order:
//   the record decoders, the exact reads and the progress throttle;
//   the file's header, its list counts and its record lists, read in turn and
//   bounded against the file's size;
//   the choice of what the index wants (SelectResources, SelectPatches);
//   ReadPrePatch, then ImportPrepatches.

#include "CoreResourceDatabase/RDBPrepatchImport.h"

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "CoreDebug/DebugPrint.h"
#include "CoreIO/File/IOBuffer.h"
#include "CoreIO/File/IOFileIterator.h"
#include "CoreResourceDatabase/RDBDataSpace.h"
#include "CoreTech/CoreTask/ThreadMutex.h"
#include "CoreUtils/ByteOrder.h"
#include "CoreUtils/ResourceID.h"
#include "Platform/Kernel/Clock.h"

namespace {
const char k_PrepatchChannel[] = "LocalRDBSource";
const char k_PrepatchPattern[] = "prepatches\\*.prepatch";
constexpr double k_fMB = 1048576.0;
constexpr uint32_t k_nListHeaderSize = 12;  // list magic, R, P

int64_t WallClockSeconds() { return vkKernel_n::CalendarSeconds(); }

void LogPrepatchError(const std::string& text) {
  if (dbShouldPrint(DB_ERROR, k_PrepatchChannel)) dbPrint(DB_ERROR, k_PrepatchChannel, "%s", text.c_str());
}

// The bytes `location` names a rejection of: DownloadFailed set, DownloadRequested cleared.
void MarkRejected(ThreadMutex_c& indexLock, RDBLocation* location) {
  ThreadMutexLock_c lock(indexLock);
  location->m_nFlags =
      uint8_t((location->m_nFlags & ~RDBLOCATIONFLAG_DownloadRequested) | RDBLOCATIONFLAG_DownloadFailed);
}

void DecodeResource(const uint8_t* p, RDBPrePatchResource_t& r) {
  r.m_nType = ByteOrder_n::ReadLE32(p);
  r.m_nInstance = ByteOrder_n::ReadLE32(p + 4);
  r.m_nOffset = ByteOrder_n::ReadLE32(p + 8);
  r.m_nSize = ByteOrder_n::ReadLE32(p + 12);
  memcpy(r.m_Hash.m_Digest, p + 16, 16);
}

void DecodePatch(const uint8_t* p, RDBPrePatchPatch_t& r) {
  r.m_nType = ByteOrder_n::ReadLE32(p);
  r.m_nInstance = ByteOrder_n::ReadLE32(p + 4);
  r.m_nOffset = ByteOrder_n::ReadLE32(p + 8);
  r.m_nSize = ByteOrder_n::ReadLE32(p + 12);
  memcpy(r.m_FromHash.m_Digest, p + 16, 16);
  memcpy(r.m_ToHash.m_Digest, p + 32, 16);
}

// Reads exactly `count` bytes from the prepatch's current position.
bool ReadExactly(IOFile& file, void* dest, uint64_t count) {
  return count == 0 || file.Read(dest, uint32_t(count)) == count;
}

// Progress over all kept prepatches; the callback is asked at most once per clock second.
struct ImportProgress_s {
  RDBPrepatchImport_c::Progress_t m_pCallback = nullptr;
  void* m_pUserData = nullptr;
  const std::function<int64_t()>* m_pClock = nullptr;
  uint32_t m_nItemsDone = 0;
  uint32_t m_nItemsTotal = 0;
  uint64_t m_nBytesDone = 0;
  uint64_t m_nBytesTotal = 0;
  int64_t m_nNextReport = 0;

  // False when the callback cancelled.
  bool Count(uint32_t size) {
    ++m_nItemsDone;
    m_nBytesDone += size;
    if (!m_pCallback) return true;
    const int64_t now = (*m_pClock)();
    if (now < m_nNextReport) return true;
    m_nNextReport = now + 1;
    return m_pCallback(m_nItemsDone, m_nItemsTotal, m_nBytesDone, m_nBytesTotal, m_pUserData);
  }
};
}  // namespace

namespace {
// The fixed header of a prepatch behind its magic.
struct PrePatchHeader_s {
  uint32_t m_nVersion = 0;
  uint32_t m_nExpiryTime = 0;
  uint32_t m_nListOffset = 0;
};

// The two record lists as they are in the file, before they are decoded.
struct PrePatchLists_s {
  uint32_t m_nResourceCount = 0;
  uint32_t m_nPatchCount = 0;
  uint64_t m_nFileSize = 0;
  std::vector<uint8_t> m_Resources;
  std::vector<uint8_t> m_Patches;
};

// The list magic and counts: version 1 has no patch count.
uint32_t ListHeaderSize(uint32_t version) { return version == 2 ? k_nListHeaderSize : k_nListHeaderSize - 4; }

// Magic, version (1 or 2), expiry time and list offset; false, logged, for another magic or version.
bool ReadPrePatchHeader(IOFile& file, const char* name, PrePatchHeader_s& header) {
  uint8_t bytes[16] = {};
  const bool read = ReadExactly(file, bytes, sizeof bytes);
  const uint32_t magic = read ? ByteOrder_n::ReadLE32(bytes) : 0;
  header.m_nVersion = read ? ByteOrder_n::ReadLE32(bytes + 4) : 0;
  if (magic != k_nPrePatchMagic) {
    dbPrint(DB_ERROR, k_PrepatchChannel, "Prepatch %s has unknown magic %08x\n", name, magic);
    return false;
  }
  if (header.m_nVersion != 1 && header.m_nVersion != 2) {
    dbPrint(DB_ERROR, k_PrepatchChannel, "Prepatch %s has unknown version %d\n", name, int(header.m_nVersion));
    return false;
  }
  header.m_nExpiryTime = ByteOrder_n::ReadLE32(bytes + 8);
  header.m_nListOffset = ByteOrder_n::ReadLE32(bytes + 12);
  return true;
}

// The list header at the list offset: its magic and the counts, each within its ceiling.
bool ReadListCounts(IOFile& file, const char* name, const PrePatchHeader_s& header, PrePatchLists_s& lists) {
  if (!file.Seek(header.m_nListOffset, 0)) {
    dbPrint(DB_ERROR, k_PrepatchChannel, "Prepatch %s, failed to seek to resource list at %d\n", name,
            int(header.m_nListOffset));
    return false;
  }
  const uint32_t countsSize = ListHeaderSize(header.m_nVersion);
  uint8_t list[k_nListHeaderSize] = {};
  const bool listRead = ReadExactly(file, list, 4);
  const uint32_t listMagic = listRead ? ByteOrder_n::ReadLE32(list) : 0;
  if (listMagic != k_nPrePatchListMagic) {
    dbPrint(DB_ERROR, k_PrepatchChannel, "Prepatch %s has unknown resource list magic %08x at %d\n", name, listMagic,
            int(header.m_nListOffset));
    return false;
  }
  if (!ReadExactly(file, list + 4, countsSize - 4)) {
    LogPrepatchError("Prepatch " + std::string(name) + " failed while reading resource index");
    return false;
  }
  lists.m_nResourceCount = ByteOrder_n::ReadLE32(list + 4);
  if (lists.m_nResourceCount > k_nPrePatchMaxRecords) {
    LogPrepatchError("Prepatch " + std::string(name) + " has unreasonable high resource count " +
                     std::to_string(lists.m_nResourceCount));
    return false;
  }
  lists.m_nPatchCount = header.m_nVersion == 2 ? ByteOrder_n::ReadLE32(list + 8) : 0;
  if (lists.m_nPatchCount > k_nPrePatchMaxRecords) {
    LogPrepatchError("Prepatch " + std::string(name) + " has unreasonable high patch count " +
                     std::to_string(lists.m_nPatchCount));
    return false;
  }
  return true;
}

// The records of both lists. Lists longer than the rest of the file are short
// reads; nothing is allocated for them.
bool ReadListRecords(IOFile& file, const char* name, const PrePatchHeader_s& header, PrePatchLists_s& lists) {
  const uint32_t countsSize = ListHeaderSize(header.m_nVersion);
  lists.m_nFileSize = file.GetSize();
  const uint64_t listEnd = uint64_t(header.m_nListOffset) + countsSize;
  const uint64_t left = lists.m_nFileSize > listEnd ? lists.m_nFileSize - listEnd : 0;
  const uint64_t resourceListSize = uint64_t(lists.m_nResourceCount) * k_nPrePatchResourceSize;
  lists.m_Resources.resize(resourceListSize <= left ? size_t(resourceListSize) : 0);
  if (resourceListSize > left || !ReadExactly(file, lists.m_Resources.data(), lists.m_Resources.size())) {
    LogPrepatchError("Prepatch " + std::string(name) + " failed while reading resource index");
    return false;
  }
  const uint64_t patchListSize = uint64_t(lists.m_nPatchCount) * k_nPrePatchPatchSize;
  lists.m_Patches.resize(patchListSize <= left - resourceListSize ? size_t(patchListSize) : 0);
  if (patchListSize > left - resourceListSize || !ReadExactly(file, lists.m_Patches.data(), lists.m_Patches.size())) {
    LogPrepatchError("Prepatch " + std::string(name) + " failed while reading patch index");
    return false;
  }
  return true;
}

// A record naming bytes the file does not have marks a damaged file: none of it is used.
bool LiesInFile(const char* name, uint64_t fileSize, const char* what, uint32_t type, uint32_t instance,
                uint32_t offset, uint32_t size) {
  if (uint64_t(offset) + size <= fileSize && size <= RDBDataSpace_c::k_nDefaultDataFileSize) return true;
  dbPrint(DB_ERROR, k_PrepatchChannel, "Prepatch %s, %s %u:%u at %u (%u bytes) lies past the end of the file\n", name,
          what, type, instance, offset, size);
  return false;
}

// Decodes both lists; false, logged, at the first record whose data lies past the end of the file.
bool DecodeLists(const char* name, const PrePatchLists_s& lists, std::vector<RDBPrePatchResource_t>& resources,
                 std::vector<RDBPrePatchPatch_t>& patches) {
  resources.resize(lists.m_nResourceCount);
  for (uint32_t i = 0; i < lists.m_nResourceCount; ++i) {
    RDBPrePatchResource_t& r = resources[i];
    DecodeResource(lists.m_Resources.data() + size_t(i) * k_nPrePatchResourceSize, r);
    if (!LiesInFile(name, lists.m_nFileSize, "resource", r.m_nType, r.m_nInstance, r.m_nOffset, r.m_nSize))
      return false;
  }
  patches.resize(lists.m_nPatchCount);
  for (uint32_t i = 0; i < lists.m_nPatchCount; ++i) {
    RDBPrePatchPatch_t& r = patches[i];
    DecodePatch(lists.m_Patches.data() + size_t(i) * k_nPrePatchPatchSize, r);
    if (!LiesInFile(name, lists.m_nFileSize, "patch", r.m_nType, r.m_nInstance, r.m_nOffset, r.m_nSize)) return false;
  }
  return true;
}

}  // namespace

void RDBPrepatchImport_c::SelectResources(RDBPrePatch_t& prepatch,
                                          const std::vector<RDBPrePatchResource_t>& resources) {
  uint64_t allBytes = 0;
  for (const RDBPrePatchResource_t& r : resources) {
    allBytes += r.m_nSize;
    RDBLocation* location = m_Target.FindLocation(r.m_nType, r.m_nInstance);
    if (location == nullptr) continue;
    const bool wanted = !location->IsStored() || (location->m_nFlags & RDBLOCATIONFLAG_OutOfDate) != 0;
    if (!wanted || location->m_Hash != r.m_Hash) continue;
    prepatch.m_cResources.PushBack({r, location});
    prepatch.m_nResourceBytes += r.m_nSize;
  }
  if (dbShouldPrint(DB_IMPORTANT, k_PrepatchChannel)) {
    dbPrint(DB_IMPORTANT, k_PrepatchChannel, "Using %u/%u (%g MB/%g MB) resources from prepatch %s",
            prepatch.m_cResources.Size(), uint32_t(resources.size()), double(prepatch.m_nResourceBytes) / k_fMB,
            double(allBytes) / k_fMB, prepatch.m_sPath.GetCString());
  }
}

// The patches from the stored copy of an out-of-date entry to the copy it wants.
void RDBPrepatchImport_c::SelectPatches(RDBPrePatch_t& prepatch, const std::vector<RDBPrePatchPatch_t>& patches) {
  uint64_t allBytes = 0;
  for (const RDBPrePatchPatch_t& r : patches) {
    allBytes += r.m_nSize;
    RDBLocalHash* localHash = nullptr;
    RDBLocation* location = m_Target.FindLocationAndHash(r.m_nType, r.m_nInstance, localHash);
    if (location == nullptr || localHash == nullptr) continue;
    if (!location->IsStored() || (location->m_nFlags & RDBLOCATIONFLAG_OutOfDate) == 0) continue;
    if (r.m_FromHash != localHash->m_StoredHash || r.m_ToHash != location->m_Hash) continue;
    prepatch.m_cPatches.PushBack({r, location});
    prepatch.m_nPatchBytes += r.m_nSize;
  }
  if (dbShouldPrint(DB_IMPORTANT, k_PrepatchChannel)) {
    dbPrint(DB_IMPORTANT, k_PrepatchChannel, "Using %u/%u (%g MB/%g MB) resources patches from prepatch %s",
            prepatch.m_cPatches.Size(), uint32_t(patches.size()), double(prepatch.m_nPatchBytes) / k_fMB,
            double(allBytes) / k_fMB, prepatch.m_sPath.GetCString());
  }
}

bool RDBPrepatchImport_c::ReadPrePatch(RDBPrePatch_t* prepatch, const String& path) {
  if (prepatch == nullptr) return false;
  const char* name = path.GetCString();
  prepatch->m_sPath = path;
  prepatch->m_nResourceBytes = 0;
  prepatch->m_nPatchBytes = 0;
  IOFile& file = prepatch->m_File;
  if (!file.Open(name, IOFILEFLAG_Read)) {
    dbPrint(DB_ERROR, k_PrepatchChannel, "Could not open prepatch %s\n", name);
    return false;
  }
  PrePatchHeader_s header;
  if (!ReadPrePatchHeader(file, name, header)) return false;
  prepatch->m_nExpiryTime = header.m_nExpiryTime;
  PrePatchLists_s lists;
  if (!ReadListCounts(file, name, header, lists) || !ReadListRecords(file, name, header, lists)) return false;
  std::vector<RDBPrePatchResource_t> resources;
  std::vector<RDBPrePatchPatch_t> patches;
  if (!DecodeLists(name, lists, resources, patches)) return false;

  ThreadMutexLock_c lock(m_Lock);
  SelectResources(*prepatch, resources);
  SelectPatches(*prepatch, patches);
  return true;
}

void RDBPrepatchImport_c::ImportPrepatches(Progress_t progress, void* userData) {
  const std::function<int64_t()> clock(WallClockSeconds);
  ImportProgress_s state;
  state.m_pCallback = progress;
  state.m_pUserData = userData;
  state.m_pClock = &clock;

  std::vector<std::unique_ptr<RDBPrePatch_t>> kept;
  DirectoryIterator_t files(k_PrepatchPattern, 0);
  while (files.Next()) {
    auto prepatch = std::make_unique<RDBPrePatch_t>();
    if (!ReadPrePatch(prepatch.get(), String(files.GetPath()))) continue;
    state.m_nBytesTotal += prepatch->m_nResourceBytes + prepatch->m_nPatchBytes;
    state.m_nItemsTotal += prepatch->m_cResources.Size() + prepatch->m_cPatches.Size();
    kept.push_back(std::move(prepatch));
  }

  bool cancelled = false;
  for (std::unique_ptr<RDBPrePatch_t>& prepatch : kept) {
    const char* name = prepatch->m_sPath.GetCString();
    IOFile& file = prepatch->m_File;
    dbPrint(DB_IMPORTANT, k_PrepatchChannel, "Starting import of prepatch %s\n", name);
    for (auto& [record, location] : prepatch->m_cResources) {
      if (!file.Seek(record.m_nOffset, 0)) {
        dbPrint(DB_ERROR, k_PrepatchChannel, "Prepatch %s, failed to seek to resource %u:%u at %d\n", name,
                record.m_nType, record.m_nInstance, int(record.m_nOffset));
      } else {
        IOBuffer bytes(record.m_nSize);
        if (!ReadExactly(file, bytes.GetData(), record.m_nSize)) {
          dbPrint(DB_ERROR, k_PrepatchChannel, "Prepatch %s, failed to read resource %u:%u at %d\n", name,
                  record.m_nType, record.m_nInstance, int(record.m_nOffset));
        } else if (!m_Target.InsertCheckedResource(ResourceID_t(record.m_nType, record.m_nInstance), bytes)) {
          MarkRejected(m_Lock, location);
          dbPrint(DB_ERROR, k_PrepatchChannel, "Prepatch %s, failed to insert resource %u:%u into rdb\n", name,
                  record.m_nType, record.m_nInstance);
        }
      }
      if (!state.Count(record.m_nSize)) {
        cancelled = true;
        break;
      }
    }
    for (uint32_t i = 0; !cancelled && i < prepatch->m_cPatches.Size(); ++i) {
      const RDBPrePatchPatch_t& record = prepatch->m_cPatches[i].first;
      const std::string id = std::to_string(record.m_nType) + ":" + std::to_string(record.m_nInstance);
      const std::string at = std::to_string(int(record.m_nOffset));
      if (!file.Seek(record.m_nOffset, 0)) {
        LogPrepatchError("Prepatch " + std::string(name) + ", failed to seek to patch " + id + " at " + at);
      } else {
        IOBuffer delta(record.m_nSize);
        if (!ReadExactly(file, delta.GetData(), record.m_nSize)) {
          LogPrepatchError("Prepatch " + std::string(name) + ", failed to read patch " + id + " at " + at);
        } else if (!m_Target.ApplyResourcePatch(ResourceID_t(record.m_nType, record.m_nInstance), delta)) {
          LogPrepatchError("Prepatch " + std::string(name) + ", failed to insert patch " + id + " into rdb");
        }
      }
      if (!state.Count(record.m_nSize)) cancelled = true;
    }
    dbPrint(DB_IMPORTANT, k_PrepatchChannel, "Done with prepatch %s\n", name);
    // The resolved name, so the file deleted is the one imported.
    const std::string resolved = file.GetFileName();
    file.Close();
    if (!cancelled) {
      const int64_t now = clock();
      if (now >= int64_t(prepatch->m_nExpiryTime)) {
        dbPrint(DB_IMPORTANT, k_PrepatchChannel, "Deleteing old (%d) prepatch %s\n",
                int(now - int64_t(prepatch->m_nExpiryTime)), name);
        IOFile::Delete(resolved.c_str(), IOFILEFLAG_Absolute);
      }
    }
    prepatch.reset();
    if (cancelled) break;
  }
  files.Close();
}
