/*
 * Finds out whether the machine can create a Direct3D 11 hardware device by creating one and
 * dropping it again. The runtime is loaded from the system folder by its full path, its creation
 * function is looked up by name, and the feature level it reports decides the answer. Each return
 * inside the try block after a successful load frees the module first.
 */
#include "CoreUtils/DirectX11Check.h"

#include "CoreDebug/DebugPrint.h"
#include "Platform/Renderer/Direct3D11.h"

String GetSystemFolderPath(const char* fileName) {
  char16_t folder[260];
  const uint32_t length = Direct3D11_n::GetSystemFolder(folder, 260);
  if (length == 0 || length >= 260) return String();
  String path(folder, static_cast<int32_t>(length));
  path += fileName;
  return path;
}

bool CheckForDirectX11Hardware() {
  const std::u16string path = GetSystemFolderPath("\\D3D11.dll").GetWideString();
  if (path.empty()) return false;
  try {
    Direct3D11_n::Module_t* module = Direct3D11_n::LoadModule(path.c_str());
    if (module == nullptr) return false;
    Direct3D11_n::CreateDeviceFn createDevice = Direct3D11_n::FindEntryPoint(module, "D3D11CreateDevice");
    if (createDevice == nullptr) {
      Direct3D11_n::FreeModule(module);
      return false;
    }
    Direct3D11_n::Device_c* device = nullptr;
    Direct3D11_n::DeviceContext_c* context = nullptr;
    uint32_t featureLevel = 0;
    const int32_t result = createDevice(nullptr, Direct3D11_n::k_nDriverTypeHardware, nullptr, 0, nullptr, 0,
                                        Direct3D11_n::k_nSdkVersion, &device, &featureLevel, &context);
    if (result < 0) {
      Direct3D11_n::FreeModule(module);
      return false;
    }
    // The objects go before the module, because their Release code lives in the runtime that is
    // about to be unloaded.
    if (device) device->Release();
    if (context) context->Release();
    // No list of levels was passed, so Direct3D may also answer with a 9.x level, which is refused
    // here.
    const bool accepted = featureLevel == Direct3D11_n::e_FeatureLevel_10_0 ||
                          featureLevel == Direct3D11_n::e_FeatureLevel_10_1 ||
                          featureLevel == Direct3D11_n::e_FeatureLevel_11_0;
    Direct3D11_n::FreeModule(module);
    return accepted;
  } catch (...) {
    // The runtime crashed while creating the device; its module stays loaded.
    dbPrint(DB_ERROR, "CheckForDirectX11Hardware", "%s", "D3D11CreateDevice() CRASHED! Reverting to DX9-only.");
    return false;
  }
}
