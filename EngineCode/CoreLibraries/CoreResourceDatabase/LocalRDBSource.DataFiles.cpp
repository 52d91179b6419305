// The index side of the local source's data files: the entries of a data file
// that is lost, and the space's scans over the index (a lost slot is
// LocalRDBSourceHost_c's, the start-up check Initialise's). The files
// themselves are RDBDataFileSet_c's (RDBDataFileSet.cpp), the free space in
// them RDBDataSpace_c's (RDBDataSpace.cpp).

#include "CoreResourceDatabase/LocalRDBSource.h"

#include <algorithm>

#include "CoreDebug/Assert.h"
#include "CoreDebug/DebugPrint.h"

namespace {
const char k_Channel[] = "ResourceManager";
constexpr double k_fMB = 1048576.0;
}  // namespace

uint32_t LocalRDBSource_c::InvalidateDataFile(uint8_t file) {
  ThreadMutexLock_c lock(*this);
  uint32_t count = 0;
  uint64_t bytes = 0;
  for (RDBLocation& location : m_Table.Locations()) {
    if (location.m_nRDBFile != file) continue;
    location.m_nRDBFile = RDBLOCATIONFILEINDEX_Invalid;
    location.m_nOffset = 0;
    ++count;
    bytes += location.m_nSize;
  }
  if (count != 0) {
    dbPrint(DB_ERROR, k_Channel, "Invalidated %d (%.2f MB) resources in file %d", int(count), double(bytes) / k_fMB,
            int(file));
    SetFlags(LOCALRDBFLAG_IndicesChanged);
  }
  return count;
}

void LocalRDBSource_c::UpdateUnusedSpace(bool rewriteSpaceFields) {
  ThreadMutexLock_c lock(*this);
  const uint32_t inUse =
      m_Space.UpdateUnusedSpace({m_Table.Locations().GetData(), m_Table.Locations().Size()}, rewriteSpaceFields);
  m_DataFiles.RaiseFileCount(inUse);
}

bool LocalRDBSource_c::CheckLocations() {
  ThreadMutexLock_c lock(*this);
  return m_Space.CheckLocations({m_Table.Locations().GetData(), m_Table.Locations().Size()});
}

RDBStoreFailure_e LocalRDBSource_c::GetStoreFailure() const {
  if (m_Space.IsOutOfDiskSpace()) return e_StoreOutOfSpace;
  switch (m_IndexFile.GetSaveFailure()) {
    case e_IndexSaveNoRoom:
      return e_StoreOutOfSpace;
    case e_IndexSaveFailed:
      return e_StoreDiskFailing;
    case e_IndexSaveOk:
      break;
  }
  return m_DataFiles.IsDiskFailing() ? e_StoreDiskFailing : e_StoreOk;
}
