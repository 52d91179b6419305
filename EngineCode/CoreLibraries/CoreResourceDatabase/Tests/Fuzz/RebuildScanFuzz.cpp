// Reads arbitrary bytes as data file 0 (after one byte of options: bit 0
// compacts, bit 1 adds a hash index listing the fixture's resources) and
// rebuilds the index from it. A rebuilt index names only bytes inside the
// data files on disk.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "LocalSourceFuzzCommon.h"
#include "TestSupport/HashIndexFixture.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const localfuzz::Folder_s& folder = localfuzz::TheFolder();
  folder.Reset();
  folder.Write("le.idx", localfuzz::StoredIndex().Bytes());
  folder.Write("00.rdbdata", data + 1, size - 1);
  if (data[0] & 2) {
    testsupport::HashIndexFixture_s hashes;
    for (uint32_t i = 1; i <= 3; ++i) {
      testsupport::HashEntry_s e;
      e.m_nType = localfuzz::k_nType;
      e.m_nInstance = i;
      e.m_nSize = uint32_t(localfuzz::ResourceBytes(i).size());
      e.m_Hash = testsupport::Md5Bytes(localfuzz::ResourceBytes(i));
      hashes.m_Entries.push_back(e);
    }
    folder.Write("RDBHashIndex.bin", hashes.Bytes());
  }
  auto source = folder.Source(LOCALRDBFLAG_IndexPermitResizing);
  if (!source->Initialise(false)) abort();
  if (!source->RebuildIndex(data[0] & 1, nullptr, nullptr)) return 0;
  for (uint32_t i = 0; i < source->GetIndexTable().GetIndexCount(); ++i) {
    RDBLocation* location = nullptr;
    RDBLocalHash* localHash = nullptr;
    source->GetIndexTable().GetEntryAt(i, &location, &localHash);
    if (location == nullptr) abort();
    if (location->m_nRDBFile >= k_nRDBMaxDataFiles) continue;
    const uint64_t fileSize =
        localfuzz::FileSize(std::string(source->GetDataFiles().GetFileName(location->m_nRDBFile).GetCString()));
    if (location->m_nOffset < 20 || uint64_t(location->m_nOffset) + location->m_nSize > fileSize) abort();
  }
  return 0;
}
