#pragma once
// The memory profiler: a text trace of allocations, frees, bucket events,
// markers and thread names, each record preceded by the indices of its call
// stack's return addresses. An address's index is defined once, by an "S"
// line carrying its symbol, before the first record that uses it. The trace
// goes to "ClientMemoryProfile %Y-%m-%d (%H%M).txt" in the profile folder.
// Profiling starts switched off.

#include <cstdint>
#include <string>

namespace MemoryManager_n {

constexpr uint32_t k_nProfileBufferSize = 1047552;
constexpr uint32_t k_nProfileAddressCapacity = 131072;
constexpr uint32_t k_nProfileStackDepth = 140;

// Opens the profile file (replacing one of the same name); true when open.
bool OpenProfile();
// Flushes and closes the profile.
void CloseProfile();
// Switches recording on (opening the profile when needed) and writes the
// marker "Profiling Resumed" and the module list.
void ResumeProfiling();
// Writes the marker "Profiling Paused", switches recording off, writes the
// module list and flushes.
void PauseProfiling();

// One "U" line per loaded module; the generation counts complete lists.
void ProfileModules();
// One "H" line per live block of every live heap (HeapArea_c::ForEachHeap).
void ProfileHeaps();
// Writes one line (CR LF appended), buffered while the profile is in buffered mode.
void WriteProfileLine(const char* text);
// Appends the call stack's indices to `line` (writing "S" lines for new
// addresses), then writes the line.
void WriteProfileRecord(std::string line);

// Frame-pointer stack walks (default) or the full unwinder.
void SetFastProfileCallStacks(bool fast);
// Folder of the profile file; empty (default) is the working folder.
void SetProfileFolder(const char* folder);
// Source of the frame number of the records (default: always 0).
void SetProfileFrameSource(uint32_t (*source)());
// Path of the open (or last) profile file.
std::string GetProfilePath();

}  // namespace MemoryManager_n
