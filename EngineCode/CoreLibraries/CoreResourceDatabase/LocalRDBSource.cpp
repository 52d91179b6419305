// Construction, initialisation and destruction of the local source, and the
// entry points of its index file.

#include "CoreResourceDatabase/LocalRDBSource.h"

#include <algorithm>
#include <atomic>
#include <new>

#include "CoreDebug/DebugPrint.h"
#include "CoreIO/Config/ConfigTree.h"
#include "CoreIO/File/IOBuffer.h"
#include "CoreUtils/ByteOrder.h"

namespace {
const char k_Channel[] = "ResourceManager";

// Read in this order, each on the flag word left by the previous one.
const struct {
  const char* m_pKey;
  uint32_t m_nBit;
} k_aConfigKeys[] = {
    {"Local/ResourceManager/LocalRDBSource/IndexAtomicWrites", LOCALRDBFLAG_AtomicIndexWrites},
    {"Local/ResourceManager/LocalRDBSource/IndexInMemory", LOCALRDBFLAG_IndexPermitResizing},
    {"Local/ResourceManager/LocalRDBSource/IndexKeepBackups", LOCALRDBFLAG_KeepIndexBackups},
    {"Local/ResourceManager/LocalRDBSource/IndexRunCorruptionChecks", LOCALRDBFLAG_RunCorruptionChecks},
};

std::atomic<bool> g_bPreallocateOnCreate{true};

constexpr double k_fMB = 1048576.0;

// Start-up check of the data files that the index refers to: a file that is
// missing, unopenable or of another kind loses its entries; entries cut off by
// a truncated file become absent, in memory only.
void CheckDataFiles(LocalRDBSource_c& source) {
  ThreadMutexLock_c lock(source);
  for (uint32_t i = 0; i < source.GetDataFiles().GetFileCount(); ++i) {
    const String name = RDBDataFileSet_c::FileName(source.GetFolder(), i);
    IOFile file;
    if (!IOFile::Exists(name.GetCString(), IOFILEFLAG_Absolute) ||
        !file.Open(name.GetCString(), IOFILEFLAG_Read | IOFILEFLAG_Write | IOFILEFLAG_Absolute)) {
      if (source.InvalidateDataFile(uint8_t(i)) != 0)
        dbPrint(DB_ERROR, k_Channel, "Unable to open %s, invalidated all resources in it", name.GetCString());
      continue;
    }
    uint8_t magicBytes[4] = {};
    const bool magicRead = file.ReadAt(magicBytes, 0, sizeof magicBytes) == sizeof magicBytes;
    const uint32_t magic = magicRead ? ByteOrder_n::ReadLE32(magicBytes) : 0;
    const uint64_t fileSize = file.GetSize();
    file.Close();

    if (magic != k_nRDBDataFileMagic) {
      source.InvalidateDataFile(uint8_t(i));
      IOFile::Delete(name.GetCString(), IOFILEFLAG_Absolute);
      dbPrint(DB_ERROR, k_Channel, "%s has unknown magic (%08x), deleted and invalidated all resources in it",
              name.GetCString(), magic);
      continue;
    }
    // Locations cut off by a truncated file become absent, in memory only.
    uint32_t before = 0, marked = 0;
    uint64_t largestEnd = 0;
    for (RDBLocation& location : source.GetIndexTable().Locations()) {
      if (location.m_nRDBFile != i) continue;
      ++before;
      const uint64_t end = uint64_t(location.m_nOffset) + location.m_nSize;
      if (location.m_nOffset >= k_nRDBMinDataOffset && end <= fileSize) continue;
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
}  // namespace

LocalRDBSource_c::LocalRDBSource_c(uint32_t flags, const String& folder, uint8_t preallocate, cfg::ConfigTree_t* config)
    : m_sFolder(folder) {
  SetFlags(flags | RDBSOURCEFLAG_Enabled | RDBSOURCEFLAG_Writeable);
  if (config) {
    for (const auto& key : k_aConfigKeys) {
      const uint32_t value = config->GetFlag(key.m_pKey, GetFlags(), key.m_nBit);
      ClearFlags(key.m_nBit);
      SetFlags(value & key.m_nBit);
    }
  }
  m_RootHash = MD5Digest_t();
  if (m_sFolder.IsEmpty())
    m_sFolder = "RDB\\";
  else if (!m_sFolder.EndsWithNoCase("/") && !m_sFolder.EndsWithNoCase("\\"))
    m_sFolder += "\\";
  m_Space.SetFolder(m_sFolder);
  RDBDataSpace_c::Policy_s policy;
  policy.m_bPreallocate = preallocate != 0;
  m_Space.SetPolicy(policy);
  // An interrupted compaction may have left its work file behind.
  IOFile::Delete((m_sFolder + "tmp.rdbdata").GetCString(), IOFILEFLAG_Absolute);
  Start(true);
}

LocalRDBSource_c::~LocalRDBSource_c() {
  // The thread runs this object's code: it ends before any member goes.
  Stop();
  if (IsWriteable()) SaveIndices(true);
  ThreadMutexLock_c lock(*this);
  m_Space.DropReservations();  // the flusher's work too
  m_DataFiles.StopFlusher();
  m_DataFiles.Close();
}

LocalRDBSource_c* LocalRDBSource_c::Create(uint32_t flags, const String& folder, cfg::ConfigTree_t* config) {
  const uint8_t preallocate = g_bPreallocateOnCreate.load() ? 1 : 0;
  LocalRDBSource_c* source = new (std::nothrow) LocalRDBSource_c(flags, folder, preallocate, config);
  if (source == nullptr) return nullptr;
  if (!source->Initialise(false)) dbPrint(DB_ERROR, k_Channel, "LocalRDBSource: Initialise failed!");
  return source;
}

void LocalRDBSource_c::SetPreallocationForTests(bool on) { g_bPreallocateOnCreate.store(on); }

bool LocalRDBSource_c::Initialise(bool rewriteSpaceFields) {
  ThreadMutexLock_c lock(*this);
  // The index and the data files are read afresh: insertions under way fail.
  m_Space.DropReservations();
  if (!LoadIndicesWithFallback(m_IndexFile.GetFileName())) {
    dbPrint(DB_ERROR, k_Channel, "LocalRDBSource: LoadIndices failed!");
    for (uint32_t n = 0; n < k_nRDBMaxDataFiles; ++n) {
      if (IOFile::Exists(RDBDataFileSet_c::FileName(m_sFolder, n).GetCString(), IOFILEFLAG_Absolute)) {
        SetFlags(LOCALRDBFLAG_IndexLost);
        break;
      }
    }
    return false;
  }
  CheckDataFiles(*this);
  m_DataFiles.OpenAll(true, IsWriteable());
  // The recovered places are saved before the space they free can be taken: a
  // later stop must not leave le.idx naming old slots that new copies overwrote.
  if (IsWriteable() && RecoverSlotsAfterIndex() != 0 && AnyFlagsSet(LOCALRDBFLAG_IndicesChanged) && !SaveIndices(true))
    dbPrint(DB_ERROR, k_Channel, "LocalRDBSource: the recovered resources could not be saved in the index");
  UpdateUnusedSpace(rewriteSpaceFields);
  dbPrint(DB_INFO2, k_Channel, "Found local RDB. This session will only use local data.\n");
  return true;
}

int LocalRDBSource_c::Run() {
  SetName("Local RDB Source");
  return RDBSource_c::Run();
}
