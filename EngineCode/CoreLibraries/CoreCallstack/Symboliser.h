#pragma once
// The symbol handler behind the call-stack texts: names from the dynamic linker
// (dladdr) with demangling, symbol-table names and source lines from libdw,
// which is loaded at run time. Loading can fail (library or entry point
// missing); every lookup then reports "not found".

#include <cstddef>
#include <cstdint>

namespace vkCallstack_n {
namespace symboliser_n {

// Loads and initialises the handler once; true when it is ready. Thread-safe.
bool Load();
// Releases the handler and the library; a later Load starts afresh.
void Unload();
bool IsLoaded();

// The library Load opens ("libdw.so.1"); tests name a missing one to run without it.
void SetLibraryNameForTests(const char* name);
// Names addresses of another process (0: this one), read from its /proc maps
// and its files: a crash helper names the crashed process's frames. Set it
// before the first Load; the dynamic linker's names are then not used.
void SetTargetProcess(int pid);
// Counts the line lookups made since the last load (tests).
uint32_t GetLineLookupCount();

struct SymbolInfo_t {
  char name[512];          // demangled, cut to fit
  uintptr_t displacement;  // address - symbol start
};

// Names the function that holds `address`. On failure returns false and sets
// `lastError` (ENXIO when no module holds the address, 0 when its module has
// no symbol there).
bool LookupSymbol(uintptr_t address, SymbolInfo_t& out, int& lastError);

// The source file (cut to `fileSize`) and line of `address`.
bool LookupLine(uintptr_t address, char* file, size_t fileSize, uint32_t& line);

}  // namespace symboliser_n
}  // namespace vkCallstack_n
