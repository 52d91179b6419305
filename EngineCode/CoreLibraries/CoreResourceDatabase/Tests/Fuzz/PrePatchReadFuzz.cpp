// Reads arbitrary bytes as a prepatch file: an accepted file selects no more
// records than it declares, only records whose bytes lie inside the file, and
// only for entries the index still wants.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "PrepatchFuzzCommon.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  prepatchfuzz::Environment_s& env = prepatchfuzz::Environment();
  const std::string path = env.m_Dir.File("fuzz.prepatch");
  // Removed first: truncating a file in place makes some file systems flush it.
  std::filesystem::remove(path);
  if (!testsupport::WriteFile(path, std::string(reinterpret_cast<const char*>(data), size))) abort();
  RDBPrePatch_t prepatch;
  if (!env.m_pSource->ReadPrePatch(&prepatch, String(path.c_str()))) return 0;
  if (prepatch.m_cResources.Size() > k_nPrePatchMaxRecords || prepatch.m_cPatches.Size() > k_nPrePatchMaxRecords)
    abort();
  uint64_t bytes = 0;
  for (const auto& [record, location] : prepatch.m_cResources) {
    if (uint64_t(record.m_nOffset) + record.m_nSize > size) abort();
    if (location == nullptr || location->m_Hash != record.m_Hash) abort();
    if (location->IsStored() && !(location->m_nFlags & RDBLOCATIONFLAG_OutOfDate)) abort();
    bytes += record.m_nSize;
  }
  if (bytes != prepatch.m_nResourceBytes) abort();
  for (const auto& [record, location] : prepatch.m_cPatches) {
    if (uint64_t(record.m_nOffset) + record.m_nSize > size) abort();
    if (location == nullptr || !location->IsStored() || location->m_Hash != record.m_ToHash) abort();
  }
  return 0;
}
