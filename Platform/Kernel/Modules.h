#pragma once
// Shared libraries and the modules mapped into the process: loading a library
// and taking its entry points by name, naming the module and symbol that hold
// an address, and listing the loaded modules.
//
// Errors are values: the calls that can fail return 0 or an error code; callers
// never read errno. LookupAddress and ForEachLoadedModule allocate nothing, so
// the allocation hooks and the assertion path may call them.

#include <cstdint>

namespace vkKernel_n {

// Handle of a loaded library; null names none.
using LibraryHandle_t = void*;

// Loads a library by file name (searched the usual way), binding every symbol
// now and keeping them out of the global scope. 0, or ENOENT when it cannot be
// loaded (missing, or one of its own dependencies missing).
int OpenLibrary(const char* name, LibraryHandle_t* o_pLibrary);
// Unloads a library; null is ignored.
void CloseLibrary(LibraryHandle_t library);
// The address of an entry point of the library, or null when it has none.
void* FindLibrarySymbol(LibraryHandle_t library, const char* name);

// What the dynamic linker knows of one address. The texts belong to the loader
// and stay valid while the module is loaded; symbol fields are null when no
// exported symbol covers the address.
struct AddressInfo_s {
  const char* m_pModulePath;
  const void* m_pModuleBase;
  const char* m_pSymbolName;
  const void* m_pSymbolAddress;
};
// 0 when a loaded module holds `address`, else ENXIO (`o_pInfo` is then cleared).
int LookupAddress(const void* address, AddressInfo_s* o_pInfo);

// One loaded module: its path ("" for the main program) and the address range
// its loadable segments cover.
struct LoadedModule_s {
  const char* m_pPath;
  uintptr_t m_nLow;
  uintptr_t m_nHigh;
};
// Calls `visit` once per loaded module with a loadable segment, in the loader's order.
using ModuleVisitor_t = void (*)(const LoadedModule_s& module, void* context);
void ForEachLoadedModule(ModuleVisitor_t visit, void* context);

}  // namespace vkKernel_n
