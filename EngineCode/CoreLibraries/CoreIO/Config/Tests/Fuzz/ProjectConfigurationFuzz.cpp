// Reads arbitrary text as a project catalogue (ProjectConfiguration.xml) and every
// date attribute in it, then walks the projects and their locations.
#include <cstddef>
#include <cstdint>
#include <string>

#include "CoreIO/Config/Location.h"
#include "CoreIO/Config/ProjectConfiguration.h"
#include "CoreIO/XML/IOXMLFile.h"

// Gives the same bytes to the date parser and then, parsed as XML, to the project loader. The
// loaded projects are global, so they are freed before the load and again at the end; otherwise
// one input's projects would leak into the next run. The load result is ignored, and the loops
// cover whatever count is left.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  int64_t ms = 0;
  ParseDateTimeMs(text.c_str(), ms);

  IOXMLFile document;
  document.LoadFromBytes(text.data(), text.size());
  FreeProjects();
  LoadProjectsFromDocument(document, "", "");
  for (size_t p = 0; p < GetProjectCount(); ++p) {
    Project_c* project = GetProject(p);
    project->GetCurrentDatasetId();
    for (size_t l = 0; l < project->GetLocationCount(); ++l) {
      Location_c* location = project->GetLocation(l);
      location->GetServerList();
      location->GetRdbProxy();
      location->GetRdbWebAddress();
      location->GetConnectDescriptor("Gdb");
      location->GetInt64("Rdb.port", 0);
      location->GetFloat("Rdb.f", 0.0f);
      ParseDateTimeMs(location->GetString("Configuration.date").c_str(), ms);
    }
  }
  FreeProjects();
  return 0;
}
