// Reads arbitrary bytes as the local index "le.idx", once as a source that
// keeps the index's size and once as one that may resize it (where versions 3-6
// are converted and saved as version 7). A loaded index has the entry count its
// header declares, and an index saved after loading loads back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "LocalSourceFuzzCommon.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const localfuzz::Folder_s& folder = localfuzz::TheFolder();
  const String name(folder.File("le.idx").c_str());
  folder.Reset();
  folder.Write("le.idx", data, size);
  {
    auto source = folder.Source(0);
    if (source->LoadIndices(name)) {
      if (source->GetIndexTable().GetIndexCount() != source->GetIndexFile().GetHeader().m_ResourceCount) abort();
      if (source->GetIndexTable().GetLocalHashCount() != 0) abort();
    }
  }
  folder.Reset();
  folder.Write("le.idx", data, size);
  uint32_t count = 0;
  {
    auto source = folder.Source(LOCALRDBFLAG_IndexPermitResizing);
    if (!source->LoadIndices(name)) return 0;
    count = source->GetIndexTable().GetIndexCount();
    if (count != source->GetIndexFile().GetHeader().m_ResourceCount ||
        source->GetIndexTable().GetLocalHashCount() != count)
      abort();
    if (count == 0) return 0;
    if (!source->SaveIndices(true)) abort();
  }
  auto reloaded = folder.Source(LOCALRDBFLAG_IndexPermitResizing);
  if (!reloaded->LoadIndices(name) || reloaded->GetIndexFile().GetLoadedVersion() != 7 ||
      reloaded->GetIndexTable().GetIndexCount() != count)
    abort();
  return 0;
}
