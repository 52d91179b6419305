/*
 * Acts out a graphics runtime for a caller that gets the system folder, loads a module by path,
 * looks up its entry point and creates a device and context through it. A single setting, from
 * SetStandIn or else the environment, decides how far that sequence gets. LoadModule copies the
 * setting into the module, FindEntryPoint copies it on to a shared slot, and CreateDevice reads it
 * there because a plain function pointer carries no module. One mutex guards this shared state;
 * the count of live objects is atomic instead.
 */
#include "Platform/Renderer/Direct3D11.h"

#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <list>
#include <mutex>
#include <optional>
#include <string>

namespace Direct3D11_n {

struct Module_t {
  StandIn_t m_StandIn;
};

namespace {

std::mutex g_Lock;
std::optional<StandIn_t> g_StandIn;
std::optional<std::string> g_SystemFolder;
std::atomic<int32_t> g_nLiveObjects{0};
// Callers hold addresses of elements, and a list keeps those valid while other modules are added
// or erased; a vector could move them.
std::list<Module_t> g_Modules;  // loaded until freed, as the process would hold them
StandIn_t g_CreatingFor;        // the setting of the module whose entry point runs

// Matching is exact, so an unknown value leaves the default, a missing runtime. "10.1" gives
// e_RuntimeCreatesDevice with level 0xA100.
StandIn_t FromEnvironment() {
  StandIn_t standIn;
  const char* value = std::getenv("VK_D3D11_HARDWARE");
  if (value == nullptr) return standIn;
  static const struct {
    const char* name;
    uint32_t level;
  } k_Levels[] = {{"9.1", e_FeatureLevel_9_1},   {"9.2", e_FeatureLevel_9_2},   {"9.3", e_FeatureLevel_9_3},
                  {"10.0", e_FeatureLevel_10_0}, {"10.1", e_FeatureLevel_10_1}, {"11.0", e_FeatureLevel_11_0}};
  for (const auto& level : k_Levels) {
    if (std::strcmp(value, level.name) == 0) {
      standIn.m_eRuntime = e_RuntimeCreatesDevice;
      standIn.m_nFeatureLevel = level.level;
      return standIn;
    }
  }
  if (std::strcmp(value, "noentry") == 0) standIn.m_eRuntime = e_RuntimeNoEntryPoint;
  if (std::strcmp(value, "fail") == 0) standIn.m_eRuntime = e_RuntimeCreationFails;
  if (std::strcmp(value, "crash") == 0) standIn.m_eRuntime = e_RuntimeCreationCrashes;
  return standIn;
}

// A failure leaves the outputs untouched. On success null outputs are skipped, and the caller must
// release each object it receives.
int32_t CreateDevice(void*, uint32_t driverType, void*, uint32_t, const uint32_t* featureLevels,
                     uint32_t numFeatureLevels, uint32_t, Device_c** device, uint32_t* featureLevel,
                     DeviceContext_c** context) {
  StandIn_t standIn;
  {
    std::lock_guard<std::mutex> lock(g_Lock);
    standIn = g_CreatingFor;
  }
  if (standIn.m_eRuntime == e_RuntimeCreationCrashes) throw AccessViolation_t{};
  if (standIn.m_eRuntime != e_RuntimeCreatesDevice || driverType != k_nDriverTypeHardware) return k_nFailed;
  uint32_t level = standIn.m_nFeatureLevel;
  // Without a list the device gets the full level of the setting.
  if (featureLevels != nullptr && numFeatureLevels != 0) {
    // The first requested level the hardware reaches.
    level = 0;
    // The order of the list decides, not the highest value. With hardware at 0xA000, the list
    // 0xB000, 0xA000, 0x9300 gives 0xA000, but 0x9100, 0xA000 gives 0x9100. Zero means nothing has
    // matched yet.
    for (uint32_t i = 0; i < numFeatureLevels && level == 0; ++i)
      if (featureLevels[i] <= standIn.m_nFeatureLevel) level = featureLevels[i];
    if (level == 0) return k_nFailed;
  }
  if (featureLevel) *featureLevel = level;
  if (device) *device = new Device_c();
  if (context) *context = new DeviceContext_c();
  return 0;
}

// Compares only what follows the last slash or backslash, folding ASCII capitals.
bool IsRuntimeName(const char16_t* path) {
  const char16_t* name = path;
  for (const char16_t* p = path; *p; ++p)
    if (*p == u'\\' || *p == u'/') name = p + 1;
  static const char k_szName[] = "d3d11.dll";
  size_t i = 0;
  for (; name[i] && k_szName[i]; ++i) {
    char16_t c = name[i];
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    if (c != static_cast<char16_t>(k_szName[i])) return false;
  }
  // Both strings must end together, which rejects "d3d11" as well as "d3d11.dllx".
  return name[i] == 0 && k_szName[i] == 0;
}

}  // namespace

Unknown_c::Unknown_c() { ++g_nLiveObjects; }
Unknown_c::~Unknown_c() { --g_nLiveObjects; }

uint32_t Unknown_c::Release() {
  // The count is kept in a local because m_nRefs is gone once the object deletes itself.
  const uint32_t refs = --m_nRefs;
  if (refs == 0) delete this;
  return refs;
}

uint32_t GetSystemFolder(char16_t* buffer, uint32_t capacity) {
  std::string folder;
  {
    std::lock_guard<std::mutex> lock(g_Lock);
    folder = g_SystemFolder ? *g_SystemFolder : std::string("/usr/lib");
  }
  struct stat info;
  if (folder.empty() || stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return 0;
  // Folder names here are ASCII paths; each byte becomes one unit.
  const uint32_t length = static_cast<uint32_t>(folder.size());
  // The terminator needs a unit too. For "/usr/lib", 8 units long, a capacity of 8 writes nothing
  // and returns 9, while a capacity of 9 writes the path and returns 8.
  if (buffer == nullptr || capacity <= length) return length + 1;
  for (uint32_t i = 0; i < length; ++i) buffer[i] = static_cast<unsigned char>(folder[i]);
  buffer[length] = 0;
  return length;
}

Module_t* LoadModule(const char16_t* path) {
  if (path == nullptr || !IsRuntimeName(path)) return nullptr;
  // GetStandIn locks g_Lock itself and the mutex is not recursive, so this call has to come before
  // the lock below.
  const StandIn_t standIn = GetStandIn();
  if (standIn.m_eRuntime == e_RuntimeMissing) return nullptr;
  std::lock_guard<std::mutex> lock(g_Lock);
  // The module keeps its own copy, so a later SetStandIn affects only modules loaded after it.
  g_Modules.push_back(Module_t{standIn});
  return &g_Modules.back();
}

CreateDeviceFn FindEntryPoint(Module_t* module, const char* name) {
  if (module == nullptr || name == nullptr || module->m_StandIn.m_eRuntime == e_RuntimeNoEntryPoint) return nullptr;
  if (std::strcmp(name, "D3D11CreateDevice") != 0) return nullptr;
  std::lock_guard<std::mutex> lock(g_Lock);
  g_CreatingFor = module->m_StandIn;
  return &CreateDevice;
}

// Each successful load adds its own entry and needs its own free. The pointer is only compared,
// not followed, so null or an address outside the list gives false.
bool FreeModule(Module_t* module) {
  std::lock_guard<std::mutex> lock(g_Lock);
  for (auto it = g_Modules.begin(); it != g_Modules.end(); ++it) {
    if (&*it == module) {
      g_Modules.erase(it);
      return true;
    }
  }
  return false;
}

void SetStandIn(const StandIn_t* standIn) {
  std::lock_guard<std::mutex> lock(g_Lock);
  if (standIn)
    g_StandIn = *standIn;
  else
    g_StandIn.reset();
}

// The environment is read afresh on each call without an override, so a changed variable shows at
// the next load.
StandIn_t GetStandIn() {
  {
    std::lock_guard<std::mutex> lock(g_Lock);
    if (g_StandIn) return *g_StandIn;
  }
  return FromEnvironment();
}

void SetSystemFolder(const char* folder) {
  std::lock_guard<std::mutex> lock(g_Lock);
  if (folder)
    g_SystemFolder = folder;
  else
    g_SystemFolder.reset();
}

int32_t GetLiveObjectCount() { return g_nLiveObjects; }
int32_t GetLoadedModuleCount() {
  std::lock_guard<std::mutex> lock(g_Lock);
  return static_cast<int32_t>(g_Modules.size());
}

}  // namespace Direct3D11_n
