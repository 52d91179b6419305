/*
 * Turns code addresses into demangled names, displacements and source lines. Load opens libdw at
 * run time, resolves its entry points and builds a Dwfl session listing the target process's
 * modules; Unload reverses this, and Load can run again later. LookupSymbol asks the dynamic
 * linker first when the target is this process and falls back to the session's symbol tables,
 * while LookupLine depends wholly on the session. Both test s_Loaded under the lock before they
 * touch the session.
 */
#include "CoreCallstack/Symboliser.h"

#include <cxxabi.h>
#include <elfutils/libdwfl.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "CoreDebug/Assert.h"
#include "Platform/Kernel/Modules.h"
#include "Platform/Kernel/Process.h"

namespace vkCallstack_n {
namespace symboliser_n {
namespace {

// Entry points taken from the library by name; all are required.
struct Api_t {
  decltype(&dwfl_begin) begin;
  decltype(&dwfl_end) end;
  decltype(&dwfl_report_begin) reportBegin;
  decltype(&dwfl_linux_proc_report) procReport;
  decltype(&dwfl_report_end) reportEnd;
  decltype(&dwfl_linux_proc_find_elf) findElf;
  decltype(&dwfl_standard_find_debuginfo) findDebuginfo;
  decltype(&dwfl_addrmodule) addrModule;
  decltype(&dwfl_module_addrinfo) addrInfo;
  decltype(&dwfl_module_getsrc) getSrc;
  decltype(&dwfl_lineinfo) lineInfo;
};

// Guards loading, unloading and every libdw call (a Dwfl session is not
// thread-safe). Never destroyed, so a load after an unload is still guarded.
constinit std::mutex s_Lock;
std::atomic<bool> s_Loaded{false};
vkKernel_n::LibraryHandle_t s_Library = nullptr;
Api_t s_Api{};
Dwfl* s_Dwfl = nullptr;
// Static because libdwfl keeps the pointer passed to dwfl_begin, so the table must outlive the
// session.
Dwfl_Callbacks s_Callbacks{};
const char* s_LibraryName = "libdw.so.1";
std::atomic<uint32_t> s_LineLookups{0};
int s_nTargetProcess = 0;  // 0: this process

int TargetProcess() { return s_nTargetProcess != 0 ? s_nTargetProcess : vkKernel_n::CurrentProcessId(); }

template <typename T>
bool Resolve(T& entry, const char* name) {
  entry = reinterpret_cast<T>(vkKernel_n::FindLibrarySymbol(s_Library, name));
  return entry != nullptr;
}

bool ResolveAll() {
  bool ok = true;
  ok &= Resolve(s_Api.begin, "dwfl_begin");
  ok &= Resolve(s_Api.end, "dwfl_end");
  ok &= Resolve(s_Api.reportBegin, "dwfl_report_begin");
  ok &= Resolve(s_Api.procReport, "dwfl_linux_proc_report");
  ok &= Resolve(s_Api.reportEnd, "dwfl_report_end");
  ok &= Resolve(s_Api.findElf, "dwfl_linux_proc_find_elf");
  ok &= Resolve(s_Api.findDebuginfo, "dwfl_standard_find_debuginfo");
  ok &= Resolve(s_Api.addrModule, "dwfl_addrmodule");
  ok &= Resolve(s_Api.addrInfo, "dwfl_module_addrinfo");
  ok &= Resolve(s_Api.getSrc, "dwfl_module_getsrc");
  ok &= Resolve(s_Api.lineInfo, "dwfl_lineinfo");
  return ok;
}

// Reports the modules mapped into the process now; true on success.
bool ReportModules() {
  s_Api.reportBegin(s_Dwfl);
  const bool reported = s_Api.procReport(s_Dwfl, TargetProcess()) == 0;
  // reportEnd is evaluated first, so a begun report is closed even when procReport failed.
  return s_Api.reportEnd(s_Dwfl, nullptr, nullptr) == 0 && reported;
}

// The session must end before the library is closed, since dwfl_end lives in it, and the pointers
// are cleared last because s_Api.end is needed first. The null checks let Load call this after a
// partial setup.
void FreeLibrary() {
  if (s_Dwfl != nullptr) {
    s_Api.end(s_Dwfl);
    s_Dwfl = nullptr;
  }
  if (s_Library != nullptr) {
    vkKernel_n::CloseLibrary(s_Library);
    s_Library = nullptr;
  }
  s_Api = Api_t{};
}

// The libdw module holding `address`. Modules mapped after loading are picked
// up by reporting again once. Called under s_Lock while loaded.
Dwfl_Module* FindModule(uintptr_t address) {
  Dwfl_Module* module = s_Api.addrModule(s_Dwfl, address);
  if (module == nullptr && s_nTargetProcess == 0) {
    vkKernel_n::AddressInfo_s info;
    // The modules are reported again only when the dynamic linker knows the address, so a stray
    // value does not trigger a new module scan.
    if (vkKernel_n::LookupAddress(reinterpret_cast<const void*>(address), &info) == 0 && ReportModules()) {
      module = s_Api.addrModule(s_Dwfl, address);
    }
  }
  return module;
}

// Cuts the text to fit: `abcdef` into 4 bytes gives `abc`. With outSize 0 nothing is written, as
// even the terminator has no room.
void CopyCut(char* out, size_t outSize, const char* text) {
  if (outSize == 0) return;
  const size_t length = strnlen(text, outSize - 1);
  memcpy(out, text, length);
  out[length] = '\0';
}

}  // namespace

bool Load() {
  if (s_Loaded.load(std::memory_order_acquire)) return true;
  std::lock_guard<std::mutex> guard(s_Lock);
  // Another thread may have finished loading while this one waited for the lock.
  if (s_Loaded.load(std::memory_order_relaxed)) return true;
  vkAssertFlags(s_Library == nullptr, e_AssertReturnOnDebug);

  if (vkKernel_n::OpenLibrary(s_LibraryName, &s_Library) != 0) return false;
  if (!ResolveAll()) {
    FreeLibrary();
    return false;
  }
  s_Callbacks = Dwfl_Callbacks{};
  s_Callbacks.find_elf = s_Api.findElf;
  s_Callbacks.find_debuginfo = s_Api.findDebuginfo;
  s_Dwfl = s_Api.begin(&s_Callbacks);
  if (s_Dwfl == nullptr || !ReportModules()) {
    FreeLibrary();
    return false;
  }
  s_LineLookups.store(0, std::memory_order_relaxed);
  // Published last and with release order, so a thread that sees true without the lock also sees
  // the completed setup.
  s_Loaded.store(true, std::memory_order_release);
  return true;
}

void Unload() {
  std::lock_guard<std::mutex> guard(s_Lock);
  if (!s_Loaded.load(std::memory_order_relaxed)) return;
  // Cleared before the library goes; the lookups test it again under the lock, so they do not call
  // through released entry points.
  s_Loaded.store(false, std::memory_order_release);
  FreeLibrary();
}

bool IsLoaded() { return s_Loaded.load(std::memory_order_acquire); }

void SetLibraryNameForTests(const char* name) {
  std::lock_guard<std::mutex> guard(s_Lock);
  s_LibraryName = name;
}

void SetTargetProcess(int pid) {
  std::lock_guard<std::mutex> guard(s_Lock);
  // ReportModules reads this while loading. As long as it is non-zero, FindModule does not report
  // again and LookupSymbol bypasses the dynamic linker.
  s_nTargetProcess = pid;
}

uint32_t GetLineLookupCount() { return s_LineLookups.load(std::memory_order_relaxed); }

bool LookupSymbol(uintptr_t address, SymbolInfo_t& out, int& lastError) {
  // Room for 992 characters of the decorated name, as the lookup record gives.
  char mangled[992];
  uintptr_t start = 0;
  bool found = false;

  vkKernel_n::AddressInfo_s info;
  // Another process's addresses mean nothing to this one's dynamic linker.
  const int error =
      s_nTargetProcess == 0 ? vkKernel_n::LookupAddress(reinterpret_cast<const void*>(address), &info) : ENXIO;
  // The linker can find the module yet give no symbol name; the fallback then runs, and if that
  // fails too, lastError is 0.
  if (error == 0 && info.m_pSymbolName != nullptr) {
    CopyCut(mangled, sizeof(mangled), info.m_pSymbolName);
    start = reinterpret_cast<uintptr_t>(info.m_pSymbolAddress);
    found = true;
  } else {
    // Not exported: the module's own symbol table may still name it.
    std::lock_guard<std::mutex> guard(s_Lock);
    if (s_Loaded.load(std::memory_order_relaxed)) {
      if (Dwfl_Module* module = FindModule(address)) {
        GElf_Off offset = 0;
        GElf_Sym symbol;
        const char* name = s_Api.addrInfo(module, address, &offset, &symbol, nullptr, nullptr, nullptr);
        if (name != nullptr) {
          // Copied while the lock is held, as the name belongs to the session that Unload ends.
          CopyCut(mangled, sizeof(mangled), name);
          // For address 0x1010 and offset 0x10 the symbol starts at 0x1000, which gives a
          // displacement of 0x10 below.
          start = address - offset;
          found = true;
        }
      }
    }
  }
  if (!found) {
    lastError = error;
    return false;
  }

  int status = 0;
  // A plain C name such as `main` does not demangle and is used as it stands.
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  CopyCut(out.name, sizeof(out.name), status == 0 && demangled != nullptr ? demangled : mangled);
  free(demangled);
  out.displacement = address - start;
  lastError = 0;
  return true;
}

bool LookupLine(uintptr_t address, char* file, size_t fileSize, uint32_t& line) {
  std::lock_guard<std::mutex> guard(s_Lock);
  if (!s_Loaded.load(std::memory_order_relaxed)) return false;
  // Counted before the module search, so lookups that find no line count too, but calls made while
  // unloaded do not.
  s_LineLookups.fetch_add(1, std::memory_order_relaxed);
  Dwfl_Module* module = FindModule(address);
  if (module == nullptr) return false;
  Dwfl_Line* lineRecord = s_Api.getSrc(module, address);
  if (lineRecord == nullptr) return false;
  Dwarf_Addr lineAddress = 0;
  int lineNumber = 0;
  const char* source = s_Api.lineInfo(lineRecord, &lineAddress, &lineNumber, nullptr, nullptr, nullptr);
  if (source == nullptr) return false;
  CopyCut(file, fileSize, source);
  line = static_cast<uint32_t>(lineNumber);
  return true;
}

}  // namespace symboliser_n
}  // namespace vkCallstack_n
