// Prepatch import and resource packs: many resources brought into the local
// database at once, each stored only after its MD5 matched what the index wants.
//
// Every count, size and offset read from a prepatch or a pack is checked
// against the bytes actually present before anything is allocated or stored,
// so a truncated or hostile file fails as a whole instead of being applied.

#include "CoreResourceDatabase/LocalRDBSource.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "CoreDebug/Assert.h"
#include "CoreDebug/DebugPrint.h"
#include "CoreHTTPManager/HTTPTask.h"
#include "CoreIO/File/IOBuffer.h"
#include "CoreIO/File/IOFileIterator.h"
#include "CoreUtils/ByteOrder.h"
#include "Platform/Kernel/Clock.h"

namespace {
const char k_PrepatchChannel[] = "LocalRDBSource";
const char k_PackChannel[] = "RDBManager";
const char k_PrepatchPattern[] = "prepatches\\*.prepatch";
constexpr double k_fMB = 1048576.0;
constexpr uint32_t k_nListHeaderSize = 12;  // list magic, R, P
constexpr uint32_t k_nPackHeaderSize = 16;

int64_t WallClockSeconds() { return vkKernel_n::CalendarSeconds(); }

void LogPrepatchError(const std::string& text) {
  if (dbShouldPrint(DB_ERROR, k_PrepatchChannel)) dbPrint(DB_ERROR, k_PrepatchChannel, "%s", text.c_str());
}

// The bytes `location` names a rejection of: DownloadFailed set, DownloadRequested cleared.
void MarkRejected(LocalRDBSource_c& source, RDBLocation* location) {
  ThreadMutexLock_c lock(source);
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
  LocalRDBSource_c::PrepatchProgress_t m_pCallback = nullptr;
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
  if (uint64_t(offset) + size <= fileSize && size <= LocalRDBSource_c::k_nRDBDataFileSize) return true;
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

// Under the source lock: the resources whose entry is missing or out of date and wants exactly their bytes.
void SelectResources(LocalRDBSource_c& source, RDBPrePatch_t& prepatch,
                     const std::vector<RDBPrePatchResource_t>& resources) {
  uint64_t allBytes = 0;
  for (const RDBPrePatchResource_t& r : resources) {
    allBytes += r.m_nSize;
    RDBLocation* location = source.FindLocation(ResourceID_t(r.m_nType, r.m_nInstance), nullptr, false);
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

// Under the source lock: the patches from the stored copy of an out-of-date entry to the copy it wants.
void SelectPatches(LocalRDBSource_c& source, RDBPrePatch_t& prepatch, const std::vector<RDBPrePatchPatch_t>& patches) {
  uint64_t allBytes = 0;
  for (const RDBPrePatchPatch_t& r : patches) {
    allBytes += r.m_nSize;
    RDBLocalHash* localHash = nullptr;
    RDBLocation* location =
        source.FindLocationAndHash(ResourceID_t(r.m_nType, r.m_nInstance), &localHash, nullptr, false);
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
}  // namespace

bool LocalRDBSource_c::ReadPrePatch(RDBPrePatch_t* prepatch, const String& path) {
  vkAssertMsg(prepatch != nullptr, "pcPrePatch != NULL");
  vkAssertMsg(AllFlagsSet(LOCALRDBFLAG_IndexPermitResizing),
              "AllBitsSet( GetFlags(), LOCALRDBFLAG_IndexPermitResizing )");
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

  ThreadMutexLock_c lock(*this);
  SelectResources(*this, *prepatch, resources);
  SelectPatches(*this, *prepatch, patches);
  return true;
}

void LocalRDBSource_c::ImportPrepatches(PrepatchProgress_t progress, void* userData) {
  vkAssertMsg(AllFlagsSet(LOCALRDBFLAG_IndexPermitResizing),
              "AllBitsSet( GetFlags(), LOCALRDBFLAG_IndexPermitResizing )");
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
        } else if (!InsertCheckedResource(ResourceID_t(record.m_nType, record.m_nInstance), bytes)) {
          MarkRejected(*this, location);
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
        } else if (!ApplyResourcePatch(ResourceID_t(record.m_nType, record.m_nInstance), delta)) {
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

namespace {
// A pack's header behind its magic.
struct PackHeader_s {
  uint32_t m_nVersion = 0;
  uint32_t m_nType = 0;
  uint32_t m_nCount = 0;
};

// One member of a pack: its instance and where its bytes lie in the body.
struct PackMember_s {
  uint32_t m_nInstance;
  uint64_t m_nOffset;
  uint32_t m_nLength;
};

// Magic, version and the member type and count; false, logged, for another
// magic, an unknown version or a body too short for the header.
bool ReadPackHeader(const uint8_t* body, uint64_t size, const char* url, PackHeader_s& header) {
  const uint32_t magic = size >= 4 ? ByteOrder_n::ReadLE32(body) : 0;
  if (magic != k_nResourcePackMagic) {
    dbPrint(DB_ERROR, k_PackChannel, "Resource pack %s did not have correct magic header (%08x)\n", url, magic);
    return false;
  }
  header.m_nVersion = size >= 8 ? ByteOrder_n::ReadLE32(body + 4) : 0;
  if (header.m_nVersion > k_nResourcePackMaxVersion) {
    dbPrint(DB_ERROR, k_PackChannel, "Resource pack %s has unknown version (%d)\n", url, int(header.m_nVersion));
    return false;
  }
  if (size < k_nPackHeaderSize) {
    dbPrint(DB_ERROR, k_PackChannel, "Resource pack %s is truncated (%llu bytes)\n", url,
            static_cast<unsigned long long>(size));
    return false;
  }
  header.m_nType = ByteOrder_n::ReadLE32(body + 8);
  header.m_nCount = ByteOrder_n::ReadLE32(body + 12);
  return true;
}

// Every member located before any is stored: false, logged, for a pack cut short.
bool LocatePackMembers(const uint8_t* body, uint64_t size, const char* url, const PackHeader_s& header,
                       std::vector<PackMember_s>& members) {
  const uint32_t lengthSize = header.m_nVersion <= 1 ? 2 : 4;
  const uint64_t memberHeaderSize = 4 + lengthSize;
  bool complete = header.m_nCount <= (size - k_nPackHeaderSize) / memberHeaderSize;
  if (complete) members.reserve(header.m_nCount);
  uint64_t position = k_nPackHeaderSize;
  for (uint32_t i = 0; complete && i < header.m_nCount; ++i) {
    if (size - position < memberHeaderSize) {
      complete = false;
      break;
    }
    const uint32_t instance = ByteOrder_n::ReadLE32(body + position);
    const uint32_t length =
        lengthSize == 2 ? ByteOrder_n::ReadLE16(body + position + 4) : ByteOrder_n::ReadLE32(body + position + 4);
    position += memberHeaderSize;
    if (length > size - position) {
      complete = false;
      break;
    }
    members.push_back({instance, position, length});
    position += length;
  }
  if (!complete)
    dbPrint(DB_ERROR, k_PackChannel, "Resource pack %s is truncated (%u resources in %llu bytes)\n", url,
            header.m_nCount, static_cast<unsigned long long>(size));
  return complete;
}

// Stores the members whose entry is missing or out of date, each through the
// checked insert; the number stored.
int InsertPackMembers(LocalRDBSource_c& source, const uint8_t* body, const char* url, uint32_t type,
                      const std::vector<PackMember_s>& members) {
  int inserted = 0;
  for (const PackMember_s& member : members) {
    const ResourceID_t id(type, member.m_nInstance);
    bool wanted = false;
    {
      ThreadMutexLock_c lock(source);
      uint32_t index = 0;
      RDBLocation* location = nullptr;
      if (source.FindIndex(id, index)) source.GetEntryAt(index, &location, nullptr);
      wanted = location != nullptr && (!location->IsStored() || (location->m_nFlags & RDBLOCATIONFLAG_OutOfDate) != 0);
    }
    if (!wanted) continue;
    IOBuffer bytes(0, 0, 128);
    if (member.m_nLength != 0 && bytes.Write(body + member.m_nOffset, member.m_nLength) != member.m_nLength) {
      dbPrint(DB_ERROR, k_PackChannel, "Failed to insert resource %u:%u from pack %s\n", type, member.m_nInstance, url);
      continue;
    }
    if (source.InsertCheckedResource(id, bytes)) {
      ++inserted;
    } else {
      dbPrint(DB_ERROR, k_PackChannel, "Failed to insert resource %u:%u from pack %s\n", type, member.m_nInstance, url);
    }
  }
  return inserted;
}
}  // namespace

int OnResourcePackDownloaded(HTTPTask_s* task) {
  const char* url = task->m_URL.GetCString();
  if (task->IsTaskFailed()) {
    dbPrint(DB_ERROR, k_PackChannel, "Resource pack %s failed to download\n", url);
    return HTTPTASKRESULT_Fail;
  }
  auto* source = static_cast<LocalRDBSource_c*>(task->m_pUserData);
  vkAssertMsg(source != nullptr, "pThis != NULL");
  if (source == nullptr) return HTTPTASKRESULT_Fail;
  // A compressed pack's header is read from its first decompressed bytes before the
  // rest is inflated: a body that is no pack costs no more than that.
  task->Seek(0, 0);
  if (task->IsCompressed()) {
    IOBuffer head;
    PackHeader_s peeked;
    if (!task->DecompressTo(head, k_nPackHeaderSize) || !ReadPackHeader(head.GetData(), head.GetSize(), url, peeked))
      return HTTPTASKRESULT_Retry;
    task->Seek(0, 0);
  }
  // One byte over the limit shows a body the limit would have cut.
  if (!task->Decompress(k_nResourcePackSizeLimit + 1)) return HTTPTASKRESULT_Retry;
  const uint64_t size = task->GetSize();
  if (size > k_nResourcePackSizeLimit) {
    dbPrint(DB_ERROR, k_PackChannel, "Resource pack %s is larger than %llu bytes\n", url,
            static_cast<unsigned long long>(k_nResourcePackSizeLimit));
    return HTTPTASKRESULT_Retry;
  }
  const uint8_t* body = task->GetData();
  PackHeader_s header;
  if (!ReadPackHeader(body, size, url, header)) return HTTPTASKRESULT_Retry;
  dbPrint(DB_IMPORTANT, k_PackChannel, "Downloaded pack %s with %u resources of type %u.\n", url, header.m_nCount,
          header.m_nType);
  std::vector<PackMember_s> members;
  if (!LocatePackMembers(body, size, url, header, members)) return HTTPTASKRESULT_Retry;
  const int inserted = InsertPackMembers(*source, body, url, header.m_nType, members);
  dbPrint(DB_IMPORTANT, k_PackChannel, "Inserted %d of %d resources from pack %s\n", inserted, int(header.m_nCount),
          url);
  return HTTPTASKRESULT_Done;
}
