#pragma once
// Stand-in for the Direct3D 11 runtime as the hardware probe sees it: a system
// folder, a runtime module loaded by path, its device-creation entry point, and
// device and context objects released by the caller. There is no Direct3D here,
// so what the runtime does comes from a setting:
//   VK_D3D11_HARDWARE unset, "" or "none": no runtime (loading fails) - the default;
//   "noentry": the module loads but has no "D3D11CreateDevice";
//   "fail": device creation returns a failure code;
//   "crash": device creation raises (an access violation inside the runtime);
//   "9.1" .. "11.0": a hardware device of that feature level is created.
// Tests may replace the setting with SetStandIn. The system folder is "/usr/lib"
// unless replaced with SetSystemFolder; a folder that does not exist is a failure.

#include <cstdint>

namespace Direct3D11_n {

enum FeatureLevel_e : uint32_t {
  e_FeatureLevel_9_1 = 0x9100,
  e_FeatureLevel_9_2 = 0x9200,
  e_FeatureLevel_9_3 = 0x9300,
  e_FeatureLevel_10_0 = 0xA000,
  e_FeatureLevel_10_1 = 0xA100,
  e_FeatureLevel_11_0 = 0xB000,
};

enum Runtime_e {
  e_RuntimeMissing,
  e_RuntimeNoEntryPoint,
  e_RuntimeCreationFails,
  e_RuntimeCreationCrashes,
  e_RuntimeCreatesDevice,
};

struct StandIn_t {
  Runtime_e m_eRuntime = e_RuntimeMissing;
  uint32_t m_nFeatureLevel = e_FeatureLevel_11_0;  // with e_RuntimeCreatesDevice
};

// What the runtime raises when creation crashes.
struct AccessViolation_t {};

// A runtime object the caller releases once.
class Unknown_c {
 public:
  virtual ~Unknown_c();
  uint32_t Release();

 protected:
  Unknown_c();

 private:
  uint32_t m_nRefs = 1;
};
class Device_c : public Unknown_c {};
class DeviceContext_c : public Unknown_c {};

constexpr uint32_t k_nDriverTypeHardware = 1;
constexpr uint32_t k_nSdkVersion = 7;
constexpr int32_t k_nFailed = static_cast<int32_t>(0x80004005);

using CreateDeviceFn = int32_t (*)(void* adapter, uint32_t driverType, void* software, uint32_t flags,
                                   const uint32_t* featureLevels, uint32_t numFeatureLevels, uint32_t sdkVersion,
                                   Device_c** device, uint32_t* featureLevel, DeviceContext_c** context);

struct Module_t;

// Copies the system folder as UTF-16 with a terminator; returns its length, the
// size needed when the buffer is too small, or 0 when there is no system folder.
uint32_t GetSystemFolder(char16_t* buffer, uint32_t capacity);
// Loads the runtime when the path names "D3D11.dll" (any case) and the setting has a runtime.
Module_t* LoadModule(const char16_t* path);
// The named entry point, or null.
CreateDeviceFn FindEntryPoint(Module_t* module, const char* name);
bool FreeModule(Module_t* module);

// Null restores the VK_D3D11_HARDWARE setting.
void SetStandIn(const StandIn_t* standIn);
// The setting in force.
StandIn_t GetStandIn();
// Null restores the default folder.
void SetSystemFolder(const char* folder);
// Runtime objects alive and modules loaded, for checks that nothing is left behind.
int32_t GetLiveObjectCount();
int32_t GetLoadedModuleCount();

}  // namespace Direct3D11_n
