/*
 * Reads a location from an XML element and answers typed look-ups on it. Load keeps the element's
 * own attributes and turns each child element into a section, with the attribute texts unparsed. A
 * dotted key goes through FindSection to pick the section, then to that section's getter, which
 * converts the text on each call. GetValue falls back to the parent project, which also resolves
 * the ids of the server list and the proxy. Load has to run before the look-ups, as there are no
 * sections until then.
 */
#include "CoreIO/Config/Location.h"

#include <tinyxml.h>

#include <cctype>
#include <cstdlib>

#include "CoreDebug/Assert.h"
#include "CoreIO/Config/Project.h"

namespace {

constexpr const char* k_Source = "CoreIO\\Location";

// Decimal with leading blanks and an optional sign; stops at the first other character.
uint64_t ParseDecimal64(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  // The increment sits inside the assignment, so a '+' is skipped as well as a '-'.
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  uint64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) value = value * 10 + uint64_t(text[i] - '0');
  // Unsigned arithmetic wraps instead of overflowing, and the getters cut the result to their
  // width: "-1" reads as -1 in GetInt and 4294967295 in GetUInt, and "4294967297" reads as 1 in
  // both.
  return negative ? uint64_t(0) - value : value;
}

}  // namespace

void LocationSection_c::ReadElement(const TiXmlElement& element) {
  m_sName = element.ValueStr();
  // Values are added to the map without clearing it, so a second read keeps attributes the new
  // element lacks.
  for (const TiXmlAttribute* a = element.FirstAttribute(); a; a = a->Next()) m_cValues[a->Name()] = a->ValueStr();
}

const std::string* LocationSection_c::FindValue(const std::string& name) const {
  auto it = m_cValues.find(name);
  return it == m_cValues.end() ? nullptr : &it->second;
}

std::string LocationSection_c::GetString(const std::string& name) const {
  const std::string* v = FindValue(name);
  return v ? *v : std::string();
}

// The default stands in only for a missing attribute; one that is present but empty or not numeric
// reads as 0. The other numeric getters do the same.
int32_t LocationSection_c::GetInt(const std::string& name, int32_t defaultValue) const {
  const std::string* v = FindValue(name);
  return v ? int32_t(ParseDecimal64(*v)) : defaultValue;
}

uint32_t LocationSection_c::GetUInt(const std::string& name, uint32_t defaultValue) const {
  const std::string* v = FindValue(name);
  return v ? uint32_t(ParseDecimal64(*v)) : defaultValue;
}

int64_t LocationSection_c::GetInt64(const std::string& name, int64_t defaultValue) const {
  const std::string* v = FindValue(name);
  return v ? int64_t(ParseDecimal64(*v)) : defaultValue;
}

uint64_t LocationSection_c::GetUInt64(const std::string& name, uint64_t defaultValue) const {
  const std::string* v = FindValue(name);
  return v ? ParseDecimal64(*v) : defaultValue;
}

float LocationSection_c::GetFloat(const std::string& name, float defaultValue) const {
  const std::string* v = FindValue(name);
  return v ? float(atof(v->c_str())) : defaultValue;
}

Location_c::Location_c(Project_c* project) : m_ParentProject(project) {
  vkCheckAt(m_ParentProject, "m_ParentProject", k_Source, 17);
}

// Sections are appended, so a second call adds to the earlier ones, and for a repeated name the
// earlier section keeps answering.
void Location_c::Load(const TiXmlElement& element) {
  ReadElement(element);
  for (const TiXmlElement* child = element.FirstChildElement(); child; child = child->NextSiblingElement()) {
    m_cSections.emplace_back();
    m_cSections.back().ReadElement(*child);
  }
}

// Splits at the first dot only: "Rdb.host.x" asks section "Rdb" for "host.x". The search stops at
// the first section of that name even if it lacks the attribute. The pointer refers into
// m_cSections and holds until Load adds more.
const LocationSection_c* Location_c::FindSection(const std::string& key, std::string& attribute) const {
  const size_t dot = key.find('.');
  if (dot == std::string::npos) return nullptr;
  const std::string section = key.substr(0, dot);
  for (const LocationSection_c& s : m_cSections) {
    if (s.GetName() == section) {
      attribute = key.substr(dot + 1);
      return &s;
    }
  }
  return nullptr;
}

std::string Location_c::GetString(const std::string& key) const {
  std::string attribute;
  const LocationSection_c* s = FindSection(key, attribute);
  return s ? s->GetString(attribute) : std::string();
}

int32_t Location_c::GetInt(const std::string& key, int32_t defaultValue) const {
  std::string attribute;
  const LocationSection_c* s = FindSection(key, attribute);
  return s ? s->GetInt(attribute, defaultValue) : defaultValue;
}

uint32_t Location_c::GetUInt(const std::string& key, uint32_t defaultValue) const {
  std::string attribute;
  const LocationSection_c* s = FindSection(key, attribute);
  return s ? s->GetUInt(attribute, defaultValue) : defaultValue;
}

int64_t Location_c::GetInt64(const std::string& key, int64_t defaultValue) const {
  std::string attribute;
  const LocationSection_c* s = FindSection(key, attribute);
  return s ? s->GetInt64(attribute, defaultValue) : defaultValue;
}

uint64_t Location_c::GetUInt64(const std::string& key, uint64_t defaultValue) const {
  std::string attribute;
  const LocationSection_c* s = FindSection(key, attribute);
  return s ? s->GetUInt64(attribute, defaultValue) : defaultValue;
}

float Location_c::GetFloat(const std::string& key, float defaultValue) const {
  std::string attribute;
  const LocationSection_c* s = FindSection(key, attribute);
  return s ? s->GetFloat(attribute, defaultValue) : defaultValue;
}

std::string Location_c::GetValue(const std::string& key) const {
  std::string value = GetString(key);
  // An attribute that is present but empty also falls through to the project, which is asked with
  // the whole dotted key.
  if (value.empty() && m_ParentProject) value = m_ParentProject->GetString(key);
  return value;
}

int32_t Location_c::GetValueCStr(const std::string& key, int32_t defaultValue) const {
  const std::string value = GetValue(key);
  // Text that is not a number gives 0, not the default.
  return value.empty() ? defaultValue : int32_t(atoi(value.c_str()));
}

const std::vector<Location_c*>& Location_c::GetServerList() {
  if (!m_ParentProject) {
    vkReportAt("m_ParentProject", k_Source, 139, e_AssertReturnOnDebug);
    return m_cServerList;
  }
  // An empty list doubles as the "not resolved" mark, so a look-up that found nothing is repeated
  // on the next call, while a filled list is not rebuilt.
  if (m_cServerList.empty()) {
    const std::string list = GetString("Configuration.serverlist");
    size_t start = 0;
    for (;;) {
      const size_t comma = list.find(',', start);
      // Ids are used as they stand between the commas: "a, b" looks up "a" and " b", blank
      // included. An id given twice is looked up twice.
      const std::string id = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
      if (Location_c* location = m_ParentProject->FindLocation(id, false)) m_cServerList.push_back(location);
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  return m_cServerList;
}

// A missing attribute leaves its slot empty, as in "(PORT=)"; the descriptor is built regardless.
std::string Location_c::GetConnectDescriptor(const std::string& prefix) const {
  return "(DESCRIPTION=(ADDRESS_LIST=(ADDRESS=(COMMUNITY=tcp.world)(PROTOCOL=TCP)(HOST=" + GetString(prefix + ".host") +
         ")(PORT=" + GetString(prefix + ".port") + ")))(CONNECT_DATA=(SID=" + GetString(prefix + ".sid") +
         ")(SERVICE_NAME=" + GetString(prefix + ".servicename") + ")(GLOBAL_NAME=" + GetString(prefix + ".globalname") +
         ")))";
}

Location_c* Location_c::GetRdbProxy() const {
  return m_ParentProject ? m_ParentProject->FindLocation(GetString("Gdb.rdbproxy"), false) : nullptr;
}

std::string Location_c::GetRdbWebAddress() const {
  // Without a port attribute the address ends in ":0".
  return "http://" + GetString("Rdb.host") + ":" + std::to_string(GetUInt("Rdb.webserverport", 0));
}
