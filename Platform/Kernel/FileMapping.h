#pragma once
// Memory-mapped views of open files. Views are shared mappings: writes to a
// writable view reach the file. Offsets must be multiples of the page size (the
// allocation granularity, 65536, is one).

#include <cstddef>
#include <cstdint>

namespace vkKernel_n {

// Failures give their error code through `pError` (0 on success).

// A second descriptor of the same open file (close-on-exec); -1 on failure.
int FileDuplicateHandle(int fd, int* pError = nullptr);
// Maps `size` bytes of `fd` from `offset`; null on failure.
void* FileMapView(int fd, uint64_t offset, size_t size, bool writable, int* pError = nullptr);
// A private view: readable and writable, but writes stay in this process and never
// reach the file (copy on write). Null on failure.
void* FileMapCopyView(int fd, uint64_t offset, size_t size, int* pError = nullptr);
// Null is ignored.
bool FileUnmapView(void* view, size_t size, int* pError = nullptr);
// Writes the view's changed pages to the file and waits for them.
bool FileFlushView(void* view, size_t size, int* pError = nullptr);
// Faults the pages of a view range in for reading; false when that would fault
// (for example after the file was cut below the range), without raising a signal.
// Kernels without that check page the range in by reading it.
bool FilePrefaultView(void* address, size_t size);

}  // namespace vkKernel_n
