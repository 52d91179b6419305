#pragma once
// A project of the catalogue: its own attributes ("id", "defaultdsn") and its
// locations in document order. The selected dataset lives in the per-user
// settings under "Software\Varnek\Nimbrel\" + the project's id.

#include <memory>
#include <string>
#include <vector>

#include "CoreIO/Config/Location.h"

class Project_c : public LocationSection_c {
 public:
  // The project element and each child "Location" element.
  void Load(const TiXmlElement& element);

  std::string GetId() const { return GetString("id"); }
  // The first location with the id; without one and with `useDefault`, the last
  // location whose "default" is "true"; else null.
  Location_c* FindLocation(const std::string& id, bool useDefault) const;
  // Null past the end.
  Location_c* GetLocation(size_t position) const;
  size_t GetLocationCount() const { return m_cProjectLocations.size(); }

  // The stored dataset id, else attribute "defaultdsn" (0 without it).
  uint32_t GetCurrentDatasetId() const;
  // Stores the id; true when the settings accepted it.
  bool SetCurrentDatasetId(uint32_t id) const;

 private:
  std::vector<std::unique_ptr<Location_c>> m_cProjectLocations;
};
