// The local source's prepatch entry points (the import itself is
// RDBPrepatchImport_c's, reaching the index through PrepatchTarget_c), and
// resource packs: many resources of one type brought in by one download, each
// stored only after its MD5 matched what the index wants.
//
// Every count, size and offset read from a pack is checked against the bytes
// actually present before anything is allocated or stored, so a truncated or
// hostile body fails as a whole instead of being applied.

#include "CoreResourceDatabase/LocalRDBSource.h"

#include <vector>

#include "CoreDebug/Assert.h"
#include "CoreDebug/DebugPrint.h"
#include "CoreHTTPManager/HTTPTask.h"
#include "CoreIO/Codec/IOCompression.h"
#include "CoreIO/File/IOBuffer.h"
#include "CoreResourceDatabase/RDBPrepatchImport.h"
#include "CoreUtils/ByteOrder.h"

namespace {
const char k_PackChannel[] = "RDBManager";
constexpr uint32_t k_nPackHeaderSize = 16;

// What the import reaches of the source; under the source lock where the import says so.
class PrepatchTarget_c final : public RDBPrepatchTarget_i {
 public:
  explicit PrepatchTarget_c(LocalRDBSource_c& source) : m_Source(source) {}
  RDBLocation* FindLocation(uint32_t type, uint32_t instance) override {
    return m_Source.FindLocation(ResourceID_t(type, instance), nullptr, false);
  }
  RDBLocation* FindLocationAndHash(uint32_t type, uint32_t instance, RDBLocalHash*& localHash) override {
    return m_Source.FindLocationAndHash(ResourceID_t(type, instance), &localHash, nullptr, false);
  }
  bool InsertCheckedResource(const ResourceID_t& id, IOBuffer& bytes) override {
    return m_Source.InsertCheckedResource(id, bytes);
  }
  bool ApplyResourcePatch(const ResourceID_t& id, IOBuffer& patch) override {
    return m_Source.ApplyResourcePatch(id, patch);
  }

 private:
  LocalRDBSource_c& m_Source;
};
}  // namespace

bool LocalRDBSource_c::ReadPrePatch(RDBPrePatch_t* prepatch, const String& path) {
  vkAssertMsg(prepatch != nullptr, "pcPrePatch != NULL");
  vkAssertMsg(AllFlagsSet(LOCALRDBFLAG_IndexPermitResizing),
              "AllBitsSet( GetFlags(), LOCALRDBFLAG_IndexPermitResizing )");
  PrepatchTarget_c target(*this);
  return RDBPrepatchImport_c(*this, target).ReadPrePatch(prepatch, path);
}

void LocalRDBSource_c::ImportPrepatches(PrepatchProgress_t progress, void* userData) {
  vkAssertMsg(AllFlagsSet(LOCALRDBFLAG_IndexPermitResizing),
              "AllBitsSet( GetFlags(), LOCALRDBFLAG_IndexPermitResizing )");
  PrepatchTarget_c target(*this);
  RDBPrepatchImport_c(*this, target).ImportPrepatches(progress, userData);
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
      if (source.FindIndex(id, index)) source.GetIndexTable().GetEntryAt(index, &location, nullptr);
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
    if (!IOCompression::DecompressPrefix(*task, head, k_nPackHeaderSize, nullptr) ||
        !ReadPackHeader(head.GetData(), head.GetSize(), url, peeked))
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
