/*
 * Wraps the dynamic linker to open, search and close libraries, resolve addresses and list
 * modules. ForEachLoadedModule packs the visitor and its context into one struct, which
 * VisitModule unpacks for each module.
 */
#include "Platform/Kernel/Modules.h"

#include <dlfcn.h>
#include <link.h>

#include <cerrno>

namespace vkKernel_n {
namespace {

struct Visit_s {
  ModuleVisitor_t visit;
  void* context;
};

int VisitModule(dl_phdr_info* info, size_t, void* data) {
  uintptr_t low = UINTPTR_MAX, high = 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD) continue;
    // Segments at 0 and 0x2000 with sizes 0x1000 and 0x500 give a range from the load address to
    // 0x2500 past it, gap included.
    const uintptr_t start = info->dlpi_addr + ph.p_vaddr;
    if (start < low) low = start;
    if (start + ph.p_memsz > high) high = start + ph.p_memsz;
  }
  // high stays 0 when there was no PT_LOAD segment; returning 0 lets the walk go on.
  if (high == 0) return 0;
  const auto* visit = static_cast<const Visit_s*>(data);
  visit->visit(LoadedModule_s{info->dlpi_name != nullptr ? info->dlpi_name : "", low, high}, visit->context);
  return 0;
}

}  // namespace

int OpenLibrary(const char* name, LibraryHandle_t* o_pLibrary) {
  *o_pLibrary = dlopen(name, RTLD_NOW | RTLD_LOCAL);
  return *o_pLibrary != nullptr ? 0 : ENOENT;
}

void CloseLibrary(LibraryHandle_t library) {
  if (library != nullptr) dlclose(library);
}

void* FindLibrarySymbol(LibraryHandle_t library, const char* name) {
  // A null handle equals RTLD_DEFAULT, with which dlsym would search the global scope.
  return library != nullptr ? dlsym(library, name) : nullptr;
}

int LookupAddress(const void* address, AddressInfo_s* o_pInfo) {
  *o_pInfo = AddressInfo_s{};
  Dl_info info;
  if (dladdr(address, &info) == 0) return ENXIO;
  o_pInfo->m_pModulePath = info.dli_fname;
  o_pInfo->m_pModuleBase = info.dli_fbase;
  o_pInfo->m_pSymbolName = info.dli_sname;
  o_pInfo->m_pSymbolAddress = info.dli_saddr;
  return 0;
}

void ForEachLoadedModule(ModuleVisitor_t visit, void* context) {
  Visit_s data{visit, context};
  dl_iterate_phdr(&VisitModule, &data);
}

}  // namespace vkKernel_n
