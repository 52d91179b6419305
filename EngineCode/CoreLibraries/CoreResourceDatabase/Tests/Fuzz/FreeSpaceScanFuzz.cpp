// Reads arbitrary bytes as an index and data file 0 (a u16 little-endian index
// length, the index, then the data file) and opens the source with the slots'
// space fields rewritten. Every free region lies inside its file, and when the
// locations check out none overlaps a stored slot.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "LocalSourceFuzzCommon.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t indexSize = std::min<size_t>(size - 2, data[0] | size_t(data[1]) << 8);
  const localfuzz::Folder_s& folder = localfuzz::TheFolder();
  folder.Reset();
  folder.Write("le.idx", data + 2, indexSize);
  folder.Write("00.rdbdata", data + 2 + indexSize, size - 2 - indexSize);
  auto source = folder.Source(LOCALRDBFLAG_IndexPermitResizing);
  if (!source->Initialise(true)) return 0;
  const uint64_t fileEnd = std::max<uint64_t>(localfuzz::k_nFileSize, localfuzz::FileSize(folder.File("00.rdbdata")));
  const bool consistent = source->CheckLocations();
  for (const RDBFreeSpace& region : source->GetSpace().GetFreeSpaceRegions()) {
    if (region.m_nRDBFile != 0 || region.m_nOffset < 4 || uint64_t(region.m_nOffset) + region.m_nSize > fileEnd)
      abort();
    if (!consistent) continue;
    for (uint32_t i = 0; i < source->GetIndexTable().GetIndexCount(); ++i) {
      RDBLocation* location = nullptr;
      RDBLocalHash* localHash = nullptr;
      source->GetIndexTable().GetEntryAt(i, &location, &localHash);
      if (location == nullptr || location->m_nRDBFile != region.m_nRDBFile) continue;
      const uint64_t begin = location->m_nOffset - 16ull,
                     end = location->m_nOffset + ((location->m_nSize + 3ull) & ~3ull);
      if (begin < uint64_t(region.m_nOffset) + region.m_nSize && region.m_nOffset < end) abort();
    }
  }
  source->GetSpace().FindFreeSpace(100);
  return 0;
}
