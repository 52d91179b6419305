/*
 * Keeps one process-wide list of projects with a current project and location, and fills it from
 * an XML catalogue. InitProjectConfiguration reads the stored choices and passes an address to
 * LoadProjects, which gets a document from the network, the cache or a plain file.
 * LoadProjectsFromDocument then appends the projects, and SelectProjectLocation sets the current
 * pair. The getters read this shared state directly. Message ids have to be registered before a
 * change is broadcast, so both initialisation and a successful load register them.
 */
#include "CoreIO/Config/ProjectConfiguration.h"

#include <curl/curl.h>
#include <tinyxml.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include "CoreDebug/DebugPrint.h"
#include "CoreIO/XML/IOXMLFile.h"
#include "CoreString/String.h"
#include "Platform/Registry/Registry.h"
#include "Platform/Registry/SystemMessages.h"

namespace {

constexpr const char* k_RootKey = "Software\\Varnek\\Nimbrel";
constexpr size_t k_RegistryTextBytes = 1024;
// Longest catalogue body accepted from a server.
constexpr size_t k_MaxHttpBody = 16u << 20;

// The two current pointers are borrowed: m_cProjects owns the projects and they own their
// locations, so clearing the list leaves both dangling unless they are reset as well.
struct ProjectState_s {
  std::vector<std::unique_ptr<Project_c>> m_cProjects;
  Project_c* m_pCurrentProject = nullptr;
  Location_c* m_pCurrentLocation = nullptr;
  uint32_t m_nProjectChanged = 0;
  uint32_t m_nLocationChanged = 0;
  uint32_t m_nDatasetChanged = 0;
  long m_nConnectTimeoutMs = 10000;
  long m_nTotalTimeoutMs = 30000;
  char m_acCachePath[1024] = {};  // stays valid for callers holding the pointer
};

// A function-local static is built on the first call, so the state is ready even for a caller that
// runs during static initialisation.
ProjectState_s& State() {
  static ProjectState_s s_State;
  return s_State;
}

void RegisterMessages() {
  ProjectState_s& s = State();
  s.m_nProjectChanged = registry_n::RegisterSystemMessage("VKM_ProjectChanged");
  s.m_nLocationChanged = registry_n::RegisterSystemMessage("VKM_LocationChanged");
  s.m_nDatasetChanged = registry_n::RegisterSystemMessage("VKM_DatasetChanged");
}

void Broadcast(uint32_t message, uintptr_t word) { registry_n::BroadcastSystemMessage(message, word, 0); }

// A failed read gives the same empty text as an empty setting, whatever the call left in the
// buffer.
std::string ReadRegistryText(const std::string& key, const char* name) {
  std::string text;
  if (!registry_n::ReadString(key.c_str(), name, text, k_RegistryTextBytes)) text.clear();
  return text;
}

std::string ProjectKey(const std::string& projectId) { return std::string(k_RootKey) + "\\" + projectId; }

std::string GetLowerCaseUserName() {
  std::string name;
  if (!registry_n::GetUserName(name)) return std::string();
  String text(name.c_str());
  text.ToLower();
  return text.GetCString();
}

// A query parameter's value, percent-encoded so that it cannot add parameters.
std::string EscapeParameter(CURL* curl, const char* value) {
  // Length 0 makes curl measure the string itself. If escaping fails, the parameter goes out with
  // an empty value and the request is still made.
  char* escaped = curl_easy_escape(curl, value, 0);
  std::string out = escaped ? escaped : "";
  curl_free(escaped);
  return out;
}

// Decides whether a fetched body may replace the cached copy. An error page, or a catalogue
// without a single project, can parse without error and must still be refused.
bool IsProjectsDocument(const TiXmlDocument& document) {
  const TiXmlElement* root = document.FirstChildElement();
  return !document.Error() && root && root->ValueStr() == "Projects" && root->FirstChildElement("Project");
}

size_t HttpWriteCallback(char* data, size_t size, size_t count, void* user) {
  std::string* text = static_cast<std::string*>(user);
  const size_t bytes = size * count;
  // Subtracting from the limit avoids a sum that could overflow; the difference cannot wrap,
  // because this check keeps the text within the limit. With 16777000 bytes held, 216 more are
  // accepted, while 217 return 0, which curl treats as a write error.
  if (bytes > k_MaxHttpBody - text->size()) return 0;  // too long: the transfer fails
  text->append(data, bytes);
  return bytes;
}

}  // namespace

// The values are read anew by each HttpGetText, so a change affects the next request. For curl a
// total of 0 means no limit.
void SetProjectConfigurationHttpTimeouts(long connectMs, long totalMs) {
  State().m_nConnectTimeoutMs = connectMs;
  State().m_nTotalTimeoutMs = totalMs;
}

bool HttpGetText(const std::string& address, std::string& text) {
  text.clear();
  CURL* curl = curl_easy_init();
  if (!curl) return false;
  std::string body;
  curl_easy_setopt(curl, CURLOPT_URL, address.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps curl from using signals for its time-outs, which matters in a process with several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, State().m_nConnectTimeoutMs);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, State().m_nTotalTimeoutMs);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &HttpWriteCallback);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  const CURLcode result = curl_easy_perform(curl);
  long status = 0;
  // Curl does not follow redirects unless told to, so a 301 or 302 is refused by the range check
  // below like any other status outside 200 to 299.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  bool ok = false;
  if (result != CURLE_OK) {
    dbPrint(DB_WARNING, "ProjectConfig", "Fetching the project catalogue failed: %s\n", curl_easy_strerror(result));
  } else if (status < 200 || status > 299) {
    dbPrint(DB_WARNING, "ProjectConfig", "The project catalogue server answered HTTP %ld\n", status);
  } else {
    int length = 0;
    // The whole body is percent-decoded, so "%3CProjects%3E" becomes "<Projects>". An empty body
    // passes length 0, for which curl measures the string and finds its terminator at once, giving
    // an empty text and success.
    char* decoded = curl_easy_unescape(curl, body.data(), int(body.size()), &length);
    if (decoded) {
      text = decoded;  // up to the first zero byte
      curl_free(decoded);
      ok = true;
    }
  }
  curl_easy_cleanup(curl);
  return ok;
}

const char* GetProjectConfigurationCachePath() {
  std::string folder;
  if (!registry_n::GetUserConfigFolder(folder, true)) return nullptr;
  const std::string path = folder + "/ProjectConfiguration.xml";
  char* buffer = State().m_acCachePath;
  // The terminator needs a byte too: 1023 characters fit, 1024 do not. A null result makes
  // LoadProjects work without a cache.
  if (path.size() >= sizeof(State().m_acCachePath)) return nullptr;
  memcpy(buffer, path.c_str(), path.size() + 1);
  return buffer;
}

bool InitProjectConfiguration(const char* processName, const char* processVersion) {
  RegisterMessages();
  const std::string location = ReadRegistryText(k_RootKey, "ProjectsConfigurationFilePath");
  const std::string projectId = ReadRegistryText(k_RootKey, "CurrentProjectId");
  // Needs the project id read just before, because each project remembers its own location under
  // its own key.
  const std::string locationId = ReadRegistryText(ProjectKey(projectId), "CurrentLocationId");
  const std::string userName = GetLowerCaseUserName();

  std::string address = location;
  if (location.compare(0, 5, "http:") == 0) {
    CURL* curl = curl_easy_init();
    if (!curl) return false;
    // The fixed first parameter brings the "?", so the optional ones can start with "&" whichever
    // of them are present. A user name "user a" gives "?formatversion=1&username=user%20a".
    address += "?formatversion=1";
    if (!userName.empty()) address += "&username=" + EscapeParameter(curl, userName.c_str());
    if (processName && processName[0]) address += "&processname=" + EscapeParameter(curl, processName);
    if (processVersion && processVersion[0]) address += "&processversion=" + EscapeParameter(curl, processVersion);
    curl_easy_cleanup(curl);
  }
  return LoadProjects(address, projectId, locationId);
}

bool LoadProjects(const std::string& location, const std::string& projectId, const std::string& locationId) {
  IOXMLFile document;
  if (location.compare(0, 5, "http:") == 0) {
    // Fetched before the download because it serves both outcomes: the place to save a good
    // catalogue, and the source to read when the download is refused.
    const char* cache = GetProjectConfigurationCachePath();
    std::string text;
    bool fetched = HttpGetText(location, text);
    if (fetched) {
      document.Parse(text.c_str());
      if (document.IsTooDeep()) {
        dbPrint(DB_WARNING, "ProjectConfig", "The fetched project catalogue nests elements deeper than %d levels\n",
                k_nXMLMaxDepth);
        fetched = false;
      } else if (!IsProjectsDocument(document)) {
        dbPrint(DB_WARNING, "ProjectConfig", "The fetched project catalogue is not a Projects document\n");
        fetched = false;
      } else if (cache) {
        document.SaveFile(cache);
      }
    }
    if (!fetched) {
      // A refused body may have left nodes behind. Without this step they would reach
      // LoadProjectsFromDocument when there is no cache; an empty document makes it return false
      // instead.
      document.Clear();
      if (cache) document.LoadFile(cache);
    }
  } else {
    document.LoadFile(location.c_str());
  }
  return LoadProjectsFromDocument(document, projectId, locationId);
}

bool LoadProjectsFromDocument(const TiXmlDocument& document, const std::string& projectId,
                              const std::string& locationId) {
  const TiXmlElement* root = document.FirstChildElement();
  if (!root || root->ValueStr() != "Projects") return false;
  bool any = false;
  for (const TiXmlElement* e = root->FirstChildElement("Project"); e; e = e->NextSiblingElement("Project")) {
    auto project = std::make_unique<Project_c>();
    project->Load(*e);
    // The vector may move its pointers when it grows, but the projects stay where they are, so an
    // existing selection survives a further load.
    State().m_cProjects.push_back(std::move(project));
    any = true;
  }
  if (!any) return false;
  RegisterMessages();
  if (projectId.empty()) return true;
  // The ids come from the caller's stored choice, so nothing is written back or announced. When
  // the selection fails the result is false, yet the projects stay loaded.
  return SelectProjectLocation(projectId, locationId, false, 0);
}

bool SelectProjectLocation(const std::string& projectId, const std::string& locationId, bool store,
                           uintptr_t messageWord) {
  ProjectState_s& s = State();
  Project_c* project = FindProject(projectId);
  Location_c* location = project ? project->FindLocation(locationId, true) : nullptr;
  // Choosing the pair that is already current also ends here: it returns false and changes
  // nothing, just like an unknown project or a project with neither the location nor a default.
  if (!project || !location || (project == s.m_pCurrentProject && location == s.m_pCurrentLocation)) {
    dbPrint(DB_ERROR, "ProjectConfig", "Project could not be initialized ProjectID:%s LocationID:%s\n",
            projectId.c_str(), locationId.c_str());
    return false;
  }
  if (store) {
    registry_n::WriteString(k_RootKey, "CurrentProjectId", project->GetId());
    // Stores the id of the location found, not the one asked for, since an unknown id may have led
    // to the default.
    registry_n::WriteString(ProjectKey(projectId).c_str(), "CurrentLocationId", location->GetId());
    // These comparisons need the old selection, so they come before the assignments below. Another
    // location in the same project sends one message; a change of project sends both.
    if (project != s.m_pCurrentProject) Broadcast(s.m_nProjectChanged, messageWord);
    if (location != s.m_pCurrentLocation) Broadcast(s.m_nLocationChanged, messageWord);
  }
  s.m_pCurrentProject = project;
  s.m_pCurrentLocation = location;
  return true;
}

// Pointers obtained earlier from the look-ups and getters are invalid after this. Message ids,
// time-outs and the cache path buffer are kept.
void FreeProjects() {
  ProjectState_s& s = State();
  s.m_pCurrentProject = nullptr;
  s.m_pCurrentLocation = nullptr;
  s.m_cProjects.clear();
}

Project_c* GetCurrentProject() { return State().m_pCurrentProject; }
Location_c* GetCurrentLocation() { return State().m_pCurrentLocation; }

// An id that does not start with a number gives 0, which a caller cannot tell from having no
// selection.
int GetCurrentProjectId() {
  Project_c* p = State().m_pCurrentProject;
  return p ? atoi(p->GetId().c_str()) : 0;
}

int GetCurrentLocationId() {
  Location_c* l = State().m_pCurrentLocation;
  return l ? atoi(l->GetId().c_str()) : 0;
}

uint32_t GetCurrentDatasetId() {
  Project_c* p = State().m_pCurrentProject;
  return p ? p->GetCurrentDatasetId() : 0;
}

bool SetCurrentDatasetId(uint32_t id, uintptr_t messageWord) {
  Project_c* p = State().m_pCurrentProject;
  if (!p || !p->SetCurrentDatasetId(id)) return false;
  // Announced only after the store succeeded. The message carries the caller's word, not the
  // dataset id, so a receiver has to read the id itself.
  Broadcast(State().m_nDatasetChanged, messageWord);
  return true;
}

Project_c* GetProject(size_t position) {
  auto& projects = State().m_cProjects;
  return position < projects.size() ? projects[position].get() : nullptr;
}

size_t GetProjectCount() { return State().m_cProjects.size(); }

// With duplicate ids the project loaded first wins.
Project_c* FindProject(const std::string& id) {
  for (const auto& p : State().m_cProjects)
    if (p->GetId() == id) return p.get();
  return nullptr;
}

Location_c* FindProjectLocation(const std::string& projectId, const std::string& locationId) {
  Project_c* p = FindProject(projectId);
  return p ? p->FindLocation(locationId, true) : nullptr;
}

uint32_t GetProjectChangedMessage() { return State().m_nProjectChanged; }
uint32_t GetLocationChangedMessage() { return State().m_nLocationChanged; }
uint32_t GetDatasetChangedMessage() { return State().m_nDatasetChanged; }

int64_t ParseDateTimeMs(const char* text, int64_t& ms) {
  int month = 0, day = 0, year = 0, hour = 0, minute = 0, second = 0;
  // Three fields are enough: "3/1/2020" means midnight on the first of March, and "3/1/2020 10:30"
  // leaves the seconds at 0.
  if (!text || sscanf(text, "%d/%d/%d %d:%d:%d", &month, &day, &year, &hour, &minute, &second) < 3) return -1;
  if (year < -1000000 || year > 1000000) return -1;  // keeps the field arithmetic in range
  struct tm fields = {};
  fields.tm_mon = month - 1;
  fields.tm_mday = day;
  fields.tm_year = year - 1900;
  if (fields.tm_year < 70) fields.tm_year += 100;
  fields.tm_hour = hour;
  fields.tm_min = minute;
  fields.tm_sec = second;
  fields.tm_isdst = -1;  // the zone's own rule for that date
  // mktime reads the fields as local time and carries excess values over, so "13/1/2020" becomes
  // January 2021 rather than an error.
  const time_t seconds = mktime(&fields);
  if (seconds == time_t(-1)) return -1;
  ms = int64_t(seconds) * 1000;
  return ms;
}
