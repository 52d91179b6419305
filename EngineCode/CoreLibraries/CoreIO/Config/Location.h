#pragma once
// Sections of the project catalogue (ProjectConfiguration.xml). A section is one
// XML element read as a named set of attribute texts; a location is a section
// with child sections ("Rdb", "Gdb", "Configuration") read by dotted keys such as
// "Rdb.host"; a project is a section with its locations.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

class TiXmlElement;
class Project_c;

class LocationSection_c {
 public:
  virtual ~LocationSection_c() = default;

  // Takes the element's name and every attribute (a later one of the same name wins);
  // element text and deeper children are not read.
  void ReadElement(const TiXmlElement& element);

  const std::string& GetName() const { return m_sName; }
  // Attribute getters by exact name; the default when the attribute is missing.
  std::string GetString(const std::string& name) const;
  int32_t GetInt(const std::string& name, int32_t defaultValue) const;     // atoi
  uint32_t GetUInt(const std::string& name, uint32_t defaultValue) const;  // atoi
  int64_t GetInt64(const std::string& name, int64_t defaultValue) const;
  uint64_t GetUInt64(const std::string& name, uint64_t defaultValue) const;
  float GetFloat(const std::string& name, float defaultValue) const;  // atof

 protected:
  const std::string* FindValue(const std::string& name) const;

  std::string m_sName;
  std::map<std::string, std::string> m_cValues;
};

class Location_c : public LocationSection_c {
 public:
  // `project` holds the location and must not be null.
  explicit Location_c(Project_c* project);

  // The location element and one section per child element, in document order.
  void Load(const TiXmlElement& element);

  std::string GetId() const { return LocationSection_c::GetString("id"); }
  // Attribute "default" is exactly "true".
  bool IsDefault() const { return LocationSection_c::GetString("default") == "true"; }

  // Dotted keys: "section.attribute"; the first section of that name answers.
  std::string GetString(const std::string& key) const;
  int32_t GetInt(const std::string& key, int32_t defaultValue) const;
  uint32_t GetUInt(const std::string& key, uint32_t defaultValue) const;
  int64_t GetInt64(const std::string& key, int64_t defaultValue) const;
  uint64_t GetUInt64(const std::string& key, uint64_t defaultValue) const;
  float GetFloat(const std::string& key, float defaultValue) const;
  // The dotted key's text, else the project's attribute of that name; empty when neither has it.
  std::string GetValue(const std::string& key) const;
  // GetValue read as a decimal integer (atoi), or the default when the key is missing.
  int32_t GetValueCStr(const std::string& key, int32_t defaultValue) const;

  // The locations named by "Configuration.serverlist" (ids separated by ","), those
  // the project has, in order; kept once the answer is not empty.
  const std::vector<Location_c*>& GetServerList();
  // The connect descriptor built from the section attributes prefix.host, .port,
  // .sid, .servicename and .globalname.
  std::string GetConnectDescriptor(const std::string& prefix) const;
  // The location named by "Gdb.rdbproxy", or null.
  Location_c* GetRdbProxy() const;
  // "http://" + Rdb.host + ":" + Rdb.webserverport.
  std::string GetRdbWebAddress() const;

  Project_c* GetParentProject() const { return m_ParentProject; }
  size_t GetSectionCount() const { return m_cSections.size(); }

 private:
  // The section named before the first '.', and the attribute name after it.
  const LocationSection_c* FindSection(const std::string& key, std::string& attribute) const;

  Project_c* m_ParentProject;
  std::vector<LocationSection_c> m_cSections;
  std::vector<Location_c*> m_cServerList;
};
