// Construction, initialisation and destruction of the local source, and the
// entry points of its index file.

#include "CoreResourceDatabase/LocalRDBSource.h"

#include <atomic>
#include <new>

#include "CoreDebug/DebugPrint.h"
#include "CoreIO/Config/ConfigTree.h"
#include "CoreIO/File/IOBuffer.h"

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
  CheckDataFiles();
  m_DataFiles.OpenAll(true, IsWriteable());
  if (IsWriteable()) RecoverSlotsAfterIndex();
  UpdateUnusedSpace(rewriteSpaceFields);
  dbPrint(DB_INFO2, k_Channel, "Found local RDB. This session will only use local data.\n");
  return true;
}

int LocalRDBSource_c::Run() {
  SetName("Local RDB Source");
  return RDBSource_c::Run();
}
