// Queueing the downloads that bring an up-to-date index's missing and stale
// resources in: binary patches of stored copies, whole resources and packs.
//
// Every index entry is paired with the hash-index entry of its own key, never
// with the entry at the same position: after a rebuild the two lists need not
// line up, and a positional pairing would give one resource another's size,
// flags or language.

#include "CoreResourceDatabase/LocalRDBSource.h"

#include <set>
#include <string>

#include "CoreDebug/Assert.h"
#include "CoreDebug/DebugPrint.h"
#include "CoreHTTPManager/HTTPTask.h"
#include "CoreResourceDatabase/RDBDownloadQueue.h"
#include "CoreResourceDatabase/RDBHashIndex.h"

namespace {
const char k_Channel[] = "RDBManager";
constexpr double k_fMB = 1048576.0;
constexpr uint64_t k_nBigPatchBytes = uint64_t(2) * 1024 * 1024 * 1024;

constexpr uint32_t k_nPatchTaskFlags = HTTPTASKFLAG_MemoryOnly | HTTPTASKFLAG_NoDedupe | HTTPTASKFLAG_NoRetry;
constexpr uint32_t k_nPackTaskFlags = HTTPTASKFLAG_MemoryOnly | HTTPTASKFLAG_NoDedupe;
static_assert(k_nPatchTaskFlags == 0xA2 && k_nPackTaskFlags == 0x22);

// One line of the summary: a count and its bytes.
struct Tally_s {
  uint32_t m_nCount = 0;
  uint64_t m_nBytes = 0;
  void Add(uint64_t bytes) {
    ++m_nCount;
    m_nBytes += bytes;
  }
};

using KeySet_t = std::set<RDBIndex_s>;

void InsertMembers(KeySet_t& set, const LocalRDBSource_c::Bundle& bundle) {
  for (uint32_t i = 0; i < bundle.m_cResources.Size(); ++i) set.insert(bundle.m_cResources[i]);
}

bool IsStoredAndCurrent(const RDBLocation& location) {
  return location.IsStored() && !(location.m_nFlags & RDBLOCATIONFLAG_OutOfDate);
}

// What the player's selection says of one missing entry.
enum Verdict_e { e_Wanted, e_WantedLocalized, e_ExcludedQuality, e_ExcludedBundle, e_ExcludedLocalized };

// The selection of one queueing: the selected bundles' members, every bundle's
// members and the language (a code of any length but 2 counts as none).
struct Selection_s {
  KeySet_t m_Enabled;
  KeySet_t m_AllBundles;
  String m_sEnabledNames;
  const char* m_pLanguage = nullptr;

  Selection_s(const vkVector_x<LocalRDBSource_c::Bundle>& bundles, const std::set<String>& selected,
              const char* language) {
    bool firstName = true;
    for (uint32_t i = 0; i < bundles.Size(); ++i) {
      const LocalRDBSource_c::Bundle& bundle = bundles[i];
      if (selected.count(bundle.m_sName) != 0) {
        if (!firstName) m_sEnabledNames += ", ";
        firstName = false;
        m_sEnabledNames += bundle.m_sName;
        InsertMembers(m_Enabled, bundle);
      }
      InsertMembers(m_AllBundles, bundle);
    }
    if (language != nullptr && language[0] != '\0' && language[1] != '\0' && language[2] == '\0')
      m_pLanguage = language;
  }

  Verdict_e Judge(LocalRDBSource_c& source, RDBDownloadQueue_c& queue, const RDBIndex_s& key,
                  const RDBHashEntry_t& entry) const {
    // Quality variants: bit 0x200000 marks the alternate variant of the base type.
    const uint32_t baseType = key.m_nType & ~ResourceID_t::k_nAlternateTypeBit;
    const bool isAlternate = (key.m_nType & ResourceID_t::k_nAlternateTypeBit) != 0;
    if (queue.IsAlternateType(baseType)) {
      uint32_t position = 0;
      if (!isAlternate &&
          source.FindIndex(ResourceID_t(key.m_nType | ResourceID_t::k_nAlternateTypeBit, key.m_nInstance), position))
        return e_ExcludedQuality;
    } else if (isAlternate) {
      return e_ExcludedQuality;
    }
    // Resources in no bundle are never excluded here.
    if (!m_Enabled.empty() && m_Enabled.count(key) == 0 && m_AllBundles.count(key) != 0) return e_ExcludedBundle;
    const char first = char(entry.m_Language & 0xFF);
    const char second = char(entry.m_Language >> 8);
    if (first == '\0') return e_Wanted;
    if (m_pLanguage != nullptr && (first != m_pLanguage[0] || second != m_pLanguage[1])) return e_ExcludedLocalized;
    return e_WantedLocalized;
  }
};
}  // namespace

void LocalRDBSource_c::SetDownloadQueue(RDBDownloadQueue_c* queue) { m_pDownloadQueue = queue; }

RDBDownloadQueue_c& LocalRDBSource_c::GetDownloadQueue() {
  return m_pDownloadQueue != nullptr ? *m_pDownloadQueue : RDBDownloadQueue_c::GetDefault();
}

namespace {
// The counts one queueing reports, a line each.
struct QueueSummary_s {
  Tally_s m_NewDownloads, m_ChangedDownloads, m_PatchDownloads, m_IncludedLocalized, m_ExcludedLocalized,
      m_ExcludedBundles, m_ExcludedQuality;

  // Counts the verdict on an entry of `size` bytes; true when the entry is wanted.
  bool CountVerdict(Verdict_e verdict, uint32_t size) {
    switch (verdict) {
      case e_ExcludedQuality:
        m_ExcludedQuality.Add(size);
        return false;
      case e_ExcludedBundle:
        m_ExcludedBundles.Add(size);
        return false;
      case e_ExcludedLocalized:
        m_ExcludedLocalized.Add(size);
        return false;
      case e_WantedLocalized:
        m_IncludedLocalized.Add(size);
        return true;
      case e_Wanted:
        return true;
    }
    return true;
  }

  // The summary lines, and a silent report when the downloads come to a big patch.
  void Log() const {
    const struct {
      const char* m_pFormat;
      const Tally_s& m_Tally;
    } lines[] = {
        {"Downloading new:     %6d %8.2f MB", m_NewDownloads},
        {"Downloading changed: %6d %8.2f MB", m_ChangedDownloads},
        {"Downloading patches: %6d %8.2f MB", m_PatchDownloads},
        {"Included localized:  %6d %8.2f MB", m_IncludedLocalized},
        {"Excluded localized:  %6d %8.2f MB", m_ExcludedLocalized},
        {"Excluded bundles:    %6d %8.2f MB", m_ExcludedBundles},
        {"Excluded quality:    %6d %8.2f MB", m_ExcludedQuality},
    };
    for (const auto& line : lines)
      dbPrint(DB_ERROR, k_Channel, line.m_pFormat, int(line.m_Tally.m_nCount), double(line.m_Tally.m_nBytes) / k_fMB);

    const uint64_t downloadBytes = m_NewDownloads.m_nBytes + m_ChangedDownloads.m_nBytes + m_PatchDownloads.m_nBytes;
    if (downloadBytes < k_nBigPatchBytes) return;
    const uint32_t files = m_NewDownloads.m_nCount + m_ChangedDownloads.m_nCount + m_PatchDownloads.m_nCount;
    const String message = String::Formatted(
        "nNewDownloadSize+nChangedDownloadSize+nPatchDownloadSize < uint64(2)*1024*1024*1024\nBig patch: %d files, "
        "%.2f MB\n",
        int(files), double(downloadBytes) / k_fMB);
    vkReportAt(message.GetCString(), __FILE__, __LINE__, e_AssertSilent);
  }
};

// The binary patch the hash index offers from the stored copy to the wanted one; null without a stored copy
// or its local hash.
const RDBDiffEntry_t* FindPatchOffer(RDBHashIndex_c& hashIndex, const RDBLocation& location,
                                     const RDBLocalHash* localHash) {
  return location.IsStored() && localHash != nullptr ? hashIndex.FindDiff(localHash->m_StoredHash, location.m_Hash)
                                                     : nullptr;
}

// Queues the download of the offered patch for the entry of `key`.
void QueuePatchDownload(LocalRDBSource_c& source, RDBDownloadQueue_c& queue, const RDBIndex_s& key,
                        const RDBLocation& location, const RDBLocalHash& localHash, const RDBHashEntry_t& entry,
                        const RDBDiffEntry_t& offer) {
  const String to = HashToHexString(location.m_Hash);
  const String from = HashToHexString(localHash.m_StoredHash);
  const char* t = to.GetCString();
  const String url = String::Formatted("rdb/resdiff/%c%c/%c/%s-%s", t[0], t[1], t[2], t + 3, from.GetCString());
  ResourcePatchTaskData_t* data = new ResourcePatchTaskData_t;
  data->m_pSource = &source;
  data->m_ResourceID = ResourceID_t(key.m_nType, key.m_nInstance);
  data->m_nSize = entry.m_nSize;
  // A refused task never reaches the notifier, which would free the record.
  if (!queue.AddTask(url, k_nPatchTaskFlags, data, &OnResourcePatchDownloaded, offer.m_nSize)) delete data;
}
}  // namespace

bool LocalRDBSource_c::QueueMissingResources(RDBHashIndex_c& hashIndex, const char* language,
                                             const std::set<String>& selectedBundles) {
  ThreadMutexLock_c lock(*this);
  vkAssertMsg(AllFlagsSet(LOCALRDBFLAG_IndexPermitResizing),
              "AllBitsSet( GetFlags(), LOCALRDBFLAG_IndexPermitResizing )");
  vkAssertMsg(m_Table.Indices().Size() == m_Table.Locations().Size(),
              "m_Table.Indices().Size() == m_Table.Locations().Size()");
  vkAssertMsg(m_Table.Indices().Size() == m_Table.LocalHashes().Size(),
              "m_Table.Indices().Size() == m_Table.LocalHashes().Size()");
  vkAssertMsg(m_Table.Indices().Size() >= hashIndex.GetNoOfEntries(),
              "m_Table.Indices().Size() >= cHashes.GetNoOfEntries()");
  RDBDownloadQueue_c& queue = GetDownloadQueue();

  const Selection_s selection(m_Bundles.GetBundles(), selectedBundles, language);
  dbPrint(DB_ERROR, k_Channel, "Enabled bundles: %s", selection.m_sEnabledNames.GetCString());
  if (selection.m_pLanguage != nullptr) dbPrint(DB_ERROR, k_Channel, "Selected language: %s", language);

  QueueSummary_s summary;
  const uint32_t count =
      m_Table.Indices().Size() < m_Table.Locations().Size() ? m_Table.Indices().Size() : m_Table.Locations().Size();
  for (uint32_t i = 0; i < count; ++i) {
    const RDBIndex_s key = m_Table.Indices()[i];
    RDBLocation& location = m_Table.Locations()[i];
    const RDBHashEntry_t* entry = hashIndex.FindEntry(key.m_nType, key.m_nInstance);
    if (entry == nullptr) {
      // Nothing is published for this key: no size, language or digest to go by.
      vkReportAt(
          String::Formatted("pcHashEntry != NULL\r\nIndex=%u:%u has no hash entry.\n", key.m_nType, key.m_nInstance)
              .GetCString(),
          __FILE__, __LINE__);
      continue;
    }
    if ((location.m_nFlags & RDBLOCATIONFLAG_Duplicate) || IsStoredAndCurrent(location)) continue;
    if (!summary.CountVerdict(selection.Judge(*this, queue, key, *entry), entry->m_nSize)) continue;

    // Without its local hash (asserted above) a stored copy cannot be patched.
    const RDBLocalHash* localHash = i < m_Table.LocalHashes().Size() ? &m_Table.LocalHashes()[i] : nullptr;
    if (const RDBDiffEntry_t* offer = FindPatchOffer(hashIndex, location, localHash)) {
      summary.m_PatchDownloads.Add(offer->m_nSize);
      QueuePatchDownload(*this, queue, key, location, *localHash, *entry, *offer);
      continue;
    }

    // Only entries the hash index marks for it are downloaded whole.
    if (!(location.m_nFlags & RDBLOCATIONFLAG_Unnamed01)) continue;
    vkAssertMsg(location.m_nRDBFile == RDBLOCATIONFILEINDEX_Invalid || (location.m_nFlags & RDBLOCATIONFLAG_OutOfDate),
                "cLocation.m_nRDBFile==255 || cLocation.m_nFlags&RDBLOCATIONFLAG_OutOfDate");
    (location.m_nRDBFile == RDBLOCATIONFILEINDEX_Invalid ? summary.m_NewDownloads : summary.m_ChangedDownloads)
        .Add(entry->m_nSize);
    queue.RequestDownload(ResourceID_t(key.m_nType, key.m_nInstance), location, 0, entry->m_nSize);
  }
  summary.Log();
  return QueuePackDownloads(hashIndex);
}

uint32_t LocalRDBSource_c::RequeueMissingResources(RDBHashIndex_c& hashIndex, const char* language,
                                                   const std::set<String>& selectedBundles, bool queue) {
  ThreadMutexLock_c lock(*this);
  RDBDownloadQueue_c& downloads = GetDownloadQueue();
  const Selection_s selection(m_Bundles.GetBundles(), selectedBundles, language);
  // Members of the packs: the queueing fetches a pack for any member missing, whatever the selection.
  KeySet_t packed;
  for (uint32_t p = 0; p < hashIndex.GetNoOfPacks(); ++p)
    if (const RDBHashPack_t* pack = hashIndex.GetPackAt(p))
      for (uint32_t m = 0; m < pack->m_cInstances.Size(); ++m) packed.insert({pack->m_nType, pack->m_cInstances[m]});
  uint32_t missing = 0;
  uint64_t bytes = 0;
  const uint32_t count =
      m_Table.Indices().Size() < m_Table.Locations().Size() ? m_Table.Indices().Size() : m_Table.Locations().Size();
  for (uint32_t i = 0; i < count; ++i) {
    const RDBIndex_s key = m_Table.Indices()[i];
    RDBLocation& location = m_Table.Locations()[i];
    if ((location.m_nFlags & RDBLOCATIONFLAG_Duplicate) || IsStoredAndCurrent(location)) continue;
    const RDBHashEntry_t* entry = hashIndex.FindEntry(key.m_nType, key.m_nInstance);
    if (entry == nullptr) continue;
    // Exactly what the queueing fetches: pack members, and of the selected
    // entries those downloaded whole (0x01) or patched (a failed patch falls
    // back to the whole resource). The rest is left to loading on demand.
    if (packed.count(key) == 0) {
      const Verdict_e verdict = selection.Judge(*this, downloads, key, *entry);
      if (verdict != e_Wanted && verdict != e_WantedLocalized) continue;
      const RDBLocalHash* localHash = i < m_Table.LocalHashes().Size() ? &m_Table.LocalHashes()[i] : nullptr;
      const bool patched = FindPatchOffer(hashIndex, location, localHash) != nullptr;
      if (!(location.m_nFlags & RDBLOCATIONFLAG_Unnamed01) && !patched) continue;
    }
    ++missing;
    bytes += entry->m_nSize;
    if (!queue) continue;
    dbPrint(DB_IMPORTANT, k_Channel, "Resource %u:%u (flags=%02x) still missing: requested whole once more",
            key.m_nType, key.m_nInstance, unsigned(location.m_nFlags));
    location.m_nFlags &= uint8_t(~(RDBLOCATIONFLAG_DownloadFailed | RDBLOCATIONFLAG_DownloadRequested));
    downloads.RequestDownload(ResourceID_t(key.m_nType, key.m_nInstance), location, 0, entry->m_nSize);
  }
  if (missing != 0) dbPrint(DB_ERROR, k_Channel, "Still missing: %6d %8.2f MB", int(missing), double(bytes) / k_fMB);
  return missing;
}

bool LocalRDBSource_c::QueuePackDownloads(RDBHashIndex_c& hashIndex) {
  ThreadMutexLock_c lock(*this);
  vkAssertMsg(AllFlagsSet(LOCALRDBFLAG_IndexPermitResizing),
              "AllBitsSet( GetFlags(), LOCALRDBFLAG_IndexPermitResizing )");
  RDBDownloadQueue_c& queue = GetDownloadQueue();
  for (uint32_t p = 0; p < hashIndex.GetNoOfPacks(); ++p) {
    const RDBHashPack_t* pack = hashIndex.GetPackAt(p);
    vkAssertMsg(pack != nullptr, "pcPack != NULL");
    if (pack == nullptr) continue;
    for (uint32_t m = 0; m < pack->m_cInstances.Size(); ++m) {
      const uint32_t instance = pack->m_cInstances[m];
      uint32_t index = 0;
      if (!FindIndex(ResourceID_t(pack->m_nType, instance), index)) {
        dbPrint(DB_ERROR, k_Channel, "Index of resource %u:%u could not be located while checking pack\n",
                pack->m_nType, instance);
        continue;
      }
      vkAssertMsg(index < m_Table.Indices().Size(), "index < m_Table.Indices().Size()");
      if (index >= m_Table.Locations().Size()) continue;
      const RDBLocation& location = m_Table.Locations()[index];
      if (IsStoredAndCurrent(location) || (location.m_nFlags & RDBLOCATIONFLAG_Duplicate)) continue;

      const String hash = HashToHexString(pack->m_Hash);
      dbPrint(DB_INFO2, k_Channel, "Resource %u:%u (flags=%02x rdbfile=%d) triggered download of pack %s\n",
              pack->m_nType, instance, unsigned(location.m_nFlags), int(location.m_nRDBFile), hash.GetCString());
      vkAssertMsg(hash.GetLength() == 32, "cHash.size() == 32");
      const char* h = hash.GetCString();
      dbPrint(DB_IMPORTANT, k_Channel, "Downloading pack %s for type %u\n", h, pack->m_nType);
      queue.AddTask(String::Formatted("rdb/pack/%c%c/%s", h[0], h[1], h + 2), k_nPackTaskFlags, this,
                    &OnResourcePackDownloaded, pack->m_nSize);
      break;
    }
  }
  queue.ShufflePendingTasks();
  return true;
}
