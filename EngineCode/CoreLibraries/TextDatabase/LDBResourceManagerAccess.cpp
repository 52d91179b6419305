/*
 * Forwards the text database's resource calls to the resource manager, looked up anew on each
 * fetch or index write; without a manager a fetch returns false and a write does nothing.
 */
#include "TextDatabase/LDBResourceManagerAccess.h"

#include "CoreResourceManager/ResourceManager.h"

bool LDBResourceManagerAccess_c::FetchResourceData(const ResourceID_t& id, IOBuffer& buffer, uint32_t flags) {
  ResourceManager_c* manager = ResourceManager_c::GetInstance();
  return manager != nullptr && manager->FetchResourceData(id, buffer, flags);
}

void LDBResourceManagerAccess_c::WriteIndexEntry(const ResourceID_t& id) {
  if (ResourceManager_c* manager = ResourceManager_c::GetInstance()) manager->WriteIndexEntry(id);
}

bool LDBResourceManagerAccess_c::HasLocalSource() { return g_bLocalRDBSourceCreated.load(); }
