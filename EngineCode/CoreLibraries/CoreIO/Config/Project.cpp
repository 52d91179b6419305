/*
 * Builds a project from its XML element and answers look-ups over the locations it owns. Loading
 * appends in document order, so positions follow the file, and the pointers handed out stay owned
 * by the project. The dataset choice goes through the registry under a key made from the project's
 * id, so the element must be read before that choice is asked for or stored.
 */
#include "CoreIO/Config/Project.h"

#include <tinyxml.h>

#include <cstdio>
#include <cstdlib>

#include "Platform/Registry/Registry.h"

namespace {

std::string ProjectKey(const std::string& id) { return "Software\\Varnek\\Nimbrel\\" + id; }

}  // namespace

void Project_c::Load(const TiXmlElement& element) {
  ReadElement(element);
  for (const TiXmlElement* child = element.FirstChildElement("Location"); child;
       child = child->NextSiblingElement("Location")) {
    auto location = std::make_unique<Location_c>(this);
    location->Load(*child);
    m_cProjectLocations.push_back(std::move(location));
  }
}

Location_c* Project_c::FindLocation(const std::string& id, bool useDefault) const {
  Location_c* fallback = nullptr;
  for (const auto& location : m_cProjectLocations) {
    if (location->GetId() == id) return location.get();
    // The scan goes on after a default, because an exact id further down still wins over it.
    if (location->IsDefault()) fallback = location.get();
  }
  return useDefault ? fallback : nullptr;
}

Location_c* Project_c::GetLocation(size_t position) const {
  return position < m_cProjectLocations.size() ? m_cProjectLocations[position].get() : nullptr;
}

uint32_t Project_c::GetCurrentDatasetId() const {
  std::string text;
  // Only a failed read leads to the attribute; stored text without leading digits counts as
  // dataset 0.
  if (registry_n::ReadString(ProjectKey(GetId()).c_str(), "CurrentDatasetId", text, 64))
    return uint32_t(strtol(text.c_str(), nullptr, 10));  // atoi without the overflow
  return GetUInt("defaultdsn", 0);
}

bool Project_c::SetCurrentDatasetId(uint32_t id) const {
  char text[16];
  snprintf(text, sizeof text, "%u", id);
  return registry_n::WriteString(ProjectKey(GetId()).c_str(), "CurrentDatasetId", text);
}
