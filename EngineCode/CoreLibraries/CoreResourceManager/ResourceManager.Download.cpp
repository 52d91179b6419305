// The manager's entries to the database's download route (RequestDownload,
// InsertResource) and the read-only sources of the database's sub-folders.
//
// The route itself (the resource URL, the task, its completion into the checked
// insert and the failure mark) is the database's: RDBDownloadQueue_c.

#include "CoreResourceManager/ResourceManager.h"

#include <new>

#include "CoreDebug/DebugPrint.h"
#include "CoreIO/File/IOFileIterator.h"
#include "CoreResourceDatabase/LocalRDBSource.h"

namespace {
const char k_Channel[] = "ResourceManager";
}  // namespace

bool ResourceManager_c::RequestDownload(const ResourceID_t& id, RDBLocation& location, uint32_t extraFlags,
                                        uint32_t expectedSize) {
  return RDBDownloadQueue_c::GetDefault().RequestDownload(id, location, extraFlags, expectedSize);
}

bool ResourceManager_c::InsertResource(const ResourceID_t& id, IOBuffer& bytes) {
  return RDBInsertion_c::InsertChecked(GetSources(), id, bytes);
}

void ResourceManager_c::MergeRDBFolders(RDBSource_c* main) {
  DirectoryIterator_t listing("RDB/*", 0);
  if (main != nullptr && main->GetSourceKind() == RDBSOURCEKIND_Local) {
    LocalRDBSource_c& mainLocal = *static_cast<LocalRDBSource_c*>(main);
    const uint32_t flags = (mainLocal.GetFlags() & LOCALRDBFLAG_IndexPermitResizing) | RDBSOURCEFLAG_Enabled;
    while (listing.Next()) {
      const char* path = listing.GetPath();
      if (!IOFile::IsDirectory(path)) continue;
      LocalRDBSource_c* source = new (std::nothrow) LocalRDBSource_c(flags, String(path), 1, nullptr);
      if (source == nullptr) continue;
      // Read-only before it loads: a sub-folder source never writes into its folder
      // (no ".previous" copy of its index, no save at the end).
      source->ClearFlags(RDBSOURCEFLAG_Writeable);
      if (!source->Initialise(false)) dbPrint(DB_ERROR, k_Channel, "LocalRDBSource: Initialise failed!");
      mainLocal.MarkDuplicatesWith(*source);
      m_cSources.PushBack(source);
    }
  }
  listing.Close();
}
