#pragma once
// Space on the volume that holds a path.

#include <cstdint>

namespace vkKernel_n {

struct DiskSpace_s {
  uint64_t m_nUserFree;  // bytes the calling user may still use
  uint64_t m_nFree;      // bytes free in all (the part kept for the superuser included)
  uint64_t m_nTotal;     // size of the volume in bytes
};

// Figures of the volume holding `path` (an OS path). 0, or the error code with
// `o_pSpace` untouched.
int QueryDiskSpace(const char* path, DiskSpace_s* o_pSpace);

}  // namespace vkKernel_n
