// The resource manager's walks over its source list: finding sources by kind,
// the local sources' error flags, index rewrites, streams, the synchronous
// fetches and the sums and names over every source.

#include "CoreResourceManager/ResourceManager.h"

#include <cstdio>

#include "CPUMeter/CPUMeter.h"
#include "CoreDebug/DebugPrint.h"
#include "CoreIO/File/IOBuffer.h"
#include "CoreMemoryManager/CodeName.h"
#include "CoreResourceDatabase/LocalRDBSource.h"
#include "CoreTech/CoreTask/ThreadUtils.h"
#include "CoreUtils/DeltaTimer.h"

namespace {
const char k_Channel[] = "ResourceManager";
constexpr uint32_t k_nFetchMeterSample = 5;
constexpr int k_nFetchDataAttempts = 10;

// Marks a blocking call on the owner thread for a scope.
class BlockingCallScope_c {
 public:
  // The condition is stored so that the destructor undoes exactly what the constructor did, on
  // every return path. Copying is deleted because a copy would clear the mark a second time.
  explicit BlockingCallScope_c(bool mark) : m_bMark(mark) {
    if (m_bMark) MarkBlockingCall(true);
  }
  ~BlockingCallScope_c() {
    if (m_bMark) MarkBlockingCall(false);
  }
  BlockingCallScope_c(const BlockingCallScope_c&) = delete;
  BlockingCallScope_c& operator=(const BlockingCallScope_c&) = delete;

 private:
  bool m_bMark;
};
}  // namespace

RDBSource_c* ResourceManager_c::FindSource(int32_t kind, int32_t n) const {
  for (uint32_t i = 0; i < m_cSources.Size(); ++i) {
    RDBSource_c* source = m_cSources[i];
    if (static_cast<int32_t>(source->GetSourceKind()) != kind) continue;
    // n counts down on sources of the wanted kind only. With kinds Local, Server, Local and n = 1,
    // the first Local lowers n to 0, the Server is skipped and the second Local is returned.
    if (n-- == 0) return source;
  }
  return nullptr;
}

bool ResourceManager_c::HasFlaggedLocalSource() {
  ThreadMutexLock_c lock(m_Lock);
  for (uint32_t i = 0; i < m_cSources.Size(); ++i)
    if (m_cSources[i]->GetSourceKind() == RDBSOURCEKIND_Local && m_cSources[i]->HasFlag200()) return true;
  return false;
}

bool ResourceManager_c::HasLocalSourceLowOnSpace() {
  ThreadMutexLock_c lock(m_Lock);
  for (uint32_t i = 0; i < m_cSources.Size(); ++i)
    if (m_cSources[i]->GetSourceKind() == RDBSOURCEKIND_Local && m_cSources[i]->HasFlag400()) return true;
  return false;
}

void ResourceManager_c::ClearLocalSourceSpaceFlags() {
  ThreadMutexLock_c lock(m_Lock);
  for (uint32_t i = 0; i < m_cSources.Size(); ++i)
    if (m_cSources[i]->GetSourceKind() == RDBSOURCEKIND_Local) m_cSources[i]->ClearFlags200And400();
}

bool ResourceManager_c::WriteIndexEntry(const ResourceID_t& id) {
  // Only the first writable local source is asked, whatever it answers.
  for (uint32_t i = 0; i < m_cSources.Size(); ++i) {
    RDBSource_c* source = m_cSources[i];
    // The kind test comes first because it is what makes the downcast below valid. Read-only local
    // sources are passed over, and the enabled flag plays no part here.
    if (source->GetSourceKind() == RDBSOURCEKIND_Local && source->IsWriteable())
      return static_cast<LocalRDBSource_c*>(source)->WriteIndexEntry(id);
  }
  return false;
}

int32_t ResourceManager_c::OpenStream(ResourceStream_c& stream) {
  for (uint32_t i = 0; i < m_cSources.Size(); ++i) {
    if (!m_cSources[i]->IsEnabled()) continue;
    // Zero means the source did not take the stream, so the walk goes on; a non-zero answer goes
    // to the caller unchanged and later sources are not asked.
    if (const uint32_t answer = m_cSources[i]->OpenStream(stream)) return static_cast<int32_t>(answer);
  }
  return 0;
}

int32_t ResourceManager_c::FetchFromSources(const ResourceID_t& id, IOBuffer& out, uint32_t flags) {
  // Taken before the walk, so the time booked below also covers the enabled sources that were
  // asked first and passed the request on.
  const uint64_t start = GetSystemTimeMs();
  CodeNameScope_c codeName(e_CodeName_ResourceManager);
  CPUMeterScope_t meter(k_nFetchMeterSample);
  for (uint32_t i = 0; i < m_cSources.Size(); ++i) {
    RDBSource_c* source = m_cSources[i];
    if (!source->IsEnabled()) continue;
    uint32_t result = source->FetchResource(id, out, flags);
    if (result == RDBFETCH_NotInSource) continue;
    // NotFound is a final answer: it ends the walk, so later sources are not asked, and it skips
    // the missing-resource message. Callers see it as NotInSource and need to handle one code for
    // a miss. This must stay after the test above, which would otherwise send the walk on to the
    // next source.
    if (result == RDBFETCH_NotFound) result = RDBFETCH_NotInSource;
    // Only time spent on the owner thread is added up; TakeSyncFetchMs reads the total and resets
    // it to zero. The addition is atomic because that total is shared without m_Lock.
    if (IsOwnerThread()) m_nSyncFetchMs.fetch_add(static_cast<uint32_t>(GetSystemTimeMs() - start));
    return static_cast<int32_t>(result);
  }
  if (!(flags & RESMNGRFLAG_NoMissingReport))
    dbPrintError(k_Channel, "Resource %u:%u does not exist in any available RDB sources.\n", id.m_nType,
                 id.m_nInstance);
  return RDBFETCH_NotInSource;
}

int32_t ResourceManager_c::FetchRangeFromSources(const ResourceID_t& id, IOBuffer& out, uint32_t flags, uint32_t offset,
                                                 uint32_t size) {
  CodeNameScope_c codeName(e_CodeName_ResourceManager);
  for (uint32_t i = 0; i < m_cSources.Size(); ++i) {
    RDBSource_c* source = m_cSources[i];
    if (!source->IsEnabled()) continue;
    const uint32_t result = source->FetchResourceRange(id, out, flags, offset, size);
    if (result == RDBFETCH_NotInSource) continue;
    // The same translation as in FetchFromSources: NotFound stops the search here but reaches the
    // caller as NotInSource.
    return static_cast<int32_t>(result == RDBFETCH_NotFound ? RDBFETCH_NotInSource : result);
  }
  return RDBFETCH_NotInSource;
}

uint32_t ResourceManager_c::ListInstancesOfType(uint32_t type, IOBuffer& out) {
  CodeNameScope_c codeName(e_CodeName_ResourceManager);
  for (uint32_t i = 0; i < m_cSources.Size(); ++i) {
    if (!m_cSources[i]->IsEnabled()) continue;
    // The source's answer only tells whether it listed something; the count comes from the buffer,
    // at four bytes an instance, so 12 bytes give 3. Bytes already in the buffer would be counted
    // too, so callers should pass it in empty.
    if (m_cSources[i]->ListInstancesOfType(type, out) != 0) return static_cast<uint32_t>(out.GetSize() / 4);
  }
  return 0;
}

uint32_t ResourceManager_c::GetPendingRequestCount() {
  uint32_t count = 0;
  // Disabled sources count as well, and unlike the synchronous fetch sums below this one is taken
  // without m_Lock.
  for (uint32_t i = 0; i < m_cSources.Size(); ++i) count += m_cSources[i]->GetPendingRequestCount();
  return count;
}

uint32_t ResourceManager_c::GetSyncFetchCount() {
  ThreadMutexLock_c lock(m_Lock);
  uint32_t sum = 0;
  for (uint32_t i = 0; i < m_cSources.Size(); ++i) sum += m_cSources[i]->GetSyncFetchCount();
  return sum;
}

uint32_t ResourceManager_c::GetSyncFetchBytes() {
  ThreadMutexLock_c lock(m_Lock);
  uint32_t sum = 0;
  for (uint32_t i = 0; i < m_cSources.Size(); ++i) sum += m_cSources[i]->GetSyncFetchBytes();
  return sum;
}

uint32_t ResourceManager_c::GetSyncFetchMilliseconds() {
  ThreadMutexLock_c lock(m_Lock);
  uint32_t sum = 0;
  for (uint32_t i = 0; i < m_cSources.Size(); ++i) sum += m_cSources[i]->GetSyncFetchMilliseconds();
  return sum;
}

bool ResourceManager_c::GetResourceName(const ResourceID_t& id, String& out) {
  // Disabled sources are asked too, and the first that knows a name wins. The fallback below, such
  // as "7:42" for type 7 and instance 42, is text that FindResourceByName can parse back.
  for (uint32_t i = 0; i < m_cSources.Size(); ++i)
    if (m_cSources[i]->GetResourceName(id, out)) return true;
  out = String::Formatted("%u:%u", id.m_nType, id.m_nInstance);
  return false;
}

bool ResourceManager_c::FindResourceByName(const char* text, ResourceID_t& out, uint32_t defaultType) {
  unsigned type = 0;
  unsigned instance = 0;
  // Both numbers must convert: "7:42" gives type 7, instance 42. No source is consulted, so true
  // does not prove that the resource exists.
  if (sscanf(text, "%u:%u", &type, &instance) == 2) {
    out.m_nType = type;
    out.m_nInstance = instance;
    return true;
  }
  // With default type 7, the text "42" gives only one number above and becomes 7:42 here. With
  // default type 0 a lone number has no type, so it goes to the sources as a name.
  if (defaultType != 0 && sscanf(text, "%u", &instance) == 1) {
    out.m_nType = defaultType;
    out.m_nInstance = instance;
    return true;
  }
  for (uint32_t i = 0; i < m_cSources.Size(); ++i)
    if (m_cSources[i]->FindResourceByName(text, &out, defaultType)) return true;
  return false;
}

bool ResourceManager_c::IsSourceThread() const {
  // Read once, since the calling thread cannot change during the walk.
  const uint32_t self = GetCurrentThreadIdU32();
  for (uint32_t i = 0; i < m_cSources.Size(); ++i)
    if (m_cSources[i]->GetThreadId() == self) return true;
  return false;
}

bool ResourceManager_c::FetchResourceData(const ResourceID_t& id, IOBuffer& out, uint32_t flags) {
  // Spans all attempts, so the owner thread stays marked as blocking until the method returns;
  // other threads are not marked.
  BlockingCallScope_c blocking(IsOwnerThread());
  for (int attempt = 0; attempt < k_nFetchDataAttempts; ++attempt) {
    const int32_t result = FetchFromSources(id, out, flags | RESMNGRFLAG_SyncLoad);
    if (result == RDBFETCH_Fetched) return true;
    // A miss is final and is not retried. FetchFromSources has already turned NotFound into this
    // code, so both kinds of miss end here; other answers lead to another attempt at once, without
    // a pause.
    if (result == RDBFETCH_NotInSource) return false;
  }
  return false;
}

bool ResourceManager_c::AddSource(RDBSource_c* source, bool atFront) {
  if (source == nullptr) return false;
  // A source may be listed only once: the list owns its entries, and shutdown would otherwise stop
  // and delete the same object twice.
  for (uint32_t i = 0; i < m_cSources.Size(); ++i)
    if (m_cSources[i] == source) return false;
  const uint32_t before = m_cSources.Size();
  m_cSources.Insert(atFront ? m_cSources.cbegin() : m_cSources.cend(), 1, source);
  // The size shows whether the insertion took place: from 2 sources it must reach 3. On false the
  // list has not taken the source, and it remains the caller's.
  return m_cSources.Size() == before + 1;
}

void ResourceManager_c::RemoveSource(RDBSource_c* source) {
  for (uint32_t i = 0; i < m_cSources.Size(); ++i)
    if (m_cSources[i] == source) {
      // Erasing shifts the later entries down, so the walk returns at once instead of going on
      // with a stale index. One match is enough because AddSource refuses duplicates; a source
      // that is not listed changes nothing.
      m_cSources.Erase(m_cSources.cbegin() + i);
      return;
    }
}
