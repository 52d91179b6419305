// The index side of the local source's data files: their limits, the start-up
// check, the entries of a data file that is lost, and the space's scans over
// the index (a lost slot is LocalRDBSourceHost_c's). The files themselves are RDBDataFileSet_c's (RDBDataFileSet.cpp),
// the free space in them RDBDataSpace_c's (RDBDataSpace.cpp).

#include "CoreResourceDatabase/LocalRDBSource.h"

#include <algorithm>
#include <vector>

#include "CoreDebug/Assert.h"
#include "CoreDebug/DebugPrint.h"
#include "CoreUtils/ByteOrder.h"

namespace {
const char k_Channel[] = "ResourceManager";
constexpr double k_fMB = 1048576.0;
}  // namespace

void LocalRDBSource_c::SetDataFileLimits(uint32_t fileSize, uint64_t minPreallocation) {
  ThreadMutexLock_c lock(*this);
  m_nDataFileSize = fileSize ? fileSize : k_nRDBDataFileSize;
  RDBDataSpace_c::Policy_s policy = m_Space.GetPolicy();
  policy.m_nDataFileSize = m_nDataFileSize;
  policy.m_nMinPreallocation = minPreallocation ? minPreallocation : k_nRDBMinPreallocation;
  m_Space.SetPolicy(policy);
}

void LocalRDBSource_c::CheckDataFiles() {
  ThreadMutexLock_c lock(*this);
  for (uint32_t i = 0; i < m_nNumRDBFiles; ++i) {
    const String name = RDBDataFileSet_c::FileName(m_sFolder, i);
    IOFile file;
    if (!IOFile::Exists(name.GetCString(), IOFILEFLAG_Absolute) ||
        !file.Open(name.GetCString(), IOFILEFLAG_Read | IOFILEFLAG_Write | IOFILEFLAG_Absolute)) {
      if (InvalidateDataFile(uint8_t(i)) != 0)
        dbPrint(DB_ERROR, k_Channel, "Unable to open %s, invalidated all resources in it", name.GetCString());
      continue;
    }
    uint8_t magicBytes[4] = {};
    const bool magicRead = file.ReadAt(magicBytes, 0, sizeof magicBytes) == sizeof magicBytes;
    const uint32_t magic = magicRead ? ByteOrder_n::ReadLE32(magicBytes) : 0;
    const uint64_t fileSize = file.GetSize();
    file.Close();

    if (magic != k_nRDBDataFileMagic) {
      InvalidateDataFile(uint8_t(i));
      IOFile::Delete(name.GetCString(), IOFILEFLAG_Absolute);
      dbPrint(DB_ERROR, k_Channel, "%s has unknown magic (%08x), deleted and invalidated all resources in it",
              name.GetCString(), magic);
      continue;
    }
    // Locations cut off by a truncated file become absent, in memory only.
    uint32_t before = 0, marked = 0;
    uint64_t largestEnd = 0;
    for (RDBLocation& location : m_Table.Locations()) {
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
  m_nNumRDBFiles = uint8_t(std::max<uint32_t>(m_nNumRDBFiles, inUse));
}

bool LocalRDBSource_c::CheckLocations() {
  ThreadMutexLock_c lock(*this);
  return m_Space.CheckLocations({m_Table.Locations().GetData(), m_Table.Locations().Size()});
}
