#pragma once
// The mappings of this process as read from /proc/self/maps, parsed into
// fixed storage without allocation so that a signal handler can use it.
// One snapshot at a time: callers serialise their use (the crash and
// assertion paths hold their own locks).

#include <cstddef>
#include <cstdint>

namespace vkDebugHelp_n {

struct MapRegion_s {
  uintptr_t m_nStart;
  uintptr_t m_nEnd;
  uint64_t m_nOffset;
  bool m_bReadable;
  bool m_bWritable;
  bool m_bExecutable;
  const char* m_pPath;  // "" for anonymous memory; points into the snapshot
};

struct Module_s {
  uintptr_t m_nBase;
  uintptr_t m_nEnd;
  const char* m_pPath;
};

constexpr int k_MaxMapRegions = 4096;
constexpr int k_MaxModules = 512;

// Reads a fresh snapshot; false when the map cannot be read. Regions past
// k_MaxMapRegions are dropped.
bool ReadProcessMaps();
int GetMapRegionCount();
const MapRegion_s& GetMapRegion(int index);
// The region holding `address`, or null.
const MapRegion_s* FindMapRegion(uintptr_t address);
// File-backed images: one entry per path, from its lowest mapping to the end of
// its last one.
int GetModuleCount();
const Module_s& GetModule(int index);
// The module holding `address`, or null.
const Module_s* FindModule(uintptr_t address);

// The lowest address of the strings of the program's arguments and environment
// at the top of the main thread's stack (/proc/self/stat), as read by the last
// ReadProcessMaps; 0 when unknown. Nothing from there up is secret-free.
uintptr_t GetArgumentAreaStart();

}  // namespace vkDebugHelp_n
