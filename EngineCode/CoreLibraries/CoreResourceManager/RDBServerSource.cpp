#include "CoreResourceManager/RDBServerSource.h"

#include "CoreDebug/DebugPrint.h"
#include "CoreIO/Config/Location.h"
#include "CoreIO/Config/Project.h"
#include "CoreIO/Config/ProjectConfiguration.h"

namespace {
const char k_Channel[] = "ResourceManager";
}  // namespace

RDBSource_c* RDBServerSource::Create(const String&, bool) {
  Project_c* project = GetCurrentProject();
  if (project == nullptr) {
    dbPrint(DB_ERROR, k_Channel,
            "No project defined,you are missing the project configuration keys or they are pointing to a non existing "
            "project,running nimbrel control center and selecting a project should fix it");
    return nullptr;
  }
  if (GetCurrentLocation() == nullptr) {
    dbPrint(DB_ERROR, k_Channel,
            "No location defined,you are missing the location configuration keys or they are pointing to a non "
            "existing location,running nimbrel control center and selecting a project should fix it");
    return nullptr;
  }
  if (project->GetCurrentDatasetId() == 0) {
    dbPrint(DB_ERROR, k_Channel, "No dataset selected,can not create the RDBServerSource");
    return nullptr;
  }
  // The connection to a resource server is not part of this program: no source.
  return nullptr;
}
